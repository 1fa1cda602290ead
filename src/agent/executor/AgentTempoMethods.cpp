/*
 * Carries out the agent's requests to set a tempo, a time signature or a key, and answers with the
 * resulting state. Each setter finishes checking its parameters before it edits the arranger, so a
 * refused request changes nothing. Tempo and time signature share positionBar, which turns either
 * a bar or a tick into a bar; a key change takes no position. After the edit the arrangement is
 * read again, and the whole list of tempos, signatures or keys goes into the reply with each tick
 * also given as a bar. The text beside the reply names the change for the audit log.
 */
#include <cmath>
#include <cstdio>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_tempo_detail {

using Value = AgentJSONValue;

// "<prefix><bar>" with the bar to three decimals, as the audit log names a timing change.
std::string timingAuditObject(const char* prefix, double bar) {
    char text[64];
    std::snprintf(text, sizeof text, "%s%.3f", prefix, bar);
    return text;
}

}  // namespace agent_tempo_detail

// Empty means that neither parameter was given, which is not an error here: both callers then use
// bar 0. The signatures must be those in force before the edit, because bars differ in length from
// one signature to the next and a tick has no bar without them.
std::optional<double> AgentCommandExecutor::positionBar(const AgentParams& params,
                                                        const std::vector<TimeSignatureSlot>& timeSignatures) {
    const auto bar = aliasDouble(params, {"bar"});
    const auto tick = aliasDouble(params, {"tick"});
    if (bar && tick) throw AgentAPIError::invalidParams("Use either 'bar' or 'tick', not both.");
    if (bar) {
        // Infinity passes a plain >= 0 test, so finiteness is asked for separately. Bar 0 is
        // allowed.
        if (!(std::isfinite(*bar) && *bar >= 0))
            throw AgentAPIError::invalidParams("'bar' must be a non-negative number.", "bar");
        checkPositionBar(*bar, "bar");
        return bar;
    }
    if (tick) {
        if (!(std::isfinite(*tick) && *tick >= 0))
            throw AgentAPIError::invalidParams("'tick' must be a non-negative number.", "tick");
        checkPositionTick(*tick, timeSignatures, "tick");
        // The result may be fractional, since a tick need not fall on a bar line.
        return AppConstants::tickToBar(*tick, timeSignatures);
    }
    return std::nullopt;
}

// Brings the spellings of a note name down to one, the spelling that noteMap knows. The first
// character is uppercased and the rest is kept apart from the signs: " b♭ " is trimmed, split into
// "b" and "♭", and becomes "Bb".
std::string AgentCommandExecutor::normalizedKey(std::string_view key) {
    const std::string trimmed = unicode::trimmed(key);
    if (trimmed.empty()) throw AgentAPIError::invalidParams("'key' must not be empty.", "key");
    // Split into characters rather than bytes, because the sharp and flat signs take several bytes
    // each in UTF-8. The list has a first element, as empty text was refused above.
    const auto characters = unicode::characters(trimmed);
    std::string rest;
    for (size_t i = 1; i < characters.size(); ++i) {
        if (characters[i] == "\u266F") rest += "#";
        else if (characters[i] == "\u266D") rest += "b";
        else rest += characters[i];
    }
    // Lets a flat typed as a capital through: "BB" becomes "Bb". Only a rest of exactly "B" is
    // changed.
    if (rest == "B") rest = "b";
    const std::string canonical = unicode::uppercased(characters.front()) + rest;
    // The map decides what counts as a note, so leftover text such as the "x" of "Cx7" need not be
    // looked for separately.
    if (!AppConstants::noteMap().count(canonical))
        throw AgentAPIError::invalidParams("'key' must be a note name like C, C#, Db, F# or Bb.", "key");
    return canonical;
}

// A missing mode and a blank one both give an empty result, so "  " is no error, while " Minor "
// becomes "minor" and other words are refused.
std::optional<std::string> AgentCommandExecutor::normalizedMode(const std::optional<std::string>& mode) {
    if (!mode) return std::nullopt;
    const std::string lowered = unicode::lowercased(unicode::trimmed(*mode));
    if (lowered.empty()) return std::nullopt;
    if (lowered == "major" || lowered == "minor") return lowered;
    throw AgentAPIError::invalidParams("'mode' must be 'major' or 'minor'.", "mode");
}

AgentCommandExecutor::Outcome AgentCommandExecutor::setTempo(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_tempo_detail;
    const auto bpm = aliasDouble(params, {"bpm"});
    if (!bpm) throw AgentAPIError::invalidParams("Missing required number parameter 'bpm'.", "bpm");
    // Both ends are allowed: 40 and 300 pass, 39.9 does not.
    if (!(std::isfinite(*bpm) && *bpm >= 40 && *bpm <= 300))
        throw AgentAPIError::invalidParams("'bpm' must be between 40 and 300.", "bpm");
    // A copy, not a reference, so the bar and the tick below are worked out from the same
    // signatures although the arranger is edited between them.
    const auto signatures = arranger_->arrangement().timeSignatures;
    const double bar = positionBar(params, signatures).value_or(0);
    arranger_->addTempoChange(bar, *bpm);

    const double tick = AppConstants::barToTick(bar, signatures);
    const Arrangement& after = arranger_->arrangement();
    Value::Array map;
    map.reserve(after.tempos.size());
    for (const auto& slot : after.tempos)
        map.push_back(Value::object({{"tick", Value::number(slot.tick)},
                                     {"bar", Value::number(AppConstants::tickToBar(slot.tick, after.timeSignatures))},
                                     {"bpm", Value::number(slot.tempo)}}));
    // The bpm is read back from the edited arrangement at that tick rather than echoed from the
    // request, so the reply shows what is in force there.
    return {Value::object({{"bar", Value::number(bar)},
                           {"tick", Value::number(tick)},
                           {"bpm", Value::number(after.tempoAtTick(tick))},
                           {"tempo_map", Value::array(std::move(map))}}),
            d::timingAuditObject("tempo@", bar)};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::setTimeSignature(const AgentParams& params) {
    using Value = AgentJSONValue;
    namespace d = agent_tempo_detail;
    const auto beats = aliasInt(params, {"beats"});
    if (!beats) throw AgentAPIError::invalidParams("Missing required integer parameter 'beats'.", "beats");
    const auto unit = aliasInt(params, {"unit"});
    if (!unit) throw AgentAPIError::invalidParams("Missing required integer parameter 'unit'.", "unit");
    if (*beats < 1 || *beats > 32) throw AgentAPIError::invalidParams("'beats' must be between 1 and 32.", "beats");
    if (*unit != 1 && *unit != 2 && *unit != 4 && *unit != 8 && *unit != 16 && *unit != 32)
        throw AgentAPIError::invalidParams("'unit' must be one of 1/2/4/8/16/32.", "unit");
    // Copied before the edit: the requested position is measured in the old signatures, and so is
    // the tick in the reply. The rows of the map use the new ones.
    const auto signatures = arranger_->arrangement().timeSignatures;
    const double bar = positionBar(params, signatures).value_or(0);
    arranger_->addTimeSignatureChange(bar, *beats, *unit);

    const Arrangement& after = arranger_->arrangement();
    Value::Array map;
    map.reserve(after.timeSignatures.size());
    for (const auto& slot : after.timeSignatures)
        map.push_back(Value::object({{"tick", Value::number(slot.tick)},
                                     {"bar", Value::number(AppConstants::tickToBar(slot.tick, after.timeSignatures))},
                                     {"beats_per_bar", Value::int_(slot.beatsPerBar)},
                                     {"beat_unit", Value::int_(slot.beatUnit)}}));
    return {Value::object({{"bar", Value::number(bar)},
                           {"tick", Value::number(AppConstants::barToTick(bar, signatures))},
                           {"beats_per_bar", Value::int_(*beats)},
                           {"beat_unit", Value::int_(*unit)},
                           {"time_signature", Value::string(std::to_string(*beats) + "/" + std::to_string(*unit))},
                           {"time_signature_map", Value::array(std::move(map))}}),
            d::timingAuditObject("time-signature@", bar)};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::setKey(const AgentParams& params) {
    using Value = AgentJSONValue;
    // Key and mode are both normalized before the arranger is called, so a bad mode cannot leave a
    // new key behind.
    const std::string key = normalizedKey(params.string("key"));
    const auto mode = normalizedMode(params.optionalString("mode"));
    arranger_->setKeyAndMode(key, mode);

    const Arrangement& after = arranger_->arrangement();
    Value::Array map;
    map.reserve(after.keys.size());
    for (const auto& slot : after.keys)
        map.push_back(Value::object({{"tick", Value::number(slot.tick)},
                                     {"bar", Value::number(AppConstants::tickToBar(slot.tick, after.timeSignatures))},
                                     {"key", Value::string(slot.key)}}));
    // The mode comes from the arrangement, not from the request, so the reply has one even when
    // the request named none.
    return {Value::object({{"key", Value::string(key)},
                           {"mode", Value::string(after.mode)},
                           {"keys_map", Value::array(std::move(map))}}),
            "key:" + key};
}

}  // namespace qarn
