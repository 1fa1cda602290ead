/*
 * Turns an arrangement into two ordered lists of tagged text lines, one for the musical content
 * and one for the mix, and hashes each list to a short text. The helpers write numbers, flags,
 * strings, effects and automation targets as text; structure() and mix() build their lines from
 * them and hand the list to fnv64(). The lines themselves are dropped after hashing, so they need
 * not be parsed, only come out the same for the same document. Changing a tag, a number format or
 * the order of lines changes the result for documents that did not change.
 */
#include "storage/ArrangementFingerprint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>
#include <vector>

#include "storage/DeterministicDigest.h"

namespace qarn {

namespace {

using Lines = std::vector<std::string>;

// Expects a value that is not finite; 1.5 would come out as "inf". NaN is tested first because it
// compares false with 0 and would otherwise end up as "inf" too.
std::string nonFinite(double value) {
    if (std::isnan(value)) return std::signbit(value) ? "-nan" : "nan";
    return value < 0 ? "-inf" : "inf";
}

// Shortest text that reads back as the same value, "480.0" for whole numbers.
std::string real(double value) {
    // JSON has no number for NaN or infinity, so these get their own text before the JSON writer
    // is reached.
    if (!std::isfinite(value)) return nonFinite(value);
    return json::write(Json(value));
}

// Floats have their own overload because widening to double exposes digits the float never had:
// 0.1f becomes 0.10000000149011612.
std::string real(float value) {
    if (!std::isfinite(value)) return nonFinite(value);
    return json::write(json::fromFloat(value));
}

std::string flag(bool value) { return value ? "true" : "false"; }

// Escaping the quote and the backslash keeps the end of the text unambiguous: a"b becomes "a\"b".
// Other bytes pass unchanged.
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// Quoting each item keeps the borders between items: the single item `a, b` gives ["a, b"], the
// two items `a` and `b` give ["a", "b"]. No items give []. A list nested as an item has its quotes
// escaped once more.
std::string listOf(const std::vector<std::string>& items) {
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i) out += ", ";
        out += quoted(items[i]);
    }
    out += "]";
    return out;
}

std::string joined(std::initializer_list<std::string> fields) {
    std::string out;
    bool first = true;
    for (const auto& field : fields) {
        // Testing `out` for emptiness instead would lose the separator after an empty first field:
        // {"", "x"} must give "|x".
        if (!first) out += '|';
        out += field;
        first = false;
    }
    return out;
}

// Sorted by key (the map keeps them so); written as a list of (key: "name", value: number).
std::string parameters(const std::map<std::string, float>& params) {
    std::string out = "[";
    bool first = true;
    for (const auto& [key, value] : params) {
        if (!first) out += ", ";
        // A single parameter "gain" of 0.5 gives [(key: "gain", value: 0.5)].
        out += "(key: " + quoted(key) + ", value: " + real(value) + ")";
        first = false;
    }
    out += "]";
    return out;
}

std::string effectKind(const EffectSlot::Kind& kind) {
    if (const auto* builtin = std::get_if<EffectSlot::Builtin>(&kind))
        return "builtin(" + std::string(toString(builtin->type)) + ")";
    if (const auto* external = std::get_if<EffectSlot::External>(&kind)) {
        const ExternalEffectRef& ref = external->ref;
        // The plug-in state enters as digest and size, not as its bytes. "-" means there is no
        // state, which stays distinct from an empty one, whose text ends in "/0".
        std::string blob = "-";
        if (ref.stateBlob)
            blob = DeterministicDigest::hex(*ref.stateBlob) + "/" + std::to_string(ref.stateBlob->size());
        return "external(" +
               listOf({std::string(toString(ref.format)), ref.fingerprint, parameters(ref.params), blob,
                       ref.pluginVersion, ref.displayName, ref.manufacturerName}) +
               ")";
    }
    return "retiredCustom";
}

std::string effectText(const EffectSlot& slot) {
    return joined({effectKind(slot.kind), flag(slot.isEnabled), real(slot.mix), parameters(slot.params)});
}

// Keeps the order of the chain, so swapping two different effects changes the fingerprint.
std::vector<std::string> effectTexts(const std::vector<EffectSlot>& effects) {
    std::vector<std::string> out;
    out.reserve(effects.size());
    for (const auto& slot : effects) out.push_back(effectText(slot));
    return out;
}

std::string targetText(const AutomationTarget& target) {
    if (std::holds_alternative<AutomationTarget::Volume>(target.value)) return "volume";
    if (std::holds_alternative<AutomationTarget::Pan>(target.value)) return "pan";
    if (const auto* p = std::get_if<AutomationTarget::EffectParam>(&target.value))
        return "effectParam(" + p->slotID.string() + ", " + quoted(p->key) + ")";
    // The last alternative is taken without a test: std::get throws std::bad_variant_access for
    // any other, so a new kind of target needs its own branch above.
    return "effectMix(" + std::get<AutomationTarget::EffectMix>(target.value).slotID.string() + ")";
}

// Shared by instrument and audio tracks, so both are written the same way. A track with no output
// bus, sends or effects ends in "|-|[]|[]".
std::string mixPart(const UUID& trackID, float volume, float pan, bool isEnabled, bool isSolo,
                    const std::vector<EffectSlot>& effects, const std::optional<std::string>& outputBus,
                    const std::vector<BusSend>& sends) {
    std::vector<std::string> sendItems;
    sendItems.reserve(sends.size());
    for (const auto& send : sends) sendItems.push_back(joined({send.busID, real(send.amountDb)}));
    return joined({trackID.string(), real(volume), real(pan), flag(isEnabled), flag(isSolo), outputBus.value_or("-"),
                   listOf(sendItems), listOf(effectTexts(effects))});
}

std::string fnv64(const Lines& lines) {
    uint64_t hash = 0xcbf29ce484222325ull;
    constexpr uint64_t prime = 0x100000001b3ull;
    for (const auto& line : lines) {
        // Read as unsigned: where char is signed, a byte above 0x7F would be sign-extended and
        // flip the upper bits of the hash as well.
        for (unsigned char byte : line) {
            hash ^= byte;
            hash *= prime;
        }
        // Marks the end of each line, so that the lines "ab", "c" and the lines "a", "bc" do not
        // feed the same bytes.
        hash ^= 0x1f;
        hash *= prime;
    }
    // Sixteen digits and the terminating NUL. Leading zeros are kept, so the result has the same
    // length for every hash.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
    return std::string(text, 16);
}

}  // namespace

// Block and clip lines do not name their track: each belongs to the nearest "t:" or "a:" line
// above it. Moving a block to another track therefore changes the order of lines, and with it the
// hash.
std::string ArrangementFingerprint::structure(const Arrangement& a) {
    Lines lines;
    lines.push_back("mode:" + a.mode);
    for (const auto& track : a.tracks) {
        lines.push_back("t:" + joined({track.id.string(), track.soundID, flag(track.isVocalSynth)}));
        for (const auto& block : track.blocks) {
            lines.push_back("b:" + joined({block.id.string(), real(block.startTick), real(block.lengthTicks)}));
            std::vector<std::string> notes;
            notes.reserve(block.notes.size());
            for (const auto& n : block.notes)
                notes.push_back(std::to_string(n.note) + "/" + std::to_string(n.startTick) + "/" +
                                std::to_string(n.durationTicks) + "/" + std::to_string(n.velocity) + "/" +
                                flag(n.isMuted));
            lines.push_back("n:" + listOf(notes));
            lines.push_back("cc:" + std::to_string(block.ccEvents.size()));
        }
    }
    for (const auto& audio : a.audioTracks) {
        lines.push_back("a:" + audio.id.string());
        for (const auto& clip : audio.clips)
            lines.push_back("c:" + joined({clip.id.string(), real(clip.startTick), clip.asset().storageDescription()}));
    }
    std::vector<std::string> items;
    for (const auto& slot : a.chords)
        items.push_back(joined({real(slot.startTick), real(slot.lengthTicks), slot.chord.root, slot.chord.type,
                                slot.chord.bass.value_or("-")}));
    lines.push_back("chords:" + listOf(items));
    // `items` is reused for each list; without clearing it, the chords would be written again
    // among the sections.
    items.clear();
    for (const auto& section : a.sections)
        items.push_back(joined({real(section.startTick), real(section.lengthTicks), section.name}));
    lines.push_back("sections:" + listOf(items));
    items.clear();
    for (const auto& slot : a.tempos) items.push_back(joined({real(slot.tick), real(slot.tempo)}));
    lines.push_back("tempos:" + listOf(items));
    items.clear();
    for (const auto& slot : a.timeSignatures)
        items.push_back(
            joined({real(slot.tick), std::to_string(slot.beatsPerBar) + "/" + std::to_string(slot.beatUnit)}));
    lines.push_back("ts:" + listOf(items));
    items.clear();
    for (const auto& slot : a.keys) items.push_back(joined({real(slot.tick), slot.key}));
    lines.push_back("keys:" + listOf(items));
    lines.push_back("order:" + listOf(a.trackOrder));
    lines.push_back("chordProg:" + std::to_string(static_cast<int>(a.chordProgram)));
    return fnv64(lines);
}

// Instrument tracks come first, then audio tracks, both tagged "m:" and told apart by their
// identifiers. The master, the buses and the automation follow.
std::string ArrangementFingerprint::mix(const Arrangement& a) {
    Lines lines;
    for (const auto& t : a.tracks)
        lines.push_back("m:" +
                        mixPart(t.id, t.volumeDb, t.panPos, t.isEnabled, t.isSolo, t.effects, t.outputBusID, t.sends));
    for (const auto& t : a.audioTracks)
        lines.push_back("m:" +
                        mixPart(t.id, t.volumeDb, t.panPos, t.isEnabled, t.isSolo, t.effects, t.outputBusID, t.sends));
    lines.push_back("master:" + real(a.masterVolumeDb));
    lines.push_back("mfx:" + listOf(effectTexts(a.masterEffects)));
    std::vector<std::string> buses;
    buses.reserve(a.buses.size());
    for (const auto& bus : a.buses)
        buses.push_back(joined({bus.id.string(), real(bus.volumeDb), real(bus.panPos), flag(bus.isMuted),
                                std::to_string(bus.effects.size())}));
    lines.push_back("buses:" + listOf(buses));
    // The map keeps its keys in ascending byte order.
    for (const auto& [key, lanes] : a.automation) {
        std::vector<std::string> items;
        items.reserve(lanes.size());
        for (const auto& lane : lanes)
            items.push_back(joined({targetText(lane.target), std::to_string(lane.points.size())}));
        lines.push_back("auto:" + joined({key, listOf(items)}));
    }
    return fnv64(lines);
}

}  // namespace qarn
