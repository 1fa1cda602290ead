/*
 * Resizes and moves song sections, optionally taking the music inside them along. A linked resize
 * cuts blocks at the section's end, scales what starts inside and shifts what follows, while a
 * linked move cuts blocks and clips at both edges and offsets what lies between them. The helpers
 * work on the Arrangement passed in and record or notify nothing themselves. The Arranger methods
 * validate first and then run the helpers inside sectionEdit, which handles undo, notification and
 * sorting. Lengths given in bars are turned into ticks and go through resizeSection as well.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/ArrangerSectionSupport.h"
#include "arranger/BlockEditMath.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn {

namespace section_content_detail {

// The largest uint32_t as a double, so that range checks happen before a cast whose result would
// be undefined beyond it.
constexpr double maxWholeTick = 4294967295.0;

// A scaled whole-tick position: 0 at or below 0, saturated at the top, halves away from zero.
uint32_t wholeTick(double x) {
    // Written as a negation so that NaN also ends up as 0.
    if (!(x > 0)) return 0;
    if (x >= maxWholeTick) return std::numeric_limits<uint32_t>::max();
    return static_cast<uint32_t>(std::round(x));
}

uint32_t wholeTickAtLeastOne(double x) { return std::max<uint32_t>(wholeTick(x), 1); }

// Cuts a block in two at absolute tick x; false (nothing changed) unless x lies at least one
// whole tick inside it. Note and event positions move by the whole part of the offset.
bool splitBlockAt(Track& track, size_t index, double x) {
    Block& block = track.blocks[index];
    const double start = block.startTick;
    const double end = start + block.lengthTicks;
    if (!(start < x && x < end)) return false;
    const double offset = x - start;
    // The content is divided at a whole tick while the block itself is divided at x. With start
    // 100 and x 340.6 the offset is 240.6: notes are cut at 240, the left block is 240.6 long and
    // the right one starts at 340.6.
    const uint32_t cut = offset >= maxWholeTick ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(offset);
    if (cut == 0) return false;

    auto content = block_edit::splitContent(block, cut);
    // The right half keeps the block's transposition and mute state: it is the same music.
    Block right(x, end - x, std::move(content.rightNotes), std::move(content.rightEvents), std::nullopt, block.name,
                block.isMuted);
    right.transpose = block.transpose;
    // From here the original object becomes the left half, so it keeps its identifier. This must
    // follow the construction of the right half, which takes its content from the split and its
    // other settings from the block.
    block.lengthTicks = x - start;
    block.notes = std::move(content.leftNotes);
    block.ccEvents = std::move(content.leftEvents);
    // The reference `block` may dangle after this call, and the sort may change positions, so
    // callers must not rely on an index they held before a successful split.
    track.blocks.push_back(std::move(right));
    block_edit::sortByStart(track.blocks);
    return true;
}

size_t bucketSplitIndex(size_t count, double fraction) {
    const double raw = std::round(fraction * static_cast<double>(count));
    // With two or more buckets each side gets at least one: 10 buckets at fraction 0.01 round to 0
    // and are raised to 1. A single bucket goes wholly to one side.
    const double low = count >= 2 ? 1 : 0;
    const double high = count >= 2 ? static_cast<double>(count - 1) : static_cast<double>(count);
    // NaN is replaced first because std::clamp would pass it through, and casting it to an integer
    // is undefined.
    return static_cast<size_t>(std::clamp(std::isnan(raw) ? low : raw, low, high));
}

std::pair<std::vector<float>, std::vector<float>> splitBuckets(const CowList<float>& buckets, double fraction) {
    if (buckets.empty()) return {};
    const auto at = static_cast<std::ptrdiff_t>(bucketSplitIndex(buckets.size(), fraction));
    return {std::vector<float>(buckets.begin(), buckets.begin() + at),
            std::vector<float>(buckets.begin() + at, buckets.end())};
}

// Cuts a clip in two at a tick that lies inside its stored duration; false when it does not.
bool splitClipAt(AudioTrackItem& track, size_t index, double splitTick, const std::vector<TempoSlot>& tempos) {
    AudioClip& clip = track.clips[index];
    const double duration = clip.durationSec;
    if (!(duration > 0)) return false;
    // Clips measure their duration in seconds, so both ticks are converted through the tempo list
    // before they are compared with it.
    const double offset = AppConstants::tickToSec(splitTick, tempos) - AppConstants::tickToSec(clip.startTick, tempos);
    if (!(offset > 0 && offset < duration)) return false;
    const double fraction = offset / duration;

    AudioClip right(clip.asset(), splitTick, duration - offset);
    right.name = clip.name;
    right.trimStart = clip.trimStart + offset;
    right.sourceStartSec = right.trimStart;
    // A trimLength of zero or less is replaced by the duration: with duration 8 and a cut at 2
    // seconds the right half gets 6. This reads the old value, so it must come before the left
    // half's trimLength is overwritten.
    right.trimLength = std::max((clip.trimLength > 0 ? clip.trimLength : duration) - offset, 0.0);
    right.playbackRate = clip.playbackRate;
    right.gain = clip.gain;
    right.fadeOutSec = clip.fadeOutSec;
    // The two arrays are matched by position, so their order must stay the same; otherwise one
    // waveform list would end up in another's place.
    CowList<float>* leftLists[] = {&clip.waveformMax, &clip.waveformMin, &clip.waveformRightMax,
                                   &clip.waveformRightMin};
    CowList<float>* rightLists[] = {&right.waveformMax, &right.waveformMin, &right.waveformRightMax,
                                    &right.waveformRightMin};
    for (size_t i = 0; i < 4; ++i) {
        auto [left, rest] = splitBuckets(*leftLists[i], fraction);
        *leftLists[i] = std::move(left);
        *rightLists[i] = std::move(rest);
    }
    clip.durationSec = offset;
    clip.trimLength = offset;
    // The fade-out belongs to the end of the original clip, which the right half now holds.
    clip.fadeOutSec = 0;
    track.clips.push_back(std::move(right));
    block_edit::sortByStart(track.clips);
    return true;
}

// Where a position lands when [s, e) is stretched to length n: before s it stays, inside it is
// scaled from s, from e on it shifts by the change of length.
struct ResizeMap {
    // For a section from 1000 to 3000 stretched to 4000, k is 2 and delta is 2000: 1500 lands on
    // 2000 and 3000 on 5000. Both branches agree at e, so the map has no jump, and with k above 0
    // it keeps the order of positions.
    double s;
    double e;
    double k;
    double delta;
    double operator()(double t) const {
        if (t < s) return t;
        if (t < e) return s + k * (t - s);
        return t + delta;
    }
};

// Cuts every block that starts inside the section and reaches past its end there; the blocks that
// cannot be cut (the end less than one tick after their start) are returned by identifier.
std::set<UUID> cutAtSectionEnd(Track& track, double s, double e) {
    // Identifiers are collected first because splitting appends to the block list and sorts it,
    // which would upset a loop running over it. Each block is then found again by its identifier.
    std::vector<UUID> crossing;
    for (const auto& block : track.blocks) {
        if (block.startTick >= s && block.startTick < e && block.endTick() > e) crossing.push_back(block.id);
    }
    std::set<UUID> whole;
    for (const auto& id : crossing) {
        for (size_t i = 0; i < track.blocks.size(); ++i) {
            if (track.blocks[i].id != id) continue;
            if (!splitBlockAt(track, i, e)) whole.insert(id);
            break;
        }
    }
    return whole;
}

void scaleBlockInside(Block& block, const ResizeMap& map, bool whole) {
    const double k = map.k;
    auto& notes = block.notes.mutate();
    for (auto& note : notes) {
        // Positions inside a block count from its start, so they are multiplied by k alone; the
        // section start plays no part here.
        note.startTick = wholeTick(k * note.startTick);
        note.durationTicks = wholeTickAtLeastOne(k * note.durationTicks);
    }
    auto& events = block.ccEvents.mutate();
    for (auto& event : events) event.startTick = wholeTick(k * event.startTick);
    // Needs the block's old start, so it must run before startTick is remapped. A block that could
    // not be cut keeps its full length as the basis; others count only up to the section's end.
    const double kept = whole ? block.lengthTicks : std::min(map.e - block.startTick, block.lengthTicks);
    // A length of 600 with k 0.25 would become 150 and is raised to 240.
    block.lengthTicks = std::max(k * kept, 240.0);
    block.startTick = map(block.startTick);
}

template <class Slot> void remapSlots(std::vector<Slot>& slots, const ResizeMap& map) {
    for (auto& slot : slots) slot.tick = map(slot.tick);
}

// Points keep their order under the map; where rounding puts two on one tick the later one wins,
// as it does when a lane is normalised.
void remapPoints(std::vector<AutomationPoint>& points, const ResizeMap& map) {
    std::vector<AutomationPoint> mapped;
    mapped.reserve(points.size());
    for (auto point : points) {
        point.tick = wholeTick(map(static_cast<double>(point.tick)));
        // Looking at the last point alone is enough when the input is in ascending order, as the
        // map preserves that order. With s at 0 and k 0.5, ticks 3 and 4 both become 2, and the
        // point from 4 stays.
        if (!mapped.empty() && mapped.back().tick == point.tick) {
            mapped.back() = point;
        } else {
            mapped.push_back(point);
        }
    }
    points = std::move(mapped);
}

void applyLinkedResize(Arrangement& a, size_t sectionIndex, double newLength) {
    const SectionMarker& section = a.sections[sectionIndex];
    const double s = section.startTick;
    const double d = section.lengthTicks;
    const double e = s + d;
    // A section without length gets a factor of 1, which avoids a division by zero; no position
    // falls inside its empty range, so later ones are just shifted.
    const ResizeMap map{s, e, d > 0 ? newLength / d : 1, newLength - d};

    for (auto& track : a.tracks) {
        // The cut comes first: the right halves start at e and are then shifted with the later
        // blocks, instead of being stretched with the section.
        const std::set<UUID> whole = cutAtSectionEnd(track, s, e);
        for (auto& block : track.blocks) {
            if (block.startTick >= e) {
                block.startTick += map.delta;
            } else if (block.startTick >= s) {
                scaleBlockInside(block, map, whole.count(block.id) > 0);
            }
        }
    }
    // The following sections are picked by their place in the list, not by their ticks, so this
    // relies on the list being in order.
    for (size_t i = sectionIndex + 1; i < a.sections.size(); ++i) a.sections[i].startTick += map.delta;
    for (auto& chord : a.chords) {
        if (chord.startTick >= e) {
            chord.startTick += map.delta;
        } else if (chord.startTick >= s) {
            chord.startTick = map(chord.startTick);
            chord.lengthTicks = std::max(map.k * chord.lengthTicks, 120.0);
        }
    }
    for (auto& track : a.audioTracks) {
        // Only the start of a clip is mapped; its duration in seconds stays, so audio is moved but
        // not stretched.
        for (auto& clip : track.clips) clip.startTick = map(clip.startTick);
    }
    // Timing changes, markers and automation belong to the music around them and follow it.
    remapSlots(a.tempos, map);
    remapSlots(a.timeSignatures, map);
    remapSlots(a.keys, map);
    for (auto& marker : a.markers) marker.tick = map(marker.tick);
    for (auto& [owner, lanes] : a.automation) {
        for (auto& lane : lanes) remapPoints(lane.points, map);
    }
    a.sections[sectionIndex].lengthTicks = newLength;
}

// Cuts blocks and clips at the edges of [s, e) until nothing crosses them. An item that a cut
// leaves whole is passed over, and the number of cuts is bounded, so the passes always end.
void cutAtEdges(Arrangement& a, double s, double e) {
    const auto crossing = [&](double start, double end) -> std::optional<double> {
        // An item spanning both edges is cut at s first, and its right half then qualifies for the
        // cut at e. For the range 1000 to 2000, a block from 500 to 2500 ends up as 500–1000,
        // 1000–2000 and 2000–2500.
        if (start < s && s < end) return s;
        if (s <= start && start < e && e < end) return e;
        return std::nullopt;
    };
    size_t items = 0;
    for (const auto& track : a.tracks) items += track.blocks.size();
    for (const auto& track : a.audioTracks) items += track.clips.size();
    // Two edges allow at most two cuts for an original item, so this budget covers them all.
    size_t cutsLeft = 2 * items;
    bool cut = true;
    while (cut && cutsLeft > 0) {
        cut = false;
        for (auto& track : a.tracks) {
            size_t i = 0;
            while (i < track.blocks.size() && cutsLeft > 0) {
                const Block& block = track.blocks[i];
                const auto at = crossing(block.startTick, block.endTick());
                if (at && splitBlockAt(track, i, *at)) {
                    cut = true;
                    --cutsLeft;
                    // The index stays where it is because the split has re-sorted the list and a
                    // different block may now be at i. Blocks sorted to an earlier place are
                    // picked up by the next outer pass.
                    continue;
                }
                ++i;
            }
        }
        for (auto& track : a.audioTracks) {
            size_t i = 0;
            while (i < track.clips.size() && cutsLeft > 0) {
                const AudioClip& clip = track.clips[i];
                const double end = a.clipEndTick(clip);
                // A clip whose end does not lie after its start has nothing to cut and is skipped.
                const auto at = end > clip.startTick ? crossing(clip.startTick, end) : std::nullopt;
                if (at && splitClipAt(track, i, *at, a.tempos)) {
                    cut = true;
                    --cutsLeft;
                    continue;
                }
                ++i;
            }
        }
    }
}

void moveContent(Arrangement& a, double s, double e, double delta) {
    // Once the edges are cut, testing the start alone decides what moves. Chords are not cut and
    // go by their start as well; tempo changes, time signatures, keys, markers and automation stay
    // in place.
    cutAtEdges(a, s, e);
    const auto inside = [&](double start) { return s <= start && start < e; };
    for (auto& track : a.tracks) {
        for (auto& block : track.blocks) {
            if (inside(block.startTick)) block.startTick += delta;
        }
        // Shifted blocks may have passed others, so the order by start has to be restored.
        block_edit::sortByStart(track.blocks);
    }
    for (auto& chord : a.chords) {
        if (inside(chord.startTick)) chord.startTick += delta;
    }
    for (auto& track : a.audioTracks) {
        for (auto& clip : track.clips) {
            if (inside(clip.startTick)) clip.startTick += delta;
        }
        block_edit::sortByStart(track.clips);
    }
}

// ["A", "B"]: the names as a list literal, quotes and backslashes escaped.
std::string nameListLiteral(const std::vector<SectionMarker>& sections) {
    std::string text = "[";
    for (size_t i = 0; i < sections.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"';
        // Line breaks and tabs are escaped too, so the list stays on one line of the log.
        for (char c : sections[i].name) {
            switch (c) {
                case '"': text += "\\\""; break;
                case '\\': text += "\\\\"; break;
                case '\n': text += "\\n"; break;
                case '\r': text += "\\r"; break;
                case '\t': text += "\\t"; break;
                default: text += c;
            }
        }
        text += '"';
    }
    return text + "]";
}

}  // namespace section_content_detail

bool Arranger::setSectionLength(const std::string& name, double newLengthBars, bool moveContent) {
    const std::string trimmedName = unicode::trimmed(name);
    const auto& sections = arrangement_.sections;
    const auto index = section_support::indexByName(sections, trimmedName);
    if (!index) {
        Logger::warn("[setSectionLength] 未找到结构段：" + trimmedName + "，现有：" +
                     section_content_detail::nameListLiteral(sections));
        return false;
    }
    if (!std::isfinite(newLengthBars)) return false;
    const auto& signatures = arrangement_.timeSignatures;
    const double start = sections[*index].startTick;
    const double bars = std::max(newLengthBars, 1.0);
    // The end is found by going from the start to bars, adding the count and converting back, so
    // signature changes within the section are taken into account. A section at bar 4 with 2 bars
    // ends at the tick of bar 6.
    const double end = AppConstants::barToTick(AppConstants::tickToBar(start, signatures) + bars, signatures);
    return resizeSection(sections[*index].id.string(), end - start > 1 ? end - start : 1, moveContent);
}

bool Arranger::resizeSection(const std::string& id, double newLengthTicks, bool moveContent) {
    const auto index = section_support::indexByID(arrangement_.sections, id);
    if (!index || !std::isfinite(newLengthTicks)) return false;
    const double length = std::max(newLengthTicks, 1.0);
    // A difference of up to half a tick counts as already done: the call succeeds without an undo
    // step or notification.
    if (std::abs(length - arrangement_.sections[*index].lengthTicks) <= 0.5) return true;
    sectionEdit("resizeSection(id:newLengthTicks:moveContent:)", false, [&](Arrangement& a) {
        if (moveContent) {
            section_content_detail::applyLinkedResize(a, *index, length);
        } else {
            a.sections[*index].lengthTicks = length;
        }
    });
    return true;
}

bool Arranger::moveSection(const std::string& id, double toTick, bool moveContent) {
    const auto index = section_support::indexByID(arrangement_.sections, id);
    if (!index || !std::isfinite(toTick) || toTick < 0) return false;
    const SectionMarker& section = arrangement_.sections[*index];
    if (std::abs(toTick - section.startTick) <= 0.5) return true;
    // Both edges are copied because the edit below changes the section that `section` refers to.
    const double s = section.startTick;
    const double e = section.endTick();
    sectionEdit("moveSection(id:toTick:moveContent:)", true, [&](Arrangement& a) {
        // The index remains valid throughout this change, since sectionEdit sorts the sections in
        // a separate step afterwards. A move to an earlier tick gives a negative delta.
        if (moveContent) section_content_detail::moveContent(a, s, e, toTick - s);
        a.sections[*index].startTick = toTick;
    });
    return true;
}

}  // namespace qarn
