/*
 * Tests the background decoding of audio clips ahead of play, through the engine and through a
 * bare coordinator. A rig resets the static caches, builds an engine on a stepped device and
 * captures its log. A test starts a prewarm for an arrangement, runs the main loop until the task
 * ends, then reads decode counts, cached buffers and log lines. The last test swaps in
 * hand-finished tasks to fix the order in which starts, cancels and late ends arrive.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "arranger/Arranger.h"
#include "audio/playback/AudioPrewarmCoordinator.h"
#include "audio/playback/AudioPrewarmTask.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "audio/sources/AudioClipBaseBufferCache.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "audio/sources/ClipPeer.h"
#include "audio/sources/PitchAnalyzer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

// A sox-made sine of `seconds` at 48 kHz.
std::filesystem::path prewarmSine(const std::filesystem::path& folder, int hz, double seconds) {
    // The frequency is the only part of the name that varies, so two sines in one folder need
    // different frequencies or the second overwrites the first.
    const auto path = folder / ("prewarm" + std::to_string(hz) + ".wav");
    testing::runSox({"-D", "-n", "-r", "48000", "-c", "1", "-b", "16", path.string(), "synth", std::to_string(seconds),
                     "sine", std::to_string(hz), "vol", "0.5"});
    return path;
}

AudioTrackItem prewarmTrack(const std::filesystem::path& file, double seconds, bool enabled = true) {
    AudioTrackItem track("audio", {AudioClip(ClipAssetRef::external(file.string()), 0, seconds)});
    track.isEnabled = enabled;
    return track;
}

// Base and members are built in order, so the trace variable is set and the log capture exists
// before the engine is made in the constructor body.
struct PrewarmRig : testing::SteppedDevice {
    testing::ScopedEnv trace{"QARN_PITCH_TRACE", "1"};
    testing::LogCapture logs;
    std::shared_ptr<PlaybackEngine> engine;

    PrewarmRig() : SteppedDevice(48000) {
        // The clip cache and its decode counter are static. They are cleared before the engine
        // exists, so that a test can expect exact counts whatever ran earlier in the process.
        AppPaths::resetForTesting();
        AudioClipBaseBufferCache::resetForTesting();
        PitchEditDiag::resetForTesting();
        AIDebug::enabled = true;
        engine = std::make_shared<PlaybackEngine>(services());
        engine->installMixLoop();
    }
    ~PrewarmRig() {
        // The engine goes before the session it was built on. The drain then runs what both left
        // on the loop, and the static state is reset last, when that work can no longer touch it.
        engine.reset();
        session.reset();
        loop.drain();
        AIDebug::resetForTesting();
        PitchEditDiag::resetForTesting();
        AudioClipBaseBufferCache::resetForTesting();
        AppPaths::resetForTesting();
    }
    // Returns false if the task is still unfinished when the patience runs out, so callers assert
    // on it instead of hanging.
    bool awaitEnd(const std::shared_ptr<AudioPrewarmTask>& task) {
        return loop.runUntil([&] { return task->isFinished(); }, testing::kPatience);
    }
};

TEST(PlaybackPrewarm, AfterAPrewarmTheFirstPlayDecodesNothing) {
    PrewarmRig rig;
    Arrangement doc;
    // One enabled track with a clip, one disabled track with a clip and one track without clips:
    // just the first counts, hence the single audio track in the start log line below.
    doc.audioTracks = {prewarmTrack(prewarmSine(rig.home.path(), 440, 2), 2),
                       prewarmTrack(prewarmSine(rig.home.path(), 220, 2), 2, false), AudioTrackItem("empty")};
    auto task = rig.engine->prewarmAudioTimelines(doc, std::nullopt, 0);
    ASSERT_TRUE(task);
    EXPECT_EQ(rig.engine->audioPrewarmTaskForPlay(), task);
    ASSERT_TRUE(rig.awaitEnd(task));
    rig.loop.drain();
    // The watcher let go of the finished run; the disabled track was left alone.
    EXPECT_FALSE(rig.engine->audioPrewarmTaskForPlay());
    // The count for this document and the count over everything are both one, so the disabled
    // track's file was not decoded under some other key either.
    EXPECT_EQ(AudioClipBaseBufferCache::decodeCount(doc, 48000), 1);
    EXPECT_EQ(AudioClipBaseBufferCache::decodeCount(), 1);
    EXPECT_TRUE(rig.logs.contains("[TD-1349] 预热开始：音频轨=1 率=48000 起点=0.0 会话率=-1"));
    EXPECT_TRUE(rig.logs.contains("[TD-1349] 预热收口 "));

    // Cleared so that the cache verdicts checked below can come from the play alone and not from
    // the prewarm.
    rig.logs.clear();
    auto arranger = std::make_shared<Arranger>();
    arranger->setArrangement(doc);
    ASSERT_TRUE(arranger->performPlay(0, *rig.engine));
    EXPECT_EQ(AudioClipBaseBufferCache::decodeCount(), 1);
    EXPECT_TRUE(rig.logs.contains("[TD-1334] 烘焙判定(缓存命中/"));
    EXPECT_FALSE(rig.logs.contains("[TD-1334] 烘焙判定(重建/"));
    rig.engine->stop();
}

TEST(PlaybackPrewarm, APrewarmCancelledByAStartLeavesOnlyWholeBuffersAndChangesNothingWhenItEnds) {
    PrewarmRig rig;
    Arrangement doc;
    for (int hz : {300, 400, 500, 600}) doc.audioTracks.push_back(prewarmTrack(prewarmSine(rig.home.path(), hz, 3), 3));
    auto task = rig.engine->prewarmAudioTimelines(doc, std::nullopt, 0);
    ASSERT_TRUE(task);
    PlaybackTimeline none;
    // Starting play, even with an empty timeline, cancels the running prewarm and makes the engine
    // let go of its task at once, before the task has wound down.
    ASSERT_TRUE(rig.engine->play(none, 120, 0, 4, 4, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}));
    EXPECT_TRUE(task->isCancelled());
    EXPECT_FALSE(rig.engine->audioPrewarmTaskForPlay());
    // Read after the cancel and before the task's end is awaited, so a late end that still touched
    // the engine would show as a changed number.
    const std::uint64_t generation = rig.engine->prewarmGeneration();
    ASSERT_TRUE(rig.awaitEnd(task));
    rig.loop.drain();
    EXPECT_FALSE(rig.engine->audioPrewarmTaskForPlay());
    EXPECT_EQ(rig.engine->prewarmGeneration(), generation);
    // Whatever was stored is a whole clip: three seconds at 48 kHz.
    for (const auto& track : doc.audioTracks)
        if (auto planes = AudioClipBaseBufferCache::get(AudioClipBaseBufferCache::Key(track.clips[0], 48000))) {
            // The source file is mono, yet the buffer holds two planes.
            ASSERT_EQ(planes->size(), 2u);
            EXPECT_EQ((*planes)[0].size(), 144000u);
        }
    rig.engine->stop();
}

TEST(PlaybackPrewarm, NothingToDecodeGivesNoTaskAndAFileThatWentAwayIsSkippedUncached) {
    PrewarmRig rig;
    AudioPrewarmCoordinator coordinator;
    Arrangement quiet;
    // The disabled track names a file that does not exist, which must not matter because the track
    // is passed over.
    quiet.audioTracks = {AudioTrackItem("empty"), prewarmTrack(rig.home.path() / "gone.wav", 2, false)};
    EXPECT_FALSE(rig.engine->prewarmAudioTimelines(quiet, std::nullopt, 0));
    EXPECT_FALSE(coordinator.start(rig.engine.get(), quiet, std::nullopt, 0));
    EXPECT_FALSE(coordinator.start(nullptr, quiet, std::nullopt, 0));
    EXPECT_FALSE(coordinator.isRunning());
    // Both calls on this coordinator count as starts although neither gave a task, the one without
    // an engine included. The engine's own call does not pass through it.
    EXPECT_EQ(coordinator.startCount(), 2);

    // The file was there when it was resolved and is gone when the build reads it.
    const AudioClip clip(ClipAssetRef::external((rig.home.path() / "gone.wav").string()), 0, 2);
    // Handing the build a ready map from asset description to path stands in for the earlier
    // resolving step, so the build first finds out about the absent file when it opens it.
    const AudioClipTimelineBuilder::ResolvedFiles files{
        {clip.asset().storageDescription(), rig.home.path() / "gone.wav"}};
    const auto built = AudioClipTimelineBuilder::build(
        "track-gone", {clip}, std::nullopt, 48000, {TempoSlot(0, 120)}, 0, {TimeSignatureSlot(0, 4, 4)},
        [](double bar) { return bar * 2; }, "预热", {}, nullptr, &files);
    EXPECT_TRUE(built.timeline.empty());
    EXPECT_TRUE(rig.logs.contains("[TD-190] 片段文件不可读"));
    // A failed read leaves no cache entry, so an empty buffer cannot be served for that clip
    // later.
    EXPECT_EQ(AudioClipBaseBufferCache::count(), 0);
}

TEST(PlaybackPrewarm, TheCoordinatorIsSingleFlightAndALateEndOfAnOlderRunChangesNothing) {
    PrewarmRig rig;
    std::vector<std::shared_ptr<AudioPrewarmTask>> started;
    // This starter replaces the real prewarm: its tasks do no work and end when the test calls
    // finish, which lets the test pick the order of the ends.
    AudioPrewarmCoordinator coordinator([&](const Arrangement&, const std::optional<std::filesystem::path>&, double) {
        started.push_back(std::make_shared<AudioPrewarmTask>(rig.loop));
        return started.back();
    });
    coordinator.cancel("idle");
    EXPECT_EQ(coordinator.cancelCount(), 0);
    EXPECT_FALSE(rig.logs.contains("[TD-1349] 预热取消：idle"));

    const Arrangement doc;
    ASSERT_TRUE(coordinator.start(nullptr, doc, std::nullopt, 0));
    // The second start cancels the first run but does not wait for it, so for a while an old run
    // and a current one both exist.
    ASSERT_TRUE(coordinator.start(nullptr, doc, std::nullopt, 0));
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(started[0]->isCancelled());
    // The older run ends while the newer one is current. The coordinator must not take that end
    // for its own, or it would report idle too early.
    started[0]->finish();
    rig.loop.drain();
    EXPECT_TRUE(coordinator.isRunning());
    started[1]->finish();
    rig.loop.drain();
    EXPECT_FALSE(coordinator.isRunning());

    // A cancelled run's end arrives after the cancel: still idle, counted and logged once.
    ASSERT_TRUE(coordinator.start(nullptr, doc, std::nullopt, 0));
    coordinator.cancel("工程切换");
    EXPECT_TRUE(started[2]->isCancelled());
    EXPECT_FALSE(coordinator.isRunning());
    started[2]->finish();
    rig.loop.drain();
    EXPECT_FALSE(coordinator.isRunning());
    // Two tasks were cancelled but the count is one: replacing a run by a newer start is not
    // counted as a cancel.
    EXPECT_EQ(coordinator.cancelCount(), 1);
    EXPECT_EQ(coordinator.startCount(), 3);
    EXPECT_TRUE(rig.logs.contains("[TD-1349] 预热取消：工程切换"));
}

}  // namespace
}  // namespace qarn
