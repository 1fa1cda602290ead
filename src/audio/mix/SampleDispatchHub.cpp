#include "audio/mix/SampleDispatchHub.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "audio/mix/PlaybackLoopMath.h"
#include "audio/sources/SamplerBackend.h"

namespace qarn {

// One track of an installed timeline: search aids built by swap, and the delivery state that only
// the render thread touches. Ringing keys live in storage reserved here, never grown while playing.
struct SampleDispatchHub::Track {
    struct Lane {
        uint8_t controller = 0;
        std::vector<std::pair<uint64_t, uint8_t>> points;  // ascending by sample
    };

    const SampleTimeline::TrackEvents* events = nullptr;
    std::vector<uint32_t> byOff;                            // notes with an end, stably by end
    std::vector<uint64_t> runningEnd;                       // largest end of notes[0...i], max when open
    std::vector<Lane> lanes;                                // by controller number
    std::vector<std::pair<uint64_t, uint16_t>> bendPoints;  // ascending by sample
    std::size_t capacity = 0;

    std::optional<uint64_t> seenGeneration;
    std::vector<RingingSampleKey> ringing;
    std::vector<RingingSampleKey> scratch;
    ControllerValues lastCC = noControllers();
    std::optional<uint16_t> lastPitchBend;
    // Where the last block left the timeline: a segment that starts elsewhere is a jump.
    std::optional<uint64_t> nextMusical;
    // The first control, note start and note end at or after `nextMusical`: a block that goes on
    // from there needs no search.
    std::size_t controlCursor = 0, onCursor = 0, offCursor = 0;
};

struct SampleDispatchHub::Installation {
    std::shared_ptr<const SampleTimeline> timeline;
    std::map<std::string, Track, std::less<>> tracks;
};

namespace dispatch_hub_detail {

using Hub = SampleDispatchHub;
constexpr uint64_t openEnd = std::numeric_limits<uint64_t>::max();

// Asked for every absent track in every block: eight bytes a step, each multiply folded back so
// that every byte reaches the low bits the table slot is taken from.
uint64_t idHash(std::string_view text) {
    uint64_t hash = 1469598103934665603ULL ^ text.size();
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        uint64_t word = 0;
        std::memcpy(&word, text.data() + i, 8);
        hash = (hash ^ word) * 1099511628211ULL;
        hash ^= hash >> 32;
    }
    for (; i < text.size(); ++i) hash = (hash ^ static_cast<unsigned char>(text[i])) * 1099511628211ULL;
    return hash ^ (hash >> 29);
}

// The most notes that can be ringing at once: at any sample, those started by then that have not
// ended before it. Doubled with room to spare: a loop moved under a playing position can add a jump
// that releases nothing.
std::size_t ringingBound(const SampleTimeline::TrackEvents& events) {
    std::vector<std::pair<uint64_t, int>> marks;
    marks.reserve(events.notes.size() * 2);
    for (const auto& note : events.notes) {
        marks.emplace_back(note.onSample, 0);
        if (note.offSample) marks.emplace_back(*note.offSample, 1);
    }
    std::sort(marks.begin(), marks.end());
    std::size_t count = 0, most = 0;
    for (const auto& [at, kind] : marks) {
        if (kind == 0) {
            most = std::max(most, ++count);
        } else {
            --count;
        }
    }
    return most * 2 + 16;
}

void prepare(Hub::Track& track, const SampleTimeline::TrackEvents& events, std::size_t carriedCapacity) {
    track.events = &events;
    const auto& notes = events.notes;
    track.runningEnd.resize(notes.size());
    uint64_t end = 0;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        end = std::max(end, notes[i].offSample.value_or(openEnd));
        track.runningEnd[i] = end;
        if (notes[i].offSample) track.byOff.push_back(static_cast<uint32_t>(i));
    }
    std::stable_sort(track.byOff.begin(), track.byOff.end(),
                     [&notes](uint32_t a, uint32_t b) { return *notes[a].offSample < *notes[b].offSample; });

    std::array<int, 128> laneOf;
    laneOf.fill(-1);
    for (const auto& control : events.controls) {
        if (const auto* cc = std::get_if<SampleTimeline::CC>(&control.event)) {
            const uint8_t number = cc->controller & 0x7F;
            if (laneOf[number] < 0) {
                laneOf[number] = 0;
                track.lanes.push_back({number, {}});
            }
        } else if (const auto* bend = std::get_if<SampleTimeline::PitchBend>(&control.event)) {
            track.bendPoints.emplace_back(control.sample, bend->value);
        }
    }
    std::sort(track.lanes.begin(), track.lanes.end(),
              [](const Hub::Track::Lane& a, const Hub::Track::Lane& b) { return a.controller < b.controller; });
    for (std::size_t l = 0; l < track.lanes.size(); ++l) laneOf[track.lanes[l].controller] = static_cast<int>(l);
    for (const auto& control : events.controls)
        if (const auto* cc = std::get_if<SampleTimeline::CC>(&control.event))
            track.lanes[static_cast<std::size_t>(laneOf[cc->controller & 0x7F])].points.emplace_back(control.sample,
                                                                                                     cc->value);

    track.capacity = std::max(ringingBound(events), carriedCapacity);
    track.ringing.reserve(track.capacity);
    track.scratch.reserve(track.capacity);
}

// The tables `prepare` makes, from a track prepared for equal events.
void adoptTables(Hub::Track& track, const Hub::Track& from, const SampleTimeline::TrackEvents& events) {
    track.events = &events;
    track.byOff = from.byOff;
    track.runningEnd = from.runningEnd;
    track.lanes = from.lanes;
    track.bendPoints = from.bendPoints;
    track.capacity = from.capacity;
    track.ringing.reserve(track.capacity);
    track.scratch.reserve(track.capacity);
}

bool contains(const std::vector<Hub::RingingSampleKey>& keys, Hub::RingingSampleKey key) {
    return std::find(keys.begin(), keys.end(), key) != keys.end();
}

// Adds a key without ever growing the storage; a full set refuses (the caller then strikes nothing).
bool insertKey(std::vector<Hub::RingingSampleKey>& keys, Hub::RingingSampleKey key) {
    if (contains(keys, key)) return true;
    if (keys.size() == keys.capacity()) return false;
    keys.push_back(key);
    return true;
}

void eraseKey(std::vector<Hub::RingingSampleKey>& keys, Hub::RingingSampleKey key) {
    const auto found = std::find(keys.begin(), keys.end(), key);
    if (found != keys.end()) keys.erase(found);
}

uint32_t offset32(uint64_t frames) {
    return frames > std::numeric_limits<uint32_t>::max() ? std::numeric_limits<uint32_t>::max()
                                                         : static_cast<uint32_t>(frames);
}

// The notes that sound across [c, d): started before c, and open or ending after d. In timeline
// order into `out` (cleared first); stops at the first note before which everything has ended.
void soundingNotes(const Hub::Track& track, uint64_t c, uint64_t d, std::vector<Hub::RingingSampleKey>& out) {
    out.clear();
    const auto& notes = track.events->notes;
    const auto first = std::partition_point(notes.begin(), notes.end(),
                                            [c](const SampleTimeline::Note& n) { return n.onSample < c; });
    for (auto k = static_cast<std::size_t>(first - notes.begin()); k-- > 0;) {
        if (track.runningEnd[k] <= d) break;
        const auto& note = notes[k];
        if (note.offSample && *note.offSample <= d) continue;
        if (out.size() == out.capacity()) break;
        out.push_back({note.note, note.onSample});
    }
    std::reverse(out.begin(), out.end());
}

uint8_t velocityOf(const Hub::Track& track, Hub::RingingSampleKey key) {
    const auto& notes = track.events->notes;
    auto it = std::partition_point(notes.begin(), notes.end(),
                                   [&key](const SampleTimeline::Note& n) { return n.onSample < key.onSample; });
    for (; it != notes.end() && it->onSample == key.onSample; ++it)
        if (it->note == key.note) return it->velocity;
    return 0;
}

// Brings controllers and pitch bend to their values at timeline position c.
void syncControls(Hub::Track& track, SamplerBackend& backend, uint64_t c, uint32_t delay) {
    Hub::ControllerValues current = Hub::noControllers();
    for (const auto& lane : track.lanes) {
        const auto after = std::partition_point(lane.points.begin(), lane.points.end(),
                                                [c](const auto& point) { return point.first <= c; });
        if (after != lane.points.begin()) current[lane.controller] = (after - 1)->second;
    }
    std::optional<uint16_t> currentBend;
    const auto afterBend = std::partition_point(track.bendPoints.begin(), track.bendPoints.end(),
                                                [c](const auto& point) { return point.first <= c; });
    if (afterBend != track.bendPoints.begin()) currentBend = (afterBend - 1)->second;

    const auto plan = Hub::controlResetPlan(current, currentBend, track.lastCC, track.lastPitchBend);
    if (plan.needsReset) {
        backend.cc(0, 121, 0, delay);
        for (std::size_t number = 0; number < plan.controllers.size(); ++number)
            if (plan.controllers[number] >= 0)
                backend.cc(0, static_cast<uint8_t>(number), static_cast<uint8_t>(plan.controllers[number]), delay);
        if (plan.pitchBend) backend.pitchBend(0, *plan.pitchBend, delay);
        track.lastCC = plan.controllers;
        track.lastPitchBend = plan.pitchBend;
        return;
    }
    for (std::size_t number = 0; number < current.size(); ++number) {
        if (current[number] < 0 || current[number] == track.lastCC[number]) continue;
        backend.cc(0, static_cast<uint8_t>(number), static_cast<uint8_t>(current[number]), delay);
        track.lastCC[number] = current[number];
    }
    if (currentBend && currentBend != track.lastPitchBend) {
        backend.pitchBend(0, *currentBend, delay);
        track.lastPitchBend = currentBend;
    }
}

// One segment's controls, then its notes: note-ons and note-offs ascending by position, and at one
// position in timeline order, a note's own note-on before its note-off.
void deliver(Hub::Track& track, SamplerBackend& backend, float volume, const std::function<void(float)>& cc10Pan,
             uint64_t base, uint64_t from, uint64_t to) {
    const auto& controls = track.events->controls;
    const auto& notes = track.events->notes;
    std::size_t control = track.controlCursor, on = track.onCursor, off = track.offCursor;
    if (track.nextMusical != from) {
        control = static_cast<std::size_t>(
            std::partition_point(controls.begin(), controls.end(),
                                 [from](const SampleTimeline::SampledControl& c) { return c.sample < from; }) -
            controls.begin());
        on = static_cast<std::size_t>(
            std::partition_point(notes.begin(), notes.end(),
                                 [from](const SampleTimeline::Note& n) { return n.onSample < from; }) -
            notes.begin());
        off = static_cast<std::size_t>(
            std::partition_point(track.byOff.begin(), track.byOff.end(),
                                 [&notes, from](uint32_t i) { return *notes[i].offSample < from; }) -
            track.byOff.begin());
    }
    for (; control < controls.size() && controls[control].sample < to; ++control) {
        const auto& event = controls[control];
        const uint32_t delay = offset32(base + (event.sample - from));
        if (const auto* cc = std::get_if<SampleTimeline::CC>(&event.event)) {
            backend.cc(0, cc->controller, cc->value, delay);
            track.lastCC[cc->controller & 0x7F] = cc->value;
            if (cc->controller == 10 && cc10Pan) cc10Pan(static_cast<float>(cc->value) / 127.0f);
        } else if (const auto* bend = std::get_if<SampleTimeline::PitchBend>(&event.event)) {
            backend.pitchBend(0, bend->value, delay);
            track.lastPitchBend = bend->value;
        }
    }

    while (true) {
        const bool haveOn = on < notes.size() && notes[on].onSample < to;
        const bool haveOff = off < track.byOff.size() && *notes[track.byOff[off]].offSample < to;
        if (!haveOn && !haveOff) break;
        bool takeOn = haveOn;
        if (haveOn && haveOff) {
            const uint64_t onAt = notes[on].onSample, offAt = *notes[track.byOff[off]].offSample;
            takeOn = onAt < offAt || (onAt == offAt && on <= track.byOff[off]);
        }
        if (takeOn) {
            const auto& note = notes[on++];
            const Hub::RingingSampleKey key{note.note, note.onSample};
            if (!insertKey(track.ringing, key)) continue;
            backend.noteOn(0, note.note, volume > 0 ? note.velocity : 0, offset32(base + (note.onSample - from)));
        } else {
            const auto& note = notes[track.byOff[off++]];
            backend.noteOff(0, note.note, offset32(base + (*note.offSample - from)));
            eraseKey(track.ringing, {note.note, note.onSample});
        }
    }
    track.controlCursor = control;
    track.onCursor = on;
    track.offCursor = off;
    track.nextMusical = to;
}

}  // namespace dispatch_hub_detail

SampleDispatchHub::ControllerValues SampleDispatchHub::noControllers() {
    ControllerValues values;
    values.fill(-1);
    return values;
}

SampleDispatchHub::ControlResetPlan SampleDispatchHub::controlResetPlan(const ControllerValues& currentCC,
                                                                        std::optional<uint16_t> currentPitch,
                                                                        const ControllerValues& deliveredCC,
                                                                        std::optional<uint16_t> deliveredPitch) {
    ControlResetPlan plan;
    for (std::size_t number = 0; number < currentCC.size(); ++number)
        if (deliveredCC[number] >= 0 && currentCC[number] < 0) plan.needsReset = true;
    if (deliveredPitch && !currentPitch) plan.needsReset = true;
    if (plan.needsReset) {
        plan.controllers = currentCC;
        plan.pitchBend = currentPitch;
    }
    return plan;
}

SampleDispatchHub::SampleDispatchHub(RetireQueue& retireQueue) : retireQueue_(retireQueue) {}

SampleDispatchHub::~SampleDispatchHub() = default;

void SampleDispatchHub::swap(std::optional<SampleTimeline> timeline) {
    swap(timeline ? std::make_shared<const SampleTimeline>(std::move(*timeline)) : nullptr);
}

std::shared_ptr<SampleDispatchHub::Installation> SampleDispatchHub::prepared(
    std::shared_ptr<const SampleTimeline> timeline) {
    using namespace dispatch_hub_detail;
    std::shared_ptr<Installation> next;
    if (timeline) {
        // The tables of a track whose events did not change are taken over from the installation
        // being replaced (only swap writes them; the render thread reads them), so a live edit
        // prepares just the tracks it touched.
        const std::shared_ptr<Installation> previous = shared_.withLock(
            [](SharedState& state) { return state.installation; });
        next = std::make_shared<Installation>();
        next->timeline = std::move(timeline);
        for (const auto& [id, events] : next->timeline->tracks) {
            // The render thread moves a track's ringing keys over from whichever installation it
            // last used, so the storage is never smaller than any earlier one of that track.
            std::size_t& capacity = capacityByTrack_[id];
            Track& track = next->tracks.try_emplace(next->tracks.end(), id)->second;
            const Track* old = nullptr;
            if (previous)
                if (auto found = previous->tracks.find(id); found != previous->tracks.end()) old = &found->second;
            if (old && old->events && old->capacity >= capacity && (old->events == &events || *old->events == events)) {
                adoptTables(track, *old, events);
            } else {
                prepare(track, events, capacity);
            }
            capacity = track.capacity;
        }
    }
    return next;
}

void SampleDispatchHub::swap(std::shared_ptr<const SampleTimeline> timeline) {
    std::shared_ptr<Installation> next = prepared(std::move(timeline));
    auto replaced = shared_.withLock([&next](SharedState& state) {
        auto previous = std::move(state.installation);
        state.installation = next;
        state.generation += 1;
        return previous;
    });
    sharedVersion_.fetch_add(1, std::memory_order_release);
    retireQueue_.retire(std::move(replaced));
}

void SampleDispatchHub::swapAt(std::shared_ptr<const SampleTimeline> timeline, uint64_t from, uint64_t to,
                               std::optional<uint64_t> loopStart, std::optional<uint64_t> loopEnd) {
    std::shared_ptr<Installation> next = prepared(std::move(timeline));
    const bool looped = loopStart && loopEnd && *loopStart < *loopEnd;
    // The clock first: a block between the two writes plays the old timeline at the new place, and
    // the seek that follows silences and rebuilds every track at its next block.
    clock.rebase(from, to);
    auto replaced = shared_.withLock([&](SharedState& state) {
        auto previous = std::move(state.installation);
        state.installation = next;
        state.generation += 1;
        state.seekGeneration = state.generation;
        state.loopStartSample = looped ? loopStart : std::nullopt;
        state.loopEndSample = looped ? loopEnd : std::nullopt;
        return previous;
    });
    sharedVersion_.fetch_add(1, std::memory_order_release);
    retireQueue_.retire(std::move(replaced));
}

void SampleDispatchHub::seek(uint64_t toSample) {
    clock.seek(toSample);
    shared_.withLock([](SharedState& state) {
        state.generation += 1;
        state.seekGeneration = state.generation;
    });
    sharedVersion_.fetch_add(1, std::memory_order_release);
}

void SampleDispatchHub::setLoop(std::optional<uint64_t> startSample, std::optional<uint64_t> endSample) {
    const bool valid = startSample && endSample && *startSample < *endSample;
    shared_.withLock([&](SharedState& state) {
        state.loopStartSample = valid ? startSample : std::nullopt;
        state.loopEndSample = valid ? endSample : std::nullopt;
    });
    sharedVersion_.fetch_add(1, std::memory_order_release);
}

std::pair<std::optional<uint64_t>, std::optional<uint64_t>> SampleDispatchHub::loopRegion() {
    return shared_.withLock(
        [](SharedState& state) { return std::make_pair(state.loopStartSample, state.loopEndSample); });
}

uint64_t SampleDispatchHub::generation() {
    return shared_.withLock([](SharedState& state) { return state.generation; });
}

uint64_t SampleDispatchHub::seekGeneration() {
    return shared_.withLock([](SharedState& state) { return state.seekGeneration; });
}

std::shared_ptr<const SampleTimeline> SampleDispatchHub::timeline() {
    return shared_.withLock([](SharedState& state) {
        return state.installation ? state.installation->timeline : std::shared_ptr<const SampleTimeline>();
    });
}

SampleDispatchHub::BlockRange SampleDispatchHub::beginBlock(double timestamp, int64_t frameCount) {
    diagCalls.fetch_add(1, std::memory_order_relaxed);
    if (timestamp == lastTimestamp_) return {blockStart_, blockEnd_};
    lastTimestamp_ = timestamp;
    diagAdvances.fetch_add(1, std::memory_order_relaxed);
    const uint64_t frames = frameCount > 0 ? static_cast<uint64_t>(frameCount) : 0;
    blockStart_ = clock.advance(frames);
    blockEnd_ = blockStart_ + frames;
    return {blockStart_, blockEnd_};
}

void SampleDispatchHub::adopt(const std::shared_ptr<Installation>& installation) {
    if (installation && current_) {
        for (auto& [id, track] : installation->tracks) {
            const auto old = current_->tracks.find(id);
            if (old == current_->tracks.end()) continue;
            Track& from = old->second;
            track.seenGeneration = from.seenGeneration;
            // Storage is never smaller than the old track's, so the keys fit without growing.
            track.ringing.assign(from.ringing.begin(), from.ringing.end());
            track.lastCC = from.lastCC;
            track.lastPitchBend = from.lastPitchBend;
        }
    }
    // Never the last reference: the retire queue holds every installation that swap replaced.
    current_ = installation;
}

SampleDispatchHub::AbsentTrack* SampleDispatchHub::absentTrack(std::string_view trackID, bool create) {
    using namespace dispatch_hub_detail;
    const uint64_t hash = idHash(trackID);
    for (std::size_t probe = 0; probe < absentProbes; ++probe) {
        AbsentTrack& entry = absent_[(hash + probe) % absent_.size()];
        if (entry.used && entry.hash == hash) return &entry;
        if (!entry.used) {
            if (!create) return nullptr;
            entry = {hash, 0, true};
            return &entry;
        }
    }
    if (!create) return nullptr;
    // Full around this hash: the oldest neighbour gives way (at worst it hears one more all-notes-off).
    AbsentTrack& entry = absent_[hash % absent_.size()];
    entry = {hash, 0, true};
    return &entry;
}

void SampleDispatchHub::dispatchAbsent(std::string_view trackID, SamplerBackend& backend, uint64_t generation) {
    AbsentTrack* seen = absentTrack(trackID, false);
    if (seen && seen->generation == generation) return;
    if (!seen && generation == 0) return;
    absentTrack(trackID, true)->generation = generation;
    backend.allNotesOff();
}

const SampleDispatchHub::Positions& SampleDispatchHub::sharedForRender() {
    const uint64_t version = sharedVersion_.load(std::memory_order_acquire);
    if (version == seenVersion_) return positions_;
    // A write after the load above moves the version again: the next call reads once more.
    seenVersion_ = version;
    const SharedState snapshot = shared_.withLock([](SharedState& state) { return state; });
    if (snapshot.installation != current_) adopt(snapshot.installation);
    positions_ = {snapshot.generation, snapshot.seekGeneration, snapshot.loopStartSample, snapshot.loopEndSample};
    return positions_;
}

void SampleDispatchHub::dispatch(std::string_view trackID, SamplerBackend& backend, float volume,
                                 const std::function<void(float)>& cc10Pan, BlockRange blockRange) {
    using namespace dispatch_hub_detail;
    const Positions& snapshot = sharedForRender();
    Track* track = nullptr;
    if (current_) {
        if (const auto found = current_->tracks.find(trackID); found != current_->tracks.end()) track = &found->second;
    }
    if (!track) {
        dispatchAbsent(trackID, backend, snapshot.generation);
        return;
    }

    const uint64_t a = blockRange.start, b = std::max(blockRange.end, blockRange.start);

    if (track->seenGeneration != snapshot.generation) {
        track->seenGeneration = snapshot.generation;
        const uint64_t c = PlaybackLoopMath::wrappedPosition(a, snapshot.loopStartSample, snapshot.loopEndSample);
        const uint64_t d = c + (b - a);
        if (snapshot.generation == snapshot.seekGeneration) {
            backend.allNotesOff();
            track->lastCC = noControllers();
            track->lastPitchBend.reset();
            soundingNotes(*track, c, d, track->ringing);
            for (const auto& key : track->ringing) backend.noteOn(0, key.note, velocityOf(*track, key), 0);
        } else {
            // Sounding at c, not across the block: a kept note that ends inside this block is
            // released by delivery at its own end, not cut at the block start.
            soundingNotes(*track, c, c, track->scratch);
            for (const auto& key : track->ringing)
                if (!contains(track->scratch, key)) backend.noteOff(0, key.note);
            for (const auto& key : track->scratch)
                if (!contains(track->ringing, key)) backend.noteOn(0, key.note, velocityOf(*track, key), 0);
            std::swap(track->ringing, track->scratch);
        }
        syncControls(*track, backend, c, 0);
        // Up to date at c: no jump to handle, and the cursors are still to be found.
        track->nextMusical.reset();
    }

    // Cut the block where the timeline jumps back from the loop end to the loop start.
    const auto run = [&](const PlaybackLoopMath::Segment& segment) {
        const uint64_t base = segment.absStart - a;
        const uint64_t musicalEnd = segment.musicalStart + (segment.absEnd - segment.absStart);
        if (track->nextMusical && *track->nextMusical != segment.musicalStart) {
            // The timeline jumps here: back from the loop end to the loop start (also when the
            // last block ended exactly at the loop end), or anywhere when the loop moved under the
            // play position. What still rings was sounding up to the jump: release it there, and
            // bring controllers and bend to their values where play resumes.
            const uint32_t delay = offset32(base);
            for (const auto& key : track->ringing) backend.noteOff(0, key.note, delay);
            track->ringing.clear();
            syncControls(*track, backend, segment.musicalStart, delay);
        }
        deliver(*track, backend, volume, cc10Pan, base, segment.musicalStart, musicalEnd);
    };
    PlaybackLoopMath::forEachWindowSegment(a, b, snapshot.loopStartSample, snapshot.loopEndSample, run);
}

uint64_t SampleDispatchHub::musicalPosition() {
    const auto [loopStart, loopEnd] = loopRegion();
    return PlaybackLoopMath::wrappedPosition(clock.position(), loopStart, loopEnd);
}

}  // namespace qarn
