/*
 * Changes one audio clip at a time, found by the text of its ids, and renames clips and audio
 * tracks. The setters first make sure the clip exists, so that a wrong id starts no mutation, then
 * find it again inside the mutateAudioTrack callback, because the edit has to go to the track
 * handed in there. Numbers are brought into range before they are stored, with not a number
 * handled by itself since min, max and clamp let it through. Both trim setters also pass their
 * change on to the clip's pitch edit.
 */
#include <algorithm>
#include <cmath>

#include "arranger/Arranger.h"
#include "audio/sources/WaveformExtractor.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn {

namespace audio_clips_detail {

// At least this much material stays after a trim start.
constexpr double minimumTail = 0.05;
// In seconds. Lengths closer than this count as equal, so rounding in the subtractions does not
// leave a full-length clip marked as trimmed.
constexpr double untrimTolerance = 0.000001;

// A clip of `track` by identifier text; const or not as the track is.
template <class Item> auto findClip(Item& track, std::string_view clipID) -> decltype(&track.clips.front()) {
    // The pointer leads into the track's own list and must not be kept past a change to that list.
    for (auto& clip : track.clips) {
        if (clip.id.string() == clipID) return &clip;
    }
    return nullptr;
}

// Raised to the floor, then lowered to the ceiling; not a number gives the floor.
double floorThenCap(double value, double floor, double ceiling) {
    if (std::isnan(value)) return floor;
    // The order decides when the limits cross: value 7 with floor 5 and ceiling 3 gives 3.
    // std::clamp is undefined for such limits.
    return std::min(std::max(value, floor), ceiling);
}

// Capped first, then raised to 0; not a number (and, with no cap, infinity, which the document
// file cannot hold) gives 0.
double capThenFloor(double value, std::optional<double> cap) {
    if (std::isnan(value)) return 0;
    // Capping before the finite check lets infinity become the cap: with a cap of 3 it gives 3,
    // without one it gives 0.
    if (cap) value = std::min(value, *cap);
    if (!std::isfinite(value)) return 0;
    return std::max(value, 0.0);
}

// The clip setters share one frame: the first audio track with the id, then its clip. Nothing
// happens without both.
const AudioClip* storedClip(const Arrangement& arrangement, std::string_view trackID, std::string_view clipID) {
    for (const auto& track : arrangement.audioTracks) {
        if (track.id.string() == trackID) return findClip(track, clipID);
    }
    return nullptr;
}

bool samePeaks(const CowList<float>& stored, const std::vector<float>& given) {
    // Reads the stored list as a plain vector so both sides compare element by element. A peak
    // that is not a number equals nothing, so it counts as a change.
    const std::vector<float>& items = stored;
    return items == given;
}

}  // namespace audio_clips_detail

void Arranger::setAudioClipParams(std::string_view trackID, std::string_view clipID, bool undo, float gain,
                                  double fadeInSec, double fadeOutSec) {
    // A gain that is not finite is refused: NaN would otherwise pass the clamp as the loudest gain.
    if (!std::isfinite(gain)) return;
    if (!audio_clips_detail::storedClip(arrangement_, trackID, clipID)) return;
    mutateAudioTrack(trackID, undo, [&](AudioTrackItem& track) {
        AudioClip* clip = audio_clips_detail::findClip(track, clipID);
        if (!clip) return;
        clip->gain = std::clamp(gain, AudioClip::gainMinLinear, AudioClip::gainMaxLinear);
        // A trimLength of 0 means the clip is not shortened, so the full duration counts. With a
        // duration of 10 and a trimLength of 4, a fade of 6 is stored as 4.
        const double audible = clip->trimLength > 0 ? clip->trimLength : clip->durationSec;
        // With no known length there is nothing to cap against, and the fades are only kept from
        // going below 0.
        const std::optional<double> cap = audible > 0 ? std::optional<double>(audible) : std::nullopt;
        clip->fadeInSec = audio_clips_detail::capThenFloor(fadeInSec, cap);
        clip->fadeOutSec = audio_clips_detail::capThenFloor(fadeOutSec, cap);
    });
}

void Arranger::setAudioClipHeadTrim(std::string_view trackID, std::string_view clipID, bool undo, double startTick,
                                    double trimStart, double trimLength) {
    if (!audio_clips_detail::storedClip(arrangement_, trackID, clipID)) return;
    mutateAudioTrack(trackID, undo, [&](AudioTrackItem& track) {
        AudioClip* clip = audio_clips_detail::findClip(track, clipID);
        if (!clip) return;
        using audio_clips_detail::minimumTail;
        const double dur = std::max(clip->durationSec, 0.0);
        const double src = std::max(clip->sourceStartSec, 0.0);
        const double oldTrimStart = clip->trimStart;
        // The earliest start this trim can reach: the stored start, held between 0 and
        // sourceStartSec. The duration is counted from here, not from the beginning of the source.
        const double low = std::min(std::max(oldTrimStart, 0.0), src);
        // A clip no longer than the minimum tail gets high equal to low, so its start cannot move
        // forward.
        const double high = dur - minimumTail > 0 ? low + dur - minimumTail : low;
        const double newTrimStart = audio_clips_detail::floorThenCap(trimStart, low, high);
        // Measured from low because dur is. With low 2 and a duration of 10, a start of 5 gives
        // delta 3 and leaves 7 seconds, so a requested length of 20 becomes 7.
        const double delta = newTrimStart - low;
        const double remaining = std::max(dur - delta, 0.0);
        const double newLength = std::min(std::isnan(trimLength) ? 0.0 : std::max(trimLength, 0.0), remaining);
        // Only the head trim moves the clip on the timeline; a start that is negative or not a
        // number lands on tick 0.
        clip->startTick = std::isnan(startTick) ? 0 : std::max(startTick, 0.0);
        clip->trimStart = newTrimStart;
        const bool untrimmed = std::abs(delta) < audio_clips_detail::untrimTolerance &&
                               std::abs(newLength - dur) < audio_clips_detail::untrimTolerance;
        // 0 is the stored form of an untrimmed clip, the same reading setAudioClipParams uses for
        // its fade cap.
        clip->trimLength = untrimmed ? 0 : newLength;
        if (clip->pitchEdit) {
            // The shift is taken from the start stored before this call, not from low, since the
            // two differ when the old start lay out of range. The pitch edit gets a real length
            // even where trimLength is stored as 0.
            clip->pitchEdit = clip->pitchEdit->shifted(newTrimStart - oldTrimStart, untrimmed ? dur : newLength);
        }
    });
}

void Arranger::setAudioClipTrim(std::string_view trackID, std::string_view clipID, bool undo, double trimStart,
                                double trimLength) {
    if (!audio_clips_detail::storedClip(arrangement_, trackID, clipID)) return;
    mutateAudioTrack(trackID, undo, [&](AudioTrackItem& track) {
        AudioClip* clip = audio_clips_detail::findClip(track, clipID);
        if (!clip) return;
        const double dur = clip->durationSec;
        // Here the start is counted from 0 and startTick stays put. With a duration of 10, a start
        // of 9.99 becomes 9.95, and a length of 1 then shrinks to the 0.05 that remains.
        const double high = std::max(dur - audio_clips_detail::minimumTail, 0.0);
        const double oldTrimStart = clip->trimStart;
        const double newTrimStart = audio_clips_detail::floorThenCap(trimStart, 0, high);
        const double remaining = std::max(dur - newTrimStart, 0.0);
        const double newLength = audio_clips_detail::floorThenCap(trimLength, 0, remaining);
        clip->trimStart = newTrimStart;
        clip->trimLength = newLength;
        if (clip->pitchEdit) {
            // A length of 0 stands for the rest of the clip, so the pitch edit is given what
            // remains after the new start.
            clip->pitchEdit = clip->pitchEdit->shifted(newTrimStart - oldTrimStart,
                                                       newLength > 0 ? newLength : remaining);
        }
    });
}

void Arranger::setAudioClipPitchEdit(std::string_view trackID, std::string_view clipID, bool undo,
                                     const std::optional<AudioClipPitchEdit>& edit) {
    if (!audio_clips_detail::storedClip(arrangement_, trackID, clipID)) return;
    std::optional<AudioClipPitchEdit> stored;
    if (edit) {
        // Three outcomes: an edit with changes is stored whole, one that only differs from the
        // default key or mode keeps just key, mode and assetKey, and anything else clears the
        // stored edit.
        if (edit->hasEdits()) {
            stored = edit;
        } else if (edit->key != AudioClipPitchEdit::defaultKey || edit->isMajor != AudioClipPitchEdit::defaultIsMajor) {
            stored = AudioClipPitchEdit({}, edit->key, edit->isMajor, edit->assetKey);
        }
    }
    mutateAudioTrack(trackID, undo, [&](AudioTrackItem& track) {
        if (AudioClip* clip = audio_clips_detail::findClip(track, clipID)) clip->pitchEdit = stored;
    });
}

void Arranger::setAudioClipWaveform(std::string_view trackID, std::string_view clipID,
                                    const WaveformExtractor::Peaks& peaks) {
    const AudioClip* storedClip = audio_clips_detail::storedClip(arrangement_, trackID, clipID);
    if (!storedClip) return;
    // Peaks equal to the stored ones end here, so extracting the same audio again does not touch
    // the document.
    if (audio_clips_detail::samePeaks(storedClip->waveformMax, peaks.maxL) &&
        audio_clips_detail::samePeaks(storedClip->waveformMin, peaks.minL) &&
        audio_clips_detail::samePeaks(storedClip->waveformRightMax, peaks.maxR) &&
        audio_clips_detail::samePeaks(storedClip->waveformRightMin, peaks.minR)) {
        return;
    }
    mutateAudioTrack(trackID, false, [&](AudioTrackItem& track) {
        AudioClip* clip = audio_clips_detail::findClip(track, clipID);
        if (!clip) return;
        clip->waveformMax = peaks.maxL;
        clip->waveformMin = peaks.minL;
        // Mono peaks leave the right lists as they were.
        if (!peaks.maxR.empty()) {
            clip->waveformRightMax = peaks.maxR;
            clip->waveformRightMin = peaks.minR;
        }
    });
}

void Arranger::setAudioClipPlaybackRate(std::string_view trackID, std::string_view clipID, double rate) {
    const auto index = audioTrackIndex(trackID);
    if (!index || arrangement_.audioTracks[*index].clips.empty()) return;
    // The document file cannot hold a rate that is not finite, and NaN would pass the clamp.
    if (!std::isfinite(rate)) return;
    const double clamped = std::clamp(rate, 0.5, 2.0);
    const AudioClip* clip = audio_clips_detail::findClip(arrangement_.audioTracks[*index], clipID);
    // Compared after clamping, so asking for 3 when 2 is already stored changes nothing.
    if (!clip || clip->playbackRate == clamped) return;
    mutateAudioTrack(trackID, true, [&](AudioTrackItem& track) {
        if (AudioClip* target = audio_clips_detail::findClip(track, clipID)) target->playbackRate = clamped;
    });
}

bool Arranger::renameAudioClip(std::string_view clipID, std::string_view name) {
    std::string trimmedName = RecordName::cleaned(name);
    for (const auto& track : arrangement_.audioTracks) {
        // Only the clip id is given, so the tracks are searched in order and the first one holding
        // it is used.
        if (!audio_clips_detail::findClip(track, clipID)) continue;
        // A name that is empty after RecordName::cleaned removes the clip's name and still counts
        // as success; renameAudioTrack refuses one instead.
        const std::optional<std::string> stored = trimmedName.empty() ? std::nullopt
                                                                      : std::optional<std::string>(trimmedName);
        mutateAudioTrack(track.id.string(), true, [&](AudioTrackItem& item) {
            if (AudioClip* clip = audio_clips_detail::findClip(item, clipID)) clip->name = stored;
        });
        // Returns at once, because the mutation may have replaced the list this loop walks.
        return true;
    }
    return false;
}

bool Arranger::renameAudioTrack(std::string_view trackID, std::string_view name) {
    std::string trimmedName = RecordName::cleaned(name);
    const auto index = audioTrackIndex(trackID);
    if (trimmedName.empty() || !index) return false;
    // The name is already in place, so this reports success without a mutation.
    if (arrangement_.audioTracks[*index].name == trimmedName) return true;
    mutateAudioTrack(trackID, true, [&](AudioTrackItem& track) { track.name = trimmedName; });
    return true;
}

}  // namespace qarn
