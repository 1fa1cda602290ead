#pragma once
// A selection of notes by bar or tick range, pitch and velocity; absent bounds do not restrict.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "model/document/TimeSignatureSlot.h"

namespace qarn {

using Json = nlohmann::json;

namespace NoteEditor {

struct NoteFilter {
    std::optional<double> barFrom;  // counted from 0
    std::optional<double> barTo;    // exclusive
    std::optional<uint8_t> noteFrom;
    std::optional<uint8_t> noteTo;  // inclusive
    std::optional<uint8_t> velFrom;
    std::optional<uint8_t> velTo;  // inclusive
    std::optional<double> tickFrom;
    std::optional<double> tickTo;  // exclusive

    NoteFilter() = default;
    NoteFilter(std::optional<double> barFrom, std::optional<double> barTo, std::optional<uint8_t> noteFrom,
               std::optional<uint8_t> noteTo, std::optional<uint8_t> velFrom, std::optional<uint8_t> velTo,
               std::optional<double> tickFrom, std::optional<double> tickTo);

    // Bars from "bars"/"bar" (range texts such as "2-4", numbers, {"from","to"} objects) or
    // "barFrom"/"barTo"; ticks from "ticks"/"tick" or "tickFrom"/"tickTo"; pitches from "note"
    // (numbers, pitch names, objects) or "noteFrom"/"noteTo"; velocities from "vel" or
    // "velFrom"/"velTo", with their alternative keys. None when no key gives a usable bound.
    // An end bar not after the first bar becomes the first bar + 1.
    static std::optional<NoteFilter> fromJson(const Json& json);

    // Whether a note sounding from `start` to `end` (absolute ticks) overlaps the bar and tick
    // ranges and its pitch and velocity lie within the bounds.
    bool matches(double start, double end, uint8_t pitch, uint8_t velocity,
                 const std::vector<TimeSignatureSlot>& timeSignatures) const;

    bool operator==(const NoteFilter&) const = default;
};

}  // namespace NoteEditor
}  // namespace qarn
