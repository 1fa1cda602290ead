/*
 * Tests the planner that turns a writeCC command into a write of controller events, a clear, or an
 * error. A CCSong offers a piano, a trumpet and a drum track, addressed by position as "1" to "3",
 * and the tests send JSON parameters through plan. The result is then read with planned or
 * refusal, and written reaches the events of a write. Receipts are built separately from a count
 * the caller passes in, so they can be checked without changing the song.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tools/CCWriteService.h"
#include "model/document/Arrangement.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace cc_planner_test {

using CCWriteService::Plan;

// Track 1 a piano, 2 a trumpet (brass), 3 a drum kit, in 4/4.
struct CCSong {
    // Comes before the song so that the constructor can already rely on it.
    testing::SoundLibraryHome home;
    Arrangement song;
    std::string pianoID, trumpetID, drumID;

    CCSong() {
        Track piano("gm-0");
        Track trumpet("gm-56");
        Track drums("gm-0");
        // The sound is the same as the piano's; this flag alone puts the track in the drum family.
        drums.isDrumTrack = true;
        pianoID = piano.id.string();
        trumpetID = trumpet.id.string();
        drumID = drums.id.string();
        song.tracks = TrackList(std::vector<Track>{piano, trumpet, drums});
        song.timeSignatures = {TimeSignatureSlot(0, 4, 4)};
    }
};

CCWriteService::Result plan(const Arrangement& song, Json params) {
    return CCWriteService::evaluate(AICommand("writeCC", std::move(params)), song);
}

// A plan yields a placeholder text, so a missing refusal fails as a plain comparison.
std::string refusal(const CCWriteService::Result& result) {
    const auto* error = std::get_if<AICommandError>(&result);
    return error ? error->message() : "<plan>";
}

// On an error the message is recorded first, then std::get throws and stops the test. Callers keep
// the returned copy alive by binding it to a const reference.
Plan planned(const CCWriteService::Result& result) {
    if (const auto* error = std::get_if<AICommandError>(&result)) ADD_FAILURE() << error->message();
    return std::get<Plan>(result);
}

// Refers into the plan, which must outlive the reference. Throws if the plan is a clear.
const std::vector<CCEditor::CCInput>& written(const Plan& p) { return std::get<Plan::Write>(p.operation).events; }

TEST(CCWritePlanner, ControllerNumbersAndNames) {
    CCSong s;
    const Plan& byNumber = planned(
        plan(s.song, {{"track", "1"}, {"controller", 64}, {"events", {{{"tick", 0}, {"value", 127}}}}}));
    const Plan& byName = planned(
        plan(s.song, {{"track", "1"}, {"controller", "sustain"}, {"events", {{{"tick", 0}, {"value", 127}}}}}));
    EXPECT_EQ(byNumber.controller, 64);
    EXPECT_EQ(byName.controller, 64);
    EXPECT_EQ(written(byNumber), written(byName));
    const std::string bad = "writeCC 缺少有效 controller（编号 0-127 或常用名称）";
    // The schema offers the controller as text, a name or a number: "64" is one.
    EXPECT_EQ(planned(plan(s.song, {{"track", "1"}, {"controller", "64"}, {"events", {{{"tick", 0}, {"value", 127}}}}}))
                  .controller,
              64);
    // Text and numbers share the range 0-127. The empty event list would be a valid clear, so the
    // refusal shows that the controller is checked first.
    for (const Json& controller : {Json("128"), Json(128), Json(-1), Json("nope")})
        EXPECT_EQ(refusal(plan(s.song, {{"track", "1"}, {"controller", controller}, {"events", Json::array()}})), bad)
            << controller;
    EXPECT_EQ(refusal(plan(s.song, {{"track", "9"}, {"controller", 1}, {"events", Json::array()}})),
              "writeCC 轨道不存在");
}

TEST(CCWritePlanner, FamilyHintsAndRefusals) {
    CCSong s;
    // An unusual controller for the family is still planned; it only earns a hint, which the
    // receipt repeats at its end.
    const Plan& brass = planned(
        plan(s.song, {{"track", "2"}, {"controller", 74}, {"events", {{{"tick", 0}, {"value", 1}}}}}));
    EXPECT_EQ(brass.compatibilityNote, "（提示：亮度 非brass族常用，推荐 表情/呼吸/音量）");
    EXPECT_EQ(brass.receipt(1), "已写入 1 条 CC74（亮度）（提示：亮度 非brass族常用，推荐 表情/呼吸/音量）");
    // Pedals on drums are refused before any mode is looked at, even a clear.
    for (const Json& mode : {Json{{"pattern", "off"}, {"bars", "0-1"}}, Json{{"events", Json::array()}}}) {
        // The loop variable is const, so each mode is copied before the track and controller are
        // added.
        Json params = mode;
        params["track"] = "3";
        params["controller"] = 64;
        EXPECT_EQ(refusal(plan(s.song, params)), "拒绝：延音踏板（CC64）不适用于drum族，请改用推荐控制器或换轨");
    }
    // Controller 1 is allowed on drums, but the family has nothing to recommend, and the hint must
    // say so instead of ending in an empty list.
    const Plan& drumHint = planned(
        plan(s.song, {{"track", "3"}, {"controller", 1}, {"events", {{{"tick", 0}, {"value", 1}}}}}));
    EXPECT_NE(drumHint.compatibilityNote.find("推荐 无）"), std::string::npos) << drumHint.compatibilityNote;
}

TEST(CCWritePlanner, PatternCollapsesTicksAndClampsValues) {
    CCSong s;
    // Bar ranges include their last bar, so "0-1, 1-2" covers bars 0, 1 and 2, unlike an
    // automation span, where 0-1 is a single bar. The value 300 is limited to 127.
    const Plan& p = planned(plan(s.song, {{"track", "1"},
                                          {"controller", 11},
                                          {"pattern", "beat"},
                                          {"bars", "0-1, 1-2"},
                                          {"value", 300},
                                          {"mode", "Replace"}}));
    // The capitalised "Replace" does not select replacing; the plan merges.
    EXPECT_EQ(p.mode, CCEditor::WriteMode::merge);
    const auto& events = written(p);
    ASSERT_EQ(events.size(), 12u);  // beats of bars 0 to 2, bar 1 once
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].tick, 480 * i);
        EXPECT_EQ(events[i].value, 127);
    }
    EXPECT_EQ(p.receipt(12), "已写入 12 条 CC11（表情） pattern=beat 小节 0-1, 1-2");
    // The pattern "off" writes nothing and clears the named bars instead. Its receipt therefore
    // reports the number of removed events.
    const Plan& off = planned(plan(s.song, {{"track", "1"}, {"controller", 64}, {"pattern", "off"}, {"bars", "2-3"}}));
    ASSERT_TRUE(std::holds_alternative<Plan::Clear>(off.operation));
    EXPECT_EQ(std::get<Plan::Clear>(off.operation).barRanges, (std::vector<CCPattern::BarRange>{{2, 3}}));
    EXPECT_EQ(off.receipt(5), "已清除 CC64（延音踏板） 小节 2-3（移除 5 条）");
}

TEST(CCWritePlanner, BuilderOrderAndFallThrough) {
    CCSong s;
    // Both a pattern and events are given, and the pattern wins.
    const Plan& p = planned(plan(s.song, {{"track", "1"},
                                          {"controller", 7},
                                          {"pattern", "hold"},
                                          {"bars", "0"},
                                          {"events", {{{"tick", 5}, {"value", 1}}}}}));
    EXPECT_NE(p.receipt(1).find("pattern=hold"), std::string::npos);
    // Unreadable bars leave the pattern without a result, so the planner moves on to the events
    // and complains that those are missing.
    EXPECT_EQ(refusal(plan(s.song, {{"track", "1"}, {"controller", 7}, {"pattern", "hold"}, {"bars", "x"}})),
              "writeCC 缺少 events");
    // A curve with too few anchors is refused on the spot, with no fall through to the events.
    EXPECT_EQ(refusal(plan(
                  s.song,
                  {{"track", "1"}, {"controller", 1}, {"curve", "linear"}, {"points", {{{"bar", 0}, {"value", 1}}}}})),
              "writeCC curve 锚点不足");
}

TEST(CCWritePlanner, EventsClearOnlyForAnExplicitlyEmptyList) {
    CCSong s;
    const Plan& clear = planned(plan(s.song, {{"track", "1"}, {"controller", 11}, {"events", Json::array()}}));
    ASSERT_TRUE(std::holds_alternative<Plan::Clear>(clear.operation));
    // No ranges means the controller is cleared over its full length, not that nothing is cleared.
    EXPECT_TRUE(std::get<Plan::Clear>(clear.operation).barRanges.empty());
    EXPECT_EQ(clear.receipt(20), "已清除 CC11（表情） 共 20 条事件");
    // A list of which nothing reads is a malformed write, not a request to wipe the controller.
    EXPECT_EQ(refusal(plan(s.song, {{"track", "1"}, {"controller", 11}, {"events", {{{"bar", 0}, {"value", 64}}}}})),
              "writeCC 缺少 events");
    // One readable entry is enough for a write; the entry without tick and value is skipped.
    const Plan& partial = planned(
        plan(s.song, {{"track", "1"}, {"controller", 7}, {"events", {{{"tick", 0}, {"value", 10}}, {{"foo", 1}}}}}));
    EXPECT_EQ(written(partial), (std::vector<CCEditor::CCInput>{{0, 10}}));
    // The receipt prints the count it is given, here 0, rather than the size of the planned list.
    EXPECT_EQ(partial.receipt(0), "已写入 0 条 CC7（音量）");
}

TEST(CCWritePlanner, WaveformBoundsPeriodAndToggleHint) {
    CCSong s;
    // The bounds are given in reverse, and the wave must still stay within 20 to 100.
    const Plan& p = planned(plan(s.song, {{"track", "1"},
                                          {"controller", 10},
                                          {"waveform", "triangle"},
                                          {"bars", "4-7"},
                                          {"min", 100},
                                          {"max", 20},
                                          {"periodBars", 1}}));
    const auto& events = written(p);
    // Guards the call to front below, which is undefined on an empty list.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front().tick, 4 * 1920u);
    for (const auto& e : events) {
        EXPECT_GE(e.value, 20);
        EXPECT_LE(e.value, 100);
    }
    // Pan is no keyboard controller: a hint, but no toggle hint.
    EXPECT_EQ(p.compatibilityNote,
              "（提示：声像 非keyboard族常用，推荐 延音踏板/延音(选择性)/柔音踏板/表情/音量/调制轮）");
    // Sustain suits a keyboard, so there is no family hint, and the note holds the toggle hint
    // alone. The period is left out and the wave is planned all the same.
    const Plan& toggle = planned(
        plan(s.song, {{"track", "1"}, {"controller", 64}, {"waveform", "sine"}, {"bars", "0"}}));
    EXPECT_EQ(toggle.compatibilityNote,
              "（提示：延音踏板 是开关型控制器，波形/渐变无效（音源只认 0/127，车道显示为阶梯）；平滑变化请用连续型："
              "声像/表情/音量/调制/亮度）");
}

TEST(CCWritePlanner, ExpansionIsCountedBeforeAnythingIsGenerated) {
    CCSong s;
    // Receives the event count when a plan is refused for its size. It is reset between
    // evaluations so that an old count cannot pass for a new one.
    std::optional<uint64_t> oversized;
    // 100001 bars at a period of 0.01 bar: one point per tick, about 1.9e8 points.
    auto result = CCWriteService::evaluate(
        AICommand(
            "writeCC",
            {{"track", "1"}, {"controller", 1}, {"waveform", "sine"}, {"bars", "0-100000"}, {"periodBars", 0.01}}),
        s.song, &oversized);
    // The last bar is included, so 100001 * 1920 = 192001920.
    EXPECT_EQ(refusal(result), "writeCC 展开后事件数 192001920 超 20000 上限——请缩短区间或加大周期");
    EXPECT_EQ(oversized, 192001920u);
    // Curve anchors far apart: counted from the span and the density.
    oversized.reset();
    result = CCWriteService::evaluate(
        AICommand("writeCC", {{"track", "1"},
                              {"controller", 1},
                              {"curve", "linear"},
                              {"points", {{{"tick", 0}, {"value", 0}}, {{"tick", 4294967295u}, {"value", 127}}}}}),
        s.song, &oversized);
    // The count is the two anchors plus one point per 480 ticks between them: 2 + 8947848 =
    // 8947850.
    EXPECT_EQ(oversized, 2u + 4294967295u / 480u);
    // Just at the limit is still planned.
    oversized.reset();
    // Here the count is 2 + 19998 = 20000, and only a larger one is refused.
    result = CCWriteService::evaluate(
        AICommand("writeCC", {{"track", "1"},
                              {"controller", 1},
                              {"curve", "linear"},
                              {"points", {{{"tick", 0}, {"value", 0}}, {{"tick", 19998 * 480}, {"value", 127}}}}}),
        s.song, &oversized);
    EXPECT_FALSE(oversized);
    // The advance count is an upper bound, so the generated list may be shorter. The temporary
    // plan lives until the end of this statement, long enough for the reference into it.
    EXPECT_LE(written(planned(result)).size(), 20000u);
}

}  // namespace cc_planner_test
}  // namespace qarn
