/*
 * Drives an AI session with tool calls whose argument text arrives in growing pieces and checks
 * what they write to the arrangement, both while the text grows and when the finished call runs. A
 * report goes in through handleStreamingToolCall, the final run through handleStreamedExecute or
 * the engine's dispatch, and the result is read back from the arranger as short strings. Reports
 * and final run are tied together by call id, and the tables in session->streaming hold what each
 * call has done so far in the turn. The first half drives one session alone; the second half holds
 * a call part-way, lets an agent edit the same arrangement, and then completes it. The expected
 * strings there show whose edit wins at each position.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>

#include "EndOfSession.h"
#include "SessionBesideAgent.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"
#include "ai/chat/AIStreamingReportMailbox.h"
#include "arranger/Arranger.h"
#include "arranger/FakePresetLibrary.h"
#include "arranger/RecordingPlayer.h"
#include "edit/ArrangementQuery.h"
#include "edit/CCControllerCatalog.h"
#include "foundation/AIDebug.h"
#include "foundation/AppPaths.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/Channel.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_session_streaming_test {

using testing::kPatience;

// Fixture with one session over one arranger, player and settings store. Its helpers feed reports,
// run the final call and read tracks back, while the tests also look straight into
// session->streaming to see what a call has bound, kept waiting or written.
class AISessionStreaming : public ::testing::Test {
protected:
    // AppPaths and MainLoop are process-wide, so they are reset before the store and the session
    // are made; otherwise a test could begin with what an earlier one in the same process left
    // behind.
    AISessionStreaming() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        arranger.setMixPlayer(player);
        store = std::make_unique<SettingsStore>(AppSettings{});
        session = AISession::make(arranger, player, *store);
    }
    // The session is ended first, while the arranger, player and store it was made from still
    // exist: members are destroyed only after this body. The process-wide settings are put back
    // after that, once the session has stopped.
    ~AISessionStreaming() override {
        testing::endSession(session);
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }

    // Returns the new track's id as text, the form the session's streaming tables hold. Track
    // names are what the calls use, so most tests keep both.
    std::string addTrack(const std::string& name, const std::string& sound = "gm-0") {
        return arranger.addTrackWithSound(sound, name).id.string();
    }
    // Gives a pointer into the arranger's own track list, or null for an unknown id. An edit may
    // replace that list, so the tests look the track up again after each change instead of keeping
    // the pointer.
    const Track* track(const std::string& id) const {
        for (const Track& t : arranger.arrangement().tracks)
            if (t.id.string() == id) return &t;
        return nullptr;
    }
    // "tick-note" of every note on the track, in block order.
    std::vector<std::string> notesOn(const std::string& id) const {
        // Note ticks are relative to their block, so the block's start is added to get song ticks.
        // An unknown id gives an empty list, just as a track without notes does.
        std::vector<std::string> notes;
        if (const Track* t = track(id))
            for (const Block& block : t->blocks)
                for (const MIDINote& note : block.notes)
                    notes.push_back(std::to_string(int64_t(block.startTick) + note.startTick) + "-" +
                                    std::to_string(note.note));
        // The strings are sorted as text, not by time: "1440-65" comes before "480-62". Expected
        // lists have to be written in that order too.
        std::sort(notes.begin(), notes.end());
        return notes;
    }
    // The call's argument text reported cut at each position, then whole.
    void stream(const std::string& id, const std::string& name, const std::string& text,
                const std::vector<size_t>& cuts) {
        // Cuts must be given in growing order to look like a text that arrives. The whole text is
        // always reported last, so an empty list of cuts means one complete report.
        for (size_t cut : cuts) session->handleStreamingToolCall({id, name, text.substr(0, cut)});
        session->handleStreamingToolCall({id, name, text});
    }
    // Every byte position, so each element completes in its own report.
    void streamBytewise(const std::string& id, const std::string& name, const std::string& text) {
        // Starts at one byte and stops one short of the end, because the whole text follows as the
        // last report. Cuts may fall inside a number, an escape or a multi-byte character, which
        // the session has to bear.
        for (size_t cut = 1; cut < text.size(); ++cut)
            session->handleStreamingToolCall({id, name, text.substr(0, cut)});
        session->handleStreamingToolCall({id, name, text});
    }
    // The final execution as the dispatch runs it: the streamed answer, else the ordinary handler.
    std::string execute(const std::string& name, const std::string& id, const Json& args) {
        // No answer here means that the stream wrote nothing for this id, and the call then
        // belongs to the ordinary handler. The "FAILED:" and "ORDINARY" texts let a test tell that
        // path from a streamed answer, which begins with 已执行（流式）.
        if (auto answer = session->handleStreamedExecute(name, id, args)) return *answer;
        const ApplyOutcome outcome = session->applyCommandCore(AICommand(name, args));
        if (!outcome.success) return "FAILED:" + outcome.message.value_or("");
        return outcome.feedback.value_or("ORDINARY");
    }
    // Ends the turn as a stop would, with no applied commands. The turn is finished before it is
    // cleared, because finishing reads the active turn; without an active turn nothing happens.
    void endTurn() {
        if (session->streaming.activeAITurn) {
            session->finishCancelledTurn(*session->streaming.activeAITurn, {});
            session->clearActiveAITurn("test");
        }
    }
    // Length and velocity are fixed, so a note's end is its tick plus 240: a note at 1440 ends at
    // 1680, the figure that answers quote as the largest tick.
    static Json note(int tick, int pitch) { return {{"tick", tick}, {"dur", 240}, {"note", pitch}, {"vel", 90}}; }

    // Members are destroyed in reverse order, so the session goes before the store, arranger and
    // player it was made with. Keep the session declared last.
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    std::shared_ptr<AISession> session;
};

// --- Reading incomplete text and routing ------------------------------------------------------

TEST_F(AISessionStreaming, TrackReferenceIsReadOnlyOnceItsClosingQuoteArrived) {
    // An open string counts as nothing, since "Pia" may still become "Piano". Spaces around a name
    // are dropped, a number is no reference while the string "2" is one, an empty string counts as
    // no reference, and "tracks" must not be taken for "track".
    const struct {
        std::string text;
        std::optional<std::string> expected;
    } cases[] = {
        {R"({"track":"Pia)", std::nullopt},
        {R"({"track":"Piano",)", "Piano"},
        {R"({"notes":[{"tick":0}], "track" :  " Bass " )", "Bass"},
        {R"({"track":3,"notes":[)", std::nullopt},
        {R"({"track":3})", std::nullopt},
        {R"({"track":"2"})", "2"},
        {R"({"tracks":"x","track":"")", std::nullopt},
        {R"({"track":"","name":"a","track":"B")", "B"},
    };
    for (const auto& c : cases) EXPECT_EQ(AISession::extractTrackRef(c.text), c.expected) << c.text;
}

// Read report by report, the reference is at every cut what a reading of the whole text gives.
TEST_F(AISessionStreaming, TrackReferenceReadAsTheTextGrowsMatchesAReadOfTheWholeText) {
    // Each text sets a trap for a reader that merely searches for the key: the key inside an
    // escaped string, inside a nested object or an array, given twice, in a second top-level
    // object, without its colon, or after a brace that is part of a string.
    const std::string texts[] = {
        R"({"notes":[{"tick":0,"lyrics":"\"track\":\"x\""}],"track":"Piano"})",
        R"({"track" :  " Bass " ,"notes":[]})",
        R"({"track":"","name":"a","track":"B"})",
        R"({"track":3,"notes":[{"track":"Inner"}],"track":"Outer"})",
        R"({"track":"A","track":"B"} )",
        R"({"track":"A"}{"track":"B"})",
        R"(  {"track" "x", "track":
 "Drums"})",
        R"([{"track":"Arr"}])",
        R"({"a":"{","track":"Q"})",
    };
    for (const std::string& text : texts) {
        // One reader sees all the cuts of a text in turn and keeps its state between them, while
        // extractTrackRef starts afresh at each cut. Comparing the two shows that reading on from
        // where it stopped loses and invents nothing.
        AIStreamedArguments member;
        // Begins at 0, so the empty text is covered too, and runs up to and including the whole
        // text.
        for (size_t cut = 0; cut <= text.size(); ++cut) {
            member.read(std::string_view(text).substr(0, cut));
            // Asserted rather than expected: after the first cut at which the two differ, the
            // later cuts of the same reader would only repeat the failure.
            ASSERT_EQ(member.text("track"), AISession::extractTrackRef(text.substr(0, cut)))
                << text << " cut at " << cut;
        }
        // An older report, shorter, read late: it takes nothing back.
        member.read(std::string_view(text).substr(0, text.size() / 2));
        EXPECT_EQ(member.text("track"), AISession::extractTrackRef(text)) << text;
    }
}

// Needs no session, hence no fixture. offer() returns true when the mailbox was empty, which tells
// the caller to arrange a take; while reports are waiting it returns false, so one take serves
// them all.
TEST(AIStreamingReportMailbox, ConsecutiveReportsOfACallFoldToTheNewestAndOrderIsKept) {
    AIStreamingReportMailbox mailbox;
    EXPECT_TRUE(mailbox.offer({"a", "addNotes", "{"})) << "the first report asks for a take";
    EXPECT_FALSE(mailbox.offer({"a", "addNotes", R"({"track")"}));
    EXPECT_FALSE(mailbox.offer({"b", "addCustomTrack", R"({"name")"}));
    EXPECT_FALSE(mailbox.offer({"a", "addNotes", R"({"track":"1")"}));
    EXPECT_FALSE(mailbox.offer({"a", "addNotes", R"({"track":"1",)"}));
    const auto reports = mailbox.take();
    // Five offers become three reports. The first two of "a" fold into one, "b" stands between,
    // and the last two of "a" fold into another. They are not folded across "b", as that would
    // change the order in which the calls are seen.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].arguments, R"({"track")");
    EXPECT_EQ(reports[1].id, "b");
    EXPECT_EQ(reports[2].arguments, R"({"track":"1",)");
    // Taking empties the mailbox, so a second take finds nothing and the next offer has to ask for
    // a take again.
    EXPECT_TRUE(mailbox.take().empty());
    EXPECT_TRUE(mailbox.offer({"a", "addNotes", R"({"track":"1","notes")"}))
        << "after a take the next report asks again";
}

// Reports that waited together on the main loop write their completed notes as one batch, and
// the final call finds nothing missing.
TEST_F(AISessionStreaming, NotesOfReportsThatWaitedTogetherLandAsOneBatch) {
    const std::string piano = addTrack("Piano");
    const std::string text = R"({"track":"Piano","notes":)" + Json{note(0, 60), note(480, 62), note(960, 64)}.dump() +
                             "}";
    AIStreamingReportMailbox mailbox;
    // Every prefix except the whole text is offered. They all belong to one call with no other in
    // between, so a single report is left, lacking just the final brace, and all three notes are
    // complete in it.
    for (size_t cut = 1; cut < text.size(); ++cut) mailbox.offer({"c1", "addNotes", text.substr(0, cut)});
    int publishes = 0;
    // Counts how often the arrangement is published. The subscription is kept in a variable
    // because the counting has to last until the end of the test.
    const Subscription counting = arranger.subscribeArrangement([&](const Arrangement&) { ++publishes; });
    for (const AIService::AIToolCall& report : mailbox.take()) session->handleStreamingToolCall(report);
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-60", "480-62", "960-64"}));
    // The cost of writing three notes as one batch, kept as the measure for the second call, which
    // writes three notes one report at a time.
    const int batched = publishes;
    EXPECT_GT(batched, 0);
    streamBytewise("c2", "addNotes",
                   R"({"track":"Piano","notes":)" + Json{note(0, 67), note(480, 69), note(960, 71)}.dump() + "}");
    EXPECT_GE(publishes - batched, 3 * batched) << "one write per report would publish three times as often";
    // The final run of c1 reports its three notes although it had nothing left to write. The total
    // below is six, three from each call, so no note was written a second time.
    const std::string answer = execute("addNotes", "c1", Json::parse(text));
    EXPECT_NE(answer.find("新增 3 音符"), std::string::npos) << answer;
    EXPECT_EQ(notesOn(piano).size(), 6u);
}

// Tool names are matched with their exact case, so "AddNotes" is not the streamed tool. Once the
// turn is cancelled a correct call is ignored as well, and leaves nothing in the streaming tables.
TEST_F(AISessionStreaming, ReportsOfAStoppedTurnAndNamesInOtherCaseChangeNothing) {
    const std::string piano = addTrack("Piano");
    const std::string args = Json{{"track", "Piano"}, {"notes", {note(0, 60)}}}.dump();
    session->handleStreamingToolCall({"c1", "AddNotes", args});
    EXPECT_TRUE(notesOn(piano).empty());
    session->turnCancelled = true;
    session->handleStreamingToolCall({"c2", "addNotes", args});
    EXPECT_TRUE(notesOn(piano).empty());
    EXPECT_TRUE(session->streaming.streamedArguments.empty());
}

// --- Notes ----------------------------------------------------------------------------------

TEST_F(AISessionStreaming, NotesLandPerCompletedElementAndTheFinalCallAddsOnlyWhatWasMissed) {
    const std::string piano = addTrack("Piano");
    Json notes = Json::array();
    // The first note gives its pitch by name; C4 is read as 60, which is why it shows up as "0-60"
    // below. Its lyrics put multi-byte text in front of the first closing brace or close to it.
    notes.push_back({{"tick", 0}, {"dur", 480}, {"note", "C4"}, {"vel", 90}, {"lyrics", "你好"}});
    notes.push_back(note(480, 62));
    notes.push_back(note(960, 64));
    const std::string text = R"({"track":"Piano","notes":)" + notes.dump() + "}";
    // Cut inside the multi-byte lyrics, inside a number and just before each closing brace.
    const size_t lyric = text.find("你") + 1;
    // The note objects contain no nested braces, so the first two closing braces in the text end
    // the first two notes.
    const size_t first = text.find('}');
    const size_t second = text.find('}', first + 1);
    session->handleStreamingToolCall({"c1", "addNotes", text.substr(0, lyric)});
    EXPECT_TRUE(notesOn(piano).empty());
    session->handleStreamingToolCall({"c1", "addNotes", text.substr(0, first)});
    EXPECT_TRUE(notesOn(piano).empty());
    // One more byte than the report before, the closing brace itself. A note is written when its
    // object is closed, not when its values look complete.
    session->handleStreamingToolCall({"c1", "addNotes", text.substr(0, first + 1)});
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-60"}));
    // A report that ends inside the second note changes nothing; the next one closes that note and
    // adds it, without writing the first note again.
    session->handleStreamingToolCall({"c1", "addNotes", text.substr(0, second - 2)});
    session->handleStreamingToolCall({"c1", "addNotes", text.substr(0, second + 1)});
    EXPECT_EQ(notesOn(piano).size(), 2u);
    EXPECT_TRUE(session->streaming.activeAITurn) << "the first write opens the turn's undo unit";

    // The stream ends before the third note; the final list also brings a fourth.
    Json final = Json{{"track", "Piano"}, {"notes", notes}};
    // The final list holds four notes, of which the stream has written two. The run has to add the
    // third and the fourth and leave the others alone.
    final["notes"].push_back(note(1440, 65));
    const std::string answer = execute("addNotes", "c1", final);
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-60", "1440-65", "480-62", "960-64"}));
    // The answer counts the whole list, not just the two notes added by the run. The last note
    // ends at 1440 + 240 = 1680, still inside the first bar of 1920 ticks, hence bars 0-0.
    EXPECT_EQ(answer.rfind("已执行（流式）：Piano 新增 4 音符，覆盖 0-0 小节（最大 tick 1680）", 0), 0u) << answer;
}

TEST_F(AISessionStreaming, FinalCallWithoutNotesAnswersStreamedAndAnEmptyListAddsNothing) {
    const std::string piano = addTrack("Piano");
    stream("c1", "addNotes", Json{{"track", "Piano"}, {"notes", {note(0, 60)}}}.dump(), {});
    // With no "notes" key there is no list to count, so the answer is the bare streamed form, and
    // the note the stream wrote stays.
    EXPECT_EQ(execute("addNotes", "c1", Json{{"track", "Piano"}}), "已执行（流式）");
    stream("c2", "addNotes", Json{{"track", "Piano"}, {"notes", {note(480, 62)}}}.dump(), {});
    const std::string answer = execute("addNotes", "c2", Json{{"track", "Piano"}, {"notes", Json::array()}});
    // An empty list is counted as it is given: zero notes and a largest tick of 0, even though the
    // stream wrote one note for this call. Neither streamed note is taken back.
    EXPECT_EQ(answer.rfind("已执行（流式）：Piano 新增 0 音符，覆盖 0-0 小节（最大 tick 0）", 0), 0u) << answer;
    EXPECT_EQ(notesOn(piano).size(), 2u);
}

TEST_F(AISessionStreaming, EndsPastTwoToThe32DoNotWrapInTheAnswer) {
    addTrack("Piano");
    // The start still fits in 32 bits, but the end is 4294967000 + 1000 = 4294968000, past
    // 4294967296. Added in 32 bits it would come out as 704.
    const Json far = {{"tick", 4294967000u}, {"dur", 1000}, {"note", 60}};
    stream("c1", "addNotes", Json{{"track", "Piano"}, {"notes", {far}}}.dump(), {});
    const std::string answer = execute("addNotes", "c1", Json{{"track", "Piano"}, {"notes", {far}}});
    EXPECT_NE(answer.find("最大 tick 4294968000"), std::string::npos) << answer;
}

TEST_F(AISessionStreaming, StreamedClearThenAddKeepsTheNewNotes) {
    const std::string piano = addTrack("Piano");
    arranger.addNotesPreview(piano, {NoteEditor::NoteInput(0, 240, 40, 80)});
    // The cuts fall inside the key and inside the name, so the track is not known until the last
    // report. That report declares the clear without carrying it out: the old note is still there
    // below.
    stream("clear", "clearNotes", R"({"track":"Piano"})", {5, 12});
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-40"})) << "old notes stay until the first new batch";
    ASSERT_FALSE(track(piano)->versions.empty()) << "a version is kept before the rewrite";
    const size_t versions = track(piano)->versions.size();
    // The same clear is reported once more. The track is as it was when its version was kept, so
    // no second version is stored.
    stream("clear", "clearNotes", R"({"track":"Piano"})", {});
    EXPECT_EQ(track(piano)->versions.size(), versions) << "an unchanged track is not saved twice";

    const Json add = {{"track", "Piano"}, {"notes", {note(0, 72), note(480, 74)}}};
    // The first completed note carries out the waiting clear and so removes the old note at pitch
    // 40; the second is then added beside the first. Clearing at each report would leave just the
    // last note.
    streamBytewise("add", "addNotes", add.dump());
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-72", "480-74"}));
    // The dispatch executes the calls after the stream, in order.
    EXPECT_EQ(execute("clearNotes", "clear", Json{{"track", "Piano"}}), "已执行（流式）");
    EXPECT_NE(execute("addNotes", "add", add).find("新增 2 音符"), std::string::npos);
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-72", "480-74"}));
    EXPECT_TRUE(session->streaming.pendingClearTracks.empty());
}

TEST_F(AISessionStreaming, AnUnconsumedClearDeclarationDiesWithItsTurn) {
    const std::string piano = addTrack("Piano");
    arranger.addNotesPreview(piano, {NoteEditor::NoteInput(0, 240, 40, 80)});
    // The turn is opened by hand because a clear that is still waiting has written nothing, and
    // endTurn() acts only on an active turn.
    session->ensureAITurn();
    // The object is not closed yet, but the name's closing quote has arrived, which is enough to
    // declare the clear.
    stream("clear", "clearNotes", R"({"track":"Piano")", {});
    EXPECT_EQ(session->streaming.pendingClearTracks.size(), 1u);
    endTurn();
    EXPECT_TRUE(session->streaming.pendingClearTracks.empty());
    stream("add", "addNotes", Json{{"track", "Piano"}, {"notes", {note(960, 72)}}}.dump(), {});
    // The new note joins the old one. Had the declaration outlived its turn, this unrelated call
    // would have wiped the note at pitch 40.
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-40", "960-72"}));
}

TEST_F(AISessionStreaming, ABatchThatFailsToLandIsNotCountedAsWritten) {
    // A target that matches no track. The call below names none itself, so it is bound to this one
    // and its write then fails.
    session->registerStreamingTarget("no-such-track");
    const Json add = {{"notes", {note(0, 60)}}};
    stream("c1", "addNotes", add.dump(), {});
    // Being bound and having written are recorded apart. The call keeps its target, but it is not
    // listed among the calls that wrote notes, and the turn is not marked as changed by streaming.
    EXPECT_EQ(session->streaming.streamedTrackIDs["c1"], "no-such-track");
    EXPECT_FALSE(session->streaming.streamedNoteCallIDs.count("c1"));
    EXPECT_FALSE(session->streaming.streamingWroteNotes);
    // Not written while streaming: the final call is the ordinary handler's.
    EXPECT_FALSE(session->handleStreamedExecute("addNotes", "c1", add));
}

TEST_F(AISessionStreaming, ATrackCorrectionMovesOnlyTheStreamsNotesAndKeepsTheUsersIdenticalOne) {
    const std::string piano = addTrack("Piano");
    const std::string bass = addTrack("Bass");
    // Same tick, length, pitch and velocity as the first streamed note, so the two can't be told
    // apart by their values.
    arranger.addNotesPreview(piano, {NoteEditor::NoteInput(0, 240, 60, 90)});  // the user's note
    const Json streamed = {{"track", "Piano"}, {"notes", {note(0, 60), note(480, 62), note(960, 64)}}};
    streamBytewise("c1", "addNotes", streamed.dump());
    // The user's note plus three streamed ones. The identical note is added beside the user's, not
    // merged with it.
    ASSERT_EQ(notesOn(piano).size(), 4u);

    // The final call names Bass and drops the note at 960.
    const Json final = {{"track", "Bass"}, {"notes", {note(0, 60), note(480, 62)}}};
    const std::string answer = execute("addNotes", "c1", final);
    EXPECT_EQ(answer.rfind("已执行（流式）：Bass 新增 2 音符", 0), 0u) << answer;
    EXPECT_EQ(notesOn(bass), (std::vector<std::string>{"0-60", "480-62"}));
    // Of the four notes on Piano two leave: one of the two notes at 0-60 and the one at 480-62, as
    // both are in the final list. The streamed note at 960 is not in that list and therefore is
    // not moved.
    EXPECT_EQ(notesOn(piano), (std::vector<std::string>{"0-60", "960-64"}))
        << "the user's identical note and the streamed note outside the final list stay";
}

// --- Targets and placeholders ------------------------------------------------------------------

TEST_F(AISessionStreaming, DeclaredTargetsAreTakenInOrderThenTheLastDeclaredOneServes) {
    const std::string a = addTrack("A");
    const std::string b = addTrack("B");
    stream("d1", "beginNoteStream", R"({"track":"A"})", {8});
    stream("d2", "beginNoteStream", R"({"track":"B"})", {});
    // Each declaration is queued once, although the first was reported in two pieces.
    EXPECT_EQ(session->streaming.streamingTargetQueue, (std::vector<std::string>{a, b}));
    // None of these calls names a track. The first two use up the queue in order, A and then B;
    // the third finds it empty and goes to the last declared target, B.
    for (const std::string id : {"n1", "n2", "n3"})
        stream(id, "addNotes", Json{{"notes", {note(id == std::string("n1") ? 0 : 480, 60)}}}.dump(), {});
    EXPECT_EQ(session->streaming.streamedTrackIDs["n1"], a);
    EXPECT_EQ(session->streaming.streamedTrackIDs["n2"], b);
    EXPECT_EQ(session->streaming.streamedTrackIDs["n3"], b);
    // The declaration has already taken effect while streaming, so its run only answers. Queueing
    // it again would send a later call without a track to A.
    EXPECT_EQ(execute("beginNoteStream", "d1", Json{{"track", "A"}}), "已执行（流式）：已声明流式目标轨");
    EXPECT_TRUE(session->streaming.streamingTargetQueue.empty()) << "the final declaration queues nothing again";
}

TEST_F(AISessionStreaming, ObjectsWaitForATargetAndLandInOneBatchWaitingFirst) {
    const std::string piano = addTrack("Piano");
    const std::string text = Json{{"notes", {note(0, 60), note(480, 62)}}, {"track", "Piano"}}.dump();
    // The report stops before the "track" key, so two complete notes are known but not where they
    // belong.
    const size_t beforeTrack = text.find("\"track\"");
    session->handleStreamingToolCall({"c1", "addNotes", text.substr(0, beforeTrack)});
    // The notes are kept under the call's id until a target is known. Nothing is written on a
    // guess.
    EXPECT_EQ(session->streaming.pendingResolvedElements["c1"].size(), 2u);
    EXPECT_TRUE(notesOn(piano).empty());
    // The name arrives, and both waiting notes are written with this report. The call's entry in
    // the waiting table is then removed, so they can't be written a second time.
    session->handleStreamingToolCall({"c1", "addNotes", text});
    EXPECT_EQ(notesOn(piano).size(), 2u);
    EXPECT_FALSE(session->streaming.pendingResolvedElements.count("c1"));
}

TEST_F(AISessionStreaming, ANoteCallBindsToAPlaceholderByNextTrackNumberOrByName) {
    addTrack("A");
    addTrack("B");
    addTrack("C");
    // A track call that has been streamed but not run. The note calls below must find it before
    // the real track exists.
    stream("t1", "addCustomTrack", R"({"name":"Warm Strings","program":48})", {20});
    const struct {
        std::string reference;
        bool binds;
    } cases[] = {{"5", false}, {"Piano", false}, {"4", true}};
    // Three tracks exist, so the one being made will be number 4. Number 5 is no track and "Piano"
    // matches neither a track nor the pending call, so those two calls stay unbound instead of
    // falling back on some other track.
    for (const auto& c : cases) {
        const std::string id = "n-" + c.reference;
        stream(id, "addNotes", Json{{"track", c.reference}, {"notes", {note(0, 60)}}}.dump(), {});
        EXPECT_EQ(session->streaming.streamedTrackIDs.count(id) > 0, c.binds) << c.reference;
    }
    const std::string placeholder = session->streaming.provisionalTrackIDs.at("t1");
    EXPECT_EQ(session->streaming.streamedTrackIDs.at("n-4"), placeholder);
    // Only the call that was bound wrote its note; the two that failed to bind left nothing on the
    // placeholder.
    EXPECT_EQ(notesOn(placeholder), (std::vector<std::string>{"0-60"}));

    stream("t2", "addVocalSynthTrack", R"({"name":"Warm Strings II"})", {});
    // Part of the name in lower case is enough. Both pending names contain the word, and the call
    // goes to the newer track, t2, not to t1, which already has notes from an earlier call.
    stream("n-name", "addNotes", Json{{"track", "strings"}, {"notes", {note(0, 60)}}}.dump(), {});
    EXPECT_EQ(session->streaming.streamedTrackIDs.at("n-name"), session->streaming.provisionalTrackIDs.at("t2"));
}

// The next track number, as the model is told it, counts the top-level tracks: layers have none.
TEST_F(AISessionStreaming, TheNextTrackNumberOfAPlaceholderSkipsLayers) {
    // The stack and its two layers make three entries in the track list, but only one of them has
    // a number. The next number is therefore 2, not 4, as the loop below checks.
    ASSERT_TRUE(arranger.createAggregate("Stack", {Track("gm-0"), Track("gm-1")}));
    ASSERT_EQ(arranger.arrangement().tracks.size(), 3u);
    stream("t1", "addCustomTrack", R"({"name":"Warm Strings","program":48})", {20});
    for (const std::string reference : {"4", "2"}) {
        stream("n-" + reference, "addNotes", Json{{"track", reference}, {"notes", {note(0, 60)}}}.dump(), {});
        EXPECT_EQ(session->streaming.streamedTrackIDs.count("n-" + reference) > 0, reference == "2") << reference;
    }
}

TEST_F(AISessionStreaming, APlaceholderProgramIsAMidiProgram) {
    const struct {
        int program;
        int expected;
    } cases[] = {{300, 127}, {-5, 0}, {40, 40}};
    // Programs outside 0 to 127 are drawn to the nearer end, so 300 becomes 127 and -5 becomes 0,
    // while 40 stays as it is. The value is read from the pending call, before the call runs.
    for (const auto& c : cases) {
        const std::string id = "t" + std::to_string(c.program);
        stream(id, "addCustomTrack", Json{{"name", "X"}, {"program", c.program}}.dump(), {});
        EXPECT_EQ(session->streaming.pendingTrackCalls.at(id).program, c.expected) << c.program;
    }
}

TEST_F(AISessionStreaming, AReusedCallIdInTheNextTurnStartsFresh) {
    const std::string piano = addTrack("Piano");
    session->ensureAITurn();
    const std::string first = Json{{"track", "Piano"}, {"notes", {note(0, 60), note(480, 62), note(960, 64)}}}.dump();
    // The report stops three characters short, so call_0 is still unfinished when its turn ends
    // and leaves state behind that the end of the turn must clear.
    session->handleStreamingToolCall({"call_0", "addNotes", first.substr(0, first.size() - 3)});
    stream("t1", "addCustomTrack", R"({"name":"Pad")", {});
    endTurn();
    // Call ids may repeat from turn to turn, so whatever is keyed by them has to go with the turn.
    // Otherwise the new call_0 would be taken for the old one and its first notes for ones already
    // written.
    for (const auto* table : {&session->streaming.streamedTrackIDs}) EXPECT_TRUE(table->empty());
    EXPECT_TRUE(session->streaming.streamedArguments.empty());
    EXPECT_TRUE(session->streaming.pendingTrackCalls.empty());
    EXPECT_FALSE(session->streaming.streamingWroteNotes);

    // The same id in a later turn: its first elements are written, and "Pad" is no candidate.
    const std::string second = Json{{"track", "Piano"}, {"notes", {note(3840, 70)}}}.dump();
    stream("call_0", "addNotes", second, {});
    EXPECT_NE(std::find(notesOn(piano).begin(), notesOn(piano).end(), "3840-70"), notesOn(piano).end());
    // "Pad" was only announced in the turn that ended. It must not be found again, so no
    // placeholder is made for this call.
    stream("n2", "addNotes", Json{{"track", "Pad"}, {"notes", {note(0, 60)}}}.dump(), {});
    EXPECT_TRUE(session->streaming.provisionalTrackIDs.empty());
}

// --- Controller data -------------------------------------------------------------------------

TEST_F(AISessionStreaming, ControllerNumberCountsOnlyOnceItsDigitsEnded) {
    // A number at the very end of the text may still grow, so 1 and 11 give nothing until a comma,
    // a space or a brace ends them. The same holds for names: 延音 might be a whole name or the
    // start of 延音选择性, which is 66, so an open string is never looked up.
    const struct {
        std::string text;
        std::optional<int64_t> expected;
    } cases[] = {
        {R"({"controller":1)", std::nullopt},
        {R"({"controller":11)", std::nullopt},
        {R"({"controller":11,)", 11},
        {R"({"controller": 7 )", 7},
        {R"({"controller":"expr)", std::nullopt},
        {R"({"controller":"sustain)", std::nullopt},
        {R"({"controller":"sustain")", 64},
        {R"({"controller":"1)", std::nullopt},
        {R"({"controller":"延音)", std::nullopt},
        {R"({"controller":"延音选择性",)", 66},
        {R"({"controller":64})", 64},
        {R"({"controller":"modulation"})", 1},
        {R"({"events":[],"controller":x,)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(AISession::extractCCController(c.text), c.expected) << c.text;
}

TEST_F(AISessionStreaming, DigitsArrivingOneByOneWriteTheWholeController) {
    const std::string strings = addTrack("Strings", "gm-48");
    // A long note gives the track a block that the controller points can land in.
    arranger.addNotesPreview(strings, {NoteEditor::NoteInput(0, 3840, 60, 80)});
    const Json args = {{"track", "Strings"},
                       {"controller", 11},
                       {"events", {{{"tick", 0}, {"value", 40}}, {{"tick", 480}, {"value", 90}}}}};
    const std::string text = args.dump();
    // Prefixes that end just after ":1", just after ":11" and one character later. A reader that
    // is too eager would take the first of them for controller 1.
    const size_t digit = text.find(":11") + 2;
    stream("cc", "writeCC", text, {digit, digit + 1, digit + 2});
    EXPECT_EQ(session->streaming.streamedCCControllers.at("cc"), 11);
    EXPECT_EQ(AISession::ccFingerprintsOnTrack(strings, 11, arranger.arrangement()),
              (std::set<std::string>{"0-11-40", "480-11-90"}));
    // Controller 1 must be untouched: nothing was written under the number the text seemed to show
    // half-way.
    EXPECT_TRUE(AISession::ccFingerprintsOnTrack(strings, 1, arranger.arrangement()).empty());
    EXPECT_EQ(execute("writeCC", "cc", args),
              "已执行（流式）：写入 2 条 CC11（" + CCControllerCatalog::displayName(11) + "）");
}

// A replace mode that arrives after the points is the call's mode all the same: the points merge
// while it is unknown, and once it has arrived what was there before the call goes; the call
// answers as streamed.
TEST_F(AISessionStreaming, AReplaceModeArrivingLateClearsWhatWasThereBeforeTheCall) {
    const std::string strings = addTrack("Strings", "gm-48");
    arranger.addNotesPreview(strings, {NoteEditor::NoteInput(0, 3840, 60, 80)});
    // A point from before the call, at a tick that the call doesn't write. Whether it is there
    // tells merge and replace apart.
    arranger.writeCCEventsPreview(strings, 1, {CCEditor::CCInput(960, 30)});
    const std::string text = R"({"track":"Strings","controller":1,"events":[{"tick":0,"value":40}],"mode":"replace"})";
    const size_t beforeMode = text.find(",\"mode\"");
    // Byte by byte up to the comma before "mode". The single point is complete by then and is
    // written without knowing the mode.
    for (size_t cut = 1; cut <= beforeMode; ++cut)
        session->handleStreamingToolCall({"cc", "writeCC", text.substr(0, cut)});
    EXPECT_EQ(AISession::ccFingerprintsOnTrack(strings, 1, arranger.arrangement()),
              (std::set<std::string>{"0-1-40", "960-1-30"}))
        << "merged while the mode is unknown";
    // The mode takes effect as soon as it is read, before the call runs. The old point at 960
    // goes, and the call's own point at 0 is kept.
    session->handleStreamingToolCall({"cc", "writeCC", text});
    EXPECT_EQ(AISession::ccFingerprintsOnTrack(strings, 1, arranger.arrangement()), (std::set<std::string>{"0-1-40"}))
        << "cleared once the mode arrived";
    EXPECT_EQ(execute("writeCC", "cc", Json::parse(text)),
              "已执行（流式）：写入 1 条 CC1（" + CCControllerCatalog::displayName(1) + "）");
    // The run must neither clear again nor write the point twice, so the points are the same as
    // before it.
    EXPECT_EQ(AISession::ccFingerprintsOnTrack(strings, 1, arranger.arrangement()), (std::set<std::string>{"0-1-40"}));
}

TEST_F(AISessionStreaming, ReplaceClearsOnceAndNeverForAnIncompatibleController) {
    const std::string drums = arranger.addTrackWithSound("drumkit-0", "Drums").id.string();
    ASSERT_NE(track(drums), nullptr);
    arranger.addNotesPreview(drums, {NoteEditor::NoteInput(0, 3840, 36, 80)});
    arranger.writeCCEventsPreview(drums, 64, {CCEditor::CCInput(0, 127)});
    // Counted in pushes rather than stack depth, because a push on a full stack doesn't change the
    // depth.
    const uint64_t pushes = arranger.undoPushCount();
    const Json pedal = {
        {"track", "Drums"}, {"controller", 64}, {"mode", "replace"}, {"events", {{{"tick", 480}, {"value", 0}}}}};
    stream("p", "writeCC", pedal.dump(), {});
    // The refusal depends on the track being a drum track, so these checks apply only when the
    // sound gave one. The order of work matters here: whether the controller is allowed must be
    // settled before the old points are cleared, or a refused call would still have deleted the
    // value 127.
    if (track(drums)->isDrumTrack) {
        EXPECT_EQ(AISession::ccFingerprintsOnTrack(drums, 64, arranger.arrangement()),
                  (std::set<std::string>{"0-64-127"}))
            << "nothing cleared for a controller the family refuses";
        EXPECT_EQ(arranger.undoPushCount(), pushes);
    }

    const std::string strings = addTrack("Strings", "gm-48");
    arranger.addNotesPreview(strings, {NoteEditor::NoteInput(0, 3840, 60, 80)});
    const uint64_t before = arranger.undoPushCount();
    Json events = Json::array();
    for (int i = 0; i < 4; ++i) events.push_back({{"tick", i * 480}, {"value", 10 * i}});
    // The text is put together by hand so that the mode comes first and the clear is due from the
    // very first write.
    const std::string expr = R"({"mode":"replace","track":"Strings","controller":11,"events":)" + events.dump() + "}";
    std::vector<size_t> cuts;
    // Begins where the "track" key starts and goes byte by byte from there, so the four points
    // complete in four different reports.
    for (size_t cut = expr.find("\"track\""); cut < expr.size(); ++cut) cuts.push_back(cut);
    stream("e", "writeCC", expr, cuts);
    EXPECT_EQ(arranger.undoPushCount() - before, 1u) << "one clear for the whole call";
    // All four points are there, so no later report cleared the points written by an earlier one.
    EXPECT_EQ(AISession::ccFingerprintsOnTrack(strings, 11, arranger.arrangement()).size(), 4u);
}

// --- Chords ----------------------------------------------------------------------------------

TEST_F(AISessionStreaming, TheLastChordCallOwnsTheChordTrackAndInvalidRootsAreReported) {
    const Json a = {{"chords", {{{"chord", "C"}, {"lengthBars", 1}}, {{"chord", "F"}, {"lengthBars", 1}}}}};
    // The middle entry has a position beyond any tick, so no slot can be built for it. It is
    // counted as dropped in the answer, while the entries before and after it are still written.
    const Json b = {{"chords",
                     {{{"chord", "Am"}, {"lengthBars", 2}},
                      {{"chord", "G"}, {"bar", 1e308}},
                      {{"chord", "G"}, {"lengthBars", 1}}}}};
    streamBytewise("A", "setChords", a.dump());
    EXPECT_EQ(arranger.arrangement().chords.size(), 2u);
    // The second call replaces what the first one streamed: the chord track belongs to the call
    // that wrote last, and chords of the two are not mixed.
    streamBytewise("B", "setChords", b.dump());
    // The first call still answers with the two chords it wrote itself. Its run must not put them
    // back over those of the second call, as the final count confirms.
    EXPECT_EQ(execute("setChords", "A", a), "已执行（流式）：写入 2 个和弦");
    EXPECT_EQ(execute("setChords", "B", b), "已执行（流式）：写入 2 个和弦（另有 1 条因根音非法被丢弃）");
    EXPECT_EQ(arranger.arrangement().chords.size(), 2u);
    // This id never streamed, so the ordinary handler takes the call and the answer lacks the
    // streamed opening.
    EXPECT_EQ(execute("setChords", "never", a).rfind("已执行（流式）", 0), std::string::npos);
}

TEST_F(AISessionStreaming, StreamedChordsAreUndoneWithTheirTurn) {
    const size_t depth = arranger.undoStack().depth();
    session->ensureAITurn();
    stream("A", "setChords", Json{{"chords", {{{"chord", "C"}, {"lengthBars", 1}}}}}.dump(), {});
    ASSERT_FALSE(arranger.arrangement().chords.empty());
    // The flag is set by chords as well as by notes. It marks the turn as having changed
    // something, which is what keeps its undo step when the turn is ended without any command that
    // ran.
    EXPECT_TRUE(session->streaming.streamingWroteNotes);
    endTurn();
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1) << "the turn kept its one undo step";
    arranger.undo();
    EXPECT_TRUE(arranger.arrangement().chords.empty());
}

// --- Undo, redo and beginNoteStream ----------------------------------------------------------------

TEST_F(AISessionStreaming, TheModelUndoesItsOwnStepsButNeverPastTheTurnsAnchor) {
    const std::string refusal =
        "本轮编辑不能撤销到本轮之前（本轮编辑是一个撤销单元，撤到轮前会破坏回合折叠）。请用 updateNotes/deleteNotes "
        "修正本轮内容，或结束本轮后再撤销。";
    // A stack already at its cap: positions shift with every push, the push count does not.
    for (int i = 0; i < int(UndoStack::maxSteps) + 5; ++i) arranger.setTempo(60 + i % 100);
    session->ensureAITurn();
    // The turn has made no step of its own yet, so the first undo would reach back before it and
    // is refused.
    EXPECT_EQ(session->applyCommandCore(AICommand("undo", Json::object())).message, refusal);
    for (int tempo : {100, 101, 102}) arranger.setTempo(tempo);
    // Exactly as many undos succeed as the turn made steps. The fourth, below, meets the turn's
    // starting point again and is refused with the same text.
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(session->applyCommandCore(AICommand("undo", Json::object())).success);
    EXPECT_EQ(session->applyCommandCore(AICommand("undo", Json::object())).message, refusal);
    EXPECT_EQ(session->applyCommandCore(AICommand("redo", Json::object())).message,
              "本轮进行中不支持重做；请结束本轮后再重做。");
    session->clearActiveAITurn("test");
    // The three steps that were undone are still there to redo. Once the turn is closed, redo is
    // allowed again and the tempo changes.
    const double tempo = arranger.arrangement().tempo();
    EXPECT_TRUE(session->applyCommandCore(AICommand("redo", Json::object())).success);
    EXPECT_NE(arranger.arrangement().tempo(), tempo) << "outside a turn redo steps forward";
}

TEST_F(AISessionStreaming, BeginNoteStreamQueuesEveryDeclaration) {
    const std::string piano = addTrack("Piano");
    // The same track is declared by name and then by number, and both go into the queue. Two note
    // calls are expected to follow, so equal targets are not merged.
    EXPECT_TRUE(session->applyCommandCore(AICommand("beginNoteStream", {{"track", "Piano"}})).success);
    EXPECT_TRUE(session->applyCommandCore(AICommand("beginNoteStream", {{"track", "1"}})).success);
    EXPECT_EQ(session->streaming.streamingTargetQueue, (std::vector<std::string>{piano, piano}));
    // Without a track the message shows a question mark in place of the name; with an unknown one
    // it repeats what the call said.
    EXPECT_EQ(session->applyCommandCore(AICommand("beginNoteStream", Json::object())).message,
              "beginNoteStream：未找到轨道「?」");
    EXPECT_EQ(session->applyCommandCore(AICommand("beginNoteStream", {{"track", "Nope"}})).message,
              "beginNoteStream：未找到轨道「Nope」");
}

// --- A whole turn ----------------------------------------------------------------------------

// The provider reports each call's growing argument text before the round's complete calls.
TEST_F(AISessionStreaming, AStreamedTrackAndItsNotesBecomeOneTrackAndOneUndoStep) {
    AppSettings settings;
    settings.aiSupplyMode = AISupplyMode::byok;
    settings.aiModel = "m-1";
    settings.aiApiKey = "sk-test";
    store->update([&](AppSettings& s) { s = settings; });
    const std::string track = R"({"name":"Piano","program":0})";
    Json notes = Json::array();
    for (int i = 0; i < 6; ++i) notes.push_back(note(i * 240, 60 + i));
    // The arrangement is empty, so "1" names the track that the call before it is about to make.
    const std::string add = R"({"track":"1","notes":)" + notes.dump() + "}";
    int requests = 0;
    // Takes the provider's place and answers two requests: the first with the two tool calls, the
    // second, sent after their results, with plain text that ends the exchange.
    session->streamProvider = [&](const AISession::StreamRequest& request) {
        Channel<AIService::StreamChunk> channel;
        if (requests++ == 0) {
            // Steps of 7 and 9 bytes don't line up with the elements, so cuts fall inside keys and
            // numbers. The two calls are reported one after the other, as a provider writes them.
            for (size_t cut = 7; cut < track.size(); cut += 7)
                request.onToolCallProgress({"t", "addCustomTrack", track.substr(0, cut)});
            for (size_t cut = 9; cut < add.size(); cut += 9)
                request.onToolCallProgress({"n", "addNotes", add.substr(0, cut)});
            // The complete calls come after all the reports, in the same order. Their ids must
            // match the reports, since that is how the run finds what has been streamed.
            channel.yield(AIService::ToolCallChunk{{"t", "addCustomTrack", track}});
            channel.yield(AIService::ToolCallChunk{{"n", "addNotes", add}});
            channel.yield(AIService::DoneChunk{"tool_calls"});
        } else {
            channel.yield(AIService::ContentChunk{"好了"});
            channel.yield(AIService::DoneChunk{"stop"});
        }
        channel.finish(nullptr);
        return channel;
    };
    const size_t depth = arranger.undoStack().depth();
    session->send("弹一段钢琴");
    // Waits until no stream task is left and the session no longer counts as thinking. It runs the
    // main loop meanwhile, because the work is carried out there.
    ASSERT_TRUE(
        MainLoop::shared().runUntil([&] { return !session->streamTask && !session->isThinking.get(); }, kPatience));
    // One track and not two: the run of the track call takes over the placeholder that the notes
    // were streamed into.
    ASSERT_EQ(arranger.arrangement().tracks.size(), 1u);
    const std::string piano = arranger.arrangement().tracks[0].id.string();
    EXPECT_EQ(arranger.arrangement().tracks[0].customName, "Piano");
    EXPECT_EQ(notesOn(piano).size(), 6u);
    std::vector<std::string> tools;
    for (const auto& message : session->chatHistory)
        if (message.role == "tool") tools.push_back(message.content.value_or(""));
    ASSERT_EQ(tools.size(), 2u);
    // Tool results stand in the history in the order of the calls. The first says that the
    // placeholder was taken over, the second counts the six notes as streamed.
    EXPECT_EQ(tools[0].rfind("已接管占位轨为第 1 轨「Piano」", 0), 0u) << tools[0];
    EXPECT_EQ(tools[1].rfind("已执行（流式）：Piano 新增 6 音符", 0), 0u) << tools[1];
    // The track and its notes make one step, so the single undo below leaves the arrangement empty
    // again.
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    arranger.undo();
    EXPECT_TRUE(arranger.arrangement().tracks.empty());
    EXPECT_TRUE(session->streaming.streamedTrackIDs.empty());
}

// One round makes several tracks and streams notes to each, named by the number the track will
// have or by its name, in any order. Every note lands on the track its call names: while the round
// streams, once it has run (and the model is told so), and when the user stops it part-way. Stopped
// or run, one undo takes the round back.
TEST_F(AISessionStreaming, NotesOfARoundThatMakesSeveralTracksLandOnTheTracksTheyName) {
    const std::vector<std::string> names{"Bass", "Drums", "Pad", "Lead"};
    struct Case {
        size_t tracks;
        // The note calls in the order they stream: each names a new track (0 the first) by number,
        // or by name when marked.
        std::vector<std::pair<size_t, bool>> calls;
    };
    // The orders run forwards, backwards and mixed, with some tracks named instead of numbered.
    // Taking new tracks simply in the order of the note calls would pass the first case and fail
    // the second.
    const Case cases[] = {
        {2, {{0, false}, {1, false}}},
        {2, {{1, false}, {0, false}}},
        {3, {{0, false}, {1, false}, {2, false}}},
        {3, {{2, false}, {1, false}, {0, false}}},
        {3, {{1, false}, {2, true}, {0, false}}},
        {4, {{0, false}, {1, false}, {2, false}, {3, false}}},
        {4, {{3, false}, {0, true}, {2, false}, {1, false}}},
    };
    // `resent`: the stream breaks off once every call has streamed, and the request is sent
    // again; `tracksRan`: the same after the track calls ran, the note calls not.
    enum class End { streaming, finished, stopped, resent, tracksRan };
    // Each order is tried with each way for the round to end. All combinations use the same
    // session, so each has to leave it without a turn or a set flag.
    for (const Case& c : cases)
        for (End end : {End::streaming, End::finished, End::stopped, End::resent, End::tracksRan}) {
            std::string trace = std::to_string(c.tracks) + " tracks, calls";
            for (const auto& [track, byName] : c.calls) trace += " " + std::to_string(track) + (byName ? "n" : "");
            SCOPED_TRACE(trace + (end == End::streaming  ? ", streaming"
                                  : end == End::finished ? ", finished"
                                  : end == End::stopped  ? ", stopped"
                                  : end == End::resent   ? ", sent again"
                                                         : ", sent again after the track calls ran"));
            // Starts again with one Piano track and an empty undo stack. The empty stack is what
            // lets the last lines show that the round made exactly one step.
            arranger.replaceArrangement(Arrangement());
            const std::string piano = addTrack("Piano");
            arranger.undoStack().reset();
            session->ensureAITurn();
            session->beginModelRequest();
            // A fallback target serves calls that name no track; these all name one.
            session->registerStreamingTarget(piano);
            // Collects the commands that ran, which the end of the turn needs in order to close
            // it.
            TurnToolHandlerContext context;

            std::vector<Json> trackCalls;
            for (size_t i = 0; i < c.tracks; ++i) {
                trackCalls.push_back({{"name", names[i]}, {"program", 30 + i}});
                streamBytewise("t" + std::to_string(i), "addCustomTrack", trackCalls.back().dump());
            }
            // Track i gets the pitches 40 + 10 i and 41 + 10 i.
            std::vector<Json> noteCalls;
            for (size_t k = 0; k < c.calls.size(); ++k) {
                const auto [track, byName] = c.calls[k];
                const int pitch = 40 + 10 * int(track);
                // Piano is number 1, so the first new track is number 2. Track index 0 is
                // therefore called "2", and index 2 is called "4".
                const std::string reference = byName ? names[track] : std::to_string(track + 2);
                const Json notes = {note(0, pitch), note(480, pitch + 1)};
                noteCalls.push_back({{"track", reference}, {"notes", notes}});
                // As models write it: the track first.
                const std::string text = R"({"track":")" + reference + R"(","notes":)" + notes.dump() + "}";
                // A stop comes while the last call has streamed its first note only.
                const bool cut = end == End::stopped && k + 1 == c.calls.size();
                // The cut keeps the closing brace of the first note and drops the comma and
                // everything after it, so exactly one note of the last call is complete.
                streamBytewise("n" + std::to_string(k), "addNotes", cut ? text.substr(0, text.find("},{") + 1) : text);
            }
            // Checks that each new track exists under its number and name and holds just its own
            // two pitches. For track index 1 these are 50 and 51, so a note on a wrong track shows
            // at once.
            auto expectNotesWhereNamed = [&](bool lastCut) {
                const TrackList& tracks = arranger.arrangement().tracks;
                ASSERT_EQ(ArrangementQuery::numberedTracks(tracks).size(), c.tracks + 1);
                // Piano is also the registered fallback target. Notes found there would mean that
                // a named track wasn't recognised and the fallback was used.
                EXPECT_TRUE(notesOn(piano).empty());
                for (size_t i = 0; i < c.tracks; ++i) {
                    const auto id = ArrangementQuery::resolveTrackID(std::to_string(i + 2), tracks);
                    ASSERT_TRUE(id);
                    const Track* made = track(*id);
                    ASSERT_TRUE(made);
                    EXPECT_EQ(made->customName, names[i]);
                    const std::string pitch = std::to_string(40 + 10 * i);
                    std::vector<std::string> want{"0-" + pitch, "480-" + std::to_string(41 + 10 * i)};
                    // For a stopped round the track named by the last call has its first note
                    // only.
                    if (lastCut && c.calls.back().first == i) want.pop_back();
                    EXPECT_EQ(notesOn(*id), want) << names[i];
                }
            };
            // Checked before any call has run, so the tracks seen here are still placeholders.
            if (end == End::streaming) {
                expectNotesWhereNamed(false);
                endTurn();
                continue;
            }
            if (end == End::resent || end == End::tracksRan) {
                // What the calls that never ran wrote goes; a track whose call ran stays, empty.
                if (end == End::tracksRan)
                    for (size_t i = 0; i < c.tracks; ++i)
                        handleEngineToolCall(*session, "addCustomTrack", trackCalls[i], "t" + std::to_string(i), true,
                                             context);
                // Sending the request again starts the model's answer anew. What the old answer
                // streamed but never ran has to go, or the new answer would write it a second
                // time.
                session->beginModelRequest();
                const TrackList& tracks = arranger.arrangement().tracks;
                // Tracks whose calls ran before the break belong to the turn and are kept;
                // placeholders whose calls did not run are removed. With three tracks that leaves
                // four numbered ones or just Piano.
                const size_t made = end == End::tracksRan ? c.tracks : 0;
                ASSERT_EQ(ArrangementQuery::numberedTracks(tracks).size(), made + 1);
                for (size_t i = 0; i < made; ++i) {
                    const auto id = ArrangementQuery::resolveTrackID(std::to_string(i + 2), tracks);
                    ASSERT_TRUE(id);
                    const Track* kept = track(*id);
                    ASSERT_TRUE(kept);
                    EXPECT_EQ(kept->customName, names[i]);
                    EXPECT_TRUE(notesOn(*id).empty()) << names[i];
                }
                endTurn();
                continue;
            }
            if (end == End::stopped) {
                session->turnCancelled = true;
                // A report that was still on its way when the user stopped. It must not add
                // anything, neither a note nor a binding.
                session->handleStreamingToolCall({"n-late", "addNotes", noteCalls.front().dump()});
                session->finishCancelledTurn(*session->streaming.activeAITurn, context.appliedCommands);
                session->clearActiveAITurn("stop");
                // The session is used again in the next round of the loop, and with this flag set
                // it would ignore each report there.
                session->turnCancelled = false;
                expectNotesWhereNamed(true);
            } else {
                // The calls run in the order in which they streamed, first the tracks and then the
                // notes. The placeholders thus become the real tracks before the note calls are
                // checked against them.
                for (size_t i = 0; i < c.tracks; ++i)
                    handleEngineToolCall(*session, "addCustomTrack", trackCalls[i], "t" + std::to_string(i), true,
                                         context);
                for (size_t k = 0; k < c.calls.size(); ++k) {
                    const std::string answer = handleEngineToolCall(*session, "addNotes", noteCalls[k],
                                                                    "n" + std::to_string(k), true, context);
                    EXPECT_EQ(answer.rfind("已执行（流式）：" + names[c.calls[k].first] + " 新增 2 音符", 0), 0u)
                        << answer;
                }
                AISession::FinalizeRequest request;
                request.turnState = *session->streaming.activeAITurn;
                // The commands that ran are handed over with the turn, and the line after it says
                // whether streaming changed anything; finalizing needs both to close the round as
                // one step.
                request.turnState->appliedCommands = context.appliedCommands;
                request.streamedChange = session->streaming.streamingWroteNotes;
                request.msgID = "m";
                session->finalizeAfterDrain(request);
                expectNotesWhereNamed(false);
            }
            ASSERT_TRUE(arranger.canUndo());
            arranger.undo();
            EXPECT_EQ(arranger.arrangement().tracks.size(), 1u) << "one undo takes the round back";
            // The stack was empty before the turn, so nothing must be left on it after one undo.
            EXPECT_FALSE(arranger.canUndo());
        }
}

// A track call that streamed its notes into a placeholder is the same track the ordinary handler
// would make: the placeholder takes the name and the sound asked for (from the preset when one is
// preferred), and a later call finds it by that name.
TEST_F(AISessionStreaming, AnAdoptedPlaceholderIsTheTrackAskedFor) {
    testing::SoundLibraryHome home;
    auto presets = std::make_shared<testing::FakePresetLibrary>();
    presets->add("factory:strings",
                 testing::makeTrackPreset("弦乐合奏", {testing::makeLayerPreset("弦乐", "gm-48")}, {"gm-48"}));
    session->presetLibraryFactory = [presets] { return std::shared_ptr<const PresetLibraryLookup>(presets); };
    struct Case {
        Json track;
        bool preferPreset;
        std::string sound;
        bool layered;
    };
    // The first two differ only in the preference and give a plain track or one with a layer.
    // "plain" overrides the preference, an unknown sound falls back on the program number, and a
    // program without a sound is used as given.
    const Case cases[] = {
        {{{"track", "Lead"}, {"name", "Lead"}, {"sound", "String Ensemble 1"}}, false, "gm-48", false},
        {{{"track", "Lead"}, {"name", "Lead"}, {"sound", "String Ensemble 1"}}, true, "gm-48", true},
        {{{"name", "Lead"}, {"sound", "String Ensemble 1"}, {"plain", true}}, true, "gm-48", false},
        {{{"name", "Lead"}, {"sound", "zzqx no such sound"}, {"program", 40}}, true, "gm-40", false},
        {{{"name", "Lead"}, {"program", 40}}, true, "gm-40", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.track.dump());
        arranger.replaceArrangement(Arrangement());
        store->update([&](AppSettings& s) { s.preferPresetOnTrackCreate = c.preferPreset; });
        session->beginModelRequest();
        session->ensureAITurn();
        stream("t", "addCustomTrack", c.track.dump(), {});
        stream("n", "addNotes", Json{{"track", "Lead"}, {"notes", {note(0, 60)}}}.dump(), {});
        // Asserted before the track call runs: the note call alone has brought the track into
        // being.
        ASSERT_EQ(arranger.arrangement().tracks.size(), 1u) << "the notes wait in a placeholder";
        const std::string placeholder = session->streaming.provisionalTrackIDs.at("t");

        TurnToolHandlerContext context;
        handleEngineToolCall(*session, "addCustomTrack", c.track, std::string("t"), true, context);
        // Counts top-level tracks, because a track made from a preset brings its layer into the
        // list as a second entry.
        EXPECT_EQ(ArrangementQuery::topLevelTracks(arranger.arrangement().tracks).size(), 1u) << "made once";
        // Looked up by the placeholder's id. Taking it over keeps the id, so the notes and
        // whatever was bound to that id remain valid.
        const Track* made = track(placeholder);
        ASSERT_TRUE(made);
        EXPECT_EQ(made->customName, "Lead");
        EXPECT_EQ(made->isAggregate, c.layered);
        if (c.layered) {
            EXPECT_EQ(made->layerIDs.size(), 1u);
            // The null check turns a missing layer into a failed comparison with an empty string
            // instead of a crash.
            const Track* layer = made->layerIDs.empty() ? nullptr : track(made->layerIDs[0].string());
            EXPECT_EQ(layer ? layer->soundID : "", c.sound);
        } else {
            EXPECT_EQ(made->soundID, c.sound);
        }
        EXPECT_EQ(notesOn(placeholder), (std::vector<std::string>{"0-60"}));
        EXPECT_EQ(ArrangementQuery::resolveTrackID("Lead", arranger.arrangement().tracks), placeholder);
        endTurn();
    }
}

// --- A call held while the agent edits ---------------------------------------------------------

// A reply whose streamed call holds part-way while an agent on the socket edits the same track,
// then completes through the dispatch as the engine runs it.
struct HeldCall : testing::SessionBesideAgent {
    using Value = AgentJSONValue;
    using M = AgentAPIMethod;

    // The agent's request; the message of the error it answers, or nothing on success.
    std::optional<std::string> agent(M method, Value params) {
        // Only the agent's own error type is turned into a result; any other exception passes
        // through and fails the test.
        try {
            executor->execute(method, params, client);
        } catch (const AgentAPIError& error) {
            return error.message();
        }
        return std::nullopt;
    }
    // The agent's merge of one CC11 value over a bar of the track.
    std::optional<std::string> agentWritesCC11(const Value& track, int bar, int value) {
        // A constant value makes one point at the start of the range, so bar 1 with value 64 reads
        // back as "1920-64".
        return agent(M::writeCC, Value::object({{"track", track},
                                                {"controller", Value::number(11)},
                                                {"mode", Value::string("merge")},
                                                {"range", Value::array({Value::number(bar), Value::number(bar + 1)})},
                                                {"pattern", Value::object({{"kind", Value::string("value")},
                                                                           {"value", Value::number(value)}})}}));
    }
    // A track with a long note of its own, so that controller points have a block to land in.
    std::string addTrack(const std::string& name) {
        const std::string id = arranger->addTrackWithSound("gm-0", name).id.string();
        // Two bars long at pitch 40, a pitch the streamed calls never use. It shows up as
        // "0-40-90" in the expected note lists and covers ticks 0 to 3840.
        arranger->addNotes(id, {NoteEditor::NoteInput(0, 3840, 40, 90)});
        return id;
    }
    // Finds the track by the name it has now, so after a rename the old name may find another
    // track or none.
    const Track* trackNamed(const std::string& name) const {
        for (const Track& track : arranger->arrangement().tracks)
            if (track.customName.value_or("") == name) return &track;
        return nullptr;
    }
    // "tick-pitch-velocity" of each note of the track, sorted.
    std::string notesOf(const std::string& name) const {
        std::vector<std::string> notes;
        if (const Track* track = trackNamed(name))
            for (const Block& block : track->blocks)
                for (const MIDINote& note : block.notes)
                    notes.push_back(std::to_string(int64_t(block.startTick) + note.startTick) + "-" +
                                    std::to_string(note.note) + "-" + std::to_string(note.velocity));
        // Sorted as text, so "1200-65-90" comes before "240-61-90". Expected lists written in time
        // order go through sorted() first. Each entry ends in a space, the last one too.
        std::sort(notes.begin(), notes.end());
        std::string text;
        for (const std::string& note : notes) text += note + " ";
        return text;
    }
    // The track's CC11 points as "tick-value", by tick.
    std::string ccOf(const std::string& name) const {
        std::vector<std::pair<double, int>> points;
        if (const Track* track = trackNamed(name))
            for (const Block& block : track->blocks)
                for (const MIDICCEvent& event : block.ccEvents)
                    if (event.controller == 11) points.push_back({block.startTick + event.startTick, event.value});
        // Sorted by number, unlike the notes, so the expected controller strings can be written in
        // time order.
        std::sort(points.begin(), points.end());
        std::string text;
        for (const auto& [tick, value] : points)
            text += std::to_string(int64_t(tick)) + "-" + std::to_string(value) + " ";
        return text;
    }
    // The chord track as "bar:chord:length-in-bars", by position.
    std::string chords() const {
        std::string text;
        for (const ChordSlot& slot : arranger->arrangement().chords)
            text += std::to_string(int64_t(slot.startTick) / 1920) + ":" + slot.chord.displayName() + ":" +
                    std::to_string(int64_t(slot.lengthTicks) / 1920) + " ";
        return text;
    }
    // Six one-bar chords over bars 0-5, as the assistant streams them.
    static std::string chordCall() {
        // Each chord states its length, so a slot has its final length as soon as its own entry is
        // complete and doesn't depend on the next one.
        Json chords = Json::array();
        const char* names[] = {"C", "F", "G", "Am", "Dm", "E"};
        for (int i = 0; i < 6; ++i) chords.push_back({{"bar", i}, {"lengthBars", 1}, {"chord", names[i]}});
        return Json{{"chords", chords}}.dump();
    }
    // Space-separated words, sorted.
    static std::string sorted(const std::string& words) {
        std::vector<std::string> list;
        std::string word;
        // The added space closes the last word. Repeated spaces make no empty words, so fragments
        // can be joined without care.
        for (char c : words + " ") {
            if (c != ' ') {
                word += c;
            } else if (!word.empty()) {
                list.push_back(word);
                word.clear();
            }
        }
        std::sort(list.begin(), list.end());
        std::string text;
        for (const std::string& w : list) text += w + " ";
        return text;
    }
    std::string noteID(const std::string& name, int64_t tick) const {
        if (const Track* track = trackNamed(name))
            for (const Block& block : track->blocks)
                for (const MIDINote& note : block.notes)
                    if (int64_t(block.startTick) + note.startTick == tick && note.note != 40) return note.id.string();
        return "";
    }

    void openReply() {
        // The commands collected for an earlier reply are dropped first; then the turn is opened,
        // and after it the model request inside that turn.
        ctx = {};
        session->ensureAITurn();
        session->beginModelRequest();
    }
    // The call's text reported as it grows, each element completing in its own report, up to the
    // end of its `held`-th element.
    void streamUntil(const std::string& callID, const std::string& name, const std::string& text, int held) {
        size_t cut = 0;
        // Counts closing braces, so the elements must contain no braces of their own and be the
        // first objects to close in the text. There must be at least `held` of them.
        for (int i = 0; i < held; ++i) cut = text.find('}', cut) + 1;
        for (size_t at = 1; at <= cut; ++at)
            if (at == cut || text[at - 1] == '}') session->handleStreamingToolCall({callID, name, text.substr(0, at)});
    }
    // The rest of the text arrives and the call runs.
    std::string complete(const std::string& callID, const std::string& name, const std::string& text) {
        // The last report writes what it can, and the run then settles the rest from the parsed
        // arguments. Tests whose final arguments differ from the streamed text call run() alone.
        session->handleStreamingToolCall({callID, name, text});
        return run(callID, name, Json::parse(text));
    }
    // The call runs with these arguments.
    std::string run(const std::string& callID, const std::string& name, const Json& args) {
        return handleEngineToolCall(*session, name, args, callID, true, ctx);
    }
    // The change lines of the reply's card as the turn driver ends it.
    std::vector<std::string> changeLines() {
        std::vector<std::string> lines;
        // Built from the commands that ran, so it has to be called after the call has run.
        for (const AIChangeItem& item : session->turnChanges(ctx.appliedCommands).items) lines.push_back(item.line);
        return lines;
    }
    static std::string ccCall(const std::string& track, const char* mode) {
        Json events = Json::array();
        // Six points 240 ticks apart, from "0-10" to "1200-15". The keys are joined by hand so
        // that track, controller and mode are known before the first point.
        for (int i = 0; i < 6; ++i) events.push_back({{"tick", i * 240}, {"value", 10 + i}});
        return R"({"track":")" + track + R"(","controller":11,"mode":")" + mode + R"(","events":)" + events.dump() +
               "}";
    }
    static std::string noteCall(const std::string& track) {
        Json notes = Json::array();
        // Six notes, from 60 at tick 0 up to 65 at tick 1200. The first three are the ones that
        // most tests stream before the hold.
        for (int i = 0; i < 6; ++i) notes.push_back({{"tick", i * 240}, {"dur", 120}, {"note", 60 + i}, {"vel", 90}});
        return "{\"track\":" + Json(track).dump() + ",\"notes\":" + notes.dump() + "}";
    }
};

// Resets the process-wide state around tests that build their own HeldCall. Those objects live in
// the test body, so they are gone before this destructor runs.
class HeldStreamedCall : public ::testing::Test {
protected:
    using Value = AgentJSONValue;
    using M = AgentAPIMethod;
    HeldStreamedCall() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
    }
    ~HeldStreamedCall() override {
        AIDebug::resetForTesting();
        AppPaths::resetForTesting();
    }
    testing::SoundLibraryHome home;
};

// The call's last run writes only the points its stream has not written yet: a point the agent
// changed or removed while the call was held keeps the agent's value, and the answer counts it as
// left out, not as written.
TEST_F(HeldStreamedCall, ACompletedControllerCallLeavesThePointsTheAgentChangedMeanwhile) {
    // In the merge case the agent rewrites just the point at 0, so five of the six points count as
    // written. In the replace case it clears two bars and sets 0, so the points at 240 and 480 are
    // gone too: three left out, three written.
    const struct {
        const char* agentMode;
        Value range;
        std::string expected;
        std::string counts;
    } cases[] = {
        {"merge", Value::array({Value::number(0), Value::number(1)}), "0-64 240-11 480-12 720-13 960-14 1200-15 ",
         "写入 5 条 CC11（表情）（另有 1 条因该位置已被别人改写而未写入）"},
        {"replace", Value::array({Value::number(0), Value::number(2)}), "0-64 720-13 960-14 1200-15 ",
         "写入 3 条 CC11（表情）（另有 3 条因该位置已被别人改写而未写入）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.agentMode);
        HeldCall f;
        const Value t1 = Value::string(f.addTrack("T1"));
        const auto value = [](int v) {
            return Value::object({{"kind", Value::string("value")}, {"value", Value::number(v)}});
        };
        ASSERT_EQ(f.agent(M::writeCC, Value::object({{"track", t1},
                                                     {"controller", Value::number(11)},
                                                     {"range", Value::array({Value::number(0), Value::number(2)})},
                                                     {"pattern", value(100)}})),
                  std::nullopt);
        ASSERT_EQ(f.ccOf("T1"), "0-100 ");
        f.openReply();
        const std::string text = HeldCall::ccCall("T1", "replace");
        f.streamUntil("cc", "writeCC", text, 3);
        // The earlier value 100 at tick 0 is gone, as the call is in replace mode, and the first
        // three points are in place.
        ASSERT_EQ(f.ccOf("T1"), "0-10 240-11 480-12 ");
        ASSERT_EQ(f.agent(M::writeCC, Value::object({{"track", t1},
                                                     {"controller", Value::number(11)},
                                                     {"mode", Value::string(c.agentMode)},
                                                     {"range", c.range},
                                                     {"pattern", value(64)}})),
                  std::nullopt);
        // The whole call arrives after the agent's edit. Writing all its points again would bring
        // back 0-10, which is just what the expected strings rule out.
        const std::string answer = f.complete("cc", "writeCC", text);
        EXPECT_EQ(answer, "已执行（流式）：" + c.counts);
        EXPECT_EQ(f.ccOf("T1"), c.expected);
    }
}

// A call means what its whole arguments say, in whatever order their keys came: a replace call
// that names its mode or its track only after its points keeps the agent's point written while it
// was held, clears what was there before, and answers in the streamed form, as one that names
// them first does.
TEST_F(HeldStreamedCall, AControllerCallMeansItsWholeArgumentsInAnyKeyOrder) {
    // Neither point falls on a bar line, so they can't meet the agent's points at 0 and 1920.
    const std::string events = R"([{"tick":480,"value":12},{"tick":1200,"value":10}])";
    // The same call in five key orders. Depending on the order the first point is written in
    // replace mode, merged at first, or kept waiting because the track isn't known yet; the result
    // has to be the same.
    const struct {
        const char* order;
        std::string text;
    } cases[] = {
        {"mode first", R"({"track":"P","controller":11,"mode":"replace","events":)" + events + "}"},
        {"mode last", R"({"track":"P","controller":11,"events":)" + events + R"(,"mode":"replace"})"},
        {"mode between", R"({"controller":11,"track":"P","events":)" + events + R"(,"mode":"replace"})"},
        {"track last", R"({"controller":11,"events":)" + events + R"(,"mode":"replace","track":"P"})"},
        {"mode and track last", R"({"controller":11,"events":)" + events + R"(,"track":"P","mode":"replace"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        HeldCall f;
        const Value p = Value::string(f.addTrack("P"));
        const auto write = [&](int bar, int value) { return f.agentWritesCC11(p, bar, value); };
        ASSERT_EQ(write(0, 100), std::nullopt);
        f.openReply();
        f.streamUntil("cc", "writeCC", c.text, 1);
        // Written while the call is held, so it is not part of what the call replaces, even when
        // the mode is read after it.
        ASSERT_EQ(write(1, 64), std::nullopt);
        EXPECT_EQ(f.complete("cc", "writeCC", c.text), "已执行（流式）：写入 2 条 CC11（表情）");
        // The agent's value 100 at tick 0 was there before the call and is cleared; its 64 at 1920
        // came during the call and stays.
        EXPECT_EQ(f.ccOf("P"), "480-12 1200-10 1920-64 ");
    }
}

// A replace call that writes a point as the track already holds it changes nothing there: the
// point keeps its event, no step is taken for it, and the agent's undo of its own step still
// works while the call is held; in merge mode as in replace mode.
TEST_F(HeldStreamedCall, AControllerCallRewritingAPointAsItIsTakesNoStep) {
    for (const char* mode : {"merge", "replace"}) {
        SCOPED_TRACE(mode);
        HeldCall f;
        const Value t1 = Value::string(f.addTrack("T1"));
        ASSERT_EQ(f.agent(M::writeCC, Value::object({{"track", t1},
                                                     {"controller", Value::number(11)},
                                                     {"range", Value::array({Value::number(0), Value::number(1)})},
                                                     {"pattern", Value::object({{"kind", Value::string("value")},
                                                                                {"value", Value::number(100)}})}})),
                  std::nullopt);
        const Arrangement before = f.arranger->arrangement();
        f.openReply();
        // Gives the agent a step of its own on top of the undo stack. If the stream took a step
        // after it, the agent's undo would no longer find its own step there.
        ASSERT_EQ(f.agent(M::addMarker, Value::object({{"bar", Value::number(2)}, {"name", Value::string("K")}})),
                  std::nullopt);
        const size_t depth = f.arranger->undoStack().depth();
        const std::string text = std::string(R"({"track":"T1","controller":11,"mode":")") + mode +
                                 R"(","events":[{"tick":0,"value":100},{"tick":480,"value":20}]})";
        f.streamUntil("cc", "writeCC", text, 1);
        EXPECT_EQ(f.arranger->undoStack().depth(), depth);
        // Compares whole tracks, not just values, so a point deleted and written anew with the
        // same value would be noticed.
        EXPECT_TRUE(f.arranger->arrangement().tracks == before.tracks) << "the point keeps its event";
        // The undo has to succeed and remove the marker, although the assistant's turn is still
        // open.
        EXPECT_EQ(f.agent(M::undo, Value::object({})), std::nullopt);
        EXPECT_TRUE(f.arranger->arrangement().markers.empty());
    }
}

// A streamed value counts only once its text is whole and can not go on, and a key given twice
// means its last occurrence, as the call's run reads it: the stream never writes a controller the
// call does not name, and what the agent wrote while the call was held stays, wherever the text was
// cut and whatever order its keys came in.
TEST_F(HeldStreamedCall, AValueCountsOnceItsTextIsWholeAndAKeyGivenTwiceMeansItsLast) {
    const auto cc = [](int tick, int value) { return Json{{"tick", tick}, {"value", value}}; };
    const struct {
        const char* shape;
        std::string text;
        // Where the stream holds: just after the first occurrence of this text.
        std::string holdAfter;
        // The agent's CC11 value while the call is held, at a song tick, and one before the call.
        std::optional<std::pair<int, int>> agentHolding, agentBefore;
        std::string expected;
        // The controllers on the track while the call is held and once it ran, beside CC11.
        std::set<int> othersHeld, othersRun = {};
    } cases[] = {
        {"a controller given as a string, held after its first digit (replace)",
         R"({"track":"T1","controller":"11","mode":"replace","events":)" + Json{cc(0, 10), cc(1920, 12)}.dump() + "}",
         R"("controller":"1)",
         std::pair{2880, 64},
         std::pair{0, 100},
         "0-10 1920-12 2880-64 ",
         {}},
        {"a controller after the points, held after its first digit (merge)",
         R"({"track":"T1","mode":"merge","events":)" + Json{cc(0, 10), cc(1920, 12)}.dump() + R"(,"controller":"11"})",
         R"("controller":"1)",
         std::pair{1920, 64},
         std::nullopt,
         "0-10 1920-64 ",
         {}},
        {"a controller name another name begins with",
         R"({"track":"T1","controller":"延音选择性","mode":"merge","events":)" + Json{cc(0, 127)}.dump() + "}",
         R"("controller":"延音)",
         std::nullopt,
         std::nullopt,
         "",
         {},
         {66}},
        {"the mode given twice, merge then replace",
         R"({"track":"T1","controller":11,"mode":"merge","events":)" + Json{cc(0, 10), cc(1920, 12)}.dump() +
             R"(,"mode":"replace"})",
         R"(12}])",
         std::pair{2880, 64},
         std::pair{960, 100},
         "0-10 1920-12 2880-64 ",
         {}},
        {"the mode given twice, replace then merge",
         R"({"track":"T1","controller":11,"mode":"replace","events":)" + Json{cc(480, 10)}.dump() +
             R"(,"mode":"merge"})",
         R"(10}])",
         std::pair{2880, 64},
         std::pair{0, 100},
         "0-100 480-10 2880-64 ",
         {}},
        {"the controller given twice",
         R"({"track":"T1","controller":1,"controller":11,"events":)" + Json{cc(0, 10)}.dump() + "}",
         R"("controller":1,)",
         std::nullopt,
         std::nullopt,
         "0-10 ",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.shape);
        HeldCall f;
        const Value t1 = Value::string(f.addTrack("T1"));
        const auto writeAt = [&](int tick, int value) {
            // Turns a song tick into a position in bars of 4/4: 2880 is bar 1.5. The range of a
            // quarter bar covers 480 ticks, so the write makes one point and touches nothing
            // further on.
            const double bar = tick / 1920.0;
            return f.agent(
                M::writeCC,
                Value::object(
                    {{"track", t1},
                     {"controller", Value::number(11)},
                     {"mode", Value::string("merge")},
                     {"range", Value::array({Value::number(bar), Value::number(bar + 0.25)})},
                     {"pattern", Value::object({{"kind", Value::string("value")}, {"value", Value::number(value)}})}}));
        };
        const auto others = [&] {
            std::set<int> controllers;
            if (const Track* track = f.trackNamed("T1"))
                for (const Block& block : track->blocks)
                    for (const MIDICCEvent& event : block.ccEvents)
                        if (event.controller != 11) controllers.insert(event.controller);
            return controllers;
        };
        if (c.agentBefore) {
            ASSERT_EQ(writeAt(c.agentBefore->first, c.agentBefore->second), std::nullopt);
        }
        f.openReply();
        // The hold falls directly after the given text, which may be in the middle of a value;
        // that is the point of most of these cases.
        const size_t hold = c.text.find(c.holdAfter) + c.holdAfter.size();
        // Reports at commas as well as at braces, so that single values such as the mode or the
        // controller complete in reports of their own.
        for (size_t at = 1; at <= hold; ++at)
            if (at == hold || c.text[at - 1] == '}' || c.text[at - 1] == ',')
                f.session->handleStreamingToolCall({"cc", "writeCC", c.text.substr(0, at)});
        EXPECT_EQ(others(), c.othersHeld) << "while held";
        if (c.agentHolding) {
            ASSERT_EQ(writeAt(c.agentHolding->first, c.agentHolding->second), std::nullopt);
        }
        // The rest of the text is reported after the agent's write, so values that change the
        // meaning of the call arrive while the agent's point is already there.
        for (size_t at = hold + 1; at <= c.text.size(); ++at)
            if (c.text[at - 1] == '}' || c.text[at - 1] == ',')
                f.session->handleStreamingToolCall({"cc", "writeCC", c.text.substr(0, at)});
        const std::string answer = f.run("cc", "writeCC", Json::parse(c.text));
        EXPECT_NE(answer.find("已执行"), std::string::npos) << answer;
        EXPECT_EQ(f.ccOf("T1"), c.expected);
        EXPECT_EQ(others(), c.othersRun) << "once run";
    }
}

// The same for notes and chords: notes given twice are the second list, and chords written as the
// track holds them are those slots, identifiers and the document's stamp included, with no step.
TEST_F(HeldStreamedCall, NotesGivenTwiceAreTheLastListAndChordsRewrittenAsTheyAreKeepTheirSlots) {
    {
        SCOPED_TRACE("notes given twice");
        HeldCall f;
        f.addTrack("T1");
        f.openReply();
        const auto note = [](int tick, int pitch) {
            return Json{{"tick", tick}, {"dur", 120}, {"note", pitch}, {"vel", 90}};
        };
        // The lists share the note at 480. The first note of the first list is streamed and must
        // go again, the shared one must not be doubled, and the last one is new.
        const std::string text = R"({"track":"T1","notes":)" + Json{note(0, 60), note(480, 62)}.dump() +
                                 R"(,"notes":)" + Json{note(480, 62), note(960, 64)}.dump() + "}";
        for (size_t at = 1; at <= text.size(); ++at)
            if (text[at - 1] == '}') f.session->handleStreamingToolCall({"n", "addNotes", text.substr(0, at)});
        EXPECT_NE(f.run("n", "addNotes", Json::parse(text)).find("已执行（流式）"), std::string::npos);
        EXPECT_EQ(f.notesOf("T1"), "0-40-90 480-62-90 960-64-90 ");
    }
    {
        SCOPED_TRACE("chords rewritten as they are");
        HeldCall f;
        Value::Array slots;
        const char* names[] = {"C", "Am", "F"};
        for (int bar = 0; bar < 3; ++bar)
            slots.push_back(Value::object({{"bar", Value::number(bar)},
                                           {"length_bars", Value::number(1)},
                                           {"chord", Value::string(names[bar])}}));
        ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}})), std::nullopt);
        // The tempo is changed after the chords are set, so the slots keep their one-bar lengths
        // while entries streamed later without a length are laid out at 170 bpm.
        ASSERT_EQ(f.agent(M::setTempo, Value::object({{"bpm", Value::number(170)}})), std::nullopt);
        f.openReply();
        // Copied after the reply is opened, so opening the turn can't account for a difference in
        // the comparison below.
        const Arrangement before = f.arranger->arrangement();
        // At 170 bpm an entry without a length is two bars until the next entry comes.
        const std::string text =
            R"({"chords":[{"bar":0,"chord":"C"},{"bar":1,"chord":"Am"},{"bar":2,"chord":"F","lengthBars":1}]})";
        for (size_t at = 1; at <= text.size(); ++at)
            if (text[at - 1] == '}') f.session->handleStreamingToolCall({"k", "setChords", text.substr(0, at)});
        EXPECT_NE(f.run("k", "setChords", Json::parse(text)).find("已执行（流式）"), std::string::npos);
        // While streaming, the last entry so far may be longer than the slot it matches. Once the
        // next entry or the length is known it must be the old slot again, and a document without
        // any change keeps its time of modification.
        EXPECT_TRUE(f.arranger->arrangement().chords == before.chords) << f.chords();
        EXPECT_TRUE(f.arranger->arrangement().modifiedAt == before.modifiedAt);
    }
}

// When the call runs with another controller than it streamed, its streamed points are taken back
// tick by tick: what the stream left goes back to what was there before, a point the agent wrote
// meanwhile stays.
TEST_F(HeldStreamedCall, AStreamedControllerCallTakenBackAtItsRunKeepsTheAgentsLaterPoints) {
    // Without an edit by the agent the old value 100 comes back at tick 0, in merge as in replace
    // mode. With one, its 64 stays there. The streamed points at 240 and 480 had nothing under
    // them and vanish in each case.
    const struct {
        const char* mode;
        std::optional<int> agentsValue;
        std::string expected;
    } cases[] = {
        {"merge", std::nullopt, "0-100 "},
        {"merge", 64, "0-64 "},
        {"replace", std::nullopt, "0-100 "},
        {"replace", 64, "0-64 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.agentsValue ? " after the agent's point" : ""));
        HeldCall f;
        const Value t1 = Value::string(f.addTrack("T1"));
        const auto write = [&](int value) {
            return f.agent(M::writeCC, Value::object({{"track", t1},
                                                      {"controller", Value::number(11)},
                                                      {"range", Value::array({Value::number(0), Value::number(1)})},
                                                      {"pattern", Value::object({{"kind", Value::string("value")},
                                                                                 {"value", Value::number(value)}})}}));
        };
        ASSERT_EQ(write(100), std::nullopt);
        f.openReply();
        const std::string text = HeldCall::ccCall("T1", c.mode);
        f.streamUntil("cc", "writeCC", text, 3);
        ASSERT_EQ(f.ccOf("T1"), "0-10 240-11 480-12 ");
        if (c.agentsValue) {
            ASSERT_EQ(write(*c.agentsValue), std::nullopt);
            // This write gives no mode and covers the whole bar, yet the points at 240 and 480
            // remain: without a mode the agent's write merges.
            ASSERT_EQ(f.ccOf("T1"), "0-64 240-11 480-12 ");
        }
        Json args = Json::parse(text);
        // The run names controller 1 although the stream wrote controller 11, so what was streamed
        // under 11 is in the wrong place. No further report is sent in between.
        args["controller"] = 1;
        f.run("cc", "writeCC", args);
        EXPECT_EQ(f.ccOf("T1"), c.expected);
    }
}

// The same for notes: a streamed note the agent moved, edited or deleted while the call was held is
// not written again, whether the call completes on the track it streamed to or names another, and
// the answer counts it as left out, not as added.
TEST_F(HeldStreamedCall, ACompletedNoteCallLeavesTheNotesTheAgentChangedMeanwhile) {
    const struct {
        const char* edit;
        Value set;  // an object, or null to delete
        std::string agents;
    } edits[] = {
        {"move", Value::object({{"tick", Value::number(2000)}}), "2240-61-90 "},
        {"velocity", Value::object({{"velocity", Value::number(50)}}), "240-61-50 "},
        {"pitch", Value::object({{"note", Value::number(70)}}), "240-70-90 "},
        {"delete", Value::null(), ""},
    };
    const std::string untouched = "0-60-90 480-62-90 ";
    const std::string rest = "720-63-90 960-64-90 1200-65-90 ";
    // In the second round the final call names another track, so the streamed notes that the agent
    // left alone have to move there as well.
    for (const bool elsewhere : {false, true}) {
        for (const auto& e : edits) {
            SCOPED_TRACE(std::string(e.edit) + (elsewhere ? " then named elsewhere" : ""));
            HeldCall f;
            const std::string lead = f.addTrack("Lead");
            f.addTrack("Two");
            f.openReply();
            const std::string text = HeldCall::noteCall("Lead");
            f.streamUntil("n", "addNotes", text, 3);
            ASSERT_EQ(f.notesOf("Lead"), "0-40-90 0-60-90 240-61-90 480-62-90 ");
            Value params = Value::object(
                {{"track", Value::string(lead)}, {"ids", Value::array({Value::string(f.noteID("Lead", 240))})}});
            if (e.set.isNull()) {
                ASSERT_EQ(f.agent(M::deleteNotes, params), std::nullopt);
            } else {
                params = Value::object({{"track", Value::string(lead)},
                                        {"ids", Value::array({Value::string(f.noteID("Lead", 240))})},
                                        {"set", e.set}});
                ASSERT_EQ(f.agent(M::updateNotes, params), std::nullopt);
            }
            const std::string answer = elsewhere ? f.run("n", "addNotes", Json::parse(HeldCall::noteCall("Two")))
                                                 : f.complete("n", "addNotes", text);
            EXPECT_NE(answer.find("已执行（流式）"), std::string::npos) << answer;
            // Six notes less the one the agent touched. The figure is the same whether the note
            // was changed or deleted, and whichever track the call ends on.
            EXPECT_NE(answer.find("新增 5 音符（另有 1 个音符因已被别人改动或删除而未写入），"), std::string::npos)
                << answer;
            if (elsewhere) {
                // The streamed notes have left this track. The agent's version of the note stays
                // behind, since it is no longer the one the stream wrote.
                EXPECT_EQ(f.notesOf("Lead"), HeldCall::sorted("0-40-90 " + e.agents)) << "the agent's note stays";
                EXPECT_EQ(f.notesOf("Two"), HeldCall::sorted("0-40-90 " + untouched + rest));
            } else {
                EXPECT_EQ(f.notesOf("Lead"), HeldCall::sorted("0-40-90 " + untouched + rest + e.agents));
                EXPECT_EQ(f.notesOf("Two"), "0-40-90 ");
            }
        }
    }
}

// A replace call that says its mode after its points clears what the controller held when it
// began, but not a value the agent wrote back as it was while the call was held: that write
// changed nothing and left no step, yet it is the agent's, as it stays when the mode comes first.
TEST_F(HeldStreamedCall, AReplaceSaidLateLeavesAValueTheAgentWroteBackAsItWas) {
    // Both points lie off the bar lines, so they never fall on the agent's points at 0 and 1920.
    const std::string events = R"([{"tick":480,"value":12},{"tick":1200,"value":10}])";
    const struct {
        const char* order;
        std::string text;
        bool modeStreamsBeforeTheRun;
    } cases[] = {
        {"mode first", R"({"track":"P","controller":11,"mode":"replace","events":)" + events + "}", false},
        {"mode last, said at the run", R"({"track":"P","controller":11,"events":)" + events + R"(,"mode":"replace"})",
         false},
        {"mode last, streamed before the run",
         R"({"track":"P","controller":11,"events":)" + events + R"(,"mode":"replace"})", true},
    };
    // In the last case the mode arrives in a report and clears before the run; in the one before,
    // the whole text comes with the completing report. Both have to agree with a mode that came
    // first.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        HeldCall f;
        const Value p = Value::string(f.addTrack("P"));
        const auto write = [&](int bar, int value) { return f.agentWritesCC11(p, bar, value); };
        ASSERT_EQ(write(0, 100), std::nullopt);
        ASSERT_EQ(write(1, 64), std::nullopt);
        f.openReply();
        f.streamUntil("cc", "writeCC", c.text, 1);
        const size_t depth = f.arranger->undoStack().depth();
        // The same value at the same place. When the mode comes first, the clear has already
        // removed it and this is a real change. When the mode comes last it is still there, so
        // nothing changes, and the write has to be remembered in some other way than by a step.
        ASSERT_EQ(write(1, 64), std::nullopt);
        if (c.text.find("\"mode\"") > c.text.find("\"events\"")) {
            ASSERT_EQ(f.arranger->undoStack().depth(), depth) << "a write as it was is no step";
        }
        if (c.modeStreamsBeforeTheRun) {
            f.session->handleStreamingToolCall({"cc", "writeCC", c.text});
            EXPECT_EQ(f.ccOf("P"), "480-12 1200-10 1920-64 ");
        }
        f.complete("cc", "writeCC", c.text);
        // The value 100 at tick 0 was not written again by the agent, so it goes with the replace;
        // the 64 at 1920 was, so it stays.
        EXPECT_EQ(f.ccOf("P"), "480-12 1200-10 1920-64 ");
    }
}

// A clear whose call came before a note call that has not written its first note yet waits;
// carried out at last, by the stream's first note or by its own run, it takes what the track held
// when the clear was said and leaves what the agent added or changed meanwhile.
TEST_F(HeldStreamedCall, AClearThatWaitsLeavesWhatTheAgentWroteMeanwhile) {
    const std::string stream = "0-60-90 240-61-90 480-62-90 720-63-90 960-64-90 1200-65-90 ";
    enum class Agent { addsNote, changesTheOldNote, writesAController };
    const struct {
        const char* name;
        Agent agent;
        std::string notes;
        std::string cc;
    } cases[] = {
        {"the agent adds a note", Agent::addsNote, stream + "3840-70-100 ", ""},
        {"the agent changes the note there before", Agent::changesTheOldNote, stream + "0-40-50 ", ""},
        {"the agent writes a controller value", Agent::writesAController, stream, "1920-64 "},
    };
    for (const bool clearRunsFirst : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) +
                         (clearRunsFirst ? ", the clear runs first" : ", the notes stream first"));
            HeldCall f;
            const std::string lead = f.addTrack("Lead");
            f.openReply();
            // The clear is complete here, but it only waits: no note has arrived that would take
            // the place of the old ones.
            f.session->handleStreamingToolCall({"x", "clearNotes", R"({"track":"Lead"})"});
            const std::string text = HeldCall::noteCall("Lead");
            // Held inside the first note's first number, which may still go on.
            const size_t cut = text.find("\"tick\":") + 8;
            f.session->handleStreamingToolCall({"n", "addNotes", text.substr(0, cut)});
            ASSERT_EQ(f.notesOf("Lead"), "0-40-90 ") << "the clear waits for the first note";
            const Value track = Value::string(lead);
            if (c.agent == Agent::addsNote) {
                ASSERT_EQ(f.agent(M::addNotes,
                                  Value::object(
                                      {{"track", track},
                                       {"notes", Value::array({Value::object({{"tick", Value::number(3840)},
                                                                              {"note", Value::number(70)},
                                                                              {"velocity", Value::number(100)}})})}})),
                          std::nullopt);
            } else if (c.agent == Agent::changesTheOldNote) {
                // The track has a single note at this point, so the loop ends with that note's id.
                std::string old;
                for (const Block& block : f.trackNamed("Lead")->blocks)
                    for (const MIDINote& note : block.notes) old = note.id.string();
                ASSERT_EQ(
                    f.agent(M::updateNotes, Value::object({{"track", track},
                                                           {"ids", Value::array({Value::string(old)})},
                                                           {"set", Value::object({{"velocity", Value::number(50)}})}})),
                    std::nullopt);
            } else {
                ASSERT_EQ(
                    f.agent(M::writeCC, Value::object({{"track", track},
                                                       {"controller", Value::number(11)},
                                                       {"range", Value::array({Value::number(1), Value::number(2)})},
                                                       {"pattern", Value::object({{"kind", Value::string("value")},
                                                                                  {"value", Value::number(64)}})}})),
                    std::nullopt);
            }
            // Covers both ways in which the clear is carried out: by its own run while no note has
            // been streamed, or by the first streamed note, after which its run must do nothing
            // more.
            if (clearRunsFirst) {
                f.run("x", "clearNotes", Json{{"track", "Lead"}});
                f.complete("n", "addNotes", text);
            } else {
                f.session->handleStreamingToolCall({"n", "addNotes", text});
                f.run("x", "clearNotes", Json{{"track", "Lead"}});
                f.run("n", "addNotes", Json::parse(text));
            }
            EXPECT_EQ(f.notesOf("Lead"), HeldCall::sorted(c.notes));
            EXPECT_EQ(f.ccOf("Lead"), c.cc);
        }
    }
}

// The reply's change line names the track the streamed call wrote to, also when the agent's edits
// while the call was held gave the call's own reference to another track, and says that nothing was
// written when the agent deleted that track.
TEST_F(HeldStreamedCall, AHeldCallsChangeLineNamesTheTrackItWroteTo) {
    enum class Agent { deleteTrackOne, renameBoth, deleteBound };
    for (const std::string call : {"addNotes", "writeCC"}) {
        // Four tracks exist and the call means the third, Lead. Deleting One makes Lead number 2
        // and Drums number 3; the renaming gives the name Lead to Drums; deleting Lead itself
        // leaves Drums as number 3. In each case the call's own words now point at Drums.
        for (const Agent agentEdit : {Agent::deleteTrackOne, Agent::renameBoth, Agent::deleteBound}) {
            SCOPED_TRACE(call + " " + std::to_string(int(agentEdit)));
            HeldCall f;
            std::map<std::string, std::string> ids;
            for (const char* name : {"One", "Two", "Lead", "Drums"}) ids[name] = f.addTrack(name);
            f.openReply();
            // By number, or by a name the agent then gives to another track.
            const std::string reference = agentEdit == Agent::renameBoth ? "Lead" : "3";
            const std::string text = call == "addNotes" ? HeldCall::noteCall(reference)
                                                        : HeldCall::ccCall(reference, "merge");
            f.streamUntil("c", call, text, 3);
            const auto rename = [&](const std::string& track, const char* name) {
                return f.agent(M::renameTrack,
                               Value::object({{"track", Value::string(ids[track])}, {"name", Value::string(name)}}));
            };
            switch (agentEdit) {
                case Agent::deleteTrackOne:
                    ASSERT_EQ(f.agent(M::deleteTrack, Value::object({{"track", Value::string(ids["One"])}})),
                              std::nullopt);
                    break;
                case Agent::renameBoth:
                    ASSERT_EQ(rename("Lead", "Melody"), std::nullopt);
                    ASSERT_EQ(rename("Drums", "Lead"), std::nullopt);
                    break;
                case Agent::deleteBound:
                    ASSERT_EQ(f.agent(M::deleteTrack, Value::object({{"track", Value::string(ids["Lead"])}})),
                              std::nullopt);
                    break;
            }
            const std::string answer = f.complete("c", call, text);
            const std::vector<std::string> lines = f.changeLines();
            ASSERT_EQ(lines.size(), 1u);
            const std::string& line = lines[0];
            if (agentEdit == Agent::deleteBound) {
                // The track that the call was bound to is gone. The answer says so at its start,
                // and the call doesn't go on to Drums, which now has the number it named.
                EXPECT_EQ(answer.rfind("未写入", 0), 0u) << answer;
                EXPECT_EQ(line, L10n::shared().t("chat.change.trackDeletedNothingWritten", {{"track", "Lead"}}));
                EXPECT_NE(line.find("Lead"), std::string::npos) << line;
                // The line must be a real text; the key would show up in it if the message had no
                // translation.
                EXPECT_EQ(line.find("chat.change"), std::string::npos) << line;
                EXPECT_EQ(f.notesOf("Drums"), "0-40-90 ");
                EXPECT_EQ(f.ccOf("Drums"), "");
                continue;
            }
            // The name and number are those the track has when the line is made: Melody is still
            // track 3, and Lead has moved up to 2.
            const std::string wrote = agentEdit == Agent::renameBoth ? "Melody(轨3)" : "Lead(轨2)";
            EXPECT_NE(line.find("轨道「" + wrote + "」"), std::string::npos) << line;
            if (call == "addNotes") {
                EXPECT_NE(line.find("+6 音符"), std::string::npos) << line;
            }
            const std::string other = agentEdit == Agent::renameBoth ? "Lead(轨4)" : "Drums";
            EXPECT_EQ(line.find(other), std::string::npos) << line;
            const AIChangeItem item = f.session->turnChanges(f.ctx.appliedCommands).items.at(0);
            if (call == "writeCC") {
                EXPECT_EQ(item.location,
                          "轨道「" + wrote + "」· 第 " + (agentEdit == Agent::renameBoth ? "3" : "2") + " 轨");
            }
            const std::string written = agentEdit == Agent::renameBoth ? "Melody" : "Lead";
            // All six elements are on the one track, the three written before the agent's edit and
            // the three after it.
            EXPECT_EQ(call == "addNotes" ? f.notesOf(written) : f.ccOf(written),
                      call == "addNotes"
                          ? HeldCall::sorted("0-40-90 0-60-90 240-61-90 480-62-90 720-63-90 960-64-90 1200-65-90")
                          : "0-10 240-11 480-12 720-13 960-14 1200-15 ");
        }
    }
}

// Chord slots, by position: the call's last run writes only the slots its stream has not written,
// and one the agent set (even as it was) or removed while the call was held keeps the agent's;
// where the final arguments lay out fewer slots, only those the stream left there go.
TEST_F(HeldStreamedCall, ACompletedChordCallLeavesTheSlotsTheAgentChangedMeanwhile) {
    const auto slot = [](int bar, const char* chord) {
        return Value::object(
            {{"bar", Value::number(bar)}, {"length_bars", Value::number(1)}, {"chord", Value::string(chord)}});
    };
    // The agent's set_chords replaces the whole chord track, so bars it leaves out count as
    // removed by it. Bars 0 to 2 are streamed before its edit, and bars 3 to 5 are written at the
    // end. A chord set to what it already was, such as C at bar 0, still becomes the agent's, so
    // the shortened call can't turn it into Bb.
    const struct {
        const char* edit;
        Value::Array slots;  // the agent's set_chords while the call is held
        bool shortened;      // the call runs with only its first slot, changed to Bb
        std::string expected;
        bool agentEdits = true;
    } cases[] = {
        {"changes two, removes one", {slot(0, "Em"), slot(1, "D")}, false, "0:Em:1 1:D:1 3:Am:1 4:Dm:1 5:E:1 "},
        {"clears", {}, false, "3:Am:1 4:Dm:1 5:E:1 "},
        {"adds further on", {slot(8, "B")}, false, "3:Am:1 4:Dm:1 5:E:1 8:B:1 "},
        {"changes one", {slot(0, "C"), slot(1, "D"), slot(2, "G")}, false, "0:C:1 1:D:1 2:G:1 3:Am:1 4:Dm:1 5:E:1 "},
        {"changes one, shortened call", {slot(0, "C"), slot(1, "D"), slot(2, "G")}, true, "0:C:1 1:D:1 2:G:1 "},
        {"shortened call, no edit", {}, true, "0:Bb:1 ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        HeldCall f;
        // Chords from before the reply, one inside the call's range and one beyond it. Both are
        // gone after the first streamed chords, because a chord call lays out the whole chord
        // track.
        ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array({slot(0, "A"), slot(6, "E")})}})),
                  std::nullopt);
        ASSERT_EQ(f.chords(), "0:A:1 6:E:1 ");
        f.openReply();
        const std::string text = HeldCall::chordCall();
        f.streamUntil("ch", "setChords", text, 3);
        ASSERT_EQ(f.chords(), "0:C:1 1:F:1 2:G:1 ");
        // A flag of its own is needed, as an empty list of slots is an edit too: it clears the
        // chord track.
        if (c.agentEdits) {
            ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array(c.slots)}})), std::nullopt);
        }
        std::string answer;
        if (c.shortened) {
            Json args = Json::parse(text);
            // Just one entry is left, with another chord. Without an edit by the agent the
            // streamed F and G have to go and C becomes Bb.
            args["chords"] = Json::array({{{"bar", 0}, {"lengthBars", 1}, {"chord", "Bb"}}});
            answer = f.run("ch", "setChords", args);
        } else {
            answer = f.complete("ch", "setChords", text);
        }
        EXPECT_NE(answer.find("已执行（流式）"), std::string::npos) << answer;
        EXPECT_EQ(f.chords(), c.expected);
    }
}

// The agent changes the metre while the call is held: the chords the stream wrote keep the ticks it
// wrote them at, so a slot the agent set there or took away keeps the agent's; the chords it had not
// yet written land where the call's bars now are, except where the agent has a slot of its own.
TEST_F(HeldStreamedCall, ACompletedChordCallKeepsThePositionsItsStreamResolvedWhenTheMetreChanges) {
    const auto slot = [](int bar, const char* chord) {
        return Value::object(
            {{"bar", Value::number(bar)}, {"length_bars", Value::number(1)}, {"chord", Value::string(chord)}});
    };
    const auto ticks = [](const HeldCall& f) {
        // Raw ticks, because a bar is no longer 1920 ticks once the metre has changed.
        std::string text;
        for (const ChordSlot& s : f.arranger->arrangement().chords)
            text += std::to_string(int64_t(s.startTick)) + ":" + s.chord.displayName() + ":" +
                    std::to_string(int64_t(s.lengthTicks)) + " ";
        return text;
    };
    // In 3/4 a bar has 1440 ticks, so the chords still to come, at bars 3, 4 and 5, fall on 4320,
    // 5760 and 7200. In the first case the agent's B already stands at 4320, so Am is left out. In
    // the last case the streamed chords keep both their ticks and their lengths of 1920.
    const struct {
        const char* edit;
        std::optional<Value::Array> slots;  // the agent's set_chords after its 3/4, if any
        std::string expected;
    } cases[] = {
        {"sets bars 1 and 3 in 3/4", Value::Array{slot(1, "D"), slot(3, "B")},
         "1440:D:1440 4320:B:1440 5760:Dm:1440 7200:E:1440 "},
        {"keeps the stream's first chord", Value::Array{slot(0, "C"), slot(2, "A")},
         "0:C:1440 2880:A:1440 4320:Am:1440 5760:Dm:1440 7200:E:1440 "},
        {"changes only the metre", std::nullopt,
         "0:C:1920 1920:F:1920 3840:G:1920 4320:Am:1440 5760:Dm:1440 7200:E:1440 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        HeldCall f;
        f.openReply();
        const std::string text = HeldCall::chordCall();
        f.streamUntil("ch", "setChords", text, 3);
        ASSERT_EQ(ticks(f), "0:C:1920 1920:F:1920 3840:G:1920 ");
        ASSERT_EQ(f.agent(M::setTimeSignature, Value::object({{"beats", Value::int_(3)}, {"unit", Value::int_(4)}})),
                  std::nullopt);
        // No list means that the agent changes the metre and leaves the chords alone, which is
        // different from an empty list.
        if (c.slots) {
            ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array(*c.slots)}})), std::nullopt);
        }
        const std::string answer = f.complete("ch", "setChords", text);
        EXPECT_NE(answer.find("已执行（流式）"), std::string::npos) << answer;
        EXPECT_EQ(ticks(f), c.expected);
    }
}

// The stream writes Am and F in 4/4 and holds; the agent sets 3/4 and then Am, Bb, Eb. When the
// call completes, its F keeps the tick it was written at (which the agent cleared: it stays so)
// and lands neither at the new bar 1 over the agent's Bb nor anywhere inside the agent's slots.
TEST_F(HeldStreamedCall, AChordTheStreamWroteBeforeTheMetreChangedNeverLandsOverTheAgentsChords) {
    HeldCall f;
    const auto ticks = [&] {
        std::string text;
        for (const ChordSlot& slot : f.arranger->arrangement().chords)
            text += std::to_string(int64_t(slot.startTick)) + ":" + slot.chord.displayName() + " ";
        return text;
    };
    f.openReply();
    const std::string text = R"({"chords":[{"bar":0,"chord":"Am"},{"bar":1,"chord":"F"},{"bar":2,"chord":"C"}]})";
    f.streamUntil("ch", "setChords", text, 2);
    ASSERT_EQ(ticks(), "0:Am 1920:F ");
    ASSERT_EQ(f.agent(M::setTimeSignature, Value::object({{"beats", Value::int_(3)}, {"unit", Value::int_(4)}})),
              std::nullopt);
    Value::Array slots;
    int bar = 0;
    for (const char* chord : {"Am", "Bb", "Eb"})
        slots.push_back(Value::object(
            {{"bar", Value::number(bar++)}, {"length_bars", Value::number(1)}, {"chord", Value::string(chord)}}));
    ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}})), std::nullopt);
    // The agent's slots now start at the new bar lines. Its Bb covers 1440 to 2880, so the tick
    // 1920 where F was streamed lies inside it.
    ASSERT_EQ(ticks(), "0:Am 1440:Bb 2880:Eb ");
    const std::string answer = f.complete("ch", "setChords", text);
    EXPECT_NE(answer.find("已执行（流式）"), std::string::npos) << answer;
    // Am and Eb hold the places of the call's first and third chords, and F has lost the one it
    // had. The call adds nothing, yet it still answers in the streamed form.
    EXPECT_EQ(ticks(), "0:Am 1440:Bb 2880:Eb ");
}

// The answer counts the call's chords the project holds as the call's after its run: those the
// other author's slots hold the place of are said to be left out, those no slot can be built for
// to be dropped, and neither is counted as written.
TEST_F(HeldStreamedCall, TheAnswerCountsOnlyTheChordsTheCallHasInTheProject) {
    const auto entry = [](double bar, const char* chord) {
        return Json{{"bar", bar}, {"lengthBars", 1}, {"chord", chord}};
    };
    // The new bars are 1440 ticks long. In the first case the agent holds the places of Am, F and
    // C, so G at 4320 and D at 5760 are the two written. In the last case Am was streamed at bar 3
    // of 4/4, tick 5760, which is also bar 4 of 3/4: Dm finds its place taken by its own call and
    // is left out.
    const struct {
        const char* edit;
        std::vector<const char*> streamed;  // one-bar chords from bar 0, written before the hold
        bool agentsChords;                  // after its 3/4 the agent sets Am, Bb, Eb over bars 0-2
        std::vector<const char*> rest;      // the call's further one-bar chords
        bool unbuildable;                   // the call ends with an entry beyond any tick
        std::string expectedTicks;
        std::string answer;
    } cases[] = {
        {"the agent's chords hold three places",
         {"Am", "F"},
         true,
         {"C", "G", "D"},
         false,
         "0:Am 1440:Bb 2880:Eb 4320:G 5760:D ",
         "已执行（流式）：写入 2 个和弦（另有 3 个因该位置已被别人改写而未写入）"},
        {"and one has no place at all",
         {"Am", "F"},
         true,
         {"C", "G", "D"},
         true,
         "0:Am 1440:Bb 2880:Eb 4320:G 5760:D ",
         "已执行（流式）：写入 2 个和弦（另有 1 条因根音非法被丢弃）（另有 3 个因该位置已被别人改写而未写入）"},
        {"only the metre changes",
         {"Am", "F"},
         false,
         {"C", "G", "D"},
         true,
         "0:Am 1920:F 2880:C 4320:G 5760:D ",
         "已执行（流式）：写入 5 个和弦（另有 1 条因根音非法被丢弃）"},
        {"a chord of the new bars starts where the stream wrote one",
         {"C", "F", "G", "Am"},
         false,
         {"Dm", "E"},
         false,
         "0:C 1920:F 3840:G 5760:Am 7200:E ",
         "已执行（流式）：写入 5 个和弦（另有 1 个因该位置已有本调用先写入的和弦而未写入）"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edit);
        HeldCall f;
        const auto ticks = [&] {
            std::string text;
            for (const ChordSlot& slot : f.arranger->arrangement().chords)
                text += std::to_string(int64_t(slot.startTick)) + ":" + slot.chord.displayName() + " ";
            return text;
        };
        Json chords = Json::array();
        // The bar is the number of entries so far, so the chords follow one another without a gap,
        // and the second loop goes on where the first one stopped.
        for (const char* chord : c.streamed) chords.push_back(entry(double(chords.size()), chord));
        for (const char* chord : c.rest) chords.push_back(entry(double(chords.size()), chord));
        if (c.unbuildable) chords.push_back(entry(1e308, "E"));
        const std::string text = Json{{"chords", chords}}.dump();
        f.openReply();
        f.streamUntil("ch", "setChords", text, int(c.streamed.size()));
        ASSERT_EQ(f.arranger->arrangement().chords.size(), c.streamed.size());
        ASSERT_EQ(f.agent(M::setTimeSignature, Value::object({{"beats", Value::int_(3)}, {"unit", Value::int_(4)}})),
                  std::nullopt);
        std::set<double> agents;
        if (c.agentsChords) {
            Value::Array slots;
            int bar = 0;
            for (const char* chord : {"Am", "Bb", "Eb"})
                slots.push_back(Value::object({{"bar", Value::number(bar++)},
                                               {"length_bars", Value::number(1)},
                                               {"chord", Value::string(chord)}}));
            ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}})), std::nullopt);
            // Remembers where the agent's slots start, taken straight after its edit and before
            // the call completes.
            for (const ChordSlot& slot : f.arranger->arrangement().chords) agents.insert(slot.startTick);
        }
        const std::string answer = f.complete("ch", "setChords", text);
        EXPECT_EQ(ticks(), c.expectedTicks);
        EXPECT_EQ(answer, c.answer);
        size_t calls = 0;
        // Counts the chords on the track that don't start where the agent put one, and so belong
        // to the call. The number in the answer is checked against this count as well as against
        // the fixed text.
        for (const ChordSlot& slot : f.arranger->arrangement().chords) calls += agents.count(slot.startTick) ? 0 : 1;
        EXPECT_NE(answer.find("写入 " + std::to_string(calls) + " 个和弦"), std::string::npos)
            << "the call has " << calls << " chords in the project";
    }
}

// A chord call a later one overwrote while streaming answers with what it wrote itself: the
// chords the agent's slots held the place of and those no slot could be built for are not
// counted as written.
TEST_F(HeldStreamedCall, AnOverwrittenChordCallAnswersWithTheChordsItWrote) {
    const auto entry = [](double bar, const char* chord) {
        return Json{{"bar", bar}, {"lengthBars", 1}, {"chord", chord}};
    };
    const Json first = {{"chords", {entry(0, "Am"), entry(1, "F"), entry(2, "C"), entry(3, "G"), entry(1e308, "E")}}};
    const std::string later = Json{{"chords", {entry(0, "D")}}}.dump();
    // Am and F are streamed before the hold. Without the agent all four buildable chords are
    // written. With it, its slots at bars 0 to 2 hold the places of Am, F and C, even where the
    // chord is the same, which leaves G as the one written.
    for (const bool agentEdits : {false, true}) {
        SCOPED_TRACE(agentEdits ? "the agent sets three chords while the call is held" : "no other author");
        HeldCall f;
        f.openReply();
        const std::string text = first.dump();
        f.streamUntil("A", "setChords", text, 2);
        if (agentEdits) {
            Value::Array slots;
            int bar = 0;
            for (const char* chord : {"Am", "F", "Dm"})
                slots.push_back(Value::object({{"bar", Value::number(bar++)},
                                               {"length_bars", Value::number(1)},
                                               {"chord", Value::string(chord)}}));
            ASSERT_EQ(f.agent(M::setChords, Value::object({{"slots", Value::array(std::move(slots))}})), std::nullopt);
        }
        f.session->handleStreamingToolCall({"A", "setChords", text});
        // The later call takes over the chord track before the first one has run, so the first
        // one's answer can't be had by counting slots in the project.
        f.streamUntil("B", "setChords", later, 1);
        EXPECT_EQ(f.run("A", "setChords", first),
                  agentEdits ? "已执行（流式）：写入 1 个和弦（另有 1 条因根音非法被丢弃）（另有 3 "
                               "个因该位置已被别人改写而未写入）"
                             : "已执行（流式）：写入 4 个和弦（另有 1 条因根音非法被丢弃）");
        EXPECT_EQ(f.complete("B", "setChords", later), "已执行（流式）：写入 1 个和弦");
        // The run of the first call must not bring its chords back. The later call alone is left,
        // and the agent's slots went when that call laid out the chord track.
        EXPECT_EQ(f.chords(), "0:D:1 ");
    }
}

}  // namespace ai_session_streaming_test
}  // namespace qarn
