#pragma once
#include <nlohmann/json_fwd.hpp>

#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// One tempo change: beats per minute from `tick` on.
struct TempoSlot {
    UUID id = UUID::random();
    double tick = 0;
    double tempo = 120;

    TempoSlot() = default;
    TempoSlot(double tick, double tempo) : tick(tick), tempo(tempo) {}

    Json toJson() const;
    static TempoSlot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const TempoSlot&) const = default;
};

}  // namespace qarn
