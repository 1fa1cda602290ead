/*
 * Runs a HostAssistant from a typed line to its printed reply on a project saved in a temporary
 * folder. Tests pass lines to handleLine, a Script supplies the model's stream in place of a
 * provider, and what the assistant prints lands in two memory streams that the tests compare. The
 * idle line is the mark tests wait on: the main loop is turned on the test's own thread until one
 * more has been printed or patience runs out. Afterwards a test may look at the requests the
 * script recorded, the arrangement, the undo stack and the saved chat file. The script's lists are
 * guarded by its mutex, and chat saves have to be awaited before their file is read.
 */
#include "HostAssistant.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "HeadlessProjectLifecycle.h"
#include "HostAutosave.h"
#include "ai/chat/AIChatHistoryStore.h"
#include "ai/chat/AIEngineTurn.h"
#include "ai/chat/AISession.h"
#include "ai/chat/ScriptedTurns.h"
#include "ai/engine/AIProviderFailure.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"
#include "storage/ProjectDocument.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace host_assistant_test {

namespace fs = std::filesystem;
using testing::Script;
using Message = AIService::Message;

// The newline is part of the value, so a match means a finished line, and expected texts can be
// built by plain concatenation.
const std::string idle = std::string(HostAssistant::idleLine) + "\n";

// The terminal chat of the host on a real project, its model a script, its output captured.
class HostAssistantTest : public ::testing::Test {
protected:
    // The order matters. Paths and loop are reset before anything can use them, the project is on
    // disk before it is opened, and the session exists before the script is attached to it. The
    // chat starts last, when both streams and the pipe are ready to be handed over.
    HostAssistantTest() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        ProjectDocument::save(Arrangement("Song", {Track("gm-0", {})}), project, home.library());
        lifecycle->openProject(project);
        arranger->setMixPlayer(player);
        AppSettings values;
        values.aiSupplyMode = AISupplyMode::byok;
        values.aiModel = "m-1";
        values.aiApiKey = "sk-test";
        settings = std::make_shared<SettingsStore>(values);
        assistant = std::make_unique<HostAssistant>(arranger, player, settings,
                                                    [this] { return lifecycle->projectRoot(); });
        assistant->openProjectSession();
        session()->engineStreamProvider = script.provider();
        // A memory stream updates its pointer and size when it is flushed or closed, so output()
        // and errors() see what the assistant has flushed, and the buffers belong to this fixture,
        // which frees them.
        out = open_memstream(&outBytes, &outSize);
        err = open_memstream(&errBytes, &errSize);
        // The chat gets the read end, but the tests write nothing to the pipe and call handleLine
        // instead. Keeping the write end open until the destructor means the read end does not
        // report end of file in the middle of a test.
        if (::pipe(input) != 0) ADD_FAILURE() << "no pipe";
        assistant->startChat(MainLoop::shared(), input[0], out, err);
    }
    // The assistant goes first because it was given both streams and the pipe's read end. Each
    // stream is closed before its buffer is freed, since closing still flushes into that buffer.
    ~HostAssistantTest() override {
        assistant.reset();
        std::fclose(out);
        std::fclose(err);
        std::free(outBytes);
        std::free(errBytes);
        ::close(input[0]);
        ::close(input[1]);
        AppPaths::resetForTesting();
    }

    // Asked of the assistant on every call and not kept, because opening a project session or
    // building a new assistant can put another session in place.
    std::shared_ptr<AISession> session() const { return assistant->session(); }
    // Built from pointer and size, not from the pointer alone, so a NUL inside a reply does not
    // cut the text short.
    std::string output() const { return std::string(outBytes, outSize); }
    std::string errors() const { return std::string(errBytes, errSize); }
    // Counts over everything printed since the fixture was built, so a test with several turns
    // compares against a count taken earlier.
    size_t idleLines() const {
        size_t count = 0;
        const std::string text = output();
        for (size_t at = text.find(idle); at != std::string::npos; at = text.find(idle, at + 1)) ++count;
        return count;
    }
    // Turns the main loop on the calling thread, so work the assistant posts there runs during the
    // wait. Callers take false to mean that the condition did not come true in time.
    static bool waitFor(const std::function<bool()>& condition) {
        return MainLoop::shared().runUntil(condition, testing::kPatience);
    }
    // Types a line and waits for the idle line it earns.
    bool say(const std::string& line) {
        // Counted before the line is handled, because the idle line may already be printed inside
        // handleLine; a count taken afterwards would miss it and wait for another.
        const size_t before = idleLines();
        assistant->handleLine(line);
        return waitFor([&] { return idleLines() > before; });
    }
    // Returns a copy made under the script's lock, as the list can grow while a reply runs. An
    // index past the end gives an empty list, so a search through it finds nothing and the test
    // fails on its own check instead of reading out of bounds.
    std::vector<Message> request(size_t index) {
        std::lock_guard lock(script.mutex);
        return index < script.requests.size() ? script.requests[index] : std::vector<Message>{};
    }
    // Loads the project from disk each time, so it tells what has been saved, whatever tempo the
    // arranger holds in memory.
    double savedTempo() const { return ProjectDocument::load(project).arrangement.tempos.front().tempo; }

    // Members are built in this order and destroyed in reverse: the folder comes first because the
    // sound library and the project path are made from it, and the arranger precedes the lifecycle
    // that receives it.
    testing::TempDir dir;
    testing::SoundLibraryHome home{dir.path()};
    fs::path project = dir / "Song";
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    std::shared_ptr<HeadlessProjectLifecycle> lifecycle = std::make_shared<HeadlessProjectLifecycle>(arranger,
                                                                                                     home.library());
    std::shared_ptr<SettingsStore> settings;
    Script script;
    // Held by pointer so that the destructor, and the test of the host's quit, can end the
    // assistant at a chosen moment while the rest of the fixture lives on.
    std::unique_ptr<HostAssistant> assistant;
    char* outBytes = nullptr;
    size_t outSize = 0;
    char* errBytes = nullptr;
    size_t errSize = 0;
    std::FILE* out = nullptr;
    std::FILE* err = nullptr;
    int input[2] = {-1, -1};
};

// One round that streams text and then calls a tool. The call's id is built from the name before
// the name is moved away, which holds because a braced list is evaluated from left to right:
// "getInfo" gives the id "c-getInfo".
Script::Answer textThenTool(std::string text, std::string name, std::string arguments) {
    return {{AIService::ContentChunk{std::move(text)},
             AIService::ToolCallChunk{{"c-" + name, std::move(name), std::move(arguments)}},
             AIService::DoneChunk{"tool_calls"}},
            nullptr,
            false};
}

// Streams the given chunks and then breaks with status 400, which the tests expect to end the
// reply for good. The 502 used elsewhere is expected to lead to another request instead.
Script::Answer failure(std::vector<AIService::StreamChunk> chunks) {
    return {std::move(chunks), std::make_exception_ptr(AIHTTPStatusError(400, std::nullopt, "refused")), false};
}

TEST_F(HostAssistantTest, EveryReplyPrintsOnceAndTheIdleLineStandsOnItsOwn) {
    // Each case lists the answers for all the requests its one line causes, and the exact text it
    // adds to the output, idle line included.
    struct Case {
        const char* name;
        std::vector<Script::Answer> answers;
        std::string printed;
    };
    // The explicit length keeps all three bytes; built from the literal alone, the string would
    // end at the NUL and hold just "a".
    const std::string withNul("a\0b", 3);
    const std::string resent = L10n::shared().t(AIEngineTurn::resendMarkerKey);
    const std::vector<Case> cases = {
        {"streamed text", {Script::text("Hello from fake.")}, "Hello from fake.\n" + idle},
        {"two rounds",
         {textThenTool("Looking in the project.", "getInfo", R"({"info":"tempo"})"), Script::text("Let me do that.")},
         "Looking in the project.\nLet me do that.\n" + idle},
        {"a NUL", {Script::text(withNul)}, withNul + "\n" + idle},
        {"failed after text", {failure({AIService::ContentChunk{"Half a reply"}})}, "Half a reply\n" + idle},
        // The rounds of a reply that a guard or a retry begins run on no tool.
        {"a cut-off reply rerun",
         {{{AIService::ContentChunk{"Tempo is set; next I would write the drums."}}, nullptr, false},
          Script::text("已完成：速度不变。")},
         "Tempo is set; next I would write the drums.\n已完成：速度不变。\n" + idle},
        {"tools announced but not called",
         {{{AIService::ContentChunk{"Calling the tool now."}, AIService::DoneChunk{"tool_calls"}}, nullptr, false},
          Script::text("No tool was needed.")},
         "Calling the tool now.\nNo tool was needed.\n" + idle},
        {"a request retried after a dropped stream",
         {{{AIService::ContentChunk{"Half a rep"}},
           std::make_exception_ptr(AIHTTPStatusError(502, std::nullopt, "bad gateway")),
           false},
          Script::text("A whole reply.")},
         "Half a rep\n" + resent + "\nA whole reply.\n" + idle},
        {"a long task continued",
         {Script::toolCall("t1", "setTempo", R"({"tempo":100})"),
          Script::text("Tempo is set; next I would write the drums."), Script::text("已完成：速度改为 100。")},
         "Tempo is set; next I would write the drums.\n已完成：速度改为 100。\n已应用 1 项操作\nChanges:\n  ~ 速度 → "
         "100 "
         "BPM\n" +
             idle},
        // Its continuation refused at once, the second round's text still waited in the throttle.
        {"a continuation refused at once",
         {textThenTool("Setting the tempo.", "setTempo", R"({"tempo":90})"),
          Script::text("Tempo is set; next I would write the drums."), failure({})},
         "Setting the tempo.\nTempo is set; next I would write the drums.\nChanges:\n  ~ 速度 → 90 BPM\n" + idle},
    };
    size_t printed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(script.mutex);
            // Added behind the answers of earlier cases, so every case has to use up exactly its
            // own. One left over would answer the next case's request and shift all that follow.
            script.answers.insert(script.answers.end(), c.answers.begin(), c.answers.end());
        }
        ASSERT_TRUE(say("hi")) << output();
        // The output keeps growing across cases, so the comparison starts where the previous case
        // ended. It is an exact match, which also catches text printed twice.
        EXPECT_EQ(output().substr(printed), c.printed);
        printed = output().size();
    }
    // What the failed reply showed is kept on its card, in the saved chat.
    const std::string kept = "Setting the tempo.\nTempo is set; next I would write the drums.";
    EXPECT_EQ(session()->messages.get().back().text, kept);
    // The file is written away from the loop's thread, so reading it before this wait could find
    // an older history or none.
    assistant->awaitChatSaves();
    const auto saved = AIChatHistoryStore::loadFile(project / "ai_history.json");
    ASSERT_FALSE(saved.cards.empty());
    EXPECT_EQ(saved.cards.back().text, kept);
    EXPECT_NE(errors().find("qarn-host: assistant: ❌ HTTP 400：refused"), std::string::npos) << errors();
}

// The invariant of a reply's text, whatever the engine's thread publishes and when the failure
// clears the feed: what the rounds streamed before the reply failed is printed once, whole and in
// order (each round on a line of its own, a broken request's text followed by the resend marker),
// and kept as the failed reply's card. Over random shapes of reply and random failure moments.
TEST_F(HostAssistantTest, WhatAFailedReplyStreamedIsShownAndKeptWhole) {
    const std::string resent = L10n::shared().t(AIEngineTurn::resendMarkerKey);
    size_t printed = 0;
    for (uint32_t seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        // A seed gives std::mt19937 the same sequence on every platform, so the seed shown in a
        // failure's trace is enough to rebuild that reply's shape.
        std::mt19937 random(seed);
        const auto pick = [&](uint32_t count) { return random() % count; };
        // Up to two text chunks named after `tag`; `shown` gets their text.
        const auto chunks = [&](const std::string& tag, std::string& shown) {
            std::vector<AIService::StreamChunk> list;
            // The count is drawn once, in the loop's initialiser. Drawn in the condition, it would
            // change on each pass and use up random numbers at a different rate.
            for (uint32_t i = 0, count = pick(3); i < count; ++i) {
                const std::string piece = tag + "." + std::to_string(i) + ";";
                list.push_back(AIService::ContentChunk{piece});
                shown += piece;
            }
            return list;
        };
        std::vector<Script::Answer> answers;
        std::vector<std::string> lines;
        // From zero to three rounds that end in a tool call. With zero, the reply consists of the
        // failing answer alone.
        for (uint32_t round = 0, rounds = pick(4); round < rounds; ++round) {
            const std::string tag = "s" + std::to_string(seed) + "r" + std::to_string(round);
            // About one round in three is preceded by a request that breaks with 502, after which
            // the same round is asked for again and answered by the chunks below.
            if (pick(3) == 0) {
                std::string shown;
                answers.push_back({chunks(tag + "cut", shown),
                                   std::make_exception_ptr(AIHTTPStatusError(502, std::nullopt, "bad gateway")),
                                   false});
                // The resend marker is expected just where the broken request had shown text. If
                // it streamed nothing, neither a line nor a marker belongs in the output.
                if (!shown.empty()) lines.insert(lines.end(), {shown, resent});
            }
            std::string shown;
            std::vector<AIService::StreamChunk> list = chunks(tag, shown);
            // The call makes the engine come back for another round. The tempo lies between 60 and
            // 159, so these replies usually change the project too, and a list of changes may
            // follow the text.
            list.push_back(AIService::ToolCallChunk{
                {"c-" + tag, "setTempo", "{\"tempo\":" + std::to_string(60 + pick(100)) + "}"}});
            list.push_back(AIService::DoneChunk{"tool_calls"});
            answers.push_back({std::move(list), nullptr, false});
            if (!shown.empty()) lines.push_back(shown);
        }
        std::string shown;
        // Each shape ends with the 400, with up to two chunks before it, so the failure can come
        // right after text that is still on its way to the screen.
        answers.push_back(failure(chunks("s" + std::to_string(seed) + "end", shown)));
        if (!shown.empty()) lines.push_back(shown);
        std::string expected;
        // Joins the lines without a trailing newline, the form the card's text has. For seed 3, a
        // first round cut after one chunk and then streamed with one chunk gives "s3r0cut.0;", the
        // resend marker and "s3r0.0;" on three lines.
        for (const std::string& line : lines) expected += (expected.empty() ? "" : "\n") + line;
        {
            std::lock_guard lock(script.mutex);
            // Requests and answers are matched by position, so replacing the answers calls for an
            // empty request list as well; otherwise the count would point past the new answers.
            script.requests.clear();
            script.answers = answers;
        }
        const size_t cards = session()->messages.get().size();
        ASSERT_TRUE(say("go")) << output();
        const std::string reply = output().substr(printed);
        printed = output().size();
        EXPECT_TRUE(reply.ends_with(idle)) << reply;
        // An empty text is found at every position, so the checks below would mean nothing. For a
        // reply that streamed nothing, the idle line at its end is all that is checked.
        if (expected.empty()) continue;
        // Asks whether the reply starts with the expected text, not whether it equals it, since
        // changes may be listed after it. The search from position 1 on the next line then looks
        // for a second copy.
        EXPECT_EQ(reply.rfind(expected + "\n", 0), 0u) << reply;
        EXPECT_EQ(reply.find(expected, 1), std::string::npos) << "printed once: " << reply;
        const std::vector<AISession::Card> now = session()->messages.get();
        ASSERT_GT(now.size(), cards);
        EXPECT_EQ(now.back().text, expected);
    }
}

TEST_F(HostAssistantTest, AStoppedReplyEndsItsLineBeforeTheIdleLine) {
    // The closing true keeps the stream open after its chunk, so the reply is still running when
    // /stop arrives.
    script.answers = {{{AIService::ContentChunk{"Thinking aloud"}}, nullptr, true}};
    assistant->handleLine("hi");
    // Waits for the text without a newline. That proves the cursor stands in the middle of a line,
    // so the newline checked below must come from stopping.
    ASSERT_TRUE(waitFor([&] { return output() == "Thinking aloud"; })) << output();
    ASSERT_TRUE(say("/stop"));
    EXPECT_EQ(output(), "Thinking aloud\n" + idle);
    // What it showed stays in the chat.
    EXPECT_EQ(session()->messages.get().back().text, "Thinking aloud");
}

TEST_F(HostAssistantTest, ALineTypedWhileAReplyStreamsWaitsPastItsQuestion) {
    script.answers = {
        Script::toolCall("q1", "askClarification", R"({"question":"Which part?","type":"single","options":["A","B"]})"),
        Script::text("Done with A."), Script::text("Second one done.")};
    assistant->handleLine("change the tempo");
    assistant->handleLine("and another thing");  // typed while the reply runs
    // The idle line is printed although the reply is unfinished, because a question hands the turn
    // back to the user.
    ASSERT_TRUE(waitFor([&] { return idleLines() == 1; })) << output();
    // The question is shown with how to answer it, and nothing has answered it.
    EXPECT_EQ(output(),
              "Which part?\n  1. A\n  2. B\n[question] Answer the question on one line with one of the "
              "options or your own words.\n[queued] 1 line typed while the assistant worked waits for the reply "
              "to end; it answers nothing here.\n" +
                  idle);
    EXPECT_TRUE(session()->clarification.get());
    // One request so far: the one that led to the question. The second typed line is still in the
    // queue and has not been taken as the answer.
    EXPECT_EQ(script.requestCount(), 1u);
    ASSERT_EQ(session()->steerQueue.get().size(), 1u);

    ASSERT_TRUE(say("A"));
    // The three requests are the first line, the answer "A", and the queued line. The wait covers
    // the last two, as say may return before the queued line has been sent.
    ASSERT_TRUE(waitFor([&] { return script.requestCount() == 3 && !assistant->replyRunning(); }));
    for (const Message& message : request(1)) EXPECT_NE(message.content, "and another thing");
    bool queuedLineSent = false;
    // Content is optional in a message, so it is tested before it is searched. A search is used
    // because the line may be sent with other text around it.
    for (const Message& message : request(2))
        queuedLineSent = queuedLineSent ||
                         (message.content && message.content->find("and another thing") != std::string::npos);
    EXPECT_TRUE(queuedLineSent) << "the waiting line goes out once the answered reply ends";
}

// A local model server that loads holds a send back as "loading" until its endpoint is set; the
// host tells the chat where its model stands. Lines typed meanwhile wait and go out once it is
// ready, in their order: the first as a reply, the next after it, as any line typed while the
// assistant works.
TEST_F(HostAssistantTest, LinesTypedWhileTheLocalModelLoadsGoOutInOrderOnceItIsReady) {
    settings->update([](AppSettings& s) {
        s.localAIEngine.enabled = true;
        s.localAIEngine.modelPath = "/models/q.gguf";
    });
    script.answers = {Script::text("一好了"), Script::text("二好了")};
    assistant->modelLoading();
    assistant->handleLine("第一句");
    assistant->handleLine("第二句");
    // Gives the loop a chance to act on both lines. The notice is expected once, not once per
    // line, and no request may have gone out.
    MainLoop::shared().drain();
    const std::string waiting = "[waiting] The local model is loading; what you type goes out once it is ready.\n";
    EXPECT_EQ(output(), waiting);
    EXPECT_EQ(script.requestCount(), 0u);

    // The endpoint has to be in the settings before modelReady, since that call is what lets the
    // waiting lines go out.
    settings->update([](AppSettings& s) { s.aiEndpoint = "http://127.0.0.1:5/v1/chat/completions"; });
    assistant->modelReady();
    ASSERT_TRUE(waitFor([&] { return idleLines() == 1; })) << output() << errors();
    // Two replies but a single idle line: the second line was still waiting when the first reply
    // ended, so the assistant was not idle in between.
    EXPECT_EQ(output(), waiting + "一好了\n二好了\n" + idle);
    EXPECT_EQ(errors(), "");
    ASSERT_EQ(script.requestCount(), 2u);
    EXPECT_NE(request(0).back().content.value_or("").find("第一句"), std::string::npos);
    EXPECT_NE(request(1).back().content.value_or("").find("第二句"), std::string::npos);
    assistant->awaitChatSaves();
    const auto saved = AIChatHistoryStore::loadFile(project / "ai_history.json");
    std::vector<std::string> asked;
    for (const auto& card : saved.cards)
        if (card.isUser) asked.push_back(card.text);
    EXPECT_EQ(asked, (std::vector<std::string>{"第一句", "第二句"}));
}

// What ends the wait without the model: it cannot start (the lines waiting and every later one
// fail, saying why), or /stop drops what waits. Nothing reaches the model either way.
TEST_F(HostAssistantTest, LinesWaitingForTheLocalModelFailWithWhyOrAreDroppedByStop) {
    // The member "end" is the event that finishes the wait. Output and errors are kept apart
    // because a failed model reports on the error stream, while /stop reports on the normal one.
    struct Case {
        const char* name;
        std::function<void(HostAssistant&)> end;
        std::string printed;
        std::string failed;
    };
    const std::string waiting = "[waiting] The local model is loading; what you type goes out once it is ready.\n";
    const std::string why = "qarn-host: assistant: the local model is not available: 引擎进程意外退出";
    const Case cases[] = {
        {"the engine exits", [](HostAssistant& a) { a.modelFailed("引擎进程意外退出"); }, waiting + idle,
         why + " (2 lines typed while it loaded not sent)\n"},
        {"/stop", [](HostAssistant& a) { a.handleLine("/stop"); },
         waiting + "[waiting] 2 lines waiting for the local model dropped.\n" + idle, ""},
    };
    // Both streams grow across the cases, so each needs an offset of its own.
    size_t printed = 0, failed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts a fresh wait for each case; the second one begins after the first has left the
        // model failed.
        assistant->modelLoading();
        assistant->handleLine("第一句");
        assistant->handleLine("第二句");
        c.end(*assistant);
        MainLoop::shared().drain();
        EXPECT_EQ(output().substr(printed), c.printed);
        EXPECT_EQ(errors().substr(failed), c.failed);
        printed = output().size();
        failed = errors().size();
    }
    // Failed, a later line fails at once; ready again, nothing that waited goes out.
    assistant->modelFailed("引擎进程意外退出");
    ASSERT_TRUE(say("再来一句"));
    EXPECT_EQ(errors().substr(failed), why + "\n");
    assistant->modelReady();
    MainLoop::shared().drain();
    // Five lines were typed in all, two in each case and one after the last failure, and none of
    // them may have led to a request.
    EXPECT_EQ(script.requestCount(), 0u);
    for (const AISession::Card& card : session()->messages.get()) EXPECT_FALSE(card.isUser) << card.text;
}

TEST_F(HostAssistantTest, APlanIsApprovedOrRejectedFromTheTerminal) {
    const std::string plan = R"({"title":"Plan","summary":"Drums first","steps":[{"title":"Add drums"}]})";
    struct Case {
        const char* line;
        double tempo;
        const char* forModel;
    };
    // An approved plan is carried out and sets the tempo to 95. A rejected one leaves the 120 set
    // at the start of the case, and the words after /reject must reach the model.
    for (const Case& c : {Case{"/approve", 95, "用户已批准计划：Plan。"},
                          Case{"/reject fewer drums", 120, "用户拒绝了计划，修改意见：fewer drums"}}) {
        SCOPED_TRACE(c.line);
        arranger->setTempo(120);
        // Begins each case with an empty conversation, so the plan and answer of the case before
        // cannot satisfy the checks of this one.
        session()->resetConversation();
        {
            std::lock_guard lock(script.mutex);
            script.requests.clear();
            // Answers go by request: 0 enters plan mode, 1 submits the plan, and 2 is the first
            // request after the user's answer. That is why the rejecting case replaces index 2 and
            // why request(2) is searched further down.
            script.answers = {Script::toolCall("e1", "enterPlanMode", "{}"), Script::toolCall("p1", "submitPlan", plan),
                              Script::toolCall("t1", "setTempo", R"({"tempo":95})"), Script::text("Carried out.")};
            if (std::string(c.line) != "/approve") script.answers[2] = Script::text("Thinking again.");
        }
        const size_t printed = output().size();
        // Returns while the plan is still open, as a submitted plan hands the turn back just as a
        // question does.
        ASSERT_TRUE(say("plan a song"));
        ASSERT_TRUE(session()->planApproval.get());
        const std::string shown = output().substr(printed);
        EXPECT_NE(shown.find(session()->planApproval.get()->document.displayText() + "\n"), std::string::npos) << shown;
        EXPECT_NE(
            shown.find("[plan] Type /approve to carry out the plan, or /reject followed by what to change.\n" + idle),
            std::string::npos)
            << shown;

        ASSERT_TRUE(say(c.line));
        EXPECT_FALSE(session()->planApproval.get());
        EXPECT_EQ(arranger->arrangement().tempo(), c.tempo);
        bool told = false;
        for (const Message& message : request(2))
            told = told || (message.content && message.content->find(c.forModel) != std::string::npos);
        EXPECT_TRUE(told) << c.forModel;
    }
    // The plan of the last case has been answered, so this approval has nothing to act on. It must
    // still earn an idle line, or say would time out.
    ASSERT_TRUE(say("/approve"));
    EXPECT_NE(errors().find("qarn-host: assistant: no plan waits for an answer"), std::string::npos);
}

// As from a script: the answer is typed before the plan is shown, and answers it once it is.
TEST_F(HostAssistantTest, APlanAnswerTypedWhileTheReplyRunsAnswersThePlanItSubmits) {
    const std::string plan = R"({"title":"Plan","summary":"Drums first","steps":[{"title":"Add drums"}]})";
    struct Case {
        std::vector<std::string> typed;
        double tempo;
        const char* forModel;
        const char* laterLine;  // a plain line typed with the answer, sent once the reply ends
    };
    const std::vector<Case> cases = {
        {{"/approve"}, 95, "用户已批准计划：Plan。", nullptr},
        {{" /reject fewer drums"}, 120, "用户拒绝了计划，修改意见：fewer drums", nullptr},
        {{"and a bass", "/approve"}, 95, "用户已批准计划：Plan。", "and a bass"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed.back());
        arranger->setTempo(120);
        session()->resetConversation();
        {
            std::lock_guard lock(script.mutex);
            script.requests.clear();
            // The fifth answer serves the plain line of the last case. The other cases stop before
            // it, and the next case replaces the whole list.
            script.answers = {Script::toolCall("e1", "enterPlanMode", "{}"), Script::toolCall("p1", "submitPlan", plan),
                              Script::toolCall("t1", "setTempo", R"({"tempo":95})"), Script::text("已完成。"),
                              Script::text("Bass added.")};
            // A tempo other than 95 marks the rejecting case, whose third request is answered with
            // text in place of the edit.
            if (c.tempo != 95) script.answers[2] = Script::text("Thinking again.");
        }
        const size_t printed = output().size();
        // Counted before any line is typed, because the plan is answered without a stop and the
        // whole exchange is expected to end in a later idle line.
        const size_t idles = idleLines();
        assistant->handleLine("plan a song");
        for (const std::string& line : c.typed) assistant->handleLine(line);
        // The loop has not turned since the first line, so every line typed after it, plan answers
        // included, must still be in the queue.
        ASSERT_EQ(session()->steerQueue.get().size(), c.typed.size());
        ASSERT_TRUE(waitFor([&] { return idleLines() > idles; })) << output().substr(printed);
        const std::string shown = output().substr(printed);
        // The notice quotes the line trimmed: " /reject fewer drums" is typed with a leading space
        // and shown without it.
        EXPECT_NE(shown.find("[plan] \"" + unicode::trimmed(c.typed.back()) +
                             "\", typed while the assistant worked, answers the plan.\n"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(shown.find("[plan] Type /approve"), std::string::npos) << "no answer is asked for: " << shown;
        EXPECT_FALSE(session()->planApproval.get());
        EXPECT_EQ(arranger->arrangement().tempo(), c.tempo);
        bool told = false;
        for (const Message& message : request(2))
            told = told || (message.content && message.content->find(c.forModel) != std::string::npos);
        EXPECT_TRUE(told) << c.forModel;
        EXPECT_TRUE(session()->steerQueue.get().empty());
        if (c.laterLine) {
            // Four requests carry the plan through to its closing text, and the fifth carries the
            // plain line. It must therefore be missing from request 2, which holds the approval,
            // and present in request 4.
            ASSERT_EQ(script.requestCount(), 5u) << shown;
            const auto holds = [&](size_t index) {
                bool found = false;
                for (const Message& message : request(index))
                    found = found || (message.content && message.content->find(c.laterLine) != std::string::npos);
                return found;
            };
            EXPECT_FALSE(holds(2)) << "no answer to the plan";
            const bool sent = holds(4);
            EXPECT_TRUE(sent) << "it goes out once the approved reply ends";
        }
    }
}

TEST_F(HostAssistantTest, AReplyThatFailsAfterEditsListsThemKeepsThemAsOneStepAndSavesTheChat) {
    // Taken before the reply, so the check below shows that its edit added exactly one undo step
    // although the reply failed.
    const size_t depth = arranger->undoStack().depth();
    script.answers = {Script::toolCall("t1", "setTempo", R"({"tempo":100})"), failure({})};
    ASSERT_TRUE(say("speed it up"));
    EXPECT_NE(output().find("Changes:\n  ~ 速度 → 100 BPM\n"), std::string::npos) << output();
    EXPECT_NE(errors().find("HTTP 400：refused"), std::string::npos) << errors();
    EXPECT_EQ(arranger->undoStack().depth(), depth + 1);
    assistant->awaitChatSaves();
    const std::string history = readFile(project / "ai_history.json");
    EXPECT_NE(history.find("HTTP 400：refused"), std::string::npos) << "the failure is saved with the chat";
    EXPECT_NE(history.find("速度 → 100 BPM"), std::string::npos);
    // The card of the failed reply undoes it.
    const AISession::Card card = session()->messages.get().back();
    ASSERT_TRUE(card.changeItems);
    // Undoes through the card's id, as a user would from the chat. The tempo returns to 120, its
    // value before the reply.
    session()->undo(card.id, nullptr);
    EXPECT_EQ(arranger->arrangement().tempo(), 120);
}

TEST_F(HostAssistantTest, AReplyWaitingForAnAnswerDoesNotHoldTheSaveBack) {
    // The predicate holds a save back as long as a reply's edits may be incomplete. It is asked
    // again over time, so saving resumes once the assistant's state changes.
    HostAutosave autosave(lifecycle, MainLoop::shared(), [this] { return !assistant->editsHalfApplied(); },
                          {0.05, 5, 0.05, 0.01});
    // The first answer makes the edit and the second request gets no end, which leaves the reply
    // running with its edit already in the arrangement.
    script.answers = {Script::toolCall("t1", "setTempo", R"({"tempo":100})"), Script::hang()};
    assistant->handleLine("speed it up");
    // While the reply runs its edits may be half written: nothing is saved.
    ASSERT_TRUE(waitFor([&] { return script.requestCount() == 2; }));
    EXPECT_EQ(arranger->arrangement().tempo(), 100);
    EXPECT_TRUE(assistant->editsHalfApplied());
    // Turns the loop with the edit pending, giving a wrongly allowed save time to happen. It would
    // show as 100 on disk instead of 120.
    MainLoop::shared().runFor(0.3);
    EXPECT_EQ(savedTempo(), 120);
    ASSERT_TRUE(say("/stop"));

    ASSERT_TRUE(waitFor([&] { return !lifecycle->hasUnsavedChanges(); }));
    {
        std::lock_guard lock(script.mutex);
        script.requests.clear();
        script.answers = {Script::toolCall("t3", "setTempo", R"({"tempo":110})"),
                          Script::toolCall("q2", "askClarification", R"({"question":"Faster still?"})")};
    }
    ASSERT_TRUE(say("faster"));
    ASSERT_TRUE(session()->clarification.get());
    EXPECT_EQ(arranger->aiTurnDepth(), 1) << "the reply's undo unit stays open for the answer";
    // An open question leaves the undo unit open but the edits complete, so the two states must
    // not be treated as one; otherwise a question left unanswered would keep the project unsaved.
    EXPECT_FALSE(assistant->editsHalfApplied());
    ASSERT_TRUE(waitFor([&] { return !lifecycle->hasUnsavedChanges(); }));
    EXPECT_EQ(savedTempo(), 110);
}

// Another project opened while /smoke runs: the smoke ends first, so the project it tested is
// saved as it was before the smoke, and the smoke never puts that project over the one opened.
TEST_F(HostAssistantTest, AProjectOpenedDuringASmokeEndsTheSmokeFirst) {
    // The hook ends the smoke while its project is still the open one, which leaves time to put
    // that project back before it is saved.
    lifecycle->onWillReplaceProject = [this] { assistant->endSmoke(); };
    const fs::path other = dir / "Other";
    // Two tracks against the fixture's one, so the track count shows at the end which project is
    // open.
    ProjectDocument::save(Arrangement("Other", {Track("gm-0", {}), Track("gm-0", {})}), other, home.library());
    script.answers = {Script::toolCall("t1", "setTempo", R"({"tempo":100})"), Script::hang()};
    assistant->handleLine("/smoke");
    // Waits for the smoke's edit to arrive, so the switch happens while the tested project really
    // differs from its saved state.
    ASSERT_TRUE(waitFor([&] { return arranger->arrangement().tempo() == 100; }));

    lifecycle->openProject(other);
    // Reads the first project's folder, not the one just opened. A tempo of 100 there would mean
    // the smoke's edit had been saved.
    EXPECT_EQ(savedTempo(), 120) << "the tested project is saved without the smoke's edit";
    ASSERT_TRUE(waitFor([&] { return !assistant->replyRunning() && !assistant->editsHalfApplied(); }));
    EXPECT_EQ(arranger->arrangement().tracks.size(), 2u) << "the project opened stays open";
    EXPECT_NE(session()->messages.get().back().text.find("真实模型冒烟完成"), std::string::npos);
}

// Projects switched at random moments of a conversation, as an agent's open_project comes at any
// time: after a finished reply, while a reply streams its text, holds after an edit, or waits on its
// question or its plan, to the other project or to the same one again. Each project's chat file
// then holds every line typed while it was open and what its replies showed, and never a line of
// the other project; the conversation read back on reopening holds them too.
TEST_F(HostAssistantTest, AProjectSwitchAtAnyMomentOfAReplyKeepsEachProjectsConversation) {
    // The assistant leaves before the replacement, while the old project is still in place, and
    // opens a session for the new one afterwards. The script has to be attached again each time,
    // since it is set on a session.
    lifecycle->onWillReplaceProject = [this] { assistant->leaveProject(); };
    lifecycle->onProjectReplaced = [this] {
        assistant->openProjectSession();
        session()->engineStreamProvider = script.provider();
    };
    const fs::path projects[] = {project, dir / "Other"};
    ProjectDocument::save(Arrangement("Other", {Track("gm-0", {}), Track("gm-1", {})}), projects[1], home.library());
    // The order must match momentNames, which is indexed by the enum's value, and the count must
    // match the "% 5" that picks a moment.
    enum class Moment { finished, streaming, heldAfterEdit, question, plan };
    const char* momentNames[] = {"finished", "streaming", "held after an edit", "question", "plan"};
    // A project without a chat file yet gives an empty text. That is no error, because nothing has
    // been recorded as typed in it either.
    const auto historyText = [](const fs::path& folder) {
        const fs::path file = folder / "ai_history.json";
        std::string text;
        if (!fs::exists(file)) return text;
        for (const auto& card : AIChatHistoryStore::loadFile(file).cards) text += card.text + "\n";
        return text;
    };
    size_t open = 0;
    for (unsigned seed = 0; seed < 6; ++seed) {
        std::mt19937 random(seed);
        std::vector<std::string> typed[2];
        for (int step = 0; step < 8; ++step) {
            const auto moment = static_cast<Moment>(random() % 5);
            const std::string tag = std::to_string(seed) + "." + std::to_string(step);
            SCOPED_TRACE("seed " + std::to_string(seed) + " step " + std::to_string(step) + ": " +
                         momentNames[static_cast<int>(moment)] + " in project " + std::to_string(open));
            const std::string line = "line " + tag;
            std::string shown;
            {
                std::lock_guard lock(script.mutex);
                // Drops the answers an interrupted reply left unused, so the next one added meets
                // the next request. With 7 requests made and 9 answers listed, the last two go.
                script.answers.resize(script.requests.size());
                switch (moment) {
                    case Moment::finished:
                        shown = "answer " + tag;
                        script.answers.push_back(Script::text(shown));
                        break;
                    case Moment::streaming:
                        shown = "streamed " + tag;
                        script.answers.push_back({{AIService::ContentChunk{shown}}, nullptr, true});
                        break;
                    // This moment streams no text, so "shown" stays empty and just the typed line
                    // is looked for in the history.
                    case Moment::heldAfterEdit:
                        script.answers.push_back(Script::toolCall("t" + tag, "setTempo", R"({"tempo":101})"));
                        script.answers.push_back(Script::hang());
                        break;
                    case Moment::question:
                        shown = "which " + tag + "?";
                        script.answers.push_back(Script::toolCall("q" + tag, "askClarification",
                                                                  nlohmann::json{{"question", shown}}.dump()));
                        break;
                    case Moment::plan:
                        shown = "plan " + tag;
                        script.answers.push_back(Script::toolCall("e" + tag, "enterPlanMode", "{}"));
                        script.answers.push_back(Script::toolCall(
                            "p" + tag, "submitPlan",
                            nlohmann::json{{"title", "P"}, {"summary", shown}, {"steps", {{{"title", "S"}}}}}.dump()));
                        break;
                }
            }
            // The list of requests is not cleared between steps, so a held reply is recognised by
            // two more than before: the edit's request and the one that hangs.
            const size_t requestsBefore = script.requestCount();
            // A finished reply is awaited by its idle line. The streaming and held ones would not
            // print it, so the unfinished moments are each recognised by a sign of their own.
            if (moment == Moment::finished) {
                ASSERT_TRUE(say(line)) << output();
            } else {
                assistant->handleLine(line);
                ASSERT_TRUE(waitFor([&] {
                    switch (moment) {
                        case Moment::streaming: return session()->streamingFeed.text.get() == shown;
                        case Moment::heldAfterEdit: return script.requestCount() == requestsBefore + 2;
                        case Moment::question: return session()->clarification.get().has_value();
                        case Moment::plan: return session()->planApproval.get().has_value();
                        case Moment::finished: break;
                    }
                    return true;
                })) << output();
            }
            typed[open].push_back(line);
            if (!shown.empty()) typed[open].push_back(shown);

            // Half of the switches reopen the same project, which must keep its conversation too;
            // "1 - open" turns 0 into 1 and 1 into 0.
            const size_t next = random() % 2 == 0 ? open : 1 - open;
            lifecycle->openProject(projects[next]);
            open = next;
            // The interrupted reply has to end, and its save has to be written, before the files
            // are compared; without both waits the check could read a history that is still
            // changing.
            ASSERT_TRUE(waitFor([&] { return !assistant->replyRunning(); }));
            assistant->awaitChatSaves();
            // Both files are checked after every switch, so a line written to the wrong project is
            // caught at the step that caused it.
            for (size_t p = 0; p < 2; ++p) {
                const std::string history = historyText(projects[p]);
                for (const std::string& text : typed[p])
                    EXPECT_NE(history.find(text), std::string::npos)
                        << "project " << p << " lost \"" << text << "\" from:\n"
                        << history;
                for (const std::string& text : typed[1 - p])
                    EXPECT_EQ(history.find(text), std::string::npos)
                        << "project " << p << " holds \"" << text << "\" of the other";
            }
            // Compares the conversation in memory as well, since a correct file does not show that
            // reopening the project read it back.
            std::string restored;
            for (const AISession::Card& card : session()->messages.get()) restored += card.text + "\n";
            for (const std::string& text : typed[open])
                EXPECT_NE(restored.find(text), std::string::npos) << "reopened without \"" << text << "\"";
        }
    }
}

// Encoding a full history takes tens of milliseconds: a turn's end hands the history to the
// writer, and the loop answers the next line while the write is held.
TEST_F(HostAssistantTest, ATurnsEndLeavesTheHistoryToTheWriterAndTheLoopGoesOn) {
    // Shared between the test's thread and the writer's, with each field used under the mutex. The
    // hook holds a share of it, because the assistant that keeps the hook outlives the test's
    // body.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool open = false;
        int entered = 0;
        std::thread::id thread;
    };
    auto gate = std::make_shared<Gate>();
    // Stops the writer at the start of a save until the gate opens. The wait has a limit, so a
    // failing test ends instead of hanging.
    assistant->chatSaveStartsForTesting = [gate] {
        std::unique_lock lock(gate->mutex);
        ++gate->entered;
        gate->thread = std::this_thread::get_id();
        gate->changed.notify_all();
        gate->changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience), [&] { return gate->open; });
    };
    script.answers = {Script::text("一好了"), Script::text("二好了")};
    ASSERT_TRUE(say("第一句"));
    ASSERT_TRUE(say("第二句")) << "the second line waited for the first line's save";
    {
        std::unique_lock lock(gate->mutex);
        // The gate is still closed after two complete replies, so neither of them waited for the
        // held save. The thread's id shows that the save did not begin on the loop's thread.
        EXPECT_FALSE(gate->open);
        EXPECT_GE(gate->entered, 1);
        EXPECT_NE(gate->thread, std::this_thread::get_id());
        // The gate stays open from here on, so saves that begin later pass straight through and
        // the await below can finish.
        gate->open = true;
    }
    gate->changed.notify_all();
    assistant->awaitChatSaves();
    const auto saved = AIChatHistoryStore::loadFile(project / "ai_history.json");
    ASSERT_FALSE(saved.cards.empty());
    EXPECT_EQ(saved.cards.back().text, "二好了");
}

// Saves come from the loop in their order while the writer lags by any amount, and the assistant
// ends at any point (the host's quit): the file holds the last save handed over, never an earlier
// one, and the end waits for it.
TEST_F(HostAssistantTest, TheHistoryFileHoldsTheLastSaveHandedOverWhateverTheWriterLagsBy) {
    // Exported once, before any assistant is replaced. Every payload is this history plus one
    // card, so the last card in the file names the save that was written.
    const AIChatHistoryStore::HistoryPayload base = session()->exportHistory();
    for (unsigned seed = 0; seed < 60; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const int saves = 1 + static_cast<int>(random() % 12);
        // The writer's lag, in saves: each save is written only once the loop has handed over a
        // later one chosen at random, or once the loop waits for the saves (an await or the end).
        struct Lag {
            std::mutex mutex;
            std::condition_variable changed;
            int handed = 0;
            int awaited = 0;
            bool stuck = false;
        };
        auto lag = std::make_shared<Lag>();
        // Makes the change under the lock and wakes the writer after releasing it, so a waiting
        // save sees the new counts as soon as it runs.
        const auto update = [&lag](auto change) {
            {
                std::lock_guard lock(lag->mutex);
                change(*lag);
            }
            lag->changed.notify_all();
        };
        // Releases all the saves handed over so far. It has to come before the loop blocks on
        // them, or loop and writer would wait for each other until patience ran out.
        const auto awaitSaves = [&] { update([](Lag& l) { l.awaited = l.handed; }); };
        std::string last;
        for (int i = 0; i < saves; ++i) {
            // Lies between i and the last save's index. With 5 saves and i = 2 it is 2, 3 or 4: at
            // 2 the save may go on as soon as its own hand-over is counted, at 4 it waits until
            // all five are handed over or the loop awaits it.
            const int until = i + static_cast<int>(random() % static_cast<unsigned>(saves - i));
            assistant->chatSaveStartsForTesting = [lag, i, until] {
                std::unique_lock lock(lag->mutex);
                if (!lag->changed.wait_for(lock, std::chrono::duration<double>(testing::kPatience),
                                           [&] { return lag->handed > until || lag->awaited > i; }))
                    lag->stuck = true;
            };
            AIChatHistoryStore::HistoryPayload payload = base;
            AIChatHistoryStore::CardSnapshot card;
            card.text = last = "seed " + std::to_string(seed) + " save " + std::to_string(i);
            payload.cards.push_back(card);
            // Hands the payload straight to the session's sink, so the order and number of saves
            // do not depend on replies.
            session()->historySink(payload);
            update([i](Lag& l) { l.handed = i + 1; });
            // About one save in four is followed by a full await, so the run also covers a writer
            // that has caught up and starts again.
            if (random() % 4 == 0) {
                awaitSaves();
                assistant->awaitChatSaves();
            }
        }
        awaitSaves();
        if (random() % 2 == 0) {
            assistant->awaitChatSaves();
        } else {
            // Ending the assistant is the other way to finish, and nothing here awaits the saves:
            // the file is right below just if the end itself waited for them. A new assistant then
            // opens a session for the next seed.
            assistant.reset();
            assistant = std::make_unique<HostAssistant>(arranger, player, settings,
                                                        [this] { return lifecycle->projectRoot(); });
            assistant->openProjectSession();
        }
        // Tells a save that timed out apart from one that wrote the wrong history, which the last
        // check would report.
        EXPECT_FALSE(lag->stuck) << "a save was never released";
        const auto saved = AIChatHistoryStore::loadFile(project / "ai_history.json");
        ASSERT_FALSE(saved.cards.empty());
        EXPECT_EQ(saved.cards.back().text, last);
    }
}

}  // namespace host_assistant_test
}  // namespace qarn
