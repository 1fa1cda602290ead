#pragma once
// The span the `selection` export scope covers: the project's loop region.
#include <optional>

#include "audio/mix/ExportRegion.h"
#include "model/document/Arrangement.h"
#include "ui/ExportParams.h"

namespace qarn {

class ArrangerDocument;

// The loop region from `loopStartBar` to `loopEndBar` when it is not empty, whether or not the
// loop is switched on.
std::optional<ExportRegion> exportSelectionRegion(const Arrangement& arrangement);
// Nothing for the whole song; for `selection`, the current document's loop region. Main thread.
std::optional<ExportRegion> exportRegion(const ArrangerDocument& arranger, ExportScope ifSelected);

}  // namespace qarn
