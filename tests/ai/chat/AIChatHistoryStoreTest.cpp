#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "ai/chat/AIChatHistoryStore.h"
#include "platform/Files.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_chat_history_store_test {

namespace store = AIChatHistoryStore;
namespace fs = std::filesystem;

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
    store::save(payload, dir.path());
    EXPECT_FALSE(payload.savedAt) << "the caller's record keeps its own savedAt";
    const fs::path file = dir / "ai_history.json";
    const std::string bytes = readFile(file);
    EXPECT_NE(bytes.find("\"msgId\""), std::string::npos);
    EXPECT_EQ(bytes.find("msgID"), std::string::npos);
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
    EXPECT_EQ(testing::runProgram({testing::pythonWith("json", "python3").string(), "-c", check, file.string()}), 0);

    store::HistoryPayload loaded = store::loadFile(file);
    ASSERT_TRUE(loaded.savedAt);
    loaded.savedAt.reset();
    EXPECT_EQ(store::encode(loaded), store::encode(payload));
}

TEST(AIChatHistoryStoreTest, OtherSchemasAndDamagedFilesLoadEmpty) {
    testing::TempDir dir;
    const fs::path file = dir / "ai_history.json";
    testing::LogCapture log;
    testing::writeText(file, R"({"schemaVersion":3,"traceId":"t","sessionId":"s","events":[],"cards":[]})");
    const store::HistoryPayload other = store::loadFile(file);
    EXPECT_NE(other.traceId, "t");
    EXPECT_TRUE(log.contains("[AIChatHistory] ai_history.json schemaVersion=3 非当前版本（v2），按空历史重开"));

    const char* damaged[] = {
        "not json",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"cards":[],"savedAt":"2026-01-02T03:04:05.5Z"})",
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"cards":[{"id":"6F9619FF-8B86-D011-B42D-00C04FC964FF","isUser":true,"text":"x","mode":"auto","msgId":"","isGoalComplete":false,"isPlanApproved":false}]})",
    };
    for (const char* bytes : damaged) {
        testing::writeText(file, bytes);
        EXPECT_TRUE(store::loadFile(file).cards.empty()) << bytes;
    }
    const store::HistoryPayload a = store::loadFile(dir / "missing.json");
    const store::HistoryPayload b = store::loadFile(dir / "missing.json");
    EXPECT_NE(a.traceId, b.traceId);
    EXPECT_NE(a.traceId, a.sessionId);
}

TEST(AIChatHistoryStoreTest, ADamagedFileIsKeptAsideOnceBeforeTheSaveReplacesIt) {
    testing::TempDir dir;
    const fs::path file = dir / "ai_history.json";
    testing::writeText(file, "{ damaged");
    store::save(store::loadFile(file), dir.path());
    store::save(store::loadFile(file), dir.path());
    std::vector<std::string> copies;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        if (entry.path().filename().string().starts_with(store::corruptCopyPrefix))
            copies.push_back(readFile(entry.path()));
    EXPECT_EQ(copies, std::vector<std::string>{"{ damaged"});
}

TEST(AIChatHistoryStoreTest, NullOptionalsReadAsAbsent) {
    const auto payload = store::decode(
        R"({"schemaVersion":2,"traceId":"t","sessionId":"s","events":[],"extra":1,"cards":[{"id":"6f9619ff-8b86-d011-b42d-00c04fc964ff","isUser":true,"text":"x","mode":"normal","msgId":"","isGoalComplete":false,"isPlanApproved":false,"isProgress":false,"reasoning":null,"isGoalSet":null}],"prunedTurnIds":null})");
    ASSERT_EQ(payload.cards.size(), 1u);
    EXPECT_FALSE(payload.cards[0].reasoning);
    EXPECT_FALSE(payload.cards[0].isGoalSet);
    EXPECT_FALSE(payload.prunedTurnIds);
}

}  // namespace ai_chat_history_store_test
}  // namespace qarn
