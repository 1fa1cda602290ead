// The host's quit on its real pieces, in this process: the agent interface over the project (its
// request pipeline and command executor), the terminal assistant with a scripted model, and the
// autosave, as the host wires them; only the drain is shortened where a case needs it.
#include "HostQuit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "HeadlessProjectLifecycle.h"
#include "HostAssistant.h"
#include "HostAutosave.h"
#include "agent/executor/AgentPlacementLock.h"
#include "agent/executor/AgentStagedWAV.h"
#include "agent/protocol/AgentAPIScope.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/server/AgentAPIHost.h"
#include "agent/server/AgentConnectionSession.h"
#include "agent/server/AgentRequestPipeline.h"
#include "ai/chat/AISession.h"
#include "ai/chat/ScriptedTurns.h"
#include "ai/engine/AIProviderFailure.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "storage/ProjectDocument.h"
#include "support/LockHolder.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace host_quit_test {

namespace fs = std::filesystem;
using testing::Script;
using V = AgentJSONValue;

bool waitFor(const std::function<bool()>& condition) {
    return MainLoop::shared().runUntil(condition, testing::kPatience);
}

// A project of one track with a note, served to an agent connection and talked about with the
// assistant; the quit as runHost makes it.
struct QuitRig {
    explicit QuitRig(double drainSeconds) {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        Track track("gm-0", {Block(0, 1920 * 4, {MIDINote(60, 100, 0, 960)})});
        ProjectDocument::save(Arrangement("Song", {track}), project, home.library());
        lifecycle->openProject(project);
        arranger->setMixPlayer(player);
        AppSettings values;
        values.aiSupplyMode = AISupplyMode::byok;
        values.aiModel = "m-1";
        values.aiApiKey = "sk-test";
        settings = std::make_shared<SettingsStore>(values);
        const auto root = [this] { return lifecycle->projectRoot(); };
        assistant = std::make_unique<HostAssistant>(arranger, player, settings, root);
        assistant->openProjectSession();
        assistant->session()->engineStreamProvider = script.provider();
        agent = AgentAPIHost::create(dir.path(), std::make_shared<InMemoryCredentialStore>());
        agent->configure(arranger, nullptr, settings, root, lifecycle);
        const std::string token =
            agent->createClient("Test", {allAgentAPIScopes.begin(), allAgentAPIScopes.end()}, true).token;
        EXPECT_TRUE(answerTo(send("authenticate", "{\"token\":\"" + token + "\"}"))["result"]);
        quit = std::make_unique<HostQuit>(
            MainLoop::shared(), agent->pipeline(), assistant.get(),
            [this] { return !agent->pipeline()->writeGate.isBusy() && !assistant->editsHalfApplied(); },
            [this] { ++drains; }, drainSeconds);
        autosave = std::make_unique<HostAutosave>(lifecycle, MainLoop::shared(), [this] { return quit->isSettled(); });
    }
    ~QuitRig() {
        // The quit ended every export's wait for a folder in this process; the next test's start afresh.
        agent_export_detail::setPlacementLockPatienceForTesting(-1);
        autosave.reset();
        quit.reset();
        assistant.reset();
        AppPaths::resetForTesting();
    }

    // Hands a request line to the agent interface; its answer lands in `answers` at the index.
    size_t send(const std::string& method, const std::string& params) {
        auto slot = std::make_shared<std::optional<std::string>>();
        answers.push_back(slot);
        const std::string line = "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(answers.size()) + ",\"method\":\"" +
                                 method + "\",\"params\":" + params + "}";
        agent->handleRequestLine(line, connection,
                                 [slot](std::optional<std::string> text) { *slot = text.value_or("<closed>"); });
        return answers.size() - 1;
    }
    V answerTo(size_t index) {
        if (!waitFor([&] { return answers[index]->has_value(); })) return V::null();
        return V::decode(**answers[index]);
    }
    double savedTempo() const { return ProjectDocument::load(project).arrangement.tempos.front().tempo; }

    testing::TempDir dir;
    testing::SoundLibraryHome home{dir.path()};
    fs::path project = dir / "Song";
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    std::shared_ptr<HeadlessProjectLifecycle> lifecycle = std::make_shared<HeadlessProjectLifecycle>(arranger,
                                                                                                     home.library());
    std::shared_ptr<SettingsStore> settings;
    Script script;
    std::unique_ptr<HostAssistant> assistant;
    std::shared_ptr<AgentAPIHost> agent;
    std::shared_ptr<AgentConnectionSession> connection = std::make_shared<AgentConnectionSession>();
    std::vector<std::shared_ptr<std::optional<std::string>>> answers;
    std::unique_ptr<HostQuit> quit;
    std::unique_ptr<HostAutosave> autosave;
    int drains = 0;
};

std::string errorMessage(const V& response) {
    const V* error = response["error"];
    const V* message = error ? (*error)["message"] : nullptr;
    return message && message->stringValue() ? *message->stringValue() : "";
}

int64_t errorCode(const V& response) {
    const V* error = response["error"];
    const V* code = error ? (*error)["code"] : nullptr;
    return code ? code->intValue().value_or(0) : 0;
}

// An export still rendering when the drain ends, and a write waiting behind it at the gate: both
// are answered as cancelled and neither writes anything; the edit answered before them is saved.
TEST(HostQuitTest, ARequestStillRunningWhenTheDrainEndsIsCancelledAndEveryAnsweredEditIsSaved) {
    QuitRig rig(0);
    ASSERT_TRUE(rig.answerTo(rig.send("set_tempo", "{\"bpm\":91}"))["result"]);
    const fs::path mix = rig.dir / "mix.wav";
    const size_t exported = rig.send("export_mix", "{\"path\":\"" + mix.string() + "\"}");
    const size_t queued = rig.send("set_tempo", "{\"bpm\":95}");
    ASSERT_FALSE(rig.answers[exported]->has_value());
    ASSERT_FALSE(rig.answers[queued]->has_value());

    rig.quit->begin();
    EXPECT_TRUE(rig.quit->isDrained());
    EXPECT_EQ(rig.drains, 1);
    for (const size_t index : {exported, queued}) {
        const V answer = rig.answerTo(index);
        EXPECT_EQ(errorCode(answer), -32004) << answer.encodedString();
        EXPECT_EQ(errorMessage(answer), AgentRequestPipeline::cancelledMessage);
    }
    // Once the quit has begun, a request is refused without running.
    const V late = rig.answerTo(rig.send("set_tempo", "{\"bpm\":99}"));
    EXPECT_EQ(errorCode(late), -32004) << late.encodedString();
    EXPECT_EQ(errorMessage(late), AgentRequestPipeline::quittingMessage);
    EXPECT_TRUE(rig.autosave->saveNow());
    EXPECT_EQ(rig.savedTempo(), 91);

    // The render comes back to nobody: nothing more is answered, edited or written.
    ASSERT_TRUE(waitFor([&] { return !rig.agent->pipeline()->writeGate.isBusy(); }));
    MainLoop::shared().drain();
    EXPECT_EQ(rig.arranger->arrangement().tempo(), 91);
    EXPECT_FALSE(fs::exists(mix));
    EXPECT_EQ(rig.drains, 1);
}

// An export whose file is being written when the quit begins, on a disk so slow that the write
// lasts until it is given up on: the drain ends on time all the same (a second signal changes
// nothing), the client is told the request was cancelled, the write stops at the cancellation and
// leaves nothing, and the project is saved.
TEST(HostQuitTest, TheDrainEndsWhileAnExportIsWrittenAndTheWriteStopsAtTheCancel) {
    QuitRig rig(0.5);
    ASSERT_TRUE(rig.answerTo(rig.send("set_tempo", "{\"bpm\":91}"))["result"]);
    const fs::path out = rig.dir / "out";
    fs::create_directory(out);
    const fs::path mix = out / "mix.wav";
    struct Seen {
        std::atomic<bool> entered{false};
        std::atomic<bool> interrupted{false};
        std::atomic<int> pieces{0};
    };
    auto seen = std::make_shared<Seen>();
    agent_export_detail::setFinalWriteHookForTesting([seen](const fs::path&, const CancellationToken& token) {
        ++seen->pieces;
        if (seen->entered.exchange(true)) return;
        seen->interrupted = !token.sleep(2 * testing::kPatience);
    });
    const size_t exported = rig.send("export_mix", "{\"path\":\"" + mix.string() + "\"}");
    ASSERT_TRUE(waitFor([&] { return seen->entered.load(); }));
    ASSERT_FALSE(rig.answers[exported]->has_value());

    rig.quit->begin();
    rig.quit->begin();
    EXPECT_TRUE(waitFor([&] { return rig.quit->isDrained(); }));
    EXPECT_EQ(rig.drains, 1);
    const V answer = rig.answerTo(exported);
    EXPECT_EQ(errorCode(answer), -32004) << answer.encodedString();
    EXPECT_EQ(errorMessage(answer), AgentRequestPipeline::cancelledMessage);
    EXPECT_TRUE(rig.autosave->saveNow());
    EXPECT_EQ(rig.savedTempo(), 91);

    // The export's own end comes back once its write has stopped.
    ASSERT_TRUE(waitFor([&] { return !rig.agent->pipeline()->writeGate.isBusy(); }));
    MainLoop::shared().drain();
    agent_export_detail::setFinalWriteHookForTesting({});
    EXPECT_TRUE(seen->interrupted);
    EXPECT_EQ(seen->pieces, 1);
    EXPECT_TRUE(fs::is_empty(out));
}

// A stems export waiting for another program to let go of its folder: the quit ends the wait at
// once (the drain and the export's own wait are far longer than the test waits), the client is told
// the request was cancelled, and nothing is placed. Without a quit, the request's connection
// closing does not end it: its stems have rendered, and are placed once the folder is let go.
TEST(HostQuitTest, AQuitEndsAnExportsWaitForAnotherProgramsLockOnItsFolderAClosedConnectionDoesNot) {
    for (const bool quits : {true, false}) {
        SCOPED_TRACE(quits ? "quit" : "connection closed");
        QuitRig rig(100 * testing::kPatience);
        agent_export_detail::setPlacementLockPatienceForTesting(100 * testing::kPatience);
        std::atomic<bool> waiting{false};
        agent_export_detail::setPlacementLockWaitHookForTesting([&] { waiting = true; });
        const fs::path out = rig.dir / "stems";
        fs::create_directory(out);
        testing::LockHolder holder(out, LOCK_SH, -1);
        ASSERT_TRUE(holder.held());
        const size_t exported = rig.send("export_stems", "{\"directory\":\"" + out.string() + "\"}");
        EXPECT_TRUE(waitFor([&] { return waiting.load(); }));
        ASSERT_FALSE(rig.answers[exported]->has_value());

        if (quits) {
            rig.quit->begin();
            EXPECT_TRUE(waitFor([&] { return rig.quit->isDrained(); }));
            const V answer = rig.answerTo(exported);
            EXPECT_EQ(errorCode(answer), -32004) << answer.encodedString();
            EXPECT_EQ(errorMessage(answer), AgentRequestPipeline::cancelledMessage);
        } else {
            rig.connection->closed.cancel();
            EXPECT_TRUE(holder.stillHolds());
            holder.release();
            EXPECT_TRUE(waitFor([&] { return !rig.agent->pipeline()->writeGate.isBusy(); }));
        }
        MainLoop::shared().drain();
        agent_export_detail::setPlacementLockWaitHookForTesting({});
        agent_export_detail::setPlacementLockPatienceForTesting(-1);
        if (quits) {
            EXPECT_TRUE(holder.stillHolds());
            EXPECT_TRUE(fs::is_empty(out));
        } else {
            EXPECT_FALSE(fs::is_empty(out));
            for (const auto& entry : fs::directory_iterator(out))
                EXPECT_TRUE(AudioFileFace::readMetadata(entry.path())) << entry.path();
        }
    }
}

// A quit while the reply streams after an edit, or waits on its question or its plan: the reply
// stops as /stop stops it, its edit stays as one undo step, and the chat file holds the user's
// line with what the reply showed; the project is saved.
TEST(HostQuitTest, AQuitStopsTheReplyKeepsItsEditAsOneStepAndWritesTheChat) {
    struct Case {
        const char* name;
        std::vector<Script::Answer> answers;
        std::function<bool(const AISession&)> reached;
        std::string shown;
    };
    const Script::Answer speedUp = Script::toolCall("t1", "setTempo", R"({"tempo":100})");
    const std::string plan = R"({"title":"Plan","summary":"Drums first","steps":[{"title":"Add drums"}]})";
    const std::vector<Case> cases = {
        {"streaming",
         {speedUp, {{AIService::ContentChunk{"Now the drums, at length"}}, nullptr, true}},
         [](const AISession& s) { return s.streamingFeed.text.get() == "Now the drums, at length"; },
         "Now the drums, at length"},
        {"question",
         {speedUp, Script::toolCall("q1", "askClarification", R"({"question":"Which part next?"})")},
         [](const AISession& s) { return s.clarification.get().has_value(); },
         "Which part next?"},
        {"plan",
         {speedUp, Script::toolCall("e1", "enterPlanMode", "{}"), Script::toolCall("p1", "submitPlan", plan)},
         [](const AISession& s) { return s.planApproval.get().has_value(); },
         "Drums first"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuitRig rig(HostQuit::defaultDrainSeconds);
        rig.script.answers = c.answers;
        const size_t depth = rig.arranger->undoStack().depth();
        rig.assistant->handleLine("speed it up");
        ASSERT_TRUE(waitFor([&] { return c.reached(*rig.assistant->session()); }));
        ASSERT_EQ(rig.arranger->arrangement().tempo(), 100);

        rig.quit->begin();
        ASSERT_TRUE(waitFor([&] { return rig.quit->isDrained(); }));
        EXPECT_FALSE(rig.assistant->replyRunning());
        EXPECT_EQ(rig.arranger->aiTurnDepth(), 0);
        EXPECT_EQ(rig.arranger->arrangement().tempo(), 100);
        EXPECT_EQ(rig.arranger->undoStack().depth(), depth + 1);
        rig.assistant->awaitChatSaves();
        const std::string history = readFile(rig.project / "ai_history.json");
        EXPECT_NE(history.find("speed it up"), std::string::npos) << history;
        EXPECT_NE(history.find(c.shown), std::string::npos) << history;
        EXPECT_TRUE(rig.autosave->saveNow());
        EXPECT_EQ(rig.savedTempo(), 100);

        // A line typed after the quit goes nowhere.
        rig.assistant->handleLine("and one more thing");
        MainLoop::shared().drain();
        EXPECT_EQ(rig.script.requestCount(), c.answers.size());
        rig.arranger->undo();
        EXPECT_EQ(rig.arranger->arrangement().tempo(), 120);
    }
}

// The invariant of a /smoke and the quit, at whatever moment the quit lands: the document saved is
// the one before the smoke, and the chat keeps the smoke's result. Over random smoke replies (a
// tempo edit, notes, a new track; then an answer, a question, a provider error or a stream held
// open) and random moments, some after the smoke has ended on its own.
TEST(HostQuitTest, AQuitAtAnyMomentOfASmokeSavesTheProjectAsItWasBefore) {
    Json notes = Json::array();
    for (int i = 0; i < 16; ++i) notes.push_back({{"note", 60 + i % 12}, {"tick", i * 480}, {"dur", 480}});
    const std::string addNotes = Json{{"track", "1"}, {"notes", notes}}.dump();
    const Script::Answer refused{{}, std::make_exception_ptr(AIHTTPStatusError(400, std::nullopt, "refused")), false};
    for (uint32_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](uint32_t count) { return random() % count; };
        QuitRig rig(HostQuit::defaultDrainSeconds);
        const Arrangement before = rig.arranger->arrangement();
        std::vector<Script::Answer> answers;
        for (uint32_t i = 0, edits = 1 + pick(3); i < edits; ++i) {
            const std::string id = "c" + std::to_string(i);
            switch (pick(3)) {
                case 0: answers.push_back(Script::toolCall(id, "setTempo", R"({"tempo":100})")); break;
                case 1: answers.push_back(Script::toolCall(id, "addNotes", addNotes)); break;
                default: answers.push_back(Script::toolCall(id, "addCustomTrack", R"({"name":"Smoke"})")); break;
            }
        }
        switch (pick(4)) {
            case 0: answers.push_back(Script::text("已完成")); break;
            case 1: answers.push_back(Script::toolCall("q", "askClarification", R"({"question":"Which?"})")); break;
            case 2: answers.push_back(refused); break;
            default: answers.push_back(Script::hang()); break;
        }
        rig.script.answers = answers;
        rig.assistant->handleLine("/smoke");
        int checks = static_cast<int>(pick(100));
        MainLoop::shared().runUntil([&] { return checks-- <= 0; }, testing::kPatience);

        rig.quit->begin();
        ASSERT_TRUE(waitFor([&] { return rig.quit->isDrained(); }));
        EXPECT_TRUE(rig.arranger->arrangement() == before);
        ASSERT_TRUE(rig.autosave->saveNow());
        const Arrangement saved = ProjectDocument::load(rig.project).arrangement;
        EXPECT_EQ(saved.tempos.front().tempo, before.tempos.front().tempo);
        ASSERT_EQ(saved.tracks.size(), before.tracks.size());
        ASSERT_FALSE(saved.tracks.front().blocks.empty());
        EXPECT_EQ(saved.tracks.front().blocks.front().notes.size(), 1u);
        rig.assistant->awaitChatSaves();
        const std::string history = readFile(rig.project / "ai_history.json");
        EXPECT_NE(history.find("真实模型冒烟完成"), std::string::npos) << history;
    }
}

}  // namespace host_quit_test
}  // namespace qarn
