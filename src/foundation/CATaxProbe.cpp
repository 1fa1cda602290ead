/*
 * Keeps counts per label in one process-wide map without a lock; tests read a copy, and resetting
 * leaves the switch as it was.
 */
#include "foundation/CATaxProbe.h"

namespace qarn {

bool CATaxProbe::isEnabled = false;

namespace {
std::map<std::string, int>& resizes() {
    static std::map<std::string, int> counts;
    return counts;
}
}  // namespace

void CATaxProbe::noteLayerResize(const std::string& label, double /*cost*/) {
    if (!isEnabled) return;
    ++resizes()[label];
}

std::map<std::string, int> CATaxProbe::resizeCountsForTesting() { return resizes(); }

void CATaxProbe::resetForTest() { resizes().clear(); }

}  // namespace qarn
