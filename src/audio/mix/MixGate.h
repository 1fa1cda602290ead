#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/mixer/BusSend.h"

namespace qarn::MixGate {

// True when the output bus or any send reaches a soloed bus.
bool routesToSoloBus(const std::optional<std::string>& outputBusID, const std::vector<BusSend>& sends,
                     const std::set<std::string, std::less<>>& soloBusIDs);

}  // namespace qarn::MixGate
