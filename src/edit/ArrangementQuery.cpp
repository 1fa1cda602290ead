/*
 * Translates between the ways a command can refer to a track (identifier, number or name) and the
 * tracks themselves, and builds the labels that describe them. numberedTracks sets the numbering
 * the rest relies on: top-level tracks count from 1 in list order, layers get no number, and audio
 * tracks continue after the last top-level one. The resolvers try identifiers first, then numbers,
 * then names, and return nothing when a name stays ambiguous. commandReference goes the other way
 * and checks a name by resolving it. Nothing is kept between calls, so numbers hold only until the
 * list changes.
 */
#include "edit/ArrangementQuery.h"

#include <algorithm>

#include "edit/LooseJson.h"
#include "foundation/Logger.h"
#include "platform/Unicode.h"

namespace qarn::ArrangementQuery {

namespace {

// Only the presence of a custom name is tested, so an empty one still wins over the sound name.
std::string displayName(const Track& track, const TrackSoundNaming& naming) {
    return track.customName ? *track.customName : naming.soundName(track);
}

// Substring containment in which an empty text neither contains nor is contained.
bool contains(const std::string& haystack, const std::string& needle) {
    // find reports an empty needle at position 0, so without these tests an unnamed track would
    // match every reference.
    return !haystack.empty() && !needle.empty() && haystack.find(needle) != std::string::npos;
}

// The 1-based number of the top-level track with this identifier, as text, or "?".
std::string parentNumber(const Track& layer, const TrackList& tracks, const std::vector<size_t>& topLevel) {
    // The caller must have checked that aggregateID is set, as it is dereferenced here.
    for (size_t n = 0; n < topLevel.size(); ++n)
        if (tracks[topLevel[n]].id == *layer.aggregateID) return std::to_string(n + 1);
    return "?";
}

std::string topLevelLabel(size_t number, const Track& track, const TrackSoundNaming& naming) {
    return "轨" + std::to_string(number) + " " + displayName(track, naming);
}

// The one track a name means among its matches: the only match, else the only top-level one. A
// preset's layers are often named like instruments, so a layer may bear the name of a track made
// under that name; layers are reached by their identifier or a name of their own. A blank
// reference names no track in particular: it takes no such preference.
const Track* namedTrack(const std::vector<const Track*>& matches, std::string_view reference) {
    if (matches.size() == 1) return matches.front();
    if (reference.empty()) return nullptr;
    const Track* topLevel = nullptr;
    for (const Track* track : matches) {
        if (track->aggregateID) continue;
        // A second top-level match makes the name ambiguous, so none is chosen rather than the
        // first.
        if (topLevel) return nullptr;
        topLevel = track;
    }
    return topLevel;
}

}  // namespace

// Returns positions in the full list: with a top-level track, a layer and another top-level track
// it gives {0, 2}, so track number 2 sits at index 2. Entry n belongs to number n + 1.
std::vector<size_t> numberedTracks(const TrackList& tracks) {
    std::vector<size_t> indices;
    for (size_t i = 0; i < tracks.size(); ++i)
        if (!tracks[i].isAggregateLayer()) indices.push_back(i);
    return indices;
}

std::vector<Track> topLevelTracks(const TrackList& tracks) {
    std::vector<Track> out;
    for (size_t index : numberedTracks(tracks)) out.push_back(tracks[index]);
    return out;
}

std::optional<std::string> resolveTrackID(std::string_view reference, const TrackList& tracks,
                                          const TrackSoundNaming& naming) {
    const std::string trimmed = unicode::trimmed(reference);
    const std::string lowered = unicode::lowercased(trimmed);

    // Identifiers are compared without regard to case, but the stored spelling is returned, so
    // exact comparisons such as trackIndex's succeed with it.
    for (const Track& track : tracks) {
        const std::string id = track.id.string();
        if (unicode::lowercased(id) == lowered) return id;
    }

    const std::vector<size_t> topLevel = numberedTracks(tracks);
    // An in-range number wins over a track that has that number as its name. One out of range
    // falls through to the names, so "808" can still find a track called that. The lower bound is
    // tested first because the cast would turn a negative into a huge value.
    if (const auto n = loose_json::parseInteger(trimmed); n && *n >= 1 && static_cast<uint64_t>(*n) <= topLevel.size())
        return tracks[topLevel[static_cast<size_t>(*n - 1)]].id.string();

    if (trimmed == "0" && !topLevel.empty()) {
        Logger::warn("[ArrangementQuery] track=0 无效，修正为 track=1");
        return tracks[topLevel.front()].id.string();
    }

    std::vector<const Track*> matches;
    for (const Track& track : tracks) {
        // A missing custom name compares as empty text, so a blank reference matches every track
        // without one; namedTrack then accepts it only if a single track matched.
        if (unicode::lowercased(naming.soundName(track)) == lowered ||
            unicode::lowercased(track.customName.value_or("")) == lowered)
            matches.push_back(&track);
    }
    if (const Track* found = namedTrack(matches, lowered)) return found->id.string();
    return std::nullopt;
}

// Compares identifiers and names exactly as given, with no trimming or case folding of its own,
// and searches MIDI tracks before audio tracks.
std::optional<std::string> resolveTrackID(std::string_view reference, const TrackList& midiTracks,
                                          const std::vector<AudioTrackItem>& audioTracks,
                                          const TrackSoundNaming& naming) {
    for (const Track& track : midiTracks)
        if (track.id.string() == reference) return std::string(reference);
    for (const AudioTrackItem& track : audioTracks)
        if (track.id.string() == reference) return std::string(reference);

    // A non-negative number is settled here: out of range returns nothing without trying names,
    // unlike the overload for MIDI tracks alone. A negative one goes on to the names.
    if (const auto n = loose_json::parseInteger(reference); n && *n >= 0) {
        const std::vector<size_t> topLevel = numberedTracks(midiTracks);
        const uint64_t number = static_cast<uint64_t>(*n);
        // Zero stands for the first track there is, MIDI before audio.
        if (number == 0) {
            if (!topLevel.empty()) return midiTracks[topLevel.front()].id.string();
            if (!audioTracks.empty()) return audioTracks.front().id.string();
            return std::nullopt;
        }
        if (number <= topLevel.size()) return midiTracks[topLevel[number - 1]].id.string();
        // With 3 top-level tracks, number 5 becomes audio number 2, at index 1.
        const uint64_t audioNumber = number - topLevel.size();
        if (audioNumber <= audioTracks.size()) return audioTracks[audioNumber - 1].id.string();
        return std::nullopt;
    }

    std::vector<const Track*> midiMatches;
    for (const Track& track : midiTracks) {
        if ((track.customName && *track.customName == reference) || naming.soundName(track) == reference)
            midiMatches.push_back(&track);
    }
    if (const Track* midi = namedTrack(midiMatches, reference)) return midi->id.string();

    const AudioTrackItem* audio = nullptr;
    size_t audioMatches = 0;
    for (const AudioTrackItem& track : audioTracks) {
        if (track.name == reference) {
            audio = &track;
            ++audioMatches;
        }
    }
    // Audio names need not be unique; a shared one resolves to nothing.
    if (audioMatches == 1) return audio->id.string();
    return std::nullopt;
}

// Gives the MIDI resolver the first say, so a MIDI name beats an audio track's identifier or name.
// Only what it leaves unresolved is tried on the audio tracks, with the same trimming and case
// folding.
std::optional<std::string> resolveAnyTrackID(std::string_view reference, const TrackList& midiTracks,
                                             const std::vector<AudioTrackItem>& audioTracks,
                                             const TrackSoundNaming& naming) {
    if (auto midi = resolveTrackID(reference, midiTracks, naming)) return midi;
    const std::string trimmed = unicode::trimmed(reference);
    const std::string lowered = unicode::lowercased(trimmed);
    for (const AudioTrackItem& track : audioTracks)
        if (const std::string id = track.id.string(); unicode::lowercased(id) == lowered) return id;
    if (const auto n = loose_json::parseInteger(trimmed)) {
        const size_t topLevel = numberedTracks(midiTracks).size();
        // The order matters: the subtraction is unsigned and would wrap for a number not above
        // topLevel. With 3 top-level and 2 audio tracks, 4 and 5 pass and 6 does not.
        if (*n > 0 && static_cast<uint64_t>(*n) > topLevel &&
            static_cast<uint64_t>(*n) - topLevel <= audioTracks.size())
            return audioTracks[static_cast<size_t>(static_cast<uint64_t>(*n) - topLevel - 1)].id.string();
    }
    const AudioTrackItem* named = nullptr;
    for (const AudioTrackItem& track : audioTracks) {
        // Skipping a blank reference keeps it from picking an audio track with an empty name.
        if (lowered.empty() || unicode::lowercased(track.name) != lowered) continue;
        if (named) return std::nullopt;
        named = &track;
    }
    if (named) return named->id.string();
    return std::nullopt;
}

// The result indexes the full list, layers included, so it is not the track number less one.
std::optional<size_t> resolveTrackIndex(std::string_view reference, const TrackList& tracks,
                                        const TrackSoundNaming& naming) {
    const auto id = resolveTrackID(reference, tracks, naming);
    if (!id) return std::nullopt;
    return trackIndex(*id, tracks);
}

std::optional<size_t> trackIndex(std::string_view id, const TrackList& tracks) {
    for (size_t i = 0; i < tracks.size(); ++i)
        if (tracks[i].id.string() == id) return i;
    return std::nullopt;
}

// Suggests labels for a reference that may not resolve: matching top-level tracks first, then
// matching layers, at most `limit` in all. A blank reference gets no suggestions.
std::vector<std::string> trackCandidates(std::string_view reference, const TrackList& tracks, size_t limit,
                                         const TrackSoundNaming& naming) {
    std::vector<std::string> labels;
    const std::string needle = unicode::lowercased(unicode::trimmed(reference));
    if (needle.empty() || tracks.empty()) return labels;

    const auto matches = [&](const Track& track) {
        const std::string sound = unicode::lowercased(naming.soundName(track));
        const std::string custom = unicode::lowercased(track.customName.value_or(""));
        // Containment counts both ways: "piano" finds "Grand Piano", and "grand piano left" finds
        // a track named "Piano".
        return contains(sound, needle) || contains(needle, sound) || contains(custom, needle) ||
               contains(needle, custom);
    };

    const std::vector<size_t> topLevel = numberedTracks(tracks);
    for (size_t n = 0; n < topLevel.size() && labels.size() < limit; ++n)
        if (matches(tracks[topLevel[n]])) labels.push_back(topLevelLabel(n + 1, tracks[topLevel[n]], naming));
    bool anyMatched = !labels.empty();
    for (const Track& track : tracks) {
        if (!track.aggregateID || !matches(track)) continue;
        anyMatched = true;
        if (labels.size() < limit)
            labels.push_back("层 " + displayName(track, naming) + "@轨" + parentNumber(track, tracks, topLevel));
    }
    if (anyMatched) return labels;
    // With no match at all, the first top-level tracks are offered instead, so the reader sees
    // what exists.
    for (size_t n = 0; n < topLevel.size() && labels.size() < limit; ++n)
        labels.push_back(topLevelLabel(n + 1, tracks[topLevel[n]], naming));
    return labels;
}

std::map<std::string, std::string> trackNameMap(const TrackList& tracks, const TrackSoundNaming& naming) {
    std::map<std::string, std::string> map;
    const std::vector<size_t> topLevel = numberedTracks(tracks);
    for (size_t n = 0; n < topLevel.size(); ++n) {
        const Track& track = tracks[topLevel[n]];
        const std::string label = displayName(track, naming) + "(轨" + std::to_string(n + 1) + ")";
        map[track.id.string()] = label;
        // The same label is stored under identifier and number, so either form of reference can be
        // looked up. Layers have no number and are entered by identifier alone.
        map[std::to_string(n + 1)] = label;
    }
    for (const Track& track : tracks) {
        if (!track.aggregateID) continue;
        map[track.id.string()] = "层" + displayName(track, naming) + "@轨" + parentNumber(track, tracks, topLevel);
    }
    return map;
}

std::map<std::string, std::string> trackNameMap(const TrackList& tracks, const std::vector<AudioTrackItem>& audioTracks,
                                                const TrackSoundNaming& naming) {
    std::map<std::string, std::string> map = trackNameMap(tracks, naming);
    const size_t topLevel = numberedTracks(tracks).size();
    for (size_t i = 0; i < audioTracks.size(); ++i) {
        // Continues where the top-level tracks end, as the resolvers count: after 3 of them the
        // first audio track is 4, a key the MIDI map has not used.
        const std::string number = std::to_string(topLevel + i + 1);
        const std::string label = audioTracks[i].name + "(轨" + number + ")";
        map[audioTracks[i].id.string()] = label;
        map[number] = label;
    }
    return map;
}

// The inverse of looking up by number; a layer's identifier gives nothing.
std::optional<size_t> trackNumber(std::string_view id, const TrackList& tracks) {
    const std::vector<size_t> topLevel = numberedTracks(tracks);
    for (size_t n = 0; n < topLevel.size(); ++n)
        if (tracks[topLevel[n]].id.string() == id) return n + 1;
    return std::nullopt;
}

// Picks the shortest reference that leads back to this track: its number if it is top-level, else
// its name, else its identifier.
std::string commandReference(const Track& track, const TrackList& tracks, const TrackSoundNaming& naming) {
    const std::string id = track.id.string();
    if (const auto number = trackNumber(id, tracks)) return std::to_string(*number);
    // A name several tracks share, or one that reads as a number, reaches another track or none;
    // commands take an empty reference for none.
    const std::string name = displayName(track, naming);
    // The name is used only if resolving it returns this very track. A layer named "2" in a list
    // with two top-level tracks would resolve to the second of them, so its identifier is
    // returned.
    if (!unicode::trimmed(name).empty() && resolveTrackID(name, tracks, naming) == id) return name;
    return id;
}

}  // namespace qarn::ArrangementQuery
