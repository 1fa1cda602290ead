#pragma once
// How the mixer panel is shown, and the order in which its toggle steps through the forms.
#include <cstdint>

namespace qarn {

enum class MixerFormState : std::uint8_t {
    hidden,
    dockedBottom,    // docked at the bottom of the main window
    floatingWindow,  // in a window of its own
};

namespace MixerFormCycle {
// hidden, docked, floating, then hidden again.
MixerFormState next(MixerFormState state);
}  // namespace MixerFormCycle

}  // namespace qarn
