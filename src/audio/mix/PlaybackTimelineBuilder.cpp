/*
 * Turns arrangement blocks or parsed MIDI files into per-track lists of notes and controls on one
 * absolute tick axis. For an arrangement, each sounding track is either copied from an earlier
 * build whose inputs were equal or built anew: controls are placed and sorted first, then notes,
 * and then velocities are mapped or the notes are routed through a layer. A layered parent writes
 * no key of its own but one per layer found. Reuse is an optimisation that must not change the
 * result, so whatever the event building starts to read from a track must also be compared when
 * deciding on reuse.
 */
#include "audio/mix/PlaybackTimelineBuilder.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>
#include <optional>
#include <span>
#include <unordered_map>

#include "foundation/Logger.h"
#include "midi/MIDIParser.h"
#include "model/layers/LayerRouter.h"
#include "model/layers/VelocityResponse.h"

namespace qarn {

uint32_t PlaybackTimeline::TrackEvents::maxTicks() const {
    uint32_t result = 0;
    // Notes are ordered by their start, so the last one need not end last: a note over 0 to 1920
    // outlasts one over 480 to 960. Hence the scan of the whole list.
    for (const auto& note : notes) result = std::max(result, note.offTick);
    for (const auto& control : controls) result = std::max(result, control.tick);
    return result;
}

uint32_t PlaybackTimeline::maxTicks() const {
    uint32_t result = 0;
    for (const auto& [key, events] : tracks) result = std::max(result, events.maxTicks());
    return result;
}

namespace timeline_builder_detail {

using Note = PlaybackTimeline::Note;
using TimedControl = PlaybackTimeline::TimedControl;
using TrackEvents = PlaybackTimeline::TrackEvents;

// Held in 64 bits so that sums of a block start and an event offset are compared before they are
// narrowed; a 32-bit sum would wrap round to an early tick.
constexpr uint64_t lastTick = std::numeric_limits<uint32_t>::max();
// A block's control event with this controller number carries a pitch bend in its value and
// becomes a PitchBend, not a CC.
constexpr uint8_t pitchBendController = 224;

// The whole-tick start of a block, or nothing when the 32-bit tick fields cannot place it.
std::optional<uint32_t> blockStart(const Block& block) {
    const double start = block.startTick;
    // The range is tested before the cast because converting a double that does not fit the
    // integer type is undefined. A fractional start is cut down, so 479.9 becomes 479.
    if (!std::isfinite(start) || start < 0 || start >= 4294967296.0) return std::nullopt;
    return static_cast<uint32_t>(start);
}

uint8_t transposedPitch(uint8_t note, int64_t transpose) {
    // The first clamp keeps the addition from overflowing on an extreme transpose. It loses
    // nothing, since a shift of 256 already drives any 8-bit note to a limit: note 60 with +100
    // gives 160 and ends at 127, just as it does with +100000.
    const int64_t shift = std::clamp<int64_t>(transpose, -256, 256);
    return static_cast<uint8_t>(std::clamp<int64_t>(note + shift, 0, 127));
}

void sortControls(std::vector<TimedControl>& controls) {
    auto byTick = [](const TimedControl& a, const TimedControl& b) { return a.tick < b.tick; };
    // The sort must be stable: controls on the same tick keep the order in which they were added,
    // and the state replay lets the later one win. Input already in order skips the sort and its
    // temporary buffer.
    if (!std::is_sorted(controls.begin(), controls.end(), byTick))
        std::stable_sort(controls.begin(), controls.end(), byTick);
}

void sortNotes(std::vector<Note>& notes) {
    auto byOn = [](const Note& a, const Note& b) { return a.onTick < b.onTick; };
    if (!std::is_sorted(notes.begin(), notes.end(), byOn)) std::stable_sort(notes.begin(), notes.end(), byOn);
}

// One track's events from its blocks. `layer` routes the notes and controls of a layer; an
// ordinary track passes only through `response`.
TrackEvents makeTrackEvents(const std::vector<Block>& blocks, const LayerRouter* layer,
                            const VelocityResponse& response) {
    TrackEvents events;
    // These counts only size the reservations. They are upper bounds, as muted notes, unplaceable
    // blocks and filtered controls are still counted.
    size_t noteCount = 0;
    size_t controlCount = 0;
    for (const auto& block : blocks) {
        if (block.isMuted) continue;
        noteCount += block.notes.size();
        controlCount += block.ccEvents.size();
    }

    // Controls first: a note script that reads controller state replays them.
    const bool filtersControls = layer && layer->ccScript();
    events.controls.reserve(controlCount);
    for (const auto& block : blocks) {
        if (block.isMuted) continue;
        const auto start = blockStart(block);
        if (!start) continue;
        for (const auto& cc : block.ccEvents) {
            const bool bend = cc.controller == pitchBendController;
            if (filtersControls) {
                // A 7-bit value is widened to the 14-bit range by 128, so 64 becomes 8192, the
                // centre, and 127 becomes 16256. A control that is no bend is shown to the script
                // with the bend at its centre.
                const int64_t bendValue = bend ? int64_t{cc.value} * 128 : 8192;
                if (!layer->passesControl(cc.controller, cc.value, bendValue, 0)) continue;
            }
            const uint64_t tick = uint64_t{*start} + cc.startTick;
            // A control may stand on the very last tick, while a note may not, because its
            // note-off has to come later.
            if (tick > lastTick) continue;
            PlaybackTimeline::Control control = PlaybackTimeline::CC{cc.controller, cc.value};
            if (bend) control = PlaybackTimeline::PitchBend{static_cast<uint16_t>(cc.value * 128)};
            events.controls.push_back({static_cast<uint32_t>(tick), control});
        }
    }
    // The replay further down walks this list once with a cursor and relies on ascending ticks. It
    // sees only the controls that passed the filter above.
    sortControls(events.controls);

    events.notes.reserve(noteCount);
    for (const auto& block : blocks) {
        if (block.isMuted) continue;
        const auto start = blockStart(block);
        if (!start) continue;
        for (const auto& note : block.notes) {
            if (note.isMuted) continue;
            const uint64_t on = uint64_t{*start} + note.startTick;
            if (on >= lastTick) continue;
            // A zero duration counts as one tick, which keeps offTick after onTick: a zero-length
            // note at 480 ends at 481. As `on` is below lastTick here, cutting the end at lastTick
            // keeps that order too.
            const uint64_t off = std::min(on + std::max<uint32_t>(note.durationTicks, 1), lastTick);
            // Velocity is raised to at least 1 because MIDI reads a note-on with velocity 0 as a
            // note-off.
            events.notes.push_back({static_cast<uint32_t>(on), static_cast<uint32_t>(off),
                                    transposedPitch(note.note, block.transpose),
                                    static_cast<uint8_t>(std::max<uint8_t>(note.velocity, 1))});
        }
    }
    sortNotes(events.notes);

    if (!layer) {
        if (response.isIdentity()) return events;
        for (auto& note : events.notes) note.velocity = response.mappedVelocity(note.note, note.velocity);
        return events;
    }

    // Routing drops notes in place, keeping the order of the rest.
    const bool replaysState = layer->noteScript() && layer->noteScript()->usesControlState();
    // Controller values start at 0 and carry over from note to note. Since both lists ascend, the
    // cursor never moves back and the replay stays linear over the whole track.
    std::array<uint8_t, 128> state{};
    size_t cursor = 0;
    size_t kept = 0;
    for (size_t i = 0; i < events.notes.size(); ++i) {
        Note note = events.notes[i];
        std::span<const uint8_t> ccState;
        if (replaysState) {
            // A control on the same tick as the note is applied before it, so a script sees a
            // pedal pressed at 960 for a note at 960.
            while (cursor < events.controls.size() && events.controls[cursor].tick <= note.onTick) {
                if (const auto* cc = std::get_if<PlaybackTimeline::CC>(&events.controls[cursor].event)) {
                    // Controller numbers are 8-bit and can exceed the 128 entries, so larger ones
                    // are passed over.
                    if (cc->controller < state.size()) state[cc->controller] = cc->value;
                }
                ++cursor;
            }
            ccState = state;
        }
        // An empty result drops the note. The span handed over is empty unless the script reads
        // controller state.
        const auto routed = layer->routeNoteOn(note.note, note.velocity, 0, ccState, nullptr);
        if (!routed) continue;
        note.note = routed->note;
        note.velocity = routed->velocity;
        // `kept` never passes `i`, so a write cannot hit a note still to be read. If the second of
        // three notes is dropped, the third moves to index 1 and the list shrinks to 2. Only pitch
        // and velocity change, so the order by onTick holds.
        events.notes[kept++] = note;
    }
    events.notes.resize(kept);
    return events;
}

bool isRenderedVocal(const Track& track) { return track.isVocalSynth && track.vocalRender.has_value(); }

void sortMerged(TrackEvents& events) {
    sortNotes(events.notes);
    sortControls(events.controls);
}

}  // namespace timeline_builder_detail

namespace timeline_builder_detail {

bool uniqueIDs(const Arrangement& arrangement) {
    // Sorting pointers avoids copying the identifiers and leaves the arrangement untouched; equal
    // identifiers then end up side by side.
    std::vector<const UUID*> ids;
    ids.reserve(arrangement.tracks.size());
    for (const auto& track : arrangement.tracks) ids.push_back(&track.id);
    std::sort(ids.begin(), ids.end(), [](const UUID* a, const UUID* b) { return *a < *b; });
    return std::adjacent_find(ids.begin(), ids.end(), [](const UUID* a, const UUID* b) { return *a == *b; }) ==
           ids.end();
}

bool isPlain(const Track& track) { return !track.isAggregate && !track.aggregateID; }

// Everything makeTrackEvents and the skip rules read of a plain track. Blocks compare their note
// and controller lists by shared storage first, so an untouched track costs a few comparisons.
bool sameInputs(const Track& now, const Track& before, bool skipVocalRendered) {
    // Only the earlier track is tested for being plain here; the caller has already tested the
    // current one. Whether a vocal is rendered matters only when such tracks are skipped, as it
    // does not affect the events themselves.
    return isPlain(before) && now.id == before.id &&
           (!skipVocalRendered || isRenderedVocal(now) == isRenderedVocal(before)) &&
           now.velocityKeyTilt == before.velocityKeyTilt && now.velocityCurve == before.velocityCurve &&
           now.blocks == before.blocks;
}

// The earlier track of the same identifier, looked for at the same place first.
const Track* earlierTrack(const Arrangement& earlier, const std::unordered_map<UUID, const Track*>& index,
                          std::size_t position, const UUID& id) {
    // After an edit that neither adds, removes nor moves tracks this hits at once; the index
    // serves tracks whose place has shifted.
    if (position < earlier.tracks.size() && earlier.tracks[position].id == id) return &earlier.tracks[position];
    const auto found = index.find(id);
    return found == index.end() ? nullptr : found->second;
}

PlaybackTimeline buildTimeline(const Arrangement& arrangement,
                               const std::map<std::string, std::vector<Block>>& auditionBlocks, bool skipVocalRendered,
                               const PlaybackTimelineBuilder::EarlierBuild* earlier, bool* sameAsEarlier) {
    PlaybackTimeline timeline;
    // `earlier` is cleared below when reuse is ruled out, while `given` stays set so that the
    // final comparison can still be made.
    const PlaybackTimelineBuilder::EarlierBuild* given = earlier;
    // Points at keys inside timeline.tracks. Map nodes do not move on later insertions, so the
    // pointers hold until the function returns.
    std::vector<const std::string*> rebuilt;
    timeline.tempoSlots = arrangement.tempos;
    timeline.timeSignatures = arrangement.timeSignatures;

    // Only layered parents look tracks up; the first track of an identifier wins.
    std::unordered_map<UUID, const Track*> index;
    const bool hasAggregates = std::any_of(arrangement.tracks.begin(), arrangement.tracks.end(),
                                           [](const Track& track) { return track.isAggregate; });
    if (hasAggregates) {
        index.reserve(arrangement.tracks.size());
        for (const auto& track : arrangement.tracks) index.emplace(track.id, &track);
    }

    // Reuse needs each key written by one plain track on both sides: with repeated identifiers or
    // layers, what a key holds depends on more than the track itself.
    const auto hasLayers = [](const Arrangement& a) {
        return std::any_of(a.tracks.begin(), a.tracks.end(),
                           [](const Track& track) { return track.isAggregate || track.aggregateID; });
    };
    if (earlier &&
        (earlier->skipVocalRendered != skipVocalRendered || hasAggregates || hasLayers(earlier->arrangement) ||
         hasLayers(arrangement) || !uniqueIDs(arrangement) || !uniqueIDs(earlier->arrangement)))
        earlier = nullptr;
    std::unordered_map<UUID, const Track*> earlierIndex;
    if (earlier) {
        earlierIndex.reserve(earlier->arrangement.tracks.size());
        for (const auto& track : earlier->arrangement.tracks) earlierIndex.emplace(track.id, &track);
    }

    for (std::size_t position = 0; position < arrangement.tracks.size(); ++position) {
        const Track& track = arrangement.tracks[position];
        if (track.aggregateID) continue;  // a layer sounds only through its parent
        std::string key = track.id.string();
        const auto audition = auditionBlocks.find(key);
        // An audition on either side rules out reuse, because then the events came, or will come,
        // from blocks other than the track's own.
        if (earlier && isPlain(track) && audition == auditionBlocks.end() && !earlier->auditionBlocks.count(key)) {
            const Track* before = earlierTrack(earlier->arrangement, earlierIndex, position, track.id);
            if (before && sameInputs(track, *before, skipVocalRendered)) {
                // Equal inputs took the same path before: the key is there exactly when it was built.
                if (const auto built = earlier->timeline.tracks.find(key); built != earlier->timeline.tracks.end())
                    timeline.tracks.insert_or_assign(std::move(key), built->second);
                continue;
            }
        }
        // An audition entry replaces the blocks even when its list is empty, in which case the
        // track gets no key. For a layered parent the lookup uses the parent's key, so an entry
        // under a layer's key has no effect.
        const std::vector<Block>& blocks = audition != auditionBlocks.end() ? audition->second : track.blocks;

        if (track.isAggregate) {
            if (blocks.empty()) continue;
            for (const auto& layerID : track.layerIDs) {
                // A listed layer that is not in the arrangement is skipped, and the remaining
                // layers still sound.
                const auto found = index.find(layerID);
                if (found == index.end()) {
                    Logger::debug("[TD-1348] 聚合轨 " + key + " 子轨 " + layerID.string() + " 不存在——跳过扇出");
                    continue;
                }
                const Track& layer = *found->second;
                if (skipVocalRendered && isRenderedVocal(layer)) continue;
                std::string layerKey = layerID.string();
                if (!layer.blocks.empty()) {
                    Logger::warn("[TD-1348] 聚合子轨 " + layerKey +
                                 " blocks 非空（脏档）——父块优先，子轨内容不参与播放");
                }
                const LayerRouter router(layer);
                // The parent's blocks are built once per layer, each result under that layer's
                // identifier. A layer listed by two parents keeps the events of the parent that
                // comes later in the track order.
                timeline.tracks.insert_or_assign(std::move(layerKey),
                                                 makeTrackEvents(blocks, &router, router.velocityResponse()));
            }
            continue;
        }

        if (skipVocalRendered && isRenderedVocal(track)) continue;
        // Only a track without blocks is left out. One whose blocks are all muted still gets a
        // key, with empty lists.
        if (blocks.empty()) continue;
        const VelocityResponse response(track.velocityCurve, track.velocityKeyTilt);
        // `key` is moved from here, so the list of rebuilt tracks takes its pointer from the map
        // entry.
        const auto placed = timeline.tracks.insert_or_assign(std::move(key),
                                                             makeTrackEvents(blocks, nullptr, response));
        if (earlier) rebuilt.push_back(&placed.first->first);
    }
    // Without an earlier build the flag is left as the caller set it.
    if (sameAsEarlier && given) {
        const PlaybackTimeline& before = given->timeline;
        if (!earlier) {
            *sameAsEarlier = timeline == before;
        } else {
            // A taken track equals its earlier self; one key per track makes equal sizes equal keys.
            bool same = timeline.tracks.size() == before.tracks.size() && timeline.tempoSlots == before.tempoSlots &&
                        timeline.timeSignatures == before.timeSignatures;
            // Equal sizes alone do not prove equal keys: if one of three tracks is replaced by a
            // new one, both sides hold three. The new track is in this list, though, and its key
            // is not found in the earlier timeline, so the answer is false.
            for (const std::string* key : rebuilt) {
                if (!same) break;
                const auto found = before.tracks.find(*key);
                same = found != before.tracks.end() && found->second == timeline.tracks.at(*key);
            }
            *sameAsEarlier = same;
        }
    }
    return timeline;
}

}  // namespace timeline_builder_detail

PlaybackTimeline PlaybackTimelineBuilder::build(const Arrangement& arrangement,
                                                const std::map<std::string, std::vector<Block>>& auditionBlocks,
                                                bool skipVocalRendered) {
    return timeline_builder_detail::buildTimeline(arrangement, auditionBlocks, skipVocalRendered, nullptr, nullptr);
}

PlaybackTimeline PlaybackTimelineBuilder::build(const Arrangement& arrangement,
                                                const std::map<std::string, std::vector<Block>>& auditionBlocks,
                                                bool skipVocalRendered, const EarlierBuild& earlier,
                                                bool* sameAsEarlier) {
    return timeline_builder_detail::buildTimeline(arrangement, auditionBlocks, skipVocalRendered, &earlier,
                                                  sameAsEarlier);
}

PlaybackTimeline PlaybackTimelineBuilder::build(const std::map<std::string, std::vector<uint8_t>>& midiData) {
    using namespace timeline_builder_detail;
    PlaybackTimeline timeline;
    timeline.tempoSlots = {TempoSlot(0, 120)};
    timeline.timeSignatures = {TimeSignatureSlot(0, 4, 4)};

    for (const auto& [key, bytes] : midiData) {
        MIDIParser::Output parsed;
        // A file that fails to parse leaves no key behind, and the other files are still built.
        try {
            parsed = MIDIParser::parse(std::span<const uint8_t>(bytes));
        } catch (const std::exception&) {
            continue;
        }
        TrackEvents events;
        for (const auto& track : parsed.tracks) {
            for (const auto& note : track.notes) {
                if (note.startTick >= lastTick) continue;  // no room for a note-off after it
                // As with blocks, a zero duration becomes one tick and the end stops at lastTick.
                // Velocity, in contrast, is passed on as parsed, without a lower limit.
                const uint64_t off = std::min(uint64_t{note.startTick} + std::max<uint32_t>(note.duration, 1),
                                              lastTick);
                events.notes.push_back({note.startTick, static_cast<uint32_t>(off), note.note, note.velocity});
            }
            for (const auto& control : track.controls) {
                PlaybackTimeline::Control event;
                if (const auto* cc = std::get_if<MIDIParser::ControlEvent::CC>(&control.kind)) {
                    event = PlaybackTimeline::CC{cc->controller, cc->value};
                } else if (const auto* program = std::get_if<MIDIParser::ControlEvent::ProgramChange>(&control.kind)) {
                    event = PlaybackTimeline::ProgramChange{program->program};
                } else {
                    // The last branch takes what is left to be a pitch bend. std::get throws on
                    // any other alternative, and that would leave the function, so a further
                    // control kind needs its own branch before this one.
                    event = PlaybackTimeline::PitchBend{
                        std::get<MIDIParser::ControlEvent::PitchBend>(control.kind).value};
                }
                events.controls.push_back({control.tick, event});
            }
        }
        // The file's tracks were appended one after another, so the second may start at tick 0
        // after the first ended at 1920. Events on equal ticks keep the order of the tracks in the
        // file.
        sortMerged(events);
        timeline.tracks.insert_or_assign(key, std::move(events));
    }
    return timeline;
}

}  // namespace qarn
