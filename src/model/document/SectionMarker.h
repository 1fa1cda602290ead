/*
 * Declares plain value types for song sections, their nested plan outline and named timeline
 * points, with JSON conversion and memberwise equality. A section stores its place in ticks only;
 * bar figures are worked out on request from the time signatures the caller passes. Plan edits are
 * const and hand back a new node, so the caller has to store the result for an edit to take
 * effect.
 */
#pragma once
#include <string>
#include <vector>

#include "model/document/TimeSignatureSlot.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// One node of a section's plan outline. Paths address nodes by the ids on the way down from
// the root (the root's own id not included).
struct SectionPlanNode {
    // Plans come from files and agents: deeper trees are refused when read.
    static constexpr int maxDepth = 64;

    // Drawn afresh for each default-built node. Since equality compares ids too, two nodes made
    // separately with the same text are not equal.
    UUID id = UUID::random();
    std::string text;
    // A vector of the type still being defined, which the standard allows for std::vector. Nodes
    // own their children by value, so copying a node copies its whole subtree.
    std::vector<SectionPlanNode> children;

    SectionPlanNode() = default;
    SectionPlanNode(UUID id, std::string text, std::vector<SectionPlanNode> children = {})
        : id(id), text(std::move(text)), children(std::move(children)) {}

    // If the root R holds A and A holds B, the path to B is {A, B}.
    const SectionPlanNode* subtree(const std::vector<UUID>& path) const;
    SectionPlanNode updatingText(const std::string& text, const std::vector<UUID>& path) const;
    SectionPlanNode addingChild(const std::string& text, const std::vector<UUID>& path) const;
    SectionPlanNode removing(const std::vector<UUID>& path) const;

    Json toJson() const;
    static SectionPlanNode fromJson(const Json& json, const std::string& path = {});
    bool operator==(const SectionPlanNode&) const = default;
};

struct SectionMarker {
    UUID id = UUID::random();
    double startTick = 0;
    double lengthTicks = 15360;
    std::string name;
    SectionPlanNode plan;
    int64_t colorIndex = 0;

    SectionMarker() = default;
    SectionMarker(UUID id, double startTick, double lengthTicks, std::string name, SectionPlanNode plan,
                  int64_t colorIndex)
        : id(id), startTick(startTick), lengthTicks(lengthTicks), name(std::move(name)), plan(std::move(plan)),
          colorIndex(colorIndex) {}
    // Takes bars, but the marker keeps ticks, so later signature changes do not move the stored
    // position.
    static SectionMarker placedByBars(double startBar, double lengthBars,
                                      const std::vector<TimeSignatureSlot>& signatures, std::string name,
                                      SectionPlanNode plan = {}, int64_t colorIndex = 0);

    // Derived, never stored: changing startTick moves the end along with it. A default marker ends
    // at 0 + 15360 = 15360.
    double endTick() const { return startTick + lengthTicks; }
    double startBar(const std::vector<TimeSignatureSlot>& signatures) const;
    double endBar(const std::vector<TimeSignatureSlot>& signatures) const;
    double lengthBars(const std::vector<TimeSignatureSlot>& signatures) const;

    Json toJson() const;
    static SectionMarker fromJson(const Json& json, const std::string& path = {});
    bool operator==(const SectionMarker&) const = default;
};

// A named point on the timeline.
struct TimelineMarker {
    UUID id = UUID::random();
    double tick = 0;
    std::string name;

    TimelineMarker() = default;
    TimelineMarker(UUID id, double tick, std::string name);  // negative or NaN tick becomes 0

    Json toJson() const;
    static TimelineMarker fromJson(const Json& json, const std::string& path = {});
    bool operator==(const TimelineMarker&) const = default;
};

namespace SectionPlanSummary {
inline constexpr int maxLength = 120;
std::string derive(const SectionPlanNode& plan);
int nodeCount(const SectionPlanNode& plan);
}  // namespace SectionPlanSummary

namespace SectionGestureMath {
inline constexpr double rightEdgeArmWidth = 6;
inline constexpr double moveArmThreshold = 4;
inline constexpr double pencilArmThreshold = 6;
inline constexpr double minLengthBars = 1;
double deltaBars(double dx, double barWidth);
}  // namespace SectionGestureMath

}  // namespace qarn
