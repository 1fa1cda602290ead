/*
 * Exercises the chat history file from both sides: records built in memory are saved, loaded and
 * compared, and texts written straight to disk stand for older, foreign or damaged files. The
 * first tests fix the format and what happens when a file cannot be used. The later ones push long
 * texts, large replies and many turns through save and load, checking size limits, what is kept,
 * and the notes that replace what was dropped. Those last tests also restore a scripted chat
 * session from the result, because the history must still give the model a request of bounded size
 * with tool calls and results paired.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "ScriptedSession.h"
#include "ai/chat/AIChatHistoryStore.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/LongReplyHistory.h"
#include "support/Patience.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_chat_history_store_test {

namespace store = AIChatHistoryStore;
namespace fs = std::filesystem;

// Fills several optional fields but leaves isGoalSet and savedAt unset, so the saved text can show
// that absent values are left out instead of being written as null.
store::HistoryPayload samplePayload() {
    store::HistoryPayload payload = store::emptyPayload();
    store::CardSnapshot card;
    card.id = UUID::random();
    card.text = "已应用 1 项操作";
    card.mode = "auto";
    card.msgID = "m-1";
    card.tokensUsed = 42;
    card.changeItems = std::vector<AIChangeItem>{AIChangeItem("setTempo", "~ 速度 → 97 BPM", "全局")};
    card.turnAnchors = std::vector<std::string>{"t1"};
    payload.cards.push_back(card);
    payload.prunedTurnIds = std::vector<std::string>{"a", "b"};
    return payload;
}

TEST(AIChatHistoryStoreTest, SavedFileIsSortedWithoutNullsAndLoadsBack) {
    testing::TempDir dir;
    const store::HistoryPayload payload = samplePayload();
    // The save puts the time into what it writes, not into the record it was given; the const
    // payload can therefore serve as the reference below.
    store::save(payload, dir.path());
    EXPECT_FALSE(payload.savedAt) << "the caller's record keeps its own savedAt";
    const fs::path file = dir / "ai_history.json";
    const std::string bytes = readFile(file);
    // The key in the file is "msgId" although the field is msgID; renaming the field must not
    // change the key.
    EXPECT_NE(bytes.find("\"msgId\""), std::string::npos);
    EXPECT_EQ(bytes.find("msgID"), std::string::npos);
    // A plain substring search is enough because no text in the sample contains the word.
    EXPECT_EQ(bytes.find("null"), std::string::npos);
    EXPECT_NE(bytes.find(payload.cards[0].id.string()), std::string::npos) << "UUIDs upper case";

    // An independent reader: every object's keys sorted, no nulls, whole-second dates.
    const std::string check =
        "import json,re,sys\n"
        "d=json.load(open(sys.argv[1]))\n"
        "def walk(v):\n"
        "  if isinstance(v,dict):\n"
        "    assert list(v)==sorted(v), list(v)\n"
        "    [walk(x) for x in v.values()]\n"
        "  elif isinstance(v,list): [walk(x) for x in v]\n"
        "  else: assert v is not None\n"
        "walk(d)\n"
        "assert re.fullmatch(r'\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ', d['savedAt'])\n"
        "assert d['cards'][0]['msgId']=='m-1' and 'isGoalSet' not in d['cards'][0]\n";
    // The file path becomes sys.argv[1] of the script. Python's dict keeps the order of the file,
    // so comparing a key list with its sorted copy tests the written order, and a failed assert
    // gives a nonzero exit.
    EXPECT_EQ(testing::runProgram({testing::pythonWith("json", "python3").string(), "-c", check, file.string()}), 0);

    store::HistoryPayload loaded = store::loadFile(file);
    ASSERT_TRUE(loaded.savedAt);
    // The saved time is the one intended difference, so it is removed before the two encodings are
    // compared.
    loaded.savedAt.reset();
    EXPECT_EQ(store::encode(loaded), store::encode(payload));
}

TEST(AIChatHistoryStoreTest, OtherSchemasAndDamagedFilesLoadEmpty) {
    testing::TempDir dir;
    const fs::path file = dir / "ai_history.json";
    testing::LogCapture log;
    // Well formed apart from its version, so the version number alone must decide that it is not
    // read.
    testing::writeText(file, R"({"schemaVersion":3,"traceId":"t","sessionId":"s","events":[],"cards":[]})");
    const store::HistoryPayload other = store::loadFile(file);
    // A fresh record brings its own trace identifier, so "t" surviving would mean the foreign file
    // had been used.
    EXPECT_NE(other.traceId, "t");
    EXPECT_TRUE(log.contains("[AIChatHistory] ai_history.json schemaVersion=3 非当前版本（v2），按空历史重开"));

    // The first is not JSON, the second has a fraction of a second in savedAt, and the third has a
    // card without isProgress, a key that the accepted card in NullOptionalsReadAsAbsent does
    // have.
    const char* damaged[] = {
        "not json",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"cards":[],"savedAt":"2026-01-02T03:04:05.5Z"})",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"cards":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","isUser":true,"text":"x","mode":"auto","msgId":"","isGoalComplete":false,"isPlanApproved":false}]})",
    };
    for (const char* bytes : damaged) {
        testing::writeText(file, bytes);
        EXPECT_TRUE(store::loadFile(file).cards.empty()) << bytes;
    }
    // A missing file gives an empty record too, with new identifiers on each load, so two fresh
    // histories never share a trace.
    const store::HistoryPayload a = store::loadFile(dir / "missing.json");
    const store::HistoryPayload b = store::loadFile(dir / "missing.json");
    EXPECT_NE(a.traceId, b.traceId);
    EXPECT_NE(a.traceId, a.sessionId);
}

TEST(AIChatHistoryStoreTest, ADamagedFileIsKeptAsideOnceBeforeTheSaveReplacesIt) {
    testing::TempDir dir;
    const fs::path file = dir / "ai_history.json";
    testing::writeText(file, "{ damaged");
    // The first round meets the damaged bytes, sets them aside and writes a valid file. The second
    // round loads that valid file and has nothing to set aside, so one copy remains.
    store::save(store::loadFile(file), dir.path());
    store::save(store::loadFile(file), dir.path());
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with(store::corruptCopyPrefix))
            copies.push_back(readFile(entry.path()));
    // Comparing the whole list checks both the number of copies and that the bytes were kept
    // exactly.
    EXPECT_EQ(copies, std::vector<std::string>{"{ damaged"});
}

TEST(AIChatHistoryStoreTest, NullOptionalsReadAsAbsent) {
    // Also shows two tolerances: the unknown key "extra" does not stop the reading, and a
    // lower-case UUID is accepted.
    const auto payload = store::decode(
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"extra":1,"cards":[{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","isUser":true,"text":"x","mode":"normal","msgId":"","isGoalComplete":false,"isPlanApproved":false,"isProgress":false,"reasoning":null,"isGoalSet":null}],"prunedTurnIds":null})");
    ASSERT_EQ(payload.cards.size(), 1u);
    EXPECT_FALSE(payload.cards[0].reasoning);
    EXPECT_FALSE(payload.cards[0].isGoalSet);
    EXPECT_FALSE(payload.prunedTurnIds);
}

// Every long text of a card or an event, as an older file may hold it: loading cuts it to the
// limit, keeping its head (whole characters) and its length, and a save writes it cut once, the
// same however often it is saved again. A text at the limit stays whole.
TEST(AIChatHistoryStoreTest, LongTextsAreCutToTheLimitWhenLoadedAndSaved) {
    // Three-byte characters among one-byte ones, so that a cut at a byte count can split one.
    std::string text;
    while (text.size() < 256u * 1024u) text += "和声 voicing ";
    // The prefix ends on a whole character and so may fall a byte or two short of the limit; the
    // resize below fills the gap with one-byte letters to land exactly on it.
    std::string atLimit(unicode::prefixWithinBytes(text, store::storedTextLimit));
    atLimit.resize(store::storedTextLimit, 'x');
    // The wrapping {"text":""} takes 11 bytes, so the value gets the limit less 11. The assertion
    // below guards that sum.
    const std::string argumentsAtLimit = Json{{"text", std::string(store::storedTextLimit - 11, 'x')}}.dump();
    ASSERT_EQ(argumentsAtLimit.size(), store::storedTextLimit);
    const std::string arguments = Json{{"track", "Lead"}, {"notes", text}}.dump();
    using namespace sessionevents;
    // One place where a long text can sit: put stores a text there in a record, and get reads it
    // back from the same place. isArguments marks places that hold JSON, which are cut in a
    // different form.
    struct Carrier {
        const char* name;
        bool isArguments;
        std::function<void(store::HistoryPayload&, const std::string&)> put;
        std::function<std::string(const store::HistoryPayload&)> get;
    };
    // The kind is derived from the payload, so the two cannot disagree in an event built here.
    const auto event = [](const SessionEventPayload& payload) {
        return SessionEvent{0, "t", "s", "turn", kindOf(payload), std::nullopt, std::nullopt, payload, std::nullopt};
    };
    const auto payloadOf = [](const store::HistoryPayload& p) -> const SessionEventPayload& {
        return p.events.at(0).payload;
    };
    // Wraps one engine message in a compaction event, so that texts nested inside a checkpoint are
    // tested like those held directly by an event.
    const auto checkpoint = [&](AIEngineMessage message) {
        return event(CompactApplied{"prune", {std::move(message)}});
    };
    const auto checkpointed = [&](const store::HistoryPayload& p) -> const AIEngineMessage& {
        return std::get<CompactApplied>(payloadOf(p)).messages.at(0);
    };
    // Appends a card with empty text and returns a reference into the vector for the caller to
    // fill in; the next push_back may invalidate it.
    const auto card = [](store::HistoryPayload& p) -> store::CardSnapshot& {
        p.cards.push_back({UUID::random(), false, "", std::nullopt, "auto", "m", false, false, std::nullopt,
                           std::nullopt, false, std::nullopt, std::nullopt, std::nullopt});
        return p.cards.back();
    };
    // The lambdas hold the helpers above by reference, so this list must not outlive them. A new
    // text field in a card or event needs its own entry here to be covered.
    const std::vector<Carrier> carriers = {
        {"card text", false, [&](auto& p, auto& t) { card(p).text = t; }, [](auto& p) { return p.cards.at(0).text; }},
        {"card reasoning", false, [&](auto& p, auto& t) { card(p).reasoning = t; },
         [](auto& p) { return *p.cards.at(0).reasoning; }},
        {"card change summary", false, [&](auto& p, auto& t) { card(p).changeSummary = t; },
         [](auto& p) { return *p.cards.at(0).changeSummary; }},
        {"user input", false,
         [&](auto& p, auto& t) {
             p.events.push_back(event(UserInput{t, {}, {}}));
         },
         [&](auto& p) { return std::get<UserInput>(payloadOf(p)).text; }},
        {"reply text", false,
         [&](auto& p, auto& t) {
             p.events.push_back(event(AssistantDelta{t, std::nullopt}));
         },
         [&](auto& p) { return *std::get<AssistantDelta>(payloadOf(p)).content; }},
        {"reply reasoning", false,
         [&](auto& p, auto& t) {
             p.events.push_back(event(AssistantDelta{"", t}));
         },
         [&](auto& p) { return *std::get<AssistantDelta>(payloadOf(p)).reasoning; }},
        {"tool arguments", true,
         [&](auto& p, auto& t) {
             p.events.push_back(event(ToolCalled{"addNotes", t}));
         },
         [&](auto& p) { return std::get<ToolCalled>(payloadOf(p)).arguments; }},
        {"tool result", false,
         [&](auto& p, auto& t) {
             p.events.push_back(event(ToolResult{"fetchURL", t}));
         },
         [&](auto& p) { return std::get<ToolResult>(payloadOf(p)).content; }},
        {"reminder", false, [&](auto& p, auto& t) { p.events.push_back(event(SystemReminder{t})); },
         [&](auto& p) { return std::get<SystemReminder>(payloadOf(p)).text; }},
        {"queued steer", false,
         [&](auto& p, auto& t) {
             p.events.push_back(event(SteerQueued{t, std::nullopt}));
         },
         [&](auto& p) { return std::get<SteerQueued>(payloadOf(p)).text; }},
        {"applied steer", false,
         [&](auto& p, auto& t) {
             p.events.push_back(event(SteerApplied{t, std::nullopt}));
         },
         [&](auto& p) { return std::get<SteerApplied>(payloadOf(p)).text; }},
        {"permission reason", false,
         [&](auto& p, auto& t) {
             p.events.push_back(event(PermissionRequested{"removeTrack", t}));
         },
         [&](auto& p) { return std::get<PermissionRequested>(payloadOf(p)).reason; }},
        {"checkpoint text", false,
         [&](auto& p, auto& t) { p.events.push_back(checkpoint(AIEngineMessage::assistant(t, std::nullopt))); },
         [&](auto& p) { return *checkpointed(p).content; }},
        {"checkpoint reasoning", false,
         [&](auto& p, auto& t) { p.events.push_back(checkpoint(AIEngineMessage::assistant("", std::nullopt, t))); },
         [&](auto& p) { return *checkpointed(p).reasoningContent; }},
        {"checkpoint tool arguments", true,
         [&](auto& p, auto& t) {
             p.events.push_back(checkpoint(
                 AIEngineMessage::assistant(std::nullopt, std::vector<AIEngineToolCall>{{"call_1", "addNotes", t}})));
         },
         [&](auto& p) { return checkpointed(p).toolCalls->at(0).arguments; }},
        {"checkpoint tool result", false,
         [&](auto& p, auto& t) { p.events.push_back(checkpoint(AIEngineMessage::tool("call_1", t))); },
         [&](auto& p) { return *checkpointed(p).content; }},
    };
    for (const Carrier& carrier : carriers) {
        SCOPED_TRACE(carrier.name);
        testing::TempDir dir;
        const fs::path file = dir / store::fileName;
        const std::string& original = carrier.isArguments ? arguments : text;
        store::HistoryPayload old = store::emptyPayload();
        carrier.put(old, original);
        // Writes the encoding directly instead of calling save, so the text reaches the disk uncut
        // and the load below has to do the cutting.
        testing::writeText(file, store::encode(old));

        const store::HistoryPayload loaded = store::loadFile(file);
        const std::string kept = carrier.get(loaded);
        EXPECT_LE(kept.size(), store::storedTextLimit);
        if (carrier.isArguments) {
            // Cut arguments must still parse as JSON, so they are replaced by an object that holds
            // the original size and the head as a string, not simply chopped with a marker behind.
            const Json object = Json::parse(kept);
            EXPECT_EQ(object.at("originalBytes"), original.size());
            const std::string head = object.at("truncatedArguments").get<std::string>();
            // A loose bound, because the head is quoted again inside the new object and its quotes
            // and backslashes each take an extra byte.
            EXPECT_GT(head.size(), store::storedTextLimit / 4);
            EXPECT_TRUE(original.starts_with(head));
        } else {
            // The marker ends with the size before the cut. The text grows by 15 bytes a round
            // until it reaches 262144, so it holds 17477 rounds or 262155 bytes, and the kept text
            // ends in "262155]".
            const std::string marker = std::string(store::cutMarker) + std::to_string(original.size()) + "]";
            ASSERT_TRUE(kept.ends_with(marker)) << kept.substr(kept.size() - 80);
            const std::string head = kept.substr(0, kept.size() - marker.size());
            // The 64 bytes leave room for the marker and for the few bytes given up to end on a
            // whole character.
            EXPECT_GT(head.size(), store::storedTextLimit - 64);
            EXPECT_TRUE(original.starts_with(head));
            // UTF-8 continuation bytes have 10 as their top bits. A cut inside 和 (E5 92 8C) after
            // E5 would leave 92 next, and 92 & C0 is 80.
            EXPECT_NE(static_cast<unsigned char>(original[head.size()]) & 0xC0, 0x80) << "a character split";
        }

        store::save(loaded, dir.path());
        const std::string saved = readFile(file);
        EXPECT_LT(saved.size(), 2 * store::storedTextLimit);
        store::HistoryPayload again = store::loadFile(file);
        // The reloaded record has a save time that the first one lacks; copying it over leaves the
        // cut text as what is compared.
        again.savedAt = loaded.savedAt;
        EXPECT_EQ(store::encode(again), store::encode(loaded)) << "a cut text is not cut again";

        // Saved straight from memory, the same; a text at the limit is kept whole.
        store::save(old, dir.path());
        // Cutting on save and cutting on load must agree, or the same reply would differ depending
        // on which path it took.
        EXPECT_EQ(carrier.get(store::loadFile(file)), kept);
        store::HistoryPayload whole = store::emptyPayload();
        carrier.put(whole, carrier.isArguments ? argumentsAtLimit : atLimit);
        store::save(whole, dir.path());
        // At exactly the limit nothing is cut and no marker is added, so the limit itself is
        // inclusive.
        EXPECT_EQ(carrier.get(store::loadFile(file)), carrier.get(whole));
    }
}

// What a session holding `history` sends with its next message: between the system prompt and the
// new message, what the context budget allows of the history, or the newest exchange alone, no
// larger than a turn the file keeps.
void expectBoundedRequest(const store::HistoryPayload& history) {
    testing::ScriptedSession chat;
    chat.session->restoreHistory(history);
    // Taken before the send, while the session holds just the restored history.
    const int64_t budget = chat.session->historyBudgetTokens();
    chat.session->send("接着写");
    // The reply arrives through the main loop, so the loop has to run here until the stream task
    // is gone and the thinking flag is down; the wait gives up after kPatience.
    ASSERT_TRUE(MainLoop::shared().runUntil(
        [&] { return !chat.session->streamTask && !chat.session->isThinking.get(); }, testing::kPatience));
    ASSERT_GE(chat.script.requestCount(), 1u);
    const std::vector<AIService::Message>& asked = chat.script.requests.at(0);
    ASSERT_GE(asked.size(), 2u);
    size_t historyBytes = 0;
    int64_t historyTokens = 0;
    // Skips the system prompt at index 0 and the new message at the end: with four messages, it
    // counts indices 1 and 2. Writing i + 1 < size avoids subtracting from an unsigned size.
    for (size_t i = 1; i + 1 < asked.size(); ++i) {
        historyTokens += asked[i].estimatedTokens();
        historyBytes += asked[i].content.value_or("").size() + asked[i].reasoningContent.value_or("").size();
        if (asked[i].toolCalls)
            for (const AIService::AIToolCall& call : *asked[i].toolCalls) historyBytes += call.arguments.size();
    }
    // Without this, a session that sent no history at all would pass the upper bound below.
    EXPECT_GT(historyBytes, 0u);
    // Either limit will do: history made of several exchanges fits the token budget, while a
    // newest exchange sent alone may exceed it but not the byte limit of a stored turn.
    EXPECT_TRUE(historyTokens <= budget || historyBytes <= store::storedTurnLimit)
        << historyBytes << " bytes, " << historyTokens << " tokens";
    // A tool call goes with its result, and what an exchange left out is named.
    std::set<std::string> calls, results;
    bool noted = false;
    for (const AIService::Message& message : asked) {
        if (message.toolCalls)
            for (const AIService::AIToolCall& call : *message.toolCalls) calls.insert(call.id);
        if (message.role == "tool") results.insert(message.toolCallID.value_or(""));
        noted = noted || message.content.value_or("").starts_with(store::droppedEventsNote);
    }
    // Equality works in both directions: a call without its result fails, and so does a result
    // whose call was left out.
    EXPECT_EQ(calls, results);
    // Over budget means the newest exchange was sent alone. It must then carry the note on dropped
    // events, unless the request has no tool calls.
    if (historyTokens > budget) {
        EXPECT_TRUE(noted || calls.empty());
    }
}

// The bound the README states holds whatever shape a reply's bytes take (a long text, tool calls
// large or small, progress cards, change lines, small events). Ten turns of replies of about 3 MB,
// saved from memory or written whole by an older version and cut as read, leave the same file
// under 1 MiB, which saves again unchanged. It keeps every user message and the last text of every
// reply, every kept tool call with its result, and in a turn that left tool calls out a note that
// counts them; a session restored from it asks the model with a bounded request.
TEST(AIChatHistoryStoreTest, TenTurnsOfAnyShapeSaveUnderTheStatedBound) {
    using testing::ReplyShape;
    // Each shape puts its bytes in a different place, so a limit applied to one kind of content
    // alone would fail on another.
    for (const ReplyShape shape : {ReplyShape::longText, ReplyShape::toolCalls, ReplyShape::smallToolCalls,
                                   ReplyShape::progressCards, ReplyShape::changeLines, ReplyShape::smallEvents}) {
        SCOPED_TRACE(testing::toString(shape));
        constexpr int turns = 10;
        testing::TempDir dir;
        const fs::path file = dir / store::fileName;
        const store::HistoryPayload payload = testing::replies(turns, shape);
        store::save(payload, dir.path());
        const size_t fileBytes = fs::file_size(file);
        EXPECT_LT(fileBytes, 1u << 20);
        // A tighter bound built from the limits themselves: each turn may use its share of events
        // and of cards, with 1024 bytes over for the fields around them.
        EXPECT_LT(fileBytes, turns * (store::storedTurnLimit + store::storedExchangeLimit) + 1024);
        const auto withoutSaveTime = [](const std::string& bytes) { return Json::parse(bytes).erase("savedAt"); };
        const Json saved = withoutSaveTime(readFile(file));

        // Again bypasses save, so the full replies are on disk and loadFile is what has to reduce
        // them.
        testing::writeText(file, store::encode(payload));
        const store::HistoryPayload loaded = store::loadFile(file);
        store::save(loaded, dir.path());
        EXPECT_EQ(withoutSaveTime(readFile(file)), saved) << "an older file is cut as it is read";
        store::save(store::loadFile(file), dir.path());
        EXPECT_EQ(withoutSaveTime(readFile(file)), saved) << "a bounded history is kept as it is";

        std::map<std::string, std::pair<int, int>> callsByTurn;  // before, kept
        // Counts from the untouched record, adding 1 for a tool call and 0 for other events; the
        // kept count is taken from the loaded record further down.
        for (const SessionEvent& event : payload.events)
            callsByTurn[event.turnId].first += event.kind == SessionEventKind::toolCalled;
        std::map<std::string, std::string> notes;
        std::multiset<std::string> calls, results;
        for (const SessionEvent& event : loaded.events) {
            if (event.kind == SessionEventKind::toolCalled) {
                ++callsByTurn[event.turnId].second;
                // The turn is part of the key so that equal call identifiers in two turns stay
                // distinct. A multiset also notices a call or result that appears twice.
                calls.insert(event.turnId + *event.toolCallId);
            }
            if (event.kind == SessionEventKind::toolResult) results.insert(event.turnId + *event.toolCallId);
            if (const auto* reminder = std::get_if<sessionevents::SystemReminder>(&event.payload))
                if (reminder->text.starts_with(store::droppedEventsNote)) notes[event.turnId] = reminder->text;
        }
        EXPECT_EQ(calls, results);
        for (const auto& [turn, count] : callsByTurn) {
            if (count.first == count.second) continue;
            // The note must state the exact number missing: with 40 calls before and 12 kept, it
            // contains "工具调用 28 次". A turn without a note gives an empty string here, so the check
            // fails.
            EXPECT_NE(notes[turn].find("工具调用 " + std::to_string(count.first - count.second) + " 次"),
                      std::string::npos)
                << notes[turn];
        }

        testing::ScriptedSession chat;
        chat.session->restoreHistory(loaded);
        std::vector<std::string> users, answers;
        // Checks what the session rebuilt for the model, not the stored events, so a text that was
        // kept on disk but lost in the restore would show.
        for (const AIService::Message& message : chat.session->chatHistory) {
            if (message.role == "user") users.push_back(message.content.value_or(""));
            if (message.role == "assistant" && message.content) answers.push_back(*message.content);
        }
        for (int turn = 0; turn < turns; ++turn) {
            EXPECT_NE(std::find(users.begin(), users.end(), testing::requestText(turn)), users.end()) << turn;
            const std::string last = testing::lastReplyText(shape, turn);
            // Some replies may end without a text, and for those there is nothing to look for.
            if (last.empty()) continue;
            // A long reply may have been cut, so its first 64 bytes identify it. Both sides are
            // compared as bytes, so splitting a character here does no harm.
            const std::string head = last.substr(0, 64);
            EXPECT_TRUE(std::any_of(answers.begin(), answers.end(), [&](const std::string& answer) {
                return answer.starts_with(head);
            })) << turn;
        }
        {
            SCOPED_TRACE("after a restart");
            expectBoundedRequest(loaded);
        }
        {
            // Within the session that held the replies whole, the request is bounded alike.
            SCOPED_TRACE("within the session");
            // Uses the record that never went through save or load, so the bound has to come from
            // the session itself and not from the trimming of the file.
            expectBoundedRequest(payload);
        }
    }
}

// However many turns a conversation holds and whatever their shape, the whole file stays under
// its stated bound, saved after every few turns as the host saves it after each: the newest turns
// and exchanges are kept whole, the oldest go first, and one note at the head of the events,
// which the model reads in their place, counts the turns left out over all the saves. The file
// saves again unchanged, and a session restored from it reads the note and asks with a bounded
// request.
TEST(AIChatHistoryStoreTest, ManyTurnsOfAnyShapeKeepTheWholeFileUnderItsBound) {
    using testing::ReplyShape;
    struct Case {
        ReplyShape shape;
        int turns;    // enough to pass the events' or the cards' limit, or both, well
        int perSave;  // turns of one run of the host, saved as one history
    };
    // These make 6 saves for longText and 3 for each other shape. Short texts need 1200 turns
    // because each one adds little.
    const Case cases[] = {
        {ReplyShape::longText, 48, 8},      {ReplyShape::toolCalls, 24, 8},   {ReplyShape::smallToolCalls, 24, 8},
        {ReplyShape::progressCards, 24, 8}, {ReplyShape::changeLines, 24, 8}, {ReplyShape::smallEvents, 24, 8},
        {ReplyShape::shortText, 1200, 400},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::toString(c.shape));
        testing::TempDir dir;
        const fs::path file = dir / store::fileName;
        store::HistoryPayload history = store::emptyPayload();
        for (int first = 0; first < c.turns; first += c.perSave) {
            testing::addReplies(history, first, c.perSave, c.shape);
            store::save(history, dir.path());
            EXPECT_LE(fs::file_size(file), store::storedFileLimit) << first;
            // The next batch is added to what the file kept, not to the full history. Turns
            // dropped by an earlier save are therefore gone, and the note has to carry their count
            // forward.
            history = store::loadFile(file);
        }
        const std::string saved = readFile(file);
        store::save(history, dir.path());
        EXPECT_EQ(Json::parse(readFile(file)).erase("savedAt"), Json::parse(saved).erase("savedAt"));

        // The newest turns are there, whole and in order, and the note, when turns went, counts them.
        std::set<std::string> keptTurns;
        std::vector<int> keptRequests;
        for (const SessionEvent& event : history.events) {
            // The note has a turn identifier of its own, which must not be counted as a
            // conversation turn.
            if (event.turnId != store::droppedTurnsNoteID) keptTurns.insert(event.turnId);
            // Each request starts with "第 ", 4 bytes in UTF-8, followed by its turn number; stoi
            // reads the digits and stops at the first character that is not one.
            if (const auto* input = std::get_if<sessionevents::UserInput>(&event.payload))
                keptRequests.push_back(std::stoi(input->text.substr(std::string("第 ").size())));
        }
        ASSERT_GE(keptRequests.size(), 10u) << "at least the ten newest turns of any shape";
        // Turns are numbered from 0, so the newest of 24 is 23. With the consecutive check below,
        // this proves that turns are dropped from the oldest end and leave no gap.
        EXPECT_EQ(keptRequests.back(), c.turns - 1);
        for (size_t i = 1; i < keptRequests.size(); ++i) EXPECT_EQ(keptRequests[i], keptRequests[i - 1] + 1);
        const auto* note = std::get_if<sessionevents::SystemReminder>(&history.events.front().payload);
        const bool turnsLeftOut = keptTurns.size() < static_cast<size_t>(c.turns);
        // Works both ways: the note stands first when turns are missing, and must not be there
        // when all were kept.
        EXPECT_EQ(note && history.events.front().turnId == store::droppedTurnsNoteID, turnsLeftOut);
        // With 24 turns added and 10 kept, the note must say 14, even if those were dropped over
        // several saves.
        const std::string counted = store::droppedTurnsNote + std::to_string(c.turns - keptTurns.size()) +
                                    store::droppedTurnsNoteEnd;
        if (turnsLeftOut && note) {
            EXPECT_EQ(note->text, counted);
        }

        // The cards begin with an exchange's user card and end with the newest exchange.
        ASSERT_FALSE(history.cards.empty());
        // Starting on a user card means that no exchange is kept with its opening question cut
        // off.
        EXPECT_TRUE(history.cards.front().isUser);
        EXPECT_FALSE(history.cards.back().isUser);
        std::vector<std::string> asked;
        for (const store::CardSnapshot& card : history.cards)
            if (card.isUser) asked.push_back(card.text);
        ASSERT_GE(asked.size(), 10u);
        // The cards must show the newest requests in order: with 24 turns and 10 user cards, index
        // 0 is request 14 and index 9 is request 23. Cards have a limit of their own, so this
        // count may differ from the number of turns kept in the events.
        for (size_t i = 0; i < asked.size(); ++i)
            EXPECT_EQ(asked[i], testing::requestText(c.turns - static_cast<int>(asked.size() - i)));

        testing::ScriptedSession chat;
        chat.session->restoreHistory(history);
        ASSERT_FALSE(chat.session->chatHistory.empty());
        if (turnsLeftOut) {
            // The note must survive the restore as well, or the model would not learn that older
            // turns are missing.
            EXPECT_EQ(chat.session->chatHistory.front().content, counted) << "the model reads the note first";
        }
        expectBoundedRequest(history);
    }
}

}  // namespace ai_chat_history_store_test
}  // namespace qarn
