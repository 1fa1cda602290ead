/*
 * Drives starts, stops, pauses, loops and clip scheduling on a device that advances only when
 * stepped, then checks output samples, note events or engine state. The rig's run steps the device
 * block by block and drains the main loop after each, so queued work gets its turn between blocks.
 * Tests with audio clips start play first and then schedule the clips with the same tempo, start
 * bar and meter. Other tests check the engine's answers without rendering a block.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "arranger/Arranger.h"
#include "audio/devices/AudioSession.h"
#include "audio/mix/PlaybackTimeline.h"
#include "audio/playback/PlaybackActionMarks.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "audio/sources/ClipPeer.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::EventSource;

// Every start of play fails after its internal stop, as when the device cannot be opened yet.
class FailingPlayEngine : public PlaybackEngine {
public:
    using PlaybackEngine::PlaybackEngine;
    // Stopping before the failure matters: whatever a stop clears is already gone when the caller
    // sees false. This override alone would hide the base's other play overloads, hence the using
    // declaration after it.
    bool play(const PlaybackTimeline&, double, double, int64_t, int64_t, const std::map<std::string, std::string>&,
              const std::map<std::string, bool>&, const std::vector<TimeSignatureSlot>&, const std::vector<TempoSlot>&,
              const std::map<std::string, float>&, const std::map<std::string, float>&,
              const std::map<std::string, std::string>&, const std::map<std::string, std::vector<uint8_t>>&,
              const std::map<std::string, SoloTrackGlide::Config>&,
              const std::map<std::string, SoundLoadInjection>&) override {
        stop();
        return false;
    }
    using PlaybackEngine::play;
};

// The engine type is a parameter so that a test can run the same rig with an engine whose starts
// fail.
template <class Engine = PlaybackEngine> struct TransportRig : testing::SteppedDevice {
    std::shared_ptr<Engine> engine;
    std::map<std::string, std::shared_ptr<EventSource>> sources;

    explicit TransportRig(double rate = 48000) : SteppedDevice(rate) {
        engine = std::make_shared<Engine>(services());
        engine->playbackBackendFactory = [this](const std::string& trackID, double) {
            auto source = std::make_shared<EventSource>();
            // A later build for the same track replaces the entry, so after a restart the map
            // gives the new play's source.
            sources[trackID] = source;
            return std::shared_ptr<SamplerBackend>(source);
        };
    }
    // The engine and session go before the drain, so that work they leave on the loop still runs
    // while the rig exists.
    ~TransportRig() {
        engine.reset();
        session.reset();
        loop.drain();
    }

    // At this fixed tempo and meter a bar lasts 2 s, which is 96,000 frames at 48 kHz.
    bool play(const PlaybackTimeline& timeline, double startBar) {
        return engine->play(timeline, 120, startBar, 4, 4, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});
    }
    // `frames` of output, left channel, with the main thread's share after every device block.
    std::vector<float> run(std::size_t frames) {
        std::vector<float> left;
        left.reserve(frames);
        while (left.size() < frames) {
            // Caps each block, so 10,000 frames go out as 4,096, 4,096 and 1,808.
            const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(frames - left.size(), 4096));
            auto out = device->step(n);
            loop.drain();
            // A step with no output ends the run early, and the result is then shorter than asked
            // for.
            if (out.empty()) break;
            left.insert(left.end(), out[0].begin(), out[0].end());
        }
        return left;
    }
};

// A sine file made by sox: `seconds` long at `rate`, starting at its peak (so that its first sample
// sounds), without dither.
std::filesystem::path sineFile(const std::filesystem::path& folder, double rate, double seconds, int hz) {
    // The name depends on the frequency alone, so a second call with the same folder and frequency
    // gives the same path, whatever its rate or length.
    const auto path = folder / ("sine" + std::to_string(hz) + ".wav");
    // The 25 is the phase in percent of a cycle: a quarter cycle in, where a sine is at its peak.
    testing::runSox({"-D", "-n", "-r", std::to_string(static_cast<int>(rate)), "-c", "1", "-b", "16", path.string(),
                     "synth", std::to_string(seconds), "sine", std::to_string(hz), "0", "25", "vol", "0.5"});
    return path;
}

AudioTrackItem audioTrackWith(const std::filesystem::path& file, double startTick, double seconds) {
    AudioTrackItem track("audio", {AudioClip(ClipAssetRef::external(file.string()), startTick, seconds)});
    return track;
}

// Index of the first sample above a tiny threshold, or -1 when the whole run is silent.
std::int64_t firstSound(const std::vector<float>& samples) {
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 1e-6f) return static_cast<std::int64_t>(i);
    return -1;
}

TEST(PlaybackTransport, MuteAndSoloSurviveAStartByTheAudioSide) {
    struct Case {
        const char* name;
        bool mutedEnabled;  // the "muted" track's enabled switch
        bool soloOther;
    };
    const Case cases[] = {{"muted track", false, false}, {"soloed track", true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportRig<FailingPlayEngine> rig;
        Arrangement doc;
        Track muted("gm-0"), other("gm-0");
        muted.isEnabled = c.mutedEnabled;
        other.isSolo = c.soloOther;
        doc.tracks = {muted, other};
        // Gives the start something to play although the engine's play returns false, which is why
        // isPlaying is expected to be true.
        doc.audioTracks = {AudioTrackItem("audio")};
        auto arranger = std::make_shared<Arranger>();
        arranger->setArrangement(doc);
        const auto outcome = arranger->performPlay(0, *rig.engine);
        ASSERT_TRUE(outcome.has_value());
        EXPECT_TRUE(rig.engine->isPlaying());
        EXPECT_EQ(rig.engine->isTrackMuted(muted.id.string()), !c.mutedEnabled);
        EXPECT_EQ(rig.engine->isTrackSolo(other.id.string()), c.soloOther);
        // Zero in both cases, for different reasons: the track is switched off in the first, and
        // in the second it is enabled but the other track is soloed.
        EXPECT_EQ(rig.engine->volumeForTrack(muted.id.string()), 0.0f);
    }
}

TEST(PlaybackTransport, AudioClipStartsAtItsSampleAndAOneBeatLoopRepeatsItsOwnSpanForever) {
    TransportRig<> rig(44100);
    const auto file = sineFile(rig.home.path(), 44100, 4, 300);
    PlaybackTimeline none;
    ASSERT_TRUE(rig.play(none, 0));
    // Bar 1 at 120 BPM in 4/4 is 2 s: sample 88,200. The loop is the beat from bar 1.25 on.
    rig.engine->setLoopBars(1.25, 1.5, true);
    const std::vector<AudioTrackItem> tracks{audioTrackWith(file, 1920, 4)};
    ASSERT_TRUE(rig.engine->scheduleAudioTracks(tracks, {}, 120, 0, 4, 4, {}, {}, nullptr));
    // A beat is half a second, 22,050 samples. The loop ends two beats into bar 1, at 88,200 +
    // 44,100 = 132,300, so wrap is the first sample of the second pass.
    constexpr std::size_t pass = 22050, wrap = 88200 + 2 * pass;
    const auto first = rig.run(wrap + pass);
    EXPECT_EQ(firstSound(first), 88200);
    // The loop's passes play the span from the loop start, never what came before it.
    const std::vector<float> span(first.begin() + wrap - pass, first.begin() + wrap);
    const std::vector<float> again(first.begin() + wrap, first.end());
    EXPECT_EQ(again, span);
    // Passes one and two are in the first run, so these 597 end with pass 599 and the next run is
    // the 600th. The comparison is exact, so a drift of a single sample would show.
    rig.run(597 * pass);
    const auto sixHundredth = rig.run(pass);
    EXPECT_EQ(sixHundredth, span);
}

TEST(PlaybackTransport, ANoteAtTheStartOfANewPlayIsReleased) {
    TransportRig<> rig;
    PlaybackTimeline timeline;
    // A beat is 480 ticks, so the second note starts at tick 1920, the start of bar 1, and lasts
    // half a second.
    timeline.tracks["t"].notes = {{0, 480, 60, 100}, {1920, 2400, 62, 100}};
    ASSERT_TRUE(rig.play(timeline, 0));
    // About 85 ms, well inside the first note's half second, so it is still held at the restart.
    rig.run(4096);
    // Restart from bar 1 while the first note rings: the new source gets the note at bar 1 at its
    // first block and its release half a second later.
    ASSERT_TRUE(rig.play(timeline, 1));
    // One second, twice the length of the note, so its release at about 24,000 frames falls inside
    // the run.
    rig.run(48000);
    const auto events = rig.sources.at("t")->events();
    int ons = 0, offs = 0;
    for (const auto& e : events) {
        if (e.kind == EventSource::Event::on && e.number == 62) ++ons;
        if (e.kind == EventSource::Event::off && e.number == 62) ++offs;
        EXPECT_FALSE(e.kind == EventSource::Event::on && e.number == 60) << "the old play's note sounds again";
    }
    EXPECT_EQ(ons, 1);
    EXPECT_EQ(offs, 1);
}

TEST(PlaybackTransport, WorkQueuedBeforeAStopRunsAfterIt) {
    TransportRig<> rig;
    PlaybackTimeline timeline;
    timeline.tracks["t"].notes = {{0, 480, 60, 100}};
    ASSERT_TRUE(rig.play(timeline, 0));
    rig.run(1024);
    // A count-in's start queued on the main loop.
    bool ranInsideStop = false, started = false;
    // Captures the test's locals by reference, so it has to run before the test returns; the drain
    // below sees to that.
    rig.loop.post([&] {
        ranInsideStop = rig.engine->isStopping();
        started = rig.play(timeline, 0);
    });
    rig.engine->stop();
    // Still false once stop has returned: stop must not run the loop's queue itself, or the new
    // play would begin in the middle of the teardown.
    EXPECT_FALSE(started);
    EXPECT_TRUE(rig.engine->backends().empty());
    rig.loop.drain();
    EXPECT_FALSE(ranInsideStop);
    EXPECT_TRUE(started);
    EXPECT_TRUE(rig.engine->isPlaying());
    EXPECT_EQ(rig.engine->backends().size(), 1u);
}

TEST(PlaybackTransport, EveryStartMarksPlayBeforeItsStop) {
    struct Marks : PlaybackActionMarks {
        PlaybackEngine* engine = nullptr;
        std::vector<bool> playingAtMark;
        // Records whether the previous play was still running at the mark, which tells a mark made
        // before the internal stop from one made after it.
        void markPlay() override { playingAtMark.push_back(engine->isPlaying()); }
        void markRecord() override {}
    };
    auto marks = std::make_shared<Marks>();
    PlaybackActionMarks::install(marks);
    // A failed ASSERT returns from the test at once, so a guard takes the installed marks away on
    // that path too.
    struct Uninstall {
        ~Uninstall() { PlaybackActionMarks::install(nullptr); }
    } uninstall;
    TransportRig<> rig;
    marks->engine = rig.engine.get();
    PlaybackTimeline timeline;
    timeline.tracks["t"].notes = {{0, 480, 60, 100}};
    ASSERT_TRUE(rig.play(timeline, 0));
    rig.engine->stop();
    ASSERT_TRUE(rig.play(timeline, 0));
    ASSERT_TRUE(rig.play(timeline, 1));
    PlaybackActionMarks::install(nullptr);
    ASSERT_TRUE(rig.play(timeline, 0));
    // The first two starts find nothing playing. The third restarts a running play, and would read
    // false if its stop came before the mark. The fourth adds no entry because the marks were
    // removed.
    EXPECT_EQ(marks->playingAtMark, (std::vector<bool>{false, false, true}));
}

TEST(PlaybackTransport, PauseRingsOutUntilTheBlocksFallSilent) {
    struct Case {
        const char* name;
        float level;
        double tornDownBy;  // manual seconds after the pause
    };
    const Case cases[] = {{"silent", 0.0f, 0.3}, {"sustained tail", 0.5f, 5.2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportRig<> rig;
        // Replaces the rig's factory with a source of constant level, so the tail's loudness is
        // set by the case and not by notes.
        rig.engine->playbackBackendFactory = [&c](const std::string&, double) {
            return std::shared_ptr<SamplerBackend>(std::make_shared<testing::SteadySource>(c.level, c.level));
        };
        PlaybackTimeline timeline;
        // An empty track is enough to have a source built.
        timeline.tracks["t"] = {};
        ASSERT_TRUE(rig.play(timeline, 0));
        rig.run(2048);
        rig.engine->pause();
        EXPECT_FALSE(rig.engine->isPlaying());
        EXPECT_EQ(rig.engine->backends().size(), 1u);
        double elapsed = 0;
        bool tornDown = false;
        while (elapsed < 6 && !tornDown) {
            rig.run(512);
            rig.clock.advance(0.05);
            elapsed += 0.05;
            // The condition is never true, so the loop runs for the whole interval and timers that
            // have come due get a chance to fire.
            rig.loop.runUntil([&] { return false; }, 0.06);
            tornDown = rig.engine->backends().empty();
        }
        EXPECT_TRUE(tornDown);
        // A silent source has to be gone within about six steps of 0.05 s. One that never falls
        // silent is still cut off, between 4.9 and 5.2 s after the pause.
        EXPECT_LE(elapsed, c.tornDownBy);
        if (c.level > 0) {
            EXPECT_GE(elapsed, 4.9);
        }
        EXPECT_TRUE(rig.engine->mixLoopInstalled());
    }
}

TEST(PlaybackTransport, NegativeAndNonFiniteStartsPlayFromTheSongStart) {
    for (double bar : {-3.0, std::nan(""), -HUGE_VAL, HUGE_VAL}) {
        TransportRig<> rig;
        PlaybackTimeline none;
        ASSERT_TRUE(rig.play(none, bar));
        // No block has been stepped yet, so the position is exactly where the start put it.
        EXPECT_EQ(rig.engine->currentPlaybackSample(), 0u);
        EXPECT_EQ(rig.engine->playbackStartBar, 0.0);
    }
}

TEST(PlaybackTransport, AMissingClipFileIsSkippedAndTheRestPlays) {
    TransportRig<> rig;
    const auto file = sineFile(rig.home.path(), 48000, 1, 440);
    PlaybackTimeline none;
    ASSERT_TRUE(rig.play(none, 0));
    // The missing file comes first, so giving up at the first failure would also lose the good
    // track.
    const std::vector<AudioTrackItem> tracks{audioTrackWith(rig.home.path() / "gone.wav", 0, 1),
                                             audioTrackWith(file, 0, 1)};
    ASSERT_TRUE(rig.engine->scheduleAudioTracks(tracks, {}, 120, 0, 4, 4, {}, {}, nullptr));
    // The track with the missing file still gets its backend; only its clip is left out.
    EXPECT_EQ(rig.engine->audioBackends().size(), 2u);
    // The good file begins at its peak, so sound is expected from the very first sample.
    EXPECT_EQ(firstSound(rig.run(4096)), 0);
}

TEST(PlaybackTransport, APreparedSnapshotServesOnlyItsOwnStartBar) {
    struct Case {
        const char* name;
        double preparedFor;
        double startBar;
        bool cancelled;
        bool used;
    };
    const Case cases[] = {
        {"same bar", 4, 4, false, true}, {"other bar", 4, 4.5, false, false}, {"cancelled", 4, 4, true, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TransportRig<> rig;
        AudioTrackItem track("audio");
        AudioTimelineSnapshot snapshot;
        // The track itself has no clips while the snapshot holds one, so a timeline of size 1
        // shows that the snapshot was used, and size 0 that it was passed over.
        snapshot.audio.push_back({track.id.string(), {{0, {0.25f, 0.25f}, {0.25f, 0.25f}, {}, 0, 0}}, {}, 0, 0, 1, {}});
        snapshot.cancelled = c.cancelled;
        auto prepared = std::make_shared<PreparedPlayback>(snapshot, c.preparedFor);
        ASSERT_TRUE(rig.play(PlaybackTimeline{}, c.startBar));
        ASSERT_TRUE(rig.engine->scheduleAudioTracks({track}, {}, 120, c.startBar, 4, 4, {}, {}, prepared));
        ASSERT_EQ(rig.engine->audioBackends().count(track.id.string()), 1u);
        EXPECT_EQ(rig.engine->audioBackends().at(track.id.string())->timeline()->size(), c.used ? 1u : 0u);
    }
}

TEST(PlaybackTransport, TheAgentsStartGoesThroughTheShellsTransportWithAUsableBar) {
    TransportRig<> rig;
    // With no transport starter set, a start by bar alone is refused.
    EXPECT_FALSE(rig.engine->play(2.0));
    std::vector<double> asked;
    rig.engine->transportStarter = [&](double bar) {
        asked.push_back(bar);
        return true;
    };
    for (double bar : {2.5, -1.0, std::nan(""), HUGE_VAL}) EXPECT_TRUE(rig.engine->play(bar));
    // The usable bar passes through unchanged; the negative, NaN and infinite ones each arrive as
    // 0.
    EXPECT_EQ(asked, (std::vector<double>{2.5, 0, 0, 0}));
}

TEST(PlaybackTransport, AVocalRenderClipSummarisesItsFileInBucketsOfAnEighthHundredth) {
    struct Case {
        int frames;
        std::size_t buckets;
    };
    testing::TempDir dir;
    // Below 800 frames each frame has its own bucket, so 799 give 799. With 1,600 frames the count
    // is 800, two frames to a bucket.
    for (const Case& c : {Case{799, 799}, Case{1600, 800}}) {
        SCOPED_TRACE(c.frames);
        const auto file = dir.path() / ("render" + std::to_string(c.frames) + ".wav");
        // The "s" suffix makes sox count the length in samples, which gives the exact frame counts
        // the buckets depend on.
        testing::runSox({"-n", "-r", "48000", "-c", "1", "-b", "16", file.string(), "synth",
                         std::to_string(c.frames) + "s", "sine", "440"});
        Track vocal("vocal");
        vocal.isVocalSynth = true;
        vocal.vocalRender = ClipAssetRef::external(file.string());
        Arrangement doc;
        doc.tracks = {vocal};
        const auto snapshot = AudioTimelineSnapshot::build(doc, std::nullopt, 48000, 0);
        ASSERT_EQ(snapshot.vocal.size(), 1u);
        ASSERT_EQ(snapshot.vocal[0].clips.size(), 1u);
        EXPECT_EQ(snapshot.vocal[0].clips[0].waveformMax.size(), c.buckets);
        EXPECT_EQ(snapshot.vocal[0].timeline.size(), 1u);
    }
}

}  // namespace
}  // namespace qarn
