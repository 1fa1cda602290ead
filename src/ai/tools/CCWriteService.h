#pragma once
// Plans the assistant's controller writes: for one MIDI track and one controller, either the
// events to write (from a pattern, a curve, a waveform or an explicit list) or the bar ranges to
// clear, with the result text for the model. Pure: the arrangement is only read.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/tools/AICommand.h"
#include "edit/CCEditor.h"
#include "edit/CCPattern.h"
#include "foundation/AICommandError.h"

namespace qarn {

struct Arrangement;
struct TimeSignatureSlot;

namespace CCWriteService {

// The most events one plan may write.
inline constexpr uint64_t maxExpandedEvents = 20000;

struct Plan {
    struct Clear {
        // Empty: the controller on the whole track.
        std::vector<CCPattern::BarRange> barRanges;
    };
    struct Write {
        std::vector<CCEditor::CCInput> events;
    };
    using Operation = std::variant<Clear, Write>;

    std::string trackID;
    uint8_t controller = 0;
    CCEditor::WriteMode mode = CCEditor::WriteMode::merge;
    Operation operation;
    // Given the number written (or removed, for a clear).
    std::function<std::string(int64_t)> feedback;
    std::string compatibilityNote;

    std::string receipt(int64_t count) const { return feedback(count) + compatibilityNote; }
};

struct Context {
    std::string trackID;
    uint8_t controller = 0;
    CCEditor::WriteMode mode = CCEditor::WriteMode::merge;
    std::optional<std::string> family;
    std::vector<TimeSignatureSlot> timeSignatures;
};

using Result = std::variant<Plan, AICommandError>;

// `oversized`, when given, receives the event count of a curve or waveform refused for expanding
// to more than maxExpandedEvents, so a caller can word the refusal its own way.
Result evaluate(const AICommand& command, const Arrangement& arrangement, std::optional<uint64_t>* oversized = nullptr);

std::string compatibilityHint(uint8_t controller, const std::optional<std::string>& family);
std::string waveformToggleHint(uint8_t controller);

}  // namespace CCWriteService

}  // namespace qarn
