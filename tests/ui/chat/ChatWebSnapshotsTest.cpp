/*
 * Checks how session state becomes the JSON objects for interactions, goals, briefs and queue
 * items, and how that JSON is read back. Small helpers build session values with known ids and
 * times, the builders turn them into wire structs, and the tests compare toJson() and then the
 * result of fromJson(). Much of the checking is about form: upper-case ids, members left out when
 * there is no value, and whether a time is a whole number or a real.
 */
#include "ui/chat/ChatWebSnapshots.h"

#include <gtest/gtest.h>

#include "support/TestJson.h"
#include "ui/chat/ChatWireFrame.h"

namespace qarn {
namespace {

using Goal = AISession::GoalState;

// Written in lower case on purpose: the wire form is expected in upper case, so passing the text
// through unchanged would fail.
const UUID idA = *UUID::fromString("0a1b2c3d-4e5f-4a6b-8c7d-8e9fa0b1c2d3");
const UUID idB = *UUID::fromString("11111111-2222-4333-8444-555555555555");

AISession::Clarification clarification(AIClarificationRequest::Kind kind, std::vector<std::string> options,
                                       bool allowCustom) {
    AISession::Clarification c;
    c.id = idA;
    c.request = {"Which drums?", kind, std::move(options), allowCustom};
    c.msgID = "card-1";
    return c;
}

// The steps get random ids, which works because the wire form of a step has only title, detail and
// scope.
AISession::PlanApproval planApproval() {
    AISession::PlanApproval approval;
    approval.id = idB;
    approval.document.title = "Plan";
    approval.document.summary = "";
    approval.document.steps = {{UUID::random(), "Drums", "", ""}, {UUID::random(), "Bass", "root notes", "bars 1-8"}};
    approval.msgID = "card-2";
    return approval;
}

TEST(ChatInteractionSnapshotTest, ClarificationWinsAndFormsFollowTheRequest) {
    // Both a question and a plan are pending here, and the question is the one that is shown.
    const auto multi = ChatInteractionSnapshotBuilder::make(
        clarification(AIClarificationRequest::Kind::multi, {"kick", "snare", "hat"}, false), planApproval());
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->kind(), "clarification");
    EXPECT_EQ(multi->requestId(), "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3");
    // Comparing the whole object also shows that the message id "card-1" is not sent.
    EXPECT_EQ(multi->toJson(), (Json{{"kind", "clarification"},
                                     {"requestId", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"},
                                     {"question", "Which drums?"},
                                     {"select", "multi"},
                                     {"options", {"kick", "snare", "hat"}},
                                     {"allowCustom", false}}));

    const auto text = ChatInteractionSnapshotBuilder::make(clarification(AIClarificationRequest::Kind::text, {}, true),
                                                           std::nullopt);
    ASSERT_TRUE(text);
    EXPECT_EQ(text->toJson()["select"], "text");
    // A free-text question still has its options member, as an empty array and not null or
    // missing.
    EXPECT_EQ(text->toJson()["options"], Json::array());
    EXPECT_EQ(text->toJson()["allowCustom"], true);

    EXPECT_EQ(ChatInteractionSnapshotBuilder::make(std::nullopt, std::nullopt), std::nullopt);
}

TEST(ChatInteractionSnapshotTest, PlanCarriesTheApprovalIdAndEveryStepText) {
    const auto plan = ChatInteractionSnapshotBuilder::make(std::nullopt, planApproval());
    ASSERT_TRUE(plan);
    // The requestId is the approval's own id, not the message id "card-2", and empty texts stay as
    // empty strings.
    EXPECT_EQ(plan->toJson(), (Json{{"kind", "plan"},
                                    {"requestId", "11111111-2222-4333-8444-555555555555"},
                                    {"title", "Plan"},
                                    {"summary", ""},
                                    {"steps",
                                     {{{"title", "Drums"}, {"detail", ""}, {"scope", ""}},
                                      {{"title", "Bass"}, {"detail", "root notes"}, {"scope", "bars 1-8"}}}}}));
    EXPECT_EQ(ChatWebInteractionSnapshot::fromJson(plan->toJson()), *plan);
}

TEST(ChatInteractionSnapshotTest, KindIsTheCaseConstantAndDecodingIsStrict) {
    ChatWebClarifyInteraction odd;
    // A kind that does not fit the struct, to tell apart who decides what is written.
    odd.kind = "question";
    odd.requestId = "R";
    odd.question = "Q";
    odd.select = "single";
    odd.options = {"a"};
    // The wrapper writes the constant of the case it holds and ignores the field; the bare struct
    // writes whatever its field says.
    EXPECT_EQ(ChatWebInteractionSnapshot{odd}.toJson()["kind"], "clarification");
    EXPECT_EQ(odd.toJson()["kind"], "question");

    Json question = odd.toJson();
    // Caught by hand and not with EXPECT_THROW, because the path and the message of the error are
    // checked too.
    try {
        ChatWebInteractionSnapshot::fromJson(question);
        FAIL() << "decoded an unknown kind";
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path(), "kind");
        EXPECT_EQ(e.message(), "未知交互形状 kind=question");
    }
    Json noCustom = ChatWebInteractionSnapshot{odd}.toJson();
    // A missing member is an error on reading; it is not filled in with a default.
    noCustom.erase("allowCustom");
    EXPECT_THROW(ChatWebInteractionSnapshot::fromJson(noCustom), JsonError);
    Json wrongType = ChatWebInteractionSnapshot{odd}.toJson();
    wrongType["options"] = "a";
    EXPECT_THROW(ChatWebInteractionSnapshot::fromJson(wrongType), JsonError);
    // Keys of the other case are ignored.
    Json extra = ChatWebInteractionSnapshot{odd}.toJson();
    // As a plan's steps the number 5 would be the wrong type, but a clarification does not look at
    // that member.
    extra["steps"] = 5;
    EXPECT_EQ(ChatWebInteractionSnapshot::fromJson(extra).kind(), "clarification");
}

// Times are given in Unix seconds, and an absent one leaves the member unset. The summary text is
// there to show that it does not reach the wire.
Goal goal(Goal::Status status, int64_t turn, std::optional<double> startUnix, std::optional<double> finishUnix) {
    Goal g;
    g.text = "Finish the chorus";
    g.status = status;
    g.turn = turn;
    if (startUnix) g.startedAt = Date::fromUnix(*startUnix);
    if (finishUnix) g.finishedAt = Date::fromUnix(*finishUnix);
    g.summaries = {"not sent"};
    return g;
}

TEST(ChatGoalSnapshotTest, StatusTimesAndVerification) {
    // A quarter of a second is exact in binary, so the start in milliseconds is exactly
    // 1700000000250.
    const double start = 1700000000.25;
    struct Case {
        const char* name;
        Goal goal;
        const char* status;
        int64_t timeUsed;
        std::optional<int64_t> activeStart;
        size_t verifications;
        int64_t iteration;
    };
    // Seconds used are cut, not rounded (90.9 gives 90), and never drop below zero: a finish 10 s
    // before the start gives 0. A goal that lacks its finish also gives 0. The iteration is at
    // least 1, so turn 0 is sent as 1. A verification needs both the complete status and a finish
    // time, and only a running goal with a start has an active start.
    const Case cases[] = {
        {"completed after 90.9 s", goal(Goal::Status::complete, 3, start, start + 90.9), "verified", 90, std::nullopt,
         1, 3},
        {"running", goal(Goal::Status::running, 0, start, std::nullopt), "active", 0, 1700000000250, 0, 1},
        {"running without a start", goal(Goal::Status::running, 2, std::nullopt, std::nullopt), "active", 0,
         std::nullopt, 0, 2},
        {"stopped", goal(Goal::Status::stopped, 2, start, start + 12.5), "paused", 12, std::nullopt, 0, 2},
        {"failed", goal(Goal::Status::failed, 1, start, start + 4), "failed", 4, std::nullopt, 0, 1},
        {"finish before start", goal(Goal::Status::stopped, 1, start, start - 10), "paused", 0, std::nullopt, 0, 1},
        {"complete without a finish", goal(Goal::Status::complete, 1, start, std::nullopt), "verified", 0, std::nullopt,
         0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto wire = ChatWireFrame::goalWire(c.goal);
        ASSERT_TRUE(wire);
        EXPECT_EQ(wire->status, c.status);
        EXPECT_EQ(wire->timeUsedSeconds, c.timeUsed);
        EXPECT_EQ(wire->activeRunStartedAtMs, c.activeStart);
        EXPECT_EQ(wire->verifications.size(), c.verifications);
        EXPECT_EQ(wire->iteration, c.iteration);
        // These goals have no tasks, and without tasks there is no iteration entry, whatever the
        // turn number.
        EXPECT_EQ(wire->iterations, std::vector<ChatWebGoalIteration>{});
        const Json json = wire->toJson();
        EXPECT_EQ(json["targetId"], "");
        EXPECT_EQ(json["objective"], "Finish the chorus");
        EXPECT_FALSE(json.contains("summaryTitle"));
        EXPECT_EQ(json.contains("activeRunStartedAtMs"), c.activeStart.has_value());
        EXPECT_EQ(ChatWebGoalSnapshot::fromJson(json), *wire);
    }

    // Relies on the completed goal being the first case.
    const auto verified = ChatWireFrame::goalWire(cases[0].goal);
    const auto& v = verified->verifications.at(0);
    EXPECT_EQ(v.iteration, 3);
    EXPECT_EQ(v.outcome, "pass");
    // The time of a verification is in milliseconds and keeps its fraction, unlike the seconds
    // used.
    EXPECT_DOUBLE_EQ(v.at, (start + 90.9) * 1000.0);
    EXPECT_FALSE(v.toJson().contains("anchorRowId"));
    EXPECT_TRUE(v.toJson()["at"].is_number_float());
    EXPECT_EQ(ChatWireFrame::goalWire(std::nullopt), std::nullopt);
}

TEST(ChatGoalSnapshotTest, TasksFormOneIterationAndTimeTypesDiffer) {
    auto g = goal(Goal::Status::running, 2, 1700000000.5, std::nullopt);
    g.tasks = {{idA, "Drums", AISession::GoalTask::Status::done},
               {idB, "Bass", AISession::GoalTask::Status::inProgress},
               {UUID::random(), "Mix", AISession::GoalTask::Status::pending}};
    const auto wire = ChatWireFrame::goalWire(g);
    ASSERT_TRUE(wire);
    // The three tasks become the items of a single iteration that carries the goal's turn, 2;
    // earlier turns get no entry.
    ASSERT_EQ(wire->iterations.size(), 1u);
    const Json iteration = wire->iterations[0].toJson();
    EXPECT_EQ(iteration["iteration"], 2);
    // The task status "done" is renamed to "completed" on the wire.
    EXPECT_EQ(iteration["items"][0],
              (Json{{"id", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"}, {"content", "Drums"}, {"status", "completed"}}));
    EXPECT_EQ(iteration["items"][1]["status"], "inProgress");
    EXPECT_EQ(iteration["items"][2]["status"], "pending");
    // Reals stay reals and the running start is a whole number, also in the written text.
    EXPECT_TRUE(iteration["updatedAt"].is_number_float());
    // JSON numbers of different types can compare equal, so the type and the written text are
    // checked as well: ".0" for the real, no fraction for the whole number.
    EXPECT_EQ(json::write(iteration["updatedAt"]), "1700000000500.0");
    EXPECT_TRUE(wire->toJson()["activeRunStartedAtMs"].is_number_integer());
    EXPECT_EQ(json::write(wire->toJson()["activeRunStartedAtMs"]), "1700000000500");

    g.startedAt.reset();
    // Without a start there is no time to take over, so updatedAt becomes 0.
    EXPECT_EQ(ChatWireFrame::goalWire(g)->iterations.at(0).updatedAt, 0.0);
}

TEST(ChatBriefSnapshotTest, EmptyBriefIsAbsentAndTextsAreCopiedUntrimmed) {
    CreativeBrief brief;
    // A time alone does not count as content: the brief is still treated as empty.
    brief.updatedAt = Date::fromUnix(1700000000.125);
    EXPECT_EQ(ChatWireFrame::briefWire(brief), std::nullopt);
    EXPECT_EQ(ChatWireFrame::briefWire(std::nullopt), std::nullopt);

    // A single space is enough to make the brief present, as texts are not trimmed before the test
    // for emptiness.
    brief.boundary = " ";
    auto wire = ChatWireFrame::briefWire(brief);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->boundary, " ");

    // The nested list is the four intent texts, sent as four separate members in the order rhythm,
    // melody, harmony, layering.
    brief = {"warm/dark", {"swing", "hook", "jazz", "pads"}, "rise", " no ", "wide", Date::fromUnix(1700000000.125)};
    wire = ChatWireFrame::briefWire(brief);
    ASSERT_TRUE(wire);
    EXPECT_EQ(wire->toJson(), (Json{{"vibe", "warm/dark"},
                                    {"intentRhythm", "swing"},
                                    {"intentMelody", "hook"},
                                    {"intentHarmony", "jazz"},
                                    {"intentLayering", "pads"},
                                    {"narrative", "rise"},
                                    {"boundary", " no "},
                                    {"mix", "wide"},
                                    {"updatedAtMs", 1700000000125.0}}));
    // Needed besides the comparison above, which would also accept a whole number of the same
    // value.
    EXPECT_TRUE(wire->toJson()["updatedAtMs"].is_number_float());
    EXPECT_EQ(ChatWebBriefSnapshot::fromJson(wire->toJson()), *wire);
}

TEST(ChatQueueItemTest, UpperCaseIdAndUnchangedTexts) {
    const AISession::SteerQueueItem item{idA, "louder / please", ""};
    // The empty kind is sent as an empty string, and the slash is plain text at this level;
    // escaping belongs to the script writer.
    const auto wire = ChatWebQueueItem::from(item);
    EXPECT_EQ(wire.toJson(),
              (Json{{"id", "0A1B2C3D-4E5F-4A6B-8C7D-8E9FA0B1C2D3"}, {"text", "louder / please"}, {"kind", ""}}));
    EXPECT_EQ(ChatWebQueueItem::fromJson(wire.toJson()), wire);
}

}  // namespace
}  // namespace qarn
