#pragma once
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace qarn {

// The tracks selected in the track list, and the one clicked last.
struct HeaderTrackSelection {
    std::set<std::string> ids;
    std::optional<std::string> focus;
    bool operator==(const HeaderTrackSelection&) const = default;
};

// How clicks on track headers change the selection; the anchor is the fixed end of shift ranges.
namespace HeaderSelectionSemantics {

using Result = std::pair<HeaderTrackSelection, std::optional<std::string>>;

Result apply(const std::string& trackID, bool cmdHeld, bool shiftHeld, const std::vector<std::string>& groupMembers,
             const std::vector<std::string>& orderedTrackIDs, const HeaderTrackSelection& selection,
             const std::optional<std::string>& anchor);
Result single(const std::optional<std::string>& trackID);
Result removing(const std::string& trackID, const HeaderTrackSelection& selection,
                const std::optional<std::string>& anchor);

}  // namespace HeaderSelectionSemantics
}  // namespace qarn
