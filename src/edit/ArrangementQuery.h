#pragma once
// Loose track references from tool arguments (an identifier in any case, a track number as the
// user sees it, or a name) resolved to the canonical identifier text of one track, candidate
// labels for a reference that does not resolve, and readable labels for turn summaries.
//
// Top-level tracks are those without an aggregate parent; the track number is the 1-based
// position among them. Layers of layered tracks have no number. Everything that numbers or counts
// tracks for the assistant (its commands, streamed writes, placeholders, answers and contexts)
// numbers them through `numberedTracks`, so that a number means the same track everywhere.
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/TrackSoundNaming.h"
#include "model/document/AudioTrackItem.h"
#include "model/document/Track.h"

namespace qarn::ArrangementQuery {

// The positions in `tracks` of the numbered (top-level) tracks: track n is at [n - 1].
std::vector<size_t> numberedTracks(const TrackList& tracks);

std::vector<Track> topLevelTracks(const TrackList& tracks);

// Trimmed; then an identifier (any letter case), a track number ("0" means track 1, with a
// warning), or a name (sound or custom name, any letter case) shared by no other track.
std::optional<std::string> resolveTrackID(std::string_view reference, const TrackList& tracks,
                                          const TrackSoundNaming& naming = *TrackSoundNaming::shared());

// Exact text only: an identifier of a MIDI or audio track; a number counting top-level MIDI
// tracks and then audio tracks (0 the first of them); a MIDI track name; an audio track name.
std::optional<std::string> resolveTrackID(std::string_view reference, const TrackList& midiTracks,
                                          const std::vector<AudioTrackItem>& audioTracks,
                                          const TrackSoundNaming& naming = *TrackSoundNaming::shared());

// What the assistant's commands take for a track of any kind, as its contexts number and name
// them: a MIDI track as the first form finds it; else an audio track by identifier (any letter
// case), by number (counted after the top-level MIDI tracks) or by a name (any letter case) that
// no other audio track bears.
std::optional<std::string> resolveAnyTrackID(std::string_view reference, const TrackList& midiTracks,
                                             const std::vector<AudioTrackItem>& audioTracks,
                                             const TrackSoundNaming& naming = *TrackSoundNaming::shared());

// The position in `tracks` of the track the reference resolves to.
std::optional<size_t> resolveTrackIndex(std::string_view reference, const TrackList& tracks,
                                        const TrackSoundNaming& naming = *TrackSoundNaming::shared());

// The position of the first track whose identifier text equals `id` exactly.
std::optional<size_t> trackIndex(std::string_view id, const TrackList& tracks);

// Labels of the tracks whose names contain the reference or are contained in it: top-level
// tracks as "轨2 Piano", then layers as "层 Pad@轨2"; when nothing matches, the first top-level
// tracks. At most `limit` labels; an empty reference gives none.
std::vector<std::string> trackCandidates(std::string_view reference, const TrackList& tracks, size_t limit,
                                         const TrackSoundNaming& naming = *TrackSoundNaming::shared());

// Identifier text and track number of each top-level track to "Piano(轨2)"; identifier text of
// each layer to "层Pad@轨2".
std::map<std::string, std::string> trackNameMap(const TrackList& tracks,
                                                const TrackSoundNaming& naming = *TrackSoundNaming::shared());
// With the audio tracks too: identifier text and number of each to "Loop(轨5)".
std::map<std::string, std::string> trackNameMap(const TrackList& tracks, const std::vector<AudioTrackItem>& audioTracks,
                                                const TrackSoundNaming& naming = *TrackSoundNaming::shared());

// The track number of the track with this identifier text (exact), when it is top-level.
std::optional<size_t> trackNumber(std::string_view id, const TrackList& tracks);

// What a command's "track" takes to reach this track and no other: its number; for a layer, which
// has none, its name when that name resolves to it, else its identifier.
std::string commandReference(const Track& track, const TrackList& tracks,
                             const TrackSoundNaming& naming = *TrackSoundNaming::shared());

}  // namespace qarn::ArrangementQuery
