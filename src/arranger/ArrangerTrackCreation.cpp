/*
 * Creates tracks, takes in imported ones, and sets a vocal track's lyrics and render. The custom
 * and vocal tracks are built in full, given a colour and then handed to appendRegistered. The
 * user-style additions, the lyrics and the render record an undo step first and notify both before
 * and after the change. The provisional and import paths record no undo step themselves, so a
 * caller that wants one must do it.
 */
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "arranger/Arranger.h"
#include "audio/sources/VocalSynthLyricsBuilder.h"
#include "edit/ArrangementQuery.h"
#include "library/SoundLibraryStore.h"
#include "library/TrackSoundResolver.h"
#include "model/document/RecordName.h"
#include "platform/Unicode.h"

namespace qarn {

namespace track_creation_detail {

constexpr const char* programLabel = "addCustomTrack(name:program:isDrum:bank:)";
constexpr const char* soundLabel = "addCustomTrack(name:soundID:)";
constexpr const char* vocalLabel = "addVocalSynthTrack(name:)";
constexpr const char* provisionalLabel = "ensureProvisionalTrack(name:program:isDrum:isVocal:)";
constexpr const char* adoptLabel = "adoptProvisionalTrack(id:name:program:isDrum:isVocal:)";
constexpr const char* appendLabel = "importAppendTracks(_:)";
constexpr const char* replaceLabel = "importReplaceTrack(trackID:track:)";
constexpr const char* lyricsLabel = "setVocalLyricsBulk(trackID:lyrics:)";
constexpr const char* renderLabel = "setVocalRender(trackID:ref:)";

constexpr const char* defaultVocalName = "虚拟歌手";
constexpr const char* provisionalNamePrefix = "待定轨道 ";
constexpr uint16_t drumBank = 128;

// Program 5 gives "drumkit-5" for drums and "gm-5" otherwise, so the drum flag must be settled
// before this is called.
std::string programSoundID(uint8_t program, bool drum) { return (drum ? "drumkit-" : "gm-") + std::to_string(program); }

// Where a note sits on the timeline, for ordering only. A block start that is not finite or lies
// before the song counts as 0; doubles hold every sum exactly, so nothing wraps.
double absoluteNoteTick(const Block& block, const MIDINote& note) {
    // A block at 480.7 with a note at 120 sorts at 600; a block at -240 with the same note sorts
    // at 120. The stored positions are not touched.
    const double start = std::isfinite(block.startTick) && block.startTick > 0 ? std::trunc(block.startTick) : 0;
    return start + static_cast<double>(note.startTick);
}

}  // namespace track_creation_detail

bool Arranger::isDrumName(std::string_view name) {
    const std::string lower = unicode::lowercased(name);
    // Matches any part of the lower-cased name, so "Drums 2" and "Eardrum" both count as drums.
    for (const char* word : {"drum", "percussion", "鼓", "打击"}) {
        if (lower.find(word) != std::string::npos) return true;
    }
    return false;
}

void Arranger::addCustomTrack(const std::string& name, uint8_t program, bool isDrum, uint16_t bank) {
    using namespace track_creation_detail;
    recordUndo(programLabel);
    notifyMutation(programLabel);
    // The name is consulted only for program 0: "Drums" with program 0 becomes a drum track, but
    // with program 5 it stays melodic unless the flag or the bank says otherwise. The test uses
    // the name as passed, before cleaning.
    const bool drum = isDrum || bank == drumBank || (program == 0 && isDrumName(name));
    Track track = Track::custom(RecordName::cleaned(name), programSoundID(program, drum), drum);
    // The colour is chosen before the track is appended, so the choice is made from the
    // arrangement without the new track.
    track.colorIndex = autoTrackColorIndex();
    appendRegistered(track);
    stampModified();
    notifyMutation(programLabel);
}

void Arranger::addCustomTrack(const std::string& name, const std::string& soundID) {
    using namespace track_creation_detail;
    recordUndo(soundLabel);
    notifyMutation(soundLabel);
    const auto& library = SoundLibraryStore::shared();
    auto sound = library.sound(soundID);
    // An unknown sound borrows just its drum flag from the default sound, or from the piano
    // fallback if that is missing too. The track still stores the requested sound ID.
    if (!sound) sound = library.sound(Track::defaultSoundID);
    const bool drum = sound ? sound->isDrum : TrackSoundResolver::pianoFallback().isDrum;
    Track track = Track::custom(RecordName::cleaned(name), soundID, drum);
    track.colorIndex = autoTrackColorIndex();
    appendRegistered(track);
    stampModified();
    notifyMutation(soundLabel);
}

void Arranger::addVocalSynthTrack(const std::string& name) {
    using namespace track_creation_detail;
    recordUndo(vocalLabel);
    notifyMutation(vocalLabel);
    Track track = Track::vocalSynth(RecordName::cleaned(name));
    track.colorIndex = autoTrackColorIndex();
    appendRegistered(track);
    stampModified();
    notifyMutation(vocalLabel);
}

std::string Arranger::ensureProvisionalTrack(const std::optional<std::string>& name, std::optional<uint8_t> program,
                                             std::optional<bool> isDrum, bool isVocal) {
    using namespace track_creation_detail;
    notifyMutation(provisionalLabel);
    Track track;
    // A name that cleans to nothing counts as none.
    const std::string given = RecordName::cleaned(name.value_or(""));
    if (isVocal) {
        track = Track::vocalSynth(given.empty() ? defaultVocalName : given);
    } else {
        // An explicit flag wins, even when it is false. Without one, the name counts only if
        // program 0 was actually given: "Drums" with no program at all ends up as "gm-0".
        const bool drum = isDrum ? *isDrum : (program && *program == 0 && isDrumName(name.value_or("")));
        // Numbered as the assistant's commands number tracks: layers have no number of their own.
        const size_t topLevel = ArrangementQuery::numberedTracks(arrangement_.tracks).size();
        // With three numbered tracks the placeholder ends in 4.
        const std::string trackName = !given.empty() ? given : provisionalNamePrefix + std::to_string(topLevel + 1);
        track = Track::custom(trackName, programSoundID(program.value_or(0), drum), drum);
    }
    track.colorIndex = autoTrackColorIndex();
    appendRegistered(track);
    stampModified();
    notifyMutation(provisionalLabel);
    // This ID is what adoptProvisionalTrack looks the track up by.
    return track.id.string();
}

// Finishes a track in place, keeping its ID, colour and position. Returns false, with nothing
// changed or notified, when the track no longer exists.
bool Arranger::adoptProvisionalTrack(const std::string& id, const std::optional<std::string>& name,
                                     std::optional<uint8_t> program, std::optional<bool> isDrum, bool isVocal) {
    using namespace track_creation_detail;
    const auto index = trackIndex(id);
    if (!index) return false;
    notifyMutation(adoptLabel);
    // Works on a copy, so the arrangement gets all changes in a single assign.
    Track track = arrangement_.tracks[*index];
    // A name that cleans to nothing counts as none.
    const std::string given = RecordName::cleaned(name.value_or(""));
    if (isVocal) {
        // The vocal case changes only the name and ignores program and drum flag. With no usable
        // name the default one replaces whatever the track had.
        track.customName = given.empty() ? defaultVocalName : given;
    } else {
        if (!given.empty()) track.customName = given;
        if (isDrum) track.isDrumTrack = *isDrum;
        // Runs after the drum flag is updated so that the prefix matches it: drum true with
        // program 5 gives "drumkit-5". Without a program the sound ID stays as it was.
        if (program) track.soundID = programSoundID(*program, track.isDrumTrack);
    }
    // The move empties the local copy, so this lambda must run just once.
    assign([&](Arrangement& a) { a.tracks[*index] = std::move(track); });
    stampModified();
    notifyMutation(adoptLabel);
    return true;
}

void Arranger::importAppendTracks(const std::vector<Track>& tracks) {
    if (tracks.empty()) return;
    assign([&](Arrangement& a) {
        // Tracks are appended in the given order and as they are; no colour is picked and no name
        // is cleaned here.
        for (const auto& track : tracks) a.tracks.push_back(track);
    });
    notifyMutation(track_creation_detail::appendLabel);
    stampModified();
}

void Arranger::importReplaceTrack(const std::string& trackID, const Track& track) {
    const auto index = trackIndex(trackID);
    if (!index) return;
    // Overwrites the whole record at the old position; nothing of the previous track is merged in.
    assign([&](Arrangement& a) { a.tracks[*index] = track; });
    notifyMutation(track_creation_detail::replaceLabel);
    stampModified();
}

// Spreads the characters over the track's notes in timeline order, across block borders. Notes
// left over lose their lyrics and surplus characters are dropped: two characters on three notes
// clear the third.
void Arranger::setVocalLyricsBulk(const std::string& trackID, std::string_view lyrics) {
    using namespace track_creation_detail;
    const auto index = trackIndex(trackID);
    if (!index) return;
    struct NotePlace {
        size_t block;
        size_t note;
        double tick;
    };
    // Holds indices rather than pointers to notes, because the assigns below change the document.
    // They stay valid since the loop neither adds nor removes notes.
    std::vector<NotePlace> places;
    const Track& track = arrangement_.tracks[*index];
    for (size_t b = 0; b < track.blocks.size(); ++b) {
        const Block& block = track.blocks[b];
        for (size_t n = 0; n < block.notes.size(); ++n) {
            places.push_back({b, n, absoluteNoteTick(block, block.notes[n])});
        }
    }
    // Blocks need not be stored in time order, hence the sort. Being stable, it leaves notes on
    // the same tick in block order and then note order.
    std::stable_sort(places.begin(), places.end(),
                     [](const NotePlace& x, const NotePlace& y) { return x.tick < y.tick; });
    const std::vector<std::string> characters = VocalSynthLyricsBuilder::lyricsCharacters(lyrics);

    recordUndo(lyricsLabel);
    notifyMutation(lyricsLabel);
    for (size_t k = 0; k < places.size(); ++k) {
        // Stays empty once the characters run out, and assigning it then clears the note's old
        // lyric.
        std::optional<std::string> text;
        if (k < characters.size()) text = characters[k];
        assign([&](Arrangement& a) {
            a.tracks[*index].blocks[places[k].block].notes.mutate()[places[k].note].lyrics = text;
        });
    }
    stampModified();
    notifyMutation(lyricsLabel);
}

void Arranger::setVocalRender(const std::string& trackID, const std::optional<ClipAssetRef>& ref) {
    using namespace track_creation_detail;
    const auto index = trackIndex(trackID);
    if (!index) return;
    recordUndo(renderLabel);
    notifyMutation(renderLabel);
    // An absent reference clears the stored render.
    assign([&](Arrangement& a) { a.tracks[*index].vocalRender = ref; });
    stampModified();
    notifyMutation(renderLabel);
}

}  // namespace qarn
