/*
 * Empties all four selection sets together, where each setter replaces just one.
 */
#include "ui/PanelSelectionState.h"

namespace qarn {

void PanelSelectionState::clearSelection() {
    blocks_.clear();
    clips_.clear();
    chords_.clear();
    sections_.clear();
}

}  // namespace qarn
