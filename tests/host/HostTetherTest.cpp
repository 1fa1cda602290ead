// A test that dies, by a crash or a SIGKILL, takes the host it started with it: nothing it leaves
// behind keeps playing and loading the tests that run after it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "HostProcess.h"
#include "platform/ChildProcess.h"
#include "support/Patience.h"
#include "support/Processes.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::HostProcess;

// Set in the copy of this program that stands in for the test that gets killed: the folder its
// host runs in.
constexpr const char* kStandInFolder = "QARN_TEST_TETHER_FOLDER";
constexpr const char* kHostPidLine = "tethered host pid ";

TEST(HostTetherTest, AHostEndsWhenTheTestThatStartedItIsKilled) {
    if (const char* folder = std::getenv(kStandInFolder)) {
        // The stand-in: starts a host as every host test does, names it, and waits to be killed.
        HostProcess host{fs::path(folder)};
        ASSERT_TRUE(host.awaitLine("Agent socket: ")) << host.finish(SIGKILL) << host.errorOutput();
        std::printf("%s%d\n", kHostPidLine, static_cast<int>(host.pid()));
        std::fflush(stdout);
        for (;;) ::pause();
    }

    testing::TempDir dir;
    std::mutex mu;
    std::condition_variable arrived;
    std::string output;
    ProcessOptions options;
    options.arguments = {fs::read_symlink("/proc/self/exe").string(),
                         "--gtest_filter=HostTetherTest.AHostEndsWhenTheTestThatStartedItIsKilled"};
    options.environment = HostProcess::environment(dir.path(), {{kStandInFolder, dir.path().string()}});
    options.endWithParent = true;
    options.onOutput = [&](std::string_view chunk) {
        {
            std::lock_guard lock(mu);
            output.append(chunk);
        }
        arrived.notify_all();
    };
    bool ended = false;
    const auto standIn = ChildProcess::launch(std::move(options));
    standIn->onEnd([&](const ProcessResult&) {
        {
            std::lock_guard lock(mu);
            ended = true;
        }
        arrived.notify_all();
    });
    std::optional<pid_t> hostPid;
    {
        std::unique_lock lock(mu);
        arrived.wait_for(lock, std::chrono::duration<double>(testing::kAnswerPatience), [&] {
            const auto at = output.find(kHostPidLine);
            const auto end = at == std::string::npos ? at : output.find('\n', at);
            if (end == std::string::npos) return ended;
            hostPid = static_cast<pid_t>(std::stol(output.substr(at + std::strlen(kHostPidLine))));
            return true;
        });
    }
    ASSERT_TRUE(hostPid) << "the stand-in started no host: " << (standIn->kill(), standIn->wait().output.text);
    // Should the host outlive the stand-in, it is still ended when this test ends.
    testing::ProcessReaper reaper;
    reaper.add(*hostPid, "qarn-host");
    ASSERT_TRUE(testing::processStatus(*hostPid));

    ::kill(standIn->pid(), SIGKILL);
    EXPECT_EQ(standIn->wait().signal, SIGKILL);
    EXPECT_TRUE(testing::awaitProcessEnd(*hostPid)) << "the host outlived the test that started it";
}

}  // namespace
}  // namespace qarn
