/*
 * Brings audio clips into the arrangement, as a new track, on an existing one, as a recording or
 * as a duplicate, and also relinks a clip's asset and sets a track's monitor mode. Clips handed in
 * go through admittedClip before recordUndo, so a refused one leaves neither a change nor an undo
 * step. Each clip edit then records undo, writes through assign, notifies and stamps. Positions
 * looked up at the start stay good because nothing reorders the lists before they are used.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "arranger/Arranger.h"
#include "audio/playback/LoopRecordMath.h"
#include "model/document/AppConstants.h"
#include "model/document/RecordName.h"
#include "storage/AssetResolver.h"

namespace qarn {

namespace audio_tracks_detail {

constexpr const char* addWithClipLabel = "addAudioTrackWithClip(name:clip:)";
constexpr const char* addClipLabel = "addAudioClipToTrack(trackID:clip:)";
constexpr const char* placeRecordedLabel = "placeRecordedAudioClip(trackID:clip:desiredStartTick:)";
constexpr const char* relinkLabel = "relinkAudioClipAsset(trackID:clipID:to:)";
constexpr const char* duplicateLabel = "duplicateAudioClip(trackID:clipID:toBar:)";
constexpr const char* monitorModeLabel = "setAudioTrackMonitorMode(trackID:mode:)";

// A clip handed in from outside: numbers that are not finite cannot be saved or played, so the
// clip is refused; a start before the song's begins at tick 0.
std::optional<AudioClip> admittedClip(AudioClip clip) {
    // The gain is widened to double so that one loop can check all the numbers.
    const double numbers[] = {clip.startTick,  clip.durationSec,    clip.trimStart,
                              clip.trimLength, clip.playbackRate,   clip.fadeInSec,
                              clip.fadeOutSec, clip.sourceStartSec, static_cast<double>(clip.gain)};
    for (double value : numbers) {
        if (!std::isfinite(value)) return std::nullopt;
    }
    if (clip.startTick < 0) clip.startTick = 0;
    return clip;
}

// Gives a position instead of a pointer, so callers can apply it to the arrangement that assign
// hands them.
std::optional<size_t> clipIndexIn(const AudioTrackItem& track, std::string_view clipID) {
    for (size_t i = 0; i < track.clips.size(); ++i) {
        if (track.clips[i].id.string() == clipID) return i;
    }
    return std::nullopt;
}

}  // namespace audio_tracks_detail

std::vector<std::pair<double, double>> Arranger::occupiedClipSpans(const std::vector<AudioClip>& clips) const {
    std::vector<std::pair<double, double>> spans;
    spans.reserve(clips.size());
    // Pairs of start and end tick in the order of the clips. The end is asked of the arrangement
    // because a clip stores its length in seconds, not ticks.
    for (const auto& clip : clips) spans.emplace_back(clip.startTick, arrangement_.clipEndTick(clip));
    return spans;
}

std::optional<size_t> Arranger::audioClipIndex(size_t audioTrackIndex, std::string_view clipID) const {
    if (audioTrackIndex >= arrangement_.audioTracks.size()) return std::nullopt;
    return audio_tracks_detail::clipIndexIn(arrangement_.audioTracks[audioTrackIndex], clipID);
}

void Arranger::addAudioTrackWithClip(const std::string& name, const AudioClip& clip) {
    using namespace audio_tracks_detail;
    auto admitted = admittedClip(clip);
    if (!admitted) return;
    recordUndo(addWithClipLabel);
    // Built aside and appended whole, so the arrangement never holds the track without its clip.
    AudioTrackItem track;
    track.name = RecordName::cleaned(name);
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
    // The clip goes to the end of the list at its own start tick; finding free room and sorting by
    // start is left to placeRecordedAudioClip.
    assign([&](Arrangement& a) { a.audioTracks[*index].clips.push_back(std::move(*admitted)); });
    notifyMutation(addClipLabel);
    stampModified();
}

bool Arranger::placeRecordedAudioClip(const std::string& trackID, const AudioClip& clip, double desiredStartTick) {
    using namespace audio_tracks_detail;
    const auto index = audioTrackIndex(trackID);
    // Checked here because the wanted tick goes into nextFreeStart before admittedClip sees any
    // number.
    if (!index || !std::isfinite(desiredStartTick)) return false;
    AudioClip placed = clip;
    // Replaces the clip's own startTick ahead of the admission check, so whatever start the
    // recording carried does not matter, while its other numbers still can refuse it.
    placed.startTick = LoopRecordMath::nextFreeStart(desiredStartTick,
                                                     occupiedClipSpans(arrangement_.audioTracks[*index].clips));
    auto admitted = admittedClip(std::move(placed));
    if (!admitted) return false;
    recordUndo(placeRecordedLabel);
    assign([&](Arrangement& a) { a.audioTracks[*index].clips.push_back(std::move(*admitted)); });
    assign([&](Arrangement& a) {
        auto& clips = a.audioTracks[*index].clips;
        // Clips at 0 and 1920 with a new one at 960 end as 0, 960, 1920. The stable sort keeps
        // clips with equal starts in their previous order, the new one last.
        std::stable_sort(clips.begin(), clips.end(),
                         [](const AudioClip& x, const AudioClip& y) { return x.startTick < y.startTick; });
    });
    notifyMutation(placeRecordedLabel);
    stampModified();
    return true;
}

bool Arranger::relinkAudioClipAsset(const std::string& trackID, const std::string& clipID, const ClipAssetRef& to) {
    using namespace audio_tracks_detail;
    const auto index = audioTrackIndex(trackID);
    // Stays empty when either the track or the clip is missing, so the single check below covers
    // both.
    const auto clip = index ? audioClipIndex(*index, clipID) : std::nullopt;
    if (!clip) return false;
    recordUndo(relinkLabel);
    assign([&](Arrangement& a) { a.audioTracks[*index].clips[*clip].setAsset(to); });
    // Remembered answers about which assets exist are dropped before the notification, so that
    // whoever reacts to it looks afresh.
    AssetResolver::invalidateExistenceCache();
    notifyMutation(relinkLabel);
    stampModified();
    return true;
}

bool Arranger::duplicateAudioClip(const std::string& trackID, const std::string& clipID, double toBar) {
    using namespace audio_tracks_detail;
    const auto index = audioTrackIndex(trackID);
    const auto clip = index ? audioClipIndex(*index, clipID) : std::nullopt;
    // Not a number counts as bar 0 like a negative bar; an endless one has no tick to land on.
    if (!clip || toBar == std::numeric_limits<double>::infinity()) return false;
    // A bar of -2 counts as 0, and so does negative infinity; a fractional bar is kept as it is.
    const double bar = std::isnan(toBar) ? 0 : std::max(toBar, 0.0);
    AudioClip copy = arrangement_.audioTracks[*index].clips[*clip];
    // The copy needs an id of its own: look-ups return the first clip that matches, so with a
    // shared id the duplicate could not be reached.
    copy.id = UUID::random();
    // The time signatures go in because bars can differ in length, so a bar number alone does not
    // fix a tick.
    copy.startTick = AppConstants::barToTick(bar, arrangement_.timeSignatures);
    recordUndo(duplicateLabel);
    assign([&](Arrangement& a) { a.audioTracks[*index].clips.push_back(std::move(copy)); });
    notifyMutation(duplicateLabel);
    stampModified();
    return true;
}

void Arranger::setAudioTrackMonitorMode(const std::string& trackID, const std::string& mode) {
    const auto index = audioTrackIndex(trackID);
    if (!index) return;
    // Stored as given, with no undo step and no modified stamp, unlike the clip edits above.
    assign([&](Arrangement& a) { a.audioTracks[*index].monitorMode = mode; });
    notifyMutation(audio_tracks_detail::monitorModeLabel);
}

}  // namespace qarn
