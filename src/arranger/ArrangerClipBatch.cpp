/*
 * Splits, moves and duplicates audio clips, one at a time or as a selection across tracks. Each
 * public edit checks its input, records one undo step, changes the clips, and then notifies and
 * stamps once, however many clips it touched. splitAudioClipCore does the actual cut without undo
 * or notice, so that a batch can repeat it under a single step. Clips are addressed by id from
 * outside and by position inside; positions go stale whenever a list is changed or sorted.
 */
#include <algorithm>
#include <cmath>
#include <utility>

#include "arranger/Arranger.h"
#include "arranger/BlockEditMath.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace arranger_clip_batch_detail {

// The first clip with the identifier: (audio track index, clip index), over the tracks in order.
std::optional<std::pair<size_t, size_t>> findClip(const Arrangement& a, const std::string& clipID) {
    for (size_t t = 0; t < a.audioTracks.size(); ++t) {
        const auto& clips = a.audioTracks[t].clips;
        for (size_t c = 0; c < clips.size(); ++c) {
            if (clips[c].id.string() == clipID) return std::make_pair(t, c);
        }
    }
    return std::nullopt;
}

bool barInsideClip(const Arrangement& a, const AudioClip& clip, double atBar) {
    // Written as a negated comparison so that a duration that is not a number is refused too.
    if (!(clip.durationSec > 0)) return false;
    const double startBar = AppConstants::tickToBar(clip.startTick, a.timeSignatures);
    const double endBar = AppConstants::tickToBar(a.clipEndTick(clip), a.timeSignatures);
    // Both edges are excluded, since a cut there would leave one part without length.
    return startBar < atBar && atBar < endBar;
}

}  // namespace arranger_clip_batch_detail

// Cuts one clip in two and returns the id of the right part, or nothing, with the arrangement
// unchanged, when the cut is refused. The left part keeps the clip's id and start. The caller
// records undo and sends the notice.
std::optional<UUID> Arranger::splitAudioClipCore(size_t trackIndex, size_t clipIndex, double splitTick) {
    if (trackIndex >= arrangement_.audioTracks.size() ||
        clipIndex >= arrangement_.audioTracks[trackIndex].clips.size()) {
        return std::nullopt;
    }
    // A reference into the live arrangement. The right part must be built completely from it
    // before the assign below shortens the same clip.
    const AudioClip& clip = arrangement_.audioTracks[trackIndex].clips[clipIndex];
    const double d = clip.durationSec;
    const double rate = clip.playbackRate;
    if (!(d > 0) || !(rate > 0) || !std::isfinite(rate)) return std::nullopt;
    // Timeline seconds played at `rate` cover `rate` times as many seconds of the source.
    const auto& tempos = arrangement_.tempos;
    // The offset is in seconds of the source: a cut 2 timeline seconds into a clip at rate 1.5
    // gives 3.
    const double offset =
        (AppConstants::tickToSec(splitTick, tempos) - AppConstants::tickToSec(clip.startTick, tempos)) * rate;
    // A cut at or past the end of what plays would leave a right part of trimmed-out audio.
    const double audible = std::min(d, clip.audibleFileSec());
    if (!(offset > 0 && offset < audible)) return std::nullopt;
    // The share of the duration on the left side, used to divide the waveform data. An offset of 3
    // in a clip of 12 seconds gives 0.25.
    const double fraction = offset / d;

    AudioClip right(clip.asset(), splitTick, d - offset);
    right.name = clip.name;
    // The right part reads the same asset from further in: a trim start of 1 and an offset of 3
    // make 4.
    right.trimStart = clip.trimStart + offset;
    right.sourceStartSec = right.trimStart;
    // What was audible is divided between the parts. With 10 audible seconds and an offset of 3,
    // the left gets 3 and the right 7.
    right.trimLength = std::max(0.0, clip.audibleFileSec() - offset);
    right.playbackRate = rate;
    right.gain = clip.gain;
    // The cut itself gets no fade, so the sound runs on across it. The right part takes over the
    // fade-out, and the left keeps the fade-in.
    right.fadeInSec = 0;
    right.fadeOutSec = clip.fadeOutSec;
    right.waveformMax = rightBuckets(clip.waveformMax, fraction);
    right.waveformMin = rightBuckets(clip.waveformMin, fraction);
    right.waveformRightMax = rightBuckets(clip.waveformRightMax, fraction);
    right.waveformRightMin = rightBuckets(clip.waveformRightMin, fraction);
    // Saved now because the clip is moved into the list below.
    const UUID rightID = right.id;

    assign([&](Arrangement& a) {
        auto& clips = a.audioTracks[trackIndex].clips;
        // All changes to the left part have to be finished before push_back, which may reallocate
        // the list and leave this reference dangling.
        AudioClip& left = clips[clipIndex];
        left.durationSec = offset;
        left.trimLength = offset;
        left.fadeOutSec = 0;
        left.waveformMax = leftBuckets(left.waveformMax, fraction);
        left.waveformMin = leftBuckets(left.waveformMin, fraction);
        left.waveformRightMax = leftBuckets(left.waveformRightMax, fraction);
        left.waveformRightMin = leftBuckets(left.waveformRightMin, fraction);
        clips.push_back(std::move(right));
        // The right part was appended at the end, so the list needs sorting again.
        block_edit::sortByStart(clips);
    });
    return rightID;
}

std::optional<UUID> Arranger::splitAudioClip(const std::string& trackID, const std::string& clipID, double atBar) {
    if (!std::isfinite(atBar)) return std::nullopt;
    const auto t = audioTrackIndex(trackID);
    if (!t) return std::nullopt;
    const auto& clips = arrangement_.audioTracks[*t].clips;
    const auto it = std::find_if(clips.begin(), clips.end(),
                                 [&](const AudioClip& c) { return c.id.string() == clipID; });
    if (it == clips.end()) return std::nullopt;
    // Tested before the undo step is recorded, so a bar outside the clip leaves the history alone.
    if (!arranger_clip_batch_detail::barInsideClip(arrangement_, *it, atBar)) return std::nullopt;
    const auto clipIndex = static_cast<size_t>(it - clips.begin());
    const double splitTick = AppConstants::barToTick(atBar, arrangement_.timeSignatures);

    const std::string label = "splitAudioClip(trackID:clipID:atBar:)";
    recordUndo(label);
    splitAudioClipCore(*t, clipIndex, splitTick);
    notifyMutation(label);
    stampModified();
    for (const auto& clip : arrangement_.audioTracks[*t].clips) {
        if (clip.startTick == splitTick) return clip.id;
    }
    return std::nullopt;
}

int64_t Arranger::splitAudioClips(const std::vector<std::string>& clipIDs, double atBar) {
    if (!std::isfinite(atBar)) return 0;
    const double splitTick = AppConstants::barToTick(atBar, arrangement_.timeSignatures);
    std::vector<std::string> candidates;
    // The first pass only collects ids that can be cut here, so no undo step is made if there are
    // none. Unknown ids are skipped.
    for (const auto& id : clipIDs) {
        const auto found = arranger_clip_batch_detail::findClip(arrangement_, id);
        if (!found) continue;
        const AudioClip& clip = arrangement_.audioTracks[found->first].clips[found->second];
        if (arranger_clip_batch_detail::barInsideClip(arrangement_, clip, atBar)) candidates.push_back(id);
    }
    if (candidates.empty()) return 0;

    const std::string label = "splitAudioClips(clipIDs:atBar:)";
    recordUndo(label);
    int64_t attempts = 0;
    for (const auto& id : candidates) {
        // Looked up again for each cut, because the previous one added a clip and sorted the list,
        // which can shift positions.
        const auto found = arranger_clip_batch_detail::findClip(arrangement_, id);
        if (!found) continue;
        splitAudioClipCore(found->first, found->second, splitTick);
        // Counts the cuts tried, including any that the core turned down.
        ++attempts;
    }
    notifyMutation(label);
    stampModified();
    return attempts;
}

void Arranger::moveAudioClips(const std::set<std::string>& ids, double byDeltaBars, int64_t deltaTrackIndices) {
    // A move by nothing is dropped before undo. A shift that is not finite would spoil the start
    // ticks.
    if (ids.empty() || (byDeltaBars == 0 && deltaTrackIndices == 0) || !std::isfinite(byDeltaBars)) return;
    const std::string label = "moveAudioClips(ids:byDeltaBars:deltaTrackIndices:)";
    recordUndo(label);
    const size_t n = arrangement_.audioTracks.size();
    std::vector<std::pair<size_t, AudioClip>> taken;
    // All selected clips are lifted out before any is put down. If they were placed during this
    // loop, a clip moved from row 0 to row 1 would be picked up again at row 1 and travel too far.
    for (size_t row = 0; row < n; ++row) {
        const auto& clips = arrangement_.audioTracks[row].clips;
        const bool any = std::any_of(clips.begin(), clips.end(),
                                     [&](const AudioClip& c) { return ids.count(c.id.string()) > 0; });
        if (!any) continue;
        // The target is later used as an index without another check, so it has to stay below n.
        const size_t target = block_edit::clampedRow(row, deltaTrackIndices, n);
        assign([&](Arrangement& a) {
            auto& list = a.audioTracks[row].clips;
            std::vector<AudioClip> kept;
            for (auto& clip : list) {
                if (ids.count(clip.id.string()) > 0) {
                    taken.emplace_back(target, std::move(clip));
                } else {
                    kept.push_back(std::move(clip));
                }
            }
            list = std::move(kept);
        });
    }
    if (!taken.empty()) {
        assign([&](Arrangement& a) {
            for (auto& [target, clip] : taken) {
                // The shift is worked out for each clip from its own start, since the length of a
                // bar depends on the time signatures.
                clip.startTick = AppConstants::startTickShiftedByBars(clip.startTick, byDeltaBars, a.timeSignatures);
                a.audioTracks[target].clips.push_back(std::move(clip));
            }
        });
    }
    // Moved clips were appended at the end of their target lists.
    sortAllAudioClipsByStartTick();
    notifyMutation(label);
    stampModified();
}

std::vector<std::string> Arranger::duplicateAudioClips(const std::set<std::string>& ids, double byDeltaBars,
                                                       int64_t deltaTrackIndices) {
    // Unlike a move, a shift of zero is accepted here and puts the copies right on top of the
    // originals.
    if (ids.empty() || arrangement_.audioTracks.empty() || !std::isfinite(byDeltaBars)) return {};
    const std::string label = "duplicateAudioClips(ids:byDeltaBars:deltaTrackIndices:)";
    recordUndo(label);
    std::vector<std::string> created;
    const size_t n = arrangement_.audioTracks.size();
    for (size_t row = 0; row < n; ++row) {
        // The selection is copied before anything is added, as the target may be the very list
        // being read.
        std::vector<AudioClip> selected;
        for (const auto& clip : arrangement_.audioTracks[row].clips) {
            if (ids.count(clip.id.string()) > 0) selected.push_back(clip);
        }
        if (selected.empty()) continue;
        const size_t target = block_edit::clampedRow(row, deltaTrackIndices, n);
        for (auto& copy : selected) {
            // Besides keeping ids unique, the new id stops a copy placed on a later row from
            // matching the selection when the loop gets there.
            copy.id = UUID::random();
            copy.startTick = AppConstants::startTickShiftedByBars(copy.startTick, byDeltaBars,
                                                                  arrangement_.timeSignatures);
            // Must be read before the copy is moved into the track.
            created.push_back(copy.id.string());
            assign([&](Arrangement& a) { a.audioTracks[target].clips.push_back(std::move(copy)); });
        }
    }
    sortAllAudioClipsByStartTick();
    notifyMutation(label);
    stampModified();
    return created;
}

}  // namespace qarn
