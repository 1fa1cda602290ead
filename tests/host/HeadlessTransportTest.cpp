#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <set>

#include "HeadlessTransport.h"
#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "model/document/AppConstants.h"
#include "support/ManualClock.h"
#include "support/Patience.h"

namespace qarn {
namespace {

using testing::ManualClock;

// 120 BPM in 4/4: one bar lasts two seconds.
class HeadlessTransportTest : public ::testing::Test {
protected:
    Arranger arranger;
    ManualClock clock{100};
    HeadlessTransport transport{arranger, clock.function()};
};

TEST_F(HeadlessTransportTest, PlayAdvancesInBarsWithTheClock) {
    EXPECT_FALSE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 0);

    transport.play(2);
    EXPECT_TRUE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 2);
    clock.advance(3);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 3.5);
}

TEST_F(HeadlessTransportTest, PauseHoldsStopRewindsSeekMoves) {
    transport.play(0);
    clock.advance(1);
    transport.pause();
    EXPECT_FALSE(transport.isPlaying());
    clock.advance(10);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 0.5);

    transport.seek(4);  // while paused: moves, does not start
    EXPECT_FALSE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 4);
    clock.advance(2);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 4);

    transport.play(transport.playheadBar());
    clock.advance(2);
    transport.seek(1);  // while playing: goes on from the new place
    EXPECT_TRUE(transport.isPlaying());
    clock.advance(1);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 1.5);

    transport.stop();
    EXPECT_FALSE(transport.isPlaying());
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 0);
}

TEST_F(HeadlessTransportTest, ReadsTheOpenProjectsTempoAndMeter) {
    ASSERT_TRUE(arranger.setTempo(60));            // one beat per second
    ASSERT_TRUE(arranger.setTimeSignature(3, 4));  // three beats per bar
    transport.play(1);
    clock.advance(6);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 3);

    // A project switch (or a tempo edit) takes effect on the next reading.
    arranger.replaceArrangement(Arrangement());
    transport.seek(1);
    clock.advance(2);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 2);
}

TEST_F(HeadlessTransportTest, UnusableBarsStartAtTheBeginning) {
    for (double bar : {-3.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
        transport.play(bar);
        EXPECT_DOUBLE_EQ(transport.playheadBar(), 0) << bar;
        transport.seek(bar);
        EXPECT_DOUBLE_EQ(transport.playheadBar(), 0) << bar;
    }
}

TEST_F(HeadlessTransportTest, AClockThatGoesBackDoesNotMoveThePlayheadBack) {
    transport.play(2);
    clock.set(50);
    EXPECT_DOUBLE_EQ(transport.playheadBar(), 2);
}

// The transport over a real engine on a stepped device at 48 kHz, with the song's loop on bars 1 to
// 2 (120 BPM in 4/4: two seconds a bar). The song has one note a bar long in every bar, of pitch
// 60 + the bar, so the last note the engine started names the bar it plays. As in the host, every
// edit of the song reaches the playing engine through a live refresh (built at once here).
struct LoopingEngineRig {
    testing::SteppedDevice device{48000};
    std::shared_ptr<PlaybackEngine> engine = std::make_shared<PlaybackEngine>(buildingInline(device.services()));
    std::shared_ptr<testing::EventSource> source;
    Arranger arranger;
    HeadlessTransport transport{arranger, *engine};
    Subscription liveEdits;

    static PlaybackEngine::Services buildingInline(PlaybackEngine::Services services) {
        services.background = [](std::function<void()> job) { job(); };
        return services;
    }

    LoopingEngineRig() {
        Arrangement song;
        Track track("gm-0");
        std::vector<MIDINote> notes;
        for (std::uint32_t bar = 0; bar < 8; ++bar)
            notes.emplace_back(static_cast<std::uint8_t>(60 + bar), 100, bar * 1920, 1920);
        track.blocks = {Block(0, 1920 * 8, notes)};
        song.tracks = {track};
        song.loopEnabled = true;
        song.loopStartBar = 1;
        song.loopEndBar = 2;
        arranger.setArrangement(song);
        engine->playbackBackendFactory = [this](const std::string&, double) {
            source = std::make_shared<testing::EventSource>();
            return std::shared_ptr<SamplerBackend>(source);
        };
        engine->transportStarter = [this](double fromBar) {
            return arranger.performPlay(fromBar, *engine).has_value();
        };
        liveEdits = arranger.objectWillChange().subscribe([this] { engine->requestPlaybackRefresh(); });
    }
    ~LoopingEngineRig() {
        liveEdits.cancel();
        engine.reset();
        device.session.reset();
        device.loop.drain();
    }

    // The bar of the last note the engine started; -1 before any.
    int lastBarHeard() const {
        if (!source) return -1;
        const auto events = source->events();
        for (auto e = events.rbegin(); e != events.rend(); ++e)
            if (e->kind == testing::EventSource::Event::on && e->value > 0) return e->number - 60;
        return -1;
    }

    // Plays `seconds` in blocks of 700 frames (which do not divide a bar, so the loop wraps inside
    // a block); after every block the playhead lies in [lowest, 2), in the bar of the last note
    // the engine started.
    void playFor(double seconds, double lowest) {
        const auto frames = static_cast<std::size_t>(seconds * 48000);
        for (std::size_t done = 0; done < frames; done += 700) {
            ASSERT_FALSE(device.device->step(700).empty());
            device.loop.drain();
            const double bar = transport.playheadBar();
            ASSERT_GE(bar, lowest) << done;
            ASSERT_LT(bar, 2) << done;
            // A play from inside a bar starts no note already under way: nothing heard yet.
            if (const int heard = lastBarHeard(); heard >= 0) {
                ASSERT_EQ(static_cast<int>(std::floor(bar)), heard) << done << " frames at bar " << bar;
            }
        }
    }

    // Waits, the device standing still, until the live refresh an edit asked for reached the engine.
    bool awaitRefresh() {
        const auto swaps = engine->liveSwapCount();
        return device.loop.runUntil([&] { return engine->liveSwapCount() > swaps; }, testing::kPatience);
    }

    // The pitches of the song's notes that sound from `fromBar` (before the loop, or its start) to
    // the loop's end, on the song's metre and on the one the engine plays (an edit may be on its
    // way to it).
    std::set<int> pitchesUpToTheLoopEnd(double fromBar) {
        std::set<int> pitches;
        const auto add = [&](const std::vector<TimeSignatureSlot>& signatures) {
            const double from = AppConstants::barToTick(std::min(fromBar, 1.0), signatures);
            const double to = AppConstants::barToTick(2, signatures);
            for (int bar = 0; bar < 8; ++bar)
                if (bar * 1920 < to && (bar + 1) * 1920 > from) pitches.insert(60 + bar);
        };
        add(arranger.arrangement().timeSignatures);
        if (const auto playing = engine->heldTimeline()) add(playing->timeSignatures);
        return pitches;
    }

    // A reading is whole frames: an engine that goes on from a bar after a refresh may stand a
    // fraction of a frame before it, as "goes on from there" below allows.
    static constexpr double kFrameSlack = 1e-4;

    // Plays `seconds` in blocks of 700 frames; after every block the playhead lies in [lowest, 2),
    // and in [1, 2) once it reached the loop, and every note the engine started meanwhile lies
    // between where it began and the loop's end. How often the loop wrapped.
    int playInLoop(double seconds, double lowest) {
        const std::set<int> allowed = pitchesUpToTheLoopEnd(transport.playheadBar());
        const auto frames = static_cast<std::size_t>(seconds * 48000);
        const testing::EventSource* heard = source.get();
        std::size_t seen = heard ? heard->events().size() : 0;
        double last = transport.playheadBar();
        int wraps = 0;
        for (std::size_t done = 0; done < frames; done += 700) {
            EXPECT_FALSE(device.device->step(700).empty());
            device.loop.drain();
            const double bar = transport.playheadBar();
            EXPECT_GE(bar, lowest - kFrameSlack) << done;
            EXPECT_LT(bar, 2) << done;
            if (bar < lowest - kFrameSlack || bar >= 2) return wraps;
            if (bar < last) ++wraps;
            last = bar;
            if (bar >= 1) lowest = 1;
            if (source.get() != heard) heard = source.get(), seen = 0;
            if (!heard) continue;
            const auto events = heard->events();
            for (; seen < events.size(); ++seen) {
                const auto& e = events[seen];
                if (e.kind == testing::EventSource::Event::on && e.value > 0) {
                    EXPECT_TRUE(allowed.count(e.number)) << "pitch " << int{e.number} << " after " << done;
                }
            }
        }
        return wraps;
    }
};

// While the loop plays, the playhead never leaves it, and a pause and a play without a bar (as the
// agent's transport resumes) go on where the engine was, looping still: in the pass before the
// loop, in its first pass, and after wraps.
TEST(HeadlessTransportLoopTest, ThePlayheadStaysInThePlayingLoopAndAPauseResumesThere) {
    struct Case {
        double pauseAfter;  // seconds of play from bar 0
        double bar;         // where that is
    };
    const Case cases[] = {{1.0, 0.5}, {3.0, 1.5}, {6.5, 1.25}, {9.9, 1.95}, {12.0, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pauseAfter);
        LoopingEngineRig rig;
        rig.transport.play(0);
        ASSERT_TRUE(rig.transport.isPlaying());
        ASSERT_NO_FATAL_FAILURE(rig.playFor(c.pauseAfter, 0));
        const double at = rig.transport.playheadBar();
        // Within a block of where the table says.
        EXPECT_NEAR(at, c.bar, 700.0 / 96000);

        rig.transport.pause();
        EXPECT_FALSE(rig.transport.isPlaying());
        EXPECT_DOUBLE_EQ(rig.transport.playheadBar(), at);
        for (int block = 0; block < 100; ++block) rig.device.device->step(700);
        rig.device.loop.drain();
        EXPECT_DOUBLE_EQ(rig.transport.playheadBar(), at) << "ringing out moves nothing";

        rig.transport.play(rig.transport.playheadBar());
        ASSERT_TRUE(rig.transport.isPlaying());
        EXPECT_NEAR(rig.transport.playheadBar(), at, 1e-4);
        // More than two passes of the loop.
        ASSERT_NO_FATAL_FAILURE(rig.playFor(5, std::min(at, 1.0)));
        ASSERT_TRUE(rig.source);
        for (const auto& e : rig.source->events())
            EXPECT_FALSE(e.kind == testing::EventSource::Event::on && e.number >= 62) << "bar " << e.number - 60;
    }
}

// A tempo or metre edit while the loop plays, or while paused, moves the playhead nowhere: until
// the engine takes the edit up the playhead reads as before, and then the engine goes on from the
// bar it had reached, inside the loop, looping on; a pause keeps its bar and a play goes on from it.
TEST(HeadlessTransportLoopTest, ATempoOrMetreEditKeepsThePlayheadWhereItIsInTheLoop) {
    struct Case {
        const char* name;
        bool paused;
        std::function<void(Arranger&)> edit;
    };
    const Case cases[] = {
        {"200 bpm playing", false, [](Arranger& a) { ASSERT_TRUE(a.setTempo(200)); }},
        {"60 bpm paused", true, [](Arranger& a) { ASSERT_TRUE(a.setTempo(60)); }},
        {"2/4 playing", false, [](Arranger& a) { ASSERT_TRUE(a.setTimeSignature(2, 4)); }},
        {"2/4 paused", true, [](Arranger& a) { ASSERT_TRUE(a.setTimeSignature(2, 4)); }},
        {"7/8 and 45 bpm playing", false, [](Arranger& a) { ASSERT_TRUE(a.setTimeSignature(7, 8) && a.setTempo(45)); }},
        {"90 bpm from bar 1.25 playing", false, [](Arranger& a) { a.addTempoChange(1.25, 90); }},
        {"90 bpm from bar 1.25 paused", true, [](Arranger& a) { a.addTempoChange(1.25, 90); }},
        {"60 bpm from bar 6 playing", false, [](Arranger& a) { a.addTempoChange(6, 60); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopingEngineRig rig;
        rig.transport.play(0);
        // To bar 1.5: the loop's first pass.
        rig.playInLoop(3.0, 0);
        const double before = rig.transport.playheadBar();
        ASSERT_NEAR(before, 1.5, 700.0 / 96000);
        if (c.paused) rig.transport.pause();
        ASSERT_NO_FATAL_FAILURE(c.edit(rig.arranger));
        EXPECT_DOUBLE_EQ(rig.transport.playheadBar(), before) << "before the engine takes the edit up";
        if (c.paused) {
            EXPECT_FALSE(rig.transport.isPlaying());
            rig.transport.play(rig.transport.playheadBar());
            ASSERT_TRUE(rig.transport.isPlaying());
        } else {
            ASSERT_TRUE(rig.awaitRefresh());
        }
        EXPECT_NEAR(rig.transport.playheadBar(), before, 1e-4);
        // Long enough for a wrap at the slowest tempo here (a 4/4 bar of 45 bpm lasts 5.3 s).
        EXPECT_GE(rig.playInLoop(8, 1), 1) << "the loop wrapped";
    }
}

// Whatever the order of plays, pauses, tempo and metre edits and the refreshes that bring them to
// the engine: while the loop plays every reading lies in it (once reached, never before its start
// again), an edit moves no reading, a pause keeps its bar and a play goes on from there.
TEST(HeadlessTransportLoopTest, RandomPlaysPausesAndTimingEditsKeepThePlayheadInTheLoop) {
    const std::pair<int, int> metres[] = {{4, 4}, {2, 4}, {3, 4}, {5, 4}, {6, 8}, {7, 8}, {3, 2}};
    for (unsigned seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto uniform = [&random](double from, double to) {
            return std::uniform_real_distribution<double>(from, to)(random);
        };
        LoopingEngineRig rig;
        rig.transport.play(0);
        double lowest = 0;
        std::optional<double> pausedAt;
        for (int step = 0; step < 40; ++step) {
            const double before = rig.transport.playheadBar();
            const unsigned action = random() % 7;
            if (action <= 1) {
                if (pausedAt) continue;
                rig.playInLoop(uniform(0.01, 3), lowest);
                if (::testing::Test::HasFailure()) return;
            } else if (action == 2) {
                if (pausedAt) {
                    rig.transport.play(rig.transport.playheadBar());
                    ASSERT_TRUE(rig.transport.isPlaying());
                    EXPECT_NEAR(rig.transport.playheadBar(), *pausedAt, 1e-4) << "goes on from the pause";
                    pausedAt.reset();
                } else {
                    rig.transport.pause();
                    pausedAt = before;
                    EXPECT_EQ(rig.transport.playheadBar(), before) << "a pause keeps its bar";
                }
            } else if (action == 3) {
                ASSERT_TRUE(rig.arranger.setTempo(uniform(40, 300)));
                EXPECT_EQ(rig.transport.playheadBar(), before) << "a tempo edit moves nothing";
            } else if (action == 4) {
                const auto& [beats, unit] = metres[random() % std::size(metres)];
                ASSERT_TRUE(rig.arranger.setTimeSignature(beats, unit));
                EXPECT_EQ(rig.transport.playheadBar(), before) << "a metre edit moves nothing";
            } else if (action == 5) {
                rig.arranger.addTempoChange(std::floor(uniform(1, 16)) / 4, uniform(40, 300));
                EXPECT_EQ(rig.transport.playheadBar(), before) << "a tempo change moves nothing";
            } else if (rig.engine->refreshPending()) {
                ASSERT_TRUE(rig.awaitRefresh());
                EXPECT_NEAR(rig.transport.playheadBar(), before, 1e-4) << "the engine goes on from there";
            }
            const double bar = rig.transport.playheadBar();
            if (pausedAt) {
                EXPECT_FALSE(rig.transport.isPlaying());
                EXPECT_EQ(bar, *pausedAt) << "step " << step;
            } else {
                EXPECT_TRUE(rig.transport.isPlaying());
                EXPECT_GE(bar, lowest - LoopingEngineRig::kFrameSlack) << "step " << step;
                EXPECT_LT(bar, 2) << "step " << step;
                if (bar >= 1) lowest = 1;
            }
            if (::testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace qarn
