#pragma once
// What the piano-roll window shows after the arrangement's block selection changed, and what a
// cut with the scissors applies to. Pure functions over identifier texts.
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace qarn {

struct RollRetargetDecision {
    enum class Case { single, multi, none };
    Case kind = Case::none;
    // One identifier for `single`; the blocks in ascending text order for `multi`.
    std::vector<std::string> blockIDs;

    static RollRetargetDecision single(std::string blockID) { return {Case::single, {std::move(blockID)}}; }
    static RollRetargetDecision multi(std::vector<std::string> blockIDs) { return {Case::multi, std::move(blockIDs)}; }
    static RollRetargetDecision none() { return {Case::none, {}}; }
    bool operator==(const RollRetargetDecision&) const = default;
};

namespace RollRetargetPolicy {

// `mountedMultiBlockIDs` is empty while a single block is shown.
RollRetargetDecision decide(const std::optional<std::string>& currentBlockID,
                            const std::set<std::string>& mountedMultiBlockIDs,
                            const std::set<std::string>& selectedBlockIDs, bool windowOpen);
// The one other block to show, if the selection names exactly one.
std::optional<std::string> target(const std::optional<std::string>& currentBlockID,
                                  const std::set<std::string>& selectedBlockIDs, bool windowOpen);

}  // namespace RollRetargetPolicy

namespace ScissorsCutPolicy {

struct Target {
    enum class Case { hit, selection, nothing };
    Case kind = Case::nothing;
    std::string id;  // hit only

    static Target hit(std::string id) { return {Case::hit, std::move(id)}; }
    static Target selection() { return {Case::selection, {}}; }
    static Target nothing() { return {Case::nothing, {}}; }
    bool operator==(const Target&) const = default;
};

// A cut on a selected item cuts the whole selection; on an unselected one only that item.
Target target(const std::optional<std::string>& hit, const std::set<std::string>& selection);

}  // namespace ScissorsCutPolicy
}  // namespace qarn
