// The count-in, the metronome's beat grid and its click as the device plays it.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "audio/playback/CountInController.h"
#include "audio/playback/MetronomeGrid.h"
#include "audio/playback/PlaybackFakes.h"
#include "model/document/AppConstants.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"
#include "support/PythonPeer.h"

namespace qarn {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// Everything the controller asked of its owner, in order.
struct CountInRig {
    // Declared before the controller, which holds a pointer to it, so the loop is destroyed after
    // the controller.
    EventLoop loop;
    std::vector<std::string> calls;
    // Each entry holds whether a count-in is running, how many bars remain and the bar at which
    // playback will start.
    std::vector<std::tuple<bool, std::int64_t, double>> states;
    double tempo = 120;
    std::int64_t bars = 2;
    bool metronome = true;
    MetronomePattern pattern;
    std::unique_ptr<CountInController> controller;

    CountInRig() {
        CountInController::Dependencies deps;
        // The callbacks capture this rig and read its fields at the moment they are called. Tests
        // may therefore change tempo, bars or pattern before starting, but the rig must stay at
        // its address.
        deps.countInBars = [this] { return bars; };
        deps.metronomeEnabled = [this] { return metronome; };
        deps.metronomeVolume = [] { return 0.7f; };
        deps.tempo = [this] { return tempo; };
        deps.metronomePatternAt = [this](double) { return pattern; };
        deps.startClick = [this](double t, std::int64_t b, std::int64_t u, std::uint32_t m, float v) {
            // A stream prints numbers in short form, such as 120 and 0.7, while to_string in
            // beginPlayback always writes six decimals. The expected texts depend on this
            // difference.
            std::ostringstream text;
            text << "startClick " << t << " " << b << "/" << u << " " << m << " " << v;
            calls.push_back(text.str());
        };
        deps.stopClick = [this] { calls.push_back("stopClick"); };
        deps.beginPlayback = [this](double bar) { calls.push_back("play " + std::to_string(bar)); };
        controller = std::make_unique<CountInController>(deps, &loop);
        controller->onStateChange = [this](bool active, std::int64_t remaining, double bar) {
            states.emplace_back(active, remaining, bar);
        };
    }
};

TEST(CountInTest, CountsWholeBarsThenPlaysBeforeTheClickStops) {
    CountInRig rig;
    rig.controller->startTransport(3);
    using State = std::tuple<bool, std::int64_t, double>;
    // Starting first reports the idle state, still with bar 0, and then the running one with both
    // bars left.
    EXPECT_EQ(rig.states, (std::vector<State>{{false, 0, 0}, {true, 2, 3}}));
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"startClick 120 4/4 1 0.7"}));
    // The test takes the place of the bar timer here, so it does not have to wait four seconds.
    rig.controller->tick();  // after one bar (2 s)
    EXPECT_EQ(rig.states.back(), (State{true, 1, 3}));
    EXPECT_TRUE(rig.controller->isActive());
    rig.controller->tick();  // after two bars (4 s)
    EXPECT_EQ(rig.states.back(), (State{false, 0, 3}));
    // Playback begins while the click is still on, so its own metronome can take over before the
    // count-in is told to stop.
    EXPECT_EQ(rig.calls, (std::vector<std::string>{"startClick 120 4/4 1 0.7", "play 3.000000", "stopClick"}));
    // Ticking or skipping while idle does nothing.
    rig.controller->tick();
    rig.controller->skipAndPlay();
    EXPECT_EQ(rig.calls.size(), 3u);
}

TEST(CountInTest, TheBarTimerRunsOnTheLoop) {
    CountInRig rig;
    rig.tempo = 6000;  // one 1/4 bar lasts 10 ms
    rig.pattern = MetronomePattern(1, 4);
    rig.controller->startTransport(0);
    // Two bars need 20 ms. The patience limit matters only when the timer fails to run.
    ASSERT_TRUE(rig.loop.runUntil([&] { return !rig.controller->isActive(); }, qarn::testing::kPatience));
    EXPECT_EQ(rig.calls.back(), "stopClick");
    EXPECT_EQ(rig.calls[rig.calls.size() - 2], "play 0.000000");
}

TEST(CountInTest, PlaysAtOnceWithoutACountIn) {
    struct Case {
        const char* name;
        bool metronome;
        std::int64_t bars;
        double tempo;
    };
    // Each case has a single reason to skip the count-in. A tempo that is not finite gives no bar
    // length to set a timer with, so playback starts at once instead of waiting.
    for (const Case& c :
         {Case{"metronome off", false, 2, 120}, Case{"no bars", true, 0, 120}, Case{"tempo not a number", true, 2, nan},
          Case{"infinite tempo", true, 2, std::numeric_limits<double>::infinity()}}) {
        SCOPED_TRACE(c.name);
        CountInRig rig;
        rig.metronome = c.metronome;
        rig.bars = c.bars;
        rig.tempo = c.tempo;
        rig.controller->startTransport(1.5);
        // The click is neither started nor stopped on this path.
        EXPECT_EQ(rig.calls, (std::vector<std::string>{"play 1.500000"}));
        EXPECT_FALSE(rig.controller->isActive());
    }
}

TEST(CountInTest, CancelAndSkip) {
    CountInRig rig;
    rig.controller->startTransport(2);
    rig.controller->cancel();
    EXPECT_EQ(rig.states.back(), (std::tuple<bool, std::int64_t, double>{false, 0, 2}));
    EXPECT_EQ(rig.calls.size(), 1u);  // no playback, and the click is the owner's to stop
    // A cancelled controller can be started again, and skipping ends the new count-in in the same
    // order as running out: first playback, then the click.
    rig.controller->startTransport(4);
    rig.controller->skipAndPlay();
    EXPECT_EQ(rig.calls.back(), "stopClick");
    EXPECT_EQ(rig.calls[rig.calls.size() - 2], "play 4.000000");
}

TEST(CountInTest, BarLengthsAndBeatAnchors) {
    struct Case {
        double tempo;
        MetronomePattern pattern;
        double seconds;
    };
    // A bar lasts beats * 4 / unit * 60 / tempo seconds, so 6/8 at 120 is 6 * 0.5 * 0.5 = 1.5. The
    // 12 seconds at a tempo of 10 are those of 20 BPM, which shows a lower limit, and 0 beats give
    // the length of a 4/4 bar.
    for (const Case& c : {Case{120, MetronomePattern(4, 4), 2.0}, Case{120, MetronomePattern(6, 8), 1.5},
                          Case{10, MetronomePattern(4, 4), 12.0}, Case{60, MetronomePattern(2, 1), 8.0},
                          Case{60, MetronomePattern(0, 4), 4.0}})
        EXPECT_DOUBLE_EQ(CountInController::countInBarSeconds(c.tempo, c.pattern), c.seconds) << c.tempo;
    // Unlike a tempo that is merely too low, NaN is not replaced by a limit but stays visible in
    // the result.
    EXPECT_FALSE(std::isfinite(CountInController::countInBarSeconds(nan, MetronomePattern())));

    // Empty maps mean 120 BPM in 4/4. A beat lasts 0.5 s, so 2.9 s lies in beat 5, which starts at
    // 2.5 s or sample 120000 and is beat 5 % 4 = 1 of its bar.
    const auto anchor = CountInController::beatAnchor(2.9, {}, {}, 48000);
    EXPECT_DOUBLE_EQ(anchor.beatStartSec, 2.5);
    EXPECT_EQ(anchor.beatInBar, 1);
    EXPECT_EQ(anchor.bpm, 120);
    EXPECT_EQ(anchor.startSample, 120000u);
    // Under a tempo map the beat is found on the map, not on the first tempo.
    const std::vector<TempoSlot> tempos = {TempoSlot(0, 120), TempoSlot(1920, 60)};
    // At 120 BPM throughout, 3.1 s would fall in beat 6, the first of a 3/4 bar. With the change
    // to 60 BPM at 2 s it falls in beat 5.
    const auto later = CountInController::beatAnchor(3.1, tempos, {TimeSignatureSlot(0, 3, 4)}, 48000);
    EXPECT_DOUBLE_EQ(later.beatStartSec, 3.0);  // bar 1 lasts 2 s, then a beat is 1 s
    EXPECT_EQ(later.bpm, 60);
    EXPECT_EQ(later.beatInBar, 2);  // beat 5 from tick 0, in 3/4
    EXPECT_EQ(later.pattern, MetronomePattern(3, 4));
}

TEST(MetronomeGridTest, ReAnchorsAtEveryTempoAndMetreChange) {
    const double rate = 48000;
    // Two bars at 100 BPM, then 120 BPM, then 3/4 from bar 4.
    const std::vector<TempoSlot> tempos = {TempoSlot(0, 100), TempoSlot(2 * 1920, 120)};
    const std::vector<TimeSignatureSlot> metres = {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(4 * 1920, 3, 4)};
    const auto grid = MetronomeGrid::fromMaps(tempos, metres, rate);
    ASSERT_TRUE(grid);
    // One anchor each for the start, the tempo change at bar 2 and the metre change at bar 4.
    ASSERT_EQ(grid->anchors.size(), 3u);
    for (int beat = 0; beat < 24; ++beat) {
        const double tick = beat * 480.0;
        // The expected sample comes from the tempo map and not from the grid. Beats are 28800
        // samples apart at 100 BPM, which puts beat 8 at 230400, and 24000 apart from there on.
        const auto sample = static_cast<std::uint64_t>(std::llround(AppConstants::tickToSec(tick, tempos) * rate));
        // Sixteen beats fill the four 4/4 bars. From beat 16 the count starts afresh in threes, so
        // beat 19 is a bar start again.
        const std::uint64_t inBar = beat < 16 ? beat % 4 : (beat - 16) % 3;
        SCOPED_TRACE(beat);
        EXPECT_EQ(grid->phaseAt(sample).posInBeat, 0u);
        EXPECT_EQ(grid->phaseAt(sample).beatInBar, inBar);
        EXPECT_EQ(grid->phaseAt(sample + 100).posInBeat, 100u);
    }
    // A tempo change inside a beat: that beat runs on at its start tempo until the change, and the
    // next one sits where the map puts it.
    const std::vector<TempoSlot> mid = {TempoSlot(0, 120), TempoSlot(240, 60)};
    const auto cut = MetronomeGrid::fromMaps(mid, {}, rate);
    ASSERT_TRUE(cut);
    const auto second = static_cast<std::uint64_t>(std::llround(AppConstants::tickToSec(480, mid) * rate));
    // The first half of the beat takes 0.25 s at 120 BPM and the second 0.5 s at 60 BPM, together
    // 0.75 s or 36000 samples.
    EXPECT_EQ(second, 36000u);
    // The position in the stretched beat runs past 24000, the length of a full beat at 120 BPM,
    // without starting a new beat.
    EXPECT_EQ(cut->phaseAt(35999).posInBeat, 35999u);
    EXPECT_EQ(cut->phaseAt(35999).framesToNextBeat, 1u);
    EXPECT_EQ(cut->phaseAt(36000), (MetronomeGrid::Phase{0, 1, 1, 48000}));
    // Zero or non-finite tempos and metres give no grid.
    EXPECT_FALSE(MetronomeGrid::fromMaps({TempoSlot(0, 0)}, {}, rate));
    EXPECT_FALSE(MetronomeGrid::fromMaps({TempoSlot(0, nan)}, {}, rate));
    EXPECT_FALSE(MetronomeGrid::fromMaps({}, {TimeSignatureSlot(0, 0, 4)}, rate));
    EXPECT_FALSE(MetronomeGrid::fromMaps({}, {}, nan));
    EXPECT_FALSE(MetronomeGrid::single(0, nan, 0, 4, 1));
}

struct MetronomeRig : testing::SteppedDevice {
    std::unique_ptr<PlaybackEngine> engine;
    explicit MetronomeRig(double rate = 48000) : SteppedDevice(rate) {
        engine = std::make_unique<PlaybackEngine>(services());
    }
    // The engine goes first because it was built on the services of this device. Draining last
    // runs whatever the teardown posted while the loop still exists.
    ~MetronomeRig() {
        engine.reset();
        session.reset();
        loop.drain();
    }
    std::vector<std::vector<float>> step(std::uint32_t frames) {
        // Draining after the block lets work posted to the loop finish before the test looks at
        // the engine.
        auto out = device->step(frames);
        loop.drain();
        return out;
    }
};

TEST(MetronomeTest, ClickSoundsAndBeatLengths) {
    // At 48000 Hz the click lasts 40 ms and the accent 60 ms. The tests below rely on these
    // lengths of 1920 and 2880 frames.
    EXPECT_EQ(PlaybackEngine::synthesizeClick(48000).size(), 1920u);
    EXPECT_EQ(PlaybackEngine::synthesizeAccent(48000).size(), 2880u);
    EXPECT_EQ(PlaybackEngine::beatLengthFrames(48000, 120, 4), 24000u);
    // The unit sets the note that is one beat: an eighth lasts half as long as a quarter at the
    // same tempo.
    EXPECT_EQ(PlaybackEngine::beatLengthFrames(48000, 120, 8), 12000u);
    // Both arguments are held to a minimum, so tempo 5 with unit 1 comes out as long as tempo 20
    // with unit 0.
    EXPECT_EQ(PlaybackEngine::beatLengthFrames(48000, 5, 1), PlaybackEngine::beatLengthFrames(48000, 20, 0));
    EXPECT_EQ(PlaybackEngine::beatLengthFrames(48000, nan, 4), std::nullopt);
    EXPECT_EQ(PlaybackEngine::beatLengthFrames(48000, std::numeric_limits<double>::infinity(), 4), std::nullopt);
}

TEST(MetronomeTest, AccentOnTheBarAndClicksOnTheBeatsAt120) {
    MetronomeRig rig;
    ASSERT_TRUE(rig.engine->installMixLoop());
    rig.engine->setMetronome(true, 1.0f, 0, 0, 120, 4, 4, 1);
    const auto click = PlaybackEngine::synthesizeClick(48000);
    const auto accent = PlaybackEngine::synthesizeAccent(48000);
    // Two whole bars, at 4 * 24000 = 96000 frames each, so the return of the accent is covered
    // too.
    const auto out = rig.step(2 * 96000);
    ASSERT_EQ(out.size(), 2u);
    for (std::size_t i = 0; i < out[0].size(); ++i) {
        const std::size_t inBar = i % 96000, inBeat = i % 24000;
        // The first 2880 frames of a bar are the accent, the first 1920 of each later beat the
        // click, and the rest is silence. Frame 24000 is therefore click[0] and frame 96000
        // accent[0] again.
        const float expected = inBar < 2880 ? accent[inBar] : inBeat < 1920 && inBar >= 24000 ? click[inBeat] : 0.0f;
        // At volume 1 the samples must match exactly. Stopping at the first difference avoids a
        // report for each of the many thousand frames after it.
        ASSERT_EQ(out[0][i], expected) << i;
        ASSERT_EQ(out[1][i], expected) << i;
    }
    // Volumes are kept within 0...1.
    rig.engine->setMetronome(true, 2.0f, 0, 0, 120, 4, 4, 1);
    EXPECT_EQ(rig.engine->metronomeState().volume, 1.0f);
    rig.engine->setMetronome(true, -1.0f, 0, 0, 120, 4, 4, 1);
    EXPECT_EQ(rig.engine->metronomeState().volume, 0.0f);
}

TEST(MetronomeTest, TheLoopFoldsTheClockBeforeThePhase) {
    MetronomeRig rig;
    ASSERT_TRUE(rig.engine->installMixLoop());
    rig.engine->setMetronome(true, 0.5f, 0, 0, 120, 4, 4, 1);
    // The clock is put 200 frames past the loop's end at 5000. Folded back it stands at 1000 + 200
    // = 1200, inside the accent; taken as it is, 5200 would lie in the silence after it.
    rig.engine->dispatchHub().clock.seek(5200);
    rig.engine->dispatchHub().setLoop(1000, 5000);
    const auto accent = PlaybackEngine::synthesizeAccent(48000);
    const auto out = rig.step(512);
    EXPECT_EQ(out[0][0], 0.5f * accent[1200]);
    EXPECT_EQ(out[0][511], 0.5f * accent[1711]);
}

TEST(MetronomeTest, CountInClickRunsOnItsOwnCounterUntilPlaybackTakesOver) {
    MetronomeRig rig;
    rig.engine->startCountInMetronome(120, 4, 1.0f, 4, 1);
    // Nothing has installed the mix loop before this point, so starting the count-in has to do it.
    EXPECT_TRUE(rig.engine->mixLoopInstalled());
    rig.engine->dispatchHub().clock.seek(7777);  // not what a count-in follows
    const auto accent = PlaybackEngine::synthesizeAccent(48000);
    auto out = rig.step(512);
    // The count-in starts at its own frame 0, hence accent[100]. Following the clock from 7777
    // would land between two beats.
    EXPECT_EQ(out[0][100], accent[100]);
    // The playback metronome takes over; stopping the count-in then changes nothing.
    rig.engine->setMetronome(true, 1.0f, 0, 0, 120, 4, 4, 1);
    rig.engine->stopCountInMetronome();
    EXPECT_TRUE(rig.engine->metronomeState().active);
    rig.engine->setMetronome(false, 1.0f, 0, 0, 120, 4, 4, 1);
    rig.engine->startCountInMetronome(120, 4, 1.0f, 4, 1);
    // With the playback metronome off there is nothing left to take over, so this stop does
    // silence the click.
    rig.engine->stopCountInMetronome();
    out = rig.step(512);
    EXPECT_EQ(out[0][100], 0.0f);
    // A tempo that is not a number gives no click, not a crash.
    rig.engine->startCountInMetronome(nan, 4, 1.0f, 4, 1);
    out = rig.step(512);
    EXPECT_EQ(out[0][100], 0.0f);
    rig.engine->setMetronome(true, 1.0f, nan, 0, nan, 4, 4, 1);
    out = rig.step(512);
    EXPECT_EQ(out[0][100], 0.0f);
}

TEST(MetronomeTest, ClickRendersWithoutAllocating) {
    MetronomeRig rig;
    ASSERT_TRUE(rig.engine->installMixLoop());
    rig.engine->setMetronome(true, 1.0f, {TempoSlot(0, 100), TempoSlot(1920, 120)}, {});
    // One block is rendered before the probe exists, which keeps the work of a first block out of
    // the counts.
    rig.step(512);
    testing::AllocationProbe probe;
    // Three seconds reach past the tempo change, since a bar at 100 BPM lasts 2.4 s. The calls
    // that follow switch to a single tempo and then to the count-in, so each way of driving the
    // click is rendered under the probe.
    rig.device->step(48000 * 3);
    rig.engine->setMetronome(true, 1.0f, 0, 0, 90, 3, 4, 1);
    rig.device->step(4096);
    rig.engine->startCountInMetronome(120, 4, 1.0f, 4, 1);
    rig.device->step(4096);
    // The comparison is about the render thread's counts, so the buffers the test itself receives
    // from the steps do not matter.
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
}

// The capture of the device, read by numpy: the first sample of every click after silence and the
// loudest sample of the click (the accent is louder).
constexpr const char* onsetScript = R"(import sys
import numpy as np
data = open(sys.argv[1], 'rb').read()
pos, channels, samples = 12, 2, None
while pos + 8 <= len(data):
    kind, size = data[pos:pos + 4], int.from_bytes(data[pos + 4:pos + 8], 'little')
    if kind == b'fmt ':
        channels = int.from_bytes(data[pos + 10:pos + 12], 'little')
    if kind == b'data':
        samples = np.frombuffer(data[pos + 8:pos + 8 + size], dtype='<f4')
        break
    pos += 8 + size + (size & 1)
left = samples.reshape(-1, channels)[:, 0]
sounding = np.flatnonzero(np.abs(left) > 1e-7)
starts = sounding[np.concatenate(([True], np.diff(sounding) > 4000))]
with open(sys.argv[2], 'w') as out:
    for s in starts:
        out.write('%d %.6f\n' % (s, float(np.max(np.abs(left[s:s + 3000])))))
)";

TEST(MetronomeTest, CapturedClicksLandOnTheTempoMapsBeats) {
    const std::filesystem::path python = testing::pythonWith("numpy", "python3-numpy");
    std::filesystem::path wav, onsets, script;
    const std::vector<TempoSlot> tempos = {TempoSlot(0, 100), TempoSlot(2 * 1920, 120)};
    const std::vector<TimeSignatureSlot> metres = {TimeSignatureSlot(0, 4, 4), TimeSignatureSlot(4 * 1920, 3, 4)};
    // Six bars' worth of ticks are 24 beats: 8 * 0.6 + 16 * 0.5 = 12.8 s. The recording ends just
    // where a further beat would begin.
    const double seconds = AppConstants::tickToSec(6 * 1920, tempos);
    testing::TempDir folder;
    wav = folder / "click.wav";
    onsets = folder / "onsets.txt";
    script = folder / "onsets.py";
    {
        // The rig lives only inside this block, so the device is gone before the script opens the
        // recording. The capture is set before the first step so that frame 0 is included.
        MetronomeRig rig;
        rig.device->setCapture(wav, 20);
        ASSERT_TRUE(rig.engine->installMixLoop());
        rig.engine->setMetronome(true, 1.0f, tempos, metres);
        rig.step(static_cast<std::uint32_t>(std::llround(seconds * 48000)));
    }
    // The temporary stream is closed at the end of this statement, so the script is completely
    // written before it is run.
    std::ofstream(script) << onsetScript;
    // The script starts a new onset after a gap of more than 4000 frames. Here beats are at least
    // 24000 frames apart and the longest sound lasts 2880, so each beat counts once.
    ASSERT_EQ(testing::runProgram({python.string(), script.string(), wav.string(), onsets.string()}), 0);
    std::ifstream in(onsets);
    std::vector<std::pair<long long, double>> found;
    long long at = 0;
    double peak = 0;
    while (in >> at >> peak) found.emplace_back(at, peak);
    // 8 beats at 100 BPM, 8 at 120 BPM in 4/4, then 8 in 3/4.
    ASSERT_EQ(found.size(), 24u);
    for (std::size_t beat = 0; beat < found.size(); ++beat) {
        const double expected = std::round(AppConstants::tickToSec(static_cast<double>(beat) * 480, tempos) * 48000);
        const bool barStart = beat < 16 ? beat % 4 == 0 : (beat - 16) % 3 == 0;
        SCOPED_TRACE(beat);
        // An onset is the first sample louder than a tiny threshold, which may come just after the
        // click's true first frame. One frame of difference is therefore accepted.
        EXPECT_LE(std::fabs(static_cast<double>(found[beat].first) - expected), 1.0);
        // This checks both directions: a bar start must be louder than 0.35 and any other beat
        // must not be.
        EXPECT_EQ(found[beat].second > 0.35, barStart) << found[beat].second;
    }
}

}  // namespace
}  // namespace qarn
