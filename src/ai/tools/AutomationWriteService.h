#pragma once
// Plans the assistant's automation drawing: a coarse shape and a few anchors become the whole new
// point list of one automation lane of one MIDI track. Pure: the arrangement is only read.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ai/tools/AICommand.h"
#include "foundation/AICommandError.h"
#include "model/mixer/AutomationPoint.h"
#include "model/mixer/AutomationTarget.h"

namespace qarn {

struct Arrangement;
struct AutomationLane;
struct TimeSignatureSlot;

namespace AutomationWriteService {

inline constexpr size_t maxAnchorsPerCall = 20;
inline constexpr int64_t maxPointsPerAnchorGap = 20;
inline constexpr size_t automationMaxPoints = 5000;
inline constexpr std::array<std::string_view, 4> laneNames{"volume", "pan", "effectParam", "effectMix"};

enum class ShapeKind : uint8_t { constant, linear, ease, oscillation, exponential, step };
std::optional<ShapeKind> shapeKind(std::string_view text);
std::string_view toString(ShapeKind shape);

struct Anchor {
    double bar = 0;
    float value = 0;
    bool operator==(const Anchor&) const = default;
};

struct ExpandedPoint {
    uint32_t tick = 0;
    float value = 0;
    bool operator==(const ExpandedPoint&) const = default;
};

struct Plan {
    size_t trackIndex = 0;
    std::string trackID;
    AutomationTarget target;
    std::vector<AutomationPoint> mergedPoints;
    std::string feedback;
    bool operator==(const Plan&) const = default;
};

using Result = std::variant<Plan, AICommandError>;

Result evaluate(const AICommand& command, const Arrangement& arrangement);

// `trackIndex` must index `arrangement.tracks`.
std::optional<AutomationTarget> resolveAutomationTarget(const AICommand& command, size_t trackIndex,
                                                        const Arrangement& arrangement);

// Objects with a numeric "bar" and "value", in the order given; anything else gives none.
std::vector<Anchor> parseAnchors(const Json* raw);

// Points of the anchored shapes (linear, ease, exponential, step) in the input unit.
std::vector<ExpandedPoint> expandAnchored(const std::vector<Anchor>& anchors, ShapeKind shape, uint32_t startTick,
                                          uint32_t endTick, const std::vector<TimeSignatureSlot>& timeSignatures);

// The start tick of a bar at 480 ticks per quarter; nothing when it does not fit 32 bits.
std::optional<uint32_t> barTick(double bar, const std::vector<TimeSignatureSlot>& timeSignatures);

// The track's first lane for the target (effect targets by slot and key); nullptr without one.
const AutomationLane* existingLane(const Arrangement& arrangement, const std::string& trackID,
                                   const AutomationTarget& target);

// The parameter's closed range for an effectParam target; none when the slot is missing.
std::optional<std::pair<float, float>> effectParamRange(size_t trackIndex, const AutomationTarget& target,
                                                        const Arrangement& arrangement);

}  // namespace AutomationWriteService

}  // namespace qarn
