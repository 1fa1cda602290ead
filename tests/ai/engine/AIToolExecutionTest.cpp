/*
 * Runs batches of tool calls, first through the scheduler alone and then through a session with a
 * fake host behind it. The scheduler tests give each call a contract and show that reads overlap
 * up to a width while other calls run alone, with results returned in call order. The session
 * tests follow a call from the name check and argument parsing to the host handler, then on to its
 * result text, the usage callback and the tool event. Overlap is proved with latches, so a call
 * that waits in vain for its partners fails the test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

#include "EngineFakes.h"
#include "ai/engine/AIToolScheduler.h"
#include "platform/Unicode.h"
#include "support/Patience.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::FakeHostExecutor;
using testing::Latch;
using testing::ScriptedBackend;
using testing::toolCall;

// Makes a contract for one of two lanes: a read may share a wave, while the other kind has a side
// effect and runs alone. The three fields change together, so a contract is never half read and
// half write.
AIToolContract laneContract(bool read) {
    AIToolContract c;
    c.readOnly = read;
    c.concurrentSafe = read;
    c.sideEffectScope = read ? AIToolContract::SideEffectScope::none : AIToolContract::SideEffectScope::arrangement;
    return c;
}

// Which calls were in flight together: each call marks itself running, waits until its wave has
// arrived, notes everyone running, and waits until the wave has noted before it leaves.
struct WaveRecorder {
    std::mutex mutex;
    std::set<int> running;
    std::vector<std::set<int>> seen;  // per call, the calls running beside it (itself included)
    std::atomic<int> peak{0};

    // Sized up front because each call stores its snapshot by index, in whatever order the calls
    // get there.
    explicit WaveRecorder(size_t n) : seen(n) {}
};

TEST(AIToolSchedulerTest, ReadRunsGoInWavesThatAreBarriers) {
    // Lanes R R S R R R R R with width 4: {0,1}, {2}, {3,4,5,6}, {7}.
    std::vector<bool> read = {true, true, false, true, true, true, true, true};
    std::vector<AIEngineToolCall> calls;
    std::vector<std::optional<AIToolContract>> contracts;
    for (size_t i = 0; i < read.size(); ++i) {
        calls.push_back(toolCall(std::to_string(i), "t"));
        contracts.push_back(laneContract(read[i]));
    }
    // One entry per call, so the members of a wave repeat the same set. Call 7 is a read too, but
    // calls 3 to 6 already fill the width of 4, so it gets a wave to itself.
    std::vector<std::set<int>> expected = {{0, 1},       {0, 1},       {2},          {3, 4, 5, 6},
                                           {3, 4, 5, 6}, {3, 4, 5, 6}, {3, 4, 5, 6}, {7}};
    // A latch per wave makes every call of a wave wait for all the others, and so proves that they
    // overlap; the later calls of a wave finish first, so results come back out of order.
    std::vector<int> waveSize = {2, 1, 4, 1};
    std::vector<std::shared_ptr<Latch>> arrived, recorded;
    for (int size : waveSize) {
        arrived.push_back(std::make_shared<Latch>(size));
        recorded.push_back(std::make_shared<Latch>(size));
    }
    // Maps a call to its wave and so to its pair of latches: call 5 uses index 2, whose latches
    // wait for four arrivals.
    std::vector<int> waveOf = {0, 0, 1, 2, 2, 2, 2, 3};
    WaveRecorder recorder(calls.size());
    std::mutex orderMutex;
    std::vector<int> finishOrder;
    auto run = [&](const AIEngineToolCall& call) {
        int i = std::stoi(call.id);
        {
            std::lock_guard lock(recorder.mutex);
            recorder.running.insert(i);
            recorder.peak = std::max<int>(recorder.peak, static_cast<int>(recorder.running.size()));
        }
        EXPECT_TRUE(arrived[waveOf[i]]->arriveAndWait(testing::kPatience));
        {
            std::lock_guard lock(recorder.mutex);
            // The first latch makes the set complete and the second keeps it from shrinking, so
            // call 4 copies exactly {3, 4, 5, 6}. A call from another wave would show up as an
            // extra number.
            recorder.seen[i] = recorder.running;
        }
        EXPECT_TRUE(recorded[waveOf[i]]->arriveAndWait(testing::kPatience));
        // Hold the first call of the big wave until the others finished, so that order is not call order.
        if (i == 3) {
            // Call 3 has passed both latches by now, so calls 4 to 6 no longer depend on it and
            // can finish.
            for (;;) {
                // The lock is released at the end of each pass, which lets the other calls add
                // their numbers between polls.
                std::lock_guard lock(orderMutex);
                if (std::count_if(finishOrder.begin(), finishOrder.end(), [](int x) { return x >= 4 && x <= 6; }) == 3)
                    break;
            }
        }
        {
            std::lock_guard lock(recorder.mutex);
            recorder.running.erase(i);
        }
        std::lock_guard lock(orderMutex);
        finishOrder.push_back(i);
        return "r" + call.id;
    };
    auto results = AIToolScheduler::execute(calls, contracts, 4, run);
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(results[i], "r" + std::to_string(i));
        EXPECT_EQ(recorder.seen[i], expected[i]) << "call " << i;
    }
    EXPECT_EQ(recorder.peak, 4);
    // Call order would need 3 before 4, which the hold above rules out. Together with the checks
    // on results, this shows that the scheduler puts them back in place.
    EXPECT_NE(finishOrder, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
}

// Widths 0 and -3 must act like 1: all five reads run, but no two together. The plain vector order
// is filled without a lock, which relies on that same rule.
TEST(AIToolSchedulerTest, WidthBelowOneRunsReadsOneAtATime) {
    for (int64_t width : {0, -3, 1}) {
        std::vector<AIEngineToolCall> calls;
        std::vector<std::optional<AIToolContract>> contracts;
        for (int i = 0; i < 5; ++i) {
            calls.push_back(toolCall(std::to_string(i), "t"));
            contracts.push_back(laneContract(true));
        }
        std::atomic<int> inFlight{0}, peak{0};
        std::vector<int> order;
        auto results = AIToolScheduler::execute(calls, contracts, width, [&](const AIEngineToolCall& c) {
            int now = ++inFlight;
            peak = std::max(peak.load(), now);
            order.push_back(std::stoi(c.id));
            --inFlight;
            return c.id;
        });
        EXPECT_EQ(peak, 1);
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
        EXPECT_EQ(results, (std::vector<std::string>{"0", "1", "2", "3", "4"}));
    }
}

// A call without a contract is not taken for a read: two of them stay at a peak of 1 although the
// width is 4.
TEST(AIToolSchedulerTest, MissingContractsAndEmptyBatches) {
    EXPECT_TRUE(AIToolScheduler::execute({}, {}, 4, [](const AIEngineToolCall&) { return std::string("x"); }).empty());
    std::atomic<int> inFlight{0}, peak{0};
    auto results = AIToolScheduler::execute({toolCall("a", "t"), toolCall("b", "t")}, {std::nullopt, std::nullopt}, 4,
                                            [&](const AIEngineToolCall& c) {
                                                peak = std::max(peak.load(), ++inFlight);
                                                --inFlight;
                                                return c.id;
                                            });
    EXPECT_EQ(peak, 1);
    EXPECT_EQ(results, (std::vector<std::string>{"a", "b"}));
}

// Tests register handlers on the host, make a session and run a batch directly, without a model
// turn, so the backend needs no script here.
class ToolExecutionTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    // Must stay below temp: members are initialised in declaration order, and this one reads the
    // directory's path.
    testing::ScopedEnv tmpdir{"TMPDIR", temp.path().c_str()};
    std::shared_ptr<ScriptedBackend> backend = std::make_shared<ScriptedBackend>();
    std::shared_ptr<FakeHostExecutor> host = std::make_shared<FakeHostExecutor>();

    std::shared_ptr<AIEngineSession> makeSession(AIEngineSessionConfig config = {}) {
        auto session = AIEngineSession::create(backend, std::move(config));
        // The session and the fixture refer to the same host, so a test may add handlers after the
        // session is made.
        session->hostToolExecutor = host;
        return session;
    }
};

TEST_F(ToolExecutionTest, UndoRunsAloneThenTheReadsTogether) {
    // Each read waits for the other, so "notes" and "chords" come back only if both handlers are
    // in flight at once. Run in turn, the first would time out and answer "alone".
    Latch bothReads(2);
    host->on("undo", [](const Json&) { return "undone"; });
    host->on("getTrackNotes",
             [&](const Json&) { return bothReads.arriveAndWait(testing::kPatience) ? "notes" : "alone"; });
    host->on("getChordTrack",
             [&](const Json&) { return bothReads.arriveAndWait(testing::kPatience) ? "chords" : "alone"; });
    auto session = makeSession();
    auto executions = session->executeBatch(
        {toolCall("1", "undo"), toolCall("2", "getTrackNotes"), toolCall("3", "getChordTrack")}, "t");
    ASSERT_EQ(executions.size(), 3u);
    EXPECT_EQ(executions[0].result, "undone");
    EXPECT_EQ(executions[1].result, "notes");
    EXPECT_EQ(executions[2].result, "chords");
    EXPECT_EQ(host->calls()[0].name, "undo");
    EXPECT_EQ(host->peak(), 2);
}

TEST_F(ToolExecutionTest, EveryProblemBecomesTheCallsResult) {
    AIEngineSessionConfig config;
    // addNotes is not listed, so it is refused before the host sees it. unknownTool is listed but
    // has no handler, so it passes the profile and fails at the host.
    config.profile = AIEngineProfile{"p", "P", {"undo", "getTrackNotes", "setTempo", "unknownTool"}, ""};
    auto session = makeSession(config);
    host->on("undo", [](const Json&) -> std::string { throw std::runtime_error("stack empty"); });
    host->on("getTrackNotes", [](const Json&) { return "拒绝：no"; });
    // The failure word stands in the middle, and usage counts this result as a success. The result
    // above, which opens with its refusal word, counts as failed.
    host->on("setTempo", [](const Json&) { return "ok, 失败 later"; });
    std::vector<std::pair<std::string, std::string>> rejected;
    std::vector<std::pair<std::string, bool>> usage;
    std::vector<AIEngineToolEvent> events;
    std::mutex eventsMutex;
    session->roundPolicy.onToolRejected = [&](const std::string& n, const std::string& t) {
        rejected.emplace_back(n, t);
    };
    session->roundPolicy.onToolUsage = [&](const std::string& n, bool f) { usage.emplace_back(n, f); };
    session->onTool = [&](const AIEngineToolEvent& e) {
        std::lock_guard lock(eventsMutex);
        events.push_back(e);
    };
    // These 500 letters are not JSON. The error text and the event's argsSummary each keep the
    // first 200.
    std::string longArgs(500, 'x');
    auto executions = session->executeBatch(
        {toolCall("1", "addNotes"), toolCall("2", "undo"), toolCall("3", "getTrackNotes"),
         toolCall("4", "setTempo", longArgs), toolCall("5", "setTempo", "{\"bpm\":120}"), toolCall("6", "unknownTool")},
        "t");
    ASSERT_EQ(executions.size(), 6u);
    EXPECT_EQ(executions[0].result, "工具不存在：addNotes（可用 getCapabilities 查看能力清单）");
    EXPECT_EQ(executions[1].result,
              "错误：stack empty\n下一步：请检查调用参数与目标状态后重试；若同类错误复现，改用其他工具或向用户说明。");
    EXPECT_EQ(executions[2].result, "拒绝：no");
    EXPECT_EQ(executions[3].result, "参数解析失败：" + std::string(200, 'x'));
    EXPECT_EQ(executions[4].result, "ok, 失败 later");
    EXPECT_EQ(executions[5].result,
              "错误：未知宿主动作：unknownTool\n下一步：请检查调用参数与目标状态后重试；若同类错误复现，改用其他工具或"
              "向用户说明。");
    // Only the profile's refusal is reported as rejected, with the same text as the result. The
    // refusal that the getTrackNotes handler returns is not.
    EXPECT_EQ(rejected, (std::vector<std::pair<std::string, std::string>>{{"addNotes", executions[0].result}}));
    // A parse failure did nothing, so it is reported as failed too.
    EXPECT_EQ(usage, (std::vector<std::pair<std::string, bool>>{{"addNotes", true},
                                                                {"undo", true},
                                                                {"getTrackNotes", true},
                                                                {"setTempo", true},
                                                                {"setTempo", false},
                                                                {"unknownTool", true}}));
    // No event for the calls whose executor threw.
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].name, "addNotes");
    EXPECT_FALSE(events[0].exitCode);
    // With calls 2 and 6 absent, the events are addNotes, getTrackNotes and the two setTempo
    // calls, so index 2 is the one with the long arguments.
    EXPECT_EQ(events[2].argsSummary, std::string(200, 'x'));
}

TEST_F(ToolExecutionTest, WithoutAProfileUnknownNamesReachTheHostAndAReleasedHostIsReported) {
    host->on("anything", [](const Json& args) { return "got " + args.dump(); });
    auto session = makeSession();
    auto executions = session->executeBatch({toolCall("1", "anything", "{\"k\":[1,2]}")}, "t");
    EXPECT_EQ(executions[0].result, "got {\"k\":[1,2]}");
    EXPECT_EQ(host->calls()[0].callID, "1");
    // The host's call log has to be read before this, since the pointer is null afterwards. The
    // next batch then yields an error text and does not throw.
    host.reset();
    session->hostToolExecutor.reset();
    executions = session->executeBatch({toolCall("2", "anything")}, "t");
    EXPECT_EQ(executions[0].result, "错误：无宿主工具执行器（宿主未接线 hostToolExecutor）");
}

TEST_F(ToolExecutionTest, EmptyProfileRefusesEverything) {
    AIEngineSessionConfig config;
    // A profile that is present but lists no tools differs from having none: here undo is refused
    // and the host is not called.
    config.profile = AIEngineProfile{};
    auto session = makeSession(config);
    auto executions = session->executeBatch({toolCall("1", "undo")}, "t");
    // Finding the text at position 0 makes this a prefix check, so the hint after the tool name is
    // left open.
    EXPECT_EQ(executions[0].result.rfind("工具不存在：undo", 0), 0u);
    EXPECT_TRUE(host->calls().empty());
}

TEST_F(ToolExecutionTest, EventsSummariseWholeCharactersOfTheBudgetedResult) {
    // 10,000 characters of a tool without a budget: the summary keeps 300 whole characters.
    std::string result;
    // Each pass adds one character, by turns one and three bytes long: 5,000 characters in 10,000
    // bytes. The first 300 characters take 600 bytes, so a cut at 300 bytes would leave 150
    // characters and fail the count below.
    for (int i = 0; i < 5000; ++i) result += (i % 2 ? "音" : "a");
    host->on("setTempo", [&](const Json&) { return result; });
    auto session = makeSession();
    std::optional<AIEngineToolEvent> event;
    session->onTool = [&](const AIEngineToolEvent& e) { event = e; };
    session->executeBatch({toolCall("1", "setTempo")}, "t");
    ASSERT_TRUE(event);
    EXPECT_EQ(unicode::characterCount(event->resultSummary), 300u);
    EXPECT_EQ(event->resultSummary, unicode::truncated(result, 300));
    EXPECT_GE(event->duration, 0.0);
}

}  // namespace
}  // namespace qarn
