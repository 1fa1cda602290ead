#pragma once
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model/mixer/BusSend.h"

// The audibility rules of mute, solo and bus solo. The owners of the mix turn them into gains; the
// mixer itself never mutes.
namespace qarn::MixGate {

// Mute wins over solo: audible when not muted and either nothing or this track is soloed.
constexpr bool isAudible(bool anySolo, bool isSolo, bool isMuted) { return !isMuted && (!anySolo || isSolo); }

// Under a bus solo only tracks that reach a soloed bus sound.
constexpr bool isAudibleUnderBusSolo(bool anyBusSolo, bool routesToSoloBus) { return !anyBusSolo || routesToSoloBus; }

// True when the output bus or any send (whatever its amount) reaches a soloed bus.
bool routesToSoloBus(const std::optional<std::string>& outputBusID, const std::vector<BusSend>& sends,
                     const std::set<std::string, std::less<>>& soloBusIDs);

}  // namespace qarn::MixGate
