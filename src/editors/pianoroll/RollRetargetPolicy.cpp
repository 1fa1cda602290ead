/*
 * Each function turns the current state and a selection into a decision value and changes nothing
 * itself. Guards for a closed window, no current block or an unusable selection come first, so the
 * later lines may dereference the optional and the first set element.
 */
#include "editors/pianoroll/RollRetargetPolicy.h"

namespace qarn {

RollRetargetDecision RollRetargetPolicy::decide(const std::optional<std::string>& currentBlockID,
                                                const std::set<std::string>& mountedMultiBlockIDs,
                                                const std::set<std::string>& selectedBlockIDs, bool windowOpen) {
    if (!windowOpen || !currentBlockID || selectedBlockIDs.empty()) return RollRetargetDecision::none();
    if (selectedBlockIDs.size() == 1) {
        const std::string& selected = *selectedBlockIDs.begin();
        // Selecting the current block still yields a decision while several blocks are mounted,
        // because the window has to go back from the multi-block view to that one.
        if (mountedMultiBlockIDs.empty() && selected == *currentBlockID) return RollRetargetDecision::none();
        return RollRetargetDecision::single(selected);
    }
    // With a single block shown the mounted set is empty, so a selection of two or more always
    // differs.
    if (selectedBlockIDs == mountedMultiBlockIDs) return RollRetargetDecision::none();
    // A set of texts iterates in ascending order already.
    return RollRetargetDecision::multi({selectedBlockIDs.begin(), selectedBlockIDs.end()});
}

std::optional<std::string> RollRetargetPolicy::target(const std::optional<std::string>& currentBlockID,
                                                      const std::set<std::string>& selectedBlockIDs, bool windowOpen) {
    if (!windowOpen || !currentBlockID || selectedBlockIDs.size() != 1) return std::nullopt;
    const std::string& selected = *selectedBlockIDs.begin();
    if (selected == *currentBlockID) return std::nullopt;
    return selected;
}

ScissorsCutPolicy::Target ScissorsCutPolicy::target(const std::optional<std::string>& hit,
                                                    const std::set<std::string>& selection) {
    // Without a hit, the cut falls back to the selection if there is one.
    if (!hit) return selection.empty() ? Target::nothing() : Target::selection();
    if (selection.count(*hit) != 0) return Target::selection();
    return Target::hit(*hit);
}

}  // namespace qarn
