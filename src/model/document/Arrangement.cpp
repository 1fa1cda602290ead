/*
 * Turns the project document into JSON and back, compares two documents, and answers questions
 * about positions, tracks and rows. Tempo, key and signature slots are stored by tick, so the bar
 * queries first convert through the time signatures and then share the tick lookup. Track queries
 * scan the MIDI tracks and the audio tracks as two separate lists. Nothing is cached: each answer
 * is worked out from the current fields, so an edit needs no refresh step.
 */
#include "model/document/Arrangement.h"

#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/AppConstants.h"
#include "model/layers/LayerRouter.h"
#include "model/mixer/MixGate.h"

namespace qarn {

namespace {

using record::jsonList;

// The last slot at or before the tick, by walking the list as stored from its end.
template <class Slot> const Slot* slotAt(const std::vector<Slot>& slots, double tick) {
    // Relies on slots stored in ascending tick order. With slots at 0, 1920 and 3840, tick 2000
    // stops at 1920; of two slots at one tick, the later stored wins.
    for (auto it = slots.rbegin(); it != slots.rend(); ++it)
        if (it->tick <= tick) return &*it;
    // Reached for an empty list or a tick before all slots; the callers choose the fallback.
    return nullptr;
}

}  // namespace

// The parameters share the members' names, and inside the initializers the names mean the
// parameters. The tempo list given here replaces the header's default slot.
Arrangement::Arrangement(std::string name, TrackList tracks, double tempo)
    : name(std::move(name)), tracks(std::move(tracks)), tempos{TempoSlot(0, tempo)} {}

Json Arrangement::toJson() const {
    // Created as an object, so a document without automation writes {} rather than null.
    Json lanes = Json::object();
    for (const auto& [row, rowLanes] : automation) lanes[row] = jsonList(rowLanes);
    // Lists are assigned rather than braced: an initializer list would copy them.
    Json j = Json::object();
    j["id"] = id.string();
    j["name"] = name;
    j["tracks"] = jsonList(tracks);
    j["mode"] = mode;
    j["chords"] = jsonList(chords);
    j["timeSignatures"] = jsonList(timeSignatures);
    j["frameRate"] = toString(frameRate);
    j["tempos"] = jsonList(tempos);
    j["keys"] = jsonList(keys);
    j["audioTracks"] = jsonList(audioTracks);
    j["automation"] = std::move(lanes);
    j["sections"] = jsonList(sections);
    j["markers"] = jsonList(markers);
    j["masterEffects"] = jsonList(masterEffects);
    j["buses"] = jsonList(buses);
    j["masterVolumeDb"] = json::fromFloat(masterVolumeDb);
    j["masterMuted"] = masterMuted;
    j["chordProgram"] = chordProgram;
    // Written as null when unset, whereas the row height and the creative brief below leave out
    // their key altogether.
    j["chordVoiceTrackID"] = chordVoiceTrackID ? Json(*chordVoiceTrackID) : Json(nullptr);
    j["trackOrder"] = trackOrder;
    j["loopEnabled"] = loopEnabled;
    j["loopStartBar"] = loopStartBar;
    j["loopEndBar"] = loopEndBar;
    // Stored as a plain number of seconds, which fromJson passes straight back to Date.
    j["modifiedAt"] = modifiedAt.timeIntervalSinceReferenceDate();
    j["embeddedSounds"] = jsonList(embeddedSounds);
    j["usedUserSounds"] = usedUserSounds;
    if (masterRowHeight) j["masterRowHeight"] = *masterRowHeight;
    if (creativeBrief) j["creativeBrief"] = creativeBrief->toJson();
    return j;
}

// Fills a freshly constructed document, so a field that is skipped keeps its construction default.
// A key renamed here must be renamed in toJson too, or saved values are no longer picked up.
Arrangement Arrangement::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    Arrangement a;
    a.id = record::idOrNew(r);
    a.name = r.get<std::string>("name", "New Arrangement");
    if (r.has("tracks")) a.tracks = r.listOf("tracks", Track::fromJson);
    a.mode = r.get<std::string>("mode", "major");
    a.chords = r.listOf("chords", ChordSlot::fromJson);
    // Read only when present, so that a document without the key keeps its initial 4/4 slot. The
    // tempos and keys below are guarded for the same reason.
    if (r.has("timeSignatures")) a.timeSignatures = r.listOf("timeSignatures", TimeSignatureSlot::fromJson);
    a.frameRate = r.enumeration("frameRate", SMPTEFrameRate::fps30, smpteFrameRateFromString);
    if (r.has("tempos")) a.tempos = r.listOf("tempos", TempoSlot::fromJson);
    if (r.has("keys")) a.keys = r.listOf("keys", KeySlot::fromJson);
    a.audioTracks = r.listOf("audioTracks", AudioTrackItem::fromJson);
    a.trackOrder = r.list<std::string>("trackOrder");
    // The keys are row identifiers, not fixed names, so the object is walked and each row's list
    // is read under its own key.
    if (const Json* lanes = r.find("automation")) {
        JsonReader byRow(*lanes, r.pathOf("automation"));
        for (auto it = lanes->begin(); it != lanes->end(); ++it)
            a.automation[it.key()] = byRow.listOf(it.key(), AutomationLane::fromJson);
    }
    a.sections = r.listOf("sections", SectionMarker::fromJson);
    a.markers = r.listOf("markers", TimelineMarker::fromJson);
    a.masterEffects = r.listOf("masterEffects", EffectSlot::fromJson);
    a.embeddedSounds = r.listOf("embeddedSounds", Sound::fromJson);
    a.usedUserSounds = r.list<std::string>("usedUserSounds");
    a.creativeBrief = record::optional<CreativeBrief>(r, "creativeBrief");
    a.buses = r.listOf("buses", MixBus::fromJson);
    a.masterVolumeDb = r.get<float>("masterVolumeDb", 0);
    a.masterMuted = r.get<bool>("masterMuted", false);
    a.masterRowHeight = r.optional<double>("masterRowHeight");
    a.chordProgram = r.get<uint8_t>("chordProgram", 94);
    a.chordVoiceTrackID = r.optional<std::string>("chordVoiceTrackID");
    a.loopEnabled = r.get<bool>("loopEnabled", false);
    a.loopStartBar = r.get<double>("loopStartBar", 0);
    a.loopEndBar = r.get<double>("loopEndBar", 0);
    // Without a stored stamp the time of construction stays, so such a document counts as modified
    // when it was loaded.
    if (auto stamp = r.optional<double>("modifiedAt")) a.modifiedAt = Date(*stamp);
    return a;
}

// The stamp is compared first because it is cheap and often settles the answer; the tracks, the
// largest part, come last. Equal content with different stamps is therefore unequal.
bool Arrangement::operator==(const Arrangement& o) const {
    return modifiedAt == o.modifiedAt && sameOutsideTracksAndChords(o) && chords == o.chords && tracks == o.tracks;
}

// A new stored field must be added here by hand, or both this and operator== will miss changes to
// it.
bool Arrangement::sameOutsideTracksAndChords(const Arrangement& o) const {
    return id == o.id && name == o.name && mode == o.mode && timeSignatures == o.timeSignatures &&
           frameRate == o.frameRate && tempos == o.tempos && keys == o.keys && audioTracks == o.audioTracks &&
           trackOrder == o.trackOrder && automation == o.automation && sections == o.sections && markers == o.markers &&
           masterEffects == o.masterEffects && buses == o.buses && masterVolumeDb == o.masterVolumeDb &&
           chordProgram == o.chordProgram && masterMuted == o.masterMuted && masterRowHeight == o.masterRowHeight &&
           chordVoiceTrackID == o.chordVoiceTrackID && loopEnabled == o.loopEnabled && loopStartBar == o.loopStartBar &&
           loopEndBar == o.loopEndBar && embeddedSounds == o.embeddedSounds && creativeBrief == o.creativeBrief;
}

// Takes the first stored slot whatever its tick, and 120 when there is none.
double Arrangement::tempo() const { return tempos.empty() ? 120 : tempos.front().tempo; }
std::string Arrangement::key() const { return keys.empty() ? "C" : keys.front().key; }

double Arrangement::tempoAtTick(double tick) const {
    if (tempos.empty()) return 120;
    const TempoSlot* slot = slotAt(tempos, tick);
    // A tick before the first slot borrows that slot's tempo: with a single slot of 90 at tick
    // 1920, tick 0 also gives 90. keyAtTick does the same.
    return slot ? slot->tempo : tempos.front().tempo;
}

std::string Arrangement::keyAtTick(double tick) const {
    if (keys.empty()) return "C";
    const KeySlot* slot = slotAt(keys, tick);
    return slot ? slot->key : keys.front().key;
}

// Unlike tempo and key, a tick before the first slot gets 4/4 and not that slot: with only 3/4 at
// tick 3840, tick 0 answers 4/4.
TimeSignatureSlot Arrangement::timeSignatureAtTick(double tick) const {
    const TimeSignatureSlot* slot = slotAt(timeSignatures, tick);
    return slot ? *slot : TimeSignatureSlot(0, 4, 4);
}

double Arrangement::tempoAtBar(double bar) const { return tempoAtTick(AppConstants::barToTick(bar, timeSignatures)); }
std::string Arrangement::keyAtBar(double bar) const { return keyAtTick(AppConstants::barToTick(bar, timeSignatures)); }
TimeSignatureSlot Arrangement::timeSignatureAtBar(double bar) const {
    return timeSignatureAtTick(AppConstants::barToTick(bar, timeSignatures));
}

// A clip's length is in seconds, so its end in ticks depends on the tempo slots and moves when
// they are edited.
double Arrangement::clipEndTick(const AudioClip& clip) const {
    return AppConstants::audioClipEndTick(clip.startTick, clip.effectiveAudibleSec(), tempos);
}

// The furthest end among tracks and audio clips, starting from 0 so that an empty document has a
// defined end. Trailing automation, sections and markers do not extend it.
double Arrangement::totalBars() const {
    double end = 0;
    for (const auto& t : tracks) end = std::max(end, t.maxEndTick());
    for (const auto& at : audioTracks)
        for (const auto& clip : at.clips) end = std::max(end, clipEndTick(clip));
    return AppConstants::tickToBar(end, timeSignatures);
}

// Compares the text form of each identifier, so the argument must be spelled as UUID::string()
// spells it. The pointer leads into the document's own list and must not be kept across an edit of
// it.
const Track* Arrangement::track(const std::string& trackID) const {
    for (const auto& t : tracks)
        if (t.id.string() == trackID) return &t;
    return nullptr;
}

const AudioTrackItem* Arrangement::audioTrack(const std::string& trackID) const {
    for (const auto& t : audioTracks)
        if (t.id.string() == trackID) return &t;
    return nullptr;
}

// Null means the identifier names no track, as with a bus or the master row; a track without
// effects gives an empty list.
const std::vector<EffectSlot>* Arrangement::effects(const std::string& trackID) const {
    if (const Track* t = track(trackID)) return &t->effects;
    if (const AudioTrackItem* t = audioTrack(trackID)) return &t->effects;
    return nullptr;
}

bool Arrangement::hasAutomationLane(const std::string& trackID, const AutomationTarget& target, bool activeOnly) const {
    auto it = automation.find(trackID);
    if (it == automation.end()) return false;
    // A muted lane counts unless activeOnly is set; a later unmuted lane for the same target can
    // still match.
    for (const auto& lane : it->second)
        if (lane.target == target && !(activeOnly && lane.isMuted)) return true;
    return false;
}

bool Arrangement::anyTrackSolo() const {
    return std::any_of(tracks.begin(), tracks.end(), [](const Track& t) { return t.isSolo; }) ||
           std::any_of(audioTracks.begin(), audioTracks.end(), [](const AudioTrackItem& t) { return t.isSolo; });
}

bool Arrangement::anyBusSolo() const {
    return std::any_of(buses.begin(), buses.end(), [](const MixBus& b) { return b.isSolo; });
}

bool Arrangement::isTrackBusSoloMuted(const std::optional<std::string>& outputBusID,
                                      const std::vector<BusSend>& sends) const {
    std::set<std::string, std::less<>> soloed;
    for (const auto& bus : buses)
        if (bus.isSolo) soloed.insert(bus.id.string());
    // With no bus soloed nothing is muted on that account, and the gate is not asked.
    if (soloed.empty()) return false;
    return !MixGate::routesToSoloBus(outputBusID, sends, soloed);
}

std::vector<std::string> Arrangement::userTrackDisplayOrder() const {
    std::vector<std::string> audio, top;
    for (const auto& t : audioTracks) audio.push_back(t.id.string());
    // A track with an aggregateID gets no row of its own; being absent from `known`, it cannot
    // enter through trackOrder either.
    for (const auto& t : tracks)
        if (!t.aggregateID) top.push_back(t.id.string());
    std::set<std::string> known(audio.begin(), audio.end());
    known.insert(top.begin(), top.end());
    std::set<std::string> appended;
    std::vector<std::string> order;
    auto append = [&](const std::string& id) {
        if (known.count(id) && appended.insert(id).second) order.push_back(id);
    };
    // The stored order leads, then audio tracks it lacks, then the other tracks. With trackOrder
    // B, X, B, audio track A and tracks B and C, the result is B, A, C: X is unknown and the
    // second B is dropped.
    for (const auto& id : trackOrder) append(id);
    for (const auto& id : audio) append(id);
    for (const auto& id : top) append(id);
    return order;
}

std::vector<std::string> Arrangement::selectionRowOrder() const {
    auto rows = userTrackDisplayOrder();
    for (const auto& bus : buses) rows.push_back(bus.id.string());
    rows.push_back(AppConstants::masterTrackID);
    return rows;
}

bool Arrangement::layerBlocksCC(const std::string& trackID, uint8_t controller) const {
    const Track* t = track(trackID);
    if (!t) return false;
    // An aggregate is judged by its layers alone: one blocking layer is enough, and layer
    // identifiers that find no track are skipped.
    if (!t->isAggregate) return LayerRouter(*t).blocksController(controller);
    for (const auto& layerID : t->layerIDs) {
        const Track* layer = track(layerID.string());
        if (layer && LayerRouter(*layer).blocksController(controller)) return true;
    }
    return false;
}

std::optional<std::pair<double, double>> Arrangement::selectionLoopRange(
    const std::set<std::string, std::less<>>& blockIDs, const std::set<std::string, std::less<>>& clipIDs) const {
    // Inverted infinities let the first match set both bounds, and leave high below low when
    // nothing matches.
    double low = std::numeric_limits<double>::infinity(), high = -std::numeric_limits<double>::infinity();
    if (!blockIDs.empty())
        for (const auto& t : tracks)
            for (const auto& b : t.blocks)
                if (blockIDs.count(b.id.string())) {
                    low = std::min(low, b.startTick);
                    high = std::max(high, b.endTick());
                }
    if (!clipIDs.empty())
        for (const auto& t : audioTracks)
            for (const auto& c : t.clips)
                if (clipIDs.count(c.id.string())) {
                    low = std::min(low, c.startTick);
                    high = std::max(high, clipEndTick(c));
                }
    // Rejects no match and a zero-length selection alike. A block over 1920 to 3840 with a clip
    // over 960 to 2880 gives 960 to 3840, then converted to bars.
    if (!(high > low)) return std::nullopt;
    return std::make_pair(AppConstants::tickToBar(low, timeSignatures), AppConstants::tickToBar(high, timeSignatures));
}

std::optional<RecordTrackKind> Arrangement::recordTrackKind(const std::string& trackID) const {
    if (track(trackID)) return RecordTrackKind::midi;
    if (audioTrack(trackID)) return RecordTrackKind::audio;
    return std::nullopt;
}

}  // namespace qarn
