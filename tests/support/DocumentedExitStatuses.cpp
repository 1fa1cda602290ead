/*
 * Reads the numbers that open the rows of the first Markdown table after a given heading line.
 */
#include "support/DocumentedExitStatuses.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>

namespace qarn::testing {

std::set<int> documentedExitStatuses(const std::string& page, const std::string& heading) {
    std::ifstream in(std::filesystem::path(QARN_SOURCE_DIR) / page);
    EXPECT_TRUE(in) << page;
    std::set<int> statuses;
    std::string line;
    while (std::getline(in, line) && line != heading) {}
    EXPECT_EQ(line, heading) << page;
    bool inTable = false;
    while (std::getline(in, line)) {
        // Text between the heading and the table is skipped; after the table, the first line
        // without a leading bar ends the search.
        if (line.rfind("|", 0) != 0) {
            if (inTable) break;
            continue;
        }
        inTable = true;
        const size_t first = line.find_first_not_of(' ', 1);
        // Passes over the header row and its dashes.
        if (first == std::string::npos || !std::isdigit(static_cast<unsigned char>(line[first]))) continue;
        // stoi stops at the first non-digit, so "| 64 | usage |" gives 64.
        statuses.insert(std::stoi(line.substr(first)));
    }
    return statuses;
}

}  // namespace qarn::testing
