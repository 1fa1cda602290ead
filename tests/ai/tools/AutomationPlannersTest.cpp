/*
 * Exercises the planners for writing and deleting automation, which turn a command and a song into
 * either a plan or an error. Each test fills an AutomationSong, adds lanes where it needs them,
 * and sends JSON parameters through write or erase. Plans are inspected but not applied, so one
 * song can serve several evaluations. Expectations cover merged points, ticks to remove and exact
 * reply texts, and the curved shapes are also compared with points from a Python script. In 4/4 a
 * bar has 1920 ticks and bars count from 0, so span 8-16 means ticks 15360 to 30720.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "ai/tools/AutomationDeleteService.h"
#include "ai/tools/AutomationWriteService.h"
#include "model/document/Arrangement.h"
#include "platform/Environment.h"
#include "support/PythonPeer.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace automation_planner_test {

namespace fs = std::filesystem;
namespace AW = AutomationWriteService;
namespace AD = AutomationDeleteService;

// One piano track (number "1") with an equaliser and a reverb, in 4/4.
struct AutomationSong {
    // Declared first, so it exists before the constructor creates any track and is destroyed after
    // the song.
    testing::SoundLibraryHome home;
    Arrangement song;
    std::string trackID;
    UUID eqID;

    AutomationSong() {
        Track piano("gm-0");
        piano.customName = "Piano";
        piano.effects.push_back(EffectSlot(EffectType::eq));
        piano.effects.push_back(EffectSlot(EffectType::reverb));
        // Ids are read from the local track before it is copied into the song; the expectations
        // hold only while copies keep them.
        eqID = piano.effects[0].id;
        trackID = piano.id.string();
        song.tracks = TrackList(std::vector<Track>{piano});
        song.timeSignatures = {TimeSignatureSlot(0, 4, 4)};
    }
    // Appends a lane even if one with the same target exists, and stores the points exactly as
    // given, without sorting or clamping. A test that needs normalised points must prepare them
    // itself.
    void setLane(const AutomationTarget& target, std::vector<AutomationPoint> points) {
        AutomationLane lane;
        lane.target = target;
        lane.points = std::move(points);
        song.automation[trackID].push_back(lane);
    }
};

// The parameters are moved into the command, while the song is passed by const reference and stays
// reusable.
AW::Result write(const Arrangement& song, Json params) {
    return AW::evaluate(AICommand("writeAutomation", std::move(params)), song);
}

// Gives a placeholder for a successful plan, so an unexpected success shows up as a readable text
// mismatch instead of an exception.
std::string refusal(const AW::Result& result) {
    const auto* error = std::get_if<AICommandError>(&result);
    return error ? error->message() : "<plan>";
}

// Unwraps a result that should have succeeded. ADD_FAILURE only records the message and carries
// on; std::get then throws on the error and ends the test. The plan is returned by value, and
// callers that bind it to a const reference extend its lifetime to the end of their scope.
AW::Plan plan(const AW::Result& result) {
    if (const auto* error = std::get_if<AICommandError>(&result)) ADD_FAILURE() << error->message();
    return std::get<AW::Plan>(result);
}

// Builds points from (tick, value) pairs, all with linear interpolation and in the order given.
std::vector<AutomationPoint> flat(std::initializer_list<std::pair<uint32_t, float>> points) {
    std::vector<AutomationPoint> out;
    for (auto [tick, value] : points) out.push_back({tick, value, AutomationPoint::Interpolation::linear});
    return out;
}

TEST(AutomationWritePlanner, ConstantPanReplacesTheSpanAndReportsTheMerge) {
    AutomationSong s;
    // The points at 15360, 20000 and 30720 are to be replaced, since both ends of the span belong
    // to it; those at 0 and 40000 must survive.
    s.setLane(AutomationTarget::pan(), flat({{0, 0.1f}, {15360, 0.9f}, {20000, 0.2f}, {30720, 0.3f}, {40000, 0.4f}}));
    const AW::Plan& p = plan(
        write(s.song, {{"track", "1"}, {"target", "pan"}, {"span", "8-16"}, {"shape", "constant"}, {"value", 0}}));
    EXPECT_EQ(p.trackID, s.trackID);
    EXPECT_EQ(p.target, AutomationTarget::pan());
    // The requested pan of 0 is stored as 0.5, because lane values for pan use a different scale
    // from the command.
    EXPECT_EQ(p.mergedPoints, flat({{0, 0.1f}, {15360, 0.5f}, {30720, 0.5f}, {40000, 0.4f}}));
    // The reply counts the 2 points drawn and all 5 points the lane held before, not just the 3
    // replaced. It names the track the way the command did, by number rather than as Piano.
    EXPECT_EQ(p.feedback,
              "轨道「1」pan 车道已画：8-16 小节 constant（2 点，与既有 5 点合并（跨度内覆盖））——"
              "可在轨道自动化车道查看与铅笔微调");
}

TEST(AutomationWritePlanner, LinearAnchorsReplaceOnlyTheirStretchAndAreClampedToTheSpan) {
    AutomationSong s;
    // Existing points before the first anchor stay; the merge clause is printed though none is replaced.
    s.setLane(AutomationTarget::volume(), flat({{15360, -3}, {16000, -4}}));
    // The anchors arrive out of order and are sorted by tick. Bar 20 lies past the span and is
    // pulled back to its end at 30720, with 12 limited to 6; bar 9 becomes 17280, with -150
    // limited to -120; bar 2 has no value and is dropped.
    const AW::Plan& p = plan(
        write(s.song, {{"track", "Piano"},
                       {"target", "volume"},
                       {"span", "8-16"},
                       {"shape", "linear"},
                       {"points", {{{"bar", 20}, {"value", 12}}, {{"bar", 9}, {"value", -150}}, {{"bar", 2}}}}}));
    EXPECT_EQ(p.mergedPoints, flat({{15360, -3}, {16000, -4}, {17280, -120}, {30720, 6}}));
    EXPECT_NE(p.feedback.find("linear（2 点，与既有 2 点合并（跨度内覆盖））"), std::string::npos) << p.feedback;
}

TEST(AutomationWritePlanner, StepHoldsUntilOneTickBeforeTheNextAnchor) {
    AutomationSong s;
    // Module indexes count from 0, so 1 selects the reverb. Bar 0.5 is tick 960, and its value of
    // 2 is limited to 1.
    const AW::Plan& p = plan(
        write(s.song, {{"track", "1"},
                       {"target", "effectMix"},
                       {"moduleIndex", 1},
                       {"span", "0-1"},
                       {"shape", "step"},
                       {"points", {{{"bar", 0}, {"value", 0.25}}, {{"bar", 0.5}, {"value", 2}}}}}));
    EXPECT_EQ(p.target, AutomationTarget::effectMix(s.song.tracks[0].effects[1].id));
    // The points interpolate linearly, so without the extra one at 959 the value would ramp from
    // 0.25 to 1 over the half bar instead of jumping. No closing point is added at the end of the
    // span, tick 1920.
    EXPECT_EQ(p.mergedPoints, flat({{0, 0.25f}, {959, 0.25f}, {960, 1}}));
}

TEST(AutomationWritePlanner, EffectParameterValuesAreScaledByTheParameterRange) {
    AutomationSong s;
    const AW::Plan& p = plan(write(s.song, {{"track", "1"},
                                            {"target", "effectParam"},
                                            {"moduleIndex", 0},
                                            {"paramKey", "band0_freq"},
                                            {"span", "0-1"},
                                            {"shape", "constant"},
                                            {"value", 1010}}));
    EXPECT_EQ(p.target, AutomationTarget::effectParam(s.eqID, "band0_freq"));
    // Must stop the test here, because the next line indexes the first point.
    ASSERT_EQ(p.mergedPoints.size(), 2u);
    // Scaling is linear from the parameter's minimum: (1010 - 20) / 19980 is about 0.0495. A
    // logarithmic frequency scale would give another value.
    EXPECT_NEAR(p.mergedPoints[0].value, 990.0 / 19980.0, 1e-6);
}

// Looks next to this source file first. The path in __FILE__ is fixed at build time and may not
// exist where the tests run, so the test data directory from the environment serves as a second
// place.
fs::path peerScript() {
    const fs::path beside = fs::path(__FILE__).parent_path() / "automation_shape_peer.py";
    if (fs::exists(beside)) return beside;
    if (auto data = environment::get("QARN_TEST_DATA")) {
        const fs::path fromData = fs::path(*data).parent_path() / "ai" / "tools" / "automation_shape_peer.py";
        if (fs::exists(fromData)) return fromData;
    }
    throw std::runtime_error("automation_shape_peer.py not found beside " + beside.string());
}

// The peer's points of one case, as (tick, value).
std::vector<std::pair<uint32_t, float>> peerPoints(const std::string& name) {
    // Declared before the input stream, so the stream is closed before the folder object is
    // destroyed.
    testing::TempDir dir;
    const fs::path out = dir / "points.txt";
    const fs::path python = testing::pythonWith("numpy", "python3-numpy");
    // The script receives the output path as its only argument and writes every case into that one
    // file, so it runs again on each call.
    if (testing::runProgram({python.string(), peerScript().string(), out.string()}) != 0)
        throw std::runtime_error("automation_shape_peer.py failed");
    std::ifstream in(out);
    std::vector<std::pair<uint32_t, float>> points;
    std::string kind;
    uint32_t tick = 0;
    double value = 0;
    // Each record is a case name, a tick and a value separated by whitespace. The value is read as
    // double and then narrowed to the float that lanes store. An unknown name gives an empty list,
    // which the size check in expectMatchesPeer reports.
    while (in >> kind >> tick >> value)
        if (kind == name) points.emplace_back(tick, static_cast<float>(value));
    return points;
}

void expectMatchesPeer(const std::vector<AutomationPoint>& ours, const std::string& name) {
    const auto theirs = peerPoints(name);
    // A fatal assertion leaves only this helper, not the calling test, but it does keep the loop
    // from reading past the shorter list.
    ASSERT_EQ(ours.size(), theirs.size()) << name;
    for (size_t i = 0; i < ours.size(); ++i) {
        SCOPED_TRACE(name + " point " + std::to_string(i));
        EXPECT_EQ(ours[i].tick, theirs[i].first);
        // Allows a few units in the last place, since two float computations may round
        // differently; ticks must match exactly.
        EXPECT_FLOAT_EQ(ours[i].value, theirs[i].second);
    }
}

TEST(AutomationWritePlanner, EaseAndExponentialMatchAnIndependentFloat32Computation) {
    AutomationSong s;
    for (const char* shape : {"ease", "exponential"}) {
        // The later anchor is listed first, so this also covers sorting. Evaluating leaves the
        // lane empty, which lets the second shape start from the same state as the first.
        const AW::Plan& p = plan(
            write(s.song, {{"track", "1"},
                           {"target", "volume"},
                           {"span", "0-1"},
                           {"shape", shape},
                           {"points", {{{"bar", 1}, {"value", -2}}, {{"bar", 0}, {"value", -20}}}}}));
        // Nineteen points 96 ticks apart between anchors one bar apart.
        EXPECT_EQ(p.mergedPoints.size(), 21u);
        expectMatchesPeer(p.mergedPoints, shape);
    }
}

TEST(AutomationWritePlanner, OscillationAtRateOneOverTwoBars) {
    AutomationSong s;
    // The first anchor gives the trough and the last the peak. A rate of 1 is a period of one bar,
    // drawn in 12 steps of 160 ticks; two bars take 24 steps plus the closing point, hence 25.
    const AW::Plan& p = plan(write(s.song, {{"track", "1"},
                                            {"target", "volume"},
                                            {"span", "0-2"},
                                            {"shape", "oscillation"},
                                            {"rate", 1},
                                            {"points", {{{"bar", 0}, {"value", -30}}, {{"bar", 2}, {"value", -6}}}}}));
    ASSERT_EQ(p.mergedPoints.size(), 25u);
    for (size_t i = 0; i < 25; ++i) EXPECT_EQ(p.mergedPoints[i].tick, 160 * i);
    // Troughs fall on whole periods, at steps 0, 12 and 24, and peaks halfway between them, at 6
    // and 18.
    for (size_t i : {0, 12, 24}) EXPECT_FLOAT_EQ(p.mergedPoints[i].value, -30);
    for (size_t i : {6, 18}) EXPECT_FLOAT_EQ(p.mergedPoints[i].value, -6);
    expectMatchesPeer(p.mergedPoints, "oscillation");
}

TEST(AutomationWritePlanner, OscillationCountIsCheckedBeforeExpansionNearTheTopOfTheTickRange) {
    AutomationSong s;
    // 4/4 bars of 1920 ticks: bar 2236962 ends just below 2^32; a 1-tick step would wrap a 32-bit loop.
    const std::string span = "2236900-2236962";
    // The period is 0.0001 * 1920 = 0.192 ticks, so the step is held at its minimum of 1 tick.
    const AW::Result result = write(s.song, {{"track", "1"},
                                             {"target", "volume"},
                                             {"span", span},
                                             {"shape", "oscillation"},
                                             {"rate", 0.0001},
                                             {"points", {{{"bar", 0}, {"value", -30}}, {{"bar", 1}, {"value", -6}}}}});
    // 62 bars are 119040 ticks, plus one for the closing point. The count covers the whole span,
    // although both anchors lie before it.
    EXPECT_EQ(refusal(result), "合并后点数 119041 超 5000 上限——请缩短区间或减少锚点");
}

TEST(AutomationWritePlanner, TooManyMergedPointsAreRefused) {
    AutomationSong s;
    std::vector<AutomationPoint> existing;
    // These ticks start at 100000, far behind the span's end at 3840, so the merge cannot replace
    // any of them.
    for (uint32_t i = 0; i < 4990; ++i) existing.push_back({100000 + i, -1, AutomationPoint::Interpolation::linear});
    s.setLane(AutomationTarget::volume(), existing);
    Json points = Json::array();
    // Eleven anchors, from tick 0 to 1920, bring the total to 4990 + 11 = 5001, one above the
    // limit.
    for (int i = 0; i < 11; ++i) points.push_back({{"bar", i * 0.1}, {"value", -i}});
    const AW::Result result = write(
        s.song, {{"track", "1"}, {"target", "volume"}, {"span", "0-2"}, {"shape", "linear"}, {"points", points}});
    EXPECT_EQ(refusal(result), "合并后点数 5001 超 5000 上限——请缩短区间或减少锚点");
}

TEST(AutomationWritePlanner, RefusalsInEvaluationOrder) {
    AutomationSong s;
    // The JSON library turns a braced list of pairs that start with a string into an object, so
    // this is an array of two objects.
    Json two = {{{"bar", 0}, {"value", 0}}, {{"bar", 1}, {"value", 1}}};
    Json many = Json::array();
    for (int i = 0; i < 21; ++i) many.push_back({{"bar", i}, {"value", 0}});
    many.push_back({{"value", 0}});  // dropped before counting
    const std::string target =
        "writeAutomation target 需为 volume/pan/effectParam/effectMix（effectParam 另需 "
        "moduleIndex+paramKey，effectMix 需 moduleIndex）";
    // Most cases also lack something a later check needs, which pins the order: track, target,
    // span, shape, anchor count, then the needs of the shape. The 21 anchors are refused even for
    // a constant shape that has its value. Targets and shapes are case-sensitive, and 9000000 bars
    // of 1920 ticks would not fit in 32 bits.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {{{"target", "pan"}}, "writeAutomation 找不到轨道「?」"},
        {{{"track", "Drums"}, {"target", "pan"}}, "writeAutomation 找不到轨道「Drums」"},
        {{{"track", "1"}, {"target", "Volume"}}, target},
        {{{"track", "1"}, {"target", "effectParam"}, {"moduleIndex", 0}, {"paramKey", "nope"}}, target},
        {{{"track", "1"}, {"target", "effectMix"}, {"moduleIndex", 2}}, target},
        {{{"track", "1"}, {"target", "pan"}, {"span", 8}}, "writeAutomation 需要小节区间 span（如 \"8-16\"）"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "8-8"}}, "writeAutomation 需要小节区间 span（如 \"8-16\"）"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "0-9000000"}}, "writeAutomation 区间无效（起=0 长=9000000）"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "0-1"}, {"shape", "Linear"}},
         "writeAutomation shape 需为 constant/linear/ease/exponential/step/oscillation"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "0-1"}, {"shape", "constant"}, {"value", 0}, {"points", many}},
         "锚点过密（21 个 > 20 上限）——请用更粗锚点（间隔 ≥ 半小节）表达形状，细节修正改用效果器或 writeCC"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "0-1"}, {"shape", "linear"}, {"points", "0,1"}},
         "linear 形状需要 ≥2 个锚点 [{bar, value}]"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "0-1"}, {"shape", "oscillation"}, {"rate", 1}},
         "oscillation 需要 ≥2 锚点定义摆动范围（首=谷值 尾=峰值），另需 rate（周期小节）"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "0-1"}, {"shape", "oscillation"}, {"rate", 0}, {"points", two}},
         "oscillation 需要 rate（振荡周期小节数 >0）"},
        {{{"track", "1"}, {"target", "pan"}, {"span", "0-1"}, {"shape", "constant"}, {"value", "0"}},
         "constant 形状需要 value（常数值）"},
    };
    // The parameters are printed on a mismatch, since the cases have no names of their own.
    for (const auto& c : cases) EXPECT_EQ(refusal(write(s.song, c.params)), c.message) << c.params.dump();
}

AD::Result erase(const Arrangement& song, Json params) {
    return AD::evaluate(AICommand("deleteAutomation", std::move(params)), song);
}

TEST(AutomationDeletePlanner, SpanSelectsPointsBothEndsIncluded) {
    AutomationSong s;
    std::vector<AutomationPoint> points;
    // 30 points: 6 of them on ticks 7680 ... 15360 (bars 4-8, the end tick included).
    for (uint32_t i = 0; i < 24; ++i) points.push_back({20000 + i * 10, 0.5f, AutomationPoint::Interpolation::linear});
    for (uint32_t tick : {7680u, 9000u, 10000u, 12000u, 14000u, 15360u})
        points.push_back({tick, 0.5f, AutomationPoint::Interpolation::linear});
    s.setLane(AutomationTarget::volume(), {});  // another target first: not this lane
    // The points go in with the later ticks first. This lane is second in the list, so the plan
    // must find it by target and not by position.
    s.setLane(AutomationTarget::pan(), AutomationLane::normalized(points, AutomationValueDomain::normalized01));
    const auto result = erase(s.song, {{"track", "1"}, {"target", "pan"}, {"span", "4-8"}});
    // The streamed text is evaluated only when the assertion fails; on success std::get for the
    // error type would throw.
    ASSERT_TRUE(std::holds_alternative<AD::Plan>(result)) << std::get<AICommandError>(result).message();
    const AD::Plan& p = std::get<AD::Plan>(result);
    EXPECT_EQ(p.laneID, s.song.automation[s.trackID][1].id);
    EXPECT_EQ(p.ticksToRemove, (std::set<uint32_t>{7680, 9000, 10000, 12000, 14000, 15360}));
    // Counts 6 removed and 24 left, which is the full 30.
    EXPECT_EQ(p.feedback, "轨道「1」pan 车道 4-8 小节已清空（删 6 点，剩 24 点）");
}

TEST(AutomationDeletePlanner, WithoutATextSpanTheWholeLaneGoes) {
    AutomationSong s;
    s.setLane(AutomationTarget::volume(), {});
    // A numeric span is treated like a missing one and selects the whole lane, whereas the write
    // planner refuses it.
    for (const Json& params :
         {Json{{"track", "1"}, {"target", "volume"}}, Json{{"track", "1"}, {"target", "volume"}, {"span", 4}}}) {
        const auto result = erase(s.song, params);
        ASSERT_TRUE(std::holds_alternative<AD::Plan>(result));
        // An absent set means the lane itself goes, which is why an empty lane can still be
        // deleted.
        EXPECT_EQ(std::get<AD::Plan>(result).ticksToRemove, std::nullopt);
        EXPECT_EQ(std::get<AD::Plan>(result).feedback, "轨道「1」volume 车道已删除（原 0 点）");
    }
}

TEST(AutomationDeletePlanner, Refusals) {
    AutomationSong s;
    s.setLane(AutomationTarget::volume(), flat({{100, 0}}));
    // A span given as text must parse: "4" is refused rather than widened to the whole lane. Bar
    // 3000000 would be tick 5760000000, beyond 32 bits. Bars 1-2 are ticks 1920 to 3840, while the
    // only point sits at 100.
    const struct {
        Json params;
        std::string message;
    } cases[] = {
        {{{"track", "9"}, {"target", "volume"}}, "deleteAutomation 找不到轨道「9」"},
        {{{"track", "1"}, {"target", "gain"}},
         "deleteAutomation target 需为 volume/pan/effectParam/effectMix（effectParam 另需 moduleIndex+paramKey，"
         "effectMix 需 moduleIndex）"},
        {{{"track", "1"}, {"target", "pan"}}, "deleteAutomation 轨道「1」没有 pan 车道"},
        {{{"track", "1"}, {"target", "volume"}, {"span", "4"}},
         "deleteAutomation span 格式应为「起-止」小节（如 \"8-16\"）"},
        {{{"track", "1"}, {"target", "volume"}, {"span", "0-3000000"}},
         "deleteAutomation span 格式应为「起-止」小节（如 \"8-16\"）"},
        {{{"track", "1"}, {"target", "volume"}, {"span", "1-2"}}, "轨道「1」volume 车道 1-2 小节内没有自动化点"},
    };
    for (const auto& c : cases) {
        const auto result = erase(s.song, c.params);
        // Has to be fatal, because the next line would throw on a plan.
        ASSERT_TRUE(std::holds_alternative<AICommandError>(result)) << c.params.dump();
        EXPECT_EQ(std::get<AICommandError>(result).message(), c.message);
    }
}

}  // namespace automation_planner_test
}  // namespace qarn
