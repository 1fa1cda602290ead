/*
 * Runs tables of cases through two pure decisions: which blocks the piano roll should show after a
 * selection change, and what a scissors cut applies to. Each row holds the inputs and the expected
 * result, and the row index is printed on failure.
 */
#include <gtest/gtest.h>

#include "editors/pianoroll/RollRetargetPolicy.h"

namespace qarn {
namespace {

using Decision = RollRetargetDecision;
using Set = std::set<std::string>;

TEST(RollRetargetPolicy, DecisionsFollowTheSelection) {
    struct Case {
        std::optional<std::string> current;
        Set mounted;
        Set selected;
        bool open;
        Decision expected;
    };
    // A closed roll, no current block or an empty selection gives none, and so does a selection
    // that is already shown. With A and B mounted, selecting only A gives single("A") although A
    // is current, because the mounted set differs. Multi results follow the order of std::set,
    // which compares bytes, so "B" comes before "b".
    const std::vector<Case> cases{
        {"A", {}, {"B"}, false, Decision::none()},
        {std::nullopt, {}, {"B"}, true, Decision::none()},
        {"A", {}, {}, true, Decision::none()},
        {"A", {}, {"A"}, true, Decision::none()},
        {"A", {}, {"B"}, true, Decision::single("B")},
        {"A", {"A", "B"}, {"A"}, true, Decision::single("A")},
        {"A", {"A", "B"}, {"C", "A", "B"}, true, Decision::multi({"A", "B", "C"})},
        {"A", {"A", "B", "C"}, {"C", "A", "B"}, true, Decision::none()},
        {"Z", {}, {"b", "B"}, true, Decision::multi({"B", "b"})},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        EXPECT_EQ(RollRetargetPolicy::decide(c.current, c.mounted, c.selected, c.open), c.expected) << i;
    }
}

TEST(RollRetargetPolicy, SingleTargetOnlyForOneOtherBlock) {
    struct Case {
        std::optional<std::string> current;
        Set selected;
        bool open;
        std::optional<std::string> expected;
    };
    // A target needs an open roll, a current block and exactly one selected block that differs
    // from it.
    const std::vector<Case> cases{
        {"A", {"B"}, true, "B"},
        {"A", {"A"}, true, std::nullopt},
        {"A", {"A", "B"}, true, std::nullopt},
        {"A", {"B"}, false, std::nullopt},
        {std::nullopt, {"B"}, true, std::nullopt},
        {"A", {}, true, std::nullopt},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(RollRetargetPolicy::target(cases[i].current, cases[i].selected, cases[i].open), cases[i].expected)
            << i;
}

TEST(ScissorsCutPolicy, CutsTheSelectionOnlyWhenTheHitIsInIt) {
    using Target = ScissorsCutPolicy::Target;
    struct Case {
        std::optional<std::string> hit;
        Set selection;
        Target expected;
    };
    // A hit on C outside the selection {A, B} cuts C alone and leaves A and B out, while a cut
    // with no hit falls back to the selection.
    const std::vector<Case> cases{
        {std::nullopt, {}, Target::nothing()},
        {std::nullopt, {"A"}, Target::selection()},
        {"A", {"A", "B"}, Target::selection()},
        {"C", {"A", "B"}, Target::hit("C")},
        {"C", {}, Target::hit("C")},
    };
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(ScissorsCutPolicy::target(cases[i].hit, cases[i].selection), cases[i].expected) << i;
}

}  // namespace
}  // namespace qarn
