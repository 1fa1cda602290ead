#pragma once
// Writing and clearing the controller events of one controller number on one MIDI track. Events
// live inside blocks with positions relative to the block; no block is created, moved or resized
// here, so a point that falls in no block is not written.
#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/document/TimeSignatureSlot.h"
#include "model/document/Track.h"

namespace qarn {

using Json = nlohmann::json;

namespace CCEditor {

struct CCInput {
    uint32_t tick = 0;  // absolute
    uint8_t value = 0;

    // A value above 127 becomes 127.
    CCInput(uint32_t tick, uint8_t value) : tick(tick), value(value > 127 ? uint8_t{127} : value) {}

    // "tick", else "startTick" (numbers only; whole ticks within 0...4294967295; an out-of-range
    // "tick" is not replaced by "startTick") and "value" (a number, clamped to 0...127). None when
    // the object does not qualify.
    static std::optional<CCInput> fromJson(const Json& json);

    bool operator==(const CCInput&) const = default;
};

enum class WriteMode : uint8_t { merge, replace };

struct EditResult {
    int64_t addedCount = 0;    // placements made, overwrites included
    int64_t removedCount = 0;  // events removed by `replace`
    std::optional<std::string> errorMessage;
    bool operator==(const EditResult&) const = default;
};

// Writes each point into every block that covers it (start <= tick < end, both cut to whole
// ticks), overwriting an event of the controller at the same position. `replace` first removes
// every event of the controller from each block that receives a point.
EditResult writeCC(const std::vector<CCInput>& points, uint8_t controller, WriteMode mode, Track& track,
                   const std::vector<TimeSignatureSlot>& timeSignatures);

// Removes the controller's events from the first bar (default the song start) up to the end bar
// (exclusive; default the song end). Returns how many.
int64_t clearCC(uint8_t controller, std::optional<double> barFrom, std::optional<double> barTo, Track& track,
                const std::vector<TimeSignatureSlot>& timeSignatures);

}  // namespace CCEditor

std::string_view toString(CCEditor::WriteMode mode);
template <class E> std::optional<E> fromString(std::string_view text);
// "merge" or "replace"; anything else gives none.
template <> std::optional<CCEditor::WriteMode> fromString<CCEditor::WriteMode>(std::string_view text);

}  // namespace qarn
