/*
 * Checks the lookup between controller names and numbers in both directions, and the rules that
 * class a controller as a toggle, as recordable or as suited to an instrument family. It also
 * checks how a pitch bend value is reduced to the controller range. The tests call free functions
 * with literal input and share no state, so their order does not matter.
 */
#include <gtest/gtest.h>

#include "edit/CCControllerCatalog.h"

namespace qarn {
namespace {

namespace Cat = CCControllerCatalog;

TEST(CCControllerCatalogTest, NamesToControllers) {
    struct Case {
        const char* name;
        std::optional<uint8_t> controller;
    };
    // Case, spaces, hyphens and underscores do not matter in names. A number must be the whole
    // text, apart from outer spaces, and lie in 0 to 127, so "64 sustain" and "128" fail, as does
    // the padded "0064". "混响" is an alias but "混响深度" is not, although the English "reverb depth"
    // is.
    const Case cases[] = {
        {"Sustain Pedal", 64},
        {"sustain-pedal", 64},
        {"SUSTAIN_PEDAL", 64},
        {"延音(选择性)", 66},
        {"Mod Wheel", 1},
        {"Filter Cutoff", 74},
        {"混响深度", std::nullopt},
        {"混响", 91},
        {"cc64", std::nullopt},
        {"64", 64},
        {"", std::nullopt},
        {"whatever", std::nullopt},
        {" 11 ", 11},
        {"0", 0},
        {"127", 127},
        {"128", std::nullopt},
        {"0064", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"64 sustain", std::nullopt},
        {"  Expression  ", 11},
        {"延音 踏板", 64},
        {"Breath Controller", 2},
        {"SOFT pedal", 67},
        {"legato-time", 68},
        {"相位", 95},
        {"reverb depth", 91},
        {"Release Time", 72},
    };
    for (const Case& c : cases) EXPECT_EQ(Cat::controllerNumber(c.name), c.controller) << c.name;
}

TEST(CCControllerCatalogTest, EveryAliasAndDisplayName) {
    // The sizes are pinned, so adding an alias or a display name means changing the number here as
    // well.
    EXPECT_EQ(Cat::aliases().size(), 59u);
    EXPECT_EQ(Cat::displayNames().size(), 19u);
    // Feeding each alias back through the lookup catches a key that the lookup's own folding of
    // case and separators would make unreachable.
    for (const auto& [alias, controller] : Cat::aliases()) EXPECT_EQ(Cat::controllerNumber(alias), controller) << alias;
    // Display names are names of their own controllers, except the four "...深度" effects.
    for (const auto& [controller, name] : Cat::displayNames()) {
        const bool depth = controller == 91 || controller == 92 || controller == 93 || controller == 95;
        EXPECT_EQ(Cat::controllerNumber(name), depth ? std::nullopt : std::optional<uint8_t>(controller)) << name;
    }
}

TEST(CCControllerCatalogTest, DisplayNames) {
    EXPECT_EQ(Cat::displayName(66), "延音(选择性)");
    EXPECT_EQ(Cat::displayName(64), "延音踏板");
    // A controller without a display name falls back to "CC" and its number.
    EXPECT_EQ(Cat::displayName(0), "CC0");
    EXPECT_EQ(Cat::displayName(20), "CC20");
    EXPECT_EQ(Cat::displayName(127), "CC127");
}

TEST(CCControllerCatalogTest, TogglesAndRecordable) {
    for (int cc = 0; cc < 128; ++cc) {
        const auto c = static_cast<uint8_t>(cc);
        EXPECT_EQ(Cat::isToggleController(c), cc >= 64 && cc <= 68) << cc;
        EXPECT_EQ(Cat::isRecordable(c), cc >= 1 && cc <= 119 && cc != 32) << cc;
    }
    // The parameter type can hold values above 127, and these are refused too.
    EXPECT_FALSE(Cat::isRecordable(255));
}

TEST(CCControllerCatalogTest, PitchBend) {
    // The value is divided by 128 and rounded down: 8191 gives 63 and the centre 8192 gives 64.
    // Input past the 14-bit range is capped, so 16384 gives 127 and not 128.
    const std::pair<uint16_t, uint8_t> cases[] = {{0, 0},     {127, 0},     {128, 1},     {8191, 63},
                                                  {8192, 64}, {16383, 127}, {16384, 127}, {65535, 127}};
    for (auto [in, out] : cases) EXPECT_EQ(Cat::pitchBendCCValue(in), out) << in;
}

TEST(CCControllerCatalogTest, Compatibility) {
    using V = std::vector<uint8_t>;
    EXPECT_EQ(Cat::compatibility(64, "keyboard"), Cat::Compatibility(Cat::Compatible{}));
    EXPECT_EQ(Cat::compatibility(64, "vocal"), Cat::Compatibility(Cat::Incompatible{}));
    EXPECT_EQ(Cat::compatibility(66, "drum"), Cat::Compatibility(Cat::Incompatible{}));
    // The list holds the controllers suggested instead, and its order is part of the result: the
    // last check in this test has the same three numbers in another order and must differ.
    EXPECT_EQ(Cat::compatibility(74, "brass"), Cat::Compatibility(Cat::NotRecommended{V{11, 2, 7}}));
    // Not recommended, with no alternative to suggest.
    EXPECT_EQ(Cat::compatibility(11, "drum"), Cat::Compatibility(Cat::NotRecommended{}));
    EXPECT_EQ(Cat::compatibility(11, "percussion"), Cat::Compatibility(Cat::NotRecommended{}));
    EXPECT_EQ(Cat::compatibility(1, "woodwind"), Cat::Compatibility(Cat::NotRecommended{}));
    // Without a known instrument family the controller is accepted.
    EXPECT_EQ(Cat::compatibility(64, std::nullopt), Cat::Compatibility(Cat::Compatible{}));
    EXPECT_EQ(Cat::compatibility(65, "synth"), Cat::Compatibility(Cat::Compatible{}));
    EXPECT_EQ(Cat::compatibility(64, "strings"), Cat::Compatibility(Cat::NotRecommended{V{11, 7, 1, 74}}));
    EXPECT_NE(Cat::compatibility(74, "brass"), Cat::Compatibility(Cat::NotRecommended{V{11, 7, 2}}));
}

}  // namespace
}  // namespace qarn
