/*
 * Checks how sustain requests from a pad, an automatic pedal and a hardware pedal are merged into
 * controller messages. The fixture records what the arbiter hands to its sink, and a table states
 * what each single call should send. The arbiter is one shared object, so it is reset around the
 * tests and between table cases. A second test follows the decisions through a separate observer,
 * first without a sink and then beside one.
 */
#include "midi/SustainArbiter.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace qarn {
namespace {

class SustainArbiterTest : public ::testing::Test {
protected:
    void SetUp() override {
        arbiter.resetForTesting();
        // The sink captures this fixture, while the shared arbiter outlives it, so each test needs
        // its own sink installed here.
        arbiter.emit = [this](std::uint8_t controller, std::uint8_t value) { sent.emplace_back(controller, value); };
    }
    void TearDown() override { arbiter.resetForTesting(); }

    SustainArbiter& arbiter = SustainArbiter::shared();
    std::vector<std::pair<int, int>> sent;
};

// One call to the arbiter: "pad", "auto" or "hw" with a state or value.
struct ArbiterStep {
    const char* source;
    int value;
    std::vector<std::pair<int, int>> sends;  // what this call alone sends
};

struct ArbiterCase {
    const char* name;
    std::vector<ArbiterStep> steps;
};

TEST_F(SustainArbiterTest, SendsOnlyWhenTheMergedStateChanges) {
    const std::pair<int, int> down{64, 127};
    const std::pair<int, int> up{64, 0};
    // Hardware values from 64 up count as down. A hardware press sends nothing, but a hardware
    // value below 64 while the pad or auto pedal holds sends down again, even if the hardware was
    // not down before. Up is sent when the last software holder lets go and the hardware is not
    // down.
    const ArbiterCase cases[] = {
        {"pad twice", {{"pad", 1, {down}}, {"pad", 1, {}}, {"pad", 0, {up}}, {"pad", 0, {}}}},
        {"hardware release under the pad", {{"pad", 1, {down}}, {"hw", 127, {}}, {"hw", 0, {down}}, {"pad", 0, {up}}}},
        {"hardware holds under the auto pedal", {{"hw", 100, {}}, {"auto", 1, {}}, {"auto", 0, {}}, {"hw", 0, {}}}},
        {"hardware alone", {{"hw", 127, {}}, {"hw", 0, {}}}},
        {"64 is down, 63 up", {{"hw", 64, {}}, {"pad", 1, {}}, {"hw", 63, {down}}, {"pad", 0, {up}}}},
        {"63 is up, so the pad still sends", {{"hw", 63, {}}, {"pad", 1, {down}}}},
        {"two holders", {{"pad", 1, {down}}, {"auto", 1, {}}, {"pad", 0, {}}, {"auto", 0, {up}}}},
        {"auto pedal release under hardware", {{"auto", 1, {down}}, {"hw", 127, {}}, {"auto", 0, {}}, {"hw", 0, {}}}},
        {"hardware release while the auto pedal holds", {{"auto", 1, {down}}, {"hw", 0, {down}}, {"auto", 0, {up}}}},
    };
    for (const ArbiterCase& c : cases) {
        arbiter.resetForTesting();
        // gtest runs SetUp once for the whole test, so the loop calls it to give each case its
        // sink and a fresh state.
        SetUp();
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const ArbiterStep& step = c.steps[i];
            sent.clear();
            const std::string source = step.source;
            if (source == "pad") arbiter.setPad(step.value != 0);
            if (source == "auto") arbiter.setAutoPedal(step.value != 0);
            if (source == "hw") arbiter.hardwareSustain(static_cast<std::uint8_t>(step.value));
            EXPECT_EQ(sent, step.sends) << c.name << ", step " << i;
        }
    }
}

TEST_F(SustainArbiterTest, TheObserverSeesEveryDecisionWithoutASink) {
    arbiter.emit = nullptr;
    std::vector<int> seen;
    arbiter.testEmitted = [&](std::uint8_t value) { seen.push_back(value); };
    // The auto pedal gives 127, the hardware press nothing, its release 127 again, and the final
    // lift 0.
    arbiter.setAutoPedal(true);
    arbiter.hardwareSustain(127);
    arbiter.hardwareSustain(0);
    arbiter.setAutoPedal(false);
    EXPECT_EQ(seen, (std::vector<int>{127, 127, 0}));

    // With both set, the sink is called first.
    std::vector<std::string> order;
    arbiter.emit = [&](std::uint8_t, std::uint8_t) { order.push_back("emit"); };
    arbiter.testEmitted = [&](std::uint8_t) { order.push_back("observer"); };
    arbiter.setPad(true);
    EXPECT_EQ(order, (std::vector<std::string>{"emit", "observer"}));
}

}  // namespace
}  // namespace qarn
