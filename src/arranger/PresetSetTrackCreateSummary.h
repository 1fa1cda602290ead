#pragma once
// The one-line text after empty tracks were created from a preset set.
#include <string>

#include "arranger/Arranger.h"

namespace qarn::PresetSetTrackCreateSummary {

// Parts joined with "，"; reasons and names are not part of it.
std::string text(const Arranger::PresetSetTrackCreateOutcome& outcome);

}  // namespace qarn::PresetSetTrackCreateSummary
