/*
 * Handles takes from loop recording, called laps, that share a group id and are told apart by a
 * lap index. Clips, notes and controller events are gathered into groups; adopting a lap discards
 * the others, and materializing copies a selected part of an audio lap into a clip of its own. The
 * grouping methods only read. The editing methods finish their checks before recording undo, so a
 * false result means nothing was changed.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/BlockEditMath.h"
#include "audio/playback/LoopRecordMath.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace arranger_laps_detail {

// Both fields are needed; an item with a group but no index is not a lap, so isOtherLap never
// marks it for discarding.
template <typename Item> bool isLap(const Item& item) {
    return item.lapGroupID.has_value() && item.lapIndex.has_value();
}

// Another lap of the group: the material an adoption discards.
template <typename Item> bool isOtherLap(const Item& item, const std::string& groupID, int64_t lapIndex) {
    return isLap(item) && *item.lapGroupID == groupID && *item.lapIndex != lapIndex;
}

// Values picked (not averaged) from the source's lists over the file range of the segment.
void resampleWaveform(const AudioClip& source, double fileStartSec, double lengthSec, AudioClip& into) {
    // Without a usable duration there is no way to map seconds to list positions, so the target's
    // lists are left alone. The negated comparison also catches NaN.
    if (!(source.durationSec > 0) || source.waveformMax.empty()) return;
    const double lengthFraction = std::clamp(lengthSec / source.durationSec, 0.0, 1.0);
    const double startFraction = std::clamp(fileStartSec / source.durationSec, 0.0, 1.0);
    // The point count follows the segment's share of the file, with a floor of 8. With 1000 points
    // over 10 s, a 2 s segment gets 200 points and a 0.05 s one gets 8 instead of 5.
    const double count = std::round(std::max(8.0, lengthFraction * static_cast<double>(source.waveformMax.size())));
    const auto n = static_cast<size_t>(count);
    const auto pick = [&](const std::vector<float>& list) -> std::vector<float> {
        if (list.empty()) return {};
        const size_t m = list.size();
        std::vector<float> values;
        values.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            // Positions are fractions of each list's own length. For a 2 s segment from second 3
            // of a 10 s file with 1000 points, i = 100 of 200 gives (0.3 + 0.1) * 1000 = 400. The
            // cap at m - 1 covers a segment that reaches the end of the file.
            const double position = (startFraction + lengthFraction * static_cast<double>(i) / static_cast<double>(n)) *
                                    static_cast<double>(m);
            const auto index = std::min(m - 1, static_cast<size_t>(std::max(0.0, position)));
            values.push_back(list[index]);
        }
        return values;
    };
    // n comes from waveformMax for all four lists, so those that have data end up equally long.
    // Empty right lists stay empty.
    into.waveformMax = pick(source.waveformMax);
    into.waveformMin = pick(source.waveformMin);
    into.waveformRightMax = pick(source.waveformRightMax);
    into.waveformRightMin = pick(source.waveformRightMin);
}

}  // namespace arranger_laps_detail

double Arranger::AudioLapGroup::homeTick() const {
    if (laps.empty()) return 0;
    // The earliest start among the laps, which is where the group as a whole begins.
    double home = laps.front().startTick;
    for (const auto& lap : laps) home = std::min(home, lap.startTick);
    return home;
}

std::vector<Arranger::AudioLapGroup> Arranger::audioLapGroups(const std::vector<AudioClip>& clips) {
    // The map sorts by id, so the order of first appearance is kept separately. It decides between
    // groups that start at the same tick.
    std::vector<std::string> order;
    std::map<std::string, std::vector<const AudioClip*>> collected;
    for (const auto& clip : clips) {
        if (!clip.lapGroupID) continue;
        auto [entry, inserted] = collected.try_emplace(*clip.lapGroupID);
        if (inserted) order.push_back(*clip.lapGroupID);
        entry->second.push_back(&clip);
    }
    std::vector<AudioLapGroup> groups;
    for (const auto& groupID : order) {
        std::vector<const AudioClip*> laps;
        for (const AudioClip* clip : collected[groupID]) {
            if (clip->lapIndex) laps.push_back(clip);
        }
        std::stable_sort(laps.begin(), laps.end(),
                         [](const AudioClip* x, const AudioClip* y) { return *x->lapIndex < *y->lapIndex; });
        AudioLapGroup group{groupID, {}};
        for (const AudioClip* lap : laps) {
            // Keeps one clip per lap index. As the sort is stable, the one that comes first in the
            // track wins: indices 2, 1, 2 give 1 and the first 2. A group whose clips all lack an
            // index ends up empty and is left out.
            if (group.laps.empty() || *group.laps.back().lapIndex != *lap->lapIndex) group.laps.push_back(*lap);
        }
        if (!group.laps.empty()) groups.push_back(std::move(group));
    }
    std::stable_sort(groups.begin(), groups.end(),
                     [](const AudioLapGroup& x, const AudioLapGroup& y) { return x.homeTick() < y.homeTick(); });
    return groups;
}

std::vector<Arranger::MIDILapGroup> Arranger::midiLapGroups(const std::vector<MIDINote>& notes,
                                                            const std::vector<MIDICCEvent>& ccs) {
    // Set and map give ascending lap numbers without duplicates and groups ordered by id. A lap
    // counts if a note or a controller event carries it, so a take with controller data alone is
    // listed too.
    std::map<std::string, std::set<int64_t>> laps;
    for (const auto& note : notes) {
        if (arranger_laps_detail::isLap(note)) laps[*note.lapGroupID].insert(*note.lapIndex);
    }
    for (const auto& event : ccs) {
        if (arranger_laps_detail::isLap(event)) laps[*event.lapGroupID].insert(*event.lapIndex);
    }
    std::vector<MIDILapGroup> groups;
    groups.reserve(laps.size());
    for (const auto& [groupID, numbers] : laps) groups.push_back({groupID, {numbers.begin(), numbers.end()}});
    return groups;
}

bool Arranger::adoptAudioLap(const std::string& trackID, const std::string& groupID, int64_t lapIndex) {
    const auto t = audioTrackIndex(trackID);
    if (!t) return false;
    const auto groups = audioLapGroups(arrangement_.audioTracks[*t].clips);
    const auto group = std::find_if(groups.begin(), groups.end(),
                                    [&](const AudioLapGroup& g) { return g.groupID == groupID; });
    // With fewer than two distinct laps there is nothing to choose. This also makes a second
    // adoption fail, because the adopted clip keeps its group id and is then the only lap left.
    if (group == groups.end() || group->laps.size() < 2) return false;
    const auto lap = std::find_if(group->laps.begin(), group->laps.end(),
                                  [&](const AudioClip& c) { return c.lapIndex == lapIndex; });
    if (lap == group->laps.end()) return false;
    AudioClip adopted = *lap;
    // Taken from all laps before they are removed, so the chosen one moves to the start of the
    // group even if it began later.
    const double home = group->homeTick();

    const std::string label = "adoptAudioLap(trackID:groupID:lapIndex:)";
    recordUndo(label);
    assign([&](Arrangement& a) {
        // Removes by group id alone, which takes the chosen lap's original, duplicates and clips
        // without a lap index as well. Only the copy above goes back in.
        std::erase_if(a.audioTracks[*t].clips, [&](const AudioClip& c) { return c.lapGroupID == groupID; });
    });
    // Must run after the removal, or the group's own laps would count as occupied space.
    adopted.startTick = LoopRecordMath::nextFreeStart(home, occupiedClipSpans(arrangement_.audioTracks[*t].clips));
    assign([&](Arrangement& a) { a.audioTracks[*t].clips.push_back(std::move(adopted)); });
    assign([&](Arrangement& a) { block_edit::sortByStart(a.audioTracks[*t].clips); });
    notifyMutation(label);
    stampModified();
    return true;
}

bool Arranger::adoptMIDILap(const std::string& /*trackID*/, const std::string& blockID, const std::string& groupID,
                            int64_t lapIndex) {
    namespace detail = arranger_laps_detail;
    // The block id alone finds the block; the track id is not used.
    const auto location = locateBlock(blockID);
    if (!location) return false;
    const Block& block = arrangement_.tracks[location->trackIndex].blocks[location->blockIndex];
    // A lap that nothing carries would leave the group with none of its takes.
    const auto carriesLap = [&](const auto& item) {
        return detail::isLap(item) && *item.lapGroupID == groupID && *item.lapIndex == lapIndex;
    };
    if (std::none_of(block.notes.begin(), block.notes.end(), carriesLap) &&
        std::none_of(block.ccEvents.begin(), block.ccEvents.end(), carriesLap)) {
        return false;
    }
    std::vector<MIDINote> notes;
    for (const auto& note : block.notes) {
        // Drops only the other laps of this group. Adopting lap 2 of group G removes G's laps 1
        // and 3 and keeps lap 2, laps of other groups and items that belong to no lap.
        if (!detail::isOtherLap(note, groupID, lapIndex)) notes.push_back(note);
    }
    std::vector<MIDICCEvent> events;
    for (const auto& event : block.ccEvents) {
        if (!detail::isOtherLap(event, groupID, lapIndex)) events.push_back(event);
    }
    // Nothing was dropped, so the lap is already the only one in its group and no undo step is
    // needed.
    if (notes.size() == block.notes.size() && events.size() == block.ccEvents.size()) return false;

    const std::string label = "adoptMIDILap(trackID:blockID:groupID:lapIndex:)";
    recordUndo(label);
    const size_t t = location->trackIndex;
    const size_t b = location->blockIndex;
    assign([&](Arrangement& a) { a.tracks[t].blocks[b].notes = std::move(notes); });
    assign([&](Arrangement& a) { a.tracks[t].blocks[b].ccEvents = std::move(events); });
    notifyMutation(label);
    stampModified();
    return true;
}

std::optional<AudioClip> Arranger::materializedLapClip(const AudioClip& source,
                                                       std::pair<double, double> selectionSec) {
    // The selection is in seconds from the start of the audible part, not of the file. The negated
    // test rejects an empty, reversed or NaN range.
    if (!(selectionSec.first < selectionSec.second)) return std::nullopt;
    const double audible = source.audibleFileSec();
    // Both ends are cut to the audible part. With 8 s audible, a selection from -1 to 3 becomes 0
    // to 3, while 9 to 12 becomes 8 to 8 and is rejected below.
    const double lo = std::min(std::max(selectionSec.first, 0.0), audible);
    const double hi = std::min(std::max(selectionSec.second, lo), audible);
    if (!(lo < hi)) return std::nullopt;

    // Refers to the same asset with its full duration; only the trims narrow it down. The group id
    // and lap index are not copied from the source.
    AudioClip segment(source.asset(), 0.0, source.durationSec);
    segment.name.reset();
    // The selection is relative to the audible part, so the source's own trim is added: trimStart
    // 2 with a selection from 1 to 3 gives 3, with a length of 2.
    segment.trimStart = source.trimStart + lo;
    segment.trimLength = hi - lo;
    segment.playbackRate = source.playbackRate;
    segment.gain = source.gain;
    // At most half the segment each, so the two fades cannot overlap: a 0.01 s segment gets fades
    // of no more than 0.005 s.
    segment.fadeInSec = std::min((hi - lo) * 0.5, lapSegmentFadeSec);
    segment.fadeOutSec = segment.fadeInSec;
    segment.sourceStartSec = 0;
    arranger_laps_detail::resampleWaveform(source, segment.trimStart, hi - lo, segment);
    return segment;
}

bool Arranger::materializeAudioLapSegment(const std::string& trackID, const std::string& sourceClipID,
                                          std::pair<double, double> selectionSec) {
    const auto t = audioTrackIndex(trackID);
    if (!t) return false;
    const auto& clips = arrangement_.audioTracks[*t].clips;
    const auto source = std::find_if(clips.begin(), clips.end(),
                                     [&](const AudioClip& c) { return c.id.string() == sourceClipID; });
    if (source == clips.end() || !source->lapGroupID) return false;
    const std::string groupID = *source->lapGroupID;
    // Built before undo is recorded, while the iterator into the clip list is still valid.
    auto segment = materializedLapClip(*source, selectionSec);
    if (!segment) return false;

    double home = std::numeric_limits<double>::infinity();
    for (const auto& clip : clips) {
        if (clip.lapGroupID == groupID) home = std::min(home, clip.startTick);
    }
    if (!std::isfinite(home)) home = 0;
    // The segment's own span where it will sit, so the tempo there and its real rate both count.
    const double shift = AppConstants::audioClipEndTick(home, segment->effectiveAudibleSec(), arrangement_.tempos) -
                         home;
    if (!(shift > 0) || !std::isfinite(shift)) return false;

    const std::string label = "materializeAudioLapSegment(trackID:sourceClipID:selectionSec:)";
    recordUndo(label);
    for (size_t c = 0; c < arrangement_.audioTracks[*t].clips.size(); ++c) {
        if (arrangement_.audioTracks[*t].clips[c].lapGroupID != groupID) continue;
        // All clips of the group move by the same amount, which keeps them aligned and opens a gap
        // at home. With a group at 3840 and a segment 960 ticks long, the laps move to 4800 and
        // the segment can take 3840.
        assign([&](Arrangement& a) { a.audioTracks[*t].clips[c].startTick += shift; });
    }
    // Asked only after the shift, when the group no longer occupies home. Clips outside the group
    // were not moved and still count as occupied.
    segment->startTick = LoopRecordMath::nextFreeStart(home, occupiedClipSpans(arrangement_.audioTracks[*t].clips));
    assign([&](Arrangement& a) {
        a.audioTracks[*t].clips.push_back(std::move(*segment));
        block_edit::sortByStart(a.audioTracks[*t].clips);
    });
    notifyMutation(label);
    stampModified();
    return true;
}

}  // namespace qarn
