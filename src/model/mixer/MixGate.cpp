/*
 * Tells whether a track feeds a soloed bus, trying its main output before its sends; an absent
 * output, meaning the master, never counts as soloed.
 */
#include "model/mixer/MixGate.h"

#include <algorithm>

namespace qarn::MixGate {

bool routesToSoloBus(const std::optional<std::string>& outputBusID, const std::vector<BusSend>& sends,
                     const std::set<std::string, std::less<>>& soloBusIDs) {
    if (soloBusIDs.empty()) return false;
    if (outputBusID && soloBusIDs.count(*outputBusID)) return true;
    return std::any_of(sends.begin(), sends.end(), [&](const BusSend& s) { return soloBusIDs.count(s.busID) > 0; });
}

}  // namespace qarn::MixGate
