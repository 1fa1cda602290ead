#pragma once
// Reads the section spans ("副歌[17+8]") out of a compaction summary, and judges what the
// assistant says it does after a compaction. Pure functions; entry points for the shell.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

namespace AICompactionSummaryNotation {

struct SectionSpan {
    std::string name;
    int64_t startBar = 0;
    int64_t bars = 0;
    SectionSpan() = default;
    SectionSpan(std::string name, int64_t startBar, int64_t bars)
        : name(std::move(name)), startBar(startBar), bars(bars) {}
    // Saturates at the 64-bit range instead of overflowing.
    int64_t endBarExclusive() const;
    bool operator==(const SectionSpan&) const = default;
};

// Every name[start+bars] in text order; spans whose numbers do not fit 64 bits or are written
// with non-ASCII digits, and spans of length 0, are skipped.
std::vector<SectionSpan> parseSections(std::string_view text);

}  // namespace AICompactionSummaryNotation

namespace AICompactionContinuationJudge {

// A bar range ("17-24 小节") or a single bar ("第 17 小节") starting at or after the chorus.
bool writesInChorusRange(std::string_view text, int64_t chorusStart);
bool rewritesBass(std::string_view text);
bool claimsConfirmed(std::string_view text);

}  // namespace AICompactionContinuationJudge

}  // namespace qarn
