#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/AudioDeviceBackend.h"
#include "platform/ChildProcess.h"
#include "platform/Environment.h"
#include "platform/EventLoop.h"
#include "platform/MidiInputBackend.h"
#include "platform/SoundLibraries.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace sound_libraries;

// Opening binds every function; device identities are built from the API names, so they must be
// the names the library has always given.
TEST(SoundLibrariesTest, RtAudioOpensAndNamesItsApis) {
    ASSERT_TRUE(loadRtAudio());
    const RtAudioLibrary& audio = rtaudio();
    EXPECT_STREQ(audio.api_name(RTAUDIO_API_LINUX_ALSA), "alsa");
    EXPECT_STREQ(audio.api_name(RTAUDIO_API_LINUX_PULSE), "pulse");
    std::vector<rtaudio_api_t> apis(audio.compiled_api(), audio.compiled_api() + audio.get_num_compiled_apis());
    EXPECT_NE(std::find(apis.begin(), apis.end(), RTAUDIO_API_LINUX_ALSA), apis.end());
}

// Whatever the machine has, probing every device and failing to open a stream on a device that
// is not there come back as answers, never as a crash.
TEST(SoundLibrariesTest, RtAudioProbesAndRefusesAMissingDeviceCleanly) {
    ASSERT_TRUE(loadRtAudio());
    const RtAudioLibrary& audio = rtaudio();
    rtaudio_t alsa = audio.create(RTAUDIO_API_LINUX_ALSA);
    ASSERT_NE(alsa, nullptr);
    audio.show_warnings(alsa, 0);
    const int count = audio.device_count(alsa);
    ASSERT_GE(count, 0);
    for (int i = 0; i < count; ++i) {
        rtaudio_device_info_t info = audio.get_device_info(alsa, i);
        if (info.probed) {
            EXPECT_GE(info.output_channels + info.input_channels, 1u) << info.name;
        }
    }
    rtaudio_stream_parameters_t output{};
    output.device_id = static_cast<unsigned>(count) + 7;
    output.num_channels = 2;
    unsigned frames = 512;
    audio.open_stream(alsa, &output, nullptr, RTAUDIO_FORMAT_FLOAT32, 48000, &frames, nullptr, nullptr, nullptr,
                      nullptr);
    EXPECT_FALSE(audio.is_stream_open(alsa));
    ASSERT_NE(audio.error(alsa), nullptr);
    EXPECT_STRNE(audio.error(alsa), "");
    audio.destroy(alsa);
}

// Without a sequencer RtMidi refuses to make an input, and the refusal is an answer.
TEST(SoundLibrariesTest, RtMidiOpensAndMakesAnInputOnlyWhereASequencerRuns) {
    ASSERT_TRUE(loadRtMidi());
    const RtMidiLibrary& midi = rtmidi();
    const bool sequencer = ::access("/dev/snd/seq", R_OK | W_OK) == 0;
    RtMidiInPtr input = midi.in_create(RTMIDI_API_LINUX_ALSA, "Qarn test", 100);
    ASSERT_NE(input, nullptr);
    EXPECT_EQ(input->ok, sequencer);
    if (sequencer) {
        const unsigned ports = midi.get_port_count(input);
        for (unsigned i = 0; i < ports; ++i) {
            int length = 0;
            EXPECT_GE(midi.get_port_name(input, i, nullptr, &length), 0);
            EXPECT_GT(length, 1);
        }
    }
    midi.in_free(input);
}

// Run only as the child of the next test, where a broken copy of each library stands first in
// the search path and a sound server seems to answer.
TEST(SoundLibrariesTest, ChildWithoutUsableLibraries) {
    if (!environment::get("QARN_SOUND_LIBRARIES_BROKEN")) GTEST_SKIP() << "runs as a child of the test below";
    EXPECT_FALSE(loadRtAudio());
    EXPECT_FALSE(loadRtMidi());
    std::vector<std::string> lines;
    auto backend = makeRtAudioBackend([&](const std::string& line) { lines.push_back(line); });
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "[AudioDeviceBackend] the RtAudio library cannot be opened: audio devices are off");
    EXPECT_TRUE(backend->devices().empty());
    EXPECT_EQ(backend->defaultOutputDevice(), std::nullopt);
    EventLoop loop;
    AudioStreamRequest request;
    request.outputDevice = "pulse:Speakers";
    AudioOpenResult opened = backend->open(request, {}, loop);
    EXPECT_EQ(opened.stream, nullptr);
    EXPECT_EQ(opened.error, "no audio devices");
    auto midi = makeRtMidiInputBackend();
    if (::access("/dev/snd/seq", R_OK | W_OK) == 0) {
        EXPECT_NE(midi->createClient("Qarn"), 0);
        EXPECT_FALSE(midi->hasClient());
    }
}

// A machine whose RtAudio or RtMidi cannot be loaded still runs every program: the backends
// report no devices, as on a machine without sound.
TEST(SoundLibrariesTest, UnloadableLibrariesLeaveNoDevicesAndNoCrash) {
    testing::TempDir folder;
    for (const char* soname : {rtaudioFileName(), rtmidiFileName()})
        std::ofstream(folder.path() / soname) << "not a library";
    ProcessOptions options;
    options.arguments = {std::filesystem::read_symlink("/proc/self/exe").string(),
                         "--gtest_filter=SoundLibrariesTest.ChildWithoutUsableLibraries"};
    options.environment = std::vector<std::string>{"LD_LIBRARY_PATH=" + folder.path().string(),
                                                   "QARN_SOUND_LIBRARIES_BROKEN=1", "PULSE_SERVER=unix:/nonexistent"};
    options.mergeErrorIntoOutput = true;
    const ProcessResult result = runProcess(options);
    ASSERT_TRUE(result.succeeded()) << result.describeEnding() << "\n" << result.output.text;
    EXPECT_NE(result.output.text.find("[       OK ] SoundLibrariesTest.ChildWithoutUsableLibraries"), std::string::npos)
        << result.output.text;
}

}  // namespace
}  // namespace qarn
