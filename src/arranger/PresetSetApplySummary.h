#pragma once
// The texts shown to the user and to the assistant after a preset set was applied.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "arranger/PresetSetApplyOutcome.h"
#include "model/catalogue/PresetLibraryLookup.h"
#include "model/catalogue/PresetSet.h"

namespace qarn::PresetSetApplySummary {

// One line; parts joined with "，", names with "、".
std::string text(const PresetSetApplyOutcome& outcome);
// The language pack's notice about overwritten effect chains; nothing when none was.
std::optional<std::string> overwriteNotice(const PresetSetApplyOutcome& outcome);
// The text and, when present, the notice, joined with " · ".
std::string toastText(const PresetSetApplyOutcome& outcome);
// Display names of the sounds the set's usable presets cover, each once, in set order; stops as
// soon as `limit` names are gathered (at least one when there is any).
std::vector<std::string> coveredSounds(const PresetSet& set, const PresetLibraryLookup& library, int64_t limit);

}  // namespace qarn::PresetSetApplySummary
