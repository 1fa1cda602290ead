/*
 * Checks three small pieces of interface state that need no view: the cycle of mixer forms, the
 * per-kind selections of a panel, and the touch counts reported by the mix surface bus. The first
 * two are plain values changed by direct calls. The bus calls a handler for each touch and depends
 * on the time, so its test replaces the current time with a manual clock.
 */
#include <gtest/gtest.h>

#include "edit/MixSurfaceVisibilityBus.h"
#include "support/ManualClock.h"
#include "ui/MixerFormState.h"
#include "ui/PanelSelectionState.h"

namespace qarn {
namespace panel_state_test {

TEST(MixerFormCycle, StepsThroughTheThreeFormsAndBack) {
    const struct {
        MixerFormState from, to;
    } steps[] = {{MixerFormState::hidden, MixerFormState::dockedBottom},
                 {MixerFormState::dockedBottom, MixerFormState::floatingWindow},
                 {MixerFormState::floatingWindow, MixerFormState::hidden}};
    for (const auto& step : steps) EXPECT_EQ(MixerFormCycle::next(step.from), step.to);

    MixerFormState form = MixerFormState::hidden;
    // Three steps from hidden have to end at hidden again, so repeated use of the control never
    // gets stuck in one form.
    for (int i = 0; i < 3; ++i) form = MixerFormCycle::next(form);
    EXPECT_EQ(form, MixerFormState::hidden);
}

TEST(PanelSelectionState, EachKindIsReplacedOnItsOwnAndClearEmptiesAll) {
    PanelSelectionState selection;
    selection.setAudioSelection({"clip1", "clip2"});
    selection.setChordSelection({"chord"});
    selection.setSectionSelection({"verse"});
    selection.setMIDISelection({"block"});
    EXPECT_EQ(selection.selectedAudioClipIDs(), (PanelSelectionState::IDs{"clip1", "clip2"}));
    EXPECT_EQ(selection.selectedBlockIDs(), (PanelSelectionState::IDs{"block"}));
    EXPECT_EQ(selection.selectedChordIDs(), (PanelSelectionState::IDs{"chord"}));
    EXPECT_EQ(selection.selectedSectionIDs(), (PanelSelectionState::IDs{"verse"}));

    // The new set replaces the old one instead of being merged with it, and the other kinds keep
    // theirs.
    selection.setMIDISelection({"other"});
    EXPECT_EQ(selection.selectedBlockIDs(), (PanelSelectionState::IDs{"other"}));
    EXPECT_EQ(selection.selectedAudioClipIDs().size(), 2u);

    selection.clearSelection();
    EXPECT_TRUE(selection.selectedBlockIDs().empty());
    EXPECT_TRUE(selection.selectedAudioClipIDs().empty());
    EXPECT_TRUE(selection.selectedChordIDs().empty());
    EXPECT_TRUE(selection.selectedSectionIDs().empty());
}

// The bus stamps its touches with the current time, so the 90-second burst window holds for what
// the shell's handler is told.
TEST(MixSurfaceBusBurst, HandlerCountsFollowTheWindowOfTheLatestTouch) {
    testing::ManualClock clock(1000);
    // Needed before the first touch, because the bus reads the current time itself and the test
    // has no other way to set its stamps.
    clock.driveDateNow();
    MixSurfaceVisibilityBus bus;
    std::vector<int64_t> counts;
    bus.handler() = [&](const MixSurfaceVisibilityBus::Event& event) {
        // The event is a variant. Each alternative carries the touch count, so one generic visitor
        // serves both kinds of touch.
        counts.push_back(std::visit([](const auto& touch) { return touch.mixTouches; }, event));
        return std::string("shown");
    };
    // The touches fall at 0, 10, 20, 110 and 201 s. The second A adds nothing, as surfaces are
    // counted once. C comes exactly 90 s after the previous touch and still joins, although the
    // first touch is 110 s old; D comes 91 s later and starts again at 1.
    const struct {
        const char* id;
        double after;  // seconds after the previous touch
        bool chain;
    } touches[] = {{"A", 0, false}, {"B", 10, true}, {"A", 10, false}, {"C", 90, false}, {"D", 91, true}};
    for (const auto& touch : touches) {
        clock.advance(touch.after);
        EXPECT_EQ(touch.chain ? bus.effectChainChanged(touch.id) : bus.mixSurfaceTouched(touch.id), "shown");
    }
    EXPECT_EQ(counts, (std::vector<int64_t>{1, 2, 2, 3, 1}));
}

}  // namespace panel_state_test
}  // namespace qarn
