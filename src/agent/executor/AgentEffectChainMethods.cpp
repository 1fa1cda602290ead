/*
 * Turns the JSON effect chain of a request into slots and puts it on a MIDI or audio track in
 * place of the old chain. setEffectChain parses the whole chain first, then finds the track,
 * compares the new chain with the stored one and calls the arranger only if they differ. Before
 * that call the new slots take over the identifiers of the old slots they match, since parsing
 * gives them new ones. Any refusal is thrown before the arranger is asked to change anything, so a
 * chain is never applied in part.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentEffectChain.h"
#include "arranger/Arranger.h"
#include "edit/EffectParamDefs.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_effect_chain {

namespace {

using Value = AgentJSONValue;

// Applied to the requested name and to the stored one alike, so "Ping Pong" and "pingpong" compare
// equal. Tabs and hyphens stay and do count.
std::string comparableEffectName(std::string_view name) {
    std::string spaceless;
    spaceless.reserve(name.size());
    // Dropping single bytes is sound in UTF-8, where the space byte never occurs inside a longer
    // character. Lower-casing waits for the whole string because it may need more than one byte.
    for (const char c : name)
        if (c != ' ') spaceless += c;
    return unicode::lowercased(spaceless);
}

// A number, or a Boolean as 1 or 0; nothing for any other kind. Unlike the other parameters: the
// switches among an effect's parameters (ping-pong, tempo sync) are naturally given as true or false.
std::optional<double> chainNumber(const Value& value) {
    if (value.kind() != Value::Kind::number && value.kind() != Value::Kind::bool_) return std::nullopt;
    return value.doubleValue();
}

// Lists the valid keys in definition order for the refusal of an unknown one, so the agent can
// correct its request from the message alone.
std::string joinedParamKeys(const std::vector<EffectParamDef>& defs) {
    std::string keys;
    for (const auto& def : defs) {
        if (!keys.empty()) keys += ", ";
        keys += def.key;
    }
    return keys;
}

void readChainParams(EffectSlot& slot, const Value::Object& members, const std::string& at) {
    // Relies on the slot being a built-in one; parseChainSlot guarantees this by constructing it
    // from an EffectType.
    const std::string typeName(toString(*slot.builtinType()));
    const auto defs = EffectParamDefs::defs(slot);
    // The object's members come in key order, which makes the first error reported stable.
    for (const auto& member : members) {
        const std::string& key = member.first;
        const Value& value = member.second;
        const std::string field = at + ".params." + key;
        // Not given: the parameter keeps its default, as when the key is left out.
        if (value.isNull()) continue;
        const auto number = chainNumber(value);
        if (!number || !std::isfinite(*number))
            throw AgentAPIError::invalidParams(field + " must be a finite number.", field);
        const auto def = std::find_if(defs.begin(), defs.end(), [&](const EffectParamDef& d) { return d.key == key; });
        // The value is checked before the key, so an unknown key with a text value is reported as
        // not a number. An unknown key whose value is null has already been skipped and raises no
        // error.
        if (def == defs.end())
            throw AgentAPIError::invalidParams(
                "Unknown parameter '" + key + "' for '" + typeName + "'. valid keys: " + joinedParamKeys(defs), field);
        // Beyond the float range the value has no float form: the parameter keeps its default.
        const float converted = std::fabs(*number) > static_cast<double>(FLT_MAX)
                                    ? def->defaultValue
                                    : std::clamp(static_cast<float>(*number), def->minValue, def->maxValue);
        // Out-of-range numbers are clamped, not refused: with a range of 0 to 5, a given 7.5 is
        // stored as 5.
        slot.params[key] = converted;
    }
}

EffectSlot parseChainSlot(const Value& element, size_t index) {
    // Counts from 0, so the third element is reported as "effects[2]" and a parameter in it as
    // "effects[2].params." and its key.
    const std::string at = "effects[" + std::to_string(index) + "]";
    const Value::Object* object = element.objectValue();
    if (!object) throw AgentAPIError::invalidParams(at + " must be an object.", at);
    // Wraps the element so that the shared readers apply to it, with its place in the request for
    // their messages.
    const AgentParams members{element, at};
    const Value* typeValue = members.member("type");
    // A missing or null type becomes empty text, which effectType matches to nothing, so it is
    // refused below like an unknown name.
    const std::string typeText = typeValue ? typeValue->stringValue().value_or("") : "";
    const auto type = effectType(typeText);
    if (!type)
        throw AgentAPIError::invalidParams(at + ".type '" + typeText + "' is not a known effect type.", at + ".type");
    // effectType also finds types this build lacks, so the two cases are told apart here: unknown
    // is an invalid parameter, not implemented is unsupported.
    if (!isImplemented(*type))
        throw AgentAPIError::unsupported("Effect type '" + std::string(toString(*type)) +
                                         "' is not implemented in this build.");
    // Starts from the type's own defaults; the members read below replace only what the request
    // gives.
    EffectSlot slot(*type);
    if (const auto flag = members.optionalBool("enabled")) slot.isEnabled = *flag;
    if (const auto mix = aliasDouble(members, {"mix"})) {
        if (!std::isfinite(*mix)) throw AgentAPIError::invalidParams(at + ".mix must be finite.", at + ".mix");
        // Clamped as a double before the conversion, so even 1e300 becomes 1 and never reaches the
        // float cast out of range.
        slot.mix = static_cast<float>(std::clamp(*mix, 0.0, 1.0));
    }
    // The pointer leads into the copy held by members, which must therefore outlive the reading of
    // the parameters.
    if (const Value* params = members.member("params")) {
        const Value::Object* given = params->objectValue();
        if (!given) throw AgentAPIError::invalidParams(at + ".params must be an object.", at + ".params");
        readChainParams(slot, *given, at);
    }
    return slot;
}

}  // namespace

std::optional<EffectType> effectType(std::string_view name) {
    const std::string wanted = comparableEffectName(name);
    // Without this, a name made only of spaces would go on to be compared with the type names as
    // empty text.
    if (wanted.empty()) return std::nullopt;
    for (const EffectType type : effect_type::allCases)
        if (comparableEffectName(toString(type)) == wanted) return type;
    return std::nullopt;
}

std::vector<EffectSlot> parseEffectChain(const AgentJSONValue& value) {
    const AgentJSONValue::Array* elements = value.arrayValue();
    if (!elements) throw AgentAPIError::invalidParams("'effects' must be an array.", "effects");
    // Checked before any element is parsed: 16 slots are accepted, and 17 are refused whatever
    // they contain. An empty array is valid and yields an empty chain.
    if (elements->size() > maxSlots)
        throw AgentAPIError::invalidParams("'effects' exceeds " + std::to_string(maxSlots) + " slots.", "effects");
    std::vector<EffectSlot> slots;
    slots.reserve(elements->size());
    for (size_t j = 0; j < elements->size(); ++j) slots.push_back(parseChainSlot((*elements)[j], j));
    return slots;
}

// Leaves the comparison to the arranger, so both share one notion of equal chains.
bool sameChain(const std::vector<EffectSlot>& a, const std::vector<EffectSlot>& b) {
    return Arranger::effectChainsMatch(a, b);
}

// Matching is by position only. If the current chain is types X, Y and the next is X, Z, Y, only
// the first slot keeps its identifier; Y has moved to index 2 and counts as new.
std::vector<EffectSlot> keepingSlotIdentity(const std::vector<EffectSlot>& current, std::vector<EffectSlot> next) {
    const size_t shared = std::min(current.size(), next.size());
    for (size_t i = 0; i < shared; ++i) {
        const auto type = current[i].builtinType();
        // The first test matters because slots that are not built in have no type, and two empty
        // optionals would compare equal.
        if (type && type == next[i].builtinType()) next[i].id = current[i].id;
    }
    return next;
}

std::string effectAPIName(const EffectSlot& slot) {
    if (const auto type = slot.builtinType()) return std::string(toString(*type));
    return slot.isExternal() ? "external" : "retired";
}

}  // namespace agent_effect_chain

namespace agent_effect_chain_detail {

// Describes a chain as stored, including external and retired slots that a request could not have
// created. The param_count of a slot is the number of values it holds, not the number of
// parameters its type defines.
AgentCommandExecutor::Outcome effectChainOutcome(const std::string& trackID, std::string_view type,
                                                 const std::vector<EffectSlot>& effects, bool changed) {
    using Value = AgentJSONValue;
    Value::Array slots;
    slots.reserve(effects.size());
    for (size_t i = 0; i < effects.size(); ++i) {
        const EffectSlot& slot = effects[i];
        slots.push_back(Value::object({{"index", Value::int_(static_cast<int64_t>(i))},
                                       {"type", Value::string(agent_effect_chain::effectAPIName(slot))},
                                       {"enabled", Value::bool_(slot.isEnabled)},
                                       {"mix", Value::number(AgentCommandExecutor::rounded4(slot.mix))},
                                       {"param_count", Value::int_(static_cast<int64_t>(slot.params.size()))}}));
    }
    return {Value::object({{"id", Value::string(trackID)},
                           {"track_id", Value::string(trackID)},
                           {"track_type", Value::string(std::string(type))},
                           {"changed", Value::bool_(changed)},
                           {"effect_count", Value::int_(static_cast<int64_t>(effects.size()))},
                           {"effects", Value::array(std::move(slots))}}),
            "track:" + trackID};
}

}  // namespace agent_effect_chain_detail

// Replaces the whole chain: slots the request leaves out are gone, and an empty array clears the
// track's inserts.
AgentCommandExecutor::Outcome AgentCommandExecutor::setEffectChain(const AgentParams& params) {
    namespace chain = agent_effect_chain;
    const std::string trackID = params.string("track");
    const AgentJSONValue* effects = params.member("effects");
    if (!effects) throw AgentAPIError::invalidParams("'effects' is required (an array).", "effects");
    // Parsed before the track is looked up, so a faulty chain is reported even when the track is
    // unknown too.
    std::vector<EffectSlot> requested = chain::parseEffectChain(*effects);

    if (const auto index = arranger_->trackIndex(trackID)) {
        const Track& track = arranger_->arrangement().tracks[*index];
        if (track.isAggregate)
            throw AgentAPIError::unsupported(
                "Aggregate parent tracks have no insert chain; set the chain on its layers.");
        // Decided before requested is moved from. An equal chain skips the setter, so sending the
        // same request twice answers changed false the second time and leaves the stored slots
        // alone.
        const bool changed = !chain::sameChain(track.effects, requested);
        if (changed)
            arranger_->setTrackEffects(static_cast<int64_t>(*index),
                                       chain::keepingSlotIdentity(track.effects, std::move(requested)));
        // Reads the chain from the arrangement again instead of through the earlier reference, so
        // the answer shows what is stored after the edit.
        return agent_effect_chain_detail::effectChainOutcome(trackID, "midi",
                                                             arranger_->arrangement().tracks[*index].effects, changed);
    }
    // Reached only when no MIDI track has the identifier. Audio tracks follow the same steps but
    // have no aggregate check.
    if (const auto index = arranger_->audioTrackIndex(trackID)) {
        const AudioTrackItem& track = arranger_->arrangement().audioTracks[*index];
        const bool changed = !chain::sameChain(track.effects, requested);
        if (changed)
            arranger_->setAudioEffects(static_cast<int64_t>(*index),
                                       chain::keepingSlotIdentity(track.effects, std::move(requested)));
        return agent_effect_chain_detail::effectChainOutcome(
            trackID, "audio", arranger_->arrangement().audioTracks[*index].effects, changed);
    }
    throw AgentAPIError::notFound("Unknown track id '" + trackID + "'.");
}

}  // namespace qarn
