/*
 * Checks that a tool result longer than its byte budget is cut at a whole character, marked as cut
 * and kept in full elsewhere. The applier receives the tool name, the text and a store; the tests
 * feed it either a real temp-folder store, to look at paths and permissions, or an in-memory one,
 * to look at what was handed over. Cut positions are checked by hand for small strings and against
 * a separate Unicode engine for a long mixed one. The last test leaves the applier out and drives
 * the folder store alone: naming, pruning, permissions and refusal of a link.
 */
#include "ai/engine/AIResultBudget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"
#include "support/FileText.h"
#include "support/PythonPeer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// CJK, an emoji with a skin-tone modifier, a family joined by ZWJ, flags, a combining accent and CR LF.
std::string mixedText(size_t bytes) {
    // One pass over the eight pieces is 73 bytes, and their character lengths run from 1 to 18
    // bytes, so budgets fall inside many kinds of character. The three flags in a row matter
    // because regional indicators must be paired from the start of the run.
    const std::vector<std::string> pieces = {"音符",   "👍🏽", "👨‍👩‍👧", "🇨🇳", "e\xcc\x81", "，",
                                             "🇯🇵🇺🇸🇫🇷", "x\r\n"};
    std::string out;
    // Whole pieces are appended until the size is reached, so the text may be longer than asked:
    // mixedText(600) gives 616 bytes and mixedText(10000) gives 10001. Callers must use size()
    // rather than the number they passed.
    for (size_t i = 0; out.size() < bytes; ++i) out += pieces[i % pieces.size()];
    return out;
}

class MemoryArtifactStore final : public AIResultArtifactStoring {
public:
    std::optional<std::string> store(const std::string& fullResult, const std::string& toolName) override {
        stored.emplace_back(toolName, fullResult);
        if (failing) return std::nullopt;
        return "/archive/" + toolName;
    }
    std::vector<std::pair<std::string, std::string>> stored;
    bool failing = false;
};

TEST(AIResultBudgetTest, GetTrackNotesIsCutToWholeCharactersAndArchivedInFull) {
    testing::TempDir temp;
    AITempFileResultArtifactStore store(temp.path());
    const std::string result = mixedText(10000);
    std::string out = AIResultBudgetApplier::apply("getTrackNotes", result, &store);
    const std::string marker = "\n[结果已按预算截断 originalBytes=" + std::to_string(result.size()) +
                               " maxBytes=4096 strategy=head]";
    // Everything before the marker is the kept text. Here 56 passes of 73 bytes make 4088, the
    // next piece brings it to 4094, and the 8-byte emoji after it would reach 4102, so two bytes
    // of the budget stay unused.
    size_t at = out.find(marker);
    ASSERT_NE(at, std::string::npos);
    std::string kept = out.substr(0, at);
    EXPECT_LE(kept.size(), 4096u);
    EXPECT_EQ(result.compare(0, kept.size(), kept), 0);
    // Whole characters only: the kept text is a prefix of the character list.
    auto all = unicode::characters(result);
    // Adds up character lengths until they reach the kept size. Had the cut landed inside a
    // character, the sum would jump past kept.size() and the equality below would fail. all[count]
    // is then the first character left out, which exists because the text is far longer than the
    // budget.
    size_t total = 0, count = 0;
    while (total < kept.size()) total += all[count++].size();
    EXPECT_EQ(total, kept.size());
    EXPECT_GT(kept.size() + all[count].size(), 4096u);  // the next character would not fit
    // The archive line names a private file holding the full text.
    const std::string archiveLead = "\n完整结果已存档：";
    size_t pathAt = out.find(archiveLead, at);
    ASSERT_NE(pathAt, std::string::npos);
    std::string path = out.substr(pathAt + archiveLead.size());
    path = path.substr(0, path.find("（需要候选明细时按此路径取全量）"));
    EXPECT_EQ(testing::readText(path), result);
    EXPECT_EQ(fs::path(path).parent_path(), *store.folder());
    EXPECT_EQ(fs::path(path).filename().string().rfind("result-getTrackNotes-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits that stat also puts in st_mode, leaving just the
    // permissions.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.folder()->c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

TEST(AIResultBudgetTest, CutsMatchAnIndependentGraphemeEngine) {
    testing::TempDir temp;
    const std::string text = mixedText(600);
    std::vector<int> budgets;
    // The budgets are 0, 7, 14 up to 595, all shorter than the 616-byte text, so each one forces a
    // cut. Expected values start with 0, 6 and 14; budget 21 still gives 14, because the joined
    // family needs 32.
    for (int b = 0; b <= 600; b += 7) budgets.push_back(b);
    {
        std::ofstream(temp / "text.txt", std::ios::binary) << text;
        // The script stream lives in this block so that it is flushed and closed before Python
        // opens the file.
        std::ofstream script(temp / "cut.py");
        script << "import regex, sys\n"
                  "data = open(sys.argv[1], 'rb').read().decode('utf-8')\n"
                  "ends, n = [], 0\n"
                  "for g in regex.findall(r'\\X', data):\n"
                  "    n += len(g.encode('utf-8')); ends.append(n)\n"
                  "out = []\n"
                  "for b in map(int, sys.argv[3:]):\n"
                  "    out.append(str(max([0] + [e for e in ends if e <= b])))\n"
                  "open(sys.argv[2], 'w').write(' '.join(out))\n";
    }
    std::vector<std::string> args = {testing::pythonWith("regex", "python3-regex").string(), (temp / "cut.py").string(),
                                     (temp / "text.txt").string(), (temp / "cuts.txt").string()};
    for (int b : budgets) args.push_back(std::to_string(b));
    ASSERT_EQ(testing::runProgram(args), 0);
    std::istringstream cuts(testing::readText(temp / "cuts.txt"));
    for (int b : budgets) {
        // Reset for each budget, so if the script wrote too few numbers the missing ones read as 0
        // and the comparison fails instead of reusing the previous cut.
        size_t expected = 0;
        cuts >> expected;
        EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix(text, b).size(), expected) << "budget " << b;
    }
}

TEST(AIResultBudgetTest, WhatPassesUncut) {
    MemoryArtifactStore store;
    // Exactly at the budget, so this passes and one more byte is cut. The longer texts below pass
    // for other reasons: a leading error phrase, or a tool that has no budget.
    const std::string exact = std::string(4096, 'a');
    EXPECT_EQ(AIResultBudgetApplier::apply("getTrackNotes", exact, &store), exact);
    EXPECT_EQ(AIResultBudgetApplier::apply("getTrackNotes", "错误：" + exact, &store), "错误：" + exact);
    EXPECT_EQ(AIResultBudgetApplier::apply("参数解析失败", "参数解析失败：" + exact, &store), "参数解析失败：" + exact);
    EXPECT_EQ(AIResultBudgetApplier::apply("setTempo", exact + exact, &store), exact + exact);
    EXPECT_TRUE(store.stored.empty());
    std::string cut = AIResultBudgetApplier::apply("getTrackNotes", exact + "b", &store);
    EXPECT_EQ(cut, exact +
                       "\n[结果已按预算截断 originalBytes=4097 maxBytes=4096 "
                       "strategy=head]\n完整结果已存档：/archive/getTrackNotes"
                       "（需要候选明细时按此路径取全量）");
    store.failing = true;
    cut = AIResultBudgetApplier::apply("getTrackNotes", exact + "b", &store);
    EXPECT_EQ(cut.substr(4096),
              "\n[结果已按预算截断 originalBytes=4097 maxBytes=4096 "
              "strategy=head]\n完整结果存档不可用——请收窄区间（fromBar/toBar）或减少候选数后重发");
    // A missing store and a store that fails must give the same text, so the model is told to
    // narrow its request in both cases.
    EXPECT_EQ(AIResultBudgetApplier::apply("getTrackNotes", exact + "b", nullptr), cut);
}

TEST(AIResultBudgetTest, SuggestFillKeepsTheFirstCandidateInFull) {
    Json full = {{"written", {{"candidateIndex", 1}}}, {"candidates", Json::array()}};
    for (int i = 1; i <= 3; ++i)
        full["candidates"].push_back(
            {{"candidateIndex", i}, {"source", "corpus"}, {"noteCount", 40}, {"notes", std::string(1500, 'n')}});
    std::string text = full.dump();
    // Three candidates with 1500 bytes of notes each exceed 3072 bytes. Dropping the notes from
    // all but the first leaves one block of 1500 plus small fields, which fits.
    auto shaped = AIResultBudgetApplier::shapeSuggestFill(text);
    ASSERT_TRUE(shaped);
    Json back = Json::parse(*shaped);
    EXPECT_TRUE(back["candidates"][0].contains("notes"));
    EXPECT_EQ(back["candidates"][1], (Json{{"candidateIndex", 2}, {"source", "corpus"}, {"noteCount", 40}}));
    EXPECT_EQ(shaped->find("{\"candidates\""), 0u);  // keys sorted
    MemoryArtifactStore store;
    std::string out = AIResultBudgetApplier::apply("suggestFill", text, &store);
    EXPECT_EQ(out.rfind(*shaped, 0), 0u);  // fits after reshaping: not cut, still archived and marked
    EXPECT_NE(out.find("maxBytes=3072"), std::string::npos);
    ASSERT_EQ(store.stored.size(), 1u);
    // The archive must hold the text as the tool returned it, not the reshaped one, or the dropped
    // notes could not be looked up.
    EXPECT_EQ(store.stored[0].second, text);
    for (const char* bad : {R"({"candidates":[]})", R"({"x":1})", R"({"candidates":[1,2]})", "[1]", "nope"})
        EXPECT_FALSE(AIResultBudgetApplier::shapeSuggestFill(bad)) << bad;
    // Not the expected JSON: cut as plain text.
    std::string plain(5000, 'p');
    EXPECT_EQ(AIResultBudgetApplier::apply("suggestFill", plain, &store).substr(0, 3073),
              std::string(3072, 'p') + "\n");
}

TEST(AIResultBudgetTest, PrefixNeverSplitsAndSurvivesIllFormedText) {
    EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix("音符", 5), "音");
    // The thumb alone would fit in 4 bytes, but with its skin tone it is one character of 8, so
    // nothing is kept.
    EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix("👍🏽x", 7), "");
    EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix("ab\r\ncd", 3), "ab");
    // A mark that joins an ideograph or a letter keeps it whole.
    EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix("音字\xcc\x81x", 6), "音");
    EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix("abe\xcc\x81x", 3), "ab");
    EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix("音a字", 4), "音a");
    EXPECT_EQ(AIResultBudgetApplier::utf8SafePrefix("abc", -1), "");
    // Holds a three-byte sequence broken off after two bytes, a byte that is never valid in UTF-8
    // and a lone lead byte. Only the length limit is promised for such text, not where the cut
    // falls.
    std::string broken = "ab\xe4\xb8\xff\xc3";
    for (int64_t b = 0; b <= 6; ++b)
        EXPECT_LE(AIResultBudgetApplier::utf8SafePrefix(broken, b).size(), static_cast<size_t>(b));
}

TEST(AITempFileResultArtifactStoreTest, NamesPrivacyAndPruning) {
    testing::TempDir temp;
    {
        testing::ScopedEnv tmpdir("TMPDIR", temp.path().c_str());
        AITempFileResultArtifactStore store;
        ASSERT_TRUE(store.folder());
        EXPECT_EQ(store.folder()->parent_path(), temp.path());
        auto path = store.store("full", "a/b");
        ASSERT_TRUE(path);
        // The slash in the tool name becomes an underscore; left in, it would be read as a
        // subfolder of the archive.
        EXPECT_EQ(fs::path(*path).filename().string().rfind("result-a_b-", 0), 0u);
        EXPECT_EQ(fs::path(*path).filename().string().size(), std::string("result-a_b-").size() + 36 + 4);
    }
    // A day-old archive is pruned when a store is created; fresh ones and other files stay.
    fs::path folder = temp.path() / ("qarn-results-" + std::to_string(::geteuid()));
    writeFileAtomically(folder / "result-old-X.txt", "old");
    writeFileAtomically(folder / "notes.txt", "keep");
    // Both files are aged alike, so the name pattern alone decides which of them is pruned.
    fs::last_write_time(folder / "result-old-X.txt", fs::file_time_type::clock::now() - std::chrono::hours(25));
    fs::last_write_time(folder / "notes.txt", fs::file_time_type::clock::now() - std::chrono::hours(25));
    ::chmod(folder.c_str(), 0755);
    AITempFileResultArtifactStore again(temp.path());
    EXPECT_FALSE(fs::exists(folder / "result-old-X.txt"));
    EXPECT_TRUE(fs::exists(folder / "notes.txt"));
    // The two survivors are notes.txt and the archive written for a/b a moment ago.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 2);
    struct stat info {};
    ASSERT_EQ(::stat(folder.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);  // tightened again
    // A link planted where the folder belongs is refused, and nothing is written through it.
    testing::TempDir other;
    fs::path planted = other.path() / ("qarn-results-" + std::to_string(::geteuid()));
    fs::create_directory(other.path() / "target");
    fs::create_directory_symlink(other.path() / "target", planted);
    AITempFileResultArtifactStore refused(other.path());
    EXPECT_FALSE(refused.folder());
    EXPECT_FALSE(refused.store("x", "getTrackNotes"));
    EXPECT_TRUE(fs::is_empty(other.path() / "target"));
}

}  // namespace
}  // namespace qarn
