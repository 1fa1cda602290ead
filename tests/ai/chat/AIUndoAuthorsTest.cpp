// Two authors share one undo history: an assistant reply (its tool edits, its streamed notes and
// controller points, a snapshot restore, a stop part-way, its own undo tool) and an agent on the
// socket (its edits, undo and redo). Every change belongs to exactly one undo step, and an undo or
// redo that answers success changes the document by exactly the edits of the step it names.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include <nlohmann/json.hpp>

#include "agent/executor/AgentCommandExecutor.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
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

std::string describe(const Doc& doc) {
    std::string text;
    for (const auto& [key, value] : doc) text += "  " + key + " = " + value + "\n";
    return text;
}

// One session over one arranger, with an agent executor beside it, driven as the host drives them.
struct TwoAuthors {
    testing::TempDir dir;
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(AppSettings{});
    std::shared_ptr<AISession> session;
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;
    TurnToolHandlerContext ctx;
    // Every store since `observe()`: the undo pushes made before it, whether it changed the
    // document, and the document it stored.
    struct Store {
        uint64_t pushes;
        bool changed;
        Doc doc;
    };
    std::vector<Store> stores;
    Subscription watch;

    TwoAuthors() {
        arranger->setMixPlayer(player);
        watch = arranger->subscribeArrangement([this](const Arrangement& next) {
            stores.push_back({arranger->undoPushCount(), !(next == arranger->arrangement()), docOf(next)});
        });
        session = AISession::make(*arranger, player, *store);
        session->projectRoot = dir.path();
        executor = std::make_unique<AgentCommandExecutor>(
            arranger, nullptr, [] { return std::optional<std::filesystem::path>(); }, [] { return Date(760000000); },
            [] { return uint64_t{42}; }, AgentCommandExecutor::TransportBridgeProvider{}, nullptr,
            std::weak_ptr<SettingsStore>{}, AgentCommandExecutor::PresetLibraryProvider{});
    }

    Doc doc() const { return docOf(arranger->arrangement()); }
    bool changedSince(size_t first) const {
        return std::any_of(stores.begin() + std::ptrdiff_t(first), stores.end(),
                           [](const Store& s) { return s.changed; });
    }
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

    void openReply() {
        ctx = {};
        session->ensureAITurn();
        session->beginModelRequest();
    }
    std::string tool(const std::string& name, const Json& args, const std::optional<std::string>& callID = {}) {
        return handleEngineToolCall(*session, name, args, callID, true, ctx);
    }
    // The call's arguments reported as they grow, each element completing in its own report, then
    // (unless cut) its final execution.
    std::string stream(const std::string& callID, const std::string& name, const Json& args, bool execute = true,
                       size_t cutAt = std::string::npos) {
        const std::string text = args.dump();
        const size_t end = std::min(cutAt, text.size());
        for (size_t at = 1; at <= end; ++at)
            if (at == end || text[at - 1] == '}') session->handleStreamingToolCall({callID, name, text.substr(0, at)});
        return execute ? tool(name, args, callID) : std::string();
    }
    // The reply ends as the turn driver ends it.
    void endReply() {
        AISession::FinalizeRequest request;
        request.turnState = *session->streaming.activeAITurn;
        request.turnState->appliedCommands = ctx.appliedCommands;
        request.streamedChange = session->streaming.streamingWroteNotes;
        request.msgID = "m";
        session->finalizeAfterDrain(request);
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

// The reported cases: a reply's streamed notes after an agent's step, with the reply open, after
// it ended, and with an agent's undone step waiting to be redone; and the reply's own undo with an
// agent's step on top.
TEST_F(AIUndoAuthors, AnUndoNeverTakesAnotherAuthorsEdits) {
    struct Case {
        // In order: ( the reply opens with track Lead, a the agent's 5/4, z the agent's undo that
        // succeeds, N the reply's 16 streamed notes on Lead, T the reply's tempo 100, ) the reply
        // ends; U / D the agent's undo / redo refused with the text given; u the agent's undo that
        // succeeds and changes exactly the next of `changes`; X the reply's own undo answering the
        // next of `replies`.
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
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        TwoAuthors f;
        size_t undone = 0;
        size_t replied = 0;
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
                case 'z': ASSERT_EQ(f.agent(M::undo), std::nullopt); break;
                case 'N': {
                    Json notes = Json::array();
                    for (int i = 0; i < 16; ++i) notes.push_back(TwoAuthors::note(i * 240, 60 + i));
                    f.stream("n1", "addNotes", {{"track", lead}, {"notes", notes}});
                    const std::string written = f.doc()["notes:Lead"];
                    ASSERT_EQ(std::count(written.begin(), written.end(), ' '), 16);
                    break;
                }
                case 'T': f.tool("setTempo", {{"tempo", 100}}); break;
                case ')': f.endReply(); break;
                case 'U':
                case 'D':
                    EXPECT_EQ(f.agent(*step == 'U' ? M::undo : M::redo), c.refusal);
                    EXPECT_EQ(f.doc(), before);
                    break;
                case 'u': {
                    ASSERT_EQ(f.agent(M::undo), std::nullopt);
                    const Doc after = f.doc();
                    std::vector<std::string> changed;
                    for (const auto& [key, value] : after)
                        if (!before.count(key) || before.at(key) != value) changed.push_back(key);
                    for (const auto& [key, value] : before)
                        if (!after.count(key)) changed.push_back(key);
                    ASSERT_LT(undone, c.changes.size());
                    // A removed track takes its note and CC keys along.
                    if (c.changes[undone] == "tracks") EXPECT_EQ(after.at("tracks"), "");
                    else EXPECT_EQ(changed, std::vector<std::string>{c.changes[undone]});
                    ++undone;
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
    }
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

void compose(Delta& into, const Delta& later) {
    for (const auto& [key, change] : later) {
        const auto found = into.find(key);
        if (found == into.end()) into[key] = change;
        else found->second.after = change.after;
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

// The expected history: each step with its author and exactly the edits it holds.
struct Model {
    enum class Who { agent, reply, opening, earlier };
    struct Step {
        Who who;
        Delta delta;
        bool edits = false;  // some store happened in it (the document's edit stamp moved)
    };
    std::vector<Step> undo, redo;
    bool replyOpen = false;

    bool topIsReplys() const {
        return replyOpen && !undo.empty() && (undo.back().who == Who::reply || undo.back().who == Who::opening);
    }
    void push(Who who, const Delta& delta, bool edits) {
        undo.push_back({who, delta, edits});
        redo.clear();
    }
    // A reply's store that pushed no step of its own joins the reply's newest step when nothing
    // waits to be redone, else it is a step of its own.
    void replyStore(const Delta& delta, bool changed = true) {
        if (topIsReplys() && redo.empty()) {
            compose(undo.back().delta, delta);
            undo.back().edits = undo.back().edits || changed;
        } else {
            push(Who::reply, delta, changed);
        }
    }
    // The reply ends: each run of its steps between other authors' steps becomes one step, kept
    // when it changed something (or, when the reply applied anything, when it is the newest).
    void fold(bool applied) {
        std::vector<Step> folded;
        for (size_t i = 0; i < undo.size();) {
            if (undo[i].who != Who::reply && undo[i].who != Who::opening) {
                folded.push_back(undo[i++]);
                continue;
            }
            Step run{Who::earlier, {}, false};
            for (; i < undo.size() && (undo[i].who == Who::reply || undo[i].who == Who::opening); ++i) {
                compose(run.delta, undo[i].delta);
                run.edits = run.edits || undo[i].edits;
            }
            if (run.edits || (applied && i == undo.size())) folded.push_back(std::move(run));
        }
        undo = std::move(folded);
        for (Step& step : redo)
            if (step.who == Who::reply || step.who == Who::opening) step.who = Who::earlier;
        replyOpen = false;
    }
};

TEST_F(AIUndoAuthors, EveryUndoAndRedoChangesExactlyTheStepItNames) {
    constexpr uint32_t seeds = 300;
    constexpr int opsPerSeed = 60;
    for (uint32_t seed = 1; seed <= seeds; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return int(rng() % uint32_t(n)); };
        TwoAuthors f;
        f.arranger->addTrackWithSound("gm-0", "Piano");
        f.arranger->undoStack().reset();
        const Doc start = f.doc();
        Model model;
        Doc expected = start;
        std::vector<std::string> takes;
        int serial = 0;
        // What the model held when the current model request began, and whether only streamed
        // writes happened since (the case in which a new request takes them back).
        Model requestModel;
        Doc requestDoc;
        bool onlyStreamedSinceRequest = false;
        auto beginRequest = [&] {
            requestModel = model;
            requestDoc = f.doc();
            onlyStreamedSinceRequest = true;
        };
        std::string trail;
        auto fail = [&](const std::string& what) {
            ADD_FAILURE() << "seed " << seed << ": " << what << "\nafter: " << trail << "\nexpected:\n"
                          << describe(expected) << "actual:\n"
                          << describe(f.doc());
        };
        for (int op = 0; op < opsPerSeed && !HasFailure(); ++op) {
            const Doc before = f.doc();
            const uint64_t stores = f.arranger->storeCount();
            const uint64_t pushes = f.arranger->undoPushCount();
            std::vector<std::string> tracks;
            for (const Track& track : f.arranger->arrangement().tracks) tracks.push_back(track.customName.value_or(""));
            const int kind = pick(f.replyOpen() ? 13 : 5);
            const size_t firstStore = f.stores.size();
            // A tool edit is a step of the reply's for each push it made (stores fall in the step
            // of the pushes before them); a streamed write joins the reply's step.
            auto replyEdit = [&](bool pushesOwnStep) {
                if (pushesOwnStep) {
                    const uint64_t made = f.arranger->undoPushCount() - pushes;
                    if (made == 0) fail("a tool edit made no step");
                    Doc from = before;
                    for (uint64_t n = 1; n <= made; ++n) {
                        Doc to = from;
                        bool changed = false;
                        for (size_t i = firstStore; i < f.stores.size(); ++i)
                            if (f.stores[i].pushes == pushes + n) {
                                to = f.stores[i].doc;
                                changed = changed || f.stores[i].changed;
                            }
                        model.push(Model::Who::reply, diff(from, to), changed);
                        from = to;
                    }
                } else if (f.changedSince(firstStore)) {
                    model.replyStore(diff(before, f.doc()));
                } else if (f.arranger->storeCount() != stores) {
                    model.replyStore({}, false);
                }
                expected = f.doc();
            };
            switch (kind) {
                case 0: {  // the agent edits
                    trail += "A";
                    const bool tempo = pick(2) == 0;
                    const auto error =
                        tempo ? f.agent(M::setTempo, Value::object({{"bpm", Value::number(60 + ++serial)}}))
                              : f.agent(M::setTimeSignature, Value::object({{"beats", Value::number(2 + pick(6))},
                                                                            {"unit", Value::number(4)}}));
                    if (error) fail("agent edit refused: " + *error);
                    const uint64_t made = f.arranger->undoPushCount() - pushes;
                    if (made > 1 || (made == 0 && f.arranger->storeCount() != stores))
                        fail("an agent edit is not exactly one step");
                    if (made == 1) model.push(Model::Who::agent, diff(before, f.doc()), f.changedSince(firstStore));
                    expected = f.doc();
                    onlyStreamedSinceRequest = false;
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
                             (side.back().who == Model::Who::reply || side.back().who == Model::Who::opening))
                        want = redo ? agentRedoRefusal : agentUndoRefusal;
                    const auto got = f.agent(redo ? M::redo : M::undo);
                    if (got != want) {
                        fail(std::string("agent ") + (redo ? "redo" : "undo") + " answered " + got.value_or("success") +
                             ", expected " + want.value_or("success"));
                        break;
                    }
                    if (!want) {
                        Model::Step step = side.back();
                        side.pop_back();
                        expected = apply(expected, step.delta, redo);
                        (redo ? model.undo : model.redo).push_back(std::move(step));
                        onlyStreamedSinceRequest = false;
                    }
                    break;
                }
                case 3:
                case 4: {  // a reply opens (or, when one is open, it ends or is stopped)
                    if (!f.replyOpen()) {
                        trail += "(";
                        f.openReply();
                        model.push(Model::Who::opening, {}, false);
                        model.replyOpen = true;
                        beginRequest();
                        break;
                    }
                    const bool applied = !f.ctx.appliedCommands.empty() || f.session->streaming.streamingWroteNotes;
                    if (kind == 3) {
                        trail += ")";
                        f.endReply();
                    } else {
                        // Stopped part-way through a note call: what streamed so far stays.
                        trail += "!";
                        const std::string& track = tracks[size_t(pick(int(tracks.size())))];
                        Json notes = Json::array();
                        for (int i = 0; i < 4; ++i) notes.push_back(TwoAuthors::note(++serial * 10, 40 + i));
                        const std::string text = Json{{"track", track}, {"notes", notes}}.dump();
                        f.stream("s" + std::to_string(++serial), "addNotes", {{"track", track}, {"notes", notes}},
                                 false, text.find("},{") + 2);
                        replyEdit(false);
                        const bool nowApplied = applied || !f.ctx.appliedCommands.empty() ||
                                                f.session->streaming.streamingWroteNotes;
                        f.stopReply();
                        model.fold(nowApplied);
                        break;
                    }
                    model.fold(applied);
                    break;
                }
                case 5: {  // the reply's tool edit: tempo or a new track
                    if (pick(3) == 0) {
                        trail += "k";
                        const std::string name = "R" + std::to_string(++serial);
                        f.tool("addCustomTrack", {{"name", name}});
                    } else {
                        trail += "t";
                        f.tool("setTempo", {{"tempo", 150 + ++serial}});
                    }
                    replyEdit(true);
                    onlyStreamedSinceRequest = false;
                    break;
                }
                case 6:
                case 7: {  // the reply streams notes and runs the call
                    trail += "n";
                    const std::string& track = tracks[size_t(pick(int(tracks.size())))];
                    Json notes = Json::array();
                    for (int i = 0, n = 1 + pick(4); i < n; ++i)
                        notes.push_back(TwoAuthors::note(++serial * 10, 50 + pick(20)));
                    f.stream("c" + std::to_string(++serial), "addNotes", {{"track", track}, {"notes", notes}});
                    replyEdit(false);
                    onlyStreamedSinceRequest = false;
                    break;
                }
                case 8: {  // the reply streams controller points to a track that has notes
                    std::vector<std::string> withNotes;
                    for (const std::string& track : tracks)
                        if (!before.at("notes:" + track).empty()) withNotes.push_back(track);
                    if (withNotes.empty()) break;
                    trail += "c";
                    const std::string& track = withNotes[size_t(pick(int(withNotes.size())))];
                    Json events = Json::array();
                    for (int i = 0, n = 1 + pick(3); i < n; ++i)
                        events.push_back({{"tick", ++serial * 10}, {"value", pick(128)}});
                    f.stream("cc" + std::to_string(++serial), "writeCC",
                             {{"track", track}, {"controller", 11}, {"events", events}});
                    replyEdit(false);
                    onlyStreamedSinceRequest = false;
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
                    replyEdit(true);
                    onlyStreamedSinceRequest = false;
                    break;
                }
                case 10:
                case 11: {  // the reply's own undo
                    trail += "X";
                    std::string want = replyUndoDone;
                    if (!model.undo.empty() && model.undo.back().who == Model::Who::agent) want = replyUndoOthers;
                    else if (!model.topIsReplys() || model.undo.back().who == Model::Who::opening)
                        want = replyUndoPastTurn;
                    const std::string got = f.tool("undo", Json::object());
                    if (got != want) {
                        fail("the reply's undo answered " + got + ", expected " + want);
                        break;
                    }
                    if (want == replyUndoDone) {
                        Model::Step step = model.undo.back();
                        model.undo.pop_back();
                        expected = apply(expected, step.delta, false);
                        model.redo.push_back(std::move(step));
                    }
                    onlyStreamedSinceRequest = false;
                    break;
                }
                case 12: {  // a stream broken off, then the request sent again
                    trail += "b";
                    const std::string& track = tracks[size_t(pick(int(tracks.size())))];
                    Json notes = Json::array();
                    for (int i = 0; i < 3; ++i) notes.push_back(TwoAuthors::note(++serial * 10, 70 + i));
                    const std::string text = Json{{"track", track}, {"notes", notes}}.dump();
                    f.stream("b" + std::to_string(++serial), "addNotes", {{"track", track}, {"notes", notes}}, false,
                             text.find("},{") + 2);
                    replyEdit(false);
                    const Doc cut = f.doc();
                    const uint64_t cutStores = f.arranger->storeCount();
                    const size_t cutFirst = f.stores.size();
                    f.session->beginModelRequest();
                    if (onlyStreamedSinceRequest) {
                        // Taken back whole: the project and its history as the request found them.
                        model = requestModel;
                        expected = requestDoc;
                    } else if (f.arranger->storeCount() != cutStores) {
                        model.replyStore(diff(cut, f.doc()), f.changedSince(cutFirst));
                        expected = f.doc();
                    }
                    beginRequest();
                    break;
                }
            }
            if (HasFailure()) break;
            if (f.doc() != expected) fail("the document differs from the model");
        }
        // Whatever is left open ends; then every step undoes, each by exactly its own edits, back
        // to the start.
        if (!HasFailure() && f.replyOpen()) {
            const bool applied = !f.ctx.appliedCommands.empty() || f.session->streaming.streamingWroteNotes;
            f.endReply();
            model.fold(applied);
            trail += ")";
            if (f.doc() != expected) fail("ending the reply changed the document");
        }
        while (!HasFailure() && !model.undo.empty()) {
            trail += "u";
            if (const auto error = f.agent(M::undo)) {
                fail("agent undo answered " + *error);
                break;
            }
            expected = apply(expected, model.undo.back().delta, false);
            model.undo.pop_back();
            if (f.doc() != expected) fail("the document differs from the model");
        }
        if (!HasFailure() && f.agent(M::undo) != "Nothing to undo.") fail("a step the model does not know of");
        if (!HasFailure() && f.doc() != start) fail("the undone history does not lead back to the start");
        if (HasFailure()) break;
    }
}

}  // namespace ai_undo_authors_test
}  // namespace qarn
