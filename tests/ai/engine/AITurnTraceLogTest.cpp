/*
 * Checks the trace a session writes while it runs turns: one JSON object per line, with secrets
 * masked. The tests move from the redactor to the log file, with its permissions, parallel appends
 * and environment switch, and then to a scripted turn whose records are read back in order. The
 * last group compares two traces, by the shape of their records and by the roles of their
 * messages. Tests that touch the disk work below a temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "EngineFakes.h"
#include "SortedJsonLines.h"
#include "ai/engine/AIEngineSession.h"
#include "ai/engine/AITurnTraceLog.h"
#include "platform/Files.h"
#include "support/FileText.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits and drops the file type. A failed stat gives 0, so a missing file
// cannot pass for 0600.
unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

std::vector<Json> linesOf(const fs::path& file) {
    std::vector<Json> out;
    const std::string text = testing::readText(file);
    size_t start = 0;
    // Text after the last newline is left out, so a record that lacks its line end lowers the
    // count.
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(json::parse(text.substr(start, end - start)));
    return out;
}

// A sensitive key hides its whole value, be it an object or a number, and also inside a list. In
// other strings just the secret part goes: qk_AbC-12_x! keeps its prefix and the closing mark,
// while qk_ with nothing after it stays. The key "token" is not among the masked ones.
TEST(AITraceRedactorTest, SensitiveKeysAndTokensAreMasked) {
    const Json record = json::parse(
        R"({"Authorization":{"nested":"x"},"API_KEY":"k","token":"plain","list":[{"password":1}],
        "text":"use qk_AbC-12_x! and qk_ alone","other":"no prefix","n":3})");
    EXPECT_EQ(json::write(AITraceRedactor::scrub(record)),
              R"({"API_KEY":"***","Authorization":"***","list":[{"password":"***"}],"n":3,)"
              R"("other":"no prefix","text":"use qk_***! and qk_ alone","token":"plain"})");
    EXPECT_EQ(AITraceRedactor::sensitiveKeys.size(), 11u);
    EXPECT_EQ(AITraceRedactor::scrub(Json("QK_abc")), Json("QK_abc"));  // case-sensitive
}

class TraceLogTest : public ::testing::Test {
protected:
    testing::TempDir temp;
    // The log has to create these directories itself. The part below "state" is also where the
    // default log goes once XDG_STATE_HOME points there.
    fs::path file = temp.path() / "state" / "Qarn" / "logs" / "ai-turn-trace.jsonl";
};

TEST_F(TraceLogTest, FileIsPrivateAndLinesAreCompactSortedAndRedacted) {
    AITurnTraceLog log(file);
    // The modes are read before the first append, so the constructor alone must have made the file
    // and its directory.
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    log.append(Json{{"kind", "request"}, {"b", "a/b"}, {"a", "音乐"}, {"secret", "s"}});
    // JSON has no form for NaN. The append does not throw, and the record after it still gets a
    // line of its own.
    log.append(Json{{"kind", "x"}, {"bad", NAN}});  // cannot be written: dropped
    log.append(Json{{"kind", "turnEnded"}});
    EXPECT_EQ(testing::readText(file),
              "{\"a\":\"音乐\",\"b\":\"a\\/b\",\"kind\":\"request\",\"secret\":\"***\"}\n{\"kind\":\"turnEnded\"}\n");
    EXPECT_TRUE(testing::pythonReadsSortedJsonLines(file, temp.path()));
}

TEST_F(TraceLogTest, RecordsFromTwoThreadsStayWholeLines) {
    AITurnTraceLog log(file);
    auto writer = [&](const char* kind) {
        // The padding takes each record past 3,000 bytes, so mixed writes would leave broken lines
        // for linesOf to parse or change the count of 400.
        for (int i = 0; i < 200; ++i) log.append(Json{{"kind", kind}, {"i", i}, {"pad", std::string(3000, 'p')}});
    };
    std::thread a(writer, "a"), b(writer, "b");
    a.join();
    b.join();
    EXPECT_EQ(linesOf(file).size(), 400u);
}

TEST_F(TraceLogTest, ARemovedFileIsNotMadeAgain) {
    AITurnTraceLog log(file);
    fs::remove(file);
    log.append(Json{{"kind", "x"}});
    EXPECT_FALSE(fs::exists(file));
    // A plain file stands where a directory is needed, so the path cannot be created and the
    // constructor throws, unlike the append above, which stays silent.
    testing::writeText(temp.path() / "blocker", "x");
    EXPECT_THROW(AITurnTraceLog(temp.path() / "blocker" / "logs" / "t.jsonl"), FileError);
}

TEST_F(TraceLogTest, TheDefaultLogIsMadeOnlyWhileTracingIsAskedFor) {
    testing::ScopedEnv state("XDG_STATE_HOME", (temp.path() / "state").c_str());
    {
        // Lives only in this block, so it is gone before the next variable of the same name is
        // set.
        testing::ScopedEnv off("QARN_DEBUG_AI_TRACE", nullptr);
        EXPECT_FALSE(AITurnTraceLog::fromEnvironment());
        EXPECT_FALSE(fs::exists(file));
    }
    testing::ScopedEnv on("QARN_DEBUG_AI_TRACE", "");
    auto log = AITurnTraceLog::fromEnvironment();
    ASSERT_TRUE(log);
    EXPECT_EQ(log->fileURL(), file);
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(TraceLogTest, ATurnTracesItsStartRequestsAndEnd) {
    auto backend = std::make_shared<testing::ScriptedBackend>();
    backend->push([] {
        testing::StreamScript s;
        // The first request fails with status 429 and the second script answers the retry. One
        // round therefore leaves two request records, the later one with attempt 2.
        s.throwAtRequest = std::make_exception_ptr(AIHTTPStatusError(429, std::nullopt, ""));
        return s;
    }());
    backend->push(testing::StreamScript::text("done"));
    auto session = AIEngineSession::create(backend, {});
    // Has to be set before the reminder is appended, because that already writes a record, ahead
    // of turnStarted.
    session->turnTraceLog = std::make_shared<AITurnTraceLog>(file);
    // Takes the place of the wait between attempts, so the retry follows at once.
    session->retrySleeper = [](double) {};
    session->restoreHistory({AIEngineMessage::system("sys"), AIEngineMessage::user("key qk_secret1 here")});
    session->appendInternalReminder("inner");
    CancellationToken token;
    EXPECT_EQ(session->runTurn("t", token).termination, TurnTermination::noToolCall);
    const auto lines = linesOf(file);
    std::vector<std::string> kinds;
    for (const auto& line : lines) kinds.push_back(line.at("kind"));
    EXPECT_EQ(kinds, (std::vector<std::string>{"internalReminder", "turnStarted", "request", "request", "turnEnded"}));
    EXPECT_EQ(lines[1], (Json{{"kind", "turnStarted"}, {"model", ""}, {"reasoningEffort", ""}}));
    EXPECT_EQ(lines[3].at("attempt"), 2);
    // The system message, the user message and the reminder make three.
    EXPECT_EQ(lines[3].at("messageCount"), 3);
    EXPECT_EQ(lines[3].at("messages")[1].at("content"), "key qk_*** here");
    EXPECT_EQ(lines[4], (Json{{"kind", "turnEnded"},
                              {"termination", "no_tool_call"},
                              {"rounds", 1},
                              {"toolCallCount", 0},
                              {"failureCode", ""},
                              {"finishReason", "stop"},
                              {"lastRoundEmpty", false}}));
    EXPECT_TRUE(testing::pythonReadsSortedJsonLines(file, temp.path()));
}

// Lines that are not JSON are dropped before records are numbered: the baseline has four lines but
// counts 3, and its record 2 is turnEnded. Its last record has no partner and shows up just in the
// count.
TEST(AITraceDiffTest, SchemaDifferencesAreNamedPerRecord) {
    const std::string baseline = R"({"kind":"request","a":1,"gone":"x","obj":{"s":"t"},"list":[],"roles":["a",1]}
not json
{"kind":"turnEnded","n":1}
{"kind":"x"}
)";
    const std::string candidate = R"({"kind":"request","a":true,"new":1,"obj":[1],"list":[1],"roles":["a",{}]}
{"n":"one"}
)";
    // Numbers and booleans are both scalars, so a going from 1 to true gives no message. An array
    // is described by its elements: "a" and 1 make str|scalar, while "a" and an object make mixed.
    EXPECT_EQ(AITraceSchemaDiff::diff(baseline, candidate),
              (std::vector<std::string>{
                  "行数不一致：baseline=3 candidate=2", "第1行 candidate 缺失字段 gone", "第1行 candidate 新增字段 new",
                  "第1行 baseline 空数组而 candidate 非空：list[]", "第1行结构变化 obj：object → array",
                  "第1行类型变化 roles[]：str|scalar → mixed", "第2行 kind 不一致：turnEnded → nil",
                  "第2行 candidate 缺失字段 kind", "第2行类型变化 n：scalar → str"}));
    EXPECT_TRUE(AITraceSchemaDiff::diff(baseline, baseline).empty());
}

TEST(AITraceDiffTest, RoleSequencesAreComparedPerRecord) {
    const std::string baseline = R"({"messages":[{"role":"system"},{"role":"user"}]}
{"messages":[{"role":"user"},3]}
{"messages":[{"role":"user"}]}
)";
    // An object without a role adds nothing to the sequence, so record 3 matches. Record 2 yields
    // no message either, though the baseline has a user role there beside a bare number. The
    // fourth record affects only the count.
    const std::string candidate = R"({"messages":[{"role":"system"},{"role":"user"},{"role":"assistant"}]}
{"messages":[]}
{"messages":[{"role":"user"},{"x":1}]}
{}
)";
    EXPECT_EQ(
        AITraceValueDiff::roleSequenceDiff(baseline, candidate),
        (std::vector<std::string>{"行数不一致：baseline=3 candidate=4",
                                  R"(第1行 role 序列不一致：["system", "user"] → ["system", "user", "assistant"])"}));
}

TEST(AITraceDiffTest, FilesThatCannotBeReadFail) {
    testing::TempDir temp;
    testing::writeText(temp.path() / "a.jsonl", "{\"kind\":\"a\"}\n");
    EXPECT_EQ(AITraceSchemaDiff::diffFiles(temp.path() / "a.jsonl", temp.path() / "a.jsonl").size(), 0u);
    EXPECT_THROW(AITraceSchemaDiff::diffFiles(temp.path() / "a.jsonl", temp.path() / "missing"), FileError);
}

}  // namespace
}  // namespace qarn
