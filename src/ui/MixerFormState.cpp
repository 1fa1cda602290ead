/*
 * Steps the mixer panel to its next form; a value outside the three enumerators leaves the switch
 * and yields hidden.
 */
#include "ui/MixerFormState.h"

namespace qarn::MixerFormCycle {

MixerFormState next(MixerFormState state) {
    switch (state) {
        case MixerFormState::hidden: return MixerFormState::dockedBottom;
        case MixerFormState::dockedBottom: return MixerFormState::floatingWindow;
        case MixerFormState::floatingWindow: return MixerFormState::hidden;
    }
    return MixerFormState::hidden;
}

}  // namespace qarn::MixerFormCycle
