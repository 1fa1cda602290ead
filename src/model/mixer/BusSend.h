#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

// A post-fader send from a track to a bus. -120 dB or less is silence.
struct BusSend {
    UUID id = UUID::random();
    // Canonical identifier text of the receiving bus.
    std::string busID;
    float amountDb = -120;

    BusSend() = default;
    // A new send; the amount is clamped to -120...6 dB (NaN gives -120).
    BusSend(std::string busID, float amountDb);
    BusSend(UUID id, std::string busID, float amountDb);

    // Every key optional when read (no clamping of a stored amount); all three written.
    Json toJson() const;
    static BusSend fromJson(const Json& json, const std::string& path = {});

    bool operator==(const BusSend& other) const;
};

}  // namespace qarn
