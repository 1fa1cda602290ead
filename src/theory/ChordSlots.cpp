/*
 * Converts a list of degree texts, one per beat, into chord slots with ticks, and shortens such
 * lists by marking repeats. The beat boundaries are worked out first, each beat measured in the
 * signature where it starts. Runs of the same chord are then gathered and closed one at a time
 * against those boundaries.
 */
#include <algorithm>

#include "model/document/AppConstants.h"
#include "theory/ChordMath.h"
#include "theory/ChordProgressionGenerator.h"
#include "theory/ChordTheory.h"

namespace qarn::ChordProgressionGenerator {

std::vector<std::string> compress(std::vector<std::string> cells) {
    // From the end down, so each entry meets its neighbour before that one changes.
    for (size_t i = cells.size(); i-- > 1;)
        if (cells[i] != "-" && cells[i] == cells[i - 1]) cells[i] = "-";
    return cells;
}

std::vector<ChordSlot> chordSlots(const std::vector<std::string>& cells,
                                  const std::vector<TimeSignatureSlot>& timeSignatures, int64_t totalBars,
                                  double startBar, std::optional<double> endBar, std::string_view key,
                                  std::string_view modeID) {
    constexpr double tpq = AppConstants::defaultTPQ;
    const auto effective = AppConstants::effectiveTimeSignatures(timeSignatures);
    const double s = std::max(startBar, 0.0);
    const double e = endBar ? *endBar : static_cast<double>(totalBars);
    if (!(s < e) || cells.empty()) return {};

    const size_t n = cells.size();
    std::vector<double> boundaries(n + 1);
    double tick = AppConstants::barToTickOnEffective(s, effective, tpq);
    for (size_t i = 0; i <= n; ++i) {
        boundaries[i] = AppConstants::tickToBar(tick, effective, tpq);
        if (i == n) break;
        const double at = AppConstants::barToTickOnEffective(boundaries[i], effective, tpq);
        tick += ChordMath::metreAt(at, effective).beatLength();
    }
    // The last boundary is set to the end of the range, so the final chord reaches it even if the
    // beats do not add up exactly.
    boundaries[n] = e;

    std::vector<ChordSlot> out;
    auto close = [&](size_t from, size_t to, const std::string& degree) {
        Chord chord = ChordTheory::chordFromDegree(degree, key, modeID);
        // A degree that yields no usable root leaves a gap rather than a slot.
        if (chord.root.empty() || chord.root == "?" || chord.root == "-") return;
        const double runStart = boundaries[std::min(from, n)];
        const double runEnd = std::min(boundaries[std::min(to, n)], e);
        if (!(runStart + 1e-9 < runEnd)) return;
        const double startTick = AppConstants::barToTickOnEffective(runStart, effective, tpq);
        // A very short run is stretched to a sixteenth of a bar, and the slot below lasts at least
        // one tick.
        const double endTick = AppConstants::barToTickOnEffective(runStart + std::max(runEnd - runStart, 0.0625),
                                                                  effective, tpq);
        out.emplace_back(UUID::random(), startTick, std::max(endTick - startTick, 1.0), std::move(chord));
    };

    std::optional<size_t> runStart;
    for (size_t j = 0; j < n; ++j) {
        const std::string& entry = cells[j];
        // A blank or "-" holds the current chord, so 1, -, 1 makes a single slot. In one 4/4 bar,
        // 1, -, 5, 5 gives two slots that meet at bar 0.5.
        if (entry.empty() || entry == "-") continue;
        if (runStart && entry == cells[*runStart]) continue;
        if (runStart) close(*runStart, j, cells[*runStart]);
        runStart = j;
    }
    // Nothing after the last run closes it inside the loop, so it is closed here.
    if (runStart) close(*runStart, n, cells[*runStart]);
    return out;
}

}  // namespace qarn::ChordProgressionGenerator
