#pragma once
// Small rules the assistant's mixer and effect commands share: the master's aliases and how
// levels read in their texts.
#include <string>
#include <string_view>

#include "platform/Unicode.h"

namespace qarn::ai_mix_targets {

// "master", "主总线", "主输出" or "0.0.0.0", compared with the lower-cased text.
inline bool isMasterAlias(std::string_view target) {
    const std::string lower = unicode::lowercased(target);
    return lower == "master" || lower == "主总线" || lower == "主输出" || lower == "0.0.0.0";
}

// "-∞" at or below -60 dB, else one decimal.
inline std::string levelText(float db) { return db <= -60.0f ? "-∞" : unicode::formatFixed(db, 1); }

}  // namespace qarn::ai_mix_targets
