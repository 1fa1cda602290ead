// Two authors share one undo history: an assistant reply (its tool edits, its streamed notes and
// controller points, a snapshot restore, a stop part-way, its own undo tool) and an agent on the
// socket (its edits, undo and redo). Every change belongs to exactly one undo step, and an undo or
// redo that answers success changes the document by exactly the edits of the step it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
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
#include "edit/ArrangementQuery.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "model/document/AppConstants.h"
#include "model/document/ArrangementRevert.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "storage/AlternateTakeStore.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_undo_authors_test {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

// What the tests compare: tempo, time signature, the tracks by name, and per track its notes and
// its CC11 points, each as one text.
using Doc = std::map<std::string, std::string>;

Doc docOf(const Arrangement& a) {
    Doc doc;
    doc["tempo"] = std::to_string(a.tempo());
    doc["ts"] = a.timeSignatures.empty() ? "-"
                                         : std::to_string(a.timeSignatures[0].beatsPerBar) + "/" +
                                               std::to_string(a.timeSignatures[0].beatUnit);
    std::string names;
    for (const Track& track : a.tracks) {
        const std::string name = track.customName.value_or(track.id.string());
        names += name + ",";
        std::vector<std::string> notes;
        for (const Block& block : track.blocks)
            for (const MIDINote& note : block.notes)
                notes.push_back(std::to_string(int64_t(block.startTick) + note.startTick) + "-" +
                                std::to_string(note.note));
        std::sort(notes.begin(), notes.end());
        std::string text;
        for (const std::string& n : notes) text += n + " ";
        doc["notes:" + name] = text;
        text.clear();
        for (const std::string& point : AISession::ccFingerprintsOnTrack(track.id.string(), 11, a)) text += point + " ";
        doc["cc:" + name] = text;
    }
    doc["tracks"] = names;
    return doc;
}

// The same with each track's identifier and whether it is muted ("t:Track" = "id" or "id muted"),
// each note ("n:Track:id" = "tick-pitch-velocity") a key of its own, by identifier,
// so that one call's writes can be followed through every step that holds them whatever edits
// moved or changed them since; and each CC11 value by what it names ("c:Track:tick" = "value", two
// values at one tick joined by "|"). Saved versions stand outside the history and are no part of
// a step (AITrackVersionsHistoryTest).
Doc fineDocOf(const Arrangement& a) {
    Doc doc;
    const Doc whole = docOf(a);
    doc["tempo"] = whole.at("tempo");
    doc["ts"] = whole.at("ts");
    doc["tracks"] = whole.at("tracks");
    for (const Track& track : a.tracks) {
        const std::string name = track.customName.value_or(track.id.string());
        doc["t:" + name] = track.id.string() + (track.isEnabled ? "" : " muted");
        for (const Block& block : track.blocks) {
            for (const MIDINote& note : block.notes)
                doc["n:" + name + ":" + note.id.string()] = std::to_string(int64_t(block.startTick) + note.startTick) +
                                                            "-" + std::to_string(note.note) + "-" +
                                                            std::to_string(note.velocity);
            for (const MIDICCEvent& event : block.ccEvents)
                if (event.controller == 11) {
                    std::string& value =
                        doc["c:" + name + ":" + std::to_string(int64_t(block.startTick) + event.startTick)];
                    value += (value.empty() ? "" : "|") + std::to_string(event.value);
                }
        }
    }
    for (const ChordSlot& slot : a.chords)
        doc["chord:" + std::to_string(int64_t(slot.startTick))] = std::to_string(int64_t(slot.lengthTicks)) + "-" +
                                                                  slot.chord.displayName();
    return doc;
}

std::string describe(const Doc& doc) {
    std::string text;
    for (const auto& [key, value] : doc) text += "  " + key + " = " + value + "\n";
    return text;
}

// One session over one arranger, with an agent executor beside it, driven as the host drives them.
struct TwoAuthors : testing::SessionBesideAgent {
    // Every store: the undo pushes made before it and the document it stored (fine view, and
    // whole).
    struct Store {
        uint64_t pushes;
        Doc doc;
        Arrangement whole;
    };
    std::vector<Store> stores;
    Subscription watch;

    TwoAuthors() {
        watch = arranger->subscribeArrangement([this](const Arrangement& next) {
            stores.push_back({arranger->undoPushCount(), fineDocOf(next), next});
        });
    }

    Doc doc() const { return docOf(arranger->arrangement()); }
    Doc fineDoc() const { return fineDocOf(arranger->arrangement()); }
    bool replyOpen() const { return session->streaming.activeAITurn.has_value(); }

    // The agent's request; the message of the error it answers, or nothing on success.
    std::optional<std::string> agent(M method, Value params = Value::object({})) {
        try {
            executor->execute(method, params, client);
        } catch (const AgentAPIError& error) {
            return error.message();
        }
        return std::nullopt;
    }

    // The call's arguments reported as they grow, each element completing in its own report, then
    // (unless cut) its final execution.
    std::string stream(const std::string& callID, const std::string& name, const Json& args, bool execute = true,
                       size_t cutAt = std::string::npos) {
        return streamText(callID, name, args.dump(), execute, cutAt);
    }
    // The same for arguments written as the model writes them, in the order given.
    std::string streamText(const std::string& callID, const std::string& name, const std::string& text,
                           bool execute = true, size_t cutAt = std::string::npos) {
        const size_t end = std::min(cutAt, text.size());
        for (size_t at = 1; at <= end; ++at)
            if (at == end || text[at - 1] == '}') session->handleStreamingToolCall({callID, name, text.substr(0, at)});
        return execute ? tool(name, Json::parse(text), callID) : std::string();
    }
    // A note call's arguments with its track first, so that its notes land as they arrive.
    static std::string noteCall(const std::string& track, const Json& notes) {
        return "{\"track\":" + Json(track).dump() + ",\"notes\":" + notes.dump() + "}";
    }
    // The user stops the reply: what it changed stays, as the stop keeps it.
    void stopReply() {
        session->turnCancelled = true;
        session->finishCancelledTurn(*session->streaming.activeAITurn, ctx.appliedCommands);
        session->clearActiveAITurn("stop");
        session->turnCancelled = false;
    }
    static Json note(int tick, int pitch) { return {{"tick", tick}, {"dur", 120}, {"note", pitch}, {"vel", 90}}; }
};

class AIUndoAuthors : public ::testing::Test {
protected:
    AIUndoAuthors() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
    }
    ~AIUndoAuthors() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }
    testing::SoundLibraryHome home;
};

const std::string agentUndoRefusal =
    "Undo is unavailable while an assistant reply is in progress: the newest step belongs to the reply.";
const std::string agentRedoRefusal =
    "Redo is unavailable while an assistant reply is in progress: the next step belongs to the reply.";
const std::string replyUndoDone = "已执行（undo）";
const std::string replyUndoPastTurn =
    "本轮编辑不能撤销到本轮之前（本轮编辑是一个撤销单元，撤到轮前会破坏回合折叠）。请用 updateNotes/deleteNotes "
    "修正本轮内容，或结束本轮后再撤销。";
const std::string replyUndoOthers =
    "不能撤销：下一步是本轮暂停期间别人（如外部代理）对工程的修改，不是本轮的编辑，撤销会改掉别人的内容。本轮更早的编"
    "辑请用 updateNotes/deleteNotes 等命令直接修正。";

// The keys an undo or redo changed, sorted and joined by spaces; the note and CC keys of a track
// that came or went are left out, as the "tracks" key already tells it.
std::string changedKeys(const Doc& before, const Doc& after) {
    std::set<std::string> keys;
    const auto trackKey = [](const std::string& key) {
        return key.rfind("notes:", 0) == 0 || key.rfind("cc:", 0) == 0;
    };
    for (const auto& [key, value] : after) {
        const auto old = before.find(key);
        if (old == before.end() ? !trackKey(key) : old->second != value) keys.insert(key);
    }
    for (const auto& [key, value] : before)
        if (!after.count(key) && !trackKey(key)) keys.insert(key);
    std::string text;
    for (const std::string& key : keys) text += (text.empty() ? "" : " ") + key;
    return text;
}

// The reported cases: a reply's streamed notes after an agent's step, with the reply open, after
// it ended, and with an agent's undone step waiting to be redone; the reply's own undo with an
// agent's step on top; a stream broken off and sent again around the agent's steps; and a reply's
// edit that changed nothing.
TEST_F(AIUndoAuthors, AnUndoNeverTakesAnotherAuthorsEdits) {
    struct Case {
        // In order: ( the reply opens with track Lead, a the agent's 5/4, m the agent's tempo 70,
        // Q the agent's new track Agent, z the agent's undo that succeeds, N the reply's 16
        // streamed notes on Lead, h the reply streaming a call that writes 2 notes on Lead and
        // stops mid-way, b that stream broken off and the request sent again, T the reply's tempo
        // 100, S its tempo 150, ) the reply ends; U / D the agent's undo / redo refused with the
        // text given; u / r the agent's undo / redo that succeeds and changes exactly the keys of
        // the next of `changes`; X the reply's own undo answering the next of `replies`; [ a reply
        // opens that makes no track; O the reply's tempo set to the tempo it has; K / C the undo on the ended reply's
        // card, which succeeds and changes the next of `changes` / is refused and changes nothing.
        const char* steps;
        std::string refusal;
        std::vector<std::string> changes;
        std::vector<std::string> replies;
    };
    const Case cases[] = {
        {"(aNU", agentUndoRefusal, {}, {}},
        {"(aN)uuu", "", {"notes:Lead", "ts", "tracks"}, {}},
        {"(aN)uuuU", "Nothing to undo.", {"notes:Lead", "ts", "tracks"}, {}},
        {"(azND", "Nothing to redo.", {}, {}},
        {"(TaX", "", {}, {replyUndoOthers}},
        {"(TazX", "", {}, {replyUndoDone}},
        {"(TaNXX", "", {}, {replyUndoDone, replyUndoOthers}},
        {"(TaNXzX", "", {}, {replyUndoDone, replyUndoDone}},
        // The notes a broken stream took back never come back, whoever's step came in between.
        {"(hmb)uuU", "Nothing to undo.", {"tempo", "tracks"}, {}},
        {"(hmbu", "", {"tempo"}, {}},
        {"(hmhmb)uuuU", "Nothing to undo.", {"tempo", "tempo", "tracks"}, {}},
        // The take-back gives back the redo that the stream's step cleared.
        {"(mzhb)r", "", {"tempo"}, {}},
        {"(mzhbr", "", {"tempo"}, {}},
        // But not one the reply undid itself: no redo brings that back.
        {"(TXhb)D", "Nothing to redo.", {}, {replyUndoDone}},
        // A reply's step that changed nothing is not kept, beside another author's step or on top.
        {"(SaSQ)uuuU", "Nothing to undo.", {"tracks", "ts", "tempo tracks"}, {}},
        {"(SaS)uuU", "Nothing to undo.", {"ts", "tempo tracks"}, {}},
        // The undo on a reply's card takes the reply's step, never another author's above it or
        // below a reply that kept none.
        {"(T)K", "", {"tempo tracks"}, {}},
        {"(Ta)C", "", {}, {}},
        {"a[O)C", "", {}, {}},
    };
    // One row; a failed assertion ends the row, not the table.
    const auto run = [](const Case& c) {
        TwoAuthors f;
        size_t moved = 0;
        size_t replied = 0;
        int held = 0;
        int tempos = 0;
        const std::string lead = "Lead";
        for (const char* step = c.steps; *step; ++step) {
            const Doc before = f.doc();
            switch (*step) {
                case '(':
                    f.openReply();
                    ASSERT_EQ(f.tool("addCustomTrack", {{"name", lead}}).find("错误"), std::string::npos);
                    break;
                case 'a':
                    ASSERT_EQ(f.agent(M::setTimeSignature,
                                      Value::object({{"beats", Value::number(5)}, {"unit", Value::number(4)}})),
                              std::nullopt);
                    break;
                case 'm':
                    ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(60 + 10 * ++tempos)}})),
                              std::nullopt);
                    break;
                case 'Q':
                    ASSERT_EQ(f.agent(M::createTrack, Value::object({{"name", Value::string("Agent")}})), std::nullopt);
                    break;
                case 'z': ASSERT_EQ(f.agent(M::undo), std::nullopt); break;
                case 'N': {
                    Json notes = Json::array();
                    for (int i = 0; i < 16; ++i) notes.push_back(TwoAuthors::note(i * 240, 60 + i));
                    f.stream("n1", "addNotes", {{"track", lead}, {"notes", notes}});
                    const std::string written = f.doc()["notes:Lead"];
                    ASSERT_EQ(std::count(written.begin(), written.end(), ' '), 16);
                    break;
                }
                case 'h': {
                    Json notes = Json::array();
                    for (int i = 0; i < 3; ++i) notes.push_back(TwoAuthors::note(4000 * ++held + i * 240, 40 + i));
                    const std::string text = TwoAuthors::noteCall(lead, notes);
                    f.streamText("h" + std::to_string(held), "addNotes", text, false,
                                 text.find("},{", text.find("},{") + 1) + 2);
                    const std::string had = before.at("notes:Lead"), written = f.doc()["notes:Lead"];
                    ASSERT_EQ(std::count(written.begin(), written.end(), ' '),
                              std::count(had.begin(), had.end(), ' ') + 2);
                    break;
                }
                case 'b':
                    f.session->beginModelRequest();
                    EXPECT_EQ(f.doc()["notes:Lead"], "") << "the broken stream's notes are taken back";
                    break;
                case '[': f.openReply(); break;
                case 'K':
                case 'C': {
                    const std::vector<AISession::Card> cards = f.session->messages.get();
                    const auto card = std::find_if(cards.begin(), cards.end(),
                                                   [](const AISession::Card& card) { return card.msgID == "m"; });
                    ASSERT_NE(card, cards.end()) << "the ended reply's card";
                    f.session->errorMessage.set(std::nullopt);
                    f.session->undo(card->id, {});
                    if (*step == 'C') {
                        EXPECT_TRUE(f.session->errorMessage.get().has_value());
                        EXPECT_EQ(f.doc(), before);
                        break;
                    }
                    EXPECT_EQ(f.session->errorMessage.get(), std::nullopt);
                    ASSERT_LT(moved, c.changes.size());
                    EXPECT_EQ(changedKeys(before, f.doc()), c.changes[moved++]);
                    break;
                }
                case 'T': f.tool("setTempo", {{"tempo", 100}}); break;
                case 'S': f.tool("setTempo", {{"tempo", 150}}); break;
                case 'O': f.tool("setTempo", {{"tempo", f.arranger->arrangement().tempo()}}); break;
                case ')': f.endReply(); break;
                case 'U':
                case 'D':
                    EXPECT_EQ(f.agent(*step == 'U' ? M::undo : M::redo), c.refusal);
                    EXPECT_EQ(f.doc(), before);
                    break;
                case 'u':
                case 'r': {
                    ASSERT_EQ(f.agent(*step == 'u' ? M::undo : M::redo), std::nullopt);
                    ASSERT_LT(moved, c.changes.size());
                    EXPECT_EQ(changedKeys(before, f.doc()), c.changes[moved++]);
                    break;
                }
                case 'X': {
                    ASSERT_LT(replied, c.replies.size());
                    const std::string& want = c.replies[replied++];
                    EXPECT_EQ(f.tool("undo", Json::object()), want);
                    const Doc after = f.doc();
                    if (want == replyUndoDone) EXPECT_NE(after, before);
                    else EXPECT_EQ(after, before);
                    break;
                }
            }
        }
        EXPECT_EQ(moved, c.changes.size());
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        run(c);
    }
}

// The track of that id in the document, if any.
const Track* trackByID(const Arrangement& a, const std::string& id) {
    for (const Track& track : a.tracks)
        if (track.id.string() == id) return &track;
    return nullptr;
}

std::string chordsOf(const Arrangement& a) {
    std::string text;
    for (const ChordSlot& slot : a.chords) text += std::to_string(int64_t(slot.startTick)) + " ";
    return text;
}

// A streamed call that clears before it writes (a clearNotes declaration with the notes after it,
// the chord track) and never runs is taken back out of the steps that hold it only: the agent's
// step from before it still undoes exactly the agent's edit, and the agent's undone delete still
// redoes.
TEST_F(AIUndoAuthors, ATakenBackClearLeavesTheStepsBeforeItAsTheyWere) {
    enum class Agent { addsNote, redoesDelete, setsChords };
    for (const Agent agent : {Agent::addsNote, Agent::redoesDelete, Agent::setsChords}) {
        SCOPED_TRACE(int(agent));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const std::string piano = f.arranger->arrangement().tracks[0].id.string();
        f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 64, 90)});
        f.arranger->undoStack().reset();
        const Arrangement start = f.arranger->arrangement();
        // The reply waits before its first call.
        f.openReply();
        const Value pitch90 = Value::object(
            {{"track", Value::string(piano)},
             {"notes", Value::array({Value::object({{"tick", Value::number(960)}, {"note", Value::number(90)}})})}});
        if (agent == Agent::setsChords) {
            ASSERT_EQ(
                f.agent(M::setChords,
                        Value::object({{"slots", Value::array({Value::object(
                                                     {{"bar", Value::number(1)}, {"chord", Value::string("C")}})})}})),
                std::nullopt);
        } else {
            ASSERT_EQ(f.agent(M::addNotes, pitch90), std::nullopt);
        }
        if (agent == Agent::redoesDelete) {
            ASSERT_EQ(
                f.agent(
                    M::deleteNotes,
                    Value::object(
                        {{"track", Value::string(piano)},
                         {"filter", Value::object({{"note", Value::array({Value::number(90), Value::number(90)})}})}})),
                std::nullopt);
            ASSERT_EQ(f.agent(M::undo), std::nullopt);
        }
        const Doc agents = f.doc();
        const std::string agentsChords = chordsOf(f.arranger->arrangement());
        ASSERT_TRUE(agents != docOf(start) || agentsChords != chordsOf(start));
        if (agent == Agent::setsChords) {
            const std::string text = R"({"chords":[{"bar":2,"chord":"Am"},{"bar":3,"chord":"F"}]})";
            f.streamText("k1", "setChords", text, false, text.find("},{") + 1);
            ASSERT_NE(chordsOf(f.arranger->arrangement()), agentsChords) << "the stream rewrote the chord track";
        } else {
            f.streamText("c1", "clearNotes", R"({"track":"Piano"})", false);
            const std::string text = TwoAuthors::noteCall(
                "Piano", {TwoAuthors::note(1920, 70), TwoAuthors::note(2400, 71), TwoAuthors::note(2880, 72)});
            f.streamText("n1", "addNotes", text, false, text.find("},{") + 2);
            ASSERT_EQ(f.doc()["notes:Piano"], "1920-70 ") << "the stream cleared the track before it wrote";
        }
        // The stream breaks off and the request is sent again.
        f.session->beginModelRequest();
        EXPECT_EQ(f.doc(), agents);
        EXPECT_EQ(chordsOf(f.arranger->arrangement()), agentsChords);
        if (agent == Agent::redoesDelete) {
            ASSERT_EQ(f.agent(M::redo), std::nullopt);
            EXPECT_EQ(f.doc(), docOf(start)) << "the redo deletes the note again";
        } else {
            ASSERT_EQ(f.agent(M::undo), std::nullopt);
            EXPECT_EQ(f.doc(), docOf(start)) << "the undo takes the agent's edit";
            EXPECT_EQ(chordsOf(f.arranger->arrangement()), chordsOf(start));
        }
    }
}

// A placeholder track that a streamed note call made for a track call still streaming, touched by
// the agent before the stream broke off: the track stays as the agent left it, without the
// streamed notes, and the agent's undo and redo change exactly the agent's edit; a delete of it
// leaves no step behind.
TEST_F(AIUndoAuthors, APlaceholderTheAgentTouchedStaysInEveryStepThatHoldsIt) {
    enum class Touch { mute, rename, addNotes, remove };
    for (const Touch touch : {Touch::mute, Touch::rename, Touch::addNotes, Touch::remove}) {
        SCOPED_TRACE(int(touch));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        f.openReply();
        f.streamText("t1", "addCustomTrack", R"({"name":"Strings","program":48})", false, 18);
        const std::string text = TwoAuthors::noteCall(
            "Strings", {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62), TwoAuthors::note(960, 64)});
        f.streamText("n1", "addNotes", text, false, text.find("},{") + 2);
        ASSERT_EQ(f.session->streaming.provisionalTrackIDs.size(), 1u);
        const std::string id = f.session->streaming.provisionalTrackIDs.begin()->second;
        ASSERT_NE(trackByID(f.arranger->arrangement(), id), nullptr);
        const Value track = Value::string(id);
        std::optional<std::string> error;
        switch (touch) {
            case Touch::mute:
                error = f.agent(M::setTrackMixer, Value::object({{"track", track}, {"mute", Value::bool_(true)}}));
                break;
            case Touch::rename:
                error = f.agent(M::renameTrack, Value::object({{"track", track}, {"name", Value::string("Agent")}}));
                break;
            case Touch::addNotes:
                error = f.agent(
                    M::addNotes,
                    Value::object({{"track", track},
                                   {"notes", Value::array({Value::object(
                                                 {{"tick", Value::number(4800)}, {"note", Value::number(72)}})})}}));
                break;
            case Touch::remove: error = f.agent(M::deleteTrack, Value::object({{"track", track}})); break;
        }
        ASSERT_EQ(error, std::nullopt);
        f.session->beginModelRequest();
        const Arrangement kept = f.arranger->arrangement();
        const Track* placeholder = trackByID(kept, id);
        if (touch == Touch::remove) {
            EXPECT_EQ(placeholder, nullptr);
            EXPECT_EQ(f.agent(M::undo), agentUndoRefusal) << "no step of the agent's is left to undo";
            EXPECT_EQ(f.arranger->arrangement().tracks.size(), 1u);
            continue;
        }
        ASSERT_NE(placeholder, nullptr) << "the track the agent touched stays";
        const std::string name = placeholder->customName.value_or("");
        EXPECT_EQ(f.doc()["notes:" + name], touch == Touch::addNotes ? "4800-72 " : "")
            << "only the agent's notes stay on it";
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        const Track* undone = trackByID(f.arranger->arrangement(), id);
        ASSERT_NE(undone, nullptr) << "the undo takes the agent's edit, not the track";
        EXPECT_EQ(undone->isEnabled, true);
        EXPECT_EQ(undone->customName, std::optional<std::string>("Strings"));
        EXPECT_EQ(f.doc()["notes:Strings"], "");
        ASSERT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(f.arranger->arrangement(), kept) << "the redo brings back exactly the agent's edit";
    }
}

// A reply that leaves the document as it was leaves the agent's undone step waiting to be redone:
// a reply of text only, one whose streamed note was taken back, one that sets the tempo there is
// and one that restores a snapshot equal to the document.
TEST_F(AIUndoAuthors, AReplyThatChangedNothingKeepsTheAgentsRedo) {
    enum class Reply { text, takenBack, sameTempo, sameSnapshot };
    for (const Reply reply : {Reply::text, Reply::takenBack, Reply::sameTempo, Reply::sameSnapshot}) {
        SCOPED_TRACE(int(reply));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        const Doc before = f.doc();
        AlternateTake take;
        take.id = UUID::random();
        take.name = "now";
        take.createdAt = Date::fromUnix(1.7e9);
        AlternateTakeStore::capture(f.arranger->arrangement(), f.dir.path(), take);
        f.openReply();
        switch (reply) {
            case Reply::text: break;
            case Reply::takenBack: {
                const std::string text = TwoAuthors::noteCall("Piano",
                                                              {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62)});
                f.streamText("n1", "addNotes", text, false, text.find("},{") + 2);
                f.session->beginModelRequest();
                break;
            }
            case Reply::sameTempo: f.tool("setTempo", {{"tempo", f.arranger->arrangement().tempo()}}); break;
            case Reply::sameSnapshot:
                ASSERT_EQ(f.tool("restoreSnapshot", {{"name", "now"}}).rfind("已恢复快照", 0), 0u);
                break;
        }
        f.endReply();
        ASSERT_EQ(f.doc(), before);
        ASSERT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0));
    }
}

// The agent sets the tempo and undoes it while a reply is open and waiting; the reply then leaves
// the document as it was: a tempo, volume or time signature there already is, a snapshot equal to
// the document, or a tempo set and set back. After the reply the agent's redo still waits.
TEST_F(AIUndoAuthors, AReplyThatChangedNothingKeepsARedoTheAgentLeftWhileItWasOpen) {
    enum class Reply { sameTempo, sameVolume, sameTimeSignature, sameSnapshot, tempoThereAndBack };
    for (const Reply reply : {Reply::sameTempo, Reply::sameVolume, Reply::sameTimeSignature, Reply::sameSnapshot,
                              Reply::tempoThereAndBack}) {
        SCOPED_TRACE(int(reply));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        AlternateTake take;
        take.id = UUID::random();
        take.name = "S1";
        take.createdAt = Date::fromUnix(1.7e9);
        AlternateTakeStore::capture(f.arranger->arrangement(), f.dir.path(), take);
        const Doc start = f.doc();
        f.openReply();
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        ASSERT_EQ(f.doc(), start);
        switch (reply) {
            case Reply::sameTempo: f.tool("setTempo", {{"tempo", 120}}); break;
            case Reply::sameVolume:
                f.tool("setVolume", {{"track", "Piano"}, {"volume", f.arranger->arrangement().tracks[0].volumeDb}});
                break;
            case Reply::sameTimeSignature: f.tool("setTimeSignature", {{"beatsPerBar", 4}, {"beatUnit", 4}}); break;
            case Reply::sameSnapshot:
                ASSERT_EQ(f.tool("restoreSnapshot", {{"name", "S1"}}).rfind("已恢复快照", 0), 0u);
                break;
            case Reply::tempoThereAndBack:
                f.tool("setTempo", {{"tempo", 150}});
                f.tool("setTempo", {{"tempo", 120}});
                break;
        }
        ASSERT_EQ(f.doc(), start);
        f.endReply();
        ASSERT_EQ(f.agent(M::redo), std::nullopt) << "the agent's undone tempo still waits to be redone";
        EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0));
        EXPECT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc(), start);
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    }
}

// An edit that leaves the document as it is makes no undo step, whoever makes it: the agent's
// answer tells the history as it was, its undo takes the step before, a waiting redo stays; the
// reply's such edit leaves the agent's step on top while it is open and is neither listed nor
// counted on its card.
TEST_F(AIUndoAuthors, AnEditThatChangesNothingMakesNoStep) {
    enum class Edit { tempo, timeSignature, volume, snapshot };
    for (const Edit edit : {Edit::tempo, Edit::timeSignature, Edit::volume, Edit::snapshot}) {
        SCOPED_TRACE(int(edit));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const std::string piano = f.arranger->arrangement().tracks[0].id.string();
        AlternateTake take;
        take.id = UUID::random();
        take.name = "S1";
        take.createdAt = Date::fromUnix(1.7e9);
        AlternateTakeStore::capture(f.arranger->arrangement(), f.dir.path(), take);
        // The agent: a marker it keeps, then a tempo it undoes.
        ASSERT_EQ(f.agent(M::addMarker, Value::object({{"bar", Value::number(2)}, {"name", Value::string("K")}})),
                  std::nullopt);
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        const Arrangement agents = f.arranger->arrangement();
        const auto sameAgain = [&](M& method) {
            switch (edit) {
                case Edit::tempo: method = M::setTempo; return Value::object({{"bpm", Value::number(120)}});
                case Edit::timeSignature:
                    method = M::setTimeSignature;
                    return Value::object({{"beats", Value::number(4)}, {"unit", Value::number(4)}});
                case Edit::volume:
                    method = M::setTrackMixer;
                    return Value::object({{"track", Value::string(piano)},
                                          {"volume", Value::number(f.arranger->arrangement().tracks[0].volumeDb)}});
                case Edit::snapshot: break;
            }
            method = M::restoreSnapshot;
            AlternateTake now;
            now.id = UUID::random();
            now.name = "now";
            now.createdAt = Date::fromUnix(1.8e9);
            AlternateTakeStore::capture(f.arranger->arrangement(), f.dir.path(), now);
            return Value::object({{"snapshot", Value::string(now.id.string())}});
        };
        M method = M::ping;
        const Value params = sameAgain(method);
        const AgentCommandExecutor::Outcome answer = f.executor->execute(method, params, f.client);
        EXPECT_TRUE(sameContent(f.arranger->arrangement(), agents));
        EXPECT_EQ(f.arranger->undoStack().depth(), 1u) << "no step of its own";
        const Value::Object* fields = answer.result.objectValue();
        ASSERT_NE(fields, nullptr);
        if (fields->count("undo_depth")) {
            EXPECT_EQ(fields->at("undo_depth").encodedString(), "1") << "the answer tells the history as it is";
            EXPECT_EQ(fields->at("can_redo").encodedString(), "true");
        }
        // The redo still waits, and the undo takes the marker.
        ASSERT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0));
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_TRUE(f.arranger->arrangement().markers.empty()) << "the second undo takes the marker";
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");

        // The reply, while the agent's tempo is the newest step.
        ASSERT_EQ(f.agent(M::redo), std::nullopt);
        ASSERT_EQ(f.agent(M::redo), std::nullopt);
        f.openReply();
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(80)}})), std::nullopt);
        const Doc agentsTempo = f.doc();
        switch (edit) {
            case Edit::tempo: f.tool("setTempo", {{"tempo", 80}}); break;
            case Edit::timeSignature: f.tool("setTimeSignature", {{"beatsPerBar", 4}, {"beatUnit", 4}}); break;
            case Edit::volume:
                f.tool("setVolume", {{"track", "Piano"}, {"volume", f.arranger->arrangement().tracks[0].volumeDb}});
                break;
            case Edit::snapshot: {
                AlternateTake now;
                now.id = UUID::random();
                now.name = "S2";
                now.createdAt = Date::fromUnix(1.9e9);
                AlternateTakeStore::capture(f.arranger->arrangement(), f.dir.path(), now);
                ASSERT_EQ(f.tool("restoreSnapshot", {{"name", "S2"}}).rfind("已恢复快照", 0), 0u);
                break;
            }
        }
        ASSERT_EQ(f.doc(), agentsTempo);
        ASSERT_EQ(f.ctx.appliedCommands.size(), 1u);
        EXPECT_TRUE(f.ctx.appliedCommands[0].changedNothing());
        EXPECT_EQ(f.arranger->nextStepAuthor(false), Arranger::StepAuthor::outside) << "the agent's step stays on top";
        f.endReply();
        const std::vector<AISession::Card> cards = f.session->messages.get();
        const auto card = std::find_if(cards.begin(), cards.end(),
                                       [](const AISession::Card& card) { return card.msgID == "m"; });
        ASSERT_NE(card, cards.end());
        EXPECT_EQ(card->text.find("已应用"), std::string::npos) << card->text;
        EXPECT_FALSE(card->changeSummary.has_value()) << *card->changeSummary;
        EXPECT_FALSE(card->changeItems.has_value());
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0)) << "the agent's undo takes its own tempo";
    }
}

// An edit that draws new identifiers for what is already there (a block laid again, chord slots or
// controller events written again as they are) changes nothing a user hears or sees: no step, and
// the waiting redo stays.
TEST_F(AIUndoAuthors, AnEditThatOnlyDrawsNewIdentifiersMakesNoStep) {
    enum class Edit { sameVelocity, sameTick, sameChords, sameCCReplace, replysSameCCReplace };
    for (const Edit edit :
         {Edit::sameVelocity, Edit::sameTick, Edit::sameChords, Edit::sameCCReplace, Edit::replysSameCCReplace}) {
        SCOPED_TRACE(int(edit));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const Value piano = Value::string(f.arranger->arrangement().tracks[0].id.string());
        f.arranger->addNotes(*piano.stringValue(), {NoteEditor::NoteInput(0, 120, 60, 90)});
        f.arranger->undoStack().reset();
        const Value slots = Value::array({Value::object({{"bar", Value::number(0)}, {"chord", Value::string("C")}}),
                                          Value::object({{"bar", Value::number(1)}, {"chord", Value::string("Am")}})});
        const auto writeCC = [&](const std::string& mode) {
            return f.agent(M::writeCC, Value::object({{"track", piano},
                                                      {"controller", Value::number(11)},
                                                      {"mode", Value::string(mode)},
                                                      {"range", Value::array({Value::number(0), Value::number(1)})},
                                                      {"pattern", Value::object({{"kind", Value::string("value")},
                                                                                 {"value", Value::number(100)}})}}));
        };
        ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", slots}})), std::nullopt);
        ASSERT_EQ(writeCC("merge"), std::nullopt);
        const size_t depth = f.arranger->undoStack().depth();
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(77)}})), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        const Doc before = f.doc();
        const std::string noteID = f.arranger->arrangement().tracks[0].blocks.at(0).notes.at(0).id.string();
        const auto update = [&](Value set) {
            return f.agent(M::updateNotes, Value::object({{"track", piano},
                                                          {"ids", Value::array({Value::string(noteID)})},
                                                          {"set", std::move(set)}}));
        };
        switch (edit) {
            case Edit::sameVelocity:
                ASSERT_EQ(update(Value::object({{"velocity", Value::number(90)}})), std::nullopt);
                break;
            case Edit::sameTick: ASSERT_EQ(update(Value::object({{"tick", Value::number(0)}})), std::nullopt); break;
            case Edit::sameChords:
                ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", slots}})), std::nullopt);
                break;
            case Edit::sameCCReplace: ASSERT_EQ(writeCC("replace"), std::nullopt); break;
            case Edit::replysSameCCReplace: {
                f.openReply();
                f.stream("cc1", "writeCC",
                         {{"track", "Piano"},
                          {"controller", 11},
                          {"mode", "replace"},
                          {"events", Json::array({{{"tick", 0}, {"value", 100}}})}});
                ASSERT_EQ(f.ctx.appliedCommands.size(), 1u);
                EXPECT_TRUE(f.ctx.appliedCommands[0].changedNothing()) << "not listed among the reply's changes";
                f.endReply();
                break;
            }
        }
        EXPECT_EQ(f.doc(), before);
        EXPECT_EQ(f.arranger->undoStack().depth(), depth) << "no step";
        ASSERT_EQ(f.agent(M::redo), std::nullopt) << "the redo still waits";
        EXPECT_EQ(f.doc()["tempo"], std::to_string(77.0));
    }
}

// A reply that sets a tempo and undoes it itself changed nothing: the redo side is as it was when
// the reply began, here the agent's tempo it undid while the reply waited; the agent's redo sets
// the agent's tempo, never the reply's undone one.
TEST_F(AIUndoAuthors, AReplyThatUndidItsOwnEditLeavesTheAgentsRedo) {
    for (const bool agentBeforeReply : {false, true}) {
        SCOPED_TRACE(agentBeforeReply);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const Doc start = f.doc();
        const auto agentTempo = [&] {
            ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
            ASSERT_EQ(f.agent(M::undo), std::nullopt);
        };
        if (agentBeforeReply) agentTempo();
        f.openReply();
        if (!agentBeforeReply) agentTempo();
        f.tool("setTempo", {{"tempo", 130}});
        EXPECT_EQ(f.tool("undo", Json::object()), replyUndoDone);
        ASSERT_EQ(f.doc(), start);
        f.endReply();
        ASSERT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0)) << "the agent's tempo, not the reply's";
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc(), start);
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    }
}

// Opening a reply changes nothing: the agent's redo works while the reply has changed nothing yet,
// and what the reply then does is a step above the agent's.
TEST_F(AIUndoAuthors, TheAgentsRedoWorksWhileAnOpenReplyHasChangedNothing) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    f.arranger->undoStack().reset();
    const Doc start = f.doc();
    ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    f.openReply();
    EXPECT_TRUE(f.arranger->canRedo());
    ASSERT_EQ(f.agent(M::redo), std::nullopt);
    EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0));
    f.tool("setTempo", {{"tempo", 130}});
    EXPECT_EQ(f.agent(M::undo), agentUndoRefusal) << "the reply's step is the newest";
    f.endReply();
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0)) << "the reply's tempo goes first";
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(f.doc(), start);
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
}

// A note call whose notes all streamed before the agent's edit runs after it: the block merge and
// annotation that running it makes join the step that holds its notes, so the agent's undo takes
// the agent's edit and the annotation stays.
TEST_F(AIUndoAuthors, RunningAHeldNoteCallAddsNoStepOfItsOwn) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    f.arranger->undoStack().reset();
    const Doc start = f.doc();
    f.openReply();
    Json notes = Json::array();
    for (int i = 0; i < 8; ++i) notes.push_back(TwoAuthors::note(i * 240, 60 + (i % 4) * 2));
    const std::string text = TwoAuthors::noteCall("Piano", notes);
    f.streamText("n1", "addNotes", text, false);
    const Doc streamed = f.doc();
    ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(80)}})), std::nullopt);
    const uint64_t pushes = f.arranger->undoPushCount();
    ASSERT_EQ(f.tool("addNotes", Json::parse(text), std::string("n1")).rfind("已执行（流式）", 0), 0u);
    const auto annotated = [&] {
        for (const Block& block : f.arranger->arrangement().tracks[0].blocks)
            if (block.annotation) return true;
        return false;
    };
    ASSERT_TRUE(annotated()) << "running the call annotates its block";
    EXPECT_EQ(f.arranger->undoPushCount(), pushes) << "no step of its own";
    f.endReply();
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(changedKeys(streamed, f.doc()), "") << "the agent's undo takes its tempo";
    EXPECT_EQ(f.doc()["tempo"], start.at("tempo"));
    EXPECT_TRUE(annotated());
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(f.doc(), start);
    EXPECT_FALSE(annotated());
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
}

// Note and controller point keys, by identifier, and the track they name.
bool isItemKey(const std::string& key) { return key.rfind("n:", 0) == 0 || key.rfind("c:", 0) == 0; }
std::string trackOfKey(const std::string& key) { return key.substr(2, key.rfind(':') - 2); }
bool holdsTrack(const Doc& doc, const std::string& name) {
    const auto tracks = doc.find("tracks");
    return tracks != doc.end() && ("," + tracks->second).find("," + name + ",") != std::string::npos;
}

// The track's number as the assistant and the agent count them (from 1), as text.
std::string trackNumber(const Arrangement& a, const std::string& name) {
    const std::vector<size_t> numbered = ArrangementQuery::numberedTracks(a.tracks);
    for (size_t i = 0; i < numbered.size(); ++i)
        if (a.tracks[numbered[i]].customName.value_or("") == name) return std::to_string(i + 1);
    return name;
}

// The CC11 points of a track, as "tick-value" from the track's start, in order.
std::string ccPointsOf(const Arrangement& a, const std::string& name) {
    std::vector<std::pair<double, int>> points;
    for (const Track& track : a.tracks)
        if (track.customName.value_or("") == name)
            for (const Block& block : track.blocks)
                for (const MIDICCEvent& event : block.ccEvents)
                    if (event.controller == 11) points.push_back({block.startTick + event.startTick, event.value});
    std::sort(points.begin(), points.end());
    std::string text;
    for (const auto& [tick, value] : points) text += std::to_string(int64_t(tick)) + "-" + std::to_string(value) + " ";
    return text;
}

const Track* trackNamed(const Arrangement& a, const std::string& name) {
    for (const Track& track : a.tracks)
        if (track.customName.value_or("") == name) return &track;
    return nullptr;
}

// A streamed controller call in replace mode that never runs gives back the points it replaced,
// into the track as the agent left it: also when the agent's note merged the block that held them
// with the streamed one. The agent's undo then takes exactly the agent's edit.
TEST_F(AIUndoAuthors, ATakenBackReplaceGivesBackThePointsItReplacedWhereverTheirBlockWent) {
    enum class Agent { noteMergingTheBlock, noteFarAway, tempo };
    for (const Agent agent : {Agent::noteMergingTheBlock, Agent::noteFarAway, Agent::tempo}) {
        SCOPED_TRACE(int(agent));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const Value piano = Value::string(f.arranger->arrangement().tracks[0].id.string());
        // A note in the first bar, whose block takes the controller points.
        f.arranger->addNotes(*piano.stringValue(), {NoteEditor::NoteInput(0, 120, 40, 90)});
        f.arranger->undoStack().reset();
        const Doc start = f.doc();
        ASSERT_EQ(f.agent(M::writeCC, Value::object({{"track", piano},
                                                     {"controller", Value::number(11)},
                                                     {"range", Value::array({Value::number(0), Value::number(2)})},
                                                     {"pattern", Value::object({{"kind", Value::string("value")},
                                                                                {"value", Value::number(100)}})}})),
                  std::nullopt);
        const Doc agents = f.doc();
        ASSERT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 ");
        f.openReply();
        Json events = Json::array();
        for (int i = 0; i < 6; ++i) events.push_back({{"tick", i * 240}, {"value", 10 + i}});
        const std::string text = R"({"track":"Piano","controller":11,"mode":"replace","events":)" + events.dump() + "}";
        size_t cut = 0;
        for (int i = 0; i < 3; ++i) cut = text.find('}', cut) + 1;
        f.streamText("cc1", "writeCC", text, false, cut);
        ASSERT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-10 240-11 480-12 ");
        const Value note = Value::object(
            {{"tick", Value::number(agent == Agent::noteFarAway ? 5000 : 0)}, {"note", Value::number(60)}});
        ASSERT_EQ(agent == Agent::tempo
                      ? f.agent(M::setTempo, Value::object({{"bpm", Value::number(90)}}))
                      : f.agent(M::addNotes, Value::object({{"track", piano}, {"notes", Value::array({note})}})),
                  std::nullopt);
        const Doc agentsEdit = f.doc();
        // The stream breaks off and the request is sent again.
        f.session->beginModelRequest();
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 ") << "the replaced point is back";
        EXPECT_EQ(f.doc().at("notes:Piano"), agentsEdit.at("notes:Piano"));
        EXPECT_EQ(f.doc().at("tempo"), agentsEdit.at("tempo"));
        f.endReply();
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc(), agents) << "the undo takes exactly the agent's edit";
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc(), start);
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    }
}

// The agent writes controller 11 at the tick a held replace call streamed over, by merge or by
// replace; the stream breaks. A lane holds one value per tick: the agent's write stands as its own
// step, its undo gives back what the tick held before it had the stream never been, its redo
// the agent's value again; a later merge rewrites that one value.
TEST_F(AIUndoAuthors, AnAgentsWriteAtATickABrokenStreamWroteStandsUntilItsOwnUndo) {
    for (const std::string mode : {"merge", "replace"}) {
        SCOPED_TRACE(mode);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const Value piano = Value::string(f.arranger->arrangement().tracks[0].id.string());
        f.arranger->addNotes(*piano.stringValue(), {NoteEditor::NoteInput(0, 120, 40, 90)});
        f.arranger->undoStack().reset();
        const auto writeCC = [&](int value, int endBar, const std::string& how) {
            return f.agent(
                M::writeCC,
                Value::object(
                    {{"track", piano},
                     {"controller", Value::number(11)},
                     {"mode", Value::string(how)},
                     {"range", Value::array({Value::number(0), Value::number(endBar)})},
                     {"pattern", Value::object({{"kind", Value::string("value")}, {"value", Value::number(value)}})}}));
        };
        ASSERT_EQ(writeCC(100, 2, "merge"), std::nullopt);
        ASSERT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 ");
        f.openReply();
        Json events = Json::array();
        for (int i = 0; i < 6; ++i) events.push_back({{"tick", i * 240}, {"value", 10 + i}});
        const std::string text = R"({"track":"Piano","controller":11,"mode":"replace","events":)" + events.dump() + "}";
        size_t cut = 0;
        for (int i = 0; i < 3; ++i) cut = text.find('}', cut) + 1;
        f.streamText("cc1", "writeCC", text, false, cut);
        ASSERT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-10 240-11 480-12 ");
        ASSERT_EQ(writeCC(64, mode == "merge" ? 1 : 2, mode), std::nullopt);
        // The stream breaks off and the request is sent again.
        f.session->beginModelRequest();
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-64 ") << "the agent's write stands, alone";
        f.endReply();
        ASSERT_EQ(f.agent(M::undo), std::nullopt) << "the agent's write is a step of its own";
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 ");
        ASSERT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-64 ");
        ASSERT_EQ(writeCC(30, 1, "merge"), std::nullopt);
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-30 ") << "one value at the tick";
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 ");
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "");
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    }
}

// The agent's edit of a note a broken stream wrote on an empty track, by who wrote it last: the
// note stays as the agent left it (its other notes go), in a block of its own, and the agent's undo
// takes it to where it was before the stream, none; its redo brings the agent's note back. A note
// the agent deleted stays deleted, and the agent's step stays, as the agent was told it was made,
// also on the redo side when an edit that changes nothing comes between.
TEST_F(AIUndoAuthors, AStreamedNoteTheAgentEditedKeepsTheAgentsValueUntilItsOwnUndo) {
    enum class Edit { velocity, pitch, tick, remove };
    struct Case {
        Edit edit;
        std::string kept;  // the track's notes after the break, "tick-pitch-velocity"
    };
    for (const Case& c : {Case{Edit::velocity, "0-60-30"}, Case{Edit::pitch, "0-70-90"}, Case{Edit::tick, "3840-60-90"},
                          Case{Edit::remove, ""}}) {
        SCOPED_TRACE(int(c.edit));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->addTrackWithSound("gm-0", "Empty");
        f.arranger->undoStack().reset();
        const Doc start = f.doc();
        const Value empty = Value::string(f.arranger->arrangement().tracks[1].id.string());
        f.openReply();
        const std::string text = TwoAuthors::noteCall(
            "Empty", {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62), TwoAuthors::note(960, 64)});
        f.streamText("n1", "addNotes", text, false, text.find("},{") + 2);
        const Track* streamed = trackNamed(f.arranger->arrangement(), "Empty");
        ASSERT_TRUE(streamed && !streamed->blocks.empty() && !streamed->blocks[0].notes.empty());
        const Value ids = Value::array({Value::string(streamed->blocks[0].notes[0].id.string())});
        Value set = Value::object({{"velocity", Value::number(30)}});
        if (c.edit == Edit::pitch) set = Value::object({{"note", Value::number(70)}});
        if (c.edit == Edit::tick) set = Value::object({{"tick", Value::number(3840)}});
        ASSERT_EQ(c.edit == Edit::remove
                      ? f.agent(M::deleteNotes, Value::object({{"track", empty}, {"ids", ids}}))
                      : f.agent(M::updateNotes, Value::object({{"track", empty}, {"ids", ids}, {"set", set}})),
                  std::nullopt);
        f.session->beginModelRequest();
        const auto notesOf = [&] {
            std::string notes;
            const Track* track = trackNamed(f.arranger->arrangement(), "Empty");
            if (!track) return std::string("no track");
            for (const Block& block : track->blocks)
                for (const MIDINote& note : block.notes)
                    notes += (notes.empty() ? "" : " ") + std::to_string(int64_t(block.startTick) + note.startTick) +
                             "-" + std::to_string(note.note) + "-" + std::to_string(note.velocity);
            return notes;
        };
        EXPECT_EQ(notesOf(), c.kept);
        const Track* left = trackNamed(f.arranger->arrangement(), "Empty");
        ASSERT_NE(left, nullptr);
        EXPECT_EQ(left->blocks.size(), c.kept.empty() ? 0u : 1u) << "no empty block stays";
        const Doc kept = f.fineDoc();
        f.endReply();
        EXPECT_EQ(f.agent(M::undo), std::nullopt) << "the agent's step stays";
        EXPECT_EQ(f.doc(), start);
        // An edit that changes nothing keeps the redo, also one that changes nothing itself now.
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(120)}})), std::nullopt);
        EXPECT_EQ(f.doc(), start);
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.") << "the reply's step went with its notes";
        EXPECT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(f.fineDoc(), kept);
        EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
    }
}

// The agent's edit of a streamed note merges the blocks around it, the agent's own unannotated one
// into an annotated one; the stream breaks. The note stays where the agent put it, as the agent's,
// and the agent's undo takes it and the merge; its earlier note goes with the undo after. A redo
// the stream's step had cleared stays cleared: the agent's own edit came after it.
TEST_F(AIUndoAuthors, TheAgentsEditOfAStreamedNoteKeepsItWithTheMergeAroundIt) {
    for (const bool redoWaits : {false, true}) {
        SCOPED_TRACE(redoWaits);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const std::string piano = f.arranger->arrangement().tracks[0].id.string();
        f.arranger->addNotes(piano,
                             {NoteEditor::NoteInput(540, 120, 60, 90), NoteEditor::NoteInput(1680, 120, 59, 90)});
        BlockAnnotation annotation;
        annotation.texture = BlockAnnotation::Texture::melody;
        annotation.isInferred = true;
        ASSERT_TRUE(f.arranger->annotateBlock(piano, 540, 1800, annotation));
        f.arranger->undoStack().reset();
        const Doc start = f.doc();
        const Value track = Value::string(piano);
        ASSERT_EQ(f.agent(M::addNotes,
                          Value::object({{"track", track},
                                         {"notes", Value::array({Value::object(
                                                       {{"tick", Value::number(0)}, {"note", Value::number(53)}})})}})),
                  std::nullopt);
        const auto blocks = [&] { return f.arranger->arrangement().tracks[0].blocks.size(); };
        ASSERT_EQ(blocks(), 2u) << "the agent's note lies in a block of its own";
        const Doc agents = f.doc();
        f.openReply();
        const std::string text = TwoAuthors::noteCall(
            "Piano", {TwoAuthors::note(300, 62), TwoAuthors::note(310, 64), TwoAuthors::note(320, 66)});
        const size_t first = text.find("},{") + 2;
        f.streamText("h1", "addNotes", text, false, first);
        if (redoWaits) {
            ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(90)}})), std::nullopt);
            ASSERT_EQ(f.agent(M::undo), std::nullopt);
            ASSERT_TRUE(f.arranger->canRedo());
            // The stream's next note is a step of its own, which clears the redo.
            f.streamText("h1", "addNotes", text, false, text.find("},{", first) + 2);
            ASSERT_FALSE(f.arranger->canRedo());
        }
        std::string streamedID;
        for (const Block& block : f.arranger->arrangement().tracks[0].blocks)
            for (const MIDINote& note : block.notes)
                if (block.startTick + note.startTick == 300) streamedID = note.id.string();
        ASSERT_FALSE(streamedID.empty());
        ASSERT_EQ(f.agent(M::updateNotes, Value::object({{"track", track},
                                                         {"ids", Value::array({Value::string(streamedID)})},
                                                         {"set", Value::object({{"tick", Value::number(600)}})}})),
                  std::nullopt);
        ASSERT_EQ(blocks(), 1u) << "the edit merged the blocks around the streamed note";
        // The stream breaks off and the request is sent again.
        f.session->beginModelRequest();
        Doc kept = agents;
        kept["notes:Piano"] = "0-53 1680-59 540-60 900-62 ";
        EXPECT_EQ(f.doc(), kept) << "only the streamed notes the agent left alone go";
        EXPECT_EQ(blocks(), 1u) << "the agent's merge stays with its step";
        f.endReply();
        EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc(), agents) << "the agent's undo takes the note the stream made";
        EXPECT_EQ(blocks(), 2u);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc(), start);
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    }
}

// The agent edits a streamed note, moving it within its block or to another one, after a redo of
// its own was cleared by the stream's push; the stream breaks. The note stays as the agent left it,
// in whatever block now takes its place, the agent's undo takes it, and the redo stays cleared: the
// agent's edit came after it.
TEST_F(AIUndoAuthors, AStreamedNoteTheAgentMovedStaysWhereTheAgentPutIt) {
    enum class Edit { velocity, laterTick, farTick };
    for (const Edit edit : {Edit::velocity, Edit::laterTick, Edit::farTick}) {
        SCOPED_TRACE(int(edit));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const Value piano = Value::string(f.arranger->arrangement().tracks[0].id.string());
        ASSERT_EQ(f.agent(M::addNotes,
                          Value::object({{"track", piano},
                                         {"notes", Value::array({Value::object(
                                                       {{"tick", Value::number(0)}, {"note", Value::number(48)}})})}})),
                  std::nullopt);
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        const Doc before = f.doc();
        f.openReply();
        f.session->beginModelRequest();
        const std::string text = TwoAuthors::noteCall(
            "Piano", {TwoAuthors::note(120, 60), TwoAuthors::note(240, 62), TwoAuthors::note(360, 64)});
        f.streamText("h1", "addNotes", text, false, text.find("},{") + 2);
        std::string streamedID;
        for (const auto& block : trackNamed(f.arranger->arrangement(), "Piano")->blocks)
            for (const auto& note : block.notes)
                if (note.note == 60) streamedID = note.id.string();
        ASSERT_FALSE(streamedID.empty());
        Value set = Value::object({{"velocity", Value::number(30)}});
        if (edit == Edit::laterTick) set = Value::object({{"tick", Value::number(1200)}});
        if (edit == Edit::farTick) set = Value::object({{"tick", Value::number(9600)}});
        ASSERT_EQ(f.agent(M::updateNotes,
                          Value::object(
                              {{"track", piano}, {"ids", Value::array({Value::string(streamedID)})}, {"set", set}})),
                  std::nullopt);
        f.session->beginModelRequest();
        Doc kept = before;
        // The agent's tick counts from the note's block, which starts at the note (120).
        kept["notes:Piano"] = edit == Edit::velocity    ? "0-48 120-60 "
                              : edit == Edit::laterTick ? "0-48 1320-60 "
                                                        : "0-48 9720-60 ";
        EXPECT_EQ(f.doc(), kept);
        std::string velocity;
        for (const auto& block : trackNamed(f.arranger->arrangement(), "Piano")->blocks)
            for (const auto& note : block.notes)
                if (note.id.string() == streamedID) velocity = std::to_string(note.velocity);
        EXPECT_EQ(velocity, edit == Edit::velocity ? "30" : "90");
        f.endReply();
        EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
        EXPECT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.doc(), before);
        EXPECT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(f.doc(), kept);
        EXPECT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.agent(M::undo), std::nullopt) << "the agent's first note";
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    }
}

// The agent's undone edit of a streamed note waits to be redone when the stream goes on (its push
// clears the redo side) and then breaks: the take-back empties that redo step, so no redo is
// given back that would change nothing.
TEST_F(AIUndoAuthors, ATakenBackStreamGivesBackNoRedoStepItEmptied) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    f.arranger->undoStack().reset();
    const Value piano = Value::string(f.arranger->arrangement().tracks[0].id.string());
    const Doc before = f.doc();
    f.openReply();
    f.session->beginModelRequest();
    const std::string text = TwoAuthors::noteCall("Piano", {TwoAuthors::note(120, 60), TwoAuthors::note(240, 62),
                                                            TwoAuthors::note(360, 64), TwoAuthors::note(480, 65)});
    const size_t first = text.find("},{") + 2;
    f.streamText("h1", "addNotes", text, false, first);
    std::string streamedID;
    for (const auto& block : trackNamed(f.arranger->arrangement(), "Piano")->blocks)
        for (const auto& note : block.notes)
            if (note.note == 60) streamedID = note.id.string();
    ASSERT_FALSE(streamedID.empty());
    ASSERT_EQ(f.agent(M::updateNotes, Value::object({{"track", piano},
                                                     {"ids", Value::array({Value::string(streamedID)})},
                                                     {"set", Value::object({{"velocity", Value::number(30)}})}})),
              std::nullopt);
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    f.streamText("h1", "addNotes", text, false, text.find("},{", first) + 2);
    f.session->beginModelRequest();
    EXPECT_EQ(f.doc(), before);
    EXPECT_EQ(f.agent(M::redo), "Nothing to redo.") << "a redo step would change nothing";
    f.endReply();
    EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
    EXPECT_EQ(f.doc(), before);
}

// A streamed call that names its track by number keeps the track that number meant at its first
// write when the agent deletes a track before it while the call is held: the rest of its stream
// and its final run write there, and nothing moves to the track that takes the number.
// Chord slots a broken stream wrote go with it, found by the bar they start at: the agent's
// set_chords writing them again as they are (new slot identifiers, nothing one hears changed) is
// no step and does not make them the agent's; one that changes a slot is a step, and every slot it
// wrote, as it was or with another chord, stays the agent's until its undo.
TEST_F(AIUndoAuthors, ATakenBackChordStreamFindsItsSlotsByWhereTheyStart) {
    for (const bool agentChangesOne : {false, true}) {
        SCOPED_TRACE(agentChangesOne);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const Arrangement start = f.arranger->arrangement();
        f.openReply();
        const std::string text = R"({"chords":[{"bar":0,"chord":"Am"},{"bar":1,"chord":"F"},{"bar":2,"chord":"C"}]})";
        f.streamText("k1", "setChords", text, false, text.rfind("},{") + 1);
        const Doc streamed = f.fineDoc();
        ASSERT_EQ(streamed.count("chord:0") + streamed.count("chord:1920"), 2u) << describe(streamed);
        Value::Array slots;
        for (const ChordSlot& slot : f.arranger->arrangement().chords)
            slots.push_back(Value::object(
                {{"bar", Value::number(AppConstants::tickToBar(slot.startTick, {}))},
                 {"length_bars", Value::number(slot.lengthTicks / 1920)},
                 {"chord",
                  Value::string(agentChangesOne && slot.startTick == 1920 ? "G7" : slot.chord.displayName())}}));
        ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}})), std::nullopt);
        ASSERT_EQ(f.fineDoc() != streamed, agentChangesOne) << describe(f.fineDoc());
        // The stream breaks off and the request is sent again.
        f.session->beginModelRequest();
        const Doc after = f.fineDoc();
        EXPECT_EQ(after.count("chord:0"), agentChangesOne ? 1u : 0u) << describe(after);
        if (agentChangesOne) {
            ASSERT_EQ(after.count("chord:1920"), 1u) << describe(after);
            EXPECT_EQ(after.at("chord:1920").substr(after.at("chord:1920").find('-') + 1), "G7");
            ASSERT_EQ(f.agent(M::undo), std::nullopt);
        } else {
            EXPECT_EQ(after.count("chord:1920"), 0u) << describe(after);
        }
        EXPECT_EQ(f.fineDoc(), fineDocOf(start)) << describe(f.fineDoc());
    }
}

// A broken stream goes by each slot's value before its first write and after its last: its first
// write clears the slot at bar 1, a later one (after an edit of the agent's) fills it, and the
// agent then removes it. The slot stays removed, not back as it was before the stream; where the
// slot still holds what the stream left, it goes back to what it was before the stream.
TEST_F(AIUndoAuthors, ATakenBackStreamLeavesASlotItClearedAndFilledThatTheAgentRemoved) {
    for (const bool agentRemoves : {true, false}) {
        SCOPED_TRACE(agentRemoves);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const auto slot = [](int bar, const char* chord) {
            return Value::object({{"bar", Value::number(bar)}, {"chord", Value::string(chord)}});
        };
        ASSERT_EQ(f.agent(M::setChords,
                          Value::object({{"slots", Value::array({slot(0, "Am"), slot(1, "F"), slot(2, "C")})}})),
                  std::nullopt);
        f.arranger->undoStack().reset();
        const Doc start = f.fineDoc();
        f.openReply();
        const std::string text = R"({"chords":[{"bar":0,"chord":"G7"},{"bar":1,"chord":"Dm"},{"bar":2,"chord":"E"}]})";
        // The first slot replaces the chords there were: bar 1 is cleared.
        f.streamText("k1", "setChords", text, false, text.find("},{") + 1);
        ASSERT_EQ(f.fineDoc().count("chord:1920"), 0u) << describe(f.fineDoc());
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        f.streamText("k1", "setChords", text, false, text.rfind("},{") + 1);
        ASSERT_EQ(f.fineDoc().count("chord:1920"), 1u) << describe(f.fineDoc());
        if (agentRemoves) {
            ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array({slot(0, "G7")})}})), std::nullopt);
        }
        const Doc broken = f.fineDoc();
        // The stream breaks off and the request is sent again.
        f.session->beginModelRequest();
        const Doc after = f.fineDoc();
        EXPECT_EQ(after.count("chord:1920"), agentRemoves ? 0u : 1u) << describe(after);
        if (!agentRemoves) {
            EXPECT_EQ(after.at("chord:1920"), start.at("chord:1920"));
        }
        // The agent's slot at bar 0 stays; the stream's goes back.
        EXPECT_EQ(after.at("chord:0"), (agentRemoves ? broken : start).at("chord:0")) << describe(after);
        EXPECT_EQ(after.at("chord:3840"), start.at("chord:3840")) << describe(after);
    }
}

TEST_F(AIUndoAuthors, AStreamedCallKeepsTheTrackItResolvedAtItsFirstWrite) {
    for (const std::string call : {"addNotes", "writeCC"}) {
        SCOPED_TRACE(call);
        TwoAuthors f;
        // Each with a note of its own, so that controller points have a block to land in.
        for (const char* name : {"One", "Two", "Lead", "Drums"}) {
            const Track track = f.arranger->addTrackWithSound("gm-0", name);
            f.arranger->addNotes(track.id.string(), {NoteEditor::NoteInput(0, 1920, 40, 90)});
        }
        f.arranger->undoStack().reset();
        ASSERT_EQ(trackNumber(f.arranger->arrangement(), "Lead"), "3");
        const Value one = Value::string(f.arranger->arrangement().tracks[0].id.string());
        f.openReply();
        std::string text;
        if (call == "addNotes") {
            Json notes = Json::array();
            for (int i = 0; i < 6; ++i) notes.push_back(TwoAuthors::note(i * 240, 60 + i));
            text = TwoAuthors::noteCall("3", notes);
        } else {
            Json events = Json::array();
            for (int i = 0; i < 6; ++i) events.push_back({{"tick", i * 240}, {"value", 10 + i}});
            text = R"({"track":"3","controller":11,"events":)" + events.dump() + "}";
        }
        size_t cut = 0;
        for (int i = 0; i < 3; ++i) cut = text.find('}', cut) + 1;
        f.streamText("c1", call, text, false, cut);
        const auto written = [&](const std::string& name) {
            const std::string list = call == "addNotes" ? f.doc()["notes:" + name]
                                                        : ccPointsOf(f.arranger->arrangement(), name);
            return std::count(list.begin(), list.end(), ' ');
        };
        const long mine = call == "addNotes" ? 1 : 0;
        ASSERT_EQ(written("Lead"), mine + 3);
        ASSERT_EQ(f.agent(M::deleteTrack, Value::object({{"track", one}})), std::nullopt);
        ASSERT_EQ(trackNumber(f.arranger->arrangement(), "Drums"), "3");
        f.streamText("c1", call, text);
        EXPECT_EQ(written("Lead"), mine + 6);
        EXPECT_EQ(written("Drums"), mine);
    }
}

// --- Both authors on one element, by provenance -------------------------------------------------

// The chords as "tick-name" in order.
std::string chordNamesOf(const Arrangement& a) {
    std::string text;
    for (const ChordSlot& slot : a.chords)
        text += std::to_string(int64_t(slot.startTick)) + "-" + slot.chord.displayName() + " ";
    return text;
}

Value ccWrite(const std::string& track, int value, double fromBar, double toBar, const std::string& mode) {
    return Value::object(
        {{"track", Value::string(track)},
         {"controller", Value::number(11)},
         {"mode", Value::string(mode)},
         {"range", Value::array({Value::number(fromBar), Value::number(toBar)})},
         {"pattern", Value::object({{"kind", Value::string("value")}, {"value", Value::number(value)}})}});
}

Value chordSlots(const std::vector<std::string>& names) {
    Value::Array slots;
    for (size_t bar = 0; bar < names.size(); ++bar)
        slots.push_back(Value::object({{"bar", Value::number(double(bar))}, {"chord", Value::string(names[bar])}}));
    return Value::object({{"slots", Value::array(std::move(slots))}});
}

// The agent writes an element the held stream wrote, then writes it back to the stream's value; the
// stream breaks. The element is the agent's: it keeps the agent's value, the agent's first step
// undoes to the value from before the stream, and the redo brings each of the agent's values back.
TEST_F(AIUndoAuthors, AnElementTheAgentWroteBackToTheStreamsValueStaysTheAgents) {
    struct Case {
        const char* what;
        std::function<std::string(const Arrangement&)> view;
        std::string stream;
        std::vector<std::function<Value(const std::string&)>> agentSteps;
        std::vector<std::string> states;  // before the stream, after each of the agent's steps
    };
    const std::vector<Case> cases = {
        {"controller",
         [](const Arrangement& a) { return ccPointsOf(a, "Piano"); },
         R"({"track":"Piano","controller":11,"events":[{"tick":0,"value":10},{"tick":240,"value":11},{"tick":480,"value":12},{"tick":720,"value":13}]})",
         {[](const std::string& id) { return ccWrite(id, 64, 0, 1, "merge"); },
          [](const std::string& id) { return ccWrite(id, 10, 0, 1, "merge"); }},
         {"0-100 ", "0-64 ", "0-10 "}},
        {"chords",
         chordNamesOf,
         R"({"chords":[{"bar":0,"chord":"Am"},{"bar":1,"chord":"F"},{"bar":2,"chord":"C"}]})",
         {[](const std::string&) {
              return chordSlots({"G", "F"});
          },
          [](const std::string&) {
              return chordSlots({"Am", "F"});
          }},
         {"", "0-G 1920-F ", "0-Am 1920-F "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const std::string piano = f.arranger->arrangement().tracks[0].id.string();
        f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 40, 90)});
        if (c.what == std::string("controller")) {
            ASSERT_EQ(f.agent(M::writeCC, ccWrite(piano, 100, 0, 1, "merge")), std::nullopt);
        }
        f.arranger->undoStack().reset();
        ASSERT_EQ(c.view(f.arranger->arrangement()), c.states[0]);
        f.openReply();
        const std::string name = c.what == std::string("controller") ? "writeCC" : "setChords";
        f.streamText("s1", name, c.stream, false, c.stream.rfind("},{") + 1);
        for (const auto& agentStep : c.agentSteps)
            ASSERT_EQ(f.agent(name == "writeCC" ? M::writeCC : M::setChords, agentStep(piano)), std::nullopt);
        ASSERT_EQ(c.view(f.arranger->arrangement()).substr(0, c.states.back().size()), c.states.back());
        // The stream breaks off; the request is sent again and answers with text.
        f.session->beginModelRequest();
        f.endReply();
        EXPECT_EQ(c.view(f.arranger->arrangement()), c.states.back()) << "the agent's value stays, alone";
        for (size_t i = c.states.size() - 1; i-- > 0;) {
            ASSERT_EQ(f.agent(M::undo), std::nullopt);
            EXPECT_EQ(c.view(f.arranger->arrangement()), c.states[i]);
        }
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
        for (size_t i = 1; i < c.states.size(); ++i) {
            ASSERT_EQ(f.agent(M::redo), std::nullopt);
            EXPECT_EQ(c.view(f.arranger->arrangement()), c.states[i]) << "the agent's own value comes back";
        }
    }
}

// While the stream holds, the agent replaces bar 0, merges the value the stream wrote at a tick,
// and replaces bar 0 again: three steps it was told of, each still there after the stream breaks.
TEST_F(AIUndoAuthors, NoStepTheAgentWasToldOfDisappearsWithABrokenStream) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    const std::string piano = f.arranger->arrangement().tracks[0].id.string();
    f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 40, 90)});
    f.arranger->undoStack().reset();
    f.openReply();
    const std::string text =
        R"({"track":"Piano","controller":11,"events":[{"tick":0,"value":10},{"tick":240,"value":11},{"tick":480,"value":12},{"tick":960,"value":14},{"tick":1200,"value":15}]})";
    f.streamText("s1", "writeCC", text, false, text.rfind("},{") + 1);
    ASSERT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-10 240-11 480-12 960-14 ");
    ASSERT_EQ(f.agent(M::writeCC, ccWrite(piano, 100, 0, 1, "replace")), std::nullopt);
    ASSERT_EQ(f.agent(M::writeCC, ccWrite(piano, 14, 0.5, 1, "merge")), std::nullopt);
    ASSERT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 960-14 ");
    ASSERT_EQ(f.agent(M::writeCC, ccWrite(piano, 100, 0, 1, "replace")), std::nullopt);
    ASSERT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 ");
    f.session->beginModelRequest();
    f.endReply();
    EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), "0-100 ");
    for (const std::string& state : {std::string("0-100 960-14 "), std::string("0-100 "), std::string("")}) {
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(ccPointsOf(f.arranger->arrangement(), "Piano"), state);
    }
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
}

// The stream writes a chord at bar 0 and holds; the agent takes a step, then writes chords at bar
// 0 (as the stream left them, or another chord and then the stream's again); the stream goes on
// and breaks off. A write that changed nothing is no step and leaves no mark; a slot the agent
// wrote, even as it was, is the agent's, and the stream going on leaves it so.
TEST_F(AIUndoAuthors, TheStreamGoingOnNeverTakesASlotFromAWriteThatLeftNoStepOrFromTheAgent) {
    struct Case {
        const char* what;
        std::vector<std::vector<std::string>> agentChords;  // one chord each, at bar 0
        std::vector<std::string> states;                    // before the stream, then after each of the agent's steps
    };
    const std::vector<Case> cases = {
        {"the same again, no step", {{"G7"}}, {"", ""}},
        {"another, then the same again", {{"Dm"}, {"G7"}}, {"", "", "0-Dm ", "0-G7 "}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const double tempo = f.arranger->arrangement().tempo();
        f.openReply();
        const std::string text = R"({"chords":[{"bar":0,"chord":"G7"},{"bar":1,"chord":"F"},{"bar":2,"chord":"C"}]})";
        f.streamText("k1", "setChords", text, false, text.find("},{") + 1);
        ASSERT_EQ(chordNamesOf(f.arranger->arrangement()), "0-G7 ");
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        // At bar 0, as long as the stream's slot there.
        const double length = f.arranger->arrangement().chords.at(0).lengthTicks / 1920;
        for (const auto& chords : c.agentChords) {
            const Value slot = Value::object({{"bar", Value::number(0)},
                                              {"length_bars", Value::number(length)},
                                              {"chord", Value::string(chords[0])}});
            ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array({slot})}})), std::nullopt);
        }
        f.streamText("k1", "setChords", text, false, text.rfind("},{") + 1);
        // The stream breaks off; the request is sent again and answers with text.
        f.session->beginModelRequest();
        f.endReply();
        EXPECT_EQ(chordNamesOf(f.arranger->arrangement()), c.states.back());
        for (size_t i = c.states.size() - 1; i-- > 0;) {
            ASSERT_EQ(f.agent(M::undo), std::nullopt) << i;
            EXPECT_EQ(chordNamesOf(f.arranger->arrangement()), c.states[i]) << i;
        }
        EXPECT_EQ(f.arranger->arrangement().tempo(), tempo);
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    }
}

// A track a broken stream made, with the agent's edit of it undone: the undone edit keeps nothing
// alive, so the track goes as it goes without the edit, and no redo is left to touch it.
TEST_F(AIUndoAuthors, AnUndoneEditKeepsNoTrackABrokenStreamMadeAlive) {
    enum class Touch { rename, mute, addNotes, remove };
    for (const Touch touch : {Touch::rename, Touch::mute, Touch::addNotes, Touch::remove}) {
        SCOPED_TRACE(int(touch));
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const Doc start = f.doc();
        f.openReply();
        f.streamText("t1", "addCustomTrack", R"({"name":"Strings","program":48})", false, 18);
        const std::string text = TwoAuthors::noteCall("Strings", {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62)});
        f.streamText("n1", "addNotes", text, false, text.find("},{") + 2);
        ASSERT_EQ(f.session->streaming.provisionalTrackIDs.size(), 1u);
        const Value track = Value::string(f.session->streaming.provisionalTrackIDs.begin()->second);
        std::optional<std::string> error;
        switch (touch) {
            case Touch::rename:
                error = f.agent(M::renameTrack, Value::object({{"track", track}, {"name", Value::string("Agent")}}));
                break;
            case Touch::mute:
                error = f.agent(M::setTrackMixer, Value::object({{"track", track}, {"mute", Value::bool_(true)}}));
                break;
            case Touch::addNotes:
                error = f.agent(
                    M::addNotes,
                    Value::object({{"track", track},
                                   {"notes", Value::array({Value::object(
                                                 {{"tick", Value::number(4800)}, {"note", Value::number(72)}})})}}));
                break;
            case Touch::remove: error = f.agent(M::deleteTrack, Value::object({{"track", track}})); break;
        }
        ASSERT_EQ(error, std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        f.session->beginModelRequest();
        f.endReply();
        EXPECT_EQ(f.doc(), start) << describe(f.doc());
        EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
        EXPECT_EQ(f.doc(), start);
    }
}

// The assistant's undo takes back exactly its last call, a streamed call being a call of its own:
// alone in the turn, or after a tempo change of the same turn.
TEST_F(AIUndoAuthors, TheRepliesUndoTakesBackExactlyItsLastStreamedCall) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> calls = {
        {"addNotes", TwoAuthors::noteCall("Piano", {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62)})},
        {"writeCC", R"({"track":"Piano","controller":11,"events":[{"tick":0,"value":10},{"tick":240,"value":11}]})"},
        {"setChords", R"({"chords":[{"bar":0,"chord":"Am"},{"bar":1,"chord":"F"}]})"},
    };
    for (const Case& call : calls)
        for (const bool tempoFirst : {false, true}) {
            SCOPED_TRACE(std::string(call.name) + (tempoFirst ? " after a tempo" : ""));
            TwoAuthors f;
            f.arranger->addTrackWithSound("gm-0", "Piano");
            const std::string piano = f.arranger->arrangement().tracks[0].id.string();
            f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 40, 90)});
            f.arranger->undoStack().reset();
            f.openReply();
            if (tempoFirst) f.tool("setTempo", {{"tempo", 140}});
            const Doc before = f.fineDoc();
            f.streamText("c1", call.name, call.text);
            ASSERT_NE(f.fineDoc(), before);
            EXPECT_EQ(f.tool("undo", Json::object()), replyUndoDone);
            EXPECT_EQ(f.fineDoc(), before) << "exactly the streamed call, nothing before it";
            f.endReply();
        }
}

// A streamed controller or chord call that writes what is there changes nothing: it is not listed
// among the reply's changes, and the agent's redo still waits.
TEST_F(AIUndoAuthors, AnIdenticalStreamedCallIsNotListedAsApplied) {
    for (const std::string name : {"writeCC", "setChords"}) {
        SCOPED_TRACE(name);
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const std::string piano = f.arranger->arrangement().tracks[0].id.string();
        f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 40, 90)});
        const std::string text =
            name == "writeCC"
                ? R"({"track":"Piano","controller":11,"events":[{"tick":0,"value":10},{"tick":240,"value":11}]})"
                : R"({"chords":[{"bar":0,"chord":"Am"},{"bar":1,"chord":"F"}]})";
        f.openReply();
        f.streamText("c0", name, text);
        f.endReply();
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        const Doc before = f.fineDoc();
        f.openReply();
        f.streamText("c1", name, text);
        EXPECT_EQ(f.fineDoc(), before);
        ASSERT_FALSE(f.ctx.appliedCommands.empty());
        EXPECT_TRUE(f.ctx.appliedCommands.back().changedNothing()) << "not listed as applied";
        f.endReply();
        EXPECT_TRUE(f.arranger->canRedo());
    }
}

// While a reply waits (on a question, say) and has changed nothing, the agent's undo of its own
// last step works, as its redo does.
TEST_F(AIUndoAuthors, TheAgentsUndoWorksWhileAnOpenReplyHasChangedNothing) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    f.arranger->undoStack().reset();
    const Doc start = f.doc();
    ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
    f.openReply();
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(f.doc(), start);
    ASSERT_EQ(f.agent(M::redo), std::nullopt);
    EXPECT_EQ(f.doc()["tempo"], std::to_string(70.0));
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    f.tool("setTempo", {{"tempo", 130}});
    EXPECT_EQ(f.agent(M::undo), agentUndoRefusal) << "once the reply changed something, its step is the newest";
    f.endReply();
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(f.doc(), start);
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
}

// The stream makes a placeholder and writes to it in two stretches, an agent's step between them
// (a track of its own); the agent then adds a note to the placeholder, and the stream breaks. The
// placeholder stays in every state after the write that made it, so no step but the reply's makes
// it: the agent's own step still makes only its track.
TEST_F(AIUndoAuthors, APlaceholderTheAgentKeptStaysInEveryStateAfterTheWriteThatMadeIt) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    f.arranger->undoStack().reset();
    f.openReply();
    f.streamText("t1", "addCustomTrack", R"({"name":"Strings","program":48})", false, 18);
    const std::string text = TwoAuthors::noteCall(
        "Strings", {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62), TwoAuthors::note(960, 64)});
    const size_t first = text.find("},{") + 2;
    f.streamText("n1", "addNotes", text, false, first);
    ASSERT_EQ(f.session->streaming.provisionalTrackIDs.size(), 1u);
    const std::string id = f.session->streaming.provisionalTrackIDs.begin()->second;
    ASSERT_EQ(f.agent(M::createTrack, Value::object({{"name", Value::string("Agent")}})), std::nullopt);
    f.streamText("n1", "addNotes", text, false, text.find("},{", first) + 2);
    ASSERT_EQ(
        f.agent(M::addNotes, Value::object({{"track", Value::string(id)},
                                            {"notes", Value::array({Value::object({{"tick", Value::number(3840)},
                                                                                   {"note", Value::number(72)}})})}})),
        std::nullopt);
    f.session->beginModelRequest();
    ASSERT_NE(trackByID(f.arranger->arrangement(), id), nullptr) << "the agent's note keeps the placeholder";
    f.endReply();
    // Undone one by one: the agent's note, its track, then the reply's step with the placeholder.
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_NE(trackByID(f.arranger->arrangement(), id), nullptr);
    EXPECT_NE(trackNamed(f.arranger->arrangement(), "Agent"), nullptr);
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_NE(trackByID(f.arranger->arrangement(), id), nullptr) << "the agent's step made only its own track";
    EXPECT_EQ(trackNamed(f.arranger->arrangement(), "Agent"), nullptr);
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(trackByID(f.arranger->arrangement(), id), nullptr);
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
}

// A held controller call writes in two stretches; between them the agent moves a note of its own
// into another block. The stream breaks: no step but the agent's moves the note, so its undo puts
// it back and nothing is left to undo.
TEST_F(AIUndoAuthors, ANoteTheAgentMovedBetweenTwoStretchesOfAStreamIsOnlyTheAgentsStep) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    const std::string piano = f.arranger->arrangement().tracks[0].id.string();
    f.arranger->addNotes(piano, {NoteEditor::NoteInput(120, 120, 60, 90)});
    f.arranger->undoStack().reset();
    const std::string id = f.arranger->arrangement().tracks[0].blocks[0].notes[0].id.string();
    f.openReply();
    const std::string text = R"({"track":"Piano","controller":11,"mode":"replace","events":[{"tick":150,"value":20},)"
                             R"({"tick":160,"value":30},{"tick":170,"value":40}]})";
    const size_t first = text.find("},{") + 2;
    f.streamText("c1", "writeCC", text, false, first);
    ASSERT_EQ(f.agent(M::updateNotes, Value::object({{"track", Value::string(piano)},
                                                     {"ids", Value::array({Value::string(id)})},
                                                     {"set", Value::object({{"tick", Value::number(2280)}})}})),
              std::nullopt);
    ASSERT_EQ(f.doc()["notes:Piano"], "2400-60 ");
    f.streamText("c1", "writeCC", text, false, text.find("},{", first) + 2);
    f.session->beginModelRequest();
    EXPECT_EQ(f.doc()["notes:Piano"], "2400-60 ");
    EXPECT_EQ(f.doc()["cc:Piano"], "");
    f.endReply();
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(f.doc()["notes:Piano"], "120-60 ");
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
}

// A version the agent saved of a placeholder while the stream held: versions stand outside the
// history, so the placeholder goes with the broken stream as it would without it, and no step is
// left that changes nothing.
TEST_F(AIUndoAuthors, AVersionSavedOfAPlaceholderKeepsItNoMoreThanNothingWould) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    f.arranger->undoStack().reset();
    const Doc start = f.doc();
    f.openReply();
    f.streamText("t1", "addCustomTrack", R"({"name":"Strings","program":48})", false, 18);
    const std::string text = TwoAuthors::noteCall("Strings", {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62)});
    f.streamText("n1", "addNotes", text, false, text.find("},{") + 2);
    ASSERT_EQ(f.session->streaming.provisionalTrackIDs.size(), 1u);
    const std::string id = f.session->streaming.provisionalTrackIDs.begin()->second;
    ASSERT_EQ(
        f.agent(M::createTrackVersion, Value::object({{"track", Value::string(id)}, {"name", Value::string("V1")}})),
        std::nullopt);
    f.session->beginModelRequest();
    EXPECT_EQ(trackByID(f.arranger->arrangement(), id), nullptr);
    EXPECT_EQ(f.doc(), start);
    f.endReply();
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
    EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
}

// A placeholder the agent emptied of the stream's only note, beside an agent's edit elsewhere, and
// the stream breaks: whether the track stays or goes, it does so in every step, and the agent's
// later step still undoes exactly its own note.
TEST_F(AIUndoAuthors, AnAgentsStepBesideAnEmptiedPlaceholderUndoesExactlyItsOwnEdit) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    const std::string piano = f.arranger->arrangement().tracks[0].id.string();
    f.arranger->undoStack().reset();
    f.openReply();
    f.streamText("t1", "addCustomTrack", R"({"name":"Strings","program":48})", false, 18);
    const std::string text = TwoAuthors::noteCall("Strings", {TwoAuthors::note(0, 60), TwoAuthors::note(480, 62)});
    f.streamText("n1", "addNotes", text, false, text.find("},{") + 2);
    ASSERT_EQ(f.session->streaming.provisionalTrackIDs.size(), 1u);
    const std::string id = f.session->streaming.provisionalTrackIDs.begin()->second;
    const Track* placeholder = trackByID(f.arranger->arrangement(), id);
    ASSERT_NE(placeholder, nullptr);
    ASSERT_EQ(placeholder->blocks.size(), 1u);
    ASSERT_EQ(placeholder->blocks[0].notes.size(), 1u);
    const std::string note = placeholder->blocks[0].notes[0].id.string();
    ASSERT_EQ(f.agent(M::deleteNotes,
                      Value::object({{"track", Value::string(id)}, {"ids", Value::array({Value::string(note)})}})),
              std::nullopt);
    ASSERT_EQ(
        f.agent(M::addNotes, Value::object({{"track", Value::string(piano)},
                                            {"notes", Value::array({Value::object({{"tick", Value::number(1920)},
                                                                                   {"note", Value::number(50)}})})}})),
        std::nullopt);
    const std::string agents = "n:Piano:" + trackByID(f.arranger->arrangement(), piano)->blocks[0].notes[0].id.string();
    f.session->beginModelRequest();
    const Doc broken = f.fineDoc();
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_EQ(changedKeys(broken, f.fineDoc()), agents)
        << "the undo takes the agent's note, and the tracks as they are";
    // Every step left changes what it changed before: no step of the agent's makes or removes the
    // placeholder.
    for (size_t i = 0; i < f.arranger->undoStack().depth(); ++i) {
        const Arrangement& from = f.arranger->undoStack().snapshotAt(i);
        const Arrangement& to = i + 1 == f.arranger->undoStack().depth() ? f.arranger->arrangement()
                                                                         : f.arranger->undoStack().snapshotAt(i + 1);
        if (f.arranger->authorOf(f.arranger->undoStack().serialAt(i)) != Arranger::StepAuthor::turn) {
            EXPECT_EQ(trackByID(from, id) != nullptr, trackByID(to, id) != nullptr) << "step " << i;
        }
    }
}

// The reply streams a call and holds after its first element, or after its last one before the
// closing brackets; the agent adds a marker; the call completes, so the agent's step cuts through
// it. The reply's undo then takes back the whole call and nothing of the agent's; once the reply
// ends, no redo brings back any of it.
TEST_F(AIUndoAuthors, TheRepliesUndoTakesBackTheWholeCallAnAgentsStepCutThrough) {
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> calls = {
        {"writeCC",
         R"({"track":"Piano","controller":11,"events":[{"tick":480,"value":12},{"tick":3840,"value":100}]})"},
        {"addNotes", TwoAuthors::noteCall("Piano", {TwoAuthors::note(480, 60), TwoAuthors::note(3840, 62)})},
    };
    // A call that fails between the two leaves the reply's last call as it was.
    for (const bool failingCallBetween : {false, true})
        for (const bool afterLastElement : {false, true})
            for (const Case& call : calls) {
                SCOPED_TRACE(std::string(call.name) + (failingCallBetween ? ", a failing call between" : "") +
                             (afterLastElement ? ", the agent's step before the closing brackets" : ""));
                TwoAuthors f;
                f.arranger->addTrackWithSound("gm-0", "Piano");
                const std::string piano = f.arranger->arrangement().tracks[0].id.string();
                f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 7680, 40, 90)});
                f.arranger->undoStack().reset();
                const Doc start = f.fineDoc();
                f.openReply();
                f.streamText("c1", call.name, call.text, false,
                             afterLastElement ? call.text.rfind("}]") + 1 : call.text.find("},{") + 1);
                ASSERT_NE(f.fineDoc(), start);
                ASSERT_EQ(
                    f.agent(M::addMarker, Value::object({{"bar", Value::number(6)}, {"name", Value::string("K")}})),
                    std::nullopt);
                f.streamText("c1", call.name, call.text);
                if (failingCallBetween) {
                    const std::string failed = f.tool("muteTrack", Json{{"track", "No Such Track"}, {"muted", true}});
                    EXPECT_EQ(failed.rfind("已执行", 0), std::string::npos) << failed;
                }
                EXPECT_EQ(f.tool("undo", Json::object()), replyUndoDone);
                EXPECT_EQ(f.fineDoc(), start) << "the whole call goes, the marker (not in the view) stays";
                EXPECT_EQ(f.arranger->arrangement().markers.size(), 1u);
                f.endReply();
                EXPECT_FALSE(f.arranger->canRedo()) << "no redo brings back what the reply undid";
                EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
                EXPECT_EQ(f.fineDoc(), start);
                ASSERT_EQ(f.agent(M::undo), std::nullopt);
                EXPECT_TRUE(f.arranger->arrangement().markers.empty());
                EXPECT_EQ(f.fineDoc(), start);
                EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
            }
}

// The reply streams notes A, B and C, with the agent's marker after A or with no step of the
// agent's in the call; before the reply's undo of that call runs, the agent sets the tempo and
// undoes it. The reply's undo takes back the whole call; once the reply ends, the agent's redo
// sets the tempo and brings back none of the notes, and its undo takes exactly the tempo back.
TEST_F(AIUndoAuthors, TheAgentsRedoAroundTheRepliesUndoRedoesOnlyItsOwnEdit) {
    for (const bool markerAfterFirst : {true, false}) {
        SCOPED_TRACE(markerAfterFirst ? "the agent's marker after A" : "no step of the agent's in the call");
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const Doc start = f.fineDoc();
        f.openReply();
        const std::string text = TwoAuthors::noteCall(
            "Piano", {TwoAuthors::note(480, 60), TwoAuthors::note(1920, 62), TwoAuthors::note(3840, 64)});
        f.streamText("c1", "addNotes", text, false, text.find("},{") + 1);
        if (markerAfterFirst) {
            ASSERT_EQ(f.agent(M::addMarker, Value::object({{"bar", Value::number(6)}, {"name", Value::string("K")}})),
                      std::nullopt);
        }
        f.streamText("c1", "addNotes", text);
        ASSERT_EQ(f.doc()["notes:Piano"], "1920-62 3840-64 480-60 ");
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(70)}})), std::nullopt);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        ASSERT_EQ(f.tool("undo", Json::object()), replyUndoDone);
        ASSERT_EQ(f.fineDoc(), start) << "the reply's undo takes back the whole call";
        f.endReply();
        ASSERT_EQ(f.agent(M::redo), std::nullopt) << "the redo the agent left while the reply was open stays";
        Doc withTempo = start;
        withTempo["tempo"] = std::to_string(70.0);
        EXPECT_EQ(f.fineDoc(), withTempo) << "the agent's redo sets the tempo and brings back none of the notes";
        EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        EXPECT_EQ(f.fineDoc(), start);
        if (markerAfterFirst) {
            ASSERT_EQ(f.agent(M::undo), std::nullopt);
            EXPECT_TRUE(f.arranger->arrangement().markers.empty());
        }
        EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
        EXPECT_EQ(f.fineDoc(), start);
    }
}

// The agent deletes a note a held stream wrote; the stream breaks off, and the take-back keeps the
// agent's step, which the agent was told of, though it now changes nothing. The agent undoes it
// while the reply is open; the reply then changes nothing in the end, now and then by running a
// call and undoing it. The step the agent left on the redo side waits there as it did.
TEST_F(AIUndoAuthors, AKeptStepTheAgentUndidWaitsPastAReplyThatUndidItsOwnCall) {
    for (const bool replyRunsAndUndoes : {false, true}) {
        SCOPED_TRACE(replyRunsAndUndoes ? "the reply runs a call and undoes it" : "the reply changes nothing");
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        const std::string piano = f.arranger->arrangement().tracks[0].id.string();
        f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 40, 90)});
        f.arranger->undoStack().reset();
        const Doc start = f.fineDoc();
        f.openReply();
        const std::string text = TwoAuthors::noteCall("Piano", {TwoAuthors::note(480, 60), TwoAuthors::note(960, 62)});
        f.streamText("h1", "addNotes", text, false, text.find("},{") + 1);
        std::string streamed;
        for (const Block& block : f.arranger->arrangement().tracks[0].blocks)
            for (const MIDINote& note : block.notes)
                if (note.startTick == 480) streamed = note.id.string();
        ASSERT_FALSE(streamed.empty());
        ASSERT_EQ(f.agent(M::deleteNotes, Value::object({{"track", Value::string(piano)},
                                                         {"ids", Value::array({Value::string(streamed)})}})),
                  std::nullopt);
        f.session->beginModelRequest();
        ASSERT_EQ(f.fineDoc(), start);
        ASSERT_EQ(f.agent(M::undo), std::nullopt);
        ASSERT_TRUE(f.arranger->canRedo());
        if (replyRunsAndUndoes) {
            f.streamText(
                "c1", "writeCC",
                R"({"track":"Piano","controller":11,"events":[{"tick":0,"value":10},{"tick":240,"value":11}]})");
            ASSERT_NE(f.fineDoc(), start);
            ASSERT_EQ(f.tool("undo", Json::object()), replyUndoDone);
            ASSERT_EQ(f.fineDoc(), start);
        }
        f.endReply();
        EXPECT_EQ(f.fineDoc(), start);
        EXPECT_TRUE(f.arranger->canRedo()) << "the redo the agent left while the reply was open stays";
        EXPECT_EQ(f.agent(M::redo), std::nullopt);
        EXPECT_EQ(f.fineDoc(), start);
        EXPECT_EQ(f.agent(M::redo), "Nothing to redo.");
    }
}

// The agent mutes a block that a held stream made; the stream breaks off. The block's mute is the
// agent's, as an edit of a streamed note is: the block stays muted (emptied of the stream's
// notes) and the agent's step stays, its undo taking exactly that block back out.
TEST_F(AIUndoAuthors, ABlockTheAgentMutedInAHeldStreamStaysWithItsStep) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    const std::string piano = f.arranger->arrangement().tracks[0].id.string();
    f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 40, 90)});
    f.arranger->undoStack().reset();
    const auto blocks = [&] { return f.arranger->arrangement().tracks[0].blocks; };
    ASSERT_EQ(blocks().size(), 1u);
    f.openReply();
    const std::string text = TwoAuthors::noteCall("Piano", {TwoAuthors::note(7680, 60), TwoAuthors::note(7800, 62)});
    f.streamText("s1", "addNotes", text, false, text.find("},{") + 1);
    ASSERT_EQ(blocks().size(), 2u) << "the stream made a block of its own";
    const UUID made = blocks()[1].id;
    ASSERT_EQ(f.agent(M::setBlockMute,
                      Value::object(
                          {{"track", Value::string(piano)}, {"bar", Value::number(4)}, {"muted", Value::bool_(true)}})),
              std::nullopt);
    f.session->beginModelRequest();
    f.endReply();
    ASSERT_EQ(blocks().size(), 2u) << "the muted block stays";
    EXPECT_EQ(blocks()[1].id, made);
    EXPECT_TRUE(blocks()[1].isMuted);
    EXPECT_TRUE(blocks()[1].notes.empty()) << "the stream's notes go";
    ASSERT_EQ(f.agent(M::undo), std::nullopt) << "the agent's step stays";
    EXPECT_EQ(blocks().size(), 1u);
    EXPECT_EQ(f.agent(M::undo), "Nothing to undo.");
}

// The agent edits a note of a block a held stream made and mutes that block, then undoes the mute;
// the stream breaks off. The edited note keeps the block, so the undone mute is still a change of
// the agent's own: its redo waits and mutes the block again.
TEST_F(AIUndoAuthors, AnUndoneMuteOfABlockAStillAppliedEditKeepsWaitsToBeRedone) {
    TwoAuthors f;
    f.arranger->addTrackWithSound("gm-0", "Piano");
    const std::string piano = f.arranger->arrangement().tracks[0].id.string();
    f.arranger->addNotes(piano, {NoteEditor::NoteInput(0, 120, 40, 90)});
    f.arranger->undoStack().reset();
    const auto blocks = [&] { return f.arranger->arrangement().tracks[0].blocks; };
    f.openReply();
    const std::string text = TwoAuthors::noteCall("Piano", {TwoAuthors::note(7680, 60), TwoAuthors::note(7800, 62)});
    f.streamText("s1", "addNotes", text, false, text.find("},{") + 1);
    ASSERT_EQ(blocks().size(), 2u) << "the stream made a block of its own";
    ASSERT_FALSE(blocks()[1].notes.empty());
    const std::string edited = blocks()[1].notes[0].id.string();
    ASSERT_EQ(f.agent(M::updateNotes, Value::object({{"track", Value::string(piano)},
                                                     {"ids", Value::array({Value::string(edited)})},
                                                     {"set", Value::object({{"velocity", Value::number(17)}})}})),
              std::nullopt);
    ASSERT_EQ(f.agent(M::setBlockMute,
                      Value::object(
                          {{"track", Value::string(piano)}, {"bar", Value::number(4)}, {"muted", Value::bool_(true)}})),
              std::nullopt);
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    f.session->beginModelRequest();
    f.endReply();
    ASSERT_EQ(blocks().size(), 2u) << "the edited note keeps its block";
    ASSERT_EQ(blocks()[1].notes.size(), 1u);
    EXPECT_EQ(blocks()[1].notes[0].id.string(), edited);
    EXPECT_FALSE(blocks()[1].isMuted);
    ASSERT_TRUE(f.arranger->canRedo()) << "the mute is the agent's own change";
    ASSERT_EQ(f.agent(M::redo), std::nullopt);
    EXPECT_TRUE(blocks()[1].isMuted);
    ASSERT_EQ(f.agent(M::undo), std::nullopt);
    EXPECT_FALSE(blocks()[1].isMuted);
    EXPECT_EQ(blocks()[1].notes.size(), 1u);
}

// --- The property over random interleavings ----------------------------------------------------

// A key's value before and after a step; absent is a key that did not exist.
struct Change {
    std::optional<std::string> before, after;
};
using Delta = std::map<std::string, Change>;

Delta diff(const Doc& from, const Doc& to) {
    Delta delta;
    for (const auto& [key, value] : from) {
        const auto other = to.find(key);
        if (other == to.end()) delta[key] = {value, std::nullopt};
        else if (other->second != value) delta[key] = {value, other->second};
    }
    for (const auto& [key, value] : to)
        if (!from.count(key)) delta[key] = {std::nullopt, value};
    return delta;
}

// Who wrote each CC11 value and chord slot last, by the identifier its writer drew, under the keys
// of `fineDocOf`.
Doc writerMarksOf(const Arrangement& a) {
    Doc doc;
    for (const Track& track : a.tracks)
        for (const Block& block : track.blocks)
            for (const MIDICCEvent& event : block.ccEvents)
                if (event.controller == 11)
                    doc["c:" + track.customName.value_or(track.id.string()) + ":" +
                        std::to_string(int64_t(block.startTick) + event.startTick)] += event.id.string();
    for (const ChordSlot& slot : a.chords) doc["chord:" + std::to_string(int64_t(slot.startTick))] = slot.id.string();
    return doc;
}

// Keys of the elements judged by who wrote them last.
bool byProvenance(const std::string& key) {
    return key.rfind("c:", 0) == 0 || key.rfind("chord:", 0) == 0 || key.rfind("n:", 0) == 0;
}

// The element a key names: a note by its identifier alone, whatever its track is called.
std::string elementOf(const std::string& key) {
    return key.rfind("n:", 0) == 0 ? "n:" + key.substr(key.rfind(':') + 1) : key;
}

// The track identifier a "t:" value holds, and the name of the track with that identifier.
std::string trackIDOf(const std::string& value) { return value.substr(0, value.find(' ')); }
std::optional<std::string> nameOfTrack(const Doc& doc, const std::string& id) {
    for (auto key = doc.lower_bound("t:"); key != doc.end() && key->first.rfind("t:", 0) == 0; ++key)
        if (trackIDOf(key->second) == id) return key->first.substr(2);
    return std::nullopt;
}

// The controller values and chord slots an edit from `from` to `to` wrote: changed, or written
// again as they were; the notes too: one that came or went or whose value changed
// (a note only moved into another block at the same place is not written, nor one whose track
// was renamed or deleted). And "T:id" for each track the edit changed and kept: its name, whether
// it is muted, a note on it, or a controller value it wrote there.
std::set<std::string> elementsWritten(const Arrangement& from, const Arrangement& to) {
    std::set<std::string> wrote;
    const Doc was = fineDocOf(from), is = fineDocOf(to);
    for (const Delta& delta : {diff(was, is), diff(writerMarksOf(from), writerMarksOf(to))})
        for (const auto& [key, change] : delta)
            if (key.rfind("c:", 0) == 0 || key.rfind("chord:", 0) == 0) wrote.insert(key);
    // Notes by identifier, where the track holding them is in both.
    const auto notesOf = [](const Doc& doc, const Doc& other) {
        Doc byID;
        for (auto key = doc.lower_bound("n:"); key != doc.end() && key->first.rfind("n:", 0) == 0; ++key) {
            const auto track = doc.find("t:" + trackOfKey(key->first));
            if (track != doc.end() && nameOfTrack(other, trackIDOf(track->second)))
                byID[elementOf(key->first)] = trackIDOf(track->second) + " " + key->second;
        }
        return byID;
    };
    const Doc notesWere = notesOf(was, is), notesAre = notesOf(is, was);
    for (const auto& [key, change] : diff(notesWere, notesAre)) {
        wrote.insert(key);
        wrote.insert("T:" + trackIDOf(change.after.value_or(change.before.value_or(""))));
    }
    const Delta changed = diff(was, is);
    for (auto key = is.lower_bound("t:"); key != is.end() && key->first.rfind("t:", 0) == 0; ++key) {
        const std::string id = trackIDOf(key->second);
        const std::optional<std::string> name = nameOfTrack(was, id);
        if (!name) continue;
        if (*name != key->first.substr(2) || was.at("t:" + *name) != key->second) wrote.insert("T:" + id);
    }
    // A block it muted or unmuted on a track it kept.
    for (const Track& track : to.tracks)
        if (const Track* was = trackByID(from, track.id.string())) {
            std::map<UUID, bool> muted;
            for (const Block& block : was->blocks) muted[block.id] = block.isMuted;
            for (const Block& block : track.blocks)
                if (const auto found = muted.find(block.id); found != muted.end() && found->second != block.isMuted)
                    wrote.insert("T:" + track.id.string());
        }
    // A controller value it wrote on a track it kept.
    for (const auto& [key, change] : changed)
        if (key.rfind("c:", 0) == 0 && change.after)
            if (const auto track = is.find("t:" + trackOfKey(key));
                track != is.end() && nameOfTrack(was, trackIDOf(track->second)))
                wrote.insert("T:" + trackIDOf(track->second));
    return wrote;
}

// `later` after `into`; a key that ends where it began drops out.
void compose(Delta& into, const Delta& later) {
    for (const auto& [key, change] : later) {
        const auto found = into.find(key);
        if (found == into.end()) {
            into[key] = change;
            continue;
        }
        found->second.after = change.after;
        if (found->second.before == found->second.after) into.erase(found);
    }
}

Doc apply(Doc doc, const Delta& delta, bool forward) {
    for (const auto& [key, change] : delta) {
        const std::optional<std::string>& value = forward ? change.after : change.before;
        if (value) doc[key] = *value;
        else doc.erase(key);
    }
    return doc;
}

// What a streamed call wrote in one report, and when (on the model's clock).
struct Write {
    int64_t at = 0;
    Delta delta;
    // The tracks by name as they were called when it wrote: their identifiers.
    std::map<std::string, std::string> trackIDs = {};
};

// A track out of a document: its name, identifier and everything on it.
void dropTrack(Doc& doc, const std::string& name) {
    doc.erase("t:" + name);
    for (const char* kind : {"n:", "c:"}) {
        const std::string prefix = kind + name + ":";
        for (auto key = doc.lower_bound(prefix); key != doc.end() && key->first.rfind(prefix, 0) == 0;)
            key = doc.erase(key);
    }
    std::string& names = doc["tracks"];
    const size_t at = ("," + names).find("," + name + ",");
    if (at != std::string::npos) names.erase(at, name.size() + 1);
}

// The expected history: each step with its author and exactly the edits it holds.
struct Model {
    enum class Who { agent, reply, opening, earlier };
    struct Step {
        Who who;
        Delta delta;
        // Pushed by a streamed write of the current model request, with the redo side its push
        // cleared while the reply was open.
        bool streamed = false;
        std::vector<Step> clearedRedo;
        // When the snapshot the step keeps was taken: on the undo side the document before it, on
        // the redo side the document after it.
        int64_t takenAt = 0;
        // The controller values and chord slots an agent's step wrote, whatever their values: a
        // changed value, or the same written again (a fresh identifier).
        std::set<std::string> wrote = {};
        // It changes what the model does not follow (a placeholder made the track it stood for).
        bool hidden = false;
        // For a block it muted, the notes the block held: the block stands while one of them does,
        // and so does the mute.
        std::set<std::string> mutedBlockNotes = {};
        // When it was pushed; an undo and redo of it move it, they do not push it again.
        int64_t pushedAt = 0;
        // A take-back kept it for what it wrote of the writes it took back, also where it now
        // changes nothing: its author was told of it, so it stays on whichever side it is moved to.
        bool kept = false;
    };
    std::vector<Step> undo, redo;
    bool replyOpen = false;
    // Grows with every snapshot taken and every streamed write.
    int64_t clock = 0;

    bool topIsReplys() const {
        return replyOpen && !undo.empty() && (undo.back().who == Who::reply || undo.back().who == Who::opening);
    }
    void push(Who who, const Delta& delta, bool streamed = false, std::set<std::string> wrote = {}) {
        Step step{who, delta, streamed, {}, ++clock, std::move(wrote)};
        step.pushedAt = step.takenAt;
        // A reply's opening is its anchor, not an edit: a redo that waited still waits.
        if (who == Who::opening) {
            undo.push_back(std::move(step));
            return;
        }
        if (replyOpen && who != Who::agent) step.clearedRedo = redo;
        undo.push_back(std::move(step));
        redo.clear();
    }
    // An undo (or redo) that succeeded: the step goes to the other side with a snapshot taken now.
    void move(bool forward, Doc& document) {
        auto& from = forward ? redo : undo;
        Step step = std::move(from.back());
        from.pop_back();
        document = apply(document, step.delta, forward);
        step.takenAt = ++clock;
        (forward ? undo : redo).push_back(std::move(step));
    }
    // The agent's undo while the reply's newest step is its opening and has changed nothing: the
    // step under the opening goes to the redo side, the opening stays on top.
    bool undoPassesOpening() const {
        return replyOpen && undo.size() >= 2 && undo.back().who == Who::opening && undo.back().delta.empty() &&
               undo[undo.size() - 2].who != Who::reply && undo[undo.size() - 2].who != Who::opening;
    }
    void movePastOpening(Doc& document) {
        Step opening = std::move(undo.back());
        undo.pop_back();
        move(false, document);
        opening.takenAt = ++clock;
        undo.push_back(std::move(opening));
    }
    // A reply's store that pushed no step of its own: nothing when it changed nothing (the edit
    // stamp aside); else it joins the reply's newest step when nothing waits to be redone, or is
    // a step of its own.
    void replyStore(const Delta& delta, bool streamed) {
        if (delta.empty()) return;
        if (topIsReplys() && redo.empty()) compose(undo.back().delta, delta);
        else push(Who::reply, delta, streamed);
    }
    // A new model request takes back what the previous request's calls that never ran wrote
    // while streaming (`writes`, oldest first): out of the document and out of every snapshot
    // taken after the write began, never out of one taken before it. A step a streamed write
    // pushed goes when that leaves it empty, from the newest down, and the newest one gives back
    // the redo side its push cleared when nothing waits to be redone; another author's step that
    // it leaves empty goes too, on either side.
    void newRequest(const std::vector<Write>& writes, Doc& document) {
        if (writes.empty()) {
            for (Step& step : undo) step.streamed = false;
            return;
        }
        constexpr int64_t live = INT64_MAX;
        // Every state history holds, with when it was taken: the undo side's from the document
        // down, the redo side's from the document up, and each cleared redo side's from the state
        // its push found.
        struct State {
            Doc doc;
            int64_t takenAt;
        };
        const auto statesOf = [&](const std::vector<Step>& side, bool redoSide, const Doc& top) {
            std::vector<State> states(side.size() + 1);
            states[side.size()] = {top, live};
            for (size_t i = side.size(); i-- > 0;)
                states[i] = {apply(states[i + 1].doc, side[i].delta, redoSide), side[i].takenAt};
            return states;
        };
        std::vector<State> undoStates = statesOf(undo, false, document);
        std::vector<State> redoStates = statesOf(redo, true, document);
        struct Cleared {
            size_t step;
            std::vector<State> states;
        };
        std::vector<Cleared> cleared;
        for (size_t i = 0; i < undo.size(); ++i)
            if (undo[i].streamed && !undo[i].clearedRedo.empty())
                cleared.push_back({i, statesOf(undo[i].clearedRedo, true, undoStates[i].doc)});
        // The same for a step the reply undid since, from the state before it.
        struct ClearedOnRedo {
            size_t step;
            std::vector<State> states;
        };
        std::vector<ClearedOnRedo> clearedOnRedo;
        for (size_t i = 0; i < redo.size(); ++i)
            if (redo[i].streamed && !redo[i].clearedRedo.empty())
                clearedOnRedo.push_back({i, statesOf(redo[i].clearedRedo, true, redoStates[i + 1].doc)});
        // By each element's value before the first write that touched it and after the last, so
        // that an element another author changed or removed since keeps what they left, also when
        // an earlier write had left it so.
        // By provenance: a controller value or chord slot that a later step of the agent's wrote,
        // still applied where the state stands (or undone, leading to it), keeps its value there.
        // A note the write made is kept alive by no undone step of the agent's.
        const auto agentWroteSince = [&](const std::string& key, int64_t at, size_t undoBelow, size_t redoFrom) {
            for (size_t j = 0; j < undoBelow; ++j)
                if (undo[j].who == Who::agent && undo[j].takenAt > at && undo[j].wrote.count(elementOf(key)))
                    return true;
            if (key.rfind("n:", 0) == 0) return false;
            for (size_t k = redoFrom; k < redo.size(); ++k)
                if (redo[k].who == Who::agent && redo[k].wrote.count(key)) return true;
            return false;
        };
        std::set<size_t> keeping;  // the agent's undo steps that keep something alive
        for (size_t j = 0; j < undo.size(); ++j) {
            if (undo[j].who != Who::agent) continue;
            for (const Write& write : writes)
                if (write.at < undo[j].takenAt)
                    for (const auto& [key, change] : write.delta)
                        if (undo[j].wrote.count(elementOf(key))) keeping.insert(j);
        }
        // The tracks the writes made (placeholders for track calls still streaming), with when:
        // one that a later step of the agent's still applied changed stays in every state that
        // holds it, emptied of what the writes put in it; else it goes from every state, undone
        // edits of it or not.
        std::map<std::string, std::string> trackIDs;
        std::vector<std::pair<std::string, int64_t>> madeTracks;
        for (const Write& write : writes) {
            for (const auto& [name, id] : write.trackIDs) trackIDs[name] = id;
            for (const auto& [key, change] : write.delta)
                if (key.rfind("t:", 0) == 0 && !change.before && change.after)
                    madeTracks.push_back({trackIDOf(*change.after), write.at});
        }
        const auto keptAlive = [&](const std::string& id, int64_t at) {
            return std::any_of(undo.begin(), undo.end(), [&](const Step& step) {
                return step.who == Who::agent && step.takenAt > at && step.wrote.count("T:" + id);
            });
        };
        const auto revise = [&](State& state, size_t undoBelow, size_t redoFrom) {
            Delta net;
            std::map<std::string, int64_t> lastAt;
            for (const Write& write : writes)
                if (write.at < state.takenAt) {
                    compose(net, write.delta);
                    for (const auto& [key, change] : write.delta) lastAt[key] = write.at;
                }
            {
                for (const auto& [written, change] : net) {
                    if (written == "tracks" || written.rfind("t:", 0) == 0) continue;
                    // Under the name its track has in this state.
                    std::string key = written;
                    if (isItemKey(written))
                        if (const auto id = trackIDs.find(trackOfKey(written)); id != trackIDs.end())
                            if (const auto name = nameOfTrack(state.doc, id->second))
                                key = written.substr(0, 2) + *name + written.substr(written.rfind(':'));
                    if (byProvenance(key) && agentWroteSince(key, lastAt[written], undoBelow, redoFrom)) continue;
                    if (isItemKey(key)) {
                        // A note the write made goes, whatever else was done to it since; a
                        // controller value it wrote stays where someone else wrote the tick since.
                        // What it removed comes back unless its track was deleted since.
                        if (!change.before && key.rfind("n:", 0) == 0) {
                            state.doc.erase(key);
                            continue;
                        }
                        if (!change.after && !holdsTrack(state.doc, trackOfKey(key))) continue;
                    }
                    const auto found = state.doc.find(key);
                    const std::optional<std::string> value = found == state.doc.end()
                                                                 ? std::nullopt
                                                                 : std::optional<std::string>(found->second);
                    if (value != change.after) continue;
                    if (change.before) state.doc[key] = *change.before;
                    else state.doc.erase(key);
                }
            }
            for (const auto& [id, at] : madeTracks)
                if (at < state.takenAt && !keptAlive(id, at))
                    if (const auto name = nameOfTrack(state.doc, id)) dropTrack(state.doc, *name);
        };
        std::vector<bool> undoChanged(undo.size()), redoChanged(redo.size());
        for (size_t i = 0; i < undo.size(); ++i) undoChanged[i] = !undo[i].delta.empty();
        for (size_t i = 0; i < redo.size(); ++i) redoChanged[i] = !redo[i].delta.empty();
        for (size_t i = 0; i < undoStates.size(); ++i) revise(undoStates[i], i, redo.size());
        for (size_t i = 0; i < redoStates.size(); ++i) revise(redoStates[i], undo.size(), i);
        for (Cleared& side : cleared) {
            // Its first state is the undo side's, revised above.
            side.states.back() = undoStates[side.step];
            for (size_t i = 0; i + 1 < side.states.size(); ++i) revise(side.states[i], side.step, redo.size());
            auto& steps = undo[side.step].clearedRedo;
            for (size_t i = 0; i < steps.size(); ++i) steps[i].delta = diff(side.states[i + 1].doc, side.states[i].doc);
        }
        for (ClearedOnRedo& side : clearedOnRedo) {
            side.states.back() = redoStates[side.step + 1];
            for (size_t i = 0; i + 1 < side.states.size(); ++i) revise(side.states[i], undo.size(), side.step);
            auto& steps = redo[side.step].clearedRedo;
            for (size_t i = 0; i < steps.size(); ++i) steps[i].delta = diff(side.states[i + 1].doc, side.states[i].doc);
        }
        document = undoStates.back().doc;
        for (size_t i = 0; i < undo.size(); ++i) undo[i].delta = diff(undoStates[i].doc, undoStates[i + 1].doc);
        redoStates.back().doc = document;
        for (size_t i = 0; i < redo.size(); ++i) redo[i].delta = diff(redoStates[i + 1].doc, redoStates[i].doc);
        const auto anothers = [](Who who) { return who == Who::agent || who == Who::earlier; };
        // A block mute the step brings back where a still-applied step kept a note of the block.
        const auto mutesBlockLeft = [&](size_t i) {
            for (const auto& [key, value] : redoStates[i].doc)
                if (key.rfind("n:", 0) == 0 && redo[i].mutedBlockNotes.count(key.substr(key.rfind(':') + 1)))
                    return true;
            return false;
        };
        for (size_t i = redo.size(); i-- > 0;)
            if (redo[i].delta.empty() && !mutesBlockLeft(i) &&
                (redo[i].streamed || ((redoChanged[i] || redo[i].hidden) && anothers(redo[i].who))))
                redo.erase(redo.begin() + std::ptrdiff_t(i));
        for (const size_t i : keeping) undo[i].kept = true;
        for (size_t i = undo.size(); i-- > 0;) {
            if (!undo[i].delta.empty() || keeping.count(i)) continue;
            if (!undo[i].streamed && !(undoChanged[i] && anothers(undo[i].who))) continue;
            const bool newest = i + 1 == undo.size();
            Step dropped = std::move(undo[i]);
            undo.erase(undo.begin() + std::ptrdiff_t(i));
            if (newest && dropped.streamed && redo.empty()) {
                // What the take-back emptied of it goes as on the other sides.
                redo = std::move(dropped.clearedRedo);
                for (size_t j = redo.size(); j-- > 0;)
                    if (redo[j].delta.empty() && anothers(redo[j].who)) redo.erase(redo.begin() + std::ptrdiff_t(j));
            }
        }
        for (Step& step : undo) step.streamed = false;
        for (Step& step : redo) step.streamed = false;
    }
    // Takes the step at `position` out of a redo side (the newest last): each step after it keeps
    // its own edits, from where the removed one's were taken back, and a key that one led back to
    // its value before the removed step drops out of it; its edit of a note the removed step made
    // goes with that note.
    static void takeOutRedo(std::vector<Step>& side, size_t position) {
        Delta gone = side[position].delta;
        side.erase(side.begin() + std::ptrdiff_t(position));
        for (size_t later = position; later-- > 0 && !gone.empty();)
            for (auto key = gone.begin(); key != gone.end();) {
                const auto own = side[later].delta.find(key->first);
                if (own == side[later].delta.end()) {
                    ++key;
                    continue;
                }
                own->second.before = key->second.before;
                const bool noteMade = key->first.rfind("n:", 0) == 0 && !key->second.before;
                if (noteMade || own->second.before == own->second.after) side[later].delta.erase(own);
                key = gone.erase(key);
            }
    }
    // A redo side as it was before the reply's own steps on it were pushed: another author's
    // steps undone after the reply's newest one was pushed stay, each with its own edits; the
    // reply's step they lay on gives way to the side its push cleared when nothing is left under it.
    static std::vector<Step> beforeReplys(std::vector<Step> side) {
        while (!side.empty() && (side.back().who == Who::reply || side.back().who == Who::opening)) {
            if (side.size() > 1) {
                takeOutRedo(side, side.size() - 1);
                continue;
            }
            std::vector<Step> cleared = std::move(side.back().clearedRedo);
            side = std::move(cleared);
        }
        return side;
    }
    // The redo side that a run of the reply's steps (positions `first` to `end`, the newest) that
    // changed nothing leaves: the side before the reply's own undone steps when one is next;
    // with nothing waiting, of the sides its pushes cleared, the newest one that waited from the
    // document as it is now, before the reply's own steps on it.
    std::optional<std::vector<Step>> redoGivenBack(size_t first, size_t end, const Doc& document) const {
        if (!redo.empty())
            return redo.back().who == Who::reply || redo.back().who == Who::opening ? std::optional(beforeReplys(redo))
                                                                                    : std::nullopt;
        Doc at = document;
        for (size_t i = end; i-- > first;) {
            at = apply(at, undo[i].delta, false);
            if (at != document || undo[i].clearedRedo.empty()) continue;
            std::vector<Step> side = beforeReplys(undo[i].clearedRedo);
            if (!side.empty()) return side;
        }
        return std::nullopt;
    }
    // The reply ends: each run of its steps between other authors' steps becomes one step, kept
    // when it changed something. A run that changed nothing on top, with nothing waiting to be
    // redone, gives back the redo side that it found (`redoGivenBack`).
    void fold(const Doc& document) {
        std::vector<Step> folded;
        std::optional<std::vector<Step>> givenBack;
        for (size_t i = 0; i < undo.size();) {
            if (undo[i].who != Who::reply && undo[i].who != Who::opening) {
                folded.push_back(undo[i++]);
                continue;
            }
            const size_t first = i;
            Step run{Who::earlier, {}, false, {}, undo[i].takenAt};
            for (; i < undo.size() && (undo[i].who == Who::reply || undo[i].who == Who::opening); ++i) {
                compose(run.delta, undo[i].delta);
                run.hidden = run.hidden || undo[i].hidden;
            }
            if (!run.delta.empty() || run.hidden) folded.push_back(std::move(run));
            else if (i == undo.size()) givenBack = redoGivenBack(first, i, document);
        }
        undo = std::move(folded);
        if (givenBack) {
            // A step of another author's that the side's revision left empty is no redo; one a
            // take-back kept as it was before the side was cleared waits as it did.
            redo = std::move(*givenBack);
            std::erase_if(redo,
                          [](const Step& step) { return step.who == Who::agent && step.delta.empty() && !step.kept; });
        }
        for (Step& step : undo) step.streamed = false;
        // A step the reply undid itself is nobody's redo.
        std::vector<bool> changed;
        for (const Step& step : redo) changed.push_back(!step.delta.empty());
        for (size_t i = redo.size(); i-- > 0;)
            if (redo[i].who == Who::reply || redo[i].who == Who::opening) {
                takeOutRedo(redo, i);
                changed.erase(changed.begin() + std::ptrdiff_t(i));
            }
        // A step of another author's left with no edit of its own is no redo.
        for (size_t i = redo.size(); i-- > 0;)
            if (changed[i] && redo[i].delta.empty() && redo[i].who != Who::reply && redo[i].who != Who::opening)
                redo.erase(redo.begin() + std::ptrdiff_t(i));
        replyOpen = false;
    }
};

// The first undo or redo step that changes nothing, but for the open replies' own steps (their
// opening snapshot and what they took back wait for the reply's end), described.
// A step the model holds as changing nothing (the agent's step that a take-back left as it was,
// by provenance) is no such step.
std::optional<std::string> emptyStep(const Arranger& arranger, const Model& model) {
    const UndoStack& stack = arranger.undoStack();
    const auto replys = [&](uint64_t serial) {
        const Arranger::StepAuthor author = arranger.authorOf(serial);
        return author == Arranger::StepAuthor::turn || author == Arranger::StepAuthor::turnOpening;
    };
    for (size_t i = 0; i < stack.depth(); ++i) {
        const Arrangement& next = i + 1 == stack.depth() ? arranger.arrangement() : stack.snapshotAt(i + 1);
        if (i < model.undo.size() && model.undo[i].delta.empty()) continue;
        if (!replys(stack.serialAt(i)) && sameContent(stack.snapshotAt(i), next))
            return "undo step " + std::to_string(i + 1) + " of " + std::to_string(stack.depth());
    }
    for (size_t i = 0; i < stack.redoDepth(); ++i) {
        const Arrangement& from = i + 1 == stack.redoDepth() ? arranger.arrangement() : stack.redoSnapshotAt(i + 1);
        if (i < model.redo.size() && model.redo[i].delta.empty()) continue;
        if (!replys(stack.redoSerialAt(i)) && sameContent(from, stack.redoSnapshotAt(i)))
            return "redo step " + std::to_string(stack.redoDepth() - i) + " of " + std::to_string(stack.redoDepth());
    }
    return std::nullopt;
}

// --- Streams held inside a value, and keys given twice ---------------------------------------

// The cuts of a JSON text that leave one of its strings or numbers part-way, between `from` and
// `to` (both excluded): after a string's opening quote up to its closing one, and inside or just
// after a number, whose digits may still go on.
std::vector<size_t> cutsInsideValues(const std::string& text, size_t from, size_t to) {
    std::vector<size_t> cuts;
    const auto add = [&](size_t cut) {
        if (cut > from && cut < to) cuts.push_back(cut);
    };
    const auto numeric = [](char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e'; };
    for (size_t i = 0; i < text.size();) {
        if (text[i] == '"') {
            size_t close = i + 1;
            while (close < text.size() && text[close] != '"') close += text[close] == '\\' ? 2 : 1;
            for (size_t cut = i + 1; cut <= close && cut <= text.size(); ++cut) add(cut);
            i = close + 1;
        } else if ((text[i] >= '0' && text[i] <= '9') || text[i] == '-') {
            size_t end = i + 1;
            while (end < text.size() && numeric(text[end])) ++end;
            for (size_t cut = i + 1; cut <= end; ++cut) add(cut);
            i = end;
        } else {
            ++i;
        }
    }
    return cuts;
}

// Where the text up to `cut` holds its last complete element: just after the last closing brace.
size_t wholeElementsUpTo(const std::string& text, size_t cut) {
    if (cut == 0) return 0;
    const size_t brace = text.rfind('}', cut - 1);
    return brace == std::string::npos ? 0 : brace + 1;
}

// The controller of a held controller call as a model may write it: a number, the number as a
// string (whose "1" is another controller until the second digit comes), a name, or a name that
// begins as another controller's name ("延音" is CC64, "延音选择性" CC66). With the controller it
// names.
std::pair<std::string, int> heldControllerText(int form) {
    switch (form) {
        case 1: return {"\"controller\":\"11\"", 11};
        case 2: return {"\"controller\":\"表情\"", 11};
        case 3: return {"\"controller\":\"延音选择性\"", 66};
        default: return {"\"controller\":11", 11};
    }
}

// Seeded runs of both authors against the model: after every operation the document, the undo
// depth and whether a redo waits are what the model says; at the end every step undoes by exactly
// its own edits, back to the start.
TEST_F(AIUndoAuthors, EveryUndoAndRedoChangesExactlyTheStepItNames) {
    // QARN_UNDO_SEEDS and QARN_UNDO_FIRST_SEED run other seeds than the usual ones.
    const auto fromEnvironment = [](const char* name, uint32_t fallback) {
        const char* text = std::getenv(name);
        return text && *text ? uint32_t(std::strtoul(text, nullptr, 10)) : fallback;
    };
    const uint32_t seeds = fromEnvironment("QARN_UNDO_SEEDS", 1000);
    const uint32_t firstSeed = fromEnvironment("QARN_UNDO_FIRST_SEED", 1);
    constexpr int opsPerSeed = 90;
    // The kinds of operation beside the first twenty-two: an edit that changes nothing, the
    // agent's or the reply's, and the agent's undone edit before the reply changes nothing.
    enum : int { agentNoChange = 22, replyNoChange = 23, agentUndoThenReplyNoChange = 24 };
    for (uint32_t seed = firstSeed; seed < firstSeed + seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
        // The agent's steps around the reply's undo draw from a source of their own, so that the
        // other operations of a seed stay as they were.
        std::mt19937 aroundUndo(seed ^ 0x9E3779B9u);
        auto pickAroundUndo = [&](int n) { return int(aroundUndo() % uint32_t(n)); };
        // Identifiers from the seed too: the run picks notes in the order of their identifiers, so
        // random ones would make a seed's run differ from one time to the next.
        std::mt19937_64 ids(seed);
        UUID::setGeneratorForTesting([&ids] {
            std::array<uint8_t, 16> bytes;
            for (size_t i = 0; i < bytes.size(); i += 8) {
                const uint64_t word = ids();
                for (size_t j = 0; j < 8; ++j) bytes[i + j] = uint8_t(word >> (8 * j));
            }
            bytes[6] = uint8_t((bytes[6] & 0x0F) | 0x40);
            bytes[8] = uint8_t((bytes[8] & 0x3F) | 0x80);
            return UUID(bytes);
        });
        struct RandomIDsAgain {
            ~RandomIDsAgain() { UUID::setGeneratorForTesting(nullptr); }
        } randomIDsAgain;
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const Doc start = f.fineDoc();
        Model model;
        Doc expected = start;
        std::vector<std::string> takes;
        int serial = 0;
        // What each call of the current model request that has not run wrote while streaming.
        std::map<std::string, std::vector<Write>> written;
        // The calls of the open reply whose streamed writes have a step of their own.
        std::set<std::string> callsWithOwnStep;
        // When the step of its own that each such call's stream pushed was pushed.
        std::map<std::string, int64_t> ownStepPushedAt;
        // A call whose stream stopped part-way and may go on, run, or break off: notes, or
        // controller points in replace mode; a note call may follow a streamed clearNotes call
        // on its track, which runs just before it.
        struct Held {
            // The track's name, and how the call names it (by name or by number).
            std::string id, track, reference;
            std::string text;
            size_t sent = 0;
            std::string name = "addNotes";
            std::optional<std::string> clearID;
            // What the agent's edits, undos and redos changed while the call was held.
            std::set<std::string> agentTouched;
            // The controller values the agent wrote back as they were: no step shows them, yet
            // they are the agent's.
            std::set<std::string> agentWroteAsItWas;
            // A note call on the track that a track call of the same reply, still streaming, will
            // make: that call, its arguments, and the placeholder track that stands for it.
            std::optional<std::string> trackCall;
            std::string trackCallText, trackID;
            // The document when the call began to stream, and the blocks its track had then.
            Doc startDoc = {};
            std::set<UUID> blocksAtStart = {};
            // The controller its text names at its end; the shapes of text it has (a value the
            // cut holds part-way, a key given twice, a controller named as a string), for the report.
            int controller = 11;
            std::string shapes = {};
        };
        std::optional<Held> held;
        // The shapes of the held call last made, and the controllers of the held calls that ran.
        std::string heldShapes;
        std::set<int> controllersRun;
        // The held call that ran last, while no other call of the reply has run since: what its
        // stream wrote, and when the reply's step on top after its run was taken. The reply's undo
        // of that step takes back the whole call, also what the stream wrote under an agent's
        // step that came between.
        struct LastRun {
            std::vector<Write> writes;
            int64_t topTakenAt = 0;
            // Its run pushed no step over the agent's steps that came while it was held (between
            // its last element and its end, say), on the model's clock: the reply's undo takes
            // back the whole call under them.
            bool underAgents = false;
            int64_t ranAt = 0;
            // The step of its own its stream pushed, when it did: the reply's undo takes back
            // the stream's writes out of it and drops it once empty, whatever request came since.
            int64_t ownStepAt = 0;
        };
        std::optional<LastRun> lastRun;
        // The controller and chord calls the reply streamed last, to stream again as they were.
        Json lastStreamedCC, lastStreamedChords;
        std::string trail;
        // Every version seen saved, by its track's identifier.
        std::map<std::string, std::set<std::string>> versionsSaved;
        auto fail = [&](const std::string& what) {
            ADD_FAILURE() << "seed " << seed << ": " << what << "\nafter: " << trail << "\nexpected:\n"
                          << describe(expected) << "actual:\n"
                          << describe(f.fineDoc()) << "undo depth " << f.arranger->undoStack().depth() << " (model "
                          << model.undo.size() << "), can redo " << f.arranger->canRedo() << " (model "
                          << !model.redo.empty() << ")" << (heldShapes.empty() ? "" : "\nlast held call:" + heldShapes);
            if (std::getenv("QARN_UNDO_DEBUG")) {
                const UndoStack& stack = f.arranger->undoStack();
                for (size_t i = 0; i < stack.depth(); ++i) {
                    const Arrangement& next = i + 1 == stack.depth() ? f.arranger->arrangement()
                                                                     : stack.snapshotAt(i + 1);
                    std::fprintf(stderr, "real %zu serial %llu: %s\n", i, (unsigned long long)stack.serialAt(i),
                                 changedKeys(fineDocOf(stack.snapshotAt(i)), fineDocOf(next)).c_str());
                }
                for (size_t i = 0; i < model.undo.size(); ++i) {
                    std::string keys;
                    for (const auto& [key, change] : model.undo[i].delta) keys += key + " ";
                    std::fprintf(stderr, "model %zu who %d: %s\n", i, int(model.undo[i].who), keys.c_str());
                }
                for (size_t i = 0; i < stack.redoDepth(); ++i) {
                    const Arrangement& from = i + 1 == stack.redoDepth() ? f.arranger->arrangement()
                                                                         : stack.redoSnapshotAt(i + 1);
                    std::fprintf(stderr, "real redo %zu serial %llu: %s\n", i,
                                 (unsigned long long)stack.redoSerialAt(i),
                                 changedKeys(fineDocOf(from), fineDocOf(stack.redoSnapshotAt(i))).c_str());
                }
                for (size_t i = 0; i < model.redo.size(); ++i) {
                    std::string keys;
                    for (const auto& [key, change] : model.redo[i].delta) keys += key + " ";
                    std::fprintf(stderr, "model redo %zu who %d: %s\n", i, int(model.redo[i].who), keys.c_str());
                }
            }
        };
        // A streamed call that ran is listed among the reply's changes only when it changed
        // something, from its first report to its run.
        auto listedOnlyIfChanged = [&](const Arrangement& callBefore, size_t baseListed) {
            if (sameContent(callBefore, f.arranger->arrangement()))
                for (size_t i = baseListed; i < f.ctx.appliedCommands.size(); ++i)
                    if (!f.ctx.appliedCommands[i].changedNothing())
                        fail("the reply's streamed " + f.ctx.appliedCommands[i].action() +
                             " changed nothing and is listed among its changes");
        };
        // The held call's track by its identifier, once it has one: the agent may rename it.
        auto refreshHeldTrack = [&] {
            if (!held || held->trackID.empty()) return;
            if (const auto name = nameOfTrack(f.fineDoc(), held->trackID)) held->track = *name;
        };
        // A held call writes only on the track it resolved at its first write, whatever the
        // agent renumbered since.
        auto keptItsTrack = [&](const Doc& from) {
            refreshHeldTrack();
            for (const auto& [key, change] : diff(from, f.fineDoc()))
                if (isItemKey(key) && trackOfKey(key) != held->track)
                    fail("the held call on " + held->track + " (\"" + held->reference + "\") wrote on " +
                         trackOfKey(key));
        };
        // A held call that wrote nothing while it streamed (held inside its track, say) resolves
        // its track when it runs.
        auto resolveUnwrittenHeld = [&] {
            if (!held || held->trackCall || !written[held->id].empty()) return;
            if (const auto id = ArrangementQuery::resolveTrackID(held->reference, f.arranger->arrangement().tracks))
                if (const Track* track = trackByID(f.arranger->arrangement(), *id))
                    held->track = track->customName.value_or("");
        };
        // A held call's stream writes no controller its text does not name at its end (nor a held
        // one that ran).
        auto heldWroteOnlyItsOwn = [&] {
            if (!held) return;
            for (const Track& track : f.arranger->arrangement().tracks)
                for (const Block& block : track.blocks)
                    for (const MIDICCEvent& event : block.ccEvents)
                        if (event.controller != 11 && event.controller != held->controller &&
                            !controllersRun.count(event.controller) && !HasFailure())
                            fail("the held call wrote CC" + std::to_string(event.controller) +
                                 ", which its text does not name");
        };
        // A stream's write leaves what the agent wrote while the call was held: a value written back
        // as it was, and a note the agent added or changed since a clear before the call was said
        // (that clear takes only what the track held then).
        auto leftTheAgentsWrites = [&](const Doc& from) {
            if (!held) return;
            for (const auto& [key, change] : diff(from, f.fineDoc())) {
                if (change.after || HasFailure()) continue;
                if (held->agentWroteAsItWas.count(key))
                    fail("the held call's stream cleared the value the agent wrote back as it was at " + key);
                else if (key.rfind("n:", 0) == 0 &&
                         !(held->clearID && held->startDoc.count(key) && held->startDoc.at(key) == change.before))
                    fail("the held call's stream removed " + key +
                         ", which the track did not hold as it was when "
                         "the clear before the call was said");
            }
        };
        // A streamed call that leaves the chord track as it was keeps its slots, with their
        // identifiers, and the document's stamp.
        auto chordRewriteKeptIdentifiers = [&](const Arrangement& was) {
            const Arrangement& now = f.arranger->arrangement();
            const auto content = [](const std::vector<ChordSlot>& slots) {
                std::string text;
                for (const ChordSlot& slot : slots)
                    text += std::to_string(slot.startTick) + "-" + std::to_string(slot.lengthTicks) + "-" +
                            slot.chord.displayName() + " ";
                return text;
            };
            if (content(was.chords) != content(now.chords) || was.chords.empty()) return;
            if (!(was.chords == now.chords)) fail("a streamed rewrite of the chords as they are drew new identifiers");
            else if (sameContent(was, now) && was.modifiedAt != now.modifiedAt)
                fail("a streamed rewrite of the chords as they are stamped the document");
        };
        // The held call runs: it writes only what its stream has not, so what the agent changed
        // or removed while it was held stays as the agent left it (notes by identifier, a
        // controller value by its tick, but for a tick the stream had yet to write), and it
        // adds no more notes than it had left to stream.
        auto checkRun = [&](const Doc& from) {
            // An element the cut holds part-way has not streamed.
            const size_t streamedUpTo = wholeElementsUpTo(held->text, held->sent);
            const std::string unsent = held->text.substr(streamedUpTo);
            std::set<std::string> unsentTicks;
            size_t unsentNotes = 0;
            for (size_t at = unsent.find("\"tick\":"); at != std::string::npos; at = unsent.find("\"tick\":", at + 1)) {
                ++unsentNotes;
                unsentTicks.insert(std::to_string(std::strtoll(unsent.c_str() + at + 7, nullptr, 10)));
            }
            // A chord call's slots yet to stream, by the tick they start at.
            std::set<std::string> unsentSlots;
            for (size_t at = unsent.find("\"bar\":"); at != std::string::npos; at = unsent.find("\"bar\":", at + 1))
                unsentSlots.insert("chord:" + std::to_string(int64_t(
                                                  AppConstants::barToTick(std::strtod(unsent.c_str() + at + 6, nullptr),
                                                                          f.arranger->arrangement().timeSignatures))));
            // What the stream wrote last, per element: one the agent's undo gave back to it is the
            // stream's again.
            std::map<std::string, std::optional<std::string>> streamedLast;
            for (const Write& write : written[held->id])
                for (const auto& [key, change] : write.delta) streamedLast[key] = change.after;
            const auto streams = [&](const std::string& key) {
                const auto last = streamedLast.find(key);
                if (last == streamedLast.end()) return false;
                const auto now = from.find(key);
                return last->second == (now == from.end() ? std::nullopt : std::optional<std::string>(now->second));
            };
            // A chord slot runs to the next one, so a slot the stream writes first may shorten the
            // agent's: its chord is what the agent wrote.
            const auto chordOf = [](const std::optional<std::string>& value) {
                return value ? value->substr(value->find('-') + 1) : std::string();
            };
            size_t added = 0;
            for (const auto& [key, change] : diff(from, f.fineDoc())) {
                if (key.rfind("chord:", 0) == 0 && change.before && change.after &&
                    chordOf(change.before) == chordOf(change.after))
                    continue;
                if (key.rfind("n:", 0) == 0 && !change.before) ++added;
                else if (key.rfind("n:", 0) == 0 && !change.after && held->clearID && held->startDoc.count(key) &&
                         held->startDoc.at(key) == change.before)
                    continue;  // the clear before the call, carried out at last, takes what was there then
                else if (key.rfind("n:", 0) == 0)
                    fail("running the held call " + std::string(change.after ? "changed" : "removed") + " " + key);
                else if (held->name == "writeCC" && !change.after && held->startDoc.count(key) &&
                         held->startDoc.at(key) == change.before && !held->agentWroteAsItWas.count(key))
                    continue;  // a replace call that said its mode last clears what was there before it
                else if (held->agentWroteAsItWas.count(key) && !change.after &&
                         !(key.rfind("c:", 0) == 0 && unsentTicks.count(key.substr(key.rfind(':') + 1))))
                    fail("running the held call cleared the value the agent wrote back as it was at " + key);
                else if (held->agentTouched.count(key) && !unsentSlots.count(key) && !streams(key) &&
                         !(key.rfind("c:", 0) == 0 && unsentTicks.count(key.substr(key.rfind(':') + 1))))
                    fail("running the held call wrote over the agent's " + key + " (" + change.before.value_or("none") +
                         " to " + change.after.value_or("none") + ")");
            }
            // A note streamed while its track was gone (deleted, and given back by the agent's
            // undo since) was never written: the run writes it.
            size_t streamedNotes = 0;
            const std::string sentText = held->text.substr(0, streamedUpTo);
            for (size_t at = sentText.find("\"tick\":"); at != std::string::npos;
                 at = sentText.find("\"tick\":", at + 1))
                ++streamedNotes;
            std::set<std::string> madeByStream;
            for (const Write& write : written[held->id])
                for (const auto& [key, change] : write.delta)
                    if (key.rfind("n:", 0) == 0 && !change.before && change.after) madeByStream.insert(elementOf(key));
            const size_t unwritten = streamedNotes > madeByStream.size() ? streamedNotes - madeByStream.size() : 0;
            if (held->name == "addNotes" && added > unsentNotes + unwritten)
                fail("running the held call added " + std::to_string(added) + " notes, with " +
                     std::to_string(unsentNotes) + " left to stream and " + std::to_string(unwritten) +
                     " streamed but not written");
        };
        auto newRequest = [&] {
            f.session->beginModelRequest();
            std::vector<Write> all;
            for (const auto& [call, writes] : written) all.insert(all.end(), writes.begin(), writes.end());
            std::sort(all.begin(), all.end(), [](const Write& a, const Write& b) { return a.at < b.at; });
            written.clear();
            model.newRequest(all, expected);
        };
        // The reply has ended: the model folds it too, and a redo the model keeps must still wait.
        auto foldModel = [&] {
            model.fold(expected);
            callsWithOwnStep.clear();
            ownStepPushedAt.clear();
            if (!model.redo.empty() && !f.arranger->canRedo()) fail("the redo is lost to the end of the reply");
        };
        auto notesFor = [&](int count, int pitch) {
            Json notes = Json::array();
            for (int i = 0; i < count; ++i) notes.push_back(TwoAuthors::note(++serial * 10, pitch + pick(20)));
            return notes;
        };
        // Chords at the first bars, one a bar, as the reply writes them.
        auto chordsFor = [&](int count) {
            const char* names[] = {"C", "Am", "F", "G7", "Dm"};
            Json chords = Json::array();
            for (int bar = 0; bar < count; ++bar) chords.push_back({{"bar", bar}, {"chord", names[pick(5)]}});
            return chords;
        };
        // A snapshot of the document as it is now, by name.
        auto snapshotNow = [&] {
            AlternateTake take;
            take.id = UUID::random();
            take.name = "take" + std::to_string(++serial);
            take.createdAt = Date::fromUnix(1.7e9 + serial);
            AlternateTakeStore::capture(f.arranger->arrangement(), f.dir.path(), take);
            takes.push_back(take.name);
            return take;
        };
        // An agent's edit that leaves the document as it is: the tempo it has, its time signature,
        // a track's volume as it is, or a snapshot restored that equals it.
        auto agentChangesNothing = [&]() -> std::optional<std::string> {
            const Arrangement& now = f.arranger->arrangement();
            int what = pick(7);
            // Edits that lay a block again or draw new chord slots for what is there.
            if (what >= 4) {
                std::vector<std::pair<const Track*, const MIDINote*>> notes;
                for (const Track& track : now.tracks)
                    for (const Block& block : track.blocks)
                        for (const MIDINote& note : block.notes) notes.push_back({&track, &note});
                if (what == 6 && !now.chords.empty()) {
                    Value::Array slots;
                    for (const ChordSlot& slot : now.chords)
                        slots.push_back(Value::object(
                            {{"bar", Value::number(AppConstants::tickToBar(slot.startTick, now.timeSignatures))},
                             {"length_bars",
                              Value::number(
                                  AppConstants::tickToBar(slot.startTick + slot.lengthTicks, now.timeSignatures) -
                                  AppConstants::tickToBar(slot.startTick, now.timeSignatures))},
                             {"chord", Value::string(slot.chord.displayName())}}));
                    return f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}}));
                }
                if (!notes.empty()) {
                    const auto [track, note] = notes[size_t(pick(int(notes.size())))];
                    // `set.tick` is an offset: none.
                    const Value set = what == 4 ? Value::object({{"velocity", Value::number(note->velocity)}})
                                                : Value::object({{"tick", Value::number(0)}});
                    return f.agent(M::updateNotes,
                                   Value::object({{"track", Value::string(track->id.string())},
                                                  {"ids", Value::array({Value::string(note->id.string())})},
                                                  {"set", set}}));
                }
                what = 0;
            }
            if (what == 0 && now.tempo() >= 40 && now.tempo() <= 300)
                return f.agent(M::setTempo, Value::object({{"bpm", Value::number(now.tempo())}}));
            if (what <= 1) {
                const TimeSignatureSlot ts = now.timeSignatures.empty() ? TimeSignatureSlot() : now.timeSignatures[0];
                return f.agent(M::setTimeSignature, Value::object({{"beats", Value::number(double(ts.beatsPerBar))},
                                                                   {"unit", Value::number(double(ts.beatUnit))}}));
            }
            if (what == 2) {
                const Track& track = now.tracks[size_t(pick(int(now.tracks.size())))];
                return f.agent(M::setTrackMixer, Value::object({{"track", Value::string(track.id.string())},
                                                                {"volume", Value::number(double(track.volumeDb))}}));
            }
            const AlternateTake take = snapshotNow();
            return f.agent(M::restoreSnapshot, Value::object({{"snapshot", Value::string(take.id.string())}}));
        };
        // The same by the reply: the tempo, time signature or volume there is, or a restore of a
        // snapshot equal to the document.
        auto replyChangesNothing = [&] {
            const Arrangement& now = f.arranger->arrangement();
            const int what = pick(4);
            if (what == 0) {
                f.tool("setTempo", {{"tempo", now.tempo()}});
            } else if (what == 1) {
                const TimeSignatureSlot ts = now.timeSignatures.empty() ? TimeSignatureSlot() : now.timeSignatures[0];
                f.tool("setTimeSignature", {{"beatsPerBar", ts.beatsPerBar}, {"beatUnit", ts.beatUnit}});
            } else if (what == 2) {
                const Track& track = now.tracks[size_t(pick(int(now.tracks.size())))];
                f.tool("setVolume", {{"track", track.customName.value_or("")}, {"volume", track.volumeDb}});
            } else {
                const std::string answer = f.tool("restoreSnapshot", {{"name", snapshotNow().name}});
                if (answer.rfind("已恢复快照", 0) != 0) fail("restore answered " + answer);
            }
        };
        for (int op = 0; op < opsPerSeed && !HasFailure(); ++op) {
            refreshHeldTrack();
            const Doc before = f.fineDoc();
            const uint64_t pushes = f.arranger->undoPushCount();
            std::vector<std::string> tracks;
            for (const Track& track : f.arranger->arrangement().tracks) tracks.push_back(track.customName.value_or(""));
            const auto anyTrack = [&] { return tracks[size_t(pick(int(tracks.size())))]; };
            std::vector<std::string> withNotes;
            for (const std::string& track : tracks)
                for (const auto& [key, value] : before)
                    if (key.rfind("n:" + track + ":", 0) == 0) {
                        withNotes.push_back(track);
                        break;
                    }
            const size_t firstStore = f.stores.size();
            const Arrangement beforeWhole = f.arranger->arrangement();
            const size_t listedBefore = f.ctx.appliedCommands.size();
            // A tool edit is a step of the reply's for each push it made that changed the document
            // (stores fall in the step of the pushes before them); a push that changed nothing is
            // no step, and an edit that changed nothing is not listed among the reply's changes.
            auto toolEditSince = [&](const Doc& base, const Arrangement& baseWhole, uint64_t basePushes,
                                     size_t baseStore, size_t baseListed) {
                const uint64_t made = f.arranger->undoPushCount() - basePushes;
                const bool changed = !sameContent(baseWhole, f.arranger->arrangement());
                if (made == 0 && changed) fail("a tool edit made no step");
                Doc from = base;
                Arrangement fromWhole = baseWhole;
                for (uint64_t n = 1; n <= made; ++n) {
                    Doc to = from;
                    Arrangement toWhole = fromWhole;
                    for (size_t i = baseStore; i < f.stores.size(); ++i)
                        if (f.stores[i].pushes == basePushes + n) {
                            to = f.stores[i].doc;
                            toWhole = f.stores[i].whole;
                        }
                    if (!sameContent(fromWhole, toWhole)) model.push(Model::Who::reply, diff(from, to));
                    from = std::move(to);
                    fromWhole = std::move(toWhole);
                }
                expected = f.fineDoc();
                if (!changed)
                    for (size_t i = baseListed; i < f.ctx.appliedCommands.size(); ++i)
                        if (!f.ctx.appliedCommands[i].changedNothing())
                            fail("the reply's " + f.ctx.appliedCommands[i].action() +
                                 " changed nothing and is listed among its changes");
            };
            auto toolEdit = [&] { toolEditSince(before, beforeWhole, pushes, firstStore, listedBefore); };
            // An agent's edit is exactly one step when it changed the document; one that changed
            // nothing makes none and leaves a waiting redo as it was.
            auto agentEditedSince = [&](const std::optional<std::string>& error, const Doc& base,
                                        const Arrangement& baseWhole, uint64_t basePushes) {
                if (error) {
                    fail("agent edit refused: " + *error);
                    return;
                }
                if (sameContent(baseWhole, f.arranger->arrangement())) {
                    if (f.arranger->undoStack().depth() != model.undo.size())
                        fail("an agent edit that changed nothing made a step");
                    else if (f.arranger->canRedo() != !model.redo.empty())
                        fail("an agent edit that changed nothing took the redo");
                    return;
                }
                if (f.arranger->undoPushCount() - basePushes != 1) fail("an agent edit is not exactly one step");
                const Delta delta = diff(base, f.fineDoc());
                if (held)
                    for (const auto& [key, change] : delta) {
                        held->agentTouched.insert(key);
                    }
                model.push(Model::Who::agent, delta, false, elementsWritten(baseWhole, f.arranger->arrangement()));
                expected = f.fineDoc();
            };
            auto agentEdited = [&](const std::optional<std::string>& error) {
                agentEditedSince(error, before, beforeWhole, pushes);
            };
            // While the reply is open the agent sets a tempo and undoes it; then the reply changes
            // nothing, by an edit that changes nothing or by setting a tempo and setting it back;
            // now and then the reply ends there. The agent's redo still waits.
            auto agentUndoesThenReplyChangesNothing = [&] {
                trail += "Tu";
                double bpm = 60 + ++serial % 200;
                if (bpm == f.arranger->arrangement().tempo()) ++bpm;
                agentEditedSince(f.agent(M::setTempo, Value::object({{"bpm", Value::number(bpm)}})), before,
                                 beforeWhole, pushes);
                if (HasFailure()) return;
                if (const auto error = f.agent(M::undo)) {
                    fail("agent undo answered " + *error);
                    return;
                }
                model.move(false, expected);
                const auto replyEdit = [&](const std::function<void()>& edit) {
                    const Doc base = f.fineDoc();
                    const Arrangement baseWhole = f.arranger->arrangement();
                    const uint64_t basePushes = f.arranger->undoPushCount();
                    const size_t baseStore = f.stores.size(), baseListed = f.ctx.appliedCommands.size();
                    edit();
                    toolEditSince(base, baseWhole, basePushes, baseStore, baseListed);
                };
                if (pick(2) == 0) {
                    trail += "z";
                    replyEdit(replyChangesNothing);
                } else {
                    trail += "tt";
                    const double tempo = f.arranger->arrangement().tempo();
                    replyEdit([&] { f.tool("setTempo", {{"tempo", 150 + ++serial % 100}}); });
                    replyEdit([&] { f.tool("setTempo", {{"tempo", tempo}}); });
                }
                if (pick(2) == 0) {
                    trail += ")";
                    f.endReply();
                    written.clear();
                    foldModel();
                }
            };
            // What a stream wrote (and its call, when run, settled) since the operation began or the
            // previous call's stream in it: the reply's, in one step.
            Doc streamBase = before;
            uint64_t streamPushes = pushes;
            size_t streamDepth = f.arranger->undoStack().depth();
            // `call` is the call whose reports wrote (none for a call's execution alone); `unrun`
            // whether it has yet to run.
            auto streamedBy = [&](const std::optional<std::string>& call, bool unrun) {
                const std::optional<std::string> unrunCall = unrun ? call : std::nullopt;
                // Counted on the stack: a push that a call's own run dropped again is no step.
                const size_t depth = f.arranger->undoStack().depth();
                if (depth > streamDepth + 1) fail("a streamed call made more than one step");
                const Delta delta = diff(streamBase, f.fineDoc());
                // After the step it may push: the document before that step holds none of it. A
                // call's first write is a step of its own within the reply, also when a later
                // report of the call put back what it changed (a chord slot it lengthened over the
                // next one, which comes in the next report).
                const bool pushed = f.arranger->undoPushCount() > streamPushes && depth > streamDepth;
                if (call && (!delta.empty() || pushed) && !callsWithOwnStep.count(*call)) {
                    callsWithOwnStep.insert(*call);
                    model.push(Model::Who::reply, delta, true);
                    ownStepPushedAt[*call] = model.undo.back().pushedAt;
                } else if (pushed && delta.empty()) {
                    // What it changed lies outside what the model follows (a placeholder that
                    // its track call's run makes the track).
                    model.push(Model::Who::reply, delta);
                    model.undo.back().hidden = true;
                } else {
                    model.replyStore(delta, true);
                }
                const int64_t at = ++model.clock;
                // A write the fine view does not show that pushed a step is still the call's: its
                // take-back leaves that step empty.
                if (unrunCall && (!delta.empty() || pushed)) {
                    // The tracks by the names the write's keys use, renamed since or not.
                    Write write{at, delta};
                    const Doc now = f.fineDoc();
                    for (auto key = now.lower_bound("t:"); key != now.end() && key->first.rfind("t:", 0) == 0; ++key)
                        write.trackIDs[key->first.substr(2)] = trackIDOf(key->second);
                    written[*unrunCall].push_back(std::move(write));
                }
                expected = streamBase = f.fineDoc();
                streamPushes = f.arranger->undoPushCount();
                streamDepth = f.arranger->undoStack().depth();
            };
            auto streamed = [&](const std::optional<std::string>& unrunCall) { streamedBy(unrunCall, true); };
            // The track call that a held note call's placeholder stands for runs first, as the
            // calls of a round run in order.
            auto runTrackCall = [&] {
                if (!held->trackCall) return;
                f.tool("addCustomTrack", Json::parse(held->trackCallText), *held->trackCall);
                streamedBy(std::nullopt, false);
                written.erase(*held->trackCall);
                held->trackCall.reset();
                refreshHeldTrack();
            };
            // The held call runs, after the clearNotes call before it.
            auto runHeld = [&] {
                runTrackCall();
                const Doc beforeRun = f.fineDoc();
                if (held->clearID) {
                    f.tool("clearNotes", {{"track", held->track}}, *held->clearID);
                    streamedBy(std::nullopt, false);
                    written.erase(*held->clearID);
                }
                resolveUnwrittenHeld();
                const Doc ran = f.fineDoc();
                const Arrangement ranWhole = f.arranger->arrangement();
                const size_t ranListed = f.ctx.appliedCommands.size();
                f.streamText(held->id, held->name, held->text);
                keptItsTrack(ran);
                checkRun(beforeRun);
                heldWroteOnlyItsOwn();
                controllersRun.insert(held->controller);
                if (written[held->id].empty()) listedOnlyIfChanged(ranWhole, ranListed);
                const size_t heldSteps = model.undo.size();
                streamedBy(held->id, false);
                if (held->controller != 11 && model.undo.size() > heldSteps) model.undo.back().hidden = true;
                lastRun.reset();
                if (!model.undo.empty() && model.undo.back().who == Model::Who::reply)
                    lastRun = LastRun{written[held->id], model.undo.back().takenAt};
                else if (!model.undo.empty() && model.undo.back().who == Model::Who::agent &&
                         !written[held->id].empty())
                    lastRun = LastRun{written[held->id], 0, true, model.clock};
                if (lastRun && ownStepPushedAt.count(held->id)) lastRun->ownStepAt = ownStepPushedAt[held->id];
                written.erase(held->id);
                held.reset();
            };
            // The agent's edits around what a reply streams, on the held call's track when one is
            // held: notes that merge with, split or overlap its blocks (0), updates (1) and deletes
            // (2) of its notes, controller points over the streamed ones (3), and a track deletion
            // that renumbers the tracks after it (4).
            auto agentAroundStream = [&](int what) {
                // Around a held chord call: chords at the slots it writes, the tempo, or the
                // metre (the chords it wrote keep their ticks; the rest land where its bars now
                // are, never on a slot the stream or the agent wrote).
                if (held && held->name == "setChords" && what < 4) {
                    trail += what < 3 ? "Ah" : "A";
                    std::optional<std::string> error;
                    // The chords the stream wrote, by their bars now: the agent writes them again,
                    // now and then after another chord at the first of them, as steps of its own.
                    // One per position, as the stream last left it.
                    std::map<std::string, std::string> lastChord;
                    for (const Write& write : written[held->id])
                        for (const auto& [key, change] : write.delta)
                            if (key.rfind("chord:", 0) == 0) {
                                if (change.after) lastChord[key] = change.after->substr(change.after->find('-') + 1);
                                else lastChord.erase(key);
                            }
                    std::vector<std::pair<double, std::string>> streamedChords;
                    for (const auto& [key, name] : lastChord)
                        streamedChords.push_back({AppConstants::tickToBar(std::strtod(key.c_str() + 6, nullptr),
                                                                          f.arranger->arrangement().timeSignatures),
                                                  name});
                    std::sort(streamedChords.begin(), streamedChords.end());
                    if (what == 0 && !streamedChords.empty()) {
                        trail += "=";
                        const auto setAll = [&](bool otherFirst) {
                            Value::Array slots;
                            for (const auto& [bar, name] : streamedChords)
                                slots.push_back(Value::object(
                                    {{"bar", Value::number(bar)},
                                     {"chord",
                                      Value::string(otherFirst && bar == streamedChords[0].first ? "Dm" : name)}}));
                            return f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}}));
                        };
                        // Now and then after a step of another kind: the same chords written
                        // again over the stream's change nothing and must leave no mark on it.
                        const int first = pick(3);
                        if (first < 2) {
                            agentEditedSince(
                                first == 0 ? setAll(true)
                                           : f.agent(M::setTempo,
                                                     Value::object({{"bpm", Value::number(60 + ++serial % 200)}})),
                                before, beforeWhole, pushes);
                            if (HasFailure()) return;
                            const Doc now = f.fineDoc();
                            const Arrangement nowWhole = f.arranger->arrangement();
                            const uint64_t nowPushes = f.arranger->undoPushCount();
                            error = setAll(false);
                            agentEditedSince(error, now, nowWhole, nowPushes);
                            return;
                        }
                        agentEditedSince(setAll(false), before, beforeWhole, pushes);
                        return;
                    }
                    if (what == 1 && pick(3) == 0) {
                        // The metre changes under the held call.
                        trail += "M";
                        const auto& ts = f.arranger->arrangement().timeSignatures;
                        const int beats = ts.empty() || ts[0].beatsPerBar != 3 ? 3 : 5;
                        error = f.agent(M::setTimeSignature,
                                        Value::object({{"beats", Value::number(beats)}, {"unit", Value::number(4)}}));
                        agentEditedSince(error, before, beforeWhole, pushes);
                        return;
                    }
                    if (what < 3) {
                        Value::Array slots;
                        for (const Json& chord : chordsFor(1 + pick(3)))
                            slots.push_back(
                                Value::object({{"bar", Value::number(chord["bar"].get<int>())},
                                               {"chord", Value::string(chord["chord"].get<std::string>())}}));
                        error = f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}}));
                    } else {
                        error = f.agent(M::setTempo, Value::object({{"bpm", Value::number(60 + ++serial % 200)}}));
                    }
                    agentEditedSince(error, before, beforeWhole, pushes);
                    return;
                }
                const std::string name = held ? held->track : anyTrack();
                std::string id;
                for (const Track& track : f.arranger->arrangement().tracks)
                    if (track.customName.value_or("") == name) id = track.id.string();
                if (id.empty()) return;
                // Now and then the agent mutes a block the held note call's stream made: the
                // block's mute is the agent's, and its step stays whatever becomes of the stream.
                if (held && held->name == "addNotes" && pick(4) == 0) {
                    // Blocks that hold only notes the stream made.
                    std::set<std::string> streamedNotes;
                    for (const Write& write : written[held->id])
                        for (const auto& [key, change] : write.delta)
                            if (key.rfind("n:", 0) == 0 && !change.before) streamedNotes.insert(elementOf(key));
                    std::vector<std::string> made;
                    if (const Track* track = trackNamed(f.arranger->arrangement(), name))
                        for (const Block& block : track->blocks)
                            if (!held->blocksAtStart.count(block.id) && !block.isMuted && !block.notes.empty() &&
                                std::all_of(block.notes.begin(), block.notes.end(), [&](const MIDINote& note) {
                                    return streamedNotes.count("n:" + note.id.string()) != 0;
                                }))
                                made.push_back(block.id.string());
                    if (!made.empty()) {
                        trail += "Am";
                        const std::string muted = made[size_t(pick(int(made.size())))];
                        std::set<std::string> notesOfBlock;
                        if (const Track* track = trackNamed(f.arranger->arrangement(), name))
                            for (const Block& block : track->blocks)
                                if (block.id.string() == muted)
                                    for (const MIDINote& note : block.notes) notesOfBlock.insert(note.id.string());
                        agentEdited(f.agent(M::setBlockMute, Value::object({{"track", Value::string(id)},
                                                                            {"block", Value::string(muted)},
                                                                            {"muted", Value::bool_(true)}})));
                        // What it changed the model does not follow; undone, it goes with the
                        // stream's block, unless a still-applied step keeps a note of that block.
                        if (!HasFailure() && !model.undo.empty()) {
                            model.undo.back().hidden = true;
                            model.undo.back().mutedBlockNotes = std::move(notesOfBlock);
                        }
                        return;
                    }
                }
                struct Present {
                    std::string id;
                    int64_t tick;
                    int pitch, velocity;
                };
                std::vector<Present> notes;
                const std::string prefix = "n:" + name + ":";
                for (const auto& [key, value] : before)
                    if (key.rfind(prefix, 0) == 0) {
                        Present note{key.substr(prefix.size()), 0, 0, 0};
                        std::sscanf(value.c_str(), "%" SCNd64 "-%d-%d", &note.tick, &note.pitch, &note.velocity);
                        notes.push_back(note);
                    }
                // Now and then only among the notes the held call made while streaming.
                if (held && !notes.empty() && pick(2) == 0) {
                    std::set<std::string> made;
                    for (const Write& write : written[held->id])
                        for (const auto& [key, change] : write.delta)
                            if (key.rfind(prefix, 0) == 0 && !change.before) made.insert(key.substr(prefix.size()));
                    std::vector<Present> streamed;
                    for (const Present& note : notes)
                        if (made.count(note.id)) streamed.push_back(note);
                    if (!streamed.empty()) {
                        trail += "o";
                        notes = std::move(streamed);
                    }
                }
                const auto someIDs = [&] {
                    Value::Array ids;
                    for (int i = 0, n = 1 + pick(2); i < n; ++i)
                        ids.push_back(Value::string(notes[size_t(pick(int(notes.size())))].id));
                    return ids;
                };
                std::optional<std::string> error;
                if (what == 0) {
                    trail += "Am";
                    Value::Array added;
                    for (int i = 0, n = 1 + pick(3); i < n; ++i) {
                        int64_t tick = 1920 * (1 + pick(3));
                        if (!notes.empty() && pick(3) != 0)
                            tick = std::max<int64_t>(0,
                                                     notes[size_t(pick(int(notes.size())))].tick + 60 * (pick(5) - 2));
                        else if (pick(2) == 0) tick = 0;
                        added.push_back(Value::object(
                            {{"tick", Value::number(double(tick))}, {"note", Value::number(30 + pick(60))}}));
                    }
                    error = f.agent(M::addNotes, Value::object({{"track", Value::string(id)},
                                                                {"notes", Value::array(std::move(added))}}));
                } else if (what == 1 && !notes.empty()) {
                    // One note, so that the change is sure: its velocity, pitch or start.
                    trail += "Au";
                    const Present& note = notes[size_t(pick(int(notes.size())))];
                    const auto update = [&](const Value& set) {
                        return f.agent(M::updateNotes, Value::object({{"track", Value::string(id)},
                                                                      {"ids", Value::array({Value::string(note.id)})},
                                                                      {"set", set}}));
                    };
                    if (pick(4) == 0) {
                        // Its velocity away and back, as two steps: the second writes the value
                        // the note had, the stream's own when the stream made it.
                        trail += "=";
                        const auto velocity = [](int v) { return Value::object({{"velocity", Value::number(v)}}); };
                        agentEditedSince(update(velocity(1 + (note.velocity + 1 + pick(100)) % 127)), before,
                                         beforeWhole, pushes);
                        if (HasFailure()) return;
                        const Doc now = f.fineDoc();
                        const Arrangement nowWhole = f.arranger->arrangement();
                        const uint64_t nowPushes = f.arranger->undoPushCount();
                        agentEditedSince(update(velocity(note.velocity)), now, nowWhole, nowPushes);
                        return;
                    }
                    Value set = Value::object({});
                    const int change = pick(3);
                    if (change == 0)
                        set = Value::object({{"velocity", Value::number(1 + (note.velocity + pick(100)) % 127)}});
                    else if (change == 1)
                        set = Value::object({{"note", Value::number(30 + (note.pitch - 30 + 1 + pick(50)) % 60)}});
                    else set = Value::object({{"tick", Value::number(120 * (1 + pick(20)))}});
                    error = update(set);
                } else if (what == 2 && !notes.empty()) {
                    trail += "Ax";
                    error = f.agent(M::deleteNotes,
                                    Value::object({{"track", Value::string(id)}, {"ids", Value::array(someIDs())}}));
                } else if (what == 3 && held && held->name == "writeCC" && pick(3) != 0) {
                    // The value the stream wrote at a tick, by merge there; now and then after
                    // another value there, as a step of its own.
                    std::vector<std::pair<int64_t, int>> points;
                    const std::string prefix = "c:" + name + ":";
                    for (const Write& write : written[held->id])
                        for (const auto& [key, change] : write.delta)
                            if (key.rfind(prefix, 0) == 0 && change.after &&
                                change.after->find('|') == std::string::npos)
                                points.push_back({std::strtoll(key.c_str() + prefix.size(), nullptr, 10),
                                                  std::atoi(change.after->c_str())});
                    // Now and then a value the track held when the call began, still as it was:
                    // written back as it is, it changes nothing and is the agent's all the same.
                    bool asItWas = false;
                    if (points.empty() || pick(3) == 0) {
                        std::vector<std::pair<int64_t, int>> kept;
                        const Doc now = f.fineDoc();
                        for (const auto& [key, value] : held->startDoc)
                            if (key.rfind(prefix, 0) == 0 && value.find('|') == std::string::npos && now.count(key) &&
                                now.at(key) == value)
                                kept.push_back(
                                    {std::strtoll(key.c_str() + prefix.size(), nullptr, 10), std::atoi(value.c_str())});
                        if (!kept.empty()) {
                            points = std::move(kept);
                            asItWas = true;
                            trail += "s";
                        }
                    }
                    if (points.empty()) return;
                    const auto [tick, value] = points[size_t(pick(int(points.size())))];
                    if (asItWas) held->agentWroteAsItWas.insert(prefix + std::to_string(tick));
                    trail += "Ac=";
                    const double bar = AppConstants::tickToBar(double(tick), f.arranger->arrangement().timeSignatures);
                    const auto mergeAt = [&](int v) {
                        return f.agent(
                            M::writeCC,
                            Value::object({{"track", Value::string(id)},
                                           {"controller", Value::number(11)},
                                           {"range", Value::array({Value::number(bar), Value::number(bar + 1)})},
                                           {"pattern", Value::object({{"kind", Value::string("value")},
                                                                      {"value", Value::number(v)}})},
                                           {"mode", Value::string("merge")}}));
                    };
                    // Now and then after another value there, or after a step of another kind.
                    if (const int first = pick(3); first < 2) {
                        agentEditedSince(
                            first == 0
                                ? mergeAt(1 + (value + 50) % 127)
                                : f.agent(M::setTempo, Value::object({{"bpm", Value::number(60 + ++serial % 200)}})),
                            before, beforeWhole, pushes);
                        if (HasFailure()) return;
                        const Doc now = f.fineDoc();
                        const Arrangement nowWhole = f.arranger->arrangement();
                        const uint64_t nowPushes = f.arranger->undoPushCount();
                        error = mergeAt(value);
                        agentEditedSince(error, now, nowWhole, nowPushes);
                        return;
                    }
                    error = mergeAt(value);
                } else if (what == 3) {
                    // By replace over bars, or by merge at one bar's start: the tick a stream
                    // may have written too.
                    const bool merge = pick(2) == 0;
                    trail += merge ? "Acm" : "Ac";
                    const int from = pick(2);
                    error = f.agent(
                        M::writeCC,
                        Value::object({{"track", Value::string(id)},
                                       {"controller", Value::number(11)},
                                       {"range", Value::array({Value::number(from),
                                                               Value::number(merge ? from + 1 : from + 1 + pick(2))})},
                                       {"pattern", Value::object({{"kind", Value::string("value")},
                                                                  {"value", Value::number(1 + ++serial % 127)}})},
                                       {"mode", Value::string(merge ? "merge" : "replace")}}));
                } else if (what == 4 && held && held->trackCall) {
                    // The placeholder itself: renamed, muted or unmuted, or deleted.
                    const int how = pick(3);
                    if (how == 0) {
                        trail += "Aw";
                        error = f.agent(M::renameTrack,
                                        Value::object({{"track", Value::string(id)},
                                                       {"name", Value::string("G" + std::to_string(++serial))}}));
                    } else if (how == 1) {
                        trail += "Av";
                        const bool muted = f.fineDoc()["t:" + name].find(" muted") != std::string::npos;
                        error = f.agent(M::setTrackMixer,
                                        Value::object({{"track", Value::string(id)}, {"mute", Value::bool_(!muted)}}));
                    } else {
                        trail += "Ar";
                        error = f.agent(M::deleteTrack, Value::object({{"track", Value::string(id)}}));
                    }
                } else if (what == 4 && tracks.size() > 1) {
                    // Another track than the held call's, one before it when there is one.
                    std::vector<std::string> others;
                    for (const std::string& track : tracks) {
                        if (track == name) break;
                        others.push_back(track);
                    }
                    if (others.empty() || !held)
                        for (const std::string& track : tracks)
                            if (track != name) others.push_back(track);
                    const std::string gone = others[size_t(pick(int(others.size())))];
                    std::string goneID;
                    for (const Track& track : f.arranger->arrangement().tracks)
                        if (track.customName.value_or("") == gone) goneID = track.id.string();
                    trail += "Ar";
                    error = f.agent(M::deleteTrack, Value::object({{"track", Value::string(goneID)}}));
                } else {
                    return;
                }
                agentEditedSince(error, before, beforeWhole, pushes);
                // Now and then an edit of what the stream made is undone at once: undone, it keeps
                // nothing alive.
                const bool onPlaceholder = held && held->trackCall && (what == 0 || what == 4);
                if ((what == 1 || onPlaceholder) && !HasFailure() && pick(3) == 0 &&
                    f.arranger->undoPushCount() == pushes + 1 && !model.undo.empty() &&
                    model.undo.back().who == Model::Who::agent) {
                    trail += "u";
                    if (const auto undoError = f.agent(M::undo)) fail("agent undo answered " + *undoError);
                    else model.move(false, expected);
                }
                refreshHeldTrack();
            };
            // The reply's own undo: exactly its newest step, when that is the reply's and of this turn.
            auto replyUndo = [&] {
                trail += "X";
                std::string want = replyUndoDone;
                const bool callUnderAgents = lastRun && lastRun->underAgents && !model.undo.empty() &&
                                             model.undo.back().who == Model::Who::agent &&
                                             model.undo.back().pushedAt > lastRun->writes.front().at &&
                                             model.undo.back().pushedAt <= lastRun->ranAt;
                if (callUnderAgents) trail += "w";
                else if (!model.undo.empty() && model.undo.back().who == Model::Who::agent) want = replyUndoOthers;
                else if (!model.topIsReplys() || model.undo.back().who == Model::Who::opening) want = replyUndoPastTurn;
                const std::string got = f.tool("undo", Json::object());
                if (got != want) {
                    fail("the reply's undo answered " + got + ", expected " + want);
                    return;
                }
                // The stream's own step is the stream's again, as the take-back finds it.
                const auto ownStepAgain = [&] {
                    for (auto* side : {&model.undo, &model.redo})
                        for (Model::Step& step : *side)
                            if (lastRun->ownStepAt && step.pushedAt == lastRun->ownStepAt) step.streamed = true;
                };
                if (callUnderAgents) {
                    ownStepAgain();
                    model.newRequest(lastRun->writes, expected);
                } else if (want == replyUndoDone) {
                    const int64_t topAt = model.undo.back().takenAt;
                    const bool ownRun = lastRun && lastRun->topTakenAt == topAt;
                    model.move(false, expected);
                    std::vector<Write> under;
                    if (ownRun)
                        for (const Write& write : lastRun->writes)
                            if (write.at < topAt) under.push_back(write);
                    if (!under.empty()) {
                        trail += "W";
                        ownStepAgain();
                        model.newRequest(under, expected);
                    }
                }
                lastRun.reset();
                streamBase = expected;
                streamPushes = f.arranger->undoPushCount();
                streamDepth = f.arranger->undoStack().depth();
            };
            // Now and then, before the reply's undo runs, the agent sets the tempo and undoes it;
            // now and then the reply ends right after and the agent redoes: the tempo comes back,
            // nothing of what the reply undid.
            auto agentUndoesBeforeReplysUndo = [&] {
                const bool agentFirst = pickAroundUndo(3) == 0;
                if (agentFirst) {
                    trail += "Tu";
                    const Doc base = f.fineDoc();
                    const Arrangement baseWhole = f.arranger->arrangement();
                    const uint64_t basePushes = f.arranger->undoPushCount();
                    double bpm = 60 + ++serial % 200;
                    if (bpm == baseWhole.tempo()) ++bpm;
                    agentEditedSince(f.agent(M::setTempo, Value::object({{"bpm", Value::number(bpm)}})), base,
                                     baseWhole, basePushes);
                    if (HasFailure()) return;
                    if (const auto error = f.agent(M::undo)) {
                        fail("agent undo answered " + *error);
                        return;
                    }
                    model.move(false, expected);
                }
                replyUndo();
                if (!agentFirst || HasFailure() || pickAroundUndo(2) != 0) return;
                trail += ")r";
                f.endReply();
                written.clear();
                foldModel();
                if (HasFailure()) return;
                const std::optional<std::string> want = model.redo.empty()
                                                            ? std::optional<std::string>("Nothing to redo.")
                                                            : std::nullopt;
                const auto got = f.agent(M::redo);
                if (got != want)
                    fail("agent redo answered " + got.value_or("success") + ", expected " + want.value_or("success"));
                else if (!want) model.move(true, expected);
            };
            const bool open = f.replyOpen();
            int kind = pick(open ? 25 : 8);
            if (!open && kind == 7) kind = agentNoChange;
            else if (!open && kind >= 5) kind = 17 + pick(5);
            // While a call streams, only the agent acts and the call goes on, runs, breaks off or
            // is stopped.
            const bool agentAround = kind >= 17 && kind < 22;
            if (held && kind >= 5 && kind != 13 && kind != 14 && kind != 15 && !agentAround && kind != agentNoChange)
                kind = 13 + pick(3);
            // Any other call of the reply's that runs is its last call from then on.
            if ((kind >= 3 && kind <= 8) || kind == 16 || kind == replyNoChange || kind == agentUndoThenReplyNoChange)
                lastRun.reset();
            switch (kind) {
                case 0: {  // the agent edits: tempo (now and then the same), time signature, notes, a
                           // track, chords
                    const int what = pick(6);
                    std::optional<std::string> error;
                    if (what == 5) {
                        trail += "Ah";
                        const char* names[] = {"C", "Am", "F", "G7"};
                        Value::Array slots;
                        for (int bar = 0, n = 1 + pick(3); bar < n; ++bar)
                            slots.push_back(
                                Value::object({{"bar", Value::number(bar)}, {"chord", Value::string(names[pick(4)])}}));
                        error = f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}}));
                    } else if (what == 0) {
                        trail += "A";
                        const double now = f.arranger->arrangement().tempo();
                        error = f.agent(M::setTempo,
                                        Value::object({{"bpm", Value::number(pick(3) == 0 ? now : 60 + ++serial)}}));
                    } else if (what == 1) {
                        trail += "A";
                        error = f.agent(M::setTimeSignature, Value::object({{"beats", Value::number(2 + pick(6))},
                                                                            {"unit", Value::number(4)}}));
                    } else if (what == 2) {
                        trail += "An";
                        const auto& all = f.arranger->arrangement().tracks;
                        const std::string id = all[size_t(pick(int(all.size())))].id.string();
                        Value::Array notes;
                        for (int i = 0, n = 1 + pick(3); i < n; ++i)
                            notes.push_back(Value::object(
                                {{"tick", Value::number(++serial * 10)}, {"note", Value::number(30 + pick(60))}}));
                        error = f.agent(M::addNotes, Value::object({{"track", Value::string(id)},
                                                                    {"notes", Value::array(std::move(notes))}}));
                    } else if (what == 3 && !withNotes.empty()) {
                        // Deletes the notes of a track in a range of pitches (now and then none).
                        trail += "Ad";
                        const std::string& name = withNotes[size_t(pick(int(withNotes.size())))];
                        std::string id;
                        for (const Track& track : f.arranger->arrangement().tracks)
                            if (track.customName.value_or("") == name) id = track.id.string();
                        const int low = 30 + pick(60);
                        error = f.agent(
                            M::deleteNotes,
                            Value::object(
                                {{"track", Value::string(id)},
                                 {"filter", Value::object({{"note", Value::array({Value::number(low),
                                                                                  Value::number(low + 15)})}})}}));
                    } else {
                        trail += "Ak";
                        error = f.agent(M::createTrack,
                                        Value::object({{"name", Value::string("A" + std::to_string(++serial))}}));
                    }
                    agentEdited(error);
                    break;
                }
                case 1:
                case 2: {  // the agent undoes or redoes
                    const bool redo = kind == 2;
                    trail += redo ? "r" : "u";
                    auto& side = redo ? model.redo : model.undo;
                    std::optional<std::string> want;
                    if (side.empty()) want = redo ? "Nothing to redo." : "Nothing to undo.";
                    else if (model.replyOpen &&
                             (side.back().who == Model::Who::reply || side.back().who == Model::Who::opening) &&
                             (redo || !model.undoPassesOpening()))
                        want = redo ? agentRedoRefusal : agentUndoRefusal;
                    const auto got = f.agent(redo ? M::redo : M::undo);
                    if (got != want) {
                        fail(std::string("agent ") + (redo ? "redo" : "undo") + " answered " + got.value_or("success") +
                             ", expected " + want.value_or("success"));
                        break;
                    }
                    if (!want && !redo && model.undoPassesOpening()) model.movePastOpening(expected);
                    else if (!want) model.move(redo, expected);
                    if (!want && held)
                        for (const auto& [key, change] : diff(before, f.fineDoc())) {
                            held->agentTouched.insert(key);
                        }
                    // A step redone while a reply is open is the agent's edit during the reply.
                    if (!want && redo && model.replyOpen && model.undo.back().who == Model::Who::earlier)
                        model.undo.back().who = Model::Who::agent;
                    break;
                }
                case 3:
                case 4: {  // a reply opens (or, when one is open, it ends or is stopped)
                    if (!open) {
                        trail += "(";
                        f.openReply();
                        model.replyOpen = true;
                        model.push(Model::Who::opening, {});
                        newRequest();
                        break;
                    }
                    if (kind == 3) {
                        trail += ")";
                        // Its call runs first, as the round's calls run when its stream ends.
                        if (held) runHeld();
                        f.endReply();
                    } else {
                        // Stopped, part-way through a note call: what streamed so far stays.
                        trail += "!";
                        if (held && (held->name == "setChords" || held->trackCall)) runHeld();
                        if (!held) {
                            const std::string text = TwoAuthors::noteCall(anyTrack(), notesFor(4, 40));
                            const std::string id = "s" + std::to_string(++serial);
                            f.streamText(id, "addNotes", text, false, text.find("},{") + 2);
                            streamedBy(id, false);
                        }
                        f.stopReply();
                    }
                    held.reset();
                    written.clear();
                    foldModel();
                    break;
                }
                case 5: {  // the reply's tool edit: tempo (now and then the same), a new track, the
                           // time signature, or chords at the bars the agent writes too
                    const int what = pick(5);
                    if (what == 0) {
                        trail += "k";
                        f.tool("addCustomTrack", {{"name", "R" + std::to_string(++serial)}});
                    } else if (what == 1) {
                        trail += "m";
                        f.tool("setTimeSignature", {{"beatsPerBar", 2 + pick(6)}, {"beatUnit", 4}});
                    } else if (what == 2) {
                        trail += "K";
                        f.tool("setChords", {{"chords", chordsFor(1 + pick(3))}});
                    } else {
                        trail += "t";
                        const double now = f.arranger->arrangement().tempo();
                        f.tool("setTempo", {{"tempo", pick(3) == 0 ? now : 150 + ++serial}});
                    }
                    toolEdit();
                    break;
                }
                case 6:
                case 7: {  // the reply streams notes and runs the call
                    trail += "n";
                    const std::string id = "c" + std::to_string(++serial);
                    f.streamText(id, "addNotes", TwoAuthors::noteCall(anyTrack(), notesFor(1 + pick(4), 50)));
                    listedOnlyIfChanged(beforeWhole, listedBefore);
                    streamedBy(id, false);
                    // Now and then the reply takes back exactly that call.
                    if (pick(3) == 0) agentUndoesBeforeReplysUndo();
                    break;
                }
                case 8: {  // the reply streams controller points to a track that has notes, or
                           // chords; now and then the very call it streamed last, which may change
                           // nothing
                    const bool again = pick(3) == 0;
                    Json args;
                    std::string name = "writeCC";
                    if (pick(3) == 0) {
                        trail += again && !lastStreamedChords.is_null() ? "K=" : "K";
                        name = "setChords";
                        if (!again || lastStreamedChords.is_null())
                            lastStreamedChords = {{"chords", chordsFor(1 + pick(3))}};
                        args = lastStreamedChords;
                    } else {
                        if (withNotes.empty()) break;
                        const bool repeat = again && !lastStreamedCC.is_null() &&
                                            std::find(withNotes.begin(), withNotes.end(),
                                                      lastStreamedCC["track"].get<std::string>()) != withNotes.end();
                        trail += repeat ? "c=" : "c";
                        if (!repeat) {
                            const std::string& track = withNotes[size_t(pick(int(withNotes.size())))];
                            Json events = Json::array();
                            for (int i = 0, n = 1 + pick(3); i < n; ++i)
                                events.push_back({{"tick", ++serial * 10}, {"value", pick(128)}});
                            lastStreamedCC = {{"track", track}, {"controller", 11}, {"events", events}};
                        }
                        args = lastStreamedCC;
                    }
                    const std::string id = "cc" + std::to_string(++serial);
                    f.stream(id, name, args);
                    listedOnlyIfChanged(beforeWhole, listedBefore);
                    chordRewriteKeptIdentifiers(beforeWhole);
                    streamedBy(id, false);
                    if (pick(3) == 0) agentUndoesBeforeReplysUndo();
                    break;
                }
                case 9: {  // a snapshot of now, or the reply restores one
                    if (takes.empty() || pick(2) == 0) {
                        AlternateTake take;
                        take.id = UUID::random();
                        take.name = "take" + std::to_string(++serial);
                        take.createdAt = Date::fromUnix(1.7e9 + serial);
                        AlternateTakeStore::capture(f.arranger->arrangement(), f.dir.path(), take);
                        takes.push_back(take.name);
                        break;
                    }
                    trail += "s";
                    const std::string& name = takes[size_t(pick(int(takes.size())))];
                    const std::string answer = f.tool("restoreSnapshot", {{"name", name}});
                    if (answer.rfind("已恢复快照", 0) != 0) fail("restore answered " + answer);
                    toolEdit();
                    // A track deleted since comes back as the snapshot holds it, with the versions
                    // it held then.
                    for (const Track& track : f.arranger->arrangement().tracks)
                        if (std::find(tracks.begin(), tracks.end(), track.customName.value_or("")) == tracks.end())
                            versionsSaved.erase(track.id.string());
                    break;
                }
                case 10:
                case 11: {  // the reply's own undo
                    agentUndoesBeforeReplysUndo();
                    break;
                }
                case 12: {  // a new request streams a call that stops part-way and is held: notes,
                            // notes after a clearNotes call on their track (which clears it at the
                            // first note), or controller points that replace the track's
                    newRequest();
                    const int what = pick(5);
                    Held call;
                    call.id = "h" + std::to_string(++serial);
                    call.track = anyTrack();
                    // Now and then by number, which the agent may renumber while the call is held.
                    const bool byNumber = pick(2) == 0 && what != 4;
                    if (what == 4) {
                        // Notes for a track that a track call still streaming will make: the
                        // track call's placeholder holds them.
                        trail += "P";
                        call.track = call.reference = "P" + std::to_string(++serial);
                        call.trackCall = "t" + std::to_string(++serial);
                        call.trackCallText = Json({{"name", call.track}, {"program", 48}}).dump();
                        f.streamText(*call.trackCall, "addCustomTrack", call.trackCallText, false,
                                     call.trackCallText.find(',') + 1);
                        trail += "h";
                        call.text = TwoAuthors::noteCall(call.reference, notesFor(3 + pick(3), 60));
                    } else if (what == 3) {
                        // Chords from the first bar, where the agent's chords land.
                        trail += "hk";
                        call.name = "setChords";
                        call.reference = call.track;
                        call.text = Json({{"chords", chordsFor(3 + pick(3))}}).dump();
                    } else if (what == 2 && !withNotes.empty()) {
                        trail += "hc";
                        call.name = "writeCC";
                        call.track = withNotes[size_t(pick(int(withNotes.size())))];
                        call.reference = byNumber ? trackNumber(f.arranger->arrangement(), call.track) : call.track;
                        Json events = Json::array();
                        // Now and then from the first bar's start, where the agent's writes land;
                        // now and then the value that is there already, written as it is.
                        const Doc now = f.fineDoc();
                        const auto there = now.find("c:" + call.track + ":0");
                        const bool asItIs = there != now.end() && there->second.find('|') == std::string::npos &&
                                            pick(2) == 0;
                        for (int i = 0, n = 3 + pick(3); i < n; ++i) {
                            if (i == 0 && asItIs) {
                                trail += "=";
                                events.push_back({{"tick", 0}, {"value", std::atoi(there->second.c_str())}});
                                continue;
                            }
                            events.push_back(
                                {{"tick", i == 0 && pick(2) == 0 ? 0 : ++serial * 10}, {"value", pick(128)}});
                        }
                        // The keys in any order a model may write them: the mode or the track
                        // after the points.
                        const std::string track = "\"track\":" + Json(call.reference).dump();
                        std::string mode = "\"mode\":\"replace\"";
                        const std::string points = "\"events\":" + events.dump();
                        // The controller as a model may name it; the mode now and then given twice,
                        // first at the start: the call means its last.
                        const int form = pick(4);
                        const auto [controller, number] = heldControllerText(form);
                        call.controller = number;
                        if (form != 0) {
                            trail += "'";
                            call.shapes += form == 3 ? " controller-name-prefix" : " controller-string";
                        }
                        std::string first;
                        if (const int twice = pick(4); twice == 1) {
                            trail += "2";
                            first = "\"mode\":\"merge\",";
                            call.shapes += " mode-merge-then-replace";
                        } else if (twice == 2) {
                            trail += "2";
                            first = "\"mode\":\"replace\",";
                            mode = "\"mode\":\"merge\"";
                            call.shapes += " mode-replace-then-merge";
                        }
                        switch (pick(4)) {
                            case 0: call.text = "{" + track + "," + controller + "," + mode + "," + points + "}"; break;
                            case 1:
                                trail += "m";
                                call.text = "{" + track + "," + controller + "," + points + "," + mode + "}";
                                break;
                            case 2:
                                trail += "t";
                                call.text = "{" + controller + "," + mode + "," + points + "," + track + "}";
                                break;
                            default:
                                trail += "mt";
                                call.text = "{" + controller + "," + points + "," + track + "," + mode + "}";
                        }
                        call.text.insert(1, first);
                    } else {
                        call.reference = byNumber ? trackNumber(f.arranger->arrangement(), call.track) : call.track;
                        if (what == 1) {
                            trail += "x";
                            call.clearID = "x" + std::to_string(++serial);
                            f.streamText(*call.clearID, "clearNotes", Json({{"track", call.track}}).dump(), false);
                            streamed(call.clearID);
                        }
                        trail += "h";
                        const Json notes = notesFor(3 + pick(3), 60);
                        // Now and then with the track after the notes, which wait for it (not
                        // after a clear, which the first note written carries out).
                        if (what != 1 && pick(3) == 0) {
                            trail += "t";
                            call.text = "{\"notes\":" + notes.dump() + ",\"track\":" + Json(call.reference).dump() +
                                        "}";
                        } else {
                            call.text = TwoAuthors::noteCall(call.reference, notes);
                        }
                    }
                    if (byNumber) trail += "#";
                    call.sent = call.text.find("},{") + 2;
                    // Now and then the stream holds inside a value: a placeholder's call after its
                    // first note, which makes the placeholder; one after a clear anywhere, also
                    // before its first note, so that the clear waits while the agent writes.
                    if (pick(2) == 0) {
                        const size_t from = call.trackCall ? call.text.find('}') : 0;
                        const std::vector<size_t> cuts = cutsInsideValues(call.text, from, call.sent);
                        if (!cuts.empty()) {
                            trail += "|";
                            call.sent = cuts[size_t(pick(int(cuts.size())))];
                            call.shapes += " cut-inside-a-value";
                        }
                    }
                    heldShapes = call.shapes;
                    const Doc streaming = f.fineDoc();
                    call.startDoc = streaming;
                    if (const Track* track = trackNamed(f.arranger->arrangement(), call.track))
                        for (const Block& block : track->blocks) call.blocksAtStart.insert(block.id);
                    held = std::move(call);
                    // A stream of a controller the model does not follow pushes a step it sees empty.
                    const size_t heldSteps = model.undo.size();
                    f.streamText(held->id, held->name, held->text, false, held->sent);
                    keptItsTrack(streaming);
                    heldWroteOnlyItsOwn();
                    streamed(held->id);
                    if (held->controller != 11 && model.undo.size() > heldSteps) model.undo.back().hidden = true;
                    if (held->trackCall) {
                        // The placeholder is the track call's write, its notes the note call's.
                        const Doc now = f.fineDoc();
                        if (!now.count("t:" + held->track)) {
                            fail("the note call made no placeholder for " + held->track);
                            break;
                        }
                        held->trackID = trackIDOf(now.at("t:" + held->track));
                        std::vector<Write>& notes = written[held->id];
                        if (notes.empty()) {
                            fail("the note call wrote nothing on its placeholder");
                            break;
                        }
                        Write track{notes.back().at, {}};
                        for (Write* write : {&track, &notes.back()})
                            for (auto key = now.lower_bound("t:"); key != now.end() && key->first.rfind("t:", 0) == 0;
                                 ++key)
                                write->trackIDs[key->first.substr(2)] = trackIDOf(key->second);
                        for (auto key = notes.back().delta.begin(); key != notes.back().delta.end();)
                            if (!isItemKey(key->first)) {
                                track.delta.insert(*key);
                                key = notes.back().delta.erase(key);
                            } else {
                                ++key;
                            }
                        written[*held->trackCall].push_back(std::move(track));
                    }
                    break;
                }
                case 13: {  // the held call streams on; now and then to its very end, short of
                            // running it (which brings the block merge and annotation that only
                            // running a note call makes)
                    if (!held || held->sent == held->text.size()) break;
                    const size_t next = held->text.find("},{", held->sent);
                    trail += "g";
                    const size_t was = held->sent;
                    held->sent = next == std::string::npos || pick(4) == 0 ? held->text.size() : next + 2;
                    // Now and then it holds inside a value again.
                    if (pick(3) == 0) {
                        const std::vector<size_t> cuts = cutsInsideValues(held->text, was, held->sent);
                        if (!cuts.empty()) {
                            trail += "|";
                            held->sent = cuts[size_t(pick(int(cuts.size())))];
                            if (held->shapes.find("cut-inside") == std::string::npos)
                                held->shapes += " cut-inside-a-value";
                            heldShapes = held->shapes;
                        }
                    }
                    const Doc streaming = f.fineDoc();
                    const size_t heldSteps = model.undo.size();
                    f.streamText(held->id, held->name, held->text, false, held->sent);
                    keptItsTrack(streaming);
                    heldWroteOnlyItsOwn();
                    leftTheAgentsWrites(streaming);
                    streamed(held->id);
                    if (held->controller != 11 && model.undo.size() > heldSteps) model.undo.back().hidden = true;
                    break;
                }
                case 14: {  // the held call streams to its end and runs; now and then the reply
                            // undoes it at once
                    if (!held) break;
                    trail += "f";
                    runHeld();
                    if (!HasFailure() && pick(2) == 0) agentUndoesBeforeReplysUndo();
                    break;
                }
                case 15: {  // the held call's stream breaks off; the request is sent again
                    if (!held) break;
                    trail += "b";
                    held.reset();
                    newRequest();
                    break;
                }
                case 17:
                case 18:
                case 19:
                case 20:
                case 21:
                    // Around a placeholder, its own edits as often as all the others.
                    agentAroundStream(held && held->trackCall && pick(2) == 0 ? 4 : kind - 17);
                    break;
                case agentNoChange: {
                    if (pick(4) == 0) {
                        // A version saved between edits: no step, and the redo waits.
                        trail += "V";
                        const auto& all = f.arranger->arrangement().tracks;
                        const std::string id = all[size_t(pick(int(all.size())))].id.string();
                        if (const auto error = f.agent(
                                M::createTrackVersion,
                                Value::object({{"track", Value::string(id)},
                                               {"name", Value::string("V" + std::to_string(++serial))}})))
                            fail("saving a version answered " + *error);
                        else if (f.arranger->undoStack().depth() != model.undo.size())
                            fail("saving a version made a step");
                        else if (f.arranger->canRedo() != !model.redo.empty()) fail("saving a version took the redo");
                        expected = f.fineDoc();
                        break;
                    }
                    trail += "Z";
                    agentEdited(agentChangesNothing());
                    break;
                }
                case replyNoChange: {
                    trail += "z";
                    replyChangesNothing();
                    toolEdit();
                    if (f.arranger->undoStack().depth() != model.undo.size())
                        fail("an edit of the reply's that changed nothing made a step");
                    break;
                }
                case agentUndoThenReplyNoChange: {
                    agentUndoesThenReplyChangesNothing();
                    break;
                }
                case 16: {  // a round whose streamed note call never runs (the round ends before
                            // it), beside a call that does; the next request takes the first back
                    trail += "p";
                    newRequest();
                    const std::string id = "p" + std::to_string(++serial);
                    f.streamText(id, "addNotes", TwoAuthors::noteCall(anyTrack(), notesFor(1 + pick(3), 70)), false);
                    streamed(id);
                    const Doc afterStream = f.fineDoc();
                    const Arrangement afterStreamWhole = f.arranger->arrangement();
                    const uint64_t roundPushes = f.arranger->undoPushCount();
                    const size_t streamStores = f.stores.size();
                    ++serial;
                    // Past the highest tempo it sets the tempo there is: then it is no step.
                    f.tool("setTempo", {{"tempo", 200 + serial}}, "t" + std::to_string(serial));
                    const uint64_t made = f.arranger->undoPushCount() - roundPushes;
                    if (made != 1) fail("setTempo is not one step");
                    Doc to = afterStream;
                    for (size_t i = streamStores; i < f.stores.size(); ++i) to = f.stores[i].doc;
                    if (!sameContent(afterStreamWhole, f.arranger->arrangement()))
                        model.push(Model::Who::reply, diff(afterStream, to));
                    expected = f.fineDoc();
                    newRequest();
                    break;
                }
            }
            if (HasFailure()) break;
            {
                // No two chord slots ever start at one tick.
                std::set<double> starts;
                for (const ChordSlot& slot : f.arranger->arrangement().chords)
                    if (!starts.insert(slot.startTick).second)
                        fail("two chord slots start at tick " + std::to_string(int64_t(slot.startTick)));
                if (HasFailure()) break;
            }
            if (f.fineDoc() != expected) fail("the document differs from the model");
            else if (f.arranger->undoStack().depth() != model.undo.size())
                fail("the undo depth differs from the model");
            else if (f.arranger->canRedo() != !model.redo.empty()) fail("whether a redo waits differs from the model");
            else if (const auto step = emptyStep(*f.arranger, model)) fail("a step changes nothing: " + *step);
            for (const auto& [key, value] : f.fineDoc())
                if (key.rfind("c:", 0) == 0 && value.find('|') != std::string::npos && !HasFailure())
                    fail("a tick holds two values of one controller: " + key);
            // A version either author saved stays on its track through every undo, redo and
            // take-back; nothing here deletes one.
            for (const Track& track : f.arranger->arrangement().tracks) {
                std::set<std::string>& saved = versionsSaved[track.id.string()];
                for (const std::string& version : saved)
                    if (std::none_of(track.versions.begin(), track.versions.end(),
                                     [&](const TrackVersion& v) { return v.id.string() == version; }) &&
                        !HasFailure())
                        fail("the version " + version + " saved on " + track.customName.value_or("") + " went");
                for (const TrackVersion& version : track.versions)
                    if (!version.isRollback()) saved.insert(version.id.string());
            }
        }
        // Whatever is left open ends; then every step undoes, each by exactly its own edits, back
        // to the start.
        if (!HasFailure() && f.replyOpen()) {
            if (held) {
                if (held->trackCall) {
                    const uint64_t trackCallPushes = f.arranger->undoPushCount();
                    f.tool("addCustomTrack", Json::parse(held->trackCallText), *held->trackCall);
                    const Delta delta = diff(expected, f.fineDoc());
                    if (delta.empty() && f.arranger->undoPushCount() > trackCallPushes) {
                        model.push(Model::Who::reply, delta);
                        model.undo.back().hidden = true;
                    } else {
                        model.replyStore(delta, true);
                    }
                    expected = f.fineDoc();
                    refreshHeldTrack();
                }
                const Doc beforeRun = f.fineDoc();
                if (held->clearID) f.tool("clearNotes", {{"track", held->track}}, *held->clearID);
                resolveUnwrittenHeld();
                const Doc ran = f.fineDoc();
                const Arrangement ranWhole = f.arranger->arrangement();
                const size_t ranListed = f.ctx.appliedCommands.size();
                const size_t ranDepth = f.arranger->undoStack().depth();
                f.streamText(held->id, held->name, held->text);
                keptItsTrack(ran);
                checkRun(beforeRun);
                heldWroteOnlyItsOwn();
                controllersRun.insert(held->controller);
                if (written[held->id].empty()) listedOnlyIfChanged(ranWhole, ranListed);
                const Delta delta = diff(expected, f.fineDoc());
                // A controller the model does not follow: its step is one the model sees empty.
                if (held->controller != 11 && delta.empty() && f.arranger->undoStack().depth() > ranDepth) {
                    model.push(Model::Who::reply, delta);
                    model.undo.back().hidden = true;
                } else {
                    model.replyStore(delta, true);
                }
                expected = f.fineDoc();
            }
            f.endReply();
            foldModel();
            trail += ")";
            if (f.fineDoc() != expected) fail("ending the reply changed the document");
        }
        while (!HasFailure() && !model.undo.empty()) {
            trail += "u";
            if (const auto error = f.agent(M::undo)) {
                fail("agent undo answered " + *error);
                break;
            }
            expected = apply(expected, model.undo.back().delta, false);
            model.undo.pop_back();
            if (f.fineDoc() != expected) fail("the document differs from the model");
        }
        if (!HasFailure() && f.agent(M::undo) != "Nothing to undo.") fail("a step the model does not know of");
        if (!HasFailure() && f.fineDoc() != start) fail("the undone history does not lead back to the start");
        if (HasFailure()) break;
    }
}

}  // namespace ai_undo_authors_test
}  // namespace qarn
