#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/mixer/EffectSlot.h"
#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// A summing channel of the mixer with its own fader, pan, mute, solo and insert chain.
struct MixBus {
    UUID id = UUID::random();
    std::string name;
    float volumeDb = 0;
    // -100 (left) ... 100 (right).
    float panPos = 0;
    bool isMuted = false;
    bool isSolo = false;
    std::vector<EffectSlot> effects;
    std::optional<std::int64_t> colorIndex;
    std::optional<double> height;
    // The aggregate parent track whose effect chain this bus carries.
    std::optional<std::string> ownerTrackID;

    MixBus() = default;
    // A new bus; values stored unchanged, height absent.
    explicit MixBus(std::string name, float volumeDb = 0, float panPos = 0, bool isMuted = false, bool isSolo = false,
                    std::vector<EffectSlot> effects = {}, std::optional<std::int64_t> colorIndex = std::nullopt,
                    std::optional<std::string> ownerTrackID = std::nullopt);

    // Every key optional when read (missing or null takes the default, values taken as stored);
    // the three optional keys written only when present.
    Json toJson() const;
    static MixBus fromJson(const Json& json, const std::string& path = {});

    bool operator==(const MixBus& other) const;
};

}  // namespace qarn
