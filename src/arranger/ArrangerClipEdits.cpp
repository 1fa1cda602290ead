/*
 * Deletes an audio clip, moves it to a bar, or swaps in the result of audio processing. Each
 * method first turns its ids into indices and returns with nothing changed if a lookup or an input
 * fails. After that the order is fixed: record undo, change the arrangement through assign, notify
 * under the same label, stamp the document modified.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "arranger/Arranger.h"
#include "audio/sources/AudioFileProcessor.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace clip_edits_detail {

constexpr const char* removeLabel = "removeAudioClip(trackID:clipID:)";
constexpr const char* moveLabel = "moveAudioClip(trackID:clipID:toBar:)";
constexpr const char* processLabel = "applyAudioFileProcessing(trackID:clipID:result:)";

}  // namespace clip_edits_detail

void Arranger::removeAudioClip(const std::string& trackID, const std::string& clipID) {
    using namespace clip_edits_detail;
    const auto index = audioTrackIndex(trackID);
    if (!index || !audioClipIndex(*index, clipID)) return;
    recordUndo(removeLabel);
    assign([&](Arrangement& a) {
        auto& clips = a.audioTracks[*index].clips;
        // Matches by id and not by the index found above, so a second clip with the same id on
        // this track goes too.
        clips.erase(std::remove_if(clips.begin(), clips.end(),
                                   [&](const AudioClip& clip) { return clip.id.string() == clipID; }),
                    clips.end());
    });
    notifyMutation(removeLabel);
    stampModified();
}

void Arranger::moveAudioClip(const std::string& trackID, const std::string& clipID, double toBar) {
    using namespace clip_edits_detail;
    const auto index = audioTrackIndex(trackID);
    const auto clip = index ? audioClipIndex(*index, clipID) : std::nullopt;
    // A bar that is not finite has no tick to land on.
    if (!clip || !std::isfinite(toBar)) return;
    // Negative bars count as 0: a toBar of -2 gives the tick of bar 0.
    const double target = AppConstants::barToTick(std::max(toBar, 0.0), arrangement_.timeSignatures);
    // A move to the tick the clip already has adds no undo step and no modified stamp.
    if (arrangement_.audioTracks[*index].clips[*clip].startTick == target) return;
    recordUndo(moveLabel);
    assign([&](Arrangement& a) { a.audioTracks[*index].clips[*clip].startTick = target; });
    notifyMutation(moveLabel);
    stampModified();
}

bool Arranger::applyAudioFileProcessing(const std::string& trackID, const std::string& clipID,
                                        const AudioFileProcessor::Result& result) {
    using namespace clip_edits_detail;
    const auto index = audioTrackIndex(trackID);
    const auto clipIndex = index ? audioClipIndex(*index, clipID) : std::nullopt;
    if (!clipIndex || !std::isfinite(result.durationSec)) return false;
    recordUndo(processLabel);
    // The changes gather on a copy that one assign stores at the end; the fields not touched
    // below, such as id and startTick, carry over.
    AudioClip clip = arrangement_.audioTracks[*index].clips[*clipIndex];
    const std::string path = result.url.string();
    clip.setAsset(ClipAssetRef::external(path));
    clip.durationSec = result.durationSec;
    // The old trims are offsets into the previous file and would cut the new one in the wrong
    // place.
    clip.trimStart = 0;
    clip.trimLength = 0;
    if (clip.pitchEdit) {
        AudioClipPitchEdit& edit = *clip.pitchEdit;
        // The notes belong to the previous audio. The edit itself stays only if its key or mode
        // differs from the defaults; otherwise nothing is left worth keeping and it is dropped.
        edit.notes.clear();
        edit.assetKey = ClipAssetRef::external(path).storageDescription();
        if (edit.key == AudioClipPitchEdit::defaultKey && edit.isMajor == AudioClipPitchEdit::defaultIsMajor) {
            clip.pitchEdit = std::nullopt;
        }
    }
    clip.waveformMax = result.peaks.maxL;
    clip.waveformMin = result.peaks.minL;
    // A mono result has no right channel: a stereo clip's old right lists would draw a channel
    // the new file does not have.
    clip.waveformRightMax = result.peaks.maxR;
    clip.waveformRightMin = result.peaks.minR;
    assign([&](Arrangement& a) { a.audioTracks[*index].clips[*clipIndex] = std::move(clip); });
    notifyMutation(processLabel);
    stampModified();
    return true;
}

}  // namespace qarn
