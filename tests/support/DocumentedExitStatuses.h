#pragma once
#include <set>
#include <string>

namespace qarn::testing {

// The statuses of the table under `heading` in a page of the project's docs (`page` relative to
// the source tree: "docs/clients.md"): the first cell of each of its rows that starts with a number.
std::set<int> documentedExitStatuses(const std::string& page, const std::string& heading);

}  // namespace qarn::testing
