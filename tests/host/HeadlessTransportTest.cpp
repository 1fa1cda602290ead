#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "HeadlessTransport.h"
#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "support/ManualClock.h"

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
// 60 + the bar, so the last note the engine started names the bar it plays.
struct LoopingEngineRig {
    testing::SteppedDevice device{48000};
    std::shared_ptr<PlaybackEngine> engine = std::make_shared<PlaybackEngine>(device.services());
    std::shared_ptr<testing::EventSource> source;
    Arranger arranger;
    HeadlessTransport transport{arranger, *engine};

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
    }
    ~LoopingEngineRig() {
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

}  // namespace
}  // namespace qarn
