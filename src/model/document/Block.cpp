/*
 * Names MIDI notes, places them on a keyboard, and converts notes, controller events and the
 * blocks holding them to and from JSON. A block stores its position in ticks; bar values are
 * computed from the signature list passed in, so they shift when the signatures change while the
 * ticks stay put. Block's JSON methods hand each list element to the note's or event's own
 * conversion.
 */
#include "model/document/Block.h"

#include <nlohmann/json.hpp>

#include "model/RecordJson.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace {
constexpr const char* pitchClassNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
// Position of a white key within its octave, C = 0 to B = 6. Black keys hold a filler 0, the same
// value as C, so look up a note only after isWhiteKey has accepted it.
constexpr int whiteNumber[12] = {0, 0, 1, 0, 2, 3, 0, 4, 0, 5, 0, 6};
}  // namespace

// The two methods number octaves differently: note 60 is "C3" from name() and "C4" from
// pitchName(). Keep to one of them within a display.
std::string MIDINote::name(uint8_t note) { return pitchClassNames[note % 12] + std::to_string(note / 12 - 2); }
std::string MIDINote::pitchName(uint8_t note) { return pitchClassNames[note % 12] + std::to_string(note / 12 - 1); }

bool MIDINote::isWhiteKey(uint8_t note) {
    switch (note % 12) {
        case 0:
        case 2:
        case 4:
        case 5:
        case 7:
        case 9:
        case 11: return true;
        default: return false;
    }
}

std::optional<int> MIDINote::whiteKeyIndex(uint8_t note, uint8_t rangeLow, uint8_t /*rangeHigh*/) {
    if (!isWhiteKey(note)) return std::nullopt;
    // Counts white keys from rangeLow, which should itself be a white key. With rangeLow 21 (A),
    // note 24 (C) gives (2 - 1) * 7 + 0 - 5 = 2, after A = 0 and B = 1. A note below rangeLow
    // gives a negative index.
    return (note / 12 - rangeLow / 12) * 7 + whiteNumber[note % 12] - whiteNumber[rangeLow % 12];
}

Json MIDINote::toJson() const {
    Json j = {{"id", id.string()},
              {"note", note},
              {"velocity", velocity},
              {"startTick", startTick},
              {"durationTicks", durationTicks},
              {"isMuted", isMuted}};
    if (lyrics) j["lyrics"] = *lyrics;
    if (lapIndex) j["lapIndex"] = *lapIndex;
    if (lapGroupID) j["lapGroupID"] = *lapGroupID;
    return j;
}

MIDINote MIDINote::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    MIDINote n(record::idOrNew(r));
    // Pitch, velocity and timing have no fallback, whereas the mute flag below defaults to false.
    n.note = r.require<uint8_t>("note");
    n.velocity = r.require<uint8_t>("velocity");
    n.startTick = r.require<uint32_t>("startTick");
    n.durationTicks = r.require<uint32_t>("durationTicks");
    n.lyrics = r.optional<std::string>("lyrics");
    n.isMuted = r.get<bool>("isMuted", false);
    n.lapIndex = r.optional<int64_t>("lapIndex");
    n.lapGroupID = r.optional<std::string>("lapGroupID");
    return n;
}

Json MIDICCEvent::toJson() const {
    Json j = {{"id", id.string()}, {"controller", controller}, {"value", value}, {"startTick", startTick}};
    if (lapIndex) j["lapIndex"] = *lapIndex;
    if (lapGroupID) j["lapGroupID"] = *lapGroupID;
    return j;
}

MIDICCEvent MIDICCEvent::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Events take their identifier through requireID, while notes and blocks use idOrNew.
    MIDICCEvent e(record::requireID(r));
    e.controller = r.require<uint8_t>("controller");
    e.value = r.require<uint8_t>("value");
    e.startTick = r.require<uint32_t>("startTick");
    e.lapIndex = r.optional<int64_t>("lapIndex");
    e.lapGroupID = r.optional<std::string>("lapGroupID");
    return e;
}

// Transpose is not a parameter: it stays 0, and the id stays random, until the caller sets them.
Block::Block(double startTick, double lengthTicks, std::vector<MIDINote> notes, std::vector<MIDICCEvent> ccEvents,
             std::optional<BlockAnnotation> annotation, std::optional<std::string> name, bool isMuted)
    : startTick(startTick), lengthTicks(lengthTicks), notes(std::move(notes)), ccEvents(std::move(ccEvents)),
      annotation(std::move(annotation)), name(std::move(name)), isMuted(isMuted) {}

Block Block::placedByBars(double startBar, double lengthBars, const std::vector<TimeSignatureSlot>& signatures) {
    double start = AppConstants::barToTick(startBar, signatures);
    // Both ends are converted separately, because the ticks in a bar depend on the signature in
    // force there; converting lengthBars alone would go wrong across a signature change.
    double end = AppConstants::barToTick(startBar + lengthBars, signatures);
    double length = end - start;
    // A lengthBars of 0 gives equal ends and so a length of 1 tick.
    return Block(start, length <= 1 ? 1 : length);
}

double Block::startBar(const std::vector<TimeSignatureSlot>& s) const { return AppConstants::tickToBar(startTick, s); }
double Block::endBar(const std::vector<TimeSignatureSlot>& s) const { return AppConstants::tickToBar(endTick(), s); }
// A difference of two positions, since the same number of ticks can span a different number of
// bars elsewhere.
double Block::lengthBars(const std::vector<TimeSignatureSlot>& s) const { return endBar(s) - startBar(s); }

Json Block::toJson() const {
    Json noteList = Json::array();
    for (const auto& n : notes) noteList.push_back(n.toJson());
    Json eventList = Json::array();
    for (const auto& e : ccEvents) eventList.push_back(e.toJson());
    // Large lists are moved in after the braces: an initializer list would copy them.
    Json j = {{"id", id.string()},
              {"startTick", startTick},
              {"lengthTicks", lengthTicks},
              {"transpose", transpose},
              {"isMuted", isMuted}};
    j["notes"] = std::move(noteList);
    j["ccEvents"] = std::move(eventList);
    if (annotation) j["annotation"] = annotation->toJson();
    if (name) j["name"] = *name;
    return j;
}

Block Block::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    Block b(record::idOrNew(r));
    b.notes = r.listOf("notes", MIDINote::fromJson, true);
    b.ccEvents = r.listOf("ccEvents", MIDICCEvent::fromJson, true);
    b.annotation = record::optional<BlockAnnotation>(r, "annotation");
    b.name = r.optional<std::string>("name");
    // These fallbacks match the member initializers in the header, such as 1920 ticks for the
    // length.
    b.startTick = r.get<double>("startTick", 0);
    b.lengthTicks = r.get<double>("lengthTicks", 1920);
    b.transpose = r.get<int64_t>("transpose", 0);
    b.isMuted = r.get<bool>("isMuted", false);
    return b;
}

}  // namespace qarn
