/*
 * Derives the span to export from the arrangement's loop bars. Equal or reversed bars give
 * nothing, the same result as the full scope.
 */
#include "ui/ExportSelection.h"

#include "storage/ArrangerDocument.h"

namespace qarn {

std::optional<ExportRegion> exportSelectionRegion(const Arrangement& arrangement) {
    if (!(arrangement.loopStartBar < arrangement.loopEndBar)) return std::nullopt;
    return ExportRegion{arrangement.loopStartBar, arrangement.loopEndBar};
}

std::optional<ExportRegion> exportRegion(const ArrangerDocument& arranger, ExportScope ifSelected) {
    if (ifSelected == ExportScope::full) return std::nullopt;
    return exportSelectionRegion(arranger.arrangement());
}

}  // namespace qarn
