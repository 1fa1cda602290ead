/*
 * Holds a whole song as one copyable value: tracks, timeline slots, mixer settings, loop and view
 * state. The fields are public and edited directly, so no method enforces their order or
 * consistency; the queries cope with empty slot lists and stale identifiers instead. Musical
 * positions are kept in ticks, except the loop, which is kept in bars. Beside the stored fields
 * each value carries a private token that tells lineages apart.
 */
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model/catalogue/Sound.h"
#include "model/document/AudioTrackItem.h"
#include "model/document/Chord.h"
#include "model/document/CreativeBrief.h"
#include "model/document/KeySlot.h"
#include "model/document/SMPTETimecode.h"
#include "model/document/SectionMarker.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "model/document/Track.h"
#include "model/mixer/AutomationLane.h"
#include "model/mixer/EffectSlot.h"
#include "model/mixer/MixBus.h"
#include "platform/Date.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

enum class RecordTrackKind { midi, audio };

// The project document: one value holding the whole song.
struct Arrangement {
    UUID id = UUID::random();
    std::string name = "New Arrangement";
    TrackList tracks;
    std::string mode = "major";
    std::vector<ChordSlot> chords;
    // This list, the tempos and the keys each start with a slot at tick 0, so in a new document
    // every tick from 0 on has a slot in force.
    std::vector<TimeSignatureSlot> timeSignatures{TimeSignatureSlot(0, 4, 4)};
    SMPTEFrameRate frameRate = SMPTEFrameRate::fps30;
    std::vector<TempoSlot> tempos{TempoSlot(0, 120)};
    std::vector<KeySlot> keys{KeySlot(0, "C")};
    std::vector<AudioTrackItem> audioTracks;
    // May be incomplete or name tracks that are gone; userTrackDisplayOrder fills the gaps and
    // drops the strays.
    std::vector<std::string> trackOrder;
    std::map<std::string, std::vector<AutomationLane>> automation;  // by row identifier
    std::vector<SectionMarker> sections;
    std::vector<TimelineMarker> markers;
    std::vector<EffectSlot> masterEffects;
    std::vector<Sound> embeddedSounds;
    std::vector<std::string> usedUserSounds;
    std::optional<CreativeBrief> creativeBrief;
    std::vector<MixBus> buses;
    float masterVolumeDb = 0;
    bool masterMuted = false;
    std::optional<double> masterRowHeight;
    uint8_t chordProgram = 94;
    std::optional<std::string> chordVoiceTrackID;
    bool loopEnabled = false;
    // In bars, as selectionLoopRange returns them, so the tick position of the loop shifts when
    // time signatures change.
    double loopStartBar = 0;
    double loopEndBar = 0;
    Date modifiedAt = Date::now();

    // With all arguments defaulted this is also the default constructor. The tempo becomes the
    // only tempo slot, at tick 0.
    Arrangement(std::string name = "New Arrangement", TrackList tracks = {}, double tempo = 120);

    // In-memory lineage of the live document; never stored, left out of equality.
    const UUID& worldToken() const { return worldToken_; }
    // Assigning another document over this one brings that document's token along. Code that
    // replaces the content but continues the lineage saves the token first and puts it back here,
    // as revertDocument does.
    void restampWorld(UUID token) { worldToken_ = token; }

    Json toJson() const;
    // Every successful read gets a new lineage token.
    static Arrangement fromJson(const Json& json, const std::string& path = {});
    // Leaves out the lineage token and the used user sounds; includes the modification time.
    bool operator==(const Arrangement& other) const;
    // Everything == weighs but the tracks, the chords and the modification time: the cheap part,
    // asked first where those three are weighed by other rules.
    bool sameOutsideTracksAndChords(const Arrangement& other) const;

    // --- Queries -------------------------------------------------------------------------
    double tempo() const;
    std::string key() const;
    double tempoAtTick(double tick) const;
    double tempoAtBar(double bar) const;
    std::string keyAtTick(double tick) const;
    std::string keyAtBar(double bar) const;
    TimeSignatureSlot timeSignatureAtTick(double tick) const;
    TimeSignatureSlot timeSignatureAtBar(double bar) const;
    double totalBars() const;
    double clipEndTick(const AudioClip& clip) const;
    // Points into this document, so it is valid only while the document lives and its track lists
    // stay unedited.
    const std::vector<EffectSlot>* effects(const std::string& trackID) const;
    bool hasAutomationLane(const std::string& trackID, const AutomationTarget& target, bool activeOnly) const;
    bool anyTrackSolo() const;
    bool anyBusSolo() const;
    // Takes the routing rather than a track identifier, so it needs no track lookup.
    bool isTrackBusSoloMuted(const std::optional<std::string>& outputBusID, const std::vector<BusSend>& sends) const;
    std::vector<std::string> userTrackDisplayOrder() const;
    std::vector<std::string> selectionRowOrder() const;
    bool layerBlocksCC(const std::string& trackID, uint8_t controller) const;
    std::optional<std::pair<double, double>> selectionLoopRange(
        const std::set<std::string, std::less<>>& blockIDs, const std::set<std::string, std::less<>>& clipIDs) const;
    std::optional<RecordTrackKind> recordTrackKind(const std::string& trackID) const;

    const Track* track(const std::string& trackID) const;
    const AudioTrackItem* audioTrack(const std::string& trackID) const;

private:
    // Drawn at construction and copied with the value: a copy shares its source's token until it
    // is restamped.
    UUID worldToken_ = UUID::random();
};

}  // namespace qarn
