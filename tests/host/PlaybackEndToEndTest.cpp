#include <gtest/gtest.h>

#include <signal.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "../audio/sources/ClipPeer.h"
#include "HostProcess.h"
#include "arranger/Arranger.h"
#include "foundation/AudioFileFace.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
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

// Reads the capture (32-bit float WAV) with numpy: the first sounding frame, the rate, and how
// closely the second loop pass after the wrap matches the first (correlation).
constexpr const char* captureReader = R"(
sounding = np.nonzero(np.abs(left) > 1e-4)[0]
onset = int(sounding[0]) if len(sounding) else -1
out = {'rate': rate, 'frames': len(left), 'onset': onset}
if onset >= 0:
    wrap = onset + rate            # the clip begins at bar 1, the loop is bars 1 to 1.5 (one second)
    one, two = left[wrap - rate:wrap], left[wrap + rate:wrap + 2 * rate]
    if len(two) == rate:
        out['loop_correlation'] = float(np.corrcoef(one, two)[0, 1])
json.dump(out, open(sys.argv[2], 'w'))
)";

// The song saved as a project in `dir`, played by a host on the null device that captures what it
// plays into dir/played.wav.
struct CapturingHost {
    CapturingHost(const fs::path& dir, const Arrangement& song)
        : project(saved(dir / "Song", song)), capture(dir / "played.wav"),
          host(dir, {"--project", project.string(), "--capture", capture.string()}),
          socket(host.awaitLine("Agent socket: ")), card(host.awaitLine("Access card:  ")) {}

    static fs::path saved(const fs::path& project, const Arrangement& song) {
        fs::create_directory(project);
        ProjectDocument::save(song, project, SoundLibraryStore::shared());
        return project;
    }

    fs::path project;
    fs::path capture;
    HostProcess host;
    std::optional<std::string> socket;
    std::optional<std::string> card;
};

TEST(PlaybackEndToEndTest, TheHostPlaysAClipAndItsLoopOnTheNullDevice) {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    const fs::path clipFile = dir / "sine.wav";
    testing::runSox({"-D", "-n", "-r", "48000", "-c", "1", "-b", "16", clipFile.string(), "synth", "3", "sine",
                     "300-900", "0", "25", "vol", "0.5"});
    Arrangement song;
    song.audioTracks = {AudioTrackItem("clip", {AudioClip(ClipAssetRef::external(clipFile.string()), 1920, 3)})};
    CapturingHost played(dir.path(), song);
    auto& host = played.host;
    const fs::path& capture = played.capture;
    ASSERT_TRUE(played.socket && played.card) << host.finish(SIGKILL) << host.errorOutput();
    {
        AgentSocketTestClient client(*played.socket);
        int id = 0;
        resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*played.card) + "\"}");
        resultOf(client, id, "set_loop", R"({"enabled":true,"start_bar":1,"end_bar":1.5})");
        // A missing answer fails the test rather than crashing it.
        const Reading played = resultOf(client, id, "transport", R"({"action":"play","bar":0})");
        ASSERT_EQ(played["playing"]->boolValue(), true);
        // Two seconds before the clip, then the loop's first second and two more passes.
        const double started = resultOf(client, id, "get_transport")["monotonic_ns"].number();
        ASSERT_FALSE(std::isnan(started));
        for (;;) {
            const Reading transport = resultOf(client, id, "get_transport");
            ASSERT_EQ(transport["playing"]->boolValue(), true);
            const double now = transport["monotonic_ns"].number();
            ASSERT_FALSE(std::isnan(now));
            if (now - started > 5.5e9) break;
        }
        EXPECT_EQ(resultOf(client, id, "transport", R"({"action":"stop"})")["playing"]->boolValue(), false);
    }
    EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
    ASSERT_TRUE(fs::exists(capture));

    const fs::path python = testing::pythonWith("numpy", "python3-numpy");
    const fs::path script = dir / "read_capture.py";
    std::ofstream(script) << testing::kCaptureLeftChannelReader << captureReader;
    const fs::path result = dir / "capture.json";
    ASSERT_EQ(testing::runProgram({python.string(), script.string(), capture.string(), result.string()}), 0);
    const Reading measured(V::decode(readFile(result)), result.string());
    EXPECT_EQ(measured["rate"]->intValue().value_or(0), 48000);
    // The device runs before the transport starts: the clip sounds two seconds after the start
    // of play, which lies within the first blocks of the capture.
    const auto onset = measured["onset"].integer();
    EXPECT_GE(onset, 96000);
    EXPECT_LT(onset, 96000 + 48000 / 4);
    EXPECT_GT(measured["loop_correlation"].number(), 0.999);
}

// The playhead in seconds, waiting (in get_transport calls) until it reaches `atLeast`.
double playheadReaching(AgentSocketTestClient& client, int& id, double atLeast) {
    for (;;) {
        const Reading transport = resultOf(client, id, "get_transport");
        if (!transport.has("playhead_seconds") || transport["playing"]->boolValue() != true) return -1;
        const double seconds = transport["playhead_seconds"].number();
        if (seconds >= atLeast) return seconds;
    }
}

float peakOf(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    float peak = 0;
    for (std::size_t i = from; i < std::min(to, samples.size()); ++i) peak = std::max(peak, std::abs(samples[i]));
    return peak;
}

// A mixer edit made while playing is heard: a sustained note on a sine sound plays for a second,
// then one edit silences it, and the capture stays silent from the block after the edit's answer
// (a tenth of a second covers that block and the device's output latency). get_transport reads
// the engine's rate.
TEST(PlaybackEndToEndTest, AMixerEditWhilePlayingSilencesTheCaptureFromTheNextBlock) {
    struct Row {
        const char* name;
        bool onTone;  // else the edit goes to the other, empty track
        const char* params;
    };
    const Row rows[] = {
        {"mute", true, R"("mute":true)"},
        {"solo of another track", false, R"("solo":true)"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        testing::TempDir dir;
        testing::SoundLibraryHome home(dir.path());
        const fs::path soundFolder = home.soundsFolder() / "user-sine";
        fs::create_directories(soundFolder);
        std::ofstream(soundFolder / "user-sine.sfz") << "<region> sample=*sine\n";
        ASSERT_TRUE(home.library().upsert(testing::SoundLibraryHome::userSound("user-sine", "user-sine")));
        Track tone("user-sine");
        tone.blocks = {Block(0, 1920 * 4, {MIDINote(69, 100, 0, 1920 * 4)})};
        Arrangement song;
        song.tracks = {tone};
        song.audioTracks = {AudioTrackItem("other", {})};
        const std::string target = row.onTone ? tone.id.string() : song.audioTracks[0].id.string();
        CapturingHost played(dir.path(), song);
        auto& host = played.host;
        ASSERT_TRUE(played.socket && played.card) << host.finish(SIGKILL) << host.errorOutput();
        double editedAt = 0;
        {
            AgentSocketTestClient client(*played.socket);
            int id = 0;
            resultOf(client, id, "authenticate", "{\"token\":\"" + testing::tokenFromCard(*played.card) + "\"}");
            ASSERT_EQ(resultOf(client, id, "transport", R"({"action":"play","bar":0})")["playing"]->boolValue(), true);
            ASSERT_GE(playheadReaching(client, id, 1.0), 1.0);
            resultOf(client, id, "set_track_mixer", "{\"track\":\"" + target + "\"," + row.params + "}");
            const Reading transport = resultOf(client, id, "get_transport");
            EXPECT_EQ(transport["sample_rate"]->doubleValue(), 48000.0);
            editedAt = transport["playhead_seconds"].number();
            ASSERT_FALSE(std::isnan(editedAt));
            ASSERT_GE(playheadReaching(client, id, editedAt + 1.0), editedAt + 1.0);
            resultOf(client, id, "transport", R"({"action":"stop"})");
        }
        EXPECT_EQ(host.finish(SIGTERM), 0) << host.errorOutput();
        const auto heard = AudioFileFace::readWholeFile(played.capture);
        ASSERT_TRUE(heard);
        ASSERT_EQ(heard->sampleRate(), 48000.0);
        const std::vector<float>& left = heard->channels[0];
        std::size_t onset = 0;
        while (onset < left.size() && std::abs(left[onset]) <= 1e-4f) ++onset;
        ASSERT_LT(onset, left.size()) << "the tone never sounded";
        const auto frame = [onset](double seconds) { return onset + static_cast<std::size_t>(seconds * 48000); };
        EXPECT_GT(peakOf(left, frame(0.1), frame(editedAt - 0.1)), 0.05f) << "the tone plays before the edit";
        ASSERT_GE(left.size(), frame(editedAt + 0.9));
        EXPECT_EQ(peakOf(left, frame(editedAt + 0.1), frame(editedAt + 0.9)), 0.0f) << "silent after the edit";
    }
}

}  // namespace
}  // namespace qarn
