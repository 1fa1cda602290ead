#pragma once
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "model/mixer/EffectParamMap.h"
#include "model/mixer/EffectType.h"
#include "model/mixer/ExternalEffectRef.h"
#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// One insert effect of a chain: a built-in effect, a hosted plug-in, or the placeholder kept where
// an effect of a retired kind used to be (which passes audio through unchanged).
struct EffectSlot {
    struct Builtin {
        EffectType type;
        bool operator==(const Builtin&) const = default;
    };
    struct External {
        ExternalEffectRef ref;
        bool operator==(const External&) const = default;
    };
    struct RetiredCustom {
        bool operator==(const RetiredCustom&) const = default;
    };
    using Kind = std::variant<Builtin, External, RetiredCustom>;

    UUID id = UUID::random();
    Kind kind;
    bool isEnabled = true;
    // A built-in effect's values; an external slot keeps its values in its reference instead.
    EffectParamMap params;
    float mix = 1.0f;

    // A new slot of `type` with every parameter at its factory value and the type's factory mix.
    explicit EffectSlot(EffectType type);
    EffectSlot(EffectType type, EffectParamMap params, float mix);
    EffectSlot(Kind kind, EffectParamMap params, float mix);
    // Every field given (decoding, copies with another identity).
    EffectSlot(UUID id, Kind kind, bool isEnabled, EffectParamMap params, float mix);

    // 0.3 for reverb, 1 for every other type.
    static float factoryMix(EffectType type);

    std::optional<EffectType> builtinType() const;
    const ExternalEffectRef* externalRef() const;
    bool isExternal() const;
    bool isRetiredCustom() const;
    bool supportsMix() const;
    std::string displayName() const;

    // The slot's own value for a built-in slot, the reference's for an external slot, `fallback`
    // when missing and always for a retired slot.
    float paramValue(std::string_view key, float fallback) const;
    // A copy with one value written where `paramValue` reads it (a retired slot comes back as is).
    // No range check: callers sanitise first where they need to.
    EffectSlot withParam(const std::string& key, float value) const;

    // All five keys, all required when reading.
    Json toJson() const;
    static EffectSlot fromJson(const Json& json, const std::string& path = {});

    static Json kindToJson(const Kind& kind);
    static Kind kindFromJson(const Json& json, const std::string& path = {});

    bool operator==(const EffectSlot&) const = default;
};

}  // namespace qarn
