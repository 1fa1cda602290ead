#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "HostOptions.h"
#include "HostProcess.h"
#include "arranger/Arranger.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/OrdinaryUser.h"
#include "support/PythonPeer.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using V = AgentJSONValue;
using testing::AgentSocketTestClient;
using testing::HostProcess;
using testing::Reading;
using testing::resultOf;

// The capture's left channel, read with numpy: where each sound begins after at least 0.3 s of
// silence, and the largest level of 440 Hz and of 880 Hz in any tenth of a second.
constexpr const char* loopCaptureReader = R"(
sounding = np.flatnonzero(np.abs(left) > 1e-4)
onsets = []
if len(sounding):
    starts = sounding[np.concatenate(([True], np.diff(sounding) > int(0.3 * rate)))]
    onsets = [float(s) / rate for s in starts]
n = rate // 10
window = np.hanning(n)
scale = window.sum() / 2
levels = {440: 0.0, 880: 0.0}
for start in range(0, len(left) - n, n // 2):
    spectrum = np.abs(np.fft.rfft(left[start:start + n] * window)) / scale
    for hz in levels:
        levels[hz] = max(levels[hz], float(spectrum[hz // 10]))
json.dump({'rate': rate, 'seconds': len(left) / rate, 'onsets': onsets, 'level440': levels[440],
           'level880': levels[880]}, open(sys.argv[2], 'w'))
)";

std::optional<double> loopTestNumber(const Reading& answer, const char* key) {
    if (!answer.has(key)) return std::nullopt;
    return answer[key].doubleValue();
}

std::optional<double> loopTestNumber(const V& answer, const char* key) {
    const V* field = answer[key];
    return field ? field->doubleValue() : std::nullopt;
}

// A song on a sine instrument: silence in bar 0, A4 (440 Hz) for the first half of bar 1, and A5
// (880 Hz) for the first half of every bar from 2 to 7; at 120 BPM in 4/4 a bar lasts two seconds.
// With the loop on bar 1, only A4 may ever sound.
Arrangement loopTestSong() {
    Track tone("user-sine");
    std::vector<MIDINote> notes{MIDINote(69, 100, 1920, 960)};
    for (std::uint32_t bar = 2; bar < 8; ++bar) notes.emplace_back(81, 100, bar * 1920, 960);
    tone.blocks = {Block(0, 1920 * 8, notes)};
    Arrangement song;
    song.tracks = {tone};
    return song;
}

// Signs in, loops bars 1-2 and plays from bar 0; false when the play did not start.
bool startLoopedPlay(AgentSocketTestClient& client, int& id, const std::string& token) {
    resultOf(client, id, "authenticate", "{\"token\":\"" + token + "\"}");
    resultOf(client, id, "set_loop", R"({"enabled":true,"start_bar":1,"end_bar":2})");
    const Reading started = resultOf(client, id, "transport", R"({"action":"play","bar":0})");
    return started["playing"].present() && started["playing"]->boolValue() == true;
}

// While a loop plays, every position the host reports or uses lies inside it: get_transport's,
// add_marker's without a position, and a pause's; a play without a bar goes on from where the pause
// left the audio, and the audio loops on (the capture never sounds a bar past the loop, and its
// loop passes keep coming, two seconds apart, until the stop).
TEST(HostLoopPlaybackEndToEndTest, ThePlayheadAndThePauseStayInThePlayingLoop) {
    testing::TempDir dir;
    testing::SoundLibraryHome home(dir.path());
    const fs::path soundFolder = home.soundsFolder() / "user-sine";
    fs::create_directories(soundFolder);
    std::ofstream(soundFolder / "user-sine.sfz") << "<region> sample=*sine\n";
    ASSERT_TRUE(home.library().upsert(testing::SoundLibraryHome::userSound("user-sine", "user-sine")));
    const fs::path project = dir / "Song";
    fs::create_directory(project);
    ProjectDocument::save(loopTestSong(), project, SoundLibraryStore::shared());
    const fs::path capture = dir / "played.wav";
    HostProcess host(dir.path(), {"--project", project.string(), "--capture", capture.string()});
    const auto access = testing::awaitAccess(host);
    ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();

    {
        AgentSocketTestClient client(access->socket);
        int id = 0;
        ASSERT_TRUE(startLoopedPlay(client, id, access->token));

        // Polls get_transport for `seconds`; every playhead lies in [lowest, 4) seconds of song
        // (the loop ends at bar 2).
        const auto pollFor = [&](double seconds, double lowest) {
            const Reading first = resultOf(client, id, "get_transport");
            const auto from = loopTestNumber(first, "monotonic_ns");
            ASSERT_TRUE(from);
            for (;;) {
                const Reading transport = resultOf(client, id, "get_transport");
                const auto playhead = loopTestNumber(transport, "playhead_seconds");
                const auto barIndex = loopTestNumber(transport, "bar_index");
                const auto now = loopTestNumber(transport, "monotonic_ns");
                ASSERT_TRUE(playhead && barIndex && now && transport["playing"].present());
                ASSERT_EQ(transport["playing"]->boolValue(), true);
                ASSERT_GE(*playhead, lowest);
                ASSERT_LT(*playhead, 4.0);
                ASSERT_LE(*barIndex, 1.0);
                if (*now - *from > seconds * 1e9) return;
            }
        };
        // Past the first pass into the loop and two wraps.
        ASSERT_NO_FATAL_FAILURE(pollFor(6.5, 0));

        const Reading marker = resultOf(client, id, "add_marker");
        const auto markerBar = loopTestNumber(marker, "bar");
        ASSERT_TRUE(markerBar);
        EXPECT_GE(*markerBar, 1.0);
        EXPECT_LT(*markerBar, 2.0);

        const Reading paused = resultOf(client, id, "transport", R"({"action":"pause"})");
        const auto pausedBar = loopTestNumber(paused, "bar_position");
        ASSERT_TRUE(pausedBar && paused["playing"].present());
        EXPECT_EQ(paused["playing"]->boolValue(), false);
        ASSERT_GE(*pausedBar, 1.0);
        ASSERT_LT(*pausedBar, 2.0);
        // A second of ring-out: the playhead stays.
        const auto pausedFrom = loopTestNumber(resultOf(client, id, "get_transport"), "monotonic_ns");
        ASSERT_TRUE(pausedFrom);
        for (;;) {
            const Reading transport = resultOf(client, id, "get_transport");
            const auto bar = loopTestNumber(transport, "bar_position");
            const auto now = loopTestNumber(transport, "monotonic_ns");
            ASSERT_TRUE(bar && now);
            ASSERT_EQ(*bar, *pausedBar);
            if (*now - *pausedFrom > 1e9) break;
        }

        const Reading resumed = resultOf(client, id, "transport", R"({"action":"play"})");
        const auto resumedBar = loopTestNumber(resumed, "bar_position");
        ASSERT_TRUE(resumedBar && resumed["playing"].present());
        EXPECT_EQ(resumed["playing"]->boolValue(), true);
        EXPECT_GE(*resumedBar, *pausedBar - 1e-3);
        EXPECT_LT(*resumedBar, *pausedBar + 0.05) << "goes on where the pause left it";
        // More than two passes of the loop.
        ASSERT_NO_FATAL_FAILURE(pollFor(5, 2.0 * std::min(*pausedBar, 1.0)));
        const Reading stopped = resultOf(client, id, "transport", R"({"action":"stop"})");
        ASSERT_TRUE(stopped["playing"].present());
        EXPECT_EQ(stopped["playing"]->boolValue(), false);
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    ASSERT_TRUE(fs::exists(capture));

    const fs::path python = testing::pythonWith("numpy", "python3-numpy");
    const fs::path script = dir / "read_capture.py";
    std::ofstream(script) << testing::kCaptureLeftChannelReader << loopCaptureReader;
    const fs::path result = dir / "capture.json";
    ASSERT_EQ(testing::runProgram({python.string(), script.string(), capture.string(), result.string()}), 0);
    const V measured = V::decode(readFile(result));
    const auto level440 = loopTestNumber(measured, "level440");
    const auto level880 = loopTestNumber(measured, "level880");
    const auto seconds = loopTestNumber(measured, "seconds");
    ASSERT_TRUE(level440 && level880 && seconds && measured["onsets"] && measured["onsets"]->arrayValue());
    ASSERT_GT(*level440, 0.02) << "the loop sounds";
    EXPECT_LT(*level880, *level440 / 10) << "a bar past the loop sounded";

    // Read on the capture alone: when an answer came says little of when the engine acted on a
    // busy machine. With the pause left out and the play after it going on from where the pause
    // left the audio, every pass of the loop starts two seconds after the one before, across the
    // pause too (a pause kept in the capture, or a play that went on from elsewhere, breaks the
    // step). More than 6.5 seconds played before the pause, from bar 0, and more than 5 after it:
    // at least three passes began before it and two after. The last pass began within two
    // seconds of the stop, where the capture ends.
    std::vector<double> onsets;
    for (const V& onset : *measured["onsets"]->arrayValue()) onsets.push_back(onset.doubleValue().value_or(-1));
    ASSERT_GE(onsets.size(), 5u) << "the loop did not go on";
    for (std::size_t i = 1; i < onsets.size(); ++i) EXPECT_NEAR(onsets[i] - onsets[i - 1], 2.0, 0.05) << i;
    EXPECT_LT(*seconds - onsets.back(), 2.05) << "the loop went on until the stop";
}

// A tempo or metre edit while the loop plays, or while paused, leaves every position the host reports
// or uses inside the loop: the answers right after the edit (before and after the engine takes it
// up), add_marker's and a pause's; a pause keeps its bar, a play goes on from there and the audio
// loops on (no bar past the loop ever sounds).
TEST(HostLoopPlaybackEndToEndTest, ATempoOrMetreEditKeepsThePlayheadInThePlayingLoop) {
    struct Case {
        const char* name;
        bool paused;  // the edit comes while paused
        const char* method;
        const char* params;
    };
    const Case cases[] = {
        {"200 bpm playing", false, "set_tempo", R"({"bpm":200})"},
        {"60 bpm paused", true, "set_tempo", R"({"bpm":60})"},
        {"2/4 playing", false, "set_time_signature", R"({"beats":2,"unit":4})"},
        {"2/4 paused", true, "set_time_signature", R"({"beats":2,"unit":4})"},
        {"90 bpm from bar 1.5 playing", false, "set_tempo", R"({"bpm":90,"bar":1.5})"},
    };
    testing::TempDir dir;
    testing::SoundLibraryHome home(dir.path());
    const fs::path soundFolder = home.soundsFolder() / "user-sine";
    fs::create_directories(soundFolder);
    std::ofstream(soundFolder / "user-sine.sfz") << "<region> sample=*sine\n";
    ASSERT_TRUE(home.library().upsert(testing::SoundLibraryHome::userSound("user-sine", "user-sine")));
    const fs::path python = testing::pythonWith("numpy", "python3-numpy");
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++number;
        // The host saves the edit into the project: every case starts from a song of its own.
        const fs::path project = dir / ("Song" + std::to_string(number));
        fs::create_directory(project);
        ProjectDocument::save(loopTestSong(), project, SoundLibraryStore::shared());
        const fs::path capture = dir / ("played" + std::to_string(number) + ".wav");
        HostProcess host(dir.path(), {"--project", project.string(), "--capture", capture.string()});
        const auto access = testing::awaitAccess(host);
        ASSERT_TRUE(access) << host.finish(SIGKILL) << host.errorOutput();
        {
            AgentSocketTestClient client(access->socket);
            int id = 0;
            ASSERT_TRUE(startLoopedPlay(client, id, access->token));

            // A position answer inside the loop: bar 1 (rounded to four places, its end may read 2).
            const auto inLoop = [](const Reading& answer) {
                const auto index = loopTestNumber(answer, "bar_index");
                const auto position = loopTestNumber(answer, "bar_position");
                return index && position && *index == 1 && *position >= 1 && *position <= 2;
            };
            // Into the loop's first pass.
            const auto started = loopTestNumber(resultOf(client, id, "get_transport"), "monotonic_ns");
            ASSERT_TRUE(started);
            for (;;) {
                const Reading transport = resultOf(client, id, "get_transport");
                const auto position = loopTestNumber(transport, "bar_position");
                const auto now = loopTestNumber(transport, "monotonic_ns");
                ASSERT_TRUE(position && now) << transport.encodedString();
                ASSERT_LT(*position, 2);
                if (*position >= 1.25) break;
                ASSERT_LT(*now - *started, testing::kPatience * 2e9) << "the play never reached bar 1.25";
            }
            std::optional<double> pausedBar;
            if (c.paused) {
                const Reading paused = resultOf(client, id, "transport", R"({"action":"pause"})");
                pausedBar = loopTestNumber(paused, "bar_position");
                ASSERT_TRUE(pausedBar && inLoop(paused)) << paused.encodedString();
            }
            resultOf(client, id, c.method, c.params);
            // Back to back: the answers before the engine takes the edit up and after.
            for (int answer = 0; answer < 300; ++answer) {
                const Reading transport = resultOf(client, id, "get_transport");
                ASSERT_TRUE(inLoop(transport)) << answer << ": " << transport.encodedString();
                if (pausedBar) {
                    ASSERT_EQ(loopTestNumber(transport, "bar_position"), pausedBar) << answer;
                }
            }
            const Reading marker = resultOf(client, id, "add_marker");
            const auto markerBar = loopTestNumber(marker, "bar");
            ASSERT_TRUE(markerBar);
            EXPECT_GE(*markerBar, 1.0);
            EXPECT_LE(*markerBar, 2.0);
            if (!pausedBar) {
                const Reading paused = resultOf(client, id, "transport", R"({"action":"pause"})");
                pausedBar = loopTestNumber(paused, "bar_position");
                ASSERT_TRUE(pausedBar && inLoop(paused)) << paused.encodedString();
            }
            EXPECT_EQ(loopTestNumber(resultOf(client, id, "get_transport"), "bar_position"), pausedBar);

            const Reading resumed = resultOf(client, id, "transport", R"({"action":"play"})");
            const auto resumedBar = loopTestNumber(resumed, "bar_position");
            ASSERT_TRUE(resumedBar && resumed["playing"].present());
            EXPECT_EQ(resumed["playing"]->boolValue(), true);
            EXPECT_GE(*resumedBar, *pausedBar - 1e-3);
            EXPECT_LT(*resumedBar, *pausedBar + 0.05) << "goes on where the pause left it";
            // Until the loop wraps (at 60 bpm a bar lasts four seconds), and a second past that.
            const auto from = loopTestNumber(resultOf(client, id, "get_transport"), "monotonic_ns");
            ASSERT_TRUE(from);
            double last = *resumedBar;
            std::optional<double> wrappedAt;
            for (;;) {
                const Reading transport = resultOf(client, id, "get_transport");
                const auto position = loopTestNumber(transport, "bar_position");
                const auto now = loopTestNumber(transport, "monotonic_ns");
                ASSERT_TRUE(position && now && inLoop(transport)) << transport.encodedString();
                if (*position < last - 0.5 && !wrappedAt) wrappedAt = *now;
                last = *position;
                if (wrappedAt && *now - *wrappedAt > 1e9) break;
                ASSERT_LT(*now - *from, testing::kPatience * 2e9) << "the loop never wrapped";
            }
            resultOf(client, id, "transport", R"({"action":"stop"})");
        }
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        ASSERT_TRUE(fs::exists(capture));
        const fs::path script = dir / "read_capture.py";
        std::ofstream(script) << testing::kCaptureLeftChannelReader << loopCaptureReader;
        const fs::path result = dir / "capture.json";
        ASSERT_EQ(testing::runProgram({python.string(), script.string(), capture.string(), result.string()}), 0);
        const V measured = V::decode(readFile(result));
        const auto level440 = loopTestNumber(measured, "level440");
        const auto level880 = loopTestNumber(measured, "level880");
        ASSERT_TRUE(level440 && level880);
        ASSERT_GT(*level440, 0.02) << "the loop sounds";
        EXPECT_LT(*level880, *level440 / 10) << "a bar past the loop sounded";
    }
}

// A capture file that cannot be written is refused before the host serves, with the reason and its
// own exit status; nothing is left where it would have been written.
TEST(HostLoopPlaybackEndToEndTest, ACaptureThatCannotBeWrittenIsRefusedAtTheStart) {
    // Root writes into a folder of mode 555.
    if (testing::rerunAsOrdinaryUser()) return;
    testing::TempDir dir;
    const fs::path locked = dir / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0555);
    struct Case {
        fs::path capture;
        const char* reason;
    };
    const Case cases[] = {{dir / "missing" / "played.wav", "No such file or directory"},
                          {dir.path(), "it is a folder"},
                          {locked / "played.wav", "Permission denied"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.capture.string());
        HostProcess host(dir.path(), {"--capture", c.capture.string()});
        EXPECT_FALSE(host.awaitLine("Agent socket: ")) << "served";
        EXPECT_EQ(host.finish(SIGTERM), HostOptions::captureUnwritable);
        EXPECT_NE(host.errorOutput().find("cannot write the capture " + c.capture.string() + ": " + c.reason),
                  std::string::npos)
            << host.errorOutput();
        EXPECT_FALSE(fs::exists(dir / "agent.sock"));
    }
    ::chmod(locked.c_str(), 0755);
    EXPECT_TRUE(fs::is_empty(locked));
}

}  // namespace
}  // namespace qarn
