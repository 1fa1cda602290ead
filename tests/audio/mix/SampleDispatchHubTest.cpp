/*
 * Plays a SampleDispatchHub block by block into recording sources and checks what each source is
 * sent and at which offset. The hand-worked tests install a timeline with swap, move the play
 * position with seek or setLoop, and render through a helper that begins a block, dispatches a
 * track for the returned range and empties the log. Expected lists follow call order, not offset
 * order. The random test replays the logs into a model of a sound source and compares it with the
 * timeline, and the last test renders on a second thread while the first keeps changing the hub.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <map>
#include <random>
#include <thread>

#include "audio/mix/RecordingBackend.h"
#include "audio/mix/SampleDispatchHub.h"
#include "audio/mix/SampleTimelineBuilder.h"
#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "support/AllocationProbe.h"

namespace qarn {
namespace sample_dispatch_hub_test {

using Rec = testing::RecordingBackend;
using K = Rec::Kind;
using Ev = Rec::Event;
using Note = SampleTimeline::Note;
using Control = SampleTimeline::SampledControl;
using Events = std::vector<Ev>;

// Stands in a note's end field for a note without an end, which sounds until something else, such
// as a loop jump, releases it.
constexpr auto open = std::nullopt;

// The channel is left out of these expected events because the recorder does not store it.
Ev on(uint8_t note, uint16_t velocity, uint32_t delay) { return {K::noteOn, note, velocity, delay}; }
Ev off(uint8_t note, uint32_t delay) { return {K::noteOff, note, 0, delay}; }
Ev cc(uint8_t controller, uint16_t value, uint32_t delay) { return {K::cc, controller, value, delay}; }
Ev bend(uint16_t value, uint32_t delay) { return {K::pitchBend, 0, value, delay}; }
// The remaining fields default to 0, just as in the event the recorder stores for allNotesOff, so
// the memberwise comparison matches.
const Ev allOff{K::allNotesOff};

// Positions are already in samples and no builder is involved, so the expected offsets follow from
// plain subtraction. The lists go in unsorted, and the tests therefore write them in order of
// their start.
SampleTimeline timeline(std::vector<Note> notes, std::vector<Control> controls = {}) {
    SampleTimeline result;
    result.tracks["t"] = {std::move(notes), std::move(controls)};
    return result;
}

class SampleDispatchHubTest : public ::testing::Test {
protected:
    void SetUp() override { MainLoop::resetForTesting(); }
    // The hub has to be destroyed explicitly here: left to the fixture's destructor, it would
    // outlive TearDown and so the reset of the main loop.
    void TearDown() override {
        hub.reset();
        MainLoop::resetForTesting();
    }

    // One block of `frames` for track "t".
    Events block(int64_t frames, float volume = 1, const std::function<void(float)>& pan = {}) {
        // A fresh timestamp makes the hub advance; repeating the last one would return the same
        // range again. The range is then handed to dispatch unchanged, so several tracks can share
        // one block.
        const auto range = hub->beginBlock(++stamp, frames);
        hub->dispatch("t", backend, volume, pan, range);
        return backend.take();
    }

    std::unique_ptr<SampleDispatchHub> hub = std::make_unique<SampleDispatchHub>();
    Rec backend;
    // Raised before each use and kept when a test builds a new hub, so no two blocks begun with it
    // share a timestamp.
    double stamp = 0;
};

// A second call with timestamp 1 gets the same range and leaves the clock at 164, which is how
// several callers in one block agree on it. Frame counts of 0 and -5 give empty ranges at 164, yet
// each new timestamp still counts as an advance: four calls, three advances.
TEST_F(SampleDispatchHubTest, BlockRanges) {
    hub->clock.seek(100);
    EXPECT_EQ(hub->beginBlock(1, 64), (SampleDispatchHub::BlockRange{100, 164}));
    EXPECT_EQ(hub->beginBlock(1, 64), (SampleDispatchHub::BlockRange{100, 164}));
    EXPECT_EQ(hub->clock.position(), 164u);
    EXPECT_EQ(hub->beginBlock(2, 0), (SampleDispatchHub::BlockRange{164, 164}));
    EXPECT_EQ(hub->beginBlock(3, -5), (SampleDispatchHub::BlockRange{164, 164}));
    EXPECT_EQ(hub->clock.position(), 164u);
    EXPECT_EQ(hub->diagCalls.load(), 4);
    EXPECT_EQ(hub->diagAdvances.load(), 3);
}

// The note ends at sample 1000, in the block [512, 1024), so its release has offset 1000 - 512 =
// 488. The third block must stay silent, which shows that the release is sent once.
TEST_F(SampleDispatchHubTest, NotesAcrossBlocks) {
    hub->swap(timeline({{0, 1000, 60, 100}}));
    EXPECT_EQ(block(512), (Events{on(60, 100, 0)}));
    EXPECT_EQ(block(512), (Events{off(60, 488)}));
    EXPECT_EQ(block(512), Events{});
    EXPECT_EQ(hub->generation(), 1u);
}

// Ranges are half open. Sample 512 is outside [0, 512) and becomes offset 0 of the next block, and
// the end at 1024 likewise moves to the third block. At equal offsets the controller goes ahead of
// the note, so that the note starts with the right value.
TEST_F(SampleDispatchHubTest, EventsAtABlockEndGoToTheNextBlock) {
    hub->swap(timeline({{512, 1024, 60, 100}}, {{512, SampleTimeline::CC{7, 3}}}));
    EXPECT_EQ(block(512), Events{});
    EXPECT_EQ(block(512), (Events{cc(7, 3, 0), on(60, 100, 0)}));
    EXPECT_EQ(block(512), (Events{off(60, 0)}));
}

// The block covers [1900, 2000), jumps at offset 100 and goes on with [1000, 1100). Pitch 62 would
// last until 2500, so only the jump can release it.
TEST_F(SampleDispatchHubTest, LoopJumpInsideABlock) {
    hub->clock.seek(1900);
    hub->setLoop(1000, 2000);
    hub->swap(timeline({{1000, 1100, 64, 80}, {1500, 2500, 62, 90}}));
    // The long note is struck by the re-baseline, released where the timeline jumps back, ahead of
    // the wrapped segment's note-on at the same offset.
    EXPECT_EQ(block(200), (Events{on(62, 90, 0), off(62, 100), on(64, 80, 100)}));
    // The end at 1100 is where the previous block stopped, so the release falls at offset 0 here.
    EXPECT_EQ(block(100), (Events{off(64, 0)}));
}

// The first block is [1488, 2000), so the starts at 1500 and 1800 get offsets 12 and 312. The jump
// lies exactly on the boundary and is handled when the next block begins: releases first, then the
// notes from 1000 on, with 1500 at offset 500.
TEST_F(SampleDispatchHubTest, BlockEndingAtTheLoopEndReleasesAtTheNextBlocksStart) {
    hub->clock.seek(1488);
    hub->setLoop(1000, 2000);
    hub->swap(timeline({{1000, 1200, 62, 100}, {1500, 2000, 60, 100}, {1800, open, 61, 100}}));
    EXPECT_EQ(block(512), (Events{on(60, 100, 12), on(61, 100, 312)}));
    // The note ending exactly at the loop end and the note without an end are both released.
    EXPECT_EQ(block(512), (Events{off(60, 0), off(61, 0), on(62, 100, 0), off(62, 200), on(60, 100, 500)}));
}

// Starting at 1400, the block reaches the loop end after 600 samples. At 1000 the timeline has 100
// for controller 7 but no bend, so the bend of 12000 can only be undone by a reset (controller
// 121), after which controller 7 is sent again. The next block starts at 1100 and therefore jumps
// at offset 900.
TEST_F(SampleDispatchHubTest, LoopJumpRestoresControllersAndBend) {
    hub->clock.seek(1400);
    hub->setLoop(1000, 2000);
    hub->swap(timeline({}, {{0, SampleTimeline::CC{7, 100}},
                            {1500, SampleTimeline::CC{7, 50}},
                            {1500, SampleTimeline::PitchBend{12000}}}));
    EXPECT_EQ(block(700), (Events{cc(7, 100, 0), cc(7, 50, 100), bend(12000, 100), cc(121, 0, 600), cc(7, 100, 600)}));
    // Later wraps do the same, block after block.
    EXPECT_EQ(block(1000), (Events{cc(7, 50, 400), bend(12000, 400), cc(121, 0, 900), cc(7, 100, 900)}));
}

// In the first block the note at offset 0 stands behind the controller at offset 500 because a
// segment's controls are sent before its notes. After the seek the source is silenced, then gets
// the note again, then the last values before 50000: 50 and 9000.
TEST_F(SampleDispatchHubTest, SeekStrikesSoundingNotesAndResendsControls) {
    hub->swap(timeline(
        {{0, 100000, 60, 77}},
        {{10, SampleTimeline::CC{7, 90}}, {20, SampleTimeline::PitchBend{9000}}, {500, SampleTimeline::CC{7, 50}}}));
    EXPECT_EQ(block(512), (Events{cc(7, 90, 10), bend(9000, 20), cc(7, 50, 500), on(60, 77, 0)}));
    hub->seek(50000);
    EXPECT_EQ(hub->seekGeneration(), hub->generation());
    // After a seek nothing counts as delivered, so no controller reset goes out.
    EXPECT_EQ(block(512), (Events{allOff, on(60, 77, 0), cc(7, 50, 0), bend(9000, 0)}));
    // The seek is answered once; a later block must not repeat the strike or the values.
    EXPECT_EQ(block(512), Events{});
}

// In the first block the controllers appear twice: once as the values in force at the start and
// once as events at sample 0, which also lies inside the block.
TEST_F(SampleDispatchHubTest, SwapKeepsUnchangedNotesAndResetsLostControllers) {
    hub->swap(timeline({{0, 100000, 60, 100}, {0, 600, 64, 100}},
                       {{0, SampleTimeline::CC{7, 100}}, {0, SampleTimeline::CC{11, 80}}}));
    EXPECT_EQ(block(512),
              (Events{cc(7, 100, 0), cc(11, 80, 0), cc(7, 100, 0), cc(11, 80, 0), on(60, 100, 0), on(64, 100, 0)}));
    // The new timeline keeps note 60, drops 64 and starts 67 under the play position; controller
    // 11 no longer has a value.
    hub->swap(timeline({{0, 100000, 60, 100}, {100, 5000, 67, 90}},
                       {{0, SampleTimeline::CC{7, 100}}, {300, SampleTimeline::CC{7, 20}}}));
    // At sample 512 the value of controller 7 is 20, set at 300. Since the source still holds 80
    // for controller 11, which the new timeline never sets, a reset has to come before controller
    // 7 is sent again. Note 60 does not appear because it sounds on.
    EXPECT_EQ(block(512), (Events{off(64, 0), on(67, 90, 0), cc(121, 0, 0), cc(7, 20, 0)}));
}

// Each swap replaces the whole timeline, so this guards the comparison that decides, track by
// track, what has to be sent again.
TEST_F(SampleDispatchHubTest, ATrackLeftAloneBySwapsPlaysOnAsBefore) {
    // Track "u" is the same in every timeline; "t" changes at each swap. Its notes keep their
    // starts and ends across the swaps.
    const auto withU = [](std::vector<Note> notes) {
        SampleTimeline result = timeline(std::move(notes));
        result.tracks["u"] = {{{0, 1500, 50, 90}, {1000, 2000, 52, 80}}, {{0, SampleTimeline::CC{7, 90}}}};
        return result;
    };
    Rec other;
    // Both tracks are dispatched for one range, as in a real block. What "t" receives is thrown
    // away, which also keeps its log from piling up.
    const auto blockOfU = [&] {
        const auto range = hub->beginBlock(++stamp, 512);
        hub->dispatch("t", backend, 1, {}, range);
        hub->dispatch("u", other, 1, {}, range);
        backend.take();
        return other.take();
    };
    hub->swap(withU({{0, 700, 60, 100}}));
    EXPECT_EQ(blockOfU(), (Events{cc(7, 90, 0), cc(7, 90, 0), on(50, 90, 0)}));
    hub->swap(withU({{600, 900, 62, 100}}));
    // The new timeline causes neither a second strike of note 50 nor a repeated controller. The
    // only event is the start at 1000, at offset 1000 - 512 = 488.
    EXPECT_EQ(blockOfU(), (Events{on(52, 80, 488)}));
    hub->swap(withU({{1100, 1200, 64, 100}}));
    EXPECT_EQ(blockOfU(), (Events{off(50, 476)})) << "released once, at its own end";
}

// Volume 0 turns the velocity of a note that starts inside the block into 0, while the note
// already sounding at sample 50 is struck with its own velocity of 70. Releases are sent as usual.
TEST_F(SampleDispatchHubTest, MutedTracksStrikeSilently) {
    hub->clock.seek(50);
    hub->swap(timeline({{0, 5000, 62, 70}, {100, 200, 60, 90}}));
    EXPECT_EQ(block(512, 0), (Events{on(62, 70, 0), on(60, 0, 50), off(60, 150)}));
}

// The value 127 lies before the start at sample 10, so it reaches the source as a restored value
// without calling the callback. The value 0 at sample 20 belongs to the block and is reported as
// 0.0.
TEST_F(SampleDispatchHubTest, PanCallbackHearsTheBlockPassOnly) {
    std::vector<float> pans;
    const std::function<void(float)> pan = [&pans](float value) { pans.push_back(value); };
    hub->clock.seek(10);
    hub->swap(timeline({}, {{0, SampleTimeline::CC{10, 127}}, {20, SampleTimeline::CC{10, 0}}}));
    EXPECT_EQ(block(64, 1, pan), (Events{cc(10, 127, 0), cc(10, 0, 10)}));
    EXPECT_EQ(pans, (std::vector<float>{0.0f}));
}

// The source of a track that the timeline lacks is silenced once, not in each block. Stopping with
// an empty swap silences both sources once more, even the one that was already told.
TEST_F(SampleDispatchHubTest, StoppedAndMissingTracksHearOneAllNotesOff) {
    Rec other;
    auto both = [&] {
        const auto range = hub->beginBlock(++stamp, 128);
        hub->dispatch("t", backend, 1, {}, range);
        hub->dispatch("other", other, 1, {}, range);
        return std::make_pair(backend.take(), other.take());
    };
    EXPECT_EQ(both(), std::make_pair(Events{}, Events{}));  // nothing installed yet
    hub->swap(timeline({{0, 100000, 60, 100}}));
    EXPECT_EQ(both(), std::make_pair(Events{on(60, 100, 0)}, Events{allOff}));
    EXPECT_EQ(both(), std::make_pair(Events{}, Events{}));
    hub->swap(std::nullopt);
    EXPECT_EQ(both(), std::make_pair(Events{allOff}, Events{allOff}));
    EXPECT_EQ(both(), std::make_pair(Events{}, Events{}));
    EXPECT_EQ(hub->timeline(), nullptr);
    // Installed again, the track starts from nothing.
    hub->swap(timeline({{0, 100000, 60, 100}}));
    EXPECT_EQ(both(), std::make_pair(Events{on(60, 100, 0)}, Events{allOff}));
}

// The first pair of arguments is what the timeline wants, the second what the source was given. A
// reset is needed only if the source holds something the timeline has no value for, since a
// differing value can simply be overwritten.
TEST_F(SampleDispatchHubTest, ControlResetPlan) {
    // Starts from the hub's own empty set, so controllers that are not listed count as having no
    // value.
    auto values = [](std::map<int, int> set) {
        auto out = SampleDispatchHub::noControllers();
        for (auto [k, v] : set) out[k] = static_cast<int16_t>(v);
        return out;
    };
    using Hub = SampleDispatchHub;
    EXPECT_FALSE(Hub::controlResetPlan(values({{7, 1}}), std::nullopt, values({{7, 2}}), std::nullopt).needsReset);
    EXPECT_FALSE(Hub::controlResetPlan(values({{7, 1}}), 9000, values({}), std::nullopt).needsReset);
    // Controller 11 was given but is not wanted. The plan also carries the wanted values, because
    // the reset wipes them and they must be sent again.
    const auto lost = Hub::controlResetPlan(values({{7, 1}}), 9000, values({{11, 2}}), std::nullopt);
    EXPECT_TRUE(lost.needsReset);
    EXPECT_EQ(lost.controllers, values({{7, 1}}));
    EXPECT_EQ(lost.pitchBend, 9000);
    // A bend of 8192 is the centre position, but it still counts as a value the timeline does not
    // have.
    EXPECT_TRUE(Hub::controlResetPlan(values({}), std::nullopt, values({}), 8192).needsReset);
}

// What a sound source hears, applied in offset order: the pitches it sounds and the controller
// and bend values it holds.
struct Listener {
    // The count tells that a pitch sounds, not how many releases it needs: one note-off removes
    // the entry however often the pitch was struck.
    std::map<int, int> sounding;
    std::map<int, int> controllers;
    std::optional<int> bend;

    // Events must arrive in offset order, so callers sort the log first. Controller 121 makes the
    // model forget all controllers and the bend, so a hub that failed to send the wanted values
    // afterwards would be caught.
    void apply(const Ev& e) {
        switch (e.kind) {
            case K::noteOn: sounding[e.number] += 1; break;
            case K::noteOff: sounding.erase(e.number); break;
            case K::allNotesOff: sounding.clear(); break;
            case K::cc:
                if (e.number == 121) {
                    controllers.clear();
                    bend.reset();
                } else {
                    controllers[e.number] = e.value;
                }
                break;
            case K::pitchBend: bend = e.value; break;
        }
    }
};

struct TimelineValues {
    std::map<int, int> controllers;
    std::optional<int> bend;
};

// Relies on controls sorted by sample, because it stops at the first one past the position. A
// control exactly at the position counts, and of several for one controller the last wins. Program
// changes are ignored.
TimelineValues valuesAt(const SampleTimeline::TrackEvents& track, uint64_t at) {
    TimelineValues values;
    for (const auto& control : track.controls) {
        if (control.sample > at) break;
        if (const auto* c = std::get_if<SampleTimeline::CC>(&control.event))
            values.controllers[c->controller] = c->value;
        if (const auto* b = std::get_if<SampleTimeline::PitchBend>(&control.event)) values.bend = b->value;
    }
    return values;
}

// Works in ticks and draws straight from the generator with a remainder. The output of mt19937 is
// fixed by the standard, so a seed gives the same songs on each run and a failing round can be
// repeated.
PlaybackTimeline randomTimeline(std::mt19937& random, int tracks) {
    PlaybackTimeline result;
    for (int t = 0; t < tracks; ++t) {
        auto& events = result.tracks["T" + std::to_string(t)];
        uint32_t tick = random() % 50;
        const int notes = 5 + static_cast<int>(random() % 40);
        for (int n = 0; n < notes; ++n) {
            // Legato lines, overlaps, chords and gaps, some notes without an end.
            tick += random() % 4 == 0 ? 0 : static_cast<uint32_t>(random() % 120);
            const uint32_t length = 1 + static_cast<uint32_t>(random() % 200);
            // The largest tick marks a note without an end; about one note in 25 gets it.
            const uint32_t offTick = random() % 25 == 0 ? 4294967295u : tick + length;
            events.notes.push_back(
                {tick, offTick, static_cast<uint8_t>(48 + random() % 24), static_cast<uint8_t>(1 + random() % 127)});
        }
        const int controls = static_cast<int>(random() % 30);
        for (int c = 0; c < controls; ++c) {
            const uint32_t at = static_cast<uint32_t>(random() % 3000);
            const uint8_t controllers[] = {1, 7, 10, 11, 64, 65, 5};
            if (random() % 3 == 0) {
                events.controls.push_back({at, PlaybackTimeline::PitchBend{static_cast<uint16_t>(random() % 16384)}});
            } else {
                events.controls.push_back(
                    {at, PlaybackTimeline::CC{controllers[random() % 7], static_cast<uint8_t>(random() % 128)}});
            }
        }
        // The sort is stable so that two values at one tick keep their order, which decides the
        // one that stays in force.
        std::stable_sort(events.controls.begin(), events.controls.end(),
                         [](const auto& a, const auto& b) { return a.tick < b.tick; });
    }
    return result;
}

// Compares the hub with a simple model instead of fixed lists: at each jump the source must hold
// the timeline's values, and after each block no pitch may sound without a note that covers the
// block's end.
TEST_F(SampleDispatchHubTest, RandomPlayLeavesNothingHangingAndRestoresControlsAtJumps) {
    std::mt19937 random(1234);
    constexpr double rate = 2400;  // 5 samples per tick: short songs, many loop passes
    for (int round = 0; round < 40; ++round) {
        hub = std::make_unique<SampleDispatchHub>();
        const int trackCount = 3;
        std::map<std::string, SoloTrackGlide::Config> glides;
        const GlideSamplePolicy policies[] = {GlideSamplePolicy::hold, GlideSamplePolicy::retrigger,
                                              GlideSamplePolicy::automatic};
        glides.insert({"T0", SoloTrackGlide::Config(40, 2 + round % 12, policies[round % 3], round % 2 == 0, 12,
                                                    SoloTrackGlide::GlideCurve::easeOut, GlideRegionTable::empty())});
        // The test keeps its own reference to the timeline the hub plays, to look up the expected
        // values in it.
        auto current = std::make_shared<const SampleTimeline>(
            SampleTimelineBuilder::build(randomTimeline(random, trackCount), rate, glides));
        hub->swap(current);
        std::vector<Rec> backends(trackCount);
        std::vector<Listener> listeners(trackCount);
        std::optional<std::pair<uint64_t, uint64_t>> loop;
        // The position each track would play next if nothing jumped. It is empty before the first
        // block and while the track is missing, so neither case is taken for a jump.
        std::vector<std::optional<uint64_t>> nextMusical(trackCount);
        // A seek or a stop silences a source without resetting its controllers (no controller 121
        // after a seek): from then on only the values the timeline has must match.
        std::vector<bool> exact(trackCount, true);

        for (int step = 0; step < 120; ++step) {
            // Four of the twenty values change something; the others let the hub play on, which
            // gives loops time to wrap.
            const int action = static_cast<int>(random() % 20);
            if (action == 0) {
                // Half of these timelines lack the last track, which exercises the path for
                // missing tracks.
                current = std::make_shared<const SampleTimeline>(SampleTimelineBuilder::build(
                    randomTimeline(random, trackCount - static_cast<int>(random() % 2)), rate, glides));
                hub->swap(current);
            } else if (action == 1) {
                hub->seek(random() % 20000);
            } else if (action == 2) {
                // The length is at least 1, so the remainder below never divides by zero, and a
                // very short loop can wrap many times in one block.
                const uint64_t start = random() % 10000, length = 1 + random() % 3000;
                loop = std::make_pair(start, start + length);
                hub->setLoop(start, start + length);
            } else if (action == 3) {
                loop.reset();
                hub->setLoop(std::nullopt, std::nullopt);
            }
            const int64_t frames = 1 + static_cast<int64_t>(random() % 700);
            const auto range = hub->beginBlock(++stamp, frames);
            // The musical position of a sample.
            const auto position = [&](uint64_t p) {
                // With a loop of [1000, 2000), position 2100 maps to 1000 + 100 % 1000 = 1100.
                // Positions before the loop end are left alone, even those before its start.
                return loop && p >= loop->second ? loop->first + (p - loop->second) % (loop->second - loop->first) : p;
            };
            for (int t = 0; t < trackCount; ++t) {
                const std::string id = "T" + std::to_string(t);
                hub->dispatch(id, backends[t], 1, {}, range);
                auto events = backends[t].take();
                // The log is in call order, and the model needs offset order. A stable sort keeps
                // the order within one offset, such as a release ahead of a new strike.
                std::stable_sort(events.begin(), events.end(),
                                 [](const Ev& x, const Ev& y) { return x.delay < y.delay; });
                for (const auto& e : events)
                    ASSERT_TRUE(e.kind == K::allNotesOff || e.delay < static_cast<uint32_t>(frames))
                        << "offset outside its block, round " << round << " step " << step;

                const auto found = current->tracks.find(id);
                if (found == current->tracks.end()) {
                    // Silencing leaves the controllers of the source as they were, so from here on
                    // it may hold values the timeline does not have.
                    exact[t] = false;
                    for (const auto& e : events) listeners[t].apply(e);
                    EXPECT_TRUE(listeners[t].sounding.empty());
                    nextMusical[t].reset();
                    continue;
                }
                const auto& track = found->second;
                // Walk the block's segments: where the timeline jumps, what the source holds once
                // every event up to that offset is applied must be the timeline's values there.
                std::size_t next = 0;
                for (uint64_t at = range.start; at < range.end; ++at) {
                    const uint64_t musical = position(at);
                    if (nextMusical[t] && *nextMusical[t] != musical) {
                        const auto delay = static_cast<uint32_t>(at - range.start);
                        // Events at the jump's own offset are applied too, because the values
                        // restored there are part of what is checked.
                        for (; next < events.size() && events[next].delay <= delay; ++next) {
                            if (events[next].kind == K::allNotesOff) exact[t] = false;
                            listeners[t].apply(events[next]);
                        }
                        const auto expected = valuesAt(track, musical);
                        if (exact[t]) {
                            EXPECT_EQ(listeners[t].controllers, expected.controllers) << round << " " << step;
                            EXPECT_EQ(listeners[t].bend, expected.bend) << round << " " << step;
                        } else {
                            for (const auto& [controller, value] : expected.controllers)
                                EXPECT_EQ(listeners[t].controllers[controller], value) << round << " " << step;
                            if (expected.bend) {
                                EXPECT_EQ(listeners[t].bend, expected.bend) << round << " " << step;
                            }
                        }
                    }
                    nextMusical[t] = musical + 1;
                }
                for (; next < events.size(); ++next) {
                    if (events[next].kind == K::allNotesOff) exact[t] = false;
                    listeners[t].apply(events[next]);
                }
                // Every pitch still sounding belongs to a note that sounds through the block's end.
                const uint64_t end = position(range.end - 1) + 1;
                for (const auto& sounding : listeners[t].sounding) {
                    const int pitch = sounding.first;
                    const bool held = std::any_of(track.notes.begin(), track.notes.end(), [&](const Note& n) {
                        // A note that ends exactly at the block's end still counts as held, since
                        // its release goes out with the next block.
                        return n.note == pitch && n.onSample < end && (!n.offSample || *n.offSample >= end);
                    });
                    EXPECT_TRUE(held) << "pitch " << pitch << " hangs, round " << round << " step " << step;
                }
            }
            // The position the hub reports is where its next block plays from.
            EXPECT_EQ(hub->musicalPosition(), position(range.end)) << round << " " << step;
        }
    }
}

// One thread changes the hub while another renders, and the probe must count nothing on the render
// thread. All strings, callbacks, timelines and logs are therefore built before that thread
// starts.
TEST_F(SampleDispatchHubTest, RenderPathNeitherAllocatesNorBlocks) {
    std::mt19937 random(99);
    constexpr int trackCount = 8;
    std::vector<std::shared_ptr<const SampleTimeline>> timelines;
    for (int i = 0; i < 4; ++i)
        timelines.push_back(std::make_shared<const SampleTimeline>(
            SampleTimelineBuilder::build(randomTimeline(random, trackCount), 2400, {})));
    std::deque<Rec> backends;
    // Each log has room for 65536 events, so recording a block does not make it grow.
    for (int t = 0; t < trackCount; ++t) backends.emplace_back(1 << 16);
    std::vector<std::string> ids;
    // One id more than there are tracks: "T8" is in no timeline, so the missing-track path runs
    // too, sharing the first source.
    for (int t = 0; t < trackCount + 1; ++t) ids.push_back("T" + std::to_string(t));
    const std::function<void(float)> pan = [](float) {};
    hub->swap(timelines[0]);

    testing::AllocationProbe probe;
    std::atomic<bool> controlDone{false};
    std::atomic<long> blocks{0};
    std::thread render([&] {
        RenderThread::enter();
        double timestamp = 0;
        // Keep rendering until the control side is done, then a last stretch over what it left.
        for (long after = 0; after < 200;) {
            if (controlDone.load()) ++after;
            const auto range = hub->beginBlock(++timestamp, 256);
            for (int t = 0; t < trackCount + 1; ++t) {
                Rec& target = backends[static_cast<std::size_t>(t % trackCount)];
                hub->dispatch(ids[static_cast<std::size_t>(t)], target, t % 3 == 0 ? 0.0f : 1.0f, pan, range);
                // Clearing keeps the reserved memory; take() would allocate a new vector on the
                // render thread and spoil the count.
                target.events.clear();
            }
            blocks.fetch_add(1);
        }
        RenderThread::leave();
    });
    // Sixty rounds of five changes: install, seek, loop, end the loop, stop. The wait for two more
    // finished blocks matters because the first may have begun before the change, while the second
    // surely began after it.
    for (int i = 0; i < 300; ++i) {
        switch (i % 5) {
            case 0: hub->swap(timelines[static_cast<std::size_t>(i / 5) % timelines.size()]); break;
            case 1: hub->seek(static_cast<uint64_t>(i) * 97 % 15000); break;
            // Loops of 300 to 306 samples against blocks of 256 make the jump fall at varying
            // offsets.
            case 2: hub->setLoop(uint64_t(1000 + i), uint64_t(1000 + i + 300 + i % 7)); break;
            case 3: hub->setLoop(std::nullopt, std::nullopt); break;
            case 4: hub->swap(std::nullopt); break;
        }
        // Let the render side see each change before the next one.
        const long seen = blocks.load();
        while (blocks.load() < seen + 2) std::this_thread::yield();
    }
    controlDone = true;
    // The thread must have ended before the counts are read, so that its last 200 blocks are
    // included.
    render.join();
    EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
    // The waits alone account for 600 blocks, and the last stretch adds more.
    EXPECT_GT(blocks.load(), 600);
}

}  // namespace sample_dispatch_hub_test
}  // namespace qarn
