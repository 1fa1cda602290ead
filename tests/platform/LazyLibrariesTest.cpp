#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/ChildProcess.h"

namespace qarn {
namespace {

// The libraries behind AAC files, HTTP, the keyring and sound devices, with the hundred-odd beneath
// them, are opened on first use: starting a program that links them all loads none of them. The dynamic
// loader lists what this program's start loads; a fresh process, so earlier tests do not count.
TEST(LazyLibrariesTest, ProgramStartLoadsNoMediaNetworkOrKeyringLibrary) {
    ProcessOptions options;
    options.arguments = {std::filesystem::read_symlink("/proc/self/exe").string()};
    options.environment = std::vector<std::string>{"LD_TRACE_LOADED_OBJECTS=1"};
    const ProcessResult result = runProcess(options);
    ASSERT_TRUE(result.succeeded()) << result.describeEnding();
    const std::string& listing = result.output.text;
    ASSERT_NE(listing.find("libc.so"), std::string::npos) << listing;
    for (const char* name :
         {"libavformat", "libavcodec", "libswresample", "libavutil", "libcurl", "libsecret", "librtaudio", "librtmidi",
          "libasound", "libjack", "libpulse", "libX11", "libxcb", "libdbus", "libsystemd"})
        EXPECT_EQ(listing.find(name), std::string::npos) << name << " is loaded at start:\n" << listing;
}

}  // namespace
}  // namespace qarn
