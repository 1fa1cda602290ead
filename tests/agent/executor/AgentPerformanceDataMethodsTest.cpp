/*
 * Checks the agent methods that write controller events and that draw or delete automation, by
 * comparing what they report with what the arrangement then holds. Requests are JSON text, mostly
 * built with `with` around the piano's id, and go through the inherited helpers: `run` gives the
 * result with its audit object, `call` just the result, `refusal` and `expectRefusals` the errors.
 * The stored state is read back through `ccOf` and `lane`. Messages and receipts are largely
 * compared literally, so a change of wording in the executor has to be made here too.
 */
#include <gtest/gtest.h>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentLayeredFixture.h"
#include "arranger/Arranger.h"
#include "edit/AutomationLaneVisibilityBus.h"

namespace qarn {
namespace performance_data_test {

using M = AgentAPIMethod;
using Code = AgentAPIErrorCode;

// A piano track with one 8-bar block, so controller data has somewhere to land.
struct PerformanceFixture : testing::LayeredFixture {
    // Initialised after the base and before the constructor body, so the arranger exists when the
    // track is made and the id exists when the block is added to it.
    std::string piano = plainTrack();
    PerformanceFixture() { arranger->addBlockToCustomTrack(piano, 0, 8); }

    // Gathers one controller's events over the blocks of a track, in the order they are stored.
    // The result is empty when the controller has no events, so tests that loop over it must rule
    // that out first.
    std::vector<MIDICCEvent> ccOf(const std::string& id, uint8_t controller) const {
        std::vector<MIDICCEvent> out;
        for (const Block& block : track(id).blocks)
            for (const MIDICCEvent& e : block.ccEvents)
                if (e.controller == controller) out.push_back(e);
        return out;
    }
    // Gives null both when the track has no entry in the automation map and when it has lanes but
    // none for this target. The tests just compare the pointer with null, so either case counts as
    // the lane being absent.
    const AutomationLane* lane(const AutomationTarget& target) const {
        const auto& all = arranger->arrangement().automation;
        const auto found = all.find(piano);
        if (found == all.end()) return nullptr;
        for (const AutomationLane& l : found->second)
            if (l.target == target) return &l;
        return nullptr;
    }
    // The comma is written unconditionally, so `members` must hold at least one member. It is
    // pasted in unescaped: `"lane":"pan"` becomes `{"track":"<piano id>","lane":"pan"}`.
    std::string with(const std::string& members) const { return R"({"track":")" + piano + "\"," + members + "}"; }
};

TEST(AgentPerformanceData, WriteCCValueWritesAConstantAndReports) {
    PerformanceFixture f;
    // The controller is given by name and the pattern's kind under the key `type`. The checks
    // below expect number 1 and kind `value`, so both spellings have to be understood. No mode is
    // sent, which makes `merge` the default.
    const auto outcome = f.run(
        M::writeCC, f.with(R"("controller":"Mod Wheel","range":[2,4.5],"pattern":{"type":"value","value":100})"));
    const auto& r = outcome.result;
    EXPECT_EQ(outcome.auditObject, "track:" + f.piano);
    EXPECT_EQ(r["track_id"]->stringValue(), f.piano);
    EXPECT_EQ(r["controller"]->intValue(), 1);
    EXPECT_EQ(r["controller_name"]->stringValue(), "调制轮");
    EXPECT_EQ(r["bar_start"]->doubleValue(), 2);
    EXPECT_EQ(r["bar_end"]->doubleValue(), 4.5);
    EXPECT_EQ(r["kind"]->stringValue(), "value");
    EXPECT_EQ(r["mode"]->stringValue(), "merge");
    EXPECT_TRUE(r["undo_depth"] && r["can_undo"] && r["can_redo"]);
    const auto events = f.ccOf(f.piano, 1);
    // Stops the test here on an empty list, because the loop over the events would otherwise pass
    // without checking anything.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(r["written"]->intValue(), static_cast<int64_t>(events.size()));
    for (const auto& e : events) EXPECT_EQ(e.value, 100);
    EXPECT_EQ(r["receipt"]->stringValue(),
              "已写入 " + std::to_string(events.size()) + " 条 CC1（调制轮） curve=step 锚点 2 个");
}

TEST(AgentPerformanceData, WriteCCEdgeCases) {
    PerformanceFixture f;
    // A valid pattern shared by the entries that test another member, so that the pattern cannot
    // be what they are refused for.
    const std::string off = R"("pattern":"off")";
    // Each entry holds the request, the error code, the message and the field blamed. Ranges fail
    // in three ways: absent or null is missing; text, a lone number, a flag or an end of 1e300 is
    // not read as a range; [3,3] and [-1,2] are read but break the bounds. An unknown track names
    // no field.
    f.expectRefusals(
        M::writeCC,
        {
            {f.with(R"("controller":1,"range":[3,3],)" + off), Code::invalidParams,
             "'range' needs end > start and start >= 0.", "range"},
            {f.with(R"("controller":1,"range":[-1,2],)" + off), Code::invalidParams,
             "'range' needs end > start and start >= 0.", "range"},
            {f.with(R"("controller":1,"range":"3-4",)" + off), Code::invalidParams,
             "'range' must be [start_bar, end_bar) (0-based, end > start).", "range"},
            {f.with(R"("controller":1,"range":[0,1e300],)" + off), Code::invalidParams,
             "'range' must be [start_bar, end_bar) (0-based, end > start).", "range"},
            {f.with(R"("controller":1,)" + off), Code::invalidParams,
             "Missing required range 'range' as [start_bar, end_bar) (0-based bars).", "range"},
            {f.with(R"("controller":1,"range":null,)" + off), Code::invalidParams,
             "Missing required range 'range' as [start_bar, end_bar) (0-based bars).", "range"},
            // One bar number, or a flag, is no range.
            {f.with(R"("controller":1,"range":3,)" + off), Code::invalidParams,
             "'range' must be [start_bar, end_bar) (0-based, end > start).", "range"},
            {f.with(R"("controller":1,"range":true,)" + off), Code::invalidParams,
             "'range' must be [start_bar, end_bar) (0-based, end > start).", "range"},
            {f.with(R"("controller":128,"range":[3,4],)" + off), Code::invalidParams, "'controller' must be 0…127.",
             "controller"},
            {f.with(R"("controller":127.5,"range":[3,4],)" + off), Code::invalidParams, "'controller' must be 0…127.",
             "controller"},
            // The text of a number is a controller only within 0…127.
            {f.with(R"("controller":"200","range":[3,4],)" + off), Code::invalidParams,
             "'controller' must be a CC number 0…127 or a known name (modulation/volume/pan/expression/sustain/…).",
             "controller"},
            {f.with(R"("controller":1,"range":[3,4],"pattern":"on")"), Code::invalidParams,
             "String 'pattern' only accepts \"off\"; use an object for value/curve/waveform.", "pattern"},
            {f.with(R"("controller":1,"range":[3,4],"pattern":{"kind":"waveform","shape":"easeIn"})"),
             Code::invalidParams, "pattern.shape must be sine|triangle|square|sawtooth|step|noise.", "pattern.shape"},
            {f.with(
                 R"("controller":1,"range":[3,4],"pattern":{"kind":"curve","points":[{"bar":0,"value":1},{"bar":1}]})"),
             Code::invalidParams, "pattern.points[1] must be {bar: number, value: 0…127}.", "pattern.points"},
            {f.with(R"("controller":1,"range":[3,4],"pattern":7)"), Code::invalidParams, "'pattern' must be an object.",
             "pattern"},
            {R"({"track":"nope","controller":1,"range":[3,4],"pattern":"off"})", Code::notFound,
             "Unknown MIDI track id 'nope'.", std::nullopt},
        });
    // 63.6 reads as 64; "OFF" clears.
    const auto r = f.call(M::writeCC, f.with(R"("controller":63.6,"range":[3,4],"pattern":"OFF")"));
    // Rounded to the nearest number, since cutting off the fraction would give 63. The 127.5
    // refused above lies past the upper end and would round to 128.
    EXPECT_EQ(r["controller"]->intValue(), 64);
    EXPECT_EQ(r["kind"]->stringValue(), "off");
    EXPECT_EQ(r["bar_end"]->doubleValue(), 4);
}

TEST(AgentPerformanceData, WaveformDepthAndOffClearsTheRange) {
    PerformanceFixture f;
    // Writes one bar of controller 11 and returns its lowest and highest value. Mode `replace`
    // keeps the events of an earlier call from widening the span measured for the next.
    auto values = [&](const std::string& pattern) {
        f.call(M::writeCC, f.with(R"("controller":11,"range":[0,1],"mode":"replace","pattern":)" + pattern));
        // The limits start crossed over so that the first event sets both. With no events the pair
        // stays (127, 0), which fails each expectation below.
        int lo = 127, hi = 0;
        for (const auto& e : f.ccOf(f.piano, 11)) {
            lo = std::min<int>(lo, e.value);
            hi = std::max<int>(hi, e.value);
        }
        return std::pair(lo, hi);
    };
    // Half depth without bounds swings 32 to either side of 64, from 64 - 32 = 32 to 64 + 32 = 96.
    EXPECT_EQ(values(R"({"kind":"waveform","shape":"triangle","depth":0.5})"), std::pair(32, 96));
    // Once `max` is given the wave fills 0 to 100 and depth no longer narrows it; half depth
    // around the middle of that span would have given 25 to 75.
    EXPECT_EQ(values(R"({"kind":"waveform","shape":"triangle","depth":0.5,"max":100})"), std::pair(0, 100));
    // `Linear` is accepted as a waveform shape, capital included, although the refusal message for
    // unknown shapes does not list it.
    EXPECT_EQ(values(R"({"kind":"waveform","shape":"Linear"})").first, 0);
    const auto r = f.call(M::writeCC, f.with(R"("controller":11,"range":[0,1],"pattern":{"kind":"off"})"));
    // The count is positive although no event of controller 11 is left afterwards, so for an `off`
    // pattern `written` must not be read as the number of events now in the range.
    EXPECT_GT(r["written"]->intValue().value_or(0), 0);
    EXPECT_TRUE(f.ccOf(f.piano, 11).empty());
}

TEST(AgentPerformanceData, OversizedWaveformIsRefusedAndTheProjectUnchanged) {
    PerformanceFixture f;
    const size_t depth = f.undoDepth();
    // A copy by value, so the comparison at the end is with the state before the request and not
    // with the live arrangement.
    const Arrangement before = f.arranger->arrangement();
    // 10000 bars of one tick per point: about 2 * 10^7 events.
    const AgentAPIError error = f.refusal(
        M::writeCC, f.with(R"("controller":1,"range":[0,10000],"pattern":{"kind":"waveform","period_bars":0.001})"));
    // A bar has 1920 ticks, and at one event per tick 10000 bars give 10000 * 1920 = 19200000. The
    // count follows the requested range, not the 8 bars the block covers.
    EXPECT_EQ(error.message(),
              "Expanded 19200000 CC events exceeds the 20000 limit — shorten the range or widen period_bars.");
    EXPECT_EQ(f.fieldOf(error), "range");
    // Undo depth and arrangement are both compared, because a refusal must come before any edit:
    // neither a partial write nor an empty undo step may remain.
    EXPECT_EQ(f.undoDepth(), depth);
    EXPECT_EQ(f.arranger->arrangement(), before);
}

TEST(AgentPerformanceData, PlannerRefusalsPassThroughWithoutField) {
    PerformanceFixture f;
    // Both anchors are well formed, so the checks of the arguments let them through. The refusal
    // comes from a later stage, whose message is passed on unchanged and without a field.
    const AgentAPIError error = f.refusal(
        M::writeCC,
        f.with(
            R"("controller":1,"range":[3,4],"pattern":{"kind":"curve","points":[{"bar":1,"value":1},{"bar":1e12,"value":2}]})"));
    EXPECT_EQ(error.message(), "writeCC curve 锚点不足");
    EXPECT_EQ(f.fieldOf(error), std::nullopt);
}

TEST(AgentPerformanceData, LayerWritesLandOnTheParent) {
    testing::LayeredFixture f;
    const std::string parent = f.aggregate(2);
    // The block is put on the parent while the request names a layer, so events found on the
    // parent show that the write was redirected.
    f.arranger->addBlockToCustomTrack(parent, 0, 4);
    const std::string layer = f.layerIDs(parent)[0];
    const auto r = f.call(M::writeCC, R"({"track":")" + layer +
                                          R"(","controller":7,"range":[0,1],"pattern":{"kind":"value","value":90}})");
    EXPECT_GT(r["written"]->intValue().value_or(0), 0);
    // Events of any controller are counted, which is enough here because this request is the sole
    // controller write in the test.
    size_t onParent = 0;
    for (const Block& block : f.track(parent).blocks) onParent += block.ccEvents.size();
    EXPECT_GT(onParent, 0u);
}

TEST(AgentPerformanceData, WriteAutomationDrawsUndoableAndReportsTheLaneNote) {
    PerformanceFixture f;
    const size_t depth = f.undoDepth();
    // The bus is shared by the whole process. The handler is reset straight after the request,
    // both to keep it out of other tests and because the second request below relies on there
    // being none.
    AutomationLaneVisibilityBus::shared()->handler() = [](const std::string&) { return std::string("已显示车道"); };
    const auto outcome = f.run(M::writeAutomation, f.with(R"("lane":"volume","range":[0,2],"shape":"Sine","rate":1,
        "points":[{"bar":0,"value":-30},{"bar":2,"value":-6}])"));
    AutomationLaneVisibilityBus::shared()->handler().reset();
    const auto& r = outcome.result;
    EXPECT_EQ(r["shape"]->stringValue(), "sine");
    EXPECT_EQ(r["points_before"]->intValue(), 0);
    // Two bars are 3840 ticks, and 25 points with both ends included fit a step of 160 ticks: 24 *
    // 160 = 3840.
    EXPECT_EQ(r["points_after"]->intValue(), 25);
    EXPECT_EQ(r["lane"]->stringValue(), "volume");
    EXPECT_NE(r["receipt"]->stringValue()->find("oscillation（25 点）——可在轨道自动化车道查看与铅笔微调；已显示车道"),
              std::string::npos);
    // The 25 points count as one edit, so a single undo takes back the whole drawing.
    EXPECT_EQ(f.undoDepth(), depth + 1);
    ASSERT_NE(f.lane(AutomationTarget::volume()), nullptr);
    // Without a handler the receipt carries no note.
    const auto again = f.call(M::writeAutomation,
                              f.with(R"("lane":"pan","range":[1,2],"shape":"constant","value":50)"));
    // The full-width semicolon is what joins the note to the receipt, so its absence shows that no
    // note was added.
    EXPECT_EQ(again["receipt"]->stringValue()->find("；"), std::string::npos);
    EXPECT_EQ(again["points_after"]->intValue(), 2);
}

TEST(AgentPerformanceData, WriteAutomationRefusals) {
    PerformanceFixture f;
    std::string many;
    // Builds 21 anchors, one more than allowed, with a comma before each but the first. The
    // request using them has no shape either, so the number of anchors must be checked before the
    // shape.
    for (int i = 0; i < 21; ++i) many += std::string(i ? "," : "") + R"({"bar":0,"value":0})";
    f.expectRefusals(M::writeAutomation,
                     {
                         {f.with(R"("lane":"volume","range":[0,1],"points":[)" + many + "]"), Code::invalidParams,
                          "'points' exceeds 20 anchors — use coarser anchors (>= half a bar apart).", "points"},
                         {f.with(R"("lane":"volume","range":[0,1],"points":{},"shape":"linear")"), Code::invalidParams,
                          "'points' must be an array of {bar, value}.", "points"},
                         {f.with(R"("lane":"volume","range":[0,1],"points":[{"bar":0}],"shape":"linear")"),
                          Code::invalidParams, "points[0] must be {bar: number, value: number}.", "points"},
                         {f.with(R"("lane":"volume","range":[0,1])"), Code::invalidParams,
                          "'shape' is required (constant|linear|ease|exponential|step|sine).", "shape"},
                         {f.with(R"("lane":"volume","range":[0,1],"shape":"linear","points":[{"bar":0,"value":0}])"),
                          Code::invalidParams, "linear 形状需要 ≥2 个锚点 [{bar, value}]", std::nullopt},
                     });
    // Lane names are matched with their case, unlike shapes, where `Sine` is accepted in the test
    // above.
    const AgentAPIError lane = f.refusal(M::writeAutomation,
                                         f.with(R"("lane":"Volume","range":[0,1],"shape":"constant","value":0)"));
    EXPECT_EQ(lane.message(), "'lane' must be one of: volume, pan, effectParam, effectMix.");
    EXPECT_EQ(lane.data()["legal_values"]->encodedString(), R"(["volume","pan","effectParam","effectMix"])");
    const AgentAPIError shape = f.refusal(M::writeAutomation, f.with(R"("lane":"pan","range":[0,1],"shape":"wobble")"));
    // The legal shapes are listed alphabetically, in a different order from the message for a
    // missing shape, while the lanes above keep the order of their message.
    EXPECT_EQ(shape.data()["legal_values"]->encodedString(),
              R"(["constant","ease","exponential","linear","sine","step"])");
}

TEST(AgentPerformanceData, DeleteAutomationWithAndWithoutRange) {
    PerformanceFixture f;
    f.call(M::writeAutomation, f.with(R"("lane":"volume","range":[0,2],"shape":"sine","rate":1,
        "points":[{"bar":0,"value":-30},{"bar":2,"value":-6}])"));
    const auto partial = f.run(M::deleteAutomation, f.with(R"("lane":"volume","range":[0,1])"));
    EXPECT_EQ(partial.auditObject, "track:" + f.piano);
    EXPECT_EQ(partial.result["lane_removed"]->boolValue(), false);
    EXPECT_EQ(partial.result["points_removed"]->intValue(), 13);  // ticks 0 ... 1920, both ends
    // 25 points less the 13 removed. The point on tick 1920 went with the range, so the end bar
    // counts as inside it here.
    EXPECT_EQ(partial.result["points_remaining"]->intValue(), 12);
    // A null range is no range: the whole lane goes.
    const auto whole = f.call(M::deleteAutomation, f.with(R"("lane":"volume","range":null)"));
    EXPECT_EQ(whole["lane_removed"]->boolValue(), true);
    EXPECT_EQ(whole["points_removed"]->intValue(), 12);
    EXPECT_EQ(whole["points_remaining"]->intValue(), 0);
    EXPECT_EQ(f.lane(AutomationTarget::volume()), nullptr);
    // Deleting a lane that is already gone is refused instead of succeeding with zero points
    // removed.
    const AgentAPIError none = f.refusal(M::deleteAutomation, f.with(R"("lane":"volume")"));
    EXPECT_EQ(none.message(), "deleteAutomation 轨道「" + f.piano + "」没有 volume 车道");
    EXPECT_EQ(f.fieldOf(none), std::nullopt);
}

}  // namespace performance_data_test
}  // namespace qarn
