/*
 * Answers two read-only queries, one for the effect types with their parameter definitions and one
 * for the sounds of the shared sound library. Both take the same path: the filters are read and
 * checked, a bad one is refused by throwing AgentAPIError, and then one pass over the source turns
 * what matches into JSON through the entry builders. The arrangement is neither read nor changed.
 * The type names and parameter keys listed here are the ones setEffectChain accepts, so an agent
 * can build a chain from this answer.
 */
#include <algorithm>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentEffectChain.h"
#include "agent/executor/AgentExecutorSupport.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "edit/EffectParamDefs.h"
#include "library/SoundLibraryStore.h"
#include "model/mixer/EffectSlot.h"
#include "platform/Unicode.h"

namespace qarn {

namespace agent_discovery_detail {

using Value = AgentJSONValue;

// Used when the request gives no limit. The ceiling below lowers a larger limit instead of
// refusing it: a request for 5000 is served as 2000.
constexpr int64_t defaultSoundLimit = 500;
constexpr int64_t maxSoundLimit = 2000;

Value effectParamEntry(const EffectParamDef& def) {
    using E = AgentCommandExecutor;
    // The bounds are floats, and rounded4 removes the noise of widening them to double: 0.1f would
    // otherwise be written as 0.10000000149.
    return Value::object({{"key", Value::string(def.key)},
                          {"label", Value::string(def.label)},
                          {"unit", Value::string(def.unit)},
                          {"min", Value::number(E::rounded4(def.minValue))},
                          {"max", Value::number(E::rounded4(def.maxValue))},
                          {"default", Value::number(E::rounded4(def.defaultValue))},
                          {"log", Value::bool_(def.isLogarithmic)},
                          {"integer", Value::bool_(def.isInteger)},
                          {"enum", Value::strings(def.enumValues)},
                          {"description", Value::string(def.description)}});
}

Value effectTypeEntry(EffectType type) {
    // Definitions are looked up by slot, so a fresh slot of the type is built for the call.
    // readChainParams reads the same definitions, which keeps the ranges published here in step
    // with the ones it clamps to.
    const auto defs = EffectParamDefs::defs(EffectSlot(type));
    Value::Array params;
    params.reserve(defs.size());
    for (const auto& def : defs) params.push_back(effectParamEntry(def));
    return Value::object({{"type", Value::string(std::string(toString(type)))},
                          {"display_name", Value::string(std::string(displayName(type)))},
                          {"supports_mix", Value::bool_(supportsMix(type))},
                          {"mix_default", Value::number(AgentCommandExecutor::rounded4(EffectSlot::factoryMix(type)))},
                          {"param_count", Value::int_(static_cast<int64_t>(defs.size()))},
                          {"params", Value::array(std::move(params))}});
}

// A sound without a category carries category_id as null instead of leaving the member out, so the
// entries all have the same members.
Value soundEntry(const Sound& sound) {
    return Value::object({{"sound_id", Value::string(sound.id)},
                          {"name", Value::string(sound.name)},
                          {"is_drum", Value::bool_(sound.isDrum)},
                          {"origin", Value::string(sound.origin == SoundOrigin::user ? "user" : "builtin")},
                          {"category_id", sound.categoryID ? Value::string(*sound.categoryID) : Value::null()},
                          {"tags", Value::strings(sound.tags)},
                          {"gm_fallback", Value::int_(sound.gmFallback)}});
}

}  // namespace agent_discovery_detail

AgentCommandExecutor::Outcome AgentCommandExecutor::listEffectTypes(const AgentParams& params) const {
    using Value = AgentJSONValue;
    namespace d = agent_discovery_detail;
    // A blank type reads as not given and lists everything, like a request without params.
    const auto name = params.optionalString("type");
    std::optional<EffectType> only;
    if (name) {
        // A name that matches no type is refused instead of answered with an empty list, so a
        // misspelling cannot pass for a type that has nothing to show.
        only = agent_effect_chain::effectType(*name);
        if (!only) {
            const auto& known = AgentAPIProtocolInfo::builtinEffectTypeNames;
            throw AgentAPIError::notFound("Unknown effect type '" + *name + "'. Known: " +
                                          agent_executor_detail::commaJoined({known.begin(), known.end()}));
        }
    }
    Value::Array types;
    for (const EffectType type : effect_type::allCases) {
        // A type that is known but not implemented passes the name check above and is skipped
        // here: asking for it by name gives count 0 and no entries, not an error.
        if (!isImplemented(type) || (only && type != *only)) continue;
        types.push_back(d::effectTypeEntry(type));
    }
    // Taken before the array is moved into the result, after which its size can no longer be
    // relied on.
    const auto count = static_cast<int64_t>(types.size());
    return {Value::object({{"count", Value::int_(count)}, {"types", Value::array(std::move(types))}}), std::nullopt};
}

AgentCommandExecutor::Outcome AgentCommandExecutor::listSounds(const AgentParams& params) const {
    using Value = AgentJSONValue;
    namespace d = agent_discovery_detail;
    const auto query = params.optionalString("query");
    // Lowered once here, not for each sound. It stays empty without a query, which the loop below
    // takes as no text filter.
    const std::string loweredQuery = query ? unicode::lowercased(*query) : std::string();
    const auto category = params.optionalString("category");
    auto origin = params.optionalString("origin");
    if (origin) origin = unicode::lowercased(*origin);
    const auto isDrum = params.optionalBool("is_drum");
    // The integer reading rounds halves away from zero, so 0.5 becomes 1 and is accepted, while
    // 0.4 becomes 0 and is refused by the next check.
    const auto givenLimit = aliasInt(params, {"limit"});

    if (givenLimit && *givenLimit < 1) throw AgentAPIError::invalidParams("'limit' must be >= 1.", "limit");
    const int64_t limit = std::min(givenLimit.value_or(d::defaultSoundLimit), d::maxSoundLimit);

    const SoundLibraryStore& library = SoundLibraryStore::shared();
    std::optional<std::string> categoryID;
    // The word "all", in either case, means no category filter. It is tested before the lookup, so
    // it works even when the library has no categories.
    if (category && unicode::lowercased(*category) != "all") {
        const auto categories = library.userCategories();
        const std::string lowered = unicode::lowercased(*category);
        // An identifier must match exactly, a name in any case; the first category that fits
        // either way is taken.
        const auto found = std::find_if(categories.begin(), categories.end(), [&](const SoundCategory& c) {
            return c.id == *category || unicode::lowercased(c.name) == lowered;
        });
        if (found == categories.end()) {
            std::vector<std::string> names;
            names.reserve(categories.size());
            for (const auto& c : categories) names.push_back(c.name);
            throw AgentAPIError::notFound(
                "Unknown sound category '" + *category + "'. Known categories: " +
                (names.empty() ? std::string("(none)") : agent_executor_detail::commaJoined(names)) + ".");
        }
        categoryID = found->id;
    }
    // Checked before the loop, so a misspelled origin is refused even if no sound would have been
    // looked at. When the category is wrong as well, the category error is the one reported.
    std::optional<SoundOrigin> wantedOrigin;
    if (origin) {
        if (*origin == "builtin") wantedOrigin = SoundOrigin::builtin;
        else if (*origin == "user") wantedOrigin = SoundOrigin::user;
        else throw AgentAPIError::invalidParams("'origin' must be 'builtin' or 'user'.", "origin");
    }

    int64_t total = 0;
    Value::Array sounds;
    for (const Sound& sound : library.allSounds()) {
        if (wantedOrigin && sound.origin != *wantedOrigin) continue;
        // The first test asks whether the filter was given, not its value: false keeps only the
        // sounds that are not drums.
        if (isDrum && sound.isDrum != *isDrum) continue;
        // Compares two optionals, so a sound without a category never passes a category filter.
        if (categoryID && sound.categoryID != categoryID) continue;
        // The query may sit anywhere in the identifier or the name; tags are not searched.
        if (!loweredQuery.empty() && unicode::lowercased(sound.id).find(loweredQuery) == std::string::npos &&
            unicode::lowercased(sound.name).find(loweredQuery) == std::string::npos)
            continue;
        ++total;
        // Every match is counted; only the first `limit` are written out.
        if (total <= limit) sounds.push_back(d::soundEntry(sound));
    }
    const auto returned = static_cast<int64_t>(sounds.size());
    // With 750 matches and no limit given, total is 750, returned and limit are 500 and truncated
    // is true. Exactly 500 matches give truncated false.
    return {Value::object({{"total", Value::int_(total)},
                           {"returned", Value::int_(returned)},
                           {"limit", Value::int_(limit)},
                           {"truncated", Value::bool_(limit < total)},
                           {"sounds", Value::array(std::move(sounds))}}),
            std::nullopt};
}

}  // namespace qarn
