/*
 * Drives whole assistant turns and checks what they leave behind: cards, chat history, undo steps,
 * error texts and the saved file. A case queues model answers, in a script or on a loopback HTTP
 * server, sends a message, then pumps the main loop until the session has no stream task and is
 * not thinking, and reads the session and the arranger. Answers must be queued before the request
 * that takes them, because they are handed out in request order. Some tests skip the model and
 * call the tool handler or the text helpers directly. Session and arranger are shared state within
 * a test, so several tables of cases depend on the order of their rows.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "LoopbackRoad.h"
#include "ScriptedSession.h"
#include "ScriptedTurns.h"
#include "ai/chat/AIChatHistoryStore.h"
#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AIMemoryStore.h"
#include "ai/engine/AIProviderFailure.h"
#include "ai/tools/AIToolCatalog.h"
#include "ai/transport/SSEStreamFold.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/FakeChatServer.h"
#include "support/ManualClock.h"
#include "support/Patience.h"
#include "support/TempDir.h"

// Messages are written with designated initializers, leaving the other fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qarn {
namespace ai_session_turn_test {

using Message = AIService::Message;
using testing::kPatience;

using testing::Script;
// Both names are static members of Script, which a using-declaration at namespace scope cannot
// import, so constants give them short names. Several lambdas and locals further down are also
// called text and hide this one within their scope.
constexpr auto text = Script::text;
constexpr auto toolCall = Script::toolCall;

// The scripted base supplies the session, script, arranger, player and store that the cases use
// unqualified. It is built before the constructor body runs, so the session already exists when
// the sink is installed. Tests that need a fresh session per row create a ScriptedSession
// themselves instead of using this fixture.
class AISessionTurnTest : public ::testing::Test, public testing::ScriptedSession {
protected:
    AISessionTurnTest() {
        // The payload is ignored; counting the calls is enough to show that a turn hands over its
        // history once and not after every tool round.
        session->historySink = [this](const AIChatHistoryStore::HistoryPayload&) { ++historySinkCalls; };
    }
    // This body runs before the base class is torn down, so the process-wide debug and path state
    // is reset while the session still exists. Without the resets, one test's state could reach
    // the next one in the same process.
    ~AISessionTurnTest() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // Waits for both signs of the end, because they need not change together: cancel() clears the
    // thinking flag at once, while the turn may still have work to finish on the loop. Callers
    // wrap this in ASSERT_TRUE, since after a timeout the checks that follow would read a
    // half-finished turn.
    bool runTurnToEnd() {
        return MainLoop::shared().runUntil([&] { return !session->streamTask && !session->isThinking.get(); },
                                           kPatience);
    }
    // Reduces the model history to its shape. A tool round adds an "assistant" entry for the call
    // and a "tool" entry for the result, so the list shows how many rounds ran and whether a user
    // message was repeated or rolled back.
    std::vector<std::string> roles() const {
        std::vector<std::string> result;
        for (const Message& message : session->chatHistory) result.push_back(message.role);
        return result;
    }
    // Returns a copy, so a test can keep the card's id and text after an undo has removed the card
    // from the session. There must be at least one card, because back() on an empty list is
    // undefined.
    AISession::Card lastCard() const { return session->messages.get().back(); }

    int historySinkCalls = 0;
};

// The watchdog's first check runs where each case puts it: at the launch, before the turn's first
// step was even queued (a stalled main loop); after the launch but before the main loop ran; or
// after the turn. Only the first leaves the thinking state with the stall text.
TEST_F(AISessionTurnTest, TheDispatchWatchdogSpeaksOnlyForATurnThatHasNotStarted) {
    enum class When { atLaunch, beforeTheLoopRuns, afterTheTurn };
    struct Case {
        When when;
        bool stall;
    };
    for (const Case c :
         {Case{When::atLaunch, true}, Case{When::beforeTheLoopRuns, false}, Case{When::afterTheTurn, false}}) {
        SCOPED_TRACE(static_cast<int>(c.when));
        // The rows share one session, so the cards, history and error of the row before are
        // cleared first. A leftover stall text would otherwise fail the two rows that expect no
        // error.
        session->resetConversation();
        session->errorMessage.set(std::nullopt);
        {
            std::lock_guard lock(script.mutex);
            // Appended rather than assigned: the script keeps counting requests across the rows,
            // so the second row's turn takes the second answer.
            script.answers.push_back(text("你好"));
        }
        std::vector<double> delays;
        std::function<void()> check;
        // Replaces the timer, so no real time passes. The delay is recorded and the job is either
        // run inside send() or kept in check for the test to call later, which puts the watchdog's
        // check at an exact point of the turn.
        session->dispatchWatchdogScheduler = [&](double seconds, std::function<void()> job) {
            delays.push_back(seconds);
            if (c.when == When::atLaunch) job();
            else check = std::move(job);
        };
        std::vector<bool> thinkingAtError;
        // Samples the thinking flag and the progress at the moment an error text is published.
        // Reading them after the turn would prove nothing, as they are cleared by then in every
        // row.
        Subscription watch = session->errorMessage.subscribe([&](const std::optional<std::string>& text) {
            if (text) thinkingAtError.push_back(session->isThinking.get() || session->turnProgress.has_value());
        });

        session->send("hi");
        // send() has returned but the loop has not been pumped, so the turn's first step is queued
        // and has not run. That already counts as started, and no stall is reported.
        if (c.when == When::beforeTheLoopRuns) check();
        ASSERT_TRUE(runTurnToEnd());
        if (c.when == When::afterTheTurn) {
            check();
            // Runs whatever the late check may have queued, so that an error posted through the
            // main loop would show up in the assertions below.
            MainLoop::shared().drain();
        }
        // One entry means the watchdog was scheduled once for the send, and 3.0 is the delay it
        // asked for in seconds.
        EXPECT_EQ(delays, std::vector<double>{3.0});
        if (c.stall) {
            EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.dispatchStall"));
            // A single false entry carries two facts: the error was published once, and the
            // thinking state was already gone when it appeared. Clearing the state after
            // publishing would record true here.
            EXPECT_EQ(thinkingAtError, std::vector<bool>{false}) << "the thinking state and progress are cleared";
        } else {
            EXPECT_FALSE(session->errorMessage.get());
            EXPECT_TRUE(thinkingAtError.empty());
        }
        // The watchdog never stops the turn: it runs to its answer either way.
        EXPECT_EQ(lastCard().text, "你好");
        EXPECT_EQ(roles(), (std::vector<std::string>{"user", "assistant"}));
    }
}

TEST_F(AISessionTurnTest, ATextOnlyTurnEndsWithACardAndTheHistory) {
    script.answers = {text("你好")};
    const size_t depthBefore = arranger.undoStack().depth();
    session->send("hi");
    // Checked before the loop is pumped: send() itself sets the thinking flag and creates the
    // stream task, so a caller sees a busy session as soon as it returns.
    EXPECT_TRUE(session->isThinking.get());
    ASSERT_TRUE(session->streamTask);
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(lastCard().text, "你好");
    EXPECT_FALSE(lastCard().isUser);
    EXPECT_EQ(roles(), (std::vector<std::string>{"user", "assistant"}));
    EXPECT_EQ(historySinkCalls, 1);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_EQ(arranger.undoStack().depth(), depthBefore) << "a turn without edits leaves no undo step";
    // The session holds its engine through a weak pointer, so an empty lock() shows that nothing
    // keeps the finished turn's engine alive.
    EXPECT_FALSE(session->activeEngineSession.lock());
}

TEST_F(AISessionTurnTest, AnEditingTurnIsOneUndoStepThatItsCardUndoes) {
    // Four requests: three that each return one tool call, and a last one that returns plain text
    // and so ends the turn. The tempos differ so that each call really changes the document.
    script.answers = {toolCall("c1", "setTempo", R"({"tempo":97})"), toolCall("c2", "setTempo", R"({"tempo":98})"),
                      toolCall("c3", "setTempo", R"({"tempo":99})"), text("已完成")};
    const double tempoBefore = arranger.arrangement().tempo();
    const size_t depthBefore = arranger.undoStack().depth();
    session->send("改速度");
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(arranger.arrangement().tempo(), 99);
    EXPECT_EQ(arranger.undoStack().depth(), depthBefore + 1);
    const AISession::Card card = lastCard();
    // Once a turn has changed something, the card shows the count of changes in place of the
    // model's closing words, which were "已完成" here.
    EXPECT_EQ(card.text, "已应用 3 项操作");
    EXPECT_EQ(card.changeSummary, "~ 速度 → 97 BPM\n~ 速度 → 98 BPM\n~ 速度 → 99 BPM");
    ASSERT_TRUE(card.changeItems);
    EXPECT_EQ(card.changeItems->size(), 3u);
    // Eight entries: the user message, three pairs of assistant call and tool result, and the
    // closing assistant text.
    EXPECT_EQ(roles(), (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "assistant", "tool",
                                                 "assistant"}));

    std::string restored;
    // Undoing through the card takes back all three tempo changes as one step, removes the user's
    // card as well, and hands the user's words to the callback so that they can be edited and sent
    // again.
    session->undo(card.id, [&](const std::string& text) { restored = text; });
    EXPECT_EQ(arranger.arrangement().tempo(), tempoBefore);
    EXPECT_EQ(restored, "改速度");
    for (const AISession::Card& left : session->messages.get()) EXPECT_NE(left.text, "改速度");
    const size_t cardsAfter = session->messages.get().size();
    session->undo(card.id, nullptr);  // the card is gone
    EXPECT_EQ(session->messages.get().size(), cardsAfter);
}

// Every command the assistant can run, with no arguments and with arguments of the declared types:
// one that edits the project is counted and gets a line that names what it touched, never the bare
// command name; one that edits nothing is neither listed nor counted, and indeed changes nothing.
TEST_F(AISessionTurnTest, EveryEditingCommandNamesWhatItTouchedAndWhatEditsNothingIsNotCounted) {
    // The commands below use "1" for their string arguments, which names a track by its number
    // counted from one. Without this track there would be nothing for them to name.
    arranger.addTrackWithSound("gm-0", "Piano");
    std::map<std::string, Json> typed;
    for (const Json& tool : AIToolCatalog::toolsJSON()) {
        const Json& function = tool["function"];
        Json args = Json::object();
        if (const auto properties = function["parameters"].find("properties");
            properties != function["parameters"].end())
            for (const auto& [key, param] : properties->items()) {
                const std::string type = param["type"];
                // The enum test comes before the type tests, because an enumerated parameter also
                // has a type and the general value for that type might not be among the allowed
                // ones. For example, a plain integer gets 2 and a plain string gets "1", but an
                // enumerated string gets its first listed value.
                if (param.contains("enum")) args[key] = param["enum"][0];
                else if (type == "string") args[key] = "1";
                else if (type == "integer") args[key] = 2;
                else if (type == "number") args[key] = 2.5;
                else if (type == "boolean") args[key] = true;
                else if (type == "array") args[key] = Json::array();
                else args[key] = Json::object();
            }
        typed[function["name"].get<std::string>()] = std::move(args);
    }
    // The map is keyed by name, so two declarations with the same name would collapse into one
    // entry and make the sizes differ. The check also stops the test if a catalog name has no
    // declaration.
    ASSERT_EQ(typed.size(), AIToolCatalog::allToolNames().size());
    // Added after the size check, so the extra name cannot upset the count. It takes the arguments
    // of addNotes.
    typed["writeNotes"] = typed["addNotes"];
    for (const auto& [name, args] : typed) {
        // The empty object stands for a model that leaves out every argument. Even then an editing
        // command must produce one readable line, so building the line cannot rely on an argument
        // being present.
        for (const Json& given : {Json::object(), args}) {
            SCOPED_TRACE(name + " " + given.dump());
            const AISession::TurnChanges changes = session->turnChanges({AICommand(name, given)});
            if (!AIToolCatalog::editsProject(name)) {
                EXPECT_TRUE(changes.edits.empty());
                EXPECT_TRUE(changes.items.empty());
                EXPECT_EQ(changes.summary, "");
                continue;
            }
            EXPECT_EQ(changes.edits.size(), 1u);
            ASSERT_EQ(changes.items.size(), 1u);
            const std::string& line = changes.items[0].line;
            // The lines open with a mark and a space, such as "~ ", which is two bytes. More than
            // two means that something follows the mark.
            EXPECT_GT(line.size(), 2u);
            EXPECT_EQ(line.find(name), std::string::npos) << line;
        }
        if (AIToolCatalog::editsProject(name)) continue;
        // Commands that claim to edit nothing are also dispatched for real, and the whole
        // arrangement is compared before and after. Each gets its own context, so what one call
        // leaves pending cannot influence the next.
        const Arrangement before = arranger.arrangement();
        TurnToolHandlerContext context;
        handleEngineToolCall(*session, name, args, "c-" + name, true, context);
        EXPECT_TRUE(arranger.arrangement() == before) << name << " edits nothing";
    }
    // The loop dispatched commands straight into this session, and a command such as enterPlanMode
    // leaves the session in plan mode. It is switched off so that the scripted turn below starts
    // as an ordinary one.
    session->exitPlanMode();

    // A reply that declares where its notes go, writes them and clears effects: two changes.
    arranger.addEffect(0, EffectSlot(EffectType::reverb));
    // Three calls but two changes: beginNoteStream just declares the target track and adds no
    // line, while addNotes and clearEffects each add one.
    script.answers = {toolCall("c1", "beginNoteStream", R"({"track":"1"})"),
                      toolCall("c2", "addNotes", R"({"track":"1","notes":[{"tick":0,"dur":240,"note":60}]})"),
                      toolCall("c3", "clearEffects", R"({"track":"1"})"), text("已完成")};
    session->send("写");
    ASSERT_TRUE(runTurnToEnd());
    const AISession::Card card = lastCard();
    EXPECT_EQ(card.text, "已应用 2 项操作");
    EXPECT_EQ(card.changeSummary, "+ 轨道「Piano(轨1)」+1 音符\n- 轨道「Piano(轨1)」清空效果链");
}

// A card lists and counts the edits that changed the document, tempos as they are stored, and names
// an audio track as the model was told it.
TEST_F(AISessionTurnTest, ACardListsAndCountsWhatChanged) {
    arranger.addTrackWithSound("gm-0", "Piano");
    // Added after Piano, so the audio track is number 2 in the same numbering. That is why the
    // rows can reach it as "2" or as "Loop", and why the card prints "Loop(轨2)" for both.
    ASSERT_TRUE(arranger.addAudioTrack(AudioTrackItem("Loop")));
    struct Case {
        std::vector<std::pair<std::string, std::string>> calls;
        std::string text;
        std::optional<std::string> summary;
    };
    // The rows run in order on one project, each starting from what the last one left. Row one
    // sets 150 twice and counts one change; row two sets 150 again, so nothing changes and the
    // model's own text stays on the card. Bar 4 counts from zero and is printed as bar 5. A tempo
    // of 1000 is stored, and listed, as 300. In the mute row the second mute finds the track
    // already muted, so three calls give two changes.
    const std::vector<Case> cases = {
        {{{"setTempo", R"({"tempo":150})"}, {"setTempo", R"({"tempo":150})"}}, "已应用 1 项操作", "~ 速度 → 150 BPM"},
        {{{"setTempo", R"({"tempo":150})"}}, "已完成", std::nullopt},
        {{{"setTempo", R"({"tempo":101.7})"}, {"addTempoChange", R"({"atBar":4,"tempo":99.5})"}},
         "已应用 2 项操作",
         "~ 速度 → 101.7 BPM\n~ 第5小节速度变更 → 99.5 BPM"},
        {{{"setTempo", R"({"tempo":1000})"}}, "已应用 1 项操作", "~ 速度 → 300 BPM"},
        // Controller data lives in blocks, and Piano has none: "已写入 0 条".
        {{{"writeCC", R"({"track":"1","controller":64,"events":[]})"},
          {"writeCC", R"({"track":"1","controller":64,"events":[{"tick":0,"value":127}]})"}},
         "已完成",
         std::nullopt},
        {{{"setVolume", R"({"track":"2","volume":-6})"},
          {"muteTrack", R"({"track":"Loop","muted":true})"},
          {"muteTrack", R"({"track":"2","muted":true})"}},
         "已应用 2 项操作",
         "~ 轨道「Loop(轨2)」音量 → -6.0 dB\n~ 轨道「Loop(轨2)」静音"},
        {{{"removeTrack", R"({"track":"2"})"}}, "已应用 1 项操作", "- 删除轨道「Loop(轨2)」"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.calls.front().first + " " + c.calls.front().second);
        // The script answers by request number: each turn's answers follow the earlier turns'.
        for (size_t k = 0; k < c.calls.size(); ++k)
            script.answers.push_back(
                toolCall("c" + std::to_string(i) + "-" + std::to_string(k), c.calls[k].first, c.calls[k].second));
        // The plain text closes the turn. Its wording reaches the card just in the rows where
        // nothing changed.
        script.answers.push_back(text("已完成"));
        session->send("改");
        ASSERT_TRUE(runTurnToEnd());
        const AISession::Card card = lastCard();
        EXPECT_EQ(card.text, c.text);
        EXPECT_EQ(card.changeSummary, c.summary);
    }
    // The value comes from the fourth row, and no later row touches the tempo, so this also shows
    // that the refused or empty edits after it left the project alone.
    EXPECT_EQ(arranger.arrangement().tempo(), 300);
    EXPECT_TRUE(arranger.arrangement().audioTracks.empty());
}

TEST_F(AISessionTurnTest, CardUndoIsRefusedOnceAnotherStepTookItsPlace) {
    script.answers = {toolCall("c1", "setTempo", R"({"tempo":97})"), text("好"),
                      toolCall("c2", "setTempo", R"({"tempo":90})"), text("好")};
    // Each of the two turns leaves its own undo step. After both, the first turn's step lies under
    // the second's, so undoing the first card would have to take back the wrong step, and it is
    // refused.
    session->send("一");
    ASSERT_TRUE(runTurnToEnd());
    const AISession::Card first = lastCard();
    session->send("二");
    ASSERT_TRUE(runTurnToEnd());
    session->undo(first.id, nullptr);
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.undoSuperseded"));
    EXPECT_EQ(arranger.arrangement().tempo(), 90);

    // The user undoes the newer turn and makes an edit of their own: the depth is the newer
    // turn's again, but its step is no longer the newest.
    const AISession::Card second = lastCard();
    // With a depth of d before the two turns, it is d+2 after them, d+1 after this undo and d+2
    // again after the user's own edit. Comparing depths alone would accept the stale card and take
    // back the user's 120, so the step itself has to be recognised.
    arranger.undo();
    arranger.setTempo(120);
    // Clears the first refusal. Otherwise its identical text would satisfy the next check even if
    // the second undo reported nothing.
    session->errorMessage.set(std::nullopt);
    session->undo(second.id, nullptr);
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.undoSuperseded"));
    EXPECT_EQ(arranger.arrangement().tempo(), 120);
}

TEST_F(AISessionTurnTest, AnAuthFailureRollsBackTheUserMessage) {
    // An answer is written as its chunks, the error it ends with, and a flag. The flag is true
    // just in the two tests that interrupt a turn while its reply is still streaming; here the
    // request fails before a chunk arrives.
    script.answers = {{{}, std::make_exception_ptr(AIHTTPStatusError(401, std::nullopt, "bad key")), false}};
    const double tempoBefore = arranger.arrangement().tempo();
    session->send("hi");
    ASSERT_TRUE(runTurnToEnd());
    ASSERT_TRUE(session->errorMessage.get());
    // rfind with position 0 can match only at the start, so comparing its result with 0 is a
    // prefix test. The hint for a bad key is looked for anywhere, as the server's own message
    // stands before it.
    EXPECT_EQ(session->errorMessage.get()->rfind("❌ ", 0), 0u);
    EXPECT_NE(session->errorMessage.get()->find(L10n::shared().t("error.authKeyInvalid")), std::string::npos);
    EXPECT_TRUE(session->chatHistory.empty()) << "the failed user message is rolled back";
    EXPECT_EQ(arranger.arrangement().tempo(), tempoBefore);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    ASSERT_TRUE(session->lastTurnFailureNotice.get());
    EXPECT_EQ(session->lastTurnFailureNotice.get()->code, "auth");
    const auto events = session->eventLedger->events();
    ASSERT_FALSE(events.empty());
    // The rollback empties the model history but not the event ledger, whose newest entry must be
    // the failure notice. get_if gives null for another kind of event, so the assertion guards the
    // dereference below. The ledger text carries the "[auth]" tag that the panel text lacks.
    const auto* reminder = std::get_if<sessionevents::SystemReminder>(&events.back().payload);
    ASSERT_TRUE(reminder);
    EXPECT_EQ(reminder->text.rfind("❌ [auth] ", 0), 0u) << reminder->text;
}

TEST_F(AISessionTurnTest, CancelMidStreamClosesTheTurn) {
    script.answers = {{{AIService::ContentChunk{"部分"}}, nullptr, true}};
    session->send("hi");
    // Waits until the request has reached the script, so that cancel() meets a turn that is really
    // streaming, with its undo unit open, and not one that is still being prepared.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return script.requestCount() == 1; }, kPatience));
    EXPECT_EQ(arranger.aiTurnDepth(), 1);
    session->cancel();
    EXPECT_FALSE(session->isThinking.get());
    // The flag drops inside cancel(), but a streaming turn may close its undo unit later on the
    // loop, so the depth is waited for and not read at once.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return arranger.aiTurnDepth() == 0; }, kPatience));
    // Gives chunks or callbacks still on their way a moment to arrive. A late one could put the
    // partial text or an error back, which the checks below would notice.
    MainLoop::shared().runFor(0.05);
    EXPECT_TRUE(session->chatHistory.empty());
    EXPECT_FALSE(session->errorMessage.get());
    EXPECT_EQ(session->streamingText(), "");
}

TEST_F(AISessionTurnTest, ASupersededTurnClosesOnlyItsOwnUnit) {
    script.answers = {toolCall("c1", "setTempo", R"({"tempo":97})"),
                      {{AIService::ContentChunk{"等待"}}, nullptr, true},
                      toolCall("c2", "setTempo", R"({"tempo":91})"),
                      text("第二轮完成")};
    const size_t depthBefore = arranger.undoStack().depth();
    session->send("一");
    // The second request goes out after the first turn's tool call has been applied, so at this
    // point tempo 97 is in place and the turn is waiting on its unfinished reply.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return script.requestCount() == 2; }, kPatience));
    EXPECT_EQ(arranger.arrangement().tempo(), 97);
    session->send("二");
    ASSERT_TRUE(runTurnToEnd());
    MainLoop::shared().runFor(0.05);
    EXPECT_EQ(arranger.arrangement().tempo(), 91);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    // The interrupted turn keeps its edit as a step of its own. If the first turn's late ending
    // closed the second turn's unit, the edits could merge or split, and the count would differ
    // from two.
    EXPECT_EQ(arranger.undoStack().depth(), depthBefore + 2) << "one undo step per turn";
    EXPECT_EQ(lastCard().text, "已应用 1 项操作");
    EXPECT_FALSE(session->isThinking.get());
    // Undoing once goes from 91 to 97 and not to the starting tempo, which shows that the two
    // turns' edits were kept apart.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().tempo(), 97);
}

TEST_F(AISessionTurnTest, ADroppedPausedTurnClosesItsUnit) {
    script.answers = {toolCall("c1", "setTempo", R"({"tempo":97})"),
                      toolCall("c2", "askClarification", R"({"question":"哪一段？","options":["A","B"]})"), text("好")};
    session->send("改");
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return session->clarification.get().has_value(); }, kPatience));
    // The question can be visible while the stream task is still finishing. Waiting for the task
    // to go makes sure that the cancel below meets a paused turn and not a running one.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !session->streamTask; }, kPatience));
    EXPECT_EQ(arranger.aiTurnDepth(), 1) << "a paused turn keeps its unit";
    session->cancel();
    // Read without pumping the loop: a paused turn has no task left that could close its unit
    // later, so cancel() has to do it before it returns. The edit made before the question stays.
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_FALSE(session->streaming.activeAITurn);
    EXPECT_EQ(arranger.arrangement().tempo(), 97);
}

TEST_F(AISessionTurnTest, ThreeEmptyStopRepliesEndTheTurn) {
    // Each reply finishes normally but says nothing. The first two are asked again, and the third
    // ends the turn with an error that names the finish reason, so three answers are all it may
    // use.
    script.answers = {text(""), text(""), text("")};
    session->send("hi");
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(script.requestCount(), 3u);
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.consecutiveEmptyStop", {{"reason", "stop"}}));
}

TEST_F(AISessionTurnTest, ContextOverflowRebuildsOnceThenSucceeds) {
    script.answers = {
        {{}, std::make_exception_ptr(AIHTTPStatusError(400, std::nullopt, "context_length_exceeded")), false},
        text("好了")};
    session->send("hi");
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(script.requestCount(), 2u);
    EXPECT_EQ(lastCard().text, "好了");
    EXPECT_EQ(roles(), (std::vector<std::string>{"user", "assistant"}));
}

TEST_F(AISessionTurnTest, StartGatesRefuseWithoutTouchingTheConversation) {
    AppSettings settings = store->settings();
    // The host has a reserved name that cannot resolve, so the test touches no network even if the
    // gate were to let a request through. An empty key on this endpoint is what makes the gate
    // refuse.
    settings.aiEndpoint = "https://example.invalid/v1/chat/completions";
    settings.aiApiKey = "";
    store->update([&](AppSettings& s) { s = settings; });
    const size_t cards = session->messages.get().size();
    // The generation would move if a stream task were launched, so an unchanged value shows that
    // both sends stopped before that point.
    const int64_t generation = session->streamTaskGeneration;
    session->send("hi");
    session->send("again");
    EXPECT_EQ(session->messages.get().size(), cards);
    EXPECT_EQ(session->streamTaskGeneration, generation);
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.needApiKey"));
    ASSERT_TRUE(session->lastTurnFailureNotice.get());
    // Notice ids count up with each refusal. Two refused sends give id 2, so a repeated failure
    // with the same text can still be told from the first.
    EXPECT_EQ(session->lastTurnFailureNotice.get()->id, 2u);
    EXPECT_TRUE(session->chatHistory.empty());

    session->send("");
    EXPECT_EQ(session->lastTurnFailureNotice.get()->id, 2u) << "an empty send does nothing";
}

// The change list is drawn when the reply ends, after its removals have shifted the numbers; each
// line names the track or bus as it was when its command ran.
TEST(AISessionChangeListTest, EachLineNamesWhatItsCommandFoundWhenItRan) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, Json>> calls;  // "{bass}" stands for the bass track's identifier
        std::string summary;
    };
    const Json note = Json::array({{{"note", 60}, {"tick", 0}, {"dur", 240}}});
    // Numbers mean whatever they named when the command ran. In the fourth row "1" is the piano
    // for the first two calls and the bass for the third, since the removal moved the bass up. A
    // track removal is listed ahead of the other lines, even when it ran last as in the third row,
    // while the bus removal in the last row follows the effect added before it.
    const std::vector<Case> cases = {
        {"a removal by number", {{"removeTrack", {{"track", "1"}}}}, "- 删除轨道「和声·钢琴(轨1)」"},
        {"a removal by identifier", {{"removeTrack", {{"track", "{bass}"}}}}, "- 删除轨道「贝斯(轨2)」"},
        {"an edit before a removal shifted its number",
         {{"setVolume", {{"track", "2"}, {"volume", -6}}}, {"removeTrack", {{"track", "1"}}}},
         "- 删除轨道「和声·钢琴(轨1)」\n~ 轨道「贝斯(轨2)」音量 → -6.0 dB"},
        {"one number for two tracks",
         {{"addNotes", {{"track", "1"}, {"notes", note}}},
          {"removeTrack", {{"track", "1"}}},
          {"addNotes", {{"track", "1"}, {"notes", note}}}},
         "- 删除轨道「和声·钢琴(轨1)」\n+ 轨道「和声·钢琴(轨1)」+1 音符\n+ 轨道「贝斯(轨1)」+1 音符（Bassline）"},
        {"a bus removed after its chain changed",
         {{"addEffect", {{"track", "Verb"}, {"type", "Reverb"}}}, {"removeBus", {{"name", "Verb"}}}},
         "+ FX 轨「Verb」添加效果器 Reverb\n- 删混音总线「Verb」"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh session per row, because the rows remove tracks and buses and a shared project
        // would have other numbers by the second row.
        testing::ScriptedSession s;
        s.arranger.addTrackWithSound("gm-0", "和声·钢琴");
        const std::string bass = s.arranger.addTrackWithSound("gm-33", "贝斯").id.string();
        ASSERT_TRUE(s.arranger.addBus("Verb"));
        // Only the bass has an annotated block, where every note write lands.
        Arrangement withBlock = s.arranger.arrangement();
        // Index 1 is the bass, the second track added. The block has no notes and carries an
        // annotation, so a note write that lands there gets the fixed summary "Bassline" in its
        // line, while a write to the piano gets none.
        withBlock.tracks[1].blocks.push_back(Block(0, 1920, {}, {}, BlockAnnotation{}));
        s.arranger.setArrangement(std::move(withBlock));
        s.session->annotationSummary = [](const BlockAnnotation&) { return std::string("Bassline"); };
        int id = 0;
        for (const auto& [action, params] : c.calls) {
            std::string arguments = params.dump();
            // The identifier is created at run time, so the rows hold a marker that is swapped
            // here; 6 is the marker's length. The swap is made in JSON text that is already
            // serialised, so the identifier must not need escaping. The loop ends because the
            // inserted text does not contain the marker.
            for (size_t at = arguments.find("{bass}"); at != std::string::npos; at = arguments.find("{bass}"))
                arguments.replace(at, 6, bass);
            s.script.answers.push_back(toolCall("c" + std::to_string(++id), action, arguments));
        }
        s.script.answers.push_back(text("好"));
        s.session->send("改");
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !s.session->streamTask && !s.session->isThinking.get(); },
                                                kPatience));
        const AISession::Card card = s.session->messages.get().back();
        ASSERT_TRUE(card.changeItems);
        // Every call in these rows changed something, so there is one item per call, including an
        // edit to a track or bus that was gone again by the end of the reply.
        EXPECT_EQ(card.changeItems->size(), c.calls.size());
        EXPECT_EQ(card.changeSummary.value_or(""), c.summary);
    }
}

TEST(AISessionFailureTexts, PanelAndLedgerTexts) {
    L10n::resetForTesting();
    struct Case {
        std::optional<AIProviderFailureCode> code;
        const char* text;
        bool relay;
        std::string panel;
        std::string ledger;
    };
    const std::string rate = L10n::shared().t("error.rateLimitedHint");
    const std::string server500 = L10n::shared().t("error.serverStatus", {{"status", "500"}});
    const std::string server502 = L10n::shared().t("error.serverStatus", {{"status", "502"}});
    // Makes sure that the status number is really filled into the text. If it were not, the
    // expected strings for 500 and 502 could match the result without either naming its status.
    ASSERT_NE(server500.find("500"), std::string::npos);
    // The panel text is for the user; the ledger text may add a tag after the cross. For rate
    // limits and bad keys the message is kept and a hint follows after a blank line, while a
    // transport failure is replaced by a text chosen from the message: a queue timeout, a status
    // number such as 500, or a general network text. The relay flag decides the tag, so a bad key
    // gives "[auth]" without the relay and "[qarn-auth]" with it.
    const Case cases[] = {
        {std::nullopt, "X", false, "❌ X", "❌ X"},
        {AIProviderFailureCode::rateLimited, "X", true, "❌ X\n\n" + rate, "❌ [qarn-rate] X\n\n" + rate},
        {AIProviderFailureCode::rateLimited, "X", false, "❌ X\n\n" + rate, "❌ X\n\n" + rate},
        {AIProviderFailureCode::transport, "QUEUE_TIMEOUT here", true, "❌ " + L10n::shared().t("error.queueTimeout"),
         "❌ [qarn-unavailable] " + L10n::shared().t("error.queueTimeout")},
        {AIProviderFailureCode::transport, "upstream_error", false, "❌ " + L10n::shared().t("error.networkTransient"),
         "❌ " + L10n::shared().t("error.networkTransient")},
        // A server's error status after the retries is named, not taken for a broken connection.
        {AIProviderFailureCode::transport, "HTTP 500：boom", false, "❌ " + server500, "❌ " + server500},
        {AIProviderFailureCode::transport, "HTTP 502：boom", true, "❌ " + server502,
         "❌ [qarn-unavailable] " + server502},
        {AIProviderFailureCode::auth, "X", false, "❌ X\n\n" + L10n::shared().t("error.authKeyInvalid"),
         "❌ [auth] X\n\n" + L10n::shared().t("error.authKeyInvalid")},
        {AIProviderFailureCode::auth, "login_expired", true,
         "❌ login_expired\n\n" + L10n::shared().t("error.qarnLoginExpired"),
         "❌ [qarn-auth] login_expired\n\n" + L10n::shared().t("error.qarnLoginExpired")},
        {AIProviderFailureCode::noUpstreamKey, "X", false, "❌ X\n\n" + L10n::shared().t("error.noUpstreamKey"),
         "❌ [qarn-unavailable] X\n\n" + L10n::shared().t("error.noUpstreamKey")},
    };
    for (const Case& c : cases) {
        const auto texts = AISession::failureUserTexts(c.code, c.text, c.relay);
        EXPECT_EQ(texts.panel, c.panel) << c.text;
        EXPECT_EQ(texts.ledger, c.ledger) << c.text;
    }
    EXPECT_EQ(AISession::turnTerminationLabel(TurnTermination::circuitBroken).empty(), false);
}

TEST(AISessionFailureTexts, CollapseTrailingDuplicateUser) {
    auto user = [](const char* content) {
        Message message;
        message.role = "user";
        message.content = content;
        return message;
    };
    // With no second argument the run of three shrinks to one. With "Q", the content of the run
    // itself, the whole run goes. An empty string behaves like no argument and leaves one.
    const std::vector<Message> three{user("Q"), user("Q"), user("Q")};
    EXPECT_EQ(AISession::collapseTrailingDuplicateUser(three, std::nullopt).size(), 1u);
    EXPECT_TRUE(AISession::collapseTrailingDuplicateUser(three, "Q").empty());
    EXPECT_EQ(AISession::collapseTrailingDuplicateUser(three, "").size(), 1u);
}

TEST_F(AISessionTurnTest, RollbackRemovesOnlyTheTrailingRun) {
    auto message = [](const char* role, const char* content) {
        Message m;
        m.role = role;
        m.content = content;
        return m;
    };
    // The run of "B" at the end has length two. Rolling back "A" changes nothing, because an
    // answer and other messages follow it; the anchors stay whole too, although "A" is the last of
    // them. Rolling back "B" takes both copies from the history, 4 to 2, and the one "B" from the
    // anchors, although it stands first there.
    session->chatHistory = {message("user", "A"), message("assistant", "ok"), message("user", "B"),
                            message("user", "B")};
    session->memoryAnchors = {message("user", "B"), message("user", "A")};
    session->rollbackFailedTurnUserMessages("A");
    EXPECT_EQ(session->chatHistory.size(), 4u);
    EXPECT_EQ(session->memoryAnchors.size(), 2u);
    session->rollbackFailedTurnUserMessages("B");
    EXPECT_EQ(session->chatHistory.size(), 2u);
    ASSERT_EQ(session->memoryAnchors.size(), 1u);
    EXPECT_EQ(session->memoryAnchors[0].content, "A");
}

TEST_F(AISessionTurnTest, TheRelayRouteWaitLastsAtMostOnceAndOnTheTaskClock) {
    testing::ManualClock clock;
    // The turn's waits now follow the manual clock, so the length of the route wait can be
    // measured in exact steps and does not depend on the speed of the machine.
    clock.driveTaskClock();
    store->update([](AppSettings& s) { s.aiSupplyMode = AISupplyMode::qarn; });
    script.answers = {text("一"), text("二")};
    // The launch is built by hand because send() refuses this supply mode when nobody is logged
    // in, and the turn would not get as far as the wait.
    AISession::TurnLaunch launch;
    launch.messages = {Message{.role = "system", .content = "sys"}};
    launch.msgID = "m1";
    session->streamTask = session->performStreamTask(launch);
    MainLoop::shared().drain();
    EXPECT_TRUE(session->routeConfigRetryStarted);
    EXPECT_FALSE(session->activeEngineSession.lock()) << "still waiting for the route";
    // Eleven steps of 0.1 bring the clock to 1.1 seconds with no engine yet; the twelfth, after
    // the loop, reaches 1.2 and lets the turn go on. The drain after each step matters, as work
    // that has become due still has to run on the loop.
    for (int step = 0; step < 11; ++step) {
        clock.advance(0.1);
        MainLoop::shared().drain();
        EXPECT_FALSE(session->activeEngineSession.lock()) << step;
    }
    clock.advance(0.1);
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(script.requestCount(), 1u);

    // The clock is not advanced again. If this turn also waited for the route, it could not
    // finish, and the assertion below would fail on its timeout.
    session->streamTask = session->performStreamTask(launch);
    ASSERT_TRUE(runTurnToEnd()) << "the second turn does not wait";
    EXPECT_EQ(script.requestCount(), 2u);
}

TEST_F(AISessionTurnTest, HistoryExportAndRestoreRoundTrip) {
    script.answers = {toolCall("c1", "setTempo", R"({"tempo":97})"), text("已完成")};
    session->send("改速度");
    ASSERT_TRUE(runTurnToEnd());
    const AIChatHistoryStore::HistoryPayload payload = session->exportHistory();
    EXPECT_EQ(payload.schemaVersion, 2);
    EXPECT_FALSE(payload.prunedTurnIds);

    // A second session on the same arranger, player and store, so whatever it shows of the earlier
    // chat must have come from the payload.
    auto restored = AISession::make(arranger, player, *store);
    restored->restoreHistory(payload);
    EXPECT_EQ(restored->chatHistory.size(), session->chatHistory.size());
    // The loop is bounded by both sizes because the size check above does not stop the test. The
    // card count below is an assertion that does stop it, since the last card is then read.
    for (size_t i = 0; i < restored->chatHistory.size() && i < session->chatHistory.size(); ++i) {
        EXPECT_EQ(restored->chatHistory[i].role, session->chatHistory[i].role) << i;
        EXPECT_EQ(restored->chatHistory[i].content, session->chatHistory[i].content) << i;
    }
    ASSERT_EQ(restored->messages.get().size(), session->messages.get().size());
    EXPECT_EQ(restored->messages.get().back().text, "已应用 1 项操作");
    EXPECT_EQ(restored->eventTraceId, session->eventTraceId);
}

}  // namespace ai_session_turn_test
}  // namespace qarn

namespace qarn {
namespace ai_session_turn_test {

TEST_F(AISessionTurnTest, DispatchGoalPlanAndProvisionalPieces) {
    // One context serves all the calls, as it would within one reply. That is why the plan left by
    // submitPlan can be inspected after the call, and why the refused plan must leave it empty.
    TurnToolHandlerContext ctx;
    auto dispatch = [&](const std::string& name, Json args, std::optional<std::string> callID = std::nullopt) {
        return handleEngineToolCall(*session, name, args, callID, true, ctx);
    };
    AISession::GoalState goal;
    goal.text = "写一首歌";
    session->goal.set(goal);
    // Three tasks go in and two come out: the one with an empty title is dropped and not counted.
    // The unknown status "odd" is not refused but read as pending.
    EXPECT_EQ(dispatch("updateGoalTasks",
                       {{"tasks", Json::array({Json{{"title", "A"}, {"status", "done"}}, Json{{"title", ""}},
                                               Json{{"title", "B"}, {"status", "odd"}}})}}),
              "已更新目标任务清单（2 项）");
    ASSERT_EQ(session->goal.get()->tasks.size(), 2u);
    EXPECT_EQ(session->goal.get()->tasks[0].status, AISession::GoalTask::Status::done);
    EXPECT_EQ(session->goal.get()->tasks[1].status, AISession::GoalTask::Status::pending);
    EXPECT_EQ(dispatch("goalComplete", Json::object()), "目标已完成，停止执行");
    EXPECT_EQ(session->goal.get()->status, AISession::GoalState::Status::complete);
    EXPECT_EQ(session->goal.get()->summaries.back(), "模型声明目标完成");

    // Preset listings answer from the library rather than being applied as edits.
    EXPECT_EQ(dispatch("listTrackPresets", {{"source", "cloud"}}),
              "云端乐器未接入（暂无可用条目）——请用出厂或用户乐器");
    EXPECT_EQ(dispatch("listPresetSets", {{"source", "cloud"}}), "云端预设套未接入（暂无可用条目）——请用出厂或用户套");

    // A plan without a title is answered with an error text that the model can act on, and nothing
    // is left waiting for approval. The valid plan below is kept in the context and also ends plan
    // mode.
    EXPECT_EQ(dispatch("submitPlan", {{"title", ""}}), "错误：submitPlan 需要非空 title 与 steps（每步含 title）");
    EXPECT_FALSE(ctx.pendingPlanDoc);
    dispatch("enterPlanMode", Json::object());
    EXPECT_TRUE(session->planModeActive.get());
    EXPECT_EQ(dispatch("submitPlan", {{"title", "计划"}, {"steps", Json::array({Json{{"title", "一"}}})}}),
              "计划已提交，等待用户批准");
    EXPECT_TRUE(ctx.pendingPlanDoc);
    EXPECT_FALSE(session->planModeActive.get());

    const std::string provisional = arranger.ensureProvisionalTrack(std::nullopt, std::nullopt, std::nullopt, false);
    // Ties the track made while the call was still streaming to that call's id. The dispatch below
    // passes the same id, finds this entry, takes the track over and removes the entry; under
    // another id it would have no track to take over.
    session->streaming.provisionalTrackIDs["call-9"] = provisional;
    // Counted after the provisional track was added, so an unchanged count later means that it was
    // reused. The program of 300 lies beyond MIDI's 0 to 127, and the call still succeeds.
    const size_t tracks = arranger.arrangement().tracks.size();
    const std::string answer = dispatch("addCustomTrack", {{"name", "Lead"}, {"program", 300}}, "call-9");
    EXPECT_EQ(answer.rfind("已接管占位轨为第 " + std::to_string(tracks) + " 轨「Lead」（当前顺序：", 0), 0u) << answer;
    EXPECT_EQ(arranger.arrangement().tracks.size(), tracks) << "no second track";
    EXPECT_TRUE(session->streaming.provisionalTrackIDs.empty());
    const Track& lead = arranger.arrangement().tracks.back();
    EXPECT_EQ(lead.customName, "Lead");
}

TEST_F(AISessionTurnTest, ATransportFailureEndsTheTurnAfterFourAttempts) {
    // One failing answer is copied into four slots, which works because an exception pointer can
    // be rethrown as often as needed. The fifth answer would turn the failure into a success, so a
    // fifth attempt would be noticed.
    const Script::Answer down{
        {}, std::make_exception_ptr(AIHTTPStatusError(503, std::nullopt, "upstream down")), false};
    script.answers = {down, down, down, down, text("不该到这里")};
    const double tempoBefore = arranger.arrangement().tempo();
    session->send("hi");
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(script.requestCount(), 4u) << "four attempts, then the turn fails";
    ASSERT_TRUE(session->errorMessage.get());
    EXPECT_EQ(session->errorMessage.get(), "❌ " + L10n::shared().t("error.serverStatus", {{"status", "503"}}))
        << "the status the server gave, not a broken connection";
    ASSERT_TRUE(session->lastTurnFailureNotice.get());
    EXPECT_EQ(session->lastTurnFailureNotice.get()->code, "transport");
    EXPECT_TRUE(session->chatHistory.empty()) << "the failed user message is rolled back";
    EXPECT_EQ(arranger.arrangement().tempo(), tempoBefore);
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
}

// Three tool calls without an edit make a long task: two continuation rounds, then the pause row.
TEST_F(AISessionTurnTest, AQuietLongTaskContinuesTwiceThenShowsThePauseRow) {
    script.answers = {toolCall("q1", "getInfo", R"({"info":"tempo"})"),
                      toolCall("q2", "getInfo", R"({"info":"tempo"})"),
                      toolCall("q3", "getInfo", R"({"info":"tempo"})"),
                      text("第一段"),
                      text("第二段"),
                      text("第三段")};
    session->send("把整首歌的配器想一想");
    ASSERT_TRUE(runTurnToEnd());
    // Six requests: three for the tool calls, one answered by "第一段", and one for each of the two
    // continuation rounds. After the third text there is no further round, and the pause row is
    // shown.
    EXPECT_EQ(script.requestCount(), 6u);
    EXPECT_TRUE(session->longTaskPaused.get());
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    // Each continuation round was asked with the reminder as its last message.
    for (size_t request : {4u, 5u}) {
        std::lock_guard lock(script.mutex);
        ASSERT_LT(request, script.requests.size());
        EXPECT_NE(script.requests[request].back().role, "assistant") << request;
    }
}

TEST_F(AISessionTurnTest, ResettingTheConversationClosesAPausedTurnAndClearsEverything) {
    script.answers = {toolCall("c1", "setTempo", R"({"tempo":97})"),
                      toolCall("c2", "askClarification", R"({"question":"哪一段？","options":["A","B"]})")};
    int clears = 0;
    session->conversationClearSink = [&] { ++clears; };
    session->send("改");
    // The turn is brought to its paused state first: the question is showing, the stream task is
    // gone, and the undo unit holding tempo 97 is still open. That open unit is what the reset has
    // to deal with.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return session->clarification.get().has_value(); }, kPatience));
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return !session->streamTask; }, kPatience));
    ASSERT_EQ(arranger.aiTurnDepth(), 1);

    session->resetConversation();
    EXPECT_EQ(arranger.aiTurnDepth(), 0) << "the paused turn's unit is closed, not adopted by the next turn";
    EXPECT_FALSE(session->clarification.get().has_value());
    EXPECT_TRUE(session->messages.get().empty());
    EXPECT_TRUE(session->chatHistory.empty());
    EXPECT_FALSE(session->errorMessage.get());
    EXPECT_EQ(clears, 1);

    // Taken after the reset, so the step closed for the paused turn is already included and the
    // next turn must add exactly one. If the old unit had stayed open, the new edit would have
    // joined it and the depth would not have grown this way.
    const size_t depth = arranger.undoStack().depth();
    {
        std::lock_guard lock(script.mutex);
        // The paused turn used the first two answers, so these become the third and fourth, which
        // the next turn asks for.
        script.answers.push_back(toolCall("c3", "setTempo", R"({"tempo":91})"));
        script.answers.push_back(text("改好了"));
    }
    session->send("再改");
    ASSERT_TRUE(runTurnToEnd());
    EXPECT_EQ(arranger.arrangement().tempo(), 91);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1) << "the next turn is its own undo step";
    EXPECT_EQ(roles(), (std::vector<std::string>{"user", "assistant", "tool", "assistant"}));
}

}  // namespace ai_session_turn_test
}  // namespace qarn

namespace qarn {
namespace ai_session_turn_test {

// The whole road over HTTP: send, two tool rounds that edit the project, the answer, the card,
// the history and its restore, card undo.
TEST(AISessionLoopbackTest, AUserMessageRunsTheWholeRoadOverHTTP) {
    testing::LoopbackRoad road;
    auto& server = road.server;
    auto& arranger = road.arranger;
    auto& player = road.player;
    auto& store = *road.store;
    auto& session = road.session;
    using F = testing::FakeChatServer;
    // The text is cut after 8 and after 18 characters, giving {"name": then "Lead","pr and then
    // the rest. No piece is valid JSON by itself, so the call works only if the fragments are
    // joined in order before they are parsed. The name and id come in the first fragment alone,
    // and the later ones are matched by index 0.
    const std::string addTrack = R"({"name":"Lead","program":80})";
    server.enqueue(F::stream(F::data(F::opening()) + F::data(F::toolCallDelta(0, "call_1", "addCustomTrack", "")) +
                             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, addTrack.substr(0, 8))) +
                             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, addTrack.substr(8, 10))) +
                             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, addTrack.substr(18))) +
                             F::data(F::finish("tool_calls")) + F::data(F::usage(1200, 80)) + F::done()));
    Json notes = Json::array();
    // Sixteen notes placed end to end, 240 ticks each. The pitches run from 60 to 71 and start
    // again at 60 for the thirteenth, so the last one is 63.
    for (int i = 0; i < 16; ++i) notes.push_back({{"note", 60 + i % 12}, {"tick", i * 240}, {"dur", 240}});
    const std::string addNotes = Json{{"track", "Lead"}, {"notes", notes}}.dump();
    const size_t half = addNotes.size() / 2;
    server.enqueue(F::stream(F::data(F::toolCallDelta(0, "call_2", "addNotes", addNotes.substr(0, half))) +
                             F::data(F::toolCallDelta(0, std::nullopt, std::nullopt, addNotes.substr(half))) +
                             F::data(F::finish("tool_calls")) + F::data(F::usage(1500, 60)) + F::done()));
    server.enqueue(F::stream(F::data(F::contentDelta("已完成")) + F::data(F::finish("stop")) +
                             F::data(F::usage(1700, 10)) + F::done()));

    int historyCalls = 0;
    AIChatHistoryStore::HistoryPayload saved;
    session->historySink = [&](const AIChatHistoryStore::HistoryPayload& payload) {
        ++historyCalls;
        saved = payload;
    };
    const size_t tracksBefore = arranger.arrangement().tracks.size();
    const size_t depthBefore = arranger.undoStack().depth();

    session->send("写一条旋律");
    ASSERT_TRUE(
        MainLoop::shared().runUntil([&] { return !session->streamTask && !session->isThinking.get(); }, kPatience));

    const auto requests = server.requests();
    // One request for each round: the track, the notes, the closing text. It is an assertion that
    // stops the test because the bodies are read by index below.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    const Json first = Json::parse(requests[0].body);
    ASSERT_GE(first["messages"].size(), 2u);
    EXPECT_EQ(first["messages"][0]["role"], "system");
    // The newest message holds more than the user's words: a heading and the arrangement as JSON
    // come first, and the words themselves come last.
    const std::string userText = first["messages"].back()["content"].get<std::string>();
    EXPECT_EQ(userText.rfind("编曲状态:\n{", 0), 0u);
    EXPECT_TRUE(userText.ends_with("写一条旋律"));
    std::set<std::string> tools;
    for (const Json& tool : first["tools"]) tools.insert(tool["function"]["name"].get<std::string>());
    EXPECT_TRUE(tools.count("addCustomTrack") && tools.count("addNotes"));
    // The second request has to carry the first round back to the model: the call's id and a
    // message with the tool role that holds its result.
    const std::string second = requests[1].body;
    EXPECT_NE(second.find("call_1"), std::string::npos);
    EXPECT_NE(second.find("\"tool\""), std::string::npos);

    ASSERT_EQ(arranger.arrangement().tracks.size(), tracksBefore + 1);
    size_t noteCount = 0;
    for (const Block& block : arranger.arrangement().tracks.back().blocks) noteCount += block.notes.size();
    // On a mismatch the message shows entry 4 of the history, which is the result of addNotes:
    // user, assistant, tool, assistant, tool.
    EXPECT_EQ(noteCount, 16u) << session->chatHistory.at(4).content.value_or("");
    EXPECT_EQ(arranger.undoStack().depth(), depthBefore + 1);
    const AISession::Card card = session->messages.get().back();
    EXPECT_EQ(card.text, "已应用 2 项操作");
    ASSERT_TRUE(card.changeSummary);
    EXPECT_NE(card.changeSummary->find("+ 新增轨道「Lead」"), std::string::npos);
    std::vector<std::string> roles;
    for (const auto& message : session->chatHistory) roles.push_back(message.role);
    EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "assistant"}));
    // Prompt tokens add up over the rounds of a turn, 1200 + 1500 + 1700 = 4400; the second figure
    // of each usage report is not part of this sum.
    EXPECT_EQ(session->turnPromptTokens, 1200 + 1500 + 1700);
    EXPECT_EQ(historyCalls, 1);

    auto restored = AISession::make(arranger, player, store);
    // Restores from the payload that the sink received at the end of the turn, the one a host
    // would store, and not from a separate export.
    restored->restoreHistory(saved);
    ASSERT_EQ(restored->chatHistory.size(), session->chatHistory.size());
    for (size_t i = 0; i < restored->chatHistory.size(); ++i)
        EXPECT_EQ(restored->chatHistory[i].role, session->chatHistory[i].role) << i;

    session->undo(card.id, nullptr);
    EXPECT_EQ(arranger.arrangement().tracks.size(), tracksBefore);
}

using testing::LoopbackRoad;
using F = testing::FakeChatServer;

// What a refusal tells a user of this build names what to do here, in both languages: the key file
// or the provider set-up, the settings file of the singing engine, the PATH of the model server.
TEST_F(AISessionTurnTest, RefusalsNameWhatToDoInThisBuild) {
    store->update([](AppSettings& settings) { settings.aiSupplyMode = AISupplyMode::qarn; });
    session->send("hi");
    EXPECT_EQ(session->errorMessage.get(), L10n::shared().t("error.qarnLoginRequired")) << "a fresh machine";

    struct Case {
        const char* key;
        std::vector<const char*> named;
    };
    const std::vector<Case> cases = {
        {"error.needApiKey", {"--ai-key-file FILE", "--ai-provider"}},
        {"error.qarnLoginRequired", {"--ai-key-file FILE", "--ai-provider", "--ai-local-model"}},
        {"error.authKeyInvalid", {"--ai-key-file FILE", "--ai-provider"}},
        {"vocal.notConfigured", {"\"vocalSynth\"", "settings.json", "\"pythonPath\"", "\"voicebankPath\""}},
        {"error.localEngineServerMissing", {"llama-server", "PATH", "QARN_LLAMA_SERVER"}},
        {"error.offlineModeEngineOff", {"\"offlineMode\"", "\"localAIEngine\"", "settings.json", "--ai-local-model"}},
    };
    for (const char* language : {"en", "zh"}) {
        // A separate instance for each language, so switching it does not change the shared texts
        // that other tests compare with.
        L10n localisation;
        localisation.setPreferredLanguage(std::string(language));
        ASSERT_EQ(localisation.currentLanguage(), language);
        for (const Case& c : cases) {
            const std::string text = localisation.t(c.key);
            for (const char* named : c.named) EXPECT_NE(text.find(named), std::string::npos) << language << " " << text;
            // The search respects case, so "Settings" rules out pointing the user to a settings
            // window while the file name settings.json, which some texts must contain, still
            // passes.
            for (const char* absent : {"Settings", "设置", "brew", "Sign in to use", "请先登录"})
                EXPECT_EQ(text.find(absent), std::string::npos) << language << " " << text;
        }
    }
}

// A service set up with no key (its key to come from a key file at each run) and run without one:
// a local address is asked without a key, and its refusal says that the key is missing and how to
// give it here; another address is not asked at all and says the same.
TEST(AISessionLoopbackTest, AMissingKeyIsNamedWithHowToGiveIt) {
    for (const bool local : {true, false}) {
        SCOPED_TRACE(local ? "local" : "another address");
        LoopbackRoad road;
        std::string endpoint = road.server.endpoint();
        // The 9 is the length of the numeric host being replaced; the port and the path stay as
        // they were. The new host differs in its last digit, which is enough for the session to
        // treat it as not local and to insist on a key.
        if (!local) endpoint.replace(endpoint.find("127.0.0.1"), 9, "127.0.0.2");
        road.store->update([&](AppSettings& settings) {
            settings.aiEndpoint = endpoint;
            settings.aiApiKey = "";
        });
        road.server.enqueue(F::status(401, R"({"error":{"message":"Missing bearer token","type":"auth_error"}})"));
        ASSERT_TRUE(road.say("hi"));
        const std::string missing = L10n::shared().t("error.needApiKey");
        EXPECT_NE(missing.find("--ai-key-file"), std::string::npos) << missing;
        EXPECT_EQ(road.server.requests().size(), local ? 1u : 0u);
        // The cross marks a turn that ran and failed, as with the local address. For the other
        // address the start gate refuses before a request is made and shows the plain text, which
        // is why the server counts none.
        EXPECT_EQ(road.session->errorMessage.get(), local ? "❌ " + missing : missing);
        EXPECT_TRUE(road.session->chatHistory.empty());
    }
}

// A turn gives rate limits a single attempt: the 429 ends the turn at once with the waiting hint,
// and the user's next send goes through with the failed message rolled back, not sent twice.
TEST(AISessionLoopbackTest, ARateLimitEndsTheTurnAndTheNextSendSucceeds) {
    LoopbackRoad road;
    // The response even offers a wait of one second, yet the request count of one below shows that
    // the turn does not wait and try again by itself.
    road.server.enqueue(F::status(429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_error"}})",
                                  {{"Retry-After", "1"}}));
    road.server.enqueue(F::stream(F::data(F::contentDelta("好的")) + F::data(F::finish("stop")) + F::done()));
    const Arrangement before = road.arranger.arrangement();

    ASSERT_TRUE(road.say("写一条旋律"));
    EXPECT_EQ(road.server.requests().size(), 1u) << "a rate limit is not retried inside the turn";
    const std::optional<std::string> shown = road.session->errorMessage.get();
    ASSERT_TRUE(shown);
    EXPECT_EQ(shown->rfind("❌ ", 0), 0u) << *shown;
    EXPECT_TRUE(shown->ends_with("\n\n" + L10n::shared().t("error.rateLimitedHint"))) << *shown;
    ASSERT_TRUE(road.session->lastTurnFailureNotice.get());
    EXPECT_EQ(road.session->lastTurnFailureNotice.get()->code, "rate_limited");
    EXPECT_TRUE(road.session->chatHistory.empty());
    EXPECT_TRUE(road.arranger.arrangement() == before);
    EXPECT_EQ(road.arranger.aiTurnDepth(), 0);

    ASSERT_TRUE(road.say("写一条旋律"));
    ASSERT_EQ(road.server.requests().size(), 2u);
    size_t asked = 0;
    // Looks through the user messages of the second request. A failed message left in the history
    // would be sent along with the repeated one and make the count two.
    for (const std::string& text : LoopbackRoad::userTexts(road.requestMessages(1)))
        if (text.find("写一条旋律") != std::string::npos) ++asked;
    EXPECT_EQ(asked, 1u) << "the rolled-back message is not sent again";
    EXPECT_EQ(road.session->messages.get().back().text, "好的");
    EXPECT_FALSE(road.session->messages.get().back().isUser);
    EXPECT_EQ(road.session->chatHistory.size(), 2u);
}

// A stream that ends before its finish reason and "[DONE]" is asked to go on once, with the
// cut-off reminder as the newest message.
TEST(AISessionLoopbackTest, AStreamCutBeforeDoneIsContinuedWithTheCutOffReminder) {
    LoopbackRoad road;
    // The body stops after some text, with neither a finish reason nor the closing marker. That is
    // how the session can tell a cut reply from a complete one.
    road.server.enqueue(F::stream(F::data(F::opening()) + F::data(F::contentDelta("前半段"))));
    road.server.enqueue(F::stream(F::data(F::contentDelta("后半段")) + F::data(F::finish("stop")) + F::done()));

    ASSERT_TRUE(road.say("讲讲和声"));
    ASSERT_EQ(road.server.requests().size(), 2u);
    const std::vector<Json> second = road.requestMessages(1);
    ASSERT_FALSE(second.empty());
    bool reminded = false;
    // Content is checked to be a string before it is read, since a message may have no content or
    // a value of another type, and get would throw on that.
    for (const Json& message : second)
        if (message.contains("content") && message["content"].is_string() &&
            message["content"].get<std::string>().find(
                "你上次回复因流中断未完成。请直接从上次断点继续输出剩余内容，不要重复已输出的部分") !=
                std::string::npos)
            reminded = true;
    EXPECT_TRUE(reminded) << road.server.requests()[1].body;
    EXPECT_FALSE(road.session->errorMessage.get());
    const AISession::Card card = road.session->messages.get().back();
    EXPECT_FALSE(card.isUser);
    EXPECT_NE(card.text.find("后半段"), std::string::npos) << card.text;
}

// A reply that runs past its size limit ends the turn at once, with the limit named, and leaves
// neither the text nor a large history behind.
TEST(AISessionLoopbackTest, AReplyPastItsSizeLimitFailsTheTurnOnce) {
    LoopbackRoad road;
    std::optional<AIChatHistoryStore::HistoryPayload> saved;
    road.session->historySink = [&](const AIChatHistoryStore::HistoryPayload& payload) { saved = payload; };
    const std::string piece(1u << 20, 'x');
    std::string body = F::data(F::opening());
    // The condition tests what was sent before the piece, so the total ends beyond the limit even
    // when the limit is an exact multiple of the piece. With 4 MiB the loop runs for 0 to 4 and
    // builds 5 MiB.
    for (size_t sent = 0; sent <= AIService::replyByteLimit; sent += piece.size())
        body += F::data(F::contentDelta(piece));
    road.server.enqueue(F::stream(body + F::data(F::finish("stop")) + F::done()));

    ASSERT_TRUE(road.say("写一首长歌"));
    EXPECT_EQ(road.server.requests().size(), 1u) << "not asked again";
    EXPECT_EQ(road.session->errorMessage.get(), "❌ " + L10n::shared().t("error.replyTooLarge", {{"limit", "4 MiB"}}));
    for (const AISession::Card& card : road.session->messages.get()) EXPECT_LT(card.text.size(), 1000u);
    ASSERT_TRUE(saved) << "the failure is saved with the chat";
    // The failure is still saved, but the encoded history has to stay under 64 KiB, which it could
    // not do if it carried the megabytes received before the limit was hit.
    EXPECT_LT(AIChatHistoryStore::encode(*saved).size(), 64u * 1024u);
}

}  // namespace ai_session_turn_test
}  // namespace qarn

namespace qarn {
namespace ai_session_turn_test {

// The size limit holds for the whole reply, every model request of it: rounds each under the
// limit, and a guard's rerun after a cut stream, end the reply once their sum passes the limit,
// keeping the edits made before as one undo step. A request that broke and was sent again counts
// once.
TEST(AISessionLoopbackTest, AReplyStopsOnceAllItsRoundsPassTheLimit) {
    const std::string piece(1u << 20, 'x');
    std::string threeMiB = F::data(F::opening());
    for (int i = 0; i < 3; ++i) threeMiB += F::data(F::contentDelta(piece));
    // The tempo goes into the call id as well, so the calls of different rounds have different
    // ids. The returned text ends its stream, so it has to come last in a body.
    const auto setTempo = [](int tempo) {
        return F::data(F::toolCallDelta(0, "call_" + std::to_string(tempo), "setTempo",
                                        "{\"tempo\":" + std::to_string(tempo) + "}")) +
               F::data(F::finish("tool_calls")) + F::done();
    };
    const F::Response done = F::stream(F::data(F::contentDelta("已完成")) + F::data(F::finish("stop")) + F::done());
    F::StreamOptions reset;
    reset.ending = F::Response::Ending::reset;
    struct Case {
        const char* name;
        std::vector<F::Response> script;
        size_t requests;
        bool tooLarge;
        int tempo;
    };
    std::vector<F::Response> toolRounds;
    // Eight rounds are on offer, far more than the two expected, so a reply that was not stopped
    // would go on and be caught by the request count and by the tempo.
    for (int round = 0; round < 8; ++round) toolRounds.push_back(F::stream(threeMiB + setTempo(100 + round)));
    toolRounds.push_back(done);
    // In the first row round one brings 3 MiB and sets 100, and round two brings the sum to 6,
    // past the limit of 4, before its tempo is applied. In the second row the cut stream and its
    // rerun also make 6, with no edit, so the tempo stays at its starting 120. In the third the
    // reset attempt is not counted, so the sum stays near 3 and the reply finishes after three
    // requests.
    const Case cases[] = {
        {"tool rounds", toolRounds, 2, true, 100},
        {"a rerun after a cut stream",
         {F::stream(threeMiB), F::stream(threeMiB + F::data(F::finish("stop")) + F::done())},
         2,
         true,
         120},
        {"a request sent again after a reset",
         {F::stream(threeMiB, reset), F::stream(threeMiB + setTempo(100)), done},
         3,
         false,
         100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoopbackRoad road;
        const std::filesystem::path folder = road.home.path() / "Song";
        std::filesystem::create_directories(folder);
        road.session->historySink = [&](const AIChatHistoryStore::HistoryPayload& payload) {
            AIChatHistoryStore::save(payload, folder);
        };
        for (const F::Response& response : c.script) road.server.enqueue(response);
        const size_t depth = road.arranger.undoStack().depth();

        ASSERT_TRUE(road.say("写一首长歌"));
        EXPECT_EQ(road.server.requests().size(), c.requests);
        if (c.tooLarge) {
            EXPECT_EQ(road.session->errorMessage.get(),
                      "❌ " + L10n::shared().t("error.replyTooLarge", {{"limit", "4 MiB"}}));
            for (const AISession::Card& card : road.session->messages.get()) EXPECT_LT(card.text.size(), 1000u);
        } else {
            EXPECT_FALSE(road.session->errorMessage.get());
        }
        EXPECT_EQ(road.arranger.arrangement().tempo(), c.tempo) << "the edits before the limit are kept";
        // A tempo of 120 means that no tool call was applied, so that row expects no undo step.
        // The other rows made one edit and expect one.
        EXPECT_EQ(road.arranger.undoStack().depth(), depth + (c.tempo == 120 ? 0 : 1));
        EXPECT_LT(std::filesystem::file_size(folder / AIChatHistoryStore::fileName), 64u * 1024u);
    }
}

}  // namespace ai_session_turn_test
}  // namespace qarn

namespace qarn {
namespace ai_session_turn_test {

// Replies of 3 MiB, each under the reply limit, saved after every turn as the host saves them:
// the chat-history file keeps each cut to the stored limit, and a session restored from it asks
// the model with the cut replies as context.
TEST(AISessionLoopbackTest, LongRepliesAreSavedCutAndComeBackAsContext) {
    LoopbackRoad road;
    const std::filesystem::path folder = road.home.path() / "Song";
    std::filesystem::create_directories(folder);
    road.session->historySink = [&](const AIChatHistoryStore::HistoryPayload& payload) {
        AIChatHistoryStore::save(payload, folder);
    };
    const std::string piece(1u << 20, 'x');
    constexpr int turns = 2;
    // Each turn receives 3 MiB, and the two together are more than one reply may hold. Both
    // succeed, which shows that the count starts again with each reply.
    for (int turn = 0; turn < turns; ++turn) {
        std::string body = F::data(F::opening());
        for (int i = 0; i < 3; ++i) body += F::data(F::contentDelta(piece));
        road.server.enqueue(F::stream(body + F::data(F::finish("stop")) + F::done()));
        ASSERT_TRUE(road.say("第 " + std::to_string(turn) + " 段"));
        // The streamed message dereferences the error, which is fine because the right side is
        // evaluated only when the assertion fails, that is, when there is an error to read.
        ASSERT_FALSE(road.session->errorMessage.get()) << *road.session->errorMessage.get();
    }
    ASSERT_EQ(road.server.requests().size(), static_cast<size_t>(turns));
    const std::filesystem::path file = folder / AIChatHistoryStore::fileName;
    // Two turns may take up to 80 KiB on disk, although about 6 MiB of text was received, so the
    // file can meet this only if the replies were cut.
    EXPECT_LT(std::filesystem::file_size(file), turns * 40u * 1024u);

    auto restored = AISession::make(road.arranger, road.player, *road.store);
    restored->restoreHistory(AIChatHistoryStore::loadFile(file));
    ASSERT_EQ(restored->chatHistory.size(), 2u * turns);
    // The marker at the end of a cut reply includes the reply's full length before the cut, here 3
    // times 2 to the power 20, or 3145728.
    const std::string marker = std::string(AIChatHistoryStore::cutMarker) + std::to_string(3u << 20) + "]";
    for (const AIService::Message& message : restored->chatHistory) {
        if (message.role != "assistant") continue;
        EXPECT_TRUE(message.content.value_or("").ends_with(marker));
    }
    road.server.enqueue(F::stream(F::data(F::contentDelta("好")) + F::data(F::finish("stop")) + F::done()));
    restored->send("接着写");
    // The wait is written out because it is the restored session that sends here, and the road's
    // own session is idle.
    ASSERT_TRUE(
        MainLoop::shared().runUntil([&] { return !restored->streamTask && !restored->isThinking.get(); }, kPatience));
    // Requests count from zero, so the index equal to the number of turns is the first request
    // after them, the one made by the restored session.
    const std::vector<Json> asked = road.requestMessages(turns);
    ASSERT_FALSE(asked.empty());
    size_t replies = 0;
    for (const Json& message : asked) {
        if (message.value("role", "") != "assistant") continue;
        ++replies;
        EXPECT_LE(message.value("content", "").size(), AIChatHistoryStore::storedTextLimit);
    }
    // Without this check the loop would also pass if the request held no assistant message at all.
    EXPECT_GT(replies, 0u) << "the cut replies are context the model still gets";
}

}  // namespace ai_session_turn_test
}  // namespace qarn
