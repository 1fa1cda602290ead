/*
 * Converts a playback timeline counted in ticks into one counted in samples at a given rate. The
 * build overloads end in one routine, which makes a clock from the tempo slots, converts and
 * orders each track's notes and controls, and then, for a track with a glide config, rewrites them
 * through SoloTrackGlide. Given an earlier build, it copies tracks whose inputs are unchanged and
 * can report whether the whole result equals the earlier one. Nothing is kept between calls: reuse
 * depends entirely on the earlier build the caller passes in.
 */
#include "audio/mix/SampleTimelineBuilder.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "audio/mix/PlaybackTimelineBuilder.h"

namespace qarn {

// Scans every note because the list is ordered by start, not end: with notes at 0 to 1000 and 500
// to 600 the answer is 1000, from the first one.
uint64_t SampleTimeline::TrackEvents::maxSample() const {
    uint64_t result = 0;
    for (const auto& note : notes) result = std::max(result, note.offSample.value_or(note.onSample));
    for (const auto& control : controls) result = std::max(result, control.sample);
    return result;
}

uint64_t SampleTimeline::maxSample() const {
    uint64_t result = 0;
    for (const auto& [id, events] : tracks) result = std::max(result, events.maxSample());
    return result;
}

namespace SampleTimelineBuilder {

namespace {

constexpr double ticksPerQuarter = 480;
// Tick value that marks a note without an end. It must be tested before conversion, or the note
// would get a real, very distant offSample.
constexpr uint32_t openTick = std::numeric_limits<uint32_t>::max();
// Far beyond any song at any rate; keeps the hub's position arithmetic clear of overflow.
constexpr double sampleCeiling = 4.0e18;

// A tempo that gives zero or a non-finite number falls back to 2 beats per second, that is 120
// BPM, so that callers can divide by the result.
double beatsPerSecond(double tempo) {
    const double perSecond = tempo / 60.0;
    return (std::isfinite(perSecond) && perSecond != 0) ? perSecond : 2.0;
}

// AppConstants::tickToSec with the tempo map walked once: the running sum after each slot is kept,
// so a position costs a binary search and adds up the same terms in the same order.
class TickClock {
public:
    // The table is built only for two or more slots. A single slot applies from tick 0 wherever it
    // stands, and an empty list leaves seconds() on its fixed 120 BPM formula.
    explicit TickClock(const std::vector<TempoSlot>& slots) : count_(slots.size()) {
        if (count_ == 1) singleTempo_ = slots.front().tempo;
        if (count_ < 2) return;
        std::vector<TempoSlot> sorted = slots;
        // Stable, so among slots on one tick the last listed sets the tempo that follows.
        std::stable_sort(sorted.begin(), sorted.end(),
                         [](const TempoSlot& a, const TempoSlot& b) { return a.tick < b.tick; });
        double last = sorted[0].tick >= 0 ? sorted[0].tick : 0;
        double tempo = sorted[0].tempo;
        double sum = 0;
        states_.reserve(sorted.size() + 1);
        // An entry ahead of all slots, so the search in seconds() always has a state to step back
        // to.
        states_.push_back({0, last, tempo, sum});
        for (const auto& slot : sorted) {
            const double t = slot.tick >= 0 ? slot.tick : 0;
            if (t > last) {
                // The stretch up to this slot runs at the previous tempo, so the sum grows before
                // the tempo changes. With 120 BPM at tick 0 and 60 BPM at tick 960, the sum at 960
                // is (960 / 480) / 2 = 1 second.
                sum += ((t - last) / ticksPerQuarter) / beatsPerSecond(tempo);
                last = t;
            }
            tempo = slot.tempo;
            states_.push_back({t, last, tempo, sum});
        }
    }

    double seconds(double tick) const {
        const double p = tick >= 0 ? tick : 0;
        if (count_ == 0) return (p / ticksPerQuarter) * 0.5;
        if (count_ == 1) return (p / ticksPerQuarter) / beatsPerSecond(singleTempo_);
        // The walk stops at the first slot at or after p: take the state after every slot before it.
        const auto stop = std::partition_point(states_.begin() + 1, states_.end(),
                                               [p](const State& state) { return state.slotTick < p; });
        const State& state = *(stop - 1);
        double result = state.sum;
        // Adds the part after the last slot passed: in the same map, tick 1440 gives 1 + (480 /
        // 480) / 1 = 2 seconds. A tick before the first slot makes the difference negative and
        // stays at 0 seconds.
        if (p - state.last > 0) result += ((p - state.last) / ticksPerQuarter) / beatsPerSecond(state.tempo);
        return result;
    }

private:
    // The walk's state after one slot: `sum` is the seconds elapsed up to tick `last`, and `tempo`
    // holds from there on. Entries ascend by `slotTick`, which the binary search requires.
    struct State {
        double slotTick;
        double last;
        double tempo;
        double sum;
    };
    std::size_t count_;
    double singleTempo_ = 120;
    std::vector<State> states_;
};

// Seconds times the rate, rounded half away from zero. Values outside what a song can reach never
// get to the integer conversion: not finite or negative gives 0, the rest stays below the ceiling.
uint64_t toSample(double seconds, double sampleRate) {
    const double value = std::round(sampleRate * seconds);
    // The negated test also catches NaN, for which every ordering comparison is false; positive
    // infinity goes on to the ceiling below.
    if (!(value > 0)) return 0;
    if (value >= sampleCeiling) return static_cast<uint64_t>(sampleCeiling);
    return static_cast<uint64_t>(value);
}

template <class T, class Position> void sortStably(std::vector<T>& list, Position position) {
    auto less = [&position](const T& a, const T& b) { return position(a) < position(b); };
    // Tick lists arrive ascending and the conversion keeps their order: most need no sort at all.
    if (!std::is_sorted(list.begin(), list.end(), less)) std::stable_sort(list.begin(), list.end(), less);
}

SampleTimeline::TrackEvents convert(const PlaybackTimeline::TrackEvents& source, const TickClock& clock,
                                    double sampleRate) {
    SampleTimeline::TrackEvents events;
    events.notes.reserve(source.notes.size());
    for (const auto& note : source.notes) {
        SampleTimeline::Note out{toSample(clock.seconds(note.onTick), sampleRate), std::nullopt, note.note,
                                 note.velocity};
        // Both ends go through the same clock and rounding, so they stay consistent across tempo
        // changes.
        if (note.offTick != openTick) out.offSample = toSample(clock.seconds(note.offTick), sampleRate);
        events.notes.push_back(out);
    }
    sortStably(events.notes, [](const SampleTimeline::Note& n) { return n.onSample; });
    events.controls.reserve(source.controls.size());
    for (const auto& control : source.controls)
        events.controls.push_back({toSample(clock.seconds(control.tick), sampleRate), control.event});
    sortStably(events.controls, [](const SampleTimeline::SampledControl& c) { return c.sample; });
    return events;
}

// Replaces a track's notes and controls with what SoloTrackGlide::apply returns, or leaves both
// untouched when it returns nothing. Expects both lists already sorted, as convert leaves them,
// because nothing is sorted again afterwards.
void applyGlide(SampleTimeline::TrackEvents& events, double sampleRate, const SoloTrackGlide::Config& config) {
    auto applied = SoloTrackGlide::apply(events.notes, events.controls, sampleRate, config);
    if (!applied) return;
    std::vector<SampleTimeline::Note> notes;
    // Dropped indices count into `applied->notes`, not `events.notes`. The unsigned subtraction
    // relies on each of them naming an existing note: 5 notes with 2 dropped reserve 3.
    notes.reserve(applied->notes.size() - applied->droppedNoteIndices.size());
    for (std::size_t i = 0; i < applied->notes.size(); ++i)
        if (!applied->droppedNoteIndices.contains(i)) notes.push_back(applied->notes[i]);
    std::vector<SampleTimeline::SampledControl> kept;
    kept.reserve(events.controls.size());
    // Suppressed indices refer to the original control list, so it must keep its order and size
    // until this loop ends; its elements may be moved out because the list is replaced below.
    for (std::size_t i = 0; i < events.controls.size(); ++i)
        if (!applied->suppressedIndices.contains(i)) kept.push_back(std::move(events.controls[i]));
    // Both lists are in order: a stable merge that takes the track's own control first at one
    // sample is the stable sort of the two appended.
    std::vector<SampleTimeline::SampledControl> controls;
    controls.reserve(kept.size() + applied->glideEvents.size());
    std::merge(kept.begin(), kept.end(), applied->glideEvents.begin(), applied->glideEvents.end(),
               std::back_inserter(controls),
               [](const SampleTimeline::SampledControl& a, const SampleTimeline::SampledControl& b) {
                   return a.sample < b.sample;
               });
    events.notes = std::move(notes);
    events.controls = std::move(controls);
}

// `earlier` and `sameAsEarlier` may each be null. The flag is written only when both are given.
SampleTimeline convertAll(const PlaybackTimeline& timeline, double sampleRate,
                          const std::map<std::string, SoloTrackGlide::Config>& glideConfigs,
                          const EarlierBuild* earlier, bool* sameAsEarlier) {
    SampleTimeline result;
    // Keeps the earlier build for the final comparison even when `earlier` is cleared below
    // because its tracks cannot be reused.
    const EarlierBuild* given = earlier;
    // Points at keys of `timeline.tracks`, which stay in place for the whole call.
    std::vector<const std::string*> converted;
    const TickClock clock(timeline.tempoSlots);
    // Positions depend on the tempo map and the rate alone; with either changed nothing is taken.
    if (earlier && !(earlier->sampleRate == sampleRate && earlier->timeline.tempoSlots == timeline.tempoSlots))
        earlier = nullptr;
    const auto glideOf = [](const std::map<std::string, SoloTrackGlide::Config>& configs, const std::string& id) {
        const auto found = configs.find(id);
        return found == configs.end() ? nullptr : &found->second;
    };
    for (const auto& [id, source] : timeline.tracks) {
        if (earlier) {
            const auto before = earlier->timeline.tracks.find(id);
            const auto made = earlier->result.tracks.find(id);
            const auto* glide = glideOf(glideConfigs, id);
            const auto* glideBefore = glideOf(earlier->glideConfigs, id);
            // A track is reused only if its tick events are equal and its glide config is equal or
            // absent on both sides. Any further input that affects a track's conversion must be
            // compared here too, or stale events would be copied.
            if (before != earlier->timeline.tracks.end() && made != earlier->result.tracks.end() &&
                (glide == nullptr) == (glideBefore == nullptr) && (!glide || *glide == *glideBefore) &&
                before->second == source) {
                result.tracks.emplace_hint(result.tracks.end(), id, made->second);
                continue;
            }
        }
        SampleTimeline::TrackEvents events = convert(source, clock, sampleRate);
        if (const auto glide = glideConfigs.find(id); glide != glideConfigs.end())
            applyGlide(events, sampleRate, glide->second);
        // The source map is walked in key order, so the end is always the right hint and insertion
        // needs no search.
        result.tracks.emplace_hint(result.tracks.end(), id, std::move(events));
        if (earlier) converted.push_back(&id);
    }
    result.tempoSlots = timeline.tempoSlots;
    result.timeSignatures = timeline.timeSignatures;
    if (sameAsEarlier && given) {
        const SampleTimeline& before = given->result;
        if (!earlier) {
            *sameAsEarlier = result == before;
        } else {
            // A taken track equals its earlier self; the keys are the tick timeline's on both sides.
            bool same = result.tracks.size() == before.tracks.size() && result.tempoSlots == before.tempoSlots &&
                        result.timeSignatures == before.timeSignatures;
            // Only newly converted tracks need comparing. If the earlier build had A and B and
            // this one has A and C, the sizes match, but C is not found and the answer is false.
            for (const std::string* id : converted) {
                if (!same) break;
                const auto found = before.tracks.find(*id);
                same = found != before.tracks.end() && found->second == result.tracks.find(*id)->second;
            }
            *sameAsEarlier = same;
        }
    }
    return result;
}

}  // namespace

SampleTimeline build(const PlaybackTimeline& timeline, double sampleRate,
                     const std::map<std::string, SoloTrackGlide::Config>& glideConfigs) {
    return convertAll(timeline, sampleRate, glideConfigs, nullptr, nullptr);
}

// `earlier.result` must really have been built from the timeline, rate and glide configs stored
// beside it, since reused tracks are copied without being recomputed.
SampleTimeline build(const PlaybackTimeline& timeline, double sampleRate,
                     const std::map<std::string, SoloTrackGlide::Config>& glideConfigs, const EarlierBuild& earlier,
                     bool* sameAsEarlier) {
    return convertAll(timeline, sampleRate, glideConfigs, &earlier, sameAsEarlier);
}

// Goes through the tick timeline first and always converts every track, with no earlier build to
// draw on.
SampleTimeline build(const Arrangement& arrangement, const std::map<std::string, std::vector<Block>>& auditionBlocks,
                     double sampleRate, bool skipVocalRendered,
                     const std::map<std::string, SoloTrackGlide::Config>& glideConfigs) {
    return build(PlaybackTimelineBuilder::build(arrangement, auditionBlocks, skipVocalRendered), sampleRate,
                 glideConfigs);
}

}  // namespace SampleTimelineBuilder

}  // namespace qarn
