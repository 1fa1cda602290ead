#pragma once
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "model/mixer/AutomationValueDomain.h"
#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// What an automation lane drives on its track (or on the master).
struct AutomationTarget {
    struct Volume {
        bool operator==(const Volume&) const = default;
    };
    struct Pan {
        bool operator==(const Pan&) const = default;
    };
    // One parameter of one insert effect of the lane's track.
    struct EffectParam {
        UUID slotID;
        std::string key;
        bool operator==(const EffectParam& other) const;
    };
    // The wet/dry mix of one insert effect.
    struct EffectMix {
        UUID slotID;
        bool operator==(const EffectMix&) const = default;
    };
    using Case = std::variant<Volume, Pan, EffectParam, EffectMix>;

    Case value;

    static AutomationTarget volume() { return {Volume{}}; }
    static AutomationTarget pan() { return {Pan{}}; }
    static AutomationTarget effectParam(UUID slotID, std::string key) { return {EffectParam{slotID, std::move(key)}}; }
    static AutomationTarget effectMix(UUID slotID) { return {EffectMix{slotID}}; }

    // Dispatch order of the cases: volume 0, pan 1, effectParam 2, effectMix 3.
    std::size_t discriminator() const { return value.index(); }

    // dB for volume, 0...1 for every other target.
    AutomationValueDomain valueDomain() const;
    // "volume", "pan", "fx:<slot>:<key>", "fxmix:<slot>".
    std::string automationKey() const;

    // {"caseName": {payload by label}}; exactly one of the four case keys when read.
    Json toJson() const;
    static AutomationTarget fromJson(const Json& json, const std::string& path = {});

    bool operator==(const AutomationTarget&) const = default;
};

}  // namespace qarn

template <> struct std::hash<qarn::AutomationTarget> {
    size_t operator()(const qarn::AutomationTarget& target) const noexcept;
};
