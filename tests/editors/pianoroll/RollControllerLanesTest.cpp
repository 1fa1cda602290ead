/*
 * Checks the list of controller lanes in RollDocumentModel and the text that RollLaneReadout shows
 * for a value. The first lane decides the selected controller, so replacing the list or removing
 * its head also changes the selection. Requests with a bad index, and requests that would leave no
 * lane, are expected to change nothing. The readout tests need no model and compare finished
 * strings.
 */
#include <gtest/gtest.h>

#include "edit/CCControllerCatalog.h"
#include "editors/pianoroll/RollLaneReadout.h"
#include "editors/pianoroll/RollTestSupport.h"

namespace qarn {
namespace {

using testing::modelAtBar;

// The defaults match what addLane gives a new lane, so a bare lane(option) can serve as its
// expected value.
RollLaneSlot lane(MIDIControllerOption option, double height = 100, RollLaneCurve curve = RollLaneCurve::step) {
    return RollLaneSlot(std::move(option), height, curve);
}

TEST(RollControllerLanes, AddingRefusesAnEqualOptionButNotARenamedController) {
    RollDocumentModel model = modelAtBar(0);
    ASSERT_EQ(model.controllerLanes().size(), 1u);  // the velocity lane
    EXPECT_FALSE(model.addLane(MIDIControllerOption::velocity()));
    EXPECT_TRUE(model.addLane(MIDIControllerOption::cc(7, "Volume")));
    // Options compare by name as well as number, so "Vol" counts as different from "Volume" and
    // controller 7 gets a second lane. An exact repeat is refused.
    EXPECT_TRUE(model.addLane(MIDIControllerOption::cc(7, "Vol")));
    EXPECT_FALSE(model.addLane(MIDIControllerOption::cc(7, "Vol")));
    EXPECT_TRUE(model.addLane(MIDIControllerOption::pitchBend()));
    EXPECT_EQ(model.controllerLanes().back(), lane(MIDIControllerOption::pitchBend()));
    // Four lanes of 100 each: velocity, the two for controller 7, and pitch bend.
    EXPECT_EQ(model.lanesTotalHeight(), 400);
}

TEST(RollControllerLanes, ReplacingTheListDropsRepeatedControllersAndKeepsAnEmptyRequestOut) {
    RollDocumentModel model = modelAtBar(0);
    // An empty request is ignored, so the velocity lane stays and the list keeps a first lane to
    // select from.
    model.setControllerLanes({});
    EXPECT_EQ(model.controllerLanes().size(), 1u);
    // Unlike addLane, this compares controllers without their names: "Vol" repeats controller 7
    // and is dropped. The first lane of a controller keeps its height and curve, so the total is
    // 80 + 70 = 150.
    model.setControllerLanes({lane(MIDIControllerOption::cc(7, "Volume"), 80, RollLaneCurve::ramp),
                              lane(MIDIControllerOption::pitchBend(), 70),
                              lane(MIDIControllerOption::cc(7, "Vol"), 200),
                              lane(MIDIControllerOption::pitchBend(), 90)});
    EXPECT_EQ(model.controllerLanes(),
              (std::vector<RollLaneSlot>{lane(MIDIControllerOption::cc(7, "Volume"), 80, RollLaneCurve::ramp),
                                         lane(MIDIControllerOption::pitchBend(), 70)}));
    EXPECT_EQ(model.selectedController(), MIDIControllerOption::cc(7, "Volume"));
    EXPECT_EQ(model.lanesTotalHeight(), 150);
}

TEST(RollControllerLanes, RemovingKeepsTheLastLaneAndIgnoresBadIndexes) {
    RollDocumentModel model = modelAtBar(0);
    model.removeLane(0);
    EXPECT_EQ(model.controllerLanes().size(), 1u);
    model.addLane(MIDIControllerOption::pitchBend());
    model.addLane(MIDIControllerOption::cc(1, "Mod"));
    // Three lanes exist, so 5 is past the end and -1 is before the start.
    model.removeLane(5);
    model.removeLane(-1);
    EXPECT_EQ(model.controllerLanes().size(), 3u);
    // Removing the first lane moves pitch bend to index 0, which makes it the selected controller.
    model.removeLane(0);
    EXPECT_EQ(model.selectedController(), MIDIControllerOption::pitchBend());
    EXPECT_EQ(model.controllerLanes().size(), 2u);
}

TEST(RollControllerLanes, HeightsClampAndTheVelocityLaneKeepsItsCurve) {
    RollDocumentModel model = modelAtBar(0);
    model.addLane(MIDIControllerOption::pitchBend());
    struct Case {
        double asked;
        double stored;
    };
    // Heights are limited to 60...320. The order matters for the later sum, because the last case
    // leaves lane 1 at 320.
    for (const Case c : {Case{10, 60}, Case{60, 60}, Case{150, 150}, Case{320, 320}, Case{1000, 320}}) {
        model.setLaneHeight(1, c.asked);
        EXPECT_EQ(model.controllerLanes()[1].height, c.stored) << c.asked;
    }
    model.setLaneHeight(-1, 200);
    // Index 2 is the first one past the two lanes, the nearest wrong index.
    model.setLaneHeight(2, 200);
    EXPECT_EQ(model.lanesTotalHeight(), 100 + 320);

    // Lane 0 shows velocity and stays on step, while the same request is accepted for the bend
    // lane.
    model.setLaneCurve(0, RollLaneCurve::ramp);
    model.setLaneCurve(1, RollLaneCurve::ramp);
    model.setLaneCurve(7, RollLaneCurve::ramp);
    EXPECT_EQ(model.controllerLanes()[0].curve, RollLaneCurve::step);
    EXPECT_EQ(model.controllerLanes()[1].curve, RollLaneCurve::ramp);
}

TEST(RollControllerLanes, ControllerNamesComeFromTheCatalogueOrTheNumber) {
    const auto& names = CCControllerCatalog::displayNames();
    // The two assertions state what the catalogue must hold for both branches to be reached: no
    // entry for 200, so the plain number is used, and one for 7, so that at(7) does not throw.
    ASSERT_EQ(names.count(200), 0u);
    EXPECT_EQ(RollDocumentModel::ccName(200), "CC200");
    ASSERT_EQ(names.count(7), 1u);
    EXPECT_EQ(RollDocumentModel::ccName(7), names.at(7) + " (CC7)");
}

TEST(RollLaneReadout, LabelsAndValues) {
    struct Case {
        MIDIControllerOption option;
        uint8_t value;
        std::string text;
    };
    // Bend values are shown in semitones around the centre 64 with a range of 2: 48 lies 16 below,
    // and 16 / 64 × 2 gives -0.5. The value 65 is about 0.03, which rounds to zero and is shown as
    // "0" without sign or decimals.
    const std::vector<Case> cases{
        {MIDIControllerOption::velocity(), 100, "力度 100"},
        {MIDIControllerOption::cc(74, "Brightness"), 0, "CC74 0"},
        {MIDIControllerOption::pitchBend(), 64, "弯音 0 半音"},
        {MIDIControllerOption::pitchBend(), 65, "弯音 0 半音"},
        {MIDIControllerOption::pitchBend(), 66, "弯音 +0.1 半音"},
        {MIDIControllerOption::pitchBend(), 48, "弯音 -0.5 半音"},
        {MIDIControllerOption::pitchBend(), 0, "弯音 -2.0 半音"},
        {MIDIControllerOption::pitchBend(), 127, "弯音 +2.0 半音"},
    };
    for (const Case& c : cases) EXPECT_EQ(RollLaneReadout::make(c.option, c.value).text(), c.text);
    // The label comes from the controller number; the option's own name "x" does not appear.
    EXPECT_EQ(RollLaneReadout::make(MIDIControllerOption::cc(74, "x"), 9), RollLaneReadout("CC74", "9"));
    EXPECT_EQ(RollLaneReadout::shortLabel(MIDIControllerOption::pitchBend()), "弯音");
    // An empty value also drops the separating space.
    EXPECT_EQ(RollLaneReadout("CC1", "").text(), "CC1");
}

}  // namespace
}  // namespace qarn
