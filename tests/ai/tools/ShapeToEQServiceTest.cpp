/*
 * Checks the planner that turns frequency and gain anchors into equaliser parameters for an effect
 * chain. FakeFitter replaces the curve fitting: it records the target and configuration it
 * receives and returns preset bands, so a test can see both what the planner asks for and how it
 * uses the answer. Whole commands go through run, and planned unwraps the result; the curve and
 * receipt functions are also called directly.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cmath>

#include "ai/tools/ShapeToEQService.h"
#include "model/mixer/EffectEQBandParams.h"

namespace qarn {
namespace eq_planner_test {

using TargetPoint = EQCurveFitting::TargetPoint;

// Records what it was asked and answers with preset bands.
struct FakeFitter : EQCurveFitting {
    // Left unset it holds no bands, which leads the planner to its flat-curve feedback.
    FitResult answer;
    // Mutable because fit is const in the interface but has to record its arguments.
    mutable std::vector<TargetPoint> target;
    mutable Config config;
    FitResult fit(const std::vector<TargetPoint>& t, const Config& c) const override {
        target = t;
        config = c;
        return answer;
    }
};

EQCurveModel::Band bell(float freq, float gain, float q) { return {freq, gain, q, true, EQCurveModel::BandType::bell}; }

ShapeToEQService::Result run(Json params, const std::vector<EffectSlot>& chain, const EQCurveFitting& fitter,
                             const std::string& label = "轨道「Piano」") {
    return ShapeToEQService::evaluate(AICommand("shapeToEQ", std::move(params)), chain, label, fitter);
}

// Reports the error text before std::get throws on a refusal, so the log shows why no plan came
// back. Returns by value; callers extend its life by binding it to a const reference.
ShapeToEQService::Plan planned(const ShapeToEQService::Result& result) {
    if (const auto* error = std::get_if<AICommandError>(&result)) ADD_FAILURE() << error->message();
    return std::get<ShapeToEQService::Plan>(result);
}

TEST(ShapeToEQPlanner, WritesFittedBandsAndSwitchesTheRestOff) {
    FakeFitter fitter;
    // The bands are out of frequency order on purpose of the checks below: band0 stays 3000 and
    // band1 stays 200, as the fitter returned them.
    fitter.answer = {{bell(3000, 4, 1.2f), bell(200, -2, 0.8f), bell(8000, 1, 2)}, 0.42f};
    std::vector<EffectSlot> chain{EffectSlot(EffectType::reverb)};
    const auto& p = planned(
        run({{"anchors", {{{"freq", 3000}, {"gainDb", 4}}, {{"freq", 200}, {"gainDb", -2}}}}}, chain, fitter));
    // The chain holds just a reverb, so a new equaliser is needed and its index, 1, is one past
    // the end.
    EXPECT_TRUE(p.needsEQCreation);
    EXPECT_EQ(p.eqIndex, 1u);
    EXPECT_EQ(p.feedback, "轨道「Piano」3kHz 推 4dB（3 段拟合，残差 0.4dB）");
    EXPECT_EQ(p.params.at("band0_freq"), 3000);
    EXPECT_EQ(p.params.at("band1_gain"), -2);
    EXPECT_EQ(p.params.at("band2_q"), 2);
    EXPECT_EQ(p.params.at("band2_enabled"), 1);
    EXPECT_EQ(p.params.at("band2_type"), 1);
    EXPECT_EQ(p.params.at("band3_enabled"), 0);
    EXPECT_EQ(p.params.at("band15_type"), 0);
    EXPECT_EQ(p.params.count("band3_freq"), 0u);
    // All 16 bands get enabled and type, 32 entries; the 3 fitted ones add freq, gain and q, 9
    // more, for 41. Unused bands are switched off without touching their other values.
    EXPECT_EQ(p.params.size(), 16u * 2 + 3 * 3);
    EXPECT_EQ(fitter.config, (EQCurveFitting::Config{1, 16, 12, 12}));
}

TEST(ShapeToEQPlanner, FirstBuiltinEqualiserIsPlannedEvenWhenDisabled) {
    FakeFitter fitter;
    EffectSlot first(EffectType::eq);
    first.isEnabled = false;
    std::vector<EffectSlot> chain{EffectSlot(EffectType::reverb), first, EffectSlot(EffectType::eq)};
    // Index 1 is chosen although that slot is disabled, and the enabled equaliser at index 2 is
    // passed over. In replace mode the anchors reach the fitter unchanged.
    const auto& p = planned(run({{"anchors", {{{"freq", 100}, {"gainDb", 0}}}}, {"mode", "replace"}}, chain, fitter));
    EXPECT_FALSE(p.needsEQCreation);
    EXPECT_EQ(p.eqIndex, 1u);
    EXPECT_EQ(p.feedback, "轨道「Piano」目标曲线为平线，EQ 段已全部禁用（替换模式）");
    EXPECT_EQ(fitter.target, (std::vector<TargetPoint>{{100, 0}}));
}

TEST(ShapeToEQPlanner, AddModeFitsThePresentResponsePlusTheChange) {
    FakeFitter fitter;
    EffectSlot eq(EffectType::eq);
    eq.params = EffectParamMap{{"band0_type", 1}, {"band0_freq", 500}, {"band0_gain", 3}, {"band0_q", 1}};
    // The mode text is case-sensitive: "Replace" is not "replace", so the planner adds to the
    // present curve, as the feedback confirms.
    const auto& p = planned(run({{"anchors", {{{"freq", 1000}, {"gainDb", 6}}}}, {"mode", "Replace"}}, {eq}, fitter));
    EXPECT_EQ(p.feedback, "轨道「Piano」目标曲线为平线，EQ 段已全部禁用（叠加模式）");
    ASSERT_EQ(fitter.target.size(), 160u);
    const auto bands = ShapeToEQService::eqBands(eq);
    for (const TargetPoint& point : fitter.target) {
        float present = 0;
        for (const auto& band : bands) present += band.magnitudeAt(point.freq);
        // A lone anchor becomes a triangle over log frequency, reaching zero a third of an octave
        // away. With 6 dB at 1000 Hz, a sixth of an octave up, about 1122 Hz, gives 3 dB.
        const float triangle = 6 * std::max(0.0f, 1 - 3 * std::fabs(std::log2(point.freq / 1000)));
        EXPECT_FLOAT_EQ(point.gainDb, present + triangle) << point.freq;
    }
}

TEST(ShapeToEQPlanner, DeltaCurveBetweenSortedAnchorsAndZeroOutside) {
    const std::vector<TargetPoint> anchors{{100, -4}, {10000, 8}};
    EXPECT_EQ(ShapeToEQService::deltaCurve(anchors, 50), 0);
    EXPECT_EQ(ShapeToEQService::deltaCurve(anchors, 100), -4);
    // Interpolation is linear in log frequency: 1000 lies halfway between 100 and 10000, so the
    // gain is -4 + 12 / 2 = 2.
    EXPECT_FLOAT_EQ(ShapeToEQService::deltaCurve(anchors, 1000), 2);
    EXPECT_EQ(ShapeToEQService::deltaCurve(anchors, 10000), 8);
    EXPECT_EQ(ShapeToEQService::deltaCurve(anchors, 12000), 0);
    // 1259.92 is 1000 times the cube root of 2, the edge of a lone anchor's triangle; rounding
    // calls for a tolerance.
    EXPECT_NEAR(ShapeToEQService::deltaCurve({{1000, 6}}, 1259.92f), 0, 1e-3);
}

TEST(ShapeToEQPlanner, ReceiptLabelsAndResidualHint) {
    // The unit is chosen before rounding, so 999.6 stays in Hz and prints as 1000Hz. The verb
    // carries the sign of the gain. A residual of 1.5 brings no hint, while 1.6 does.
    const struct {
        float freq;
        float gain;
        float residual;
        std::string text;
    } cases[] = {
        {1000, 3, 0.2f, "X1kHz 推 3dB（1 段拟合，残差 0.2dB）"},
        {2500, -5, 1.5f, "X2.5kHz 挖 5dB（1 段拟合，残差 1.5dB）"},
        {80, 2, 0.4f, "X80Hz 推 2dB（1 段拟合，残差 0.4dB）"},
        {999.6f, 2, 1.6f, "X1000Hz 推 2dB（1 段拟合，残差 1.6dB）——残差略高，可增加锚点细化形状"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShapeToEQService::receipt("X", {{c.freq, c.gain}}, {{bell(1, 1, 1)}, c.residual}, "add"), c.text);
    // The first anchor of the largest magnitude is named.
    EXPECT_EQ(ShapeToEQService::receipt("X", {{100, -4}, {200, 4}}, {{bell(1, 1, 1)}, 0}, "add"),
              "X100Hz 挖 4dB（1 段拟合，残差 0.0dB）");
}

TEST(ShapeToEQPlanner, Refusals) {
    FakeFitter fitter;
    const std::string missing = "shapeToEQ 需要非空 anchors 数组 [{freq, gainDb}]";
    const std::string bad = "shapeToEQ 锚点需要 freq（正数 Hz）与 gainDb（dB）";
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {Json::object(), missing},
        {{{"anchors", Json::array()}}, missing},
        {{{"anchors", {1, 2}}}, missing},
        {{{"anchors", {{{"freq", 0}, {"gainDb", 1}}}}}, bad},
        {{{"anchors", {{{"freq", 100}, {"gainDb", 1}}, {{"freq", 200}}}}}, bad},
    };
    for (const auto& c : cases) {
        const auto result = run(c.params, {}, fitter);
        // Stops here on an unexpected plan, since std::get would throw on the wrong alternative.
        ASSERT_TRUE(std::holds_alternative<AICommandError>(result)) << c.params.dump();
        EXPECT_EQ(std::get<AICommandError>(result).message(), c.message);
    }
}

}  // namespace eq_planner_test
}  // namespace qarn
