/*
 * Checks how Arranger adds, splits, renames, moves and removes named song sections, and when such
 * an edit counts as an undo step. The tests call the edit methods on an Arranger of their own and
 * read the result back from its document, undo stack and mutation log. Bars go in and ticks come
 * out, at 1920 ticks per bar in these songs, so four bars read as 7680. A refusal, or an edit that
 * changes nothing, has to leave the undo depth as it was, which is why many tests note the depth
 * first and compare it later.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn {
namespace arranger_sections_test {

using testing::ArrangerClock;
using testing::PublicationProbe;
using testing::undoLabels;
using EditError = Arranger::SectionMarkerEditError;

// An ordered comparison with NaN is false, so a plain check such as start < 0 lets it through, and
// positive infinity passes that check too. The range tests feed in both to pin down that
// non-finite bars are turned away.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::vector<std::string> sectionNames(const Arranger& arranger) {
    std::vector<std::string> names;
    for (const auto& section : arranger.arrangement().sections) names.push_back(section.name);
    return names;
}

// Looks a section up by exact name, because an index is unreliable once two sections share a start
// tick and their ids decide the order. A missing name throws, which fails the test at once instead
// of handing back a wrong section.
const SectionMarker& sectionNamed(const Arranger& arranger, const std::string& name) {
    for (const auto& section : arranger.arrangement().sections) {
        if (section.name == name) return section;
    }
    throw std::runtime_error("no section " + name);
}

// Counts log entries, not undo steps: a recorded section edit writes its label twice, so a count
// of 2 stands for one edit.
size_t labelCount(const Arranger& arranger, const std::string& label) {
    size_t n = 0;
    for (const auto& entry : arranger.mutationLog()) n += entry.name == label ? 1 : 0;
    return n;
}

TEST(ArrangerSections, AddTrimsNamesAndRefusesDuplicatesIgnoringCase) {
    ArrangerClock clock;
    Arranger arranger;
    PublicationProbe probe(arranger);
    ASSERT_TRUE(arranger.addSection(0, 4, "  Chorus\n", "hook", std::nullopt));
    const auto& added = arranger.arrangement().sections.at(0);
    EXPECT_EQ(added.name, "Chorus");
    EXPECT_EQ(added.startTick, 0);
    EXPECT_EQ(added.lengthTicks, 7680);
    EXPECT_EQ(added.plan.text, "hook");
    EXPECT_TRUE(added.plan.children.empty());
    EXPECT_EQ(undoLabels(arranger),
              std::vector<std::string>{"addSection(startBar:lengthBars:name:planText:colorIndex:)"});
    // Announced before and after the change.
    EXPECT_EQ(labelCount(arranger, "addSection(startBar:lengthBars:name:planText:colorIndex:)"), 2u);
    // The first publication already finds one log entry, so the label is logged before listeners
    // hear of the edit.
    EXPECT_EQ(probe.logSizes.front(), 1u);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    // Depth once Chorus is in. Of the calls below just the accented name goes through, so the
    // closing check expects exactly one step more.
    const size_t depth = arranger.undoStack().depth();
    EXPECT_FALSE(arranger.addSection(8, 4, "chorus", "", std::nullopt));
    EXPECT_FALSE(arranger.addSection(8, 4, "CHORUS", "", std::nullopt));
    // Case folding and canonical equivalence together: "É" decomposed is "é".
    ASSERT_TRUE(arranger.addSection(8, 4, "\xC3\xA9t\xC3\xA9", "", std::nullopt));
    EXPECT_FALSE(arranger.addSection(12, 4, "E\xCC\x81T\xC3\x89", "", std::nullopt));
    // The name Other is free in these calls, so the range alone can cause the refusal: a start
    // before bar 0, a length of 0, or a value that is not finite.
    EXPECT_FALSE(arranger.addSection(-1, 4, "Other", "", std::nullopt));
    EXPECT_FALSE(arranger.addSection(0, 0, "Other", "", std::nullopt));
    for (double bad : {nan, inf}) {
        EXPECT_FALSE(arranger.addSection(bad, 4, "Other", "", std::nullopt));
        EXPECT_FALSE(arranger.addSection(0, bad, "Other", "", std::nullopt));
        EXPECT_FALSE(arranger.addDrawnSection(bad, 4));
        // Bar 20 lies past the sections at bars 0 to 4 and 8 to 12, so an overlap cannot be what
        // refuses this call.
        EXPECT_FALSE(arranger.addDrawnSection(20, bad));
    }
    // Both arguments are finite, but 1e308 bars times 1920 ticks exceeds the range of a double.
    // Checking the bars alone would miss this; the converted ticks have to be finite as well.
    EXPECT_FALSE(arranger.addSection(1e308, 1e308, "Other", "", std::nullopt));
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
}

TEST(ArrangerSections, DefaultNamesReuseGapsAndColoursWrap) {
    Arranger arranger;
    ASSERT_TRUE(arranger.addSection(0, 1, "段1", "", -1));
    ASSERT_TRUE(arranger.addSection(1, 1, "段3", "", 12));
    // A name that is blank after trimming asks for a default one, and the lowest free number is
    // taken: with 段1 and 段3 in use this section becomes 段2, and the empty name after it becomes
    // 段4.
    ASSERT_TRUE(arranger.addSection(2, 1, "  ", "", 25));
    ASSERT_TRUE(arranger.addSection(3, 1, "", "", -12));
    EXPECT_EQ(sectionNames(arranger), (std::vector<std::string>{"段1", "段3", "段2", "段4"}));
    std::vector<int64_t> colours;
    for (const auto& section : arranger.arrangement().sections) colours.push_back(section.colorIndex);
    // Colours wrap into 0 to 11 by a floored modulo 12: -1 gives 11, 12 gives 0, 25 gives 1 and
    // -12 gives 0. The plain % operator would leave -1 negative.
    EXPECT_EQ(colours, (std::vector<int64_t>{11, 0, 1, 0}));
}

TEST(ArrangerSections, TheListIsKeptInStartOrderThenByIdentifier) {
    Arranger arranger;
    ASSERT_TRUE(arranger.addSection(4, 4, "B", "", std::nullopt));
    ASSERT_TRUE(arranger.addSection(0, 4, "A", "", std::nullopt));
    // C lies on top of B and is still accepted: this overload refuses bad names and ranges, not
    // overlaps.
    ASSERT_TRUE(arranger.addSection(4, 2, "C", "", std::nullopt));
    EXPECT_EQ(sectionNames(arranger).front(), "A");
    const auto& sections = arranger.arrangement().sections;
    // B and C share a start tick and their ids are made inside addSection, so which of the two
    // comes first cannot be foretold. The test therefore compares the ids and not the names.
    EXPECT_LT(sections[1].id.string(), sections[2].id.string());
    EXPECT_EQ(sections[1].startTick, sections[2].startTick);
}

TEST(ArrangerSections, DrawingRefusesOverlapsButNotTouches) {
    Arranger arranger;
    ASSERT_TRUE(arranger.addSection(0, 4, "Intro", "", std::nullopt));
    // Intro ends at tick 7680 and the drawn section starts there. Ranges are half-open, so a
    // shared edge is no overlap. Having no name to pass, a drawn section takes the next default
    // one.
    EXPECT_TRUE(arranger.addDrawnSection(4, 4));
    EXPECT_EQ(sectionNames(arranger), (std::vector<std::string>{"Intro", "段1"}));
    EXPECT_EQ(arranger.arrangement().sections[1].lengthTicks, 7680);
    const size_t depth = arranger.undoStack().depth();
    // Bars 3 to 5 cut into Intro, which ends at bar 4, and into the drawn section that starts
    // there.
    EXPECT_FALSE(arranger.addDrawnSection(3, 2));
    EXPECT_FALSE(arranger.addDrawnSection(-1, 2));
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(undoLabels(arranger).back(), "addDrawnSection(startBar:lengthBars:)");
}

TEST(ArrangerSections, AddAtABarSplitsTheHoldingSectionOrAddsFourBars) {
    Arranger arranger;
    ASSERT_TRUE(arranger.addSection(0, 4, "Verse", "plan", 5));
    // Bar 2.5 is tick 4800, inside Verse. Verse is shortened to 4800 ticks and keeps its plan and
    // colour, while the new section takes the remaining 2880 ticks up to the old end, so the
    // covered range stays the same.
    arranger.addSection(2.5);
    ASSERT_EQ(sectionNames(arranger), (std::vector<std::string>{"Verse", "段1"}));
    const auto& sections = arranger.arrangement().sections;
    EXPECT_EQ(sections[0].lengthTicks, 4800);
    EXPECT_EQ(sections[0].plan.text, "plan");
    EXPECT_EQ(sections[0].colorIndex, 5);
    EXPECT_EQ(sections[1].startTick, 4800);
    EXPECT_EQ(sections[1].lengthTicks, 7680 - 4800);
    EXPECT_EQ(undoLabels(arranger).back(), "addSection(atBar:)");

    // At bar 0 (within the threshold after the start) nothing is split: a four-bar section overlaps.
    arranger.addSection(0);
    ASSERT_EQ(arranger.arrangement().sections.size(), 3u);
    // Looked up by name because Verse and 段2 both start at tick 0, which leaves their order to the
    // ids.
    EXPECT_EQ(sectionNamed(arranger, "Verse").lengthTicks, 4800);
    EXPECT_EQ(sectionNamed(arranger, "段2").startTick, 0);
    EXPECT_EQ(sectionNamed(arranger, "段2").lengthTicks, 7680);

    // Exactly at the boundary of two adjacent sections: a new four-bar section there.
    Arranger adjacent;
    ASSERT_TRUE(adjacent.addSection(0, 4, "A", "", std::nullopt));
    ASSERT_TRUE(adjacent.addSection(4, 4, "B", "", std::nullopt));
    // Bar 4 is the end of A and the start of B, so it is strictly inside neither. Both keep their
    // 7680 ticks and the new section lies over B.
    adjacent.addSection(4);
    ASSERT_EQ(adjacent.arrangement().sections.size(), 3u);
    EXPECT_EQ(sectionNamed(adjacent, "A").lengthTicks, 7680);
    EXPECT_EQ(sectionNamed(adjacent, "B").lengthTicks, 7680);
    EXPECT_EQ(sectionNamed(adjacent, "段1").startTick, 7680);

    const size_t depth = adjacent.undoStack().depth();
    adjacent.addSection(-1);
    adjacent.addSection(nan);
    adjacent.addSection(inf);
    EXPECT_EQ(adjacent.undoStack().depth(), depth);
}

TEST(ArrangerSections, UpdateMarkerReportsTheFirstFaultInOrder) {
    Arranger arranger;
    ASSERT_TRUE(arranger.addSection(0, 4, "Verse", "", std::nullopt));
    ASSERT_TRUE(arranger.addSection(4, 4, "Chorus", "", std::nullopt));
    const size_t depth = arranger.undoStack().depth();
    // Each call carries several faults at once where it can, so the answer shows which check runs
    // first: unknown section, empty name, duplicate name, then range. Reordering those checks
    // would change the reported error.
    EXPECT_EQ(arranger.updateSectionMarker("Missing", std::string(""), -1.0, 0.0), EditError::notFound);
    EXPECT_EQ(arranger.updateSectionMarker("verse", std::nullopt, 1.0, std::nullopt), EditError::notFound);
    // The lookup name is trimmed, so " Verse " finds the section, but letter case counts, as the
    // call above with "verse" shows.
    EXPECT_EQ(arranger.updateSectionMarker(" Verse ", std::string(" \t"), -1.0, std::nullopt), EditError::emptyName);
    EXPECT_EQ(arranger.updateSectionMarker("Verse", std::string("CHORUS"), -1.0, std::nullopt),
              EditError::duplicateName);
    EXPECT_EQ(arranger.updateSectionMarker("Verse", std::nullopt, -1.0, std::nullopt), EditError::invalidRange);
    EXPECT_EQ(arranger.updateSectionMarker("Verse", std::nullopt, std::nullopt, 0.0), EditError::invalidRange);
    EXPECT_EQ(arranger.updateSectionMarker("Verse", std::nullopt, nan, std::nullopt), EditError::invalidRange);
    EXPECT_EQ(arranger.updateSectionMarker("Verse", std::nullopt, std::nullopt, inf), EditError::invalidRange);
    EXPECT_EQ(arranger.updateSectionMarker("Verse", std::nullopt, 1e308, std::nullopt), EditError::invalidRange);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
}

TEST(ArrangerSections, UpdateMarkerMovesRenamesAndResizes) {
    Arranger arranger;
    ASSERT_TRUE(arranger.addSection(0, 4, "Verse", "", std::nullopt));
    ASSERT_TRUE(arranger.addSection(4, 4, "Chorus", "", std::nullopt));
    // A change of letter case alone is allowed here.
    EXPECT_EQ(arranger.updateSectionMarker("Verse", std::string("verse"), std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(sectionNames(arranger).front(), "verse");
    EXPECT_EQ(undoLabels(arranger).back(), "updateSectionMarker(name:newName:startBar:lengthBars:)");

    // A new start keeps the length in ticks; the list is re-sorted.
    EXPECT_EQ(arranger.updateSectionMarker("verse", std::nullopt, 10.0, std::nullopt), std::nullopt);
    EXPECT_EQ(sectionNames(arranger), (std::vector<std::string>{"Chorus", "verse"}));
    EXPECT_EQ(sectionNamed(arranger, "verse").startTick, 19200);
    EXPECT_EQ(sectionNamed(arranger, "verse").lengthTicks, 7680);
    // A new length keeps the start.
    EXPECT_EQ(arranger.updateSectionMarker("Chorus", std::nullopt, std::nullopt, 2.0), std::nullopt);
    EXPECT_EQ(sectionNamed(arranger, "Chorus").startTick, 7680);
    EXPECT_EQ(sectionNamed(arranger, "Chorus").lengthTicks, 3840);

    // Within half a tick of what it is: no edit, no error.
    const size_t depth = arranger.undoStack().depth();
    // 0.4 / 1920 of a bar is 0.4 ticks, so the requested start is 7680.4 against a stored 7680.
    // Without the tolerance, rounding in a bar-to-tick conversion could record an undo step for no
    // visible change.
    EXPECT_EQ(arranger.updateSectionMarker("Chorus", std::string("Chorus"), 4.0 + 0.4 / 1920, 2.0), std::nullopt);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
}

TEST(ArrangerSections, UpdateMetadataChangesNamePlanAndColourWithoutResorting) {
    ArrangerClock clock;
    Arranger arranger;
    ASSERT_TRUE(arranger.addSection(0, 4, "Verse", "", 1));
    ASSERT_TRUE(arranger.addSection(4, 4, "Chorus", "", 2));
    const std::string verse = arranger.arrangement().sections[0].id.string();
    const SectionPlanNode plan = arranger.arrangement().sections[0].plan;

    EXPECT_FALSE(arranger.updateSectionMetadata("unknown", std::string("X"), std::nullopt, std::nullopt));
    EXPECT_FALSE(arranger.updateSectionMetadata(verse, std::string("chorus"), std::nullopt, std::nullopt));
    // Unlike updateSectionMarker, a change of case alone collides with the section itself.
    EXPECT_FALSE(arranger.updateSectionMetadata(verse, std::string("VERSE"), std::nullopt, std::nullopt));
    const size_t depth = arranger.undoStack().depth();
    // Succeeds without a step, because nothing differs: a blank name keeps the old one, colour 13
    // wraps to the present 1, and the plan is equal.
    EXPECT_TRUE(arranger.updateSectionMetadata(verse, std::string("  "), 13, plan));
    EXPECT_TRUE(arranger.updateSectionMetadata(verse, std::string("Verse"), std::nullopt, std::nullopt));
    EXPECT_EQ(arranger.undoStack().depth(), depth);

    SectionPlanNode newPlan = plan.addingChild("bass enters", {});
    EXPECT_TRUE(arranger.updateSectionMetadata(verse, std::string(" Bridge "), -1, newPlan));
    const auto& section = arranger.arrangement().sections[0];
    EXPECT_EQ(section.name, "Bridge");
    EXPECT_EQ(section.colorIndex, 11);
    EXPECT_EQ(section.plan, newPlan);
    EXPECT_EQ(undoLabels(arranger).back(), "updateSectionMetadata(id:name:colorIndex:plan:)");
    // Two entries belong to the one real edit. The refusals and the two calls without a change
    // added none.
    EXPECT_EQ(labelCount(arranger, "updateSectionMetadata(id:name:colorIndex:plan:)"), 2u);
}

TEST(ArrangerSections, RemovalsAreOneStepAndNothingToRemoveIsNoStep) {
    Arranger arranger;
    // Blank names give 段1 to 段4 in start order, so ids[0] belongs to 段1 and ids[3] to 段4. The ids
    // are copied out beforehand because the removals change the list.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(arranger.addSection(4.0 * i, 4, "", "", std::nullopt));
    const auto ids = [&] {
        std::vector<std::string> out;
        for (const auto& s : arranger.arrangement().sections) out.push_back(s.id.string());
        return out;
    }();
    size_t depth = arranger.undoStack().depth();
    arranger.removeSections({"x", "y"});
    arranger.removeSections({});
    arranger.removeSection("x");
    EXPECT_EQ(arranger.undoStack().depth(), depth);

    // Known and unknown ids may be mixed: 段1 and 段3 go in a single step and "x" is ignored.
    arranger.removeSections({ids[0], ids[2], "x"});
    EXPECT_EQ(sectionNames(arranger), (std::vector<std::string>{"段2", "段4"}));
    arranger.removeSection(ids[3]);
    EXPECT_EQ(sectionNames(arranger), (std::vector<std::string>{"段2"}));
    arranger.clearSections();
    EXPECT_TRUE(arranger.arrangement().sections.empty());
    EXPECT_EQ(arranger.undoStack().depth(), depth + 3);
    arranger.clearSections();
    EXPECT_EQ(arranger.undoStack().depth(), depth + 3);
    const auto labels = undoLabels(arranger);
    // The four additions come first in the labels, oldest at the front, so just the last three are
    // compared.
    EXPECT_EQ(std::vector<std::string>(labels.end() - 3, labels.end()),
              (std::vector<std::string>{"removeSections(ids:)", "removeSection(id:)", "clearSections()"}));
}

}  // namespace arranger_sections_test
}  // namespace qarn
