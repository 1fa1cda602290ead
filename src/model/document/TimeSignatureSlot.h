/*
 * Declares a time-signature change as a plain value that defaults to 4/4 at tick 0, with JSON
 * conversion both ways and an equality that includes the id.
 */
#pragma once
#include <cstdint>

#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// One time-signature change.
struct TimeSignatureSlot {
    UUID id = UUID::random();
    double tick = 0;
    int64_t beatsPerBar = 4;
    int64_t beatUnit = 4;

    TimeSignatureSlot() = default;
    TimeSignatureSlot(double tick, int64_t beatsPerBar, int64_t beatUnit)
        : tick(tick), beatsPerBar(beatsPerBar), beatUnit(beatUnit) {}

    Json toJson() const;
    static TimeSignatureSlot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const TimeSignatureSlot&) const = default;
};

}  // namespace qarn
