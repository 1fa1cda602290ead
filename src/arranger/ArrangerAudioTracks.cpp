#include <cmath>
#include <utility>

#include "arranger/Arranger.h"

namespace qarn {

namespace audio_tracks_detail {

constexpr const char* addWithClipLabel = "addAudioTrackWithClip(name:clip:)";
constexpr const char* addClipLabel = "addAudioClipToTrack(trackID:clip:)";

// A clip handed in from outside: numbers that are not finite cannot be saved or played, so the
// clip is refused; a start before the song's begins at tick 0.
std::optional<AudioClip> admittedClip(AudioClip clip) {
    const double numbers[] = {clip.startTick,  clip.durationSec,    clip.trimStart,
                              clip.trimLength, clip.playbackRate,   clip.fadeInSec,
                              clip.fadeOutSec, clip.sourceStartSec, static_cast<double>(clip.gain)};
    for (double value : numbers) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    if (clip.startTick < 0) clip.startTick = 0;
    return clip;
}

}  // namespace audio_tracks_detail

void Arranger::addAudioTrackWithClip(const std::string& name, const AudioClip& clip) {
    using namespace audio_tracks_detail;
    auto admitted = admittedClip(clip);
    if (!admitted) return;
    recordUndo(addWithClipLabel);
    AudioTrackItem track;
    track.name = name;
    track.clips = {std::move(*admitted)};
    assign([&](Arrangement& a) { a.audioTracks.push_back(std::move(track)); });
    notifyMutation(addWithClipLabel);
    stampModified();
}

void Arranger::addAudioClipToTrack(const std::string& trackID, const AudioClip& clip) {
    using namespace audio_tracks_detail;
    const auto index = audioTrackIndex(trackID);
    if (!index) return;
    auto admitted = admittedClip(clip);
    if (!admitted) return;
    recordUndo(addClipLabel);
    assign([&](Arrangement& a) { a.audioTracks[*index].clips.push_back(std::move(*admitted)); });
    notifyMutation(addClipLabel);
    stampModified();
}

}  // namespace qarn
