/*
 * Checks how the chat memory is kept in ai_memory.json inside a folder and what happens when that
 * file cannot be used. Files are written either by AIMemoryStore::save or by hand, then read back
 * through load, as raw JSON, or by a separate Python script. Two parameterized suites push a table
 * of unloadable files and a table of summary pairs through one body each. The de-duplication and
 * merge tests work on values alone and need no folder.
 */
#include "ai/chat/AIMemoryStore.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "storage/ThreadStore.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace ai_memory_store_test {

namespace fs = std::filesystem;
using testing::readText;
using testing::writeText;

// The default date is a whole number of seconds. The file form drops fractions, so an anchor with
// a fractional date would not compare equal after a save and a load.
MemoryAnchor anchor(MemoryAnchorKind kind, std::string text, double at = 800000000) {
    return MemoryAnchor{kind, std::move(text), Date(at)};
}

// Matches on the prefix alone, whatever follows it in the name. Directory order is unspecified, so
// a caller that wants a particular copy must first know that there is only one.
std::vector<fs::path> corruptCopies(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with(AIMemoryStore::corruptCopyPrefix)) out.push_back(entry.path());
    }
    return out;
}

TEST(AIMemoryStoreTest, KindsHaveRawValuesAndDisplayNamesInOrder) {
    const char* raws[] = {"userNeed", "clarification", "plan", "approval", "goal", "other"};
    const char* names[] = {"需求", "澄清", "计划", "批准", "目标", "其他"};
    // The loop is bounded by allMemoryAnchorKinds, so both arrays need an entry for each kind, in
    // the same order as that list.
    for (size_t i = 0; i < allMemoryAnchorKinds.size(); ++i) {
        EXPECT_STREQ(rawValue(allMemoryAnchorKinds[i]), raws[i]);
        EXPECT_STREQ(displayName(allMemoryAnchorKinds[i]), names[i]);
        EXPECT_EQ(memoryAnchorKindFromRaw(raws[i]), allMemoryAnchorKinds[i]);
    }
    // The lookup is case-sensitive: this differs from "userNeed" only in its first letter and
    // still gives no kind.
    EXPECT_FALSE(memoryAnchorKindFromRaw("UserNeed"));
}

TEST(AIMemoryStoreTest, MissingFileLoadsEmptySilently) {
    testing::TempDir dir;
    testing::LogCapture log;
    const MemoryPayload payload = AIMemoryStore::load(dir.path());
    EXPECT_EQ(payload, AIMemoryStore::emptyPayload());
    EXPECT_EQ(payload.schemaVersion, 1);
    EXPECT_TRUE(payload.anchors.empty());
    EXPECT_FALSE(payload.summary);
    EXPECT_FALSE(payload.lastSessionAt);
    // A missing file is not a fault and stays out of the log, unlike a file that exists but cannot
    // be read, which warns.
    EXPECT_TRUE(log.messages().empty());
}

TEST(AIMemoryStoreTest, SaveWritesTheFileFormAndLoadsItBack) {
    testing::TempDir dir;
    const fs::path folder = ThreadStore::memoryFileURL(dir.path(), "main").parent_path();
    // Half a second past a whole one, so the assertions below can tell that the fraction is
    // dropped: 820000000.5 must come back as 820000000.
    Date::setNowForTesting([] { return 820000000.5; });
    // The first text has blanks and a line break at its ends to show that save does not trim. The
    // session date is left empty, so the date found after loading can only come from save.
    MemoryPayload payload{1,
                          {anchor(MemoryAnchorKind::plan, " 加鼓 \n"), anchor(MemoryAnchorKind::goal, "写副歌")},
                          std::string("【对话摘要】\n风格：摇滚"),
                          std::nullopt};
    AIMemoryStore::save(payload, folder);
    // The clock is put back before the first ASSERT, because an early return would leave the fixed
    // time in force for later tests.
    Date::setNowForTesting(nullptr);
    EXPECT_FALSE(payload.lastSessionAt) << "the caller's payload stays as it was";

    const fs::path file = folder / "ai_memory.json";
    const MemoryPayload loaded = AIMemoryStore::load(folder);
    EXPECT_EQ(loaded.anchors, payload.anchors);
    EXPECT_EQ(loaded.summary, payload.summary);
    ASSERT_TRUE(loaded.lastSessionAt);
    // Seconds count from the start of 2001 in UTC, so 820000000 is 2026-12-26 17:46:40, the time
    // the script below expects.
    EXPECT_EQ(loaded.lastSessionAt->iso8601(), Date(820000000).iso8601());

    // An independent reader: sorted keys, whole-second UTC dates.
    const std::string script = R"(
import json, sys, datetime
text = open(sys.argv[1], encoding='utf-8').read()
d = json.loads(text)
assert list(d.keys()) == sorted(d.keys()), d.keys()
assert d['schemaVersion'] == 1
assert [a['kind'] for a in d['anchors']] == ['plan', 'goal']
assert d['anchors'][0]['text'] == ' 加鼓 \n'
for a in d['anchors']:
    datetime.datetime.strptime(a['createdAt'], '%Y-%m-%dT%H:%M:%SZ')
t = datetime.datetime.strptime(d['lastSessionAt'], '%Y-%m-%dT%H:%M:%SZ')
assert t == datetime.datetime(2026, 12, 26, 17, 46, 40), t
assert d['summary'].startswith('【对话摘要】')
)";
    writeText(dir / "check.py", script);
    // A failed Python assert ends the script with a non-zero exit code, so a 0 here means that the
    // whole list of checks held.
    EXPECT_EQ(testing::runProgram(
                  {testing::pythonWith("json", "python3").string(), (dir / "check.py").string(), file.string()}),
              0);
}

TEST(AIMemoryStoreTest, EmptyPayloadWritesEmptyAnchorsAndNoSummary) {
    testing::TempDir dir;
    AIMemoryStore::save(AIMemoryStore::emptyPayload(), dir.path());
    // Read as raw JSON instead of through load, since load would not show whether the summary key
    // is absent or null.
    const Json stored = json::parse(readText(dir / "ai_memory.json"));
    EXPECT_TRUE(stored["anchors"].is_array());
    EXPECT_TRUE(stored["anchors"].empty());
    EXPECT_FALSE(stored.contains("summary"));
    EXPECT_TRUE(stored["lastSessionAt"].is_string());
}

// The text becomes the whole file. The name becomes part of the test's name, so it must be unique
// and made of letters, digits or underscores.
struct UnloadableCase {
    const char* name;
    const char* text;
    const char* warning;
};

class AIMemoryStoreUnloadableTest : public ::testing::TestWithParam<UnloadableCase> {};

TEST_P(AIMemoryStoreUnloadableTest, LoadsEmptyWarnsAndIsKeptAsideBeforeTheNextSave) {
    testing::TempDir dir;
    const fs::path file = dir / "ai_memory.json";
    writeText(file, GetParam().text);
    testing::LogCapture log;
    EXPECT_EQ(AIMemoryStore::load(dir.path()), AIMemoryStore::emptyPayload());
    EXPECT_TRUE(log.contains(GetParam().warning)) << ::testing::PrintToString(log.messages());

    // One anchor, not none: a load that failed again would return the empty payload, and the size
    // check below could not tell the two apart.
    AIMemoryStore::save(MemoryPayload{1, {anchor(MemoryAnchorKind::other, "新")}, {}, {}}, dir.path());
    auto copies = corruptCopies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    // The copy holds the old file's exact text, so memory that could not be read is not lost when
    // the save replaces it.
    EXPECT_EQ(readText(copies[0]), GetParam().text);
    EXPECT_EQ(AIMemoryStore::load(dir.path()).anchors.size(), 1u);

    // The file now loads, so later saves keep no further copies.
    AIMemoryStore::save(AIMemoryStore::emptyPayload(), dir.path());
    EXPECT_EQ(corruptCopies(dir.path()).size(), 1u);
}

constexpr const char* parseWarning = "[AIMemory] ai_memory.json 解析失败，返回空记忆：";
// Version 2 is above the 1 that this store writes. Such a file gets a warning of its own even when
// the rest of it would parse.
constexpr const char* newerWarning = "[AIMemory] ai_memory.json schemaVersion 高于当前版本，忽略";

// Apart from the first, these texts are valid JSON with one thing wrong: a version too high, a
// required key left out, an unknown kind, a date with a fraction or a date given as a number. A
// single bad anchor makes the whole file unloadable; it is not skipped.
INSTANTIATE_TEST_SUITE_P(
    Files, AIMemoryStoreUnloadableTest,
    ::testing::Values(
        UnloadableCase{"notJson", "{nope", parseWarning},
        UnloadableCase{"newerSchema", R"({"schemaVersion":2,"anchors":[]})", newerWarning},
        UnloadableCase{"noAnchors", R"({"schemaVersion":1})", parseWarning},
        UnloadableCase{"noVersion", R"({"anchors":[]})", parseWarning},
        UnloadableCase{
            "unknownKind",
            R"({"schemaVersion":1,"anchors":[{"kind":"mood","text":"x","createdAt":"2026-01-02T03:04:05Z"}]})",
            parseWarning},
        UnloadableCase{"anchorWithoutText",
                       R"({"schemaVersion":1,"anchors":[{"kind":"goal","createdAt":"2026-01-02T03:04:05Z"}]})",
                       parseWarning},
        UnloadableCase{
            "fractionalDate",
            R"({"schemaVersion":1,"anchors":[{"kind":"goal","text":"x","createdAt":"2026-01-02T03:04:05.5Z"}]})",
            parseWarning},
        UnloadableCase{"numericDate", R"({"schemaVersion":1,"anchors":[],"lastSessionAt":12})", parseWarning}),
    [](const auto& info) { return std::string(info.param.name); });

// The lenient side of load: a lower version is accepted and kept as 0, null counts as absent for
// the optional fields, and unknown keys are ignored both in an anchor and at the top level.
TEST(AIMemoryStoreTest, OlderSchemaNullsAndUnknownKeysLoadUnchanged) {
    testing::TempDir dir;
    writeText(
        dir / "ai_memory.json",
        R"({"schemaVersion":0,"anchors":[{"kind":"goal","text":"a","createdAt":"2026-01-02T03:04:05Z","x":1},)"
        R"({"kind":"goal","text":"a","createdAt":"2026-01-02T03:04:05Z"}],"summary":null,"lastSessionAt":null,"extra":[]})");
    const MemoryPayload loaded = AIMemoryStore::load(dir.path());
    EXPECT_EQ(loaded.schemaVersion, 0);
    ASSERT_EQ(loaded.anchors.size(), 2u) << "loading does not de-duplicate";
    EXPECT_EQ(loaded.anchors[0].createdAt, *Date::fromISO8601("2026-01-02T03:04:05Z"));
    EXPECT_FALSE(loaded.summary);
    EXPECT_FALSE(loaded.lastSessionAt);
}

TEST(AIMemoryStoreTest, SaveIntoAMissingFolderThrowsAndWritesNothing) {
    testing::TempDir dir;
    // save does not create the folder it is given, so a caller has to make it first.
    EXPECT_THROW(AIMemoryStore::save(AIMemoryStore::emptyPayload(), dir / "absent"), Error);
    EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST(AIMemoryStoreTest, DedupeKeysOnKindAndTrimmedText) {
    const std::vector<MemoryAnchor> input = {
        anchor(MemoryAnchorKind::plan, "加鼓"),           anchor(MemoryAnchorKind::goal, "加鼓"),
        anchor(MemoryAnchorKind::plan, " \t加鼓\n", 900), anchor(MemoryAnchorKind::plan, "加贝斯"),
        anchor(MemoryAnchorKind::plan, "加鼓\u2029"),
    };
    // Entries 2 and 4 trim to the text of entry 0, with U+2029 counted as blank and the date left
    // out of the key. Entry 1 differs in kind and entry 3 in text, so five anchors become entries
    // 0, 1 and 3, in that order.
    const auto result = AIMemoryStore::dedupe(input);
    ASSERT_EQ(result.size(), 3u);
    EXPECT_EQ(result[0], input[0]);
    EXPECT_EQ(result[1], input[1]);
    EXPECT_EQ(result[2], input[3]);

    const auto spaced = AIMemoryStore::dedupe(
        {anchor(MemoryAnchorKind::plan, "  计划\n"), anchor(MemoryAnchorKind::plan, "计划")});
    ASSERT_EQ(spaced.size(), 1u);
    // Trimming serves the comparison only; the first anchor survives with its text untouched.
    EXPECT_EQ(spaced[0].text, "  计划\n");
}

struct MergeCase {
    const char* name;
    const char* first;
    const char* second;
    const char* expected;
};

class AIMemoryStoreMergeTest : public ::testing::TestWithParam<MergeCase> {};

// The order of the arguments matters, because the first summary wins where both have the same key.
TEST_P(AIMemoryStoreMergeTest, Merges) {
    EXPECT_EQ(AIMemoryStore::mergeSummaries(GetParam().first, GetParam().second), GetParam().expected);
}

// Lines are keyed by the text before the colon, and a later line with a known key is dropped. The
// 已执行 lines are instead split at ； and gathered without duplicates into one last line, so 加鼓；加贝斯
// and 加贝斯；改和弦 give 加鼓；加贝斯；改和弦. The header is written once, even when nothing follows it.
INSTANTIATE_TEST_SUITE_P(
    Cases, AIMemoryStoreMergeTest,
    ::testing::Values(
        MergeCase{"bothEmpty", "", "", "【对话摘要】\n"},
        MergeCase{"firstWinsAndActionsGather", "【对话摘要】\n风格：摇滚\n已执行：加鼓；加贝斯",
                  "【对话摘要】\n风格：爵士\n速度：120\n已执行：加贝斯；改和弦",
                  "【对话摘要】\n风格：摇滚\n速度：120\n已执行：加鼓；加贝斯；改和弦"},
        MergeCase{"spaceBeforeColonIsAnotherKey", "风格 ：摇滚", "风格：爵士", "【对话摘要】\n风格 ：摇滚\n风格：爵士"},
        MergeCase{"headerWithMoreTextIsContent", "【对话摘要】附注", "", "【对话摘要】\n【对话摘要】附注"},
        MergeCase{"blankLinesVanishAndLinesAreTrimmed", "\n  \n\u3000调性：C\t\n\n", "  ", "【对话摘要】\n调性：C"},
        MergeCase{"emptyExecutedLineAddsNothing", "已执行：", "已执行： ；；", "【对话摘要】\n"},
        MergeCase{"lineWithoutKeyTextIsItsOwnKey", "：：", "：：", "【对话摘要】\n：："},
        MergeCase{"leadingColonKeyIsFirstNonEmptyText", "：速度：90", "速度：100", "【对话摘要】\n：速度：90"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace ai_memory_store_test
}  // namespace qarn
