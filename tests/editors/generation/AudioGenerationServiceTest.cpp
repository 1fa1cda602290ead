// The assistant's audio tools end to end: commands on a project the test makes, synthesis, one
// WAV file (read back with soxi) and one clip per bar, failure notices and the turn's drain.
#include "editors/generation/AudioGenerationService.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "ai/tools/AICommand.h"
#include "arranger/Arranger.h"
#include "audio/sources/WaveformExtractor.h"
#include "foundation/AppPaths.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/Soxi.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
namespace generation = AudioGenerationService;
using testing::kPatience;

// Expected as the whole reply for malformed, empty and reversed ranges, and also for ranges that
// are well formed but too long.
constexpr const char* barsError = "错误：generateAudio bars 无效（需 \"起-止\" 小节范围）";
constexpr const char* trackError = "错误：generateAudio 音频轨不存在（先 addAudioTrack 或引用已有音频轨）";

// Gives each test a project in a shared Arranger and a way to follow a generation job from command
// to clips. generate returns the reply text while the job is still pending; awaitJobs then runs
// the main loop until the pending count is zero, after which clipsOf shows what was placed.
// Failure notices posted on the way are gathered in messages, so a test can check both their
// wording and that none came.
class AudioGenerationServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        AppPaths::resetForTesting();
        generation::resetForTesting();
        // The observer reads the text with at and any_cast, so a notice without a "message" entry,
        // or with one that isn't a std::string, throws instead of passing unnoticed.
        failures = NotificationCenter::defaultCenter().addObserver(
            std::string(generation::audioGenerationFailed), [this](const Notification& notification) {
                messages.push_back(std::any_cast<std::string>(notification.userInfo.at("message")));
            });
    }
    // The loop and the service are reset here while the arranger and messages still exist, since
    // GoogleTest runs TearDown before it destroys the fixture's members.
    void TearDown() override {
        MainLoop::resetForTesting();
        AppPaths::resetForTesting();
        generation::resetForTesting();
    }

    // A project of `midiTracks` MIDI tracks and audio tracks of these names, at this tempo in 4/4.
    void makeProject(int midiTracks, const std::vector<std::string>& audioNames, double tempo = 120) {
        Arrangement doc;
        for (int i = 0; i < midiTracks; ++i) doc.tracks.push_back(Track("gm-0"));
        for (const std::string& name : audioNames) doc.audioTracks.emplace_back(name);
        // The tempo sets the length of a bar in seconds: four beats last 2 s at 120 and 8 s at 30.
        // Its length in ticks stays 1920.
        doc.tempos = {TempoSlot(0, tempo)};
        arranger->setArrangement(doc);
    }
    std::string audioID(std::size_t index) const { return arranger->arrangement().audioTracks[index].id.string(); }
    // The reference points into the arranger's current arrangement, so take it after the jobs are
    // done and don't keep it across an edit or another makeProject.
    const std::vector<AudioClip>& clipsOf(std::size_t index) const {
        return arranger->arrangement().audioTracks[index].clips;
    }
    std::string generate(const Json& params) {
        return generation::generateAudio(arranger, AICommand("generateAudio", params));
    }
    // The jobs need the main loop to advance, so sleeping here instead would never finish them.
    // The result is false when the time runs out with jobs still pending.
    bool awaitJobs() const {
        return MainLoop::shared().runUntil([] { return generation::pendingCount() == 0; }, 3 * kPatience);
    }
    fs::path folder() const { return home.path() / generation::generatedAudioFolderName; }

    // Built before SetUp runs, so the directory already exists when AppPaths is reset; folder()
    // expects the generated files beneath it.
    testing::TempDir home{true};
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    Subscription failures;
    std::vector<std::string> messages;
};

// Track "2" is the first audio track, because the one MIDI track takes number 1. The range
// excludes its end: "0-4" means bars 0, 1, 2 and 3.
TEST_F(AudioGenerationServiceTest, FourBarsBecomeFourFilesAndClipsOnTheirBars) {
    makeProject(1, {"Beat"});
    const std::string reply = generate({{"track", "2"}, {"bars", "0-4"}, {"style", "synth"}, {"notes", {"A3"}}});
    EXPECT_EQ(reply, "已开始生成 4 小节合成器（math）到音频轨「Beat」，音频将逐小节上轨");
    // The four bars belong to one job; the pending count is of commands, not of files or clips.
    EXPECT_EQ(generation::pendingCount(), 1);
    ASSERT_TRUE(awaitJobs());

    const auto& clips = clipsOf(0);
    ASSERT_EQ(clips.size(), 4u);
    for (std::size_t i = 0; i < clips.size(); ++i) {
        SCOPED_TRACE(i);
        const AudioClip& clip = clips[i];
        EXPECT_DOUBLE_EQ(clip.startTick, 1920.0 * static_cast<double>(i));
        EXPECT_DOUBLE_EQ(clip.durationSec, 2.0);
        EXPECT_EQ(clip.asset().kind, ClipAssetRef::Kind::external);
        const fs::path file = clip.asset().value;
        EXPECT_EQ(file.parent_path(), folder());
        EXPECT_EQ(file.filename().string().rfind("gen-", 0), 0u);
        // One bar is 2 s at 44100 samples per second, which makes 88200 samples.
        EXPECT_EQ(testing::soxi(file, "-s"), "88200");
        EXPECT_EQ(testing::soxi(file, "-c"), "1");
        EXPECT_EQ(testing::soxi(file, "-b"), "32");
        EXPECT_EQ(testing::soxi(file, "-e"), "Floating Point PCM");
        // A silent bar is enough here, since the comparison is of the number of peaks and not of
        // their values. The right-hand peaks stay empty because the file has one channel.
        const PCMSampleBuffer bar({std::vector<float>(88200)}, 44100);
        EXPECT_EQ(clip.waveformMax.size(), WaveformExtractor::peaks(bar, 800, false).maxL.size());
        EXPECT_TRUE(clip.waveformRightMax.empty());
    }
    EXPECT_TRUE(messages.empty());
}

// Calls the placement step directly with a ready buffer, so the buffer's length can disagree with
// the number of bars asked for. 132300 frames fill one bar of 88200 and half of the next, giving 2
// s and 1 s; bars three and four get no clip. With 264600 frames and two bars, the third bar's
// worth is left over.
TEST_F(AudioGenerationServiceTest, PlacementCutsTheBufferBarByBar) {
    const struct {
        const char* name;
        std::size_t frames;
        int64_t bars;
        std::vector<double> durations;
    } cases[]{
        {"short buffer: a shorter last clip, later bars skipped", 88200 + 44100, 4, {2.0, 1.0}},
        {"long buffer: the rest unused", 88200 * 3, 2, {2.0, 2.0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makeProject(0, {"A"});
        bool done = false;
        generation::appendGeneratedChunks(arranger, std::vector<float>(c.frames, 0.25f), audioID(0), 2, c.bars,
                                          {TempoSlot(0, 120)}, {TimeSignatureSlot(0, 4, 4)}, 44100,
                                          [&] { done = true; });
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return done; }, kPatience));
        std::vector<double> durations;
        for (const AudioClip& clip : clipsOf(0)) durations.push_back(clip.durationSec);
        EXPECT_EQ(durations, c.durations);
        // Placement starts at bar 2, and 2 * 1920 = 3840.
        EXPECT_DOUBLE_EQ(clipsOf(0).front().startTick, 3840);
    }
    EXPECT_TRUE(messages.empty());

    testing::LogCapture log;
    bool done = false;
    generation::appendGeneratedChunks(arranger, {}, audioID(0), 0, 4, {}, {}, 44100, [&] { done = true; });
    // With an empty buffer the completion callback runs before the call returns, so no loop run is
    // needed before this check.
    EXPECT_TRUE(done);
    EXPECT_TRUE(log.contains("[TD-614] 生成结果为空，未上轨"));
}

TEST_F(AudioGenerationServiceTest, FailedWritesAreReportedOnce) {
    makeProject(0, {"A"});
    // A file where the folder should be: the folder cannot be made, and no bar can be written
    // (a read-only folder would not stop a test run as root).
    std::ofstream(folder()) << "x";
    testing::LogCapture log;
    // Looks at the start of the reply alone: the command is accepted as usual, because writing
    // fails only later, inside the job.
    ASSERT_EQ(generate({{"track", "A"}, {"bars", "0-4"}, {"style", "pluck"}, {"notes", {"C4"}}})
                  .rfind("已开始生成 4 小节拨弦", 0),
              0u);
    ASSERT_TRUE(awaitJobs());
    EXPECT_TRUE(clipsOf(0).empty());
    // The four failed bars are summed up in one notice for the user, while the log keeps one error
    // for each. The pending count still returns to zero, or awaitJobs above would have failed.
    EXPECT_EQ(messages, std::vector<std::string>{"音频生成失败：全部 4 块写盘失败（未上轨）——检查磁盘空间后重试"});
    EXPECT_EQ(log.messages(LogLevel::error).size(), 4u);
}

TEST_F(AudioGenerationServiceTest, ACancelledRunStopsAtTheNextBarQuietly) {
    makeProject(0, {"A"});
    testing::LogCapture log;
    // Passed to the run as its last argument and cancelled from outside while the run is between
    // bars.
    CancellationToken cancel;
    bool done = false;
    generation::appendGeneratedChunks(
        arranger, std::vector<float>(88200 * 8, 0.1f), audioID(0), 0, 8, {TempoSlot(0, 120)},
        {TimeSignatureSlot(0, 4, 4)}, 44100, [&] { done = true; }, cancel);
    // Bar 0 is placed at once; cancelling during the pause lets bar 1 still be written.
    ASSERT_EQ(clipsOf(0).size(), 1u);
    cancel.cancel();
    // The completion callback is called for a cancelled run too, so a caller waiting on it isn't
    // left hanging.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return done; }, kPatience));
    EXPECT_EQ(clipsOf(0).size(), 2u);
    EXPECT_TRUE(log.contains("[TD-614] 生成任务已取消，停止上轨（已完成 2/8 块）"));
    EXPECT_TRUE(messages.empty());
}

// Audio tracks are numbered after the three MIDI tracks, so "4" is Drums, "5" is the track named
// "3", and "6" is past the end. A rejected command returns its error text, leaves the pending
// count at zero and never creates the output folder.
TEST_F(AudioGenerationServiceTest, CommandsAreCheckedInOrderAndBadOnesStartNoJob) {
    makeProject(3, {"Drums", "3"}, 120);
    const std::string lowerID = [&] {
        std::string id = audioID(0);
        // The cast to unsigned char is required: std::tolower is undefined for negative values
        // other than EOF, and char may be signed.
        for (char& c : id) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return id;
    }();
    const Json synth{{"style", "synth"}, {"bars", "0-1"}};
    // Starts from a copy of a command that lacks just its track and overwrites or adds the given
    // keys, so a row shows what differs from that base. Rows that must lack the style or the bars
    // are written out in full, as update can't remove a key.
    const auto with = [&](Json patch) {
        Json params = synth;
        params.update(patch);
        return params;
    };
    const struct {
        const char* name;
        Json params;
        std::string reply;
    } cases[]{
        {"no track", synth, trackError},
        {"a track number as a JSON number", with({{"track", 4}}), trackError},
        {"an empty track text", with({{"track", ""}}), trackError},
        {"a MIDI track's number", with({{"track", "1"}}), trackError},
        {"beyond the audio tracks", with({{"track", "6"}}), trackError},
        {"a lower-case identifier", with({{"track", lowerID}}), trackError},
        {"no style", Json{{"track", "4"}, {"bars", "0-1"}},
         "错误：generateAudio 缺少有效 style（drums/synth/fm/pluck）"},
        {"bars 4-4", with({{"track", "4"}, {"bars", "4-4"}}), barsError},
        {"bars 5-2", with({{"track", "4"}, {"bars", "5-2"}}), barsError},
        {"bars without numbers", with({{"track", "4"}, {"bars", "a-b"}}), barsError},
        {"bars missing", Json{{"track", "4"}, {"style", "synth"}}, barsError},
        {"a million bars", with({{"track", "4"}, {"bars", "0-1000000"}}), barsError},
        {"257 bars", with({{"track", "4"}, {"bars", "0-257"}}), barsError},
    };
    // At tempo 120 a range of 257 bars lasts 514 s, below the 600 s limit, so that row is refused
    // for its bar count and not for its duration.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(generate(c.params), c.reply);
        EXPECT_EQ(generation::pendingCount(), 0);
    }
    // More than 600 s of audio at a slow tempo, in fewer than 256 bars.
    makeProject(3, {"Drums"}, 30);
    // 100 bars of 8 s make 800 s, so here the duration is what refuses the range.
    EXPECT_EQ(generate(with({{"track", "4"}, {"bars", "0-100"}})), barsError);
    EXPECT_EQ(generation::pendingCount(), 0);
    EXPECT_FALSE(fs::exists(folder()));
}

// A reference that parses as a number is tried as a track number first, and "+5" counts as 5. "3"
// is a MIDI track's number, so it falls through to the audio track with that name. The exact
// identifier works as well.
TEST_F(AudioGenerationServiceTest, TrackReferencesCountMidiTracksFirst) {
    makeProject(3, {"Drums", "3"});
    const struct {
        std::string ref;
        std::string name;
    } cases[]{{"4", "Drums"}, {"5", "3"}, {"+5", "3"}, {"3", "3"}, {"Drums", "Drums"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.ref);
        const std::string reply = generate({{"track", c.ref}, {"bars", "1-2"}, {"style", "fm"}, {"notes", {"C4"}}});
        EXPECT_EQ(reply, "已开始生成 1 小节FM（math）到音频轨「" + c.name + "」，音频将逐小节上轨");
    }
    const std::string byID = generate({{"track", audioID(1)}, {"bars", "0-16"}, {"style", "synth"}});
    EXPECT_EQ(byID, "已开始生成 16 小节合成器（math）到音频轨「3」，音频将逐小节上轨");
    ASSERT_TRUE(awaitJobs());
    // Drums was named by "4" and "Drums", hence two clips; the other track got three single bars
    // from "5", "+5" and "3", then sixteen by identifier. Clips on the same bar are kept side by
    // side and don't replace each other.
    EXPECT_EQ(clipsOf(0).size(), 2u);
    EXPECT_EQ(clipsOf(1).size(), 3u + 16u);
    EXPECT_DOUBLE_EQ(clipsOf(0).front().startTick, 1920);
}

TEST_F(AudioGenerationServiceTest, SampledDrumsFallBackToMathSynthesis) {
    makeProject(0, {"Drums"});
    testing::LogCapture log;
    const std::string reply = generate({{"track", "Drums"},
                                        {"bars", "0-2"},
                                        {"style", "drums"},
                                        {"opts", {{"source", "sfz"}}},
                                        {"voices", {{{"voice", "kick"}, {"beats", {9}}}}}});
    // The reply still names sfz, because it is written before the sampler is tried.
    EXPECT_EQ(reply, "已开始生成 2 小节鼓组（sfz）到音频轨「Drums」，音频将逐小节上轨");
    ASSERT_TRUE(awaitJobs());
    // A beat past the bar's end gives the sampler nothing to play: it fails, one warning says so,
    // and the math renderer's (silent) bars are placed instead.
    std::size_t warnings = 0;
    // Each comparison adds 1 for a line that begins with the prefix, so the count stays exact even
    // if other warnings are logged.
    for (const std::string& line : log.messages(LogLevel::warn)) warnings += line.find("[TD-614] SFZ 渲染失败（") == 0;
    EXPECT_EQ(warnings, 1u) << ::testing::PrintToString(log.messages());
    EXPECT_EQ(clipsOf(0).size(), 2u);
}

// Called on the thread that owns the main loop. With two jobs pending, one drain must bring the
// count to zero and leave no timeout line in the log.
TEST_F(AudioGenerationServiceTest, TheTurnsDrainWaitsForEveryJob) {
    makeProject(0, {"A", "B"});
    testing::LogCapture log;
    generation::drainGenerations(30);  // nothing runs: at once, silently
    EXPECT_FALSE(log.contains("[TD-641.9]"));

    generate({{"track", "A"}, {"bars", "0-2"}, {"style", "synth"}});
    generate({{"track", "B"}, {"bars", "0-3"}, {"style", "pluck"}});
    EXPECT_EQ(generation::pendingCount(), 2);
    // The jobs run on the main loop, which the drain keeps serving while it waits.
    generation::drainGenerations(30);
    EXPECT_EQ(generation::pendingCount(), 0);
    EXPECT_EQ(clipsOf(0).size(), 2u);
    EXPECT_EQ(clipsOf(1).size(), 3u);
    EXPECT_FALSE(log.contains("[TD-641.9]"));
}

TEST_F(AudioGenerationServiceTest, ADrainFromAnotherThreadWaitsForTheMainLoop) {
    makeProject(0, {"A"});
    generate({{"track", "A"}, {"bars", "0-2"}, {"style", "synth"}});
    std::atomic<bool> drained{false};
    // Starts at -1 so that the 0 expected below can only have been stored by the thread after its
    // drain. It is stored before drained is set, so it is ready once the loop stops.
    std::atomic<int64_t> left{-1};
    std::thread turn([&] {
        generation::drainGenerations(30);
        left = generation::pendingCount();
        drained = true;
    });
    // This thread has to keep the main loop running: the job advances here while the other thread
    // waits in its drain.
    const bool over = MainLoop::shared().runUntil([&] { return drained.load(); }, 3 * kPatience);
    // Joined before the assertion, because a failed ASSERT returns from the test, and destroying a
    // std::thread that is still joinable ends the process.
    turn.join();
    ASSERT_TRUE(over);
    EXPECT_EQ(left.load(), 0);
    EXPECT_EQ(clipsOf(0).size(), 2u);
}

// Eight bars, placed with pauses between them, take longer than the 0.05 allowed. The drain then
// logs how many jobs are left and returns without cancelling them, which the final awaitJobs
// confirms by seeing the job through.
TEST_F(AudioGenerationServiceTest, ADrainThatTimesOutSaysSo) {
    makeProject(0, {"A"});
    testing::LogCapture log;
    generate({{"track", "A"}, {"bars", "0-8"}, {"style", "synth"}});
    generation::drainGenerations(0.05);
    EXPECT_EQ(generation::pendingCount(), 1);
    EXPECT_TRUE(log.contains("[TD-641.9] 生成 drain 超时（1 个任务仍在跑），收尾继续"));
    ASSERT_TRUE(awaitJobs());
}

// Without a name the track is called after its place among the audio tracks, here the second;
// without a mono flag it is stereo. The number in the reply counts the MIDI tracks too: 3 + 2 = 5,
// then 6 for the next.
TEST_F(AudioGenerationServiceTest, AddsAudioTracks) {
    makeProject(3, {"Old"});
    EXPECT_EQ(generation::addAudioTrack(*arranger, std::nullopt, std::nullopt),
              "已添加音频轨「音频轨 2」（轨道编号 5，立体声；后续引用该轨用编号 5 或名称「音频轨 2」）");
    EXPECT_EQ(generation::addAudioTrack(*arranger, "Pad", true),
              "已添加音频轨「Pad」（轨道编号 6，单声道；后续引用该轨用编号 6 或名称「Pad」）");
    const auto& tracks = arranger->arrangement().audioTracks;
    ASSERT_EQ(tracks.size(), 3u);
    EXPECT_FALSE(tracks[1].isMono);
    EXPECT_TRUE(tracks[2].isMono);
    EXPECT_TRUE(tracks[2].clips.empty());
    EXPECT_EQ(tracks[2].monitorMode, "off");
}

}  // namespace
}  // namespace qarn
