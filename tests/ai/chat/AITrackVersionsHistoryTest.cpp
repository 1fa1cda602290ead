// Saved track versions stand outside the edit history: whichever author saves one (the agent's
// create_track_version, the assistant's automatic copy before it rewrites a track), no undo, redo
// or take-back of a broken stream removes it; only deleting it does, and the undo of that delete
// brings it back.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include <nlohmann/json.hpp>

#include "SessionBesideAgent.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_track_versions_history_test {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

// One session over one arranger with an agent executor beside it, driven as the host drives them.
struct Authors : testing::SessionBesideAgent {
    std::string piano;

    Authors() {
        arranger->addTrackWithSound("gm-0", "Piano");
        arranger->undoStack().reset();
        piano = arranger->arrangement().tracks[0].id.string();
    }

    // The agent's request: its result, or the message of the error it answers.
    struct Answer {
        std::optional<Value> result;
        std::string error;
    };
    Answer call(M method, Value params = Value::object({})) {
        try {
            return {executor->execute(method, params, client).result, {}};
        } catch (const AgentAPIError& error) {
            return {std::nullopt, error.message()};
        }
    }
    std::optional<std::string> agent(M method, Value params = Value::object({})) {
        Answer answer = call(method, std::move(params));
        if (answer.result) return std::nullopt;
        return answer.error;
    }
    // The action an undo or redo answers; empty when refused.
    std::string step(M method) {
        const Answer answer = call(method);
        const Value* action = answer.result ? (*answer.result)["action"] : nullptr;
        return action && action->stringValue() ? *action->stringValue() : std::string();
    }
    std::optional<std::string> addNote(int tick, int pitch) {
        return agent(M::addNotes,
                     Value::object({{"track", Value::string(piano)},
                                    {"notes", Value::array({Value::object({{"tick", Value::number(tick)},
                                                                           {"note", Value::number(pitch)}})})}}));
    }
    std::optional<std::string> save(const std::string& name) {
        return agent(M::createTrackVersion,
                     Value::object({{"track", Value::string(piano)}, {"name", Value::string(name)}}));
    }
    std::optional<std::string> remove(const std::string& id) {
        return agent(M::deleteTrackVersion,
                     Value::object({{"track", Value::string(piano)}, {"version", Value::string(id)}}));
    }

    // The track's versions by identifier, each with its name.
    std::map<std::string, std::string> versions() const {
        std::map<std::string, std::string> named;
        for (const TrackVersion& version : arranger->arrangement().tracks[0].versions)
            named[version.id.string()] = version.name.value_or("");
        return named;
    }
    std::string idNamed(const std::string& name) const {
        for (const auto& [id, named] : versions())
            if (named == name) return id;
        return {};
    }

    // The call's arguments reported as they grow, each element completing in its own report, then
    // (unless cut) its final execution.
    std::string stream(const std::string& callID, const std::string& name, const std::string& text, bool execute = true,
                       size_t cutAt = std::string::npos) {
        const size_t end = std::min(cutAt, text.size());
        for (size_t at = 1; at <= end; ++at)
            if (at == end || text[at - 1] == '}') session->handleStreamingToolCall({callID, name, text.substr(0, at)});
        return execute ? tool(name, Json::parse(text), callID) : std::string();
    }
    bool replyOpen() const { return session->streaming.activeAITurn.has_value(); }
};

class AITrackVersionsHistory : public ::testing::Test {
protected:
    AITrackVersionsHistory() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
    }
    ~AITrackVersionsHistory() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }
    testing::SoundLibraryHome home;
};

const std::string rewriteCopy = "AI 重写前存档";

// The reported case and its neighbours: a version saved after an edit stays through the undo of
// that edit, its redo, a later edit that clears the redo, and a rename stays as well.
TEST_F(AITrackVersionsHistory, AVersionTheAgentSavedStaysThroughUndoAndRedo) {
    Authors f;
    ASSERT_EQ(f.addNote(0, 60), std::nullopt);
    ASSERT_EQ(f.save("mine"), std::nullopt);
    const std::string mine = f.idNamed("mine");
    ASSERT_FALSE(mine.empty());
    EXPECT_EQ(f.step(M::undo), "add_notes");
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{mine, "mine"}}));
    ASSERT_EQ(f.agent(M::renameTrackVersion, Value::object({{"track", Value::string(f.piano)},
                                                            {"version", Value::string(mine)},
                                                            {"name", Value::string("kept")}})),
              std::nullopt);
    EXPECT_EQ(f.step(M::redo), "add_notes");
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{mine, "kept"}}));
    EXPECT_EQ(f.step(M::undo), "add_notes");
    ASSERT_EQ(f.addNote(480, 62), std::nullopt);
    EXPECT_EQ(f.step(M::undo), "add_notes");
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{mine, "kept"}}));
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.") << "saving made no step of its own";
}

// Deleting is the one way a version goes, and a step of its own: its undo brings the version back,
// the undo of an edit from before it keeps what the delete left.
TEST_F(AITrackVersionsHistory, OnlyDeletingAVersionRemovesItAndItsUndoBringsItBack) {
    Authors f;
    ASSERT_EQ(f.save("first"), std::nullopt);
    ASSERT_EQ(f.addNote(0, 60), std::nullopt);
    ASSERT_EQ(f.save("second"), std::nullopt);
    const std::string first = f.idNamed("first");
    const std::string second = f.idNamed("second");
    ASSERT_EQ(f.remove(first), std::nullopt);
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{second, "second"}}));
    EXPECT_EQ(f.step(M::undo), "delete_track_version");
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{first, "first"}, {second, "second"}}));
    EXPECT_EQ(f.step(M::undo), "add_notes");
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{first, "first"}, {second, "second"}}));
    EXPECT_EQ(f.step(M::redo), "add_notes");
    EXPECT_EQ(f.step(M::redo), "delete_track_version");
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{second, "second"}}));
    // A switch's own rollback copy belongs to the switch; the versions saved before it stay.
    ASSERT_EQ(f.agent(M::switchTrackVersion,
                      Value::object({{"track", Value::string(f.piano)}, {"version", Value::string(second)}})),
              std::nullopt);
    EXPECT_EQ(f.versions().size(), 2u);
    EXPECT_EQ(f.step(M::undo), "switch_track_version");
    EXPECT_EQ(f.versions(), (std::map<std::string, std::string>{{second, "second"}}));
}

// A project snapshot restored, by either author, leaves the versions saved since on the tracks it
// keeps; one equal to the project but for them changes nothing and makes no step.
TEST_F(AITrackVersionsHistory, ARestoredSnapshotKeepsTheVersionsSavedSince) {
    for (const bool byAgent : {true, false}) {
        SCOPED_TRACE(byAgent ? "agent" : "assistant");
        Authors f;
        ASSERT_EQ(f.addNote(0, 60), std::nullopt);
        const Authors::Answer taken = f.call(M::saveSnapshot, Value::object({{"name", Value::string("S1")}}));
        ASSERT_TRUE(taken.result) << taken.error;
        const Value* snapshot = (*taken.result)["id"];
        ASSERT_TRUE(snapshot && snapshot->stringValue());
        ASSERT_EQ(f.save("mine"), std::nullopt);
        ASSERT_EQ(f.addNote(480, 62), std::nullopt);
        const size_t depth = f.arranger->undoStack().depth();
        if (byAgent) {
            ASSERT_EQ(f.agent(M::restoreSnapshot, Value::object({{"snapshot", *snapshot}})), std::nullopt);
        } else {
            f.openReply();
            ASSERT_EQ(f.tool("restoreSnapshot", {{"name", "S1"}}).rfind("已恢复快照", 0), 0u);
            f.endReply();
        }
        EXPECT_FALSE(f.idNamed("mine").empty());
        EXPECT_EQ(f.arranger->undoStack().depth(), depth + 1);
        EXPECT_NE(f.step(M::undo), "");
        EXPECT_FALSE(f.idNamed("mine").empty());
        // The project now equals the snapshot but for the version: restoring it is no step.
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        const size_t before = f.arranger->undoStack().depth();
        ASSERT_EQ(f.agent(M::restoreSnapshot, Value::object({{"snapshot", *snapshot}})), std::nullopt);
        EXPECT_EQ(f.arranger->undoStack().depth(), before);
        EXPECT_FALSE(f.idNamed("mine").empty());
    }
}

// The assistant's copy before a rewrite, saved while its stream ran, stays when the agent undoes
// the step under it, when the stream breaks off and is taken back, and when the reply's own step
// is undone.
TEST_F(AITrackVersionsHistory, TheAssistantsCopyBeforeARewriteStaysThroughEveryStepBack) {
    for (const bool broken : {false, true}) {
        SCOPED_TRACE(broken ? "broken" : "completed");
        Authors f;
        ASSERT_EQ(f.addNote(0, 60), std::nullopt);
        f.openReply();
        f.stream("c1", "clearNotes", R"({"track":"Piano"})", !broken);
        const std::string copy = f.idNamed(rewriteCopy);
        ASSERT_FALSE(copy.empty());
        const std::string text = R"({"track":"Piano","notes":[{"tick":960,"dur":120,"note":70,"vel":90},)"
                                 R"({"tick":1440,"dur":120,"note":71,"vel":90}]})";
        f.stream("n1", "addNotes", text, !broken, broken ? text.find("},{") + 2 : std::string::npos);
        if (broken) f.session->beginModelRequest();
        EXPECT_EQ(f.versions().count(copy), 1u) << "the take-back of the broken stream";
        f.endReply();
        if (!broken) {
            EXPECT_NE(f.step(M::undo), "");
            EXPECT_EQ(f.versions().count(copy), 1u) << "the undo of the reply's step";
        }
        EXPECT_EQ(f.step(M::undo), "add_notes");
        EXPECT_EQ(f.versions().count(copy), 1u) << "the undo of the agent's step";
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
        EXPECT_EQ(f.step(M::redo), "add_notes");
        EXPECT_EQ(f.versions().count(copy), 1u);
    }
}

// A reply whose only change is its copy before a rewrite (it clears a track that is already
// empty) changed nothing: it makes no step and leaves the redo the agent left while it was open.
TEST_F(AITrackVersionsHistory, ClearingAnEmptyTrackMakesNoStepAndKeepsTheRedo) {
    Authors f;
    f.openReply();
    ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(77)}})), std::nullopt);
    ASSERT_EQ(f.step(M::undo), "set_tempo");
    f.stream("c1", "clearNotes", R"({"track":"Piano"})");
    ASSERT_FALSE(f.idNamed(rewriteCopy).empty());
    f.endReply();
    EXPECT_EQ(f.step(M::redo), "set_tempo") << "the agent's undone tempo still waits to be redone";
    EXPECT_EQ(f.arranger->arrangement().tempo(), 77.0);
    EXPECT_EQ(f.step(M::undo), "set_tempo");
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.") << "the reply left no step";
    EXPECT_FALSE(f.idNamed(rewriteCopy).empty());
}

// Both authors at random, with versions saved, renamed and deleted between their edits: a saved
// version stays until it is deleted, and a deleted one comes back only by the undo of its delete
// (and goes again by its redo).
TEST_F(AITrackVersionsHistory, AVersionStaysUntilDeletedWhateverTheAuthorsDo) {
    for (uint32_t seed = 1; seed <= 300; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        const auto pick = [&](int n) { return int(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
        Authors f;
        std::set<std::string> alive, deleted;
        std::string trail;
        int calls = 0;
        bool failed = false;
        for (int episode = 0; episode < 40 && !failed; ++episode) {
            const std::map<std::string, std::string> before = f.versions();
            std::string undone, redone;
            const int op = pick(10);
            trail += std::to_string(op) + " ";
            switch (op) {
                case 0: (void)f.addNote(pick(8) * 240, 48 + pick(24)); break;
                case 1: (void)f.save("v" + std::to_string(episode)); break;
                case 2:
                    if (!alive.empty()) {
                        auto at = alive.begin();
                        std::advance(at, pick(int(alive.size())));
                        if (!f.remove(*at)) {
                            deleted.insert(*at);
                            alive.erase(at);
                        }
                    }
                    break;
                case 3:
                    if (!alive.empty())
                        (void)f.agent(M::renameTrackVersion, Value::object({{"track", Value::string(f.piano)},
                                                                            {"version", Value::string(*alive.begin())},
                                                                            {"name", Value::string("r")}}));
                    break;
                case 4: undone = f.step(M::undo); break;
                case 5: redone = f.step(M::redo); break;
                case 6: (void)f.agent(M::setTempo, Value::object({{"bpm", Value::number(60 + pick(100))}})); break;
                default: {
                    // The reply: opens, clears and rewrites the track, then completes, breaks off
                    // (taken back at the resend) or ends.
                    if (!f.replyOpen()) f.openReply();
                    const std::string id = std::to_string(++calls);
                    const int kind = pick(4);
                    if (kind == 0) {
                        f.endReply();
                        break;
                    }
                    f.stream("c" + id, "clearNotes", R"({"track":"Piano"})", kind == 1);
                    const std::string text =
                        R"({"track":"Piano","notes":[{"tick":)" + std::to_string(pick(8) * 240) +
                        R"(,"dur":120,"note":70,"vel":90},{"tick":1920,"dur":120,"note":72,"vel":90}]})";
                    f.stream("n" + id, "addNotes", text, kind == 1,
                             kind == 1 ? std::string::npos : text.find("},{") + 2);
                    if (kind == 2) f.session->beginModelRequest();
                    break;
                }
            }
            const std::map<std::string, std::string> after = f.versions();
            // New ones come only from a save, the assistant's copy or a switch.
            for (const auto& [id, name] : after)
                if (!before.count(id) && !deleted.count(id)) alive.insert(id);
            for (const std::string& id : alive)
                if (!after.count(id)) {
                    if (redone == "delete_track_version" && before.count(id)) {
                        deleted.insert(id);
                        alive.erase(id);
                        break;
                    }
                    ADD_FAILURE() << "version " << id << " went without a delete\nafter: " << trail;
                    failed = true;
                    break;
                }
            for (const std::string& id : deleted)
                if (after.count(id)) {
                    if (undone == "delete_track_version" && !before.count(id)) {
                        alive.insert(id);
                        deleted.erase(id);
                        break;
                    }
                    ADD_FAILURE() << "deleted version " << id << " came back\nafter: " << trail;
                    failed = true;
                    break;
                }
        }
        if (f.replyOpen()) f.endReply();
    }
}

}  // namespace ai_track_versions_history_test
}  // namespace qarn
