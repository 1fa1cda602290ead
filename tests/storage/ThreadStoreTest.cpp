/*
 * Checks how ThreadStore keeps a project's thread list, per-thread states and session state as
 * JSON files under .appdata. Each disk case makes its own temporary project, puts files there
 * through the store or by hand, loads them again and counts the log messages. Three outcomes are
 * kept apart throughout: an absent file quietly gives an empty result, invalid content gives an
 * empty result with a warning except for the session state, and a file that cannot be read is
 * logged and thrown as FileError. Saves create the folders they need and must leave existing data
 * alone when they fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/Files.h"
#include "storage/ThreadStore.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::LogCapture;
using testing::ManualClock;
using testing::readText;
using testing::TempDir;
using testing::writeText;

// The start of the warning only; the parser's own words follow it, so cases compare the beginning
// and then require a longer message.
const std::string metasWarning = "[ThreadStore] threads.json 解析失败，返回空线程列表：";

std::vector<uint8_t> threadBytesOf(const std::string& text) { return {text.begin(), text.end()}; }

// Dereferences the parse result without a check, so it suits only literals that are valid ISO 8601
// dates.
Date at(const char* iso) { return *Date::fromISO8601(iso); }

// Filled by position, so the order must follow the members of Meta. The two dates differ on
// purpose: if creation and update time were swapped on the way to disk, the round trip case would
// notice.
ThreadStore::Meta meta(std::string id, std::string title, std::optional<std::string> customTitle = std::nullopt) {
    return {std::move(id),
            std::move(title),
            at("2026-03-01T10:00:00Z"),
            at("2026-03-02T11:30:05Z"),
            std::move(customTitle),
            false,
            false};
}

// Finds the copies by the start of their name, because the rest of it varies. The iterator takes
// no error code, so it throws if .appdata is missing; call it only where that folder exists.
std::vector<fs::path> corruptCopies(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(root / ".appdata"))
        if (entry.path().filename().string().rfind("threads.json.corrupt-", 0) == 0) out.push_back(entry.path());
    return out;
}

// Pure path arithmetic: the project folder named here need not exist.
TEST(ThreadStorePaths, FollowTheFixedLayout) {
    const fs::path root = "/p/Song";
    EXPECT_EQ(ThreadStore::appDataDirectory(root), fs::path("/p/Song/.appdata"));
    EXPECT_EQ(ThreadStore::threadDirectory(root, "abc"), fs::path("/p/Song/.appdata/threads/abc"));
    EXPECT_EQ(ThreadStore::sessionStateFileURL(root), fs::path("/p/Song/.appdata/session-state.json"));
    EXPECT_EQ(ThreadStore::metasFileURL(root), fs::path("/p/Song/.appdata/threads.json"));
    EXPECT_EQ(ThreadStore::stateFileURL(root, "abc"), fs::path("/p/Song/.appdata/threads/abc/state.json"));
    EXPECT_STREQ(ThreadStore::mainThreadID, "main");
    EXPECT_STREQ(ThreadStore::sessionStateFileName, "session-state.json");
}

// Only the exact id "main" puts history and memory next to the document. "Main" and "MAIN" are
// ordinary ids with folders of their own under threads, so changing the comparison would move
// their files.
TEST(ThreadStorePaths, MainThreadChatFilesLieBesideTheDocumentAndTheComparisonIsExact) {
    const fs::path root = "/p/Song";
    EXPECT_EQ(ThreadStore::historyFileURL(root, "main"), fs::path("/p/Song/ai_history.json"));
    EXPECT_EQ(ThreadStore::memoryFileURL(root, "main"), fs::path("/p/Song/ai_memory.json"));
    EXPECT_EQ(ThreadStore::historyFileURL(root, "Main"), fs::path("/p/Song/.appdata/threads/Main/ai_history.json"));
    EXPECT_EQ(ThreadStore::memoryFileURL(root, "MAIN"), fs::path("/p/Song/.appdata/threads/MAIN/ai_memory.json"));
    EXPECT_EQ(ThreadStore::historyFileURL(root, "t1"), fs::path("/p/Song/.appdata/threads/t1/ai_history.json"));
}

TEST(ThreadStore, MissingFolderGivesEmptyResultsAndTheFirstSavesCreateIt) {
    TempDir dir;
    const fs::path root = dir / "Song";
    fs::create_directories(root);
    EXPECT_TRUE(ThreadStore::loadMetas(root).empty());
    EXPECT_FALSE(ThreadStore::loadState(root, "t1"));
    EXPECT_FALSE(ThreadStore::loadSessionState(root));
    // Loading must leave no trace: a project that is merely opened gets no .appdata folder.
    EXPECT_FALSE(fs::exists(root / ".appdata"));

    ThreadStore::saveMetas({meta("t1", "Verse")}, root);
    EXPECT_TRUE(fs::is_regular_file(root / ".appdata/threads.json"));
    // The braces stand for a default State. Its folder threads/t1 does not exist yet, so this save
    // has to create two levels.
    ThreadStore::saveState({}, root, "t1");
    EXPECT_TRUE(fs::is_regular_file(root / ".appdata/threads/t1/state.json"));
    ThreadStore::saveSessionState({}, root);
    EXPECT_TRUE(fs::is_regular_file(root / ".appdata/session-state.json"));
}

TEST(ThreadStore, MetasRoundTripInTheGivenOrderWithISODates) {
    TempDir dir;
    // The spaces around the custom title must survive: the store keeps it as given and does not
    // trim.
    ThreadStore::Meta pinned = meta("b", "Bridge", std::string("  My bridge "));
    pinned.pinned = true;
    pinned.archived = true;
    // The ids z, b, a are in no sorted order, so equality after loading shows that the list keeps
    // the caller's order. The last entry has a custom title that is present but empty, which
    // differs from having none.
    const std::vector<ThreadStore::Meta> metas = {meta("z", "Zed"), pinned, meta("a", "Alpha", std::string())};
    ThreadStore::saveMetas(metas, dir.path());
    EXPECT_EQ(ThreadStore::loadMetas(dir.path()), metas);

    const Json file = json::parse(readText(dir / ".appdata/threads.json"));
    ASSERT_TRUE(file.is_array());
    ASSERT_EQ(file.size(), 3u);
    EXPECT_EQ(file[0]["createdAt"], "2026-03-01T10:00:00Z");
    EXPECT_EQ(file[0]["updatedAt"], "2026-03-02T11:30:05Z");
    // customTitle only when present; an empty one is still written.
    EXPECT_FALSE(file[0].contains("customTitle"));
    EXPECT_EQ(file[1]["customTitle"], "  My bridge ");
    EXPECT_EQ(file[1]["pinned"], true);
    EXPECT_EQ(file[1]["archived"], true);
    ASSERT_TRUE(file[2].contains("customTitle"));
    EXPECT_EQ(file[2]["customTitle"], "");
    // Seven keys with a custom title, six without: the key is left out instead of being written as
    // null.
    EXPECT_EQ(file[2].size(), 7u);
    EXPECT_EQ(file[0].size(), 6u);
}

TEST(ThreadStore, EmptyObjectAndNullsReadAsDefaultsWithTheTimeOfReading) {
    TempDir dir;
    // The manual clock drives Date::now, so a date filled in while reading can be compared
    // exactly.
    ManualClock clock(800000000);
    clock.driveDateNow();
    writeText(dir / ".appdata/threads.json",
              R"([{}, {"id": null, "title": null, "createdAt": null, "customTitle": null, "pinned": null}])");
    LogCapture log;
    const auto metas = ThreadStore::loadMetas(dir.path());
    ASSERT_EQ(metas.size(), 2u);
    for (const auto& m : metas) {
        EXPECT_EQ(m.id, "");
        EXPECT_EQ(m.title, "");
        EXPECT_EQ(m.createdAt, Date(800000000));
        EXPECT_EQ(m.updatedAt, Date(800000000));
        EXPECT_FALSE(m.customTitle);
        EXPECT_FALSE(m.pinned);
        EXPECT_FALSE(m.archived);
    }
    // Missing members and nulls are normal input, not damage, so nothing is logged.
    EXPECT_TRUE(log.messages().empty());
}

// A single bad entry discards the whole list: in the first case "a" is fine, but the fractional
// seconds of "b" empty the result. The other cases cover a time zone offset instead of Z, wrong
// value types, an entry or a top level of the wrong kind, and an array that is never closed.
TEST(ThreadStore, InvalidListFailsWholeWithOneWarningAndKeepsACopy) {
    const std::vector<std::string> cases = {
        R"([{"id": "a", "createdAt": "2026-03-01T10:00:00Z"}, {"id": "b", "updatedAt": "2026-03-01T10:00:00.5Z"}])",
        R"([{"id": "a", "createdAt": "2026-03-01T10:00:00+01:00"}])",
        R"([{"id": "a", "createdAt": 12.0}])",
        R"([{"id": "a", "pinned": "yes"}])",
        R"([{"id": 7}])",
        R"([{"id": "a", "customTitle": false}])",
        R"(["a"])",
        R"({"id": "a"})",
        R"([{"id": "a"})",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        TempDir dir;
        writeText(dir / ".appdata/threads.json", text);
        LogCapture log;
        EXPECT_TRUE(ThreadStore::loadMetas(dir.path()).empty());
        const auto warnings = log.messages(LogLevel::warn);
        // Counting the messages of all levels as well as the warnings proves that the one warning
        // is the only thing logged.
        ASSERT_EQ(log.messages().size(), 1u);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind(metasWarning, 0), 0u) << warnings[0];
        EXPECT_GT(warnings[0].size(), metasWarning.size());
        // The list itself is left as it was; a copy is kept because the next save replaces it.
        EXPECT_EQ(readText(dir / ".appdata/threads.json"), text);
        const auto copies = corruptCopies(dir.path());
        ASSERT_EQ(copies.size(), 1u);
        EXPECT_EQ(readText(copies[0]), text);
    }
}

TEST(ThreadStore, DamagedListIsCopiedOnceAndSurvivesTheNextSave) {
    TempDir dir;
    writeText(dir / ".appdata/threads.json", "[garbage");
    LogCapture log;
    // Loaded twice on purpose: the second read meets the same bytes and must not add another copy,
    // or each start with a damaged list would leave one more file.
    EXPECT_TRUE(ThreadStore::loadMetas(dir.path()).empty());
    EXPECT_TRUE(ThreadStore::loadMetas(dir.path()).empty());
    ASSERT_EQ(corruptCopies(dir.path()).size(), 1u);

    // The save replaces the damaged list with a good one, so from here on the old bytes exist only
    // in the copy.
    ThreadStore::saveMetas({meta("a", "A")}, dir.path());
    EXPECT_EQ(ThreadStore::loadMetas(dir.path()).size(), 1u);
    const auto copies = corruptCopies(dir.path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readText(copies[0]), "[garbage");
    // 21 is the length of the prefix: 12 characters for "threads.json" and 9 for ".corrupt-".
    EXPECT_EQ(copies[0].filename().string().substr(0, 21), "threads.json.corrupt-");

    // A different damage later is kept as well, beside the first copy.
    writeText(dir / ".appdata/threads.json", "[other garbage");
    EXPECT_TRUE(ThreadStore::loadMetas(dir.path()).empty());
    EXPECT_EQ(corruptCopies(dir.path()).size(), 2u);
}

TEST(ThreadStore, EmptyStateIsAnEmptyObjectAndReadsBackEqual) {
    TempDir dir;
    ThreadStore::saveState({}, dir.path(), "t1");
    EXPECT_EQ(readText(dir / ".appdata/threads/t1/state.json"), "{}");
    // An empty state still loads as a value. That differs from the missing file, which gives no
    // state at all.
    const auto loaded = ThreadStore::loadState(dir.path(), "t1");
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, ThreadStore::State{});

    ThreadStore::saveSessionState({}, dir.path());
    EXPECT_EQ(readText(dir / ".appdata/session-state.json"), "{}");
    EXPECT_EQ(ThreadStore::loadSessionState(dir.path()), ThreadStore::State{});
}

// Members that hold bytes become Base64 text. The two bytes of "u1" give "dTE=" with one padding
// sign, while the 15 bytes of the document divide evenly by three and need none.
TEST(ThreadStore, StateKeepsDocumentBytesAsBase64AndTheUndoObject) {
    TempDir dir;
    ThreadStore::State state;
    state.arrangementData = threadBytesOf(R"({"name":"Song"})");
    // The first list is the undo stack and the second the redo stack, as the keys checked below
    // confirm; the order inside each list is kept.
    state.undo = UndoStack::State{{threadBytesOf("u1"), threadBytesOf("u2")}, {threadBytesOf("r1")}};
    ThreadStore::saveSessionState(state, dir.path());

    const Json file = json::parse(readText(dir / ".appdata/session-state.json"));
    EXPECT_EQ(file["arrangementData"], "eyJuYW1lIjoiU29uZyJ9");
    EXPECT_EQ(file["undo"]["undoStack"], Json::array({"dTE=", "dTI="}));
    EXPECT_EQ(file["undo"]["redoStack"], Json::array({"cjE="}));
    EXPECT_EQ(ThreadStore::loadSessionState(dir.path()), state);

    // Undo alone goes through a thread's state.
    ThreadStore::State undoOnly;
    // The document is left out because saving a thread's state with one is refused.
    undoOnly.undo = state.undo;
    ThreadStore::saveState(undoOnly, dir.path(), "t1");
    EXPECT_EQ(ThreadStore::loadState(dir.path(), "t1"), undoOnly);
    EXPECT_FALSE(json::parse(readText(dir / ".appdata/threads/t1/state.json")).contains("arrangementData"));
}

// The same broken text goes into both files, so the difference in logging comes from the loader
// and not from the input. An undo object without its redoStack counts as invalid too, rather than
// as one with an empty stack.
TEST(ThreadStore, InvalidThreadStateIsLoggedAndInvalidSessionStateIsNot) {
    const std::vector<std::string> cases = {
        "not json",
        R"({"arrangementData": 5})",
        R"({"arrangementData": "e30"})",  // not canonical Base64
        R"({"undo": {"undoStack": []}})",
        R"({"undo": "x"})",
        "[]",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        TempDir dir;
        writeText(dir / ".appdata/threads/t1/state.json", text);
        writeText(dir / ".appdata/session-state.json", text);
        LogCapture log;
        EXPECT_FALSE(ThreadStore::loadState(dir.path(), "t1"));
        const auto messages = log.messages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].rfind("[ThreadStore] 线程状态解析失败 id=t1：", 0), 0u) << messages[0];
        EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u);

        // Cleared so that the message of the thread state is not counted against the session
        // state.
        log.clear();
        EXPECT_FALSE(ThreadStore::loadSessionState(dir.path()));
        EXPECT_TRUE(log.messages().empty());
    }
}

// Treating such a file as absent would let the caller go on with an empty result and overwrite it
// at the next save, hence the exception. The session state is logged here as well, although its
// invalid content is passed over silently.
TEST(ThreadStore, AFileThatIsThereButCannotBeReadIsLoggedAndThrownNeverAbsent) {
    struct Case {
        const char* file;
        std::function<void(const fs::path&)> load;
        const char* warning;
    };
    const std::vector<Case> cases = {
        {".appdata/threads.json", [](const fs::path& root) { ThreadStore::loadMetas(root); },
         "[ThreadStore] threads.json 读取失败："},
        {".appdata/threads/t1/state.json", [](const fs::path& root) { ThreadStore::loadState(root, "t1"); },
         "[ThreadStore] 线程状态 id=t1 读取失败："},
        {".appdata/session-state.json", [](const fs::path& root) { ThreadStore::loadSessionState(root); },
         "[ThreadStore] 会话状态读取失败："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // A folder and a FIFO in the file's place: both refuse to be read, also for root.
        for (int kind = 0; kind < 2; ++kind) {
            TempDir dir;
            const fs::path file = dir / c.file;
            fs::create_directories(file.parent_path());
            // The folder gets a child so that it is not empty. The FIFO matters in another way:
            // plain opening for reading would block until a writer appears, so the loader has to
            // reject it without waiting.
            if (kind == 0) fs::create_directories(file / "inside");
            else ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
            LogCapture log;
            EXPECT_THROW(c.load(dir.path()), FileError);
            const auto warnings = log.messages(LogLevel::warn);
            ASSERT_EQ(warnings.size(), 1u);
            EXPECT_EQ(warnings[0].rfind(c.warning, 0), 0u) << warnings[0];
            // No copy is made, since no content was ever read that could be judged damaged.
            EXPECT_TRUE(corruptCopies(dir.path()).empty());
        }
    }
}

TEST(ThreadStore, StoreFilesAreReadWholeBeyondTheDocumentBound) {
    // A session state holds a document and every one of its undo snapshots: far more than one
    // document may be. A sparse file keeps the test cheap on disk.
    TempDir dir;
    const fs::path file = ThreadStore::sessionStateFileURL(dir.path());
    writeText(file, "");
    // 256 MiB plus one byte, 268435457 in all: a bound of 256 MiB would stop just short of the
    // end. Growing the empty file with resize_file fills it with zero bytes, so the size is all
    // there is to compare.
    const uintmax_t size = (uintmax_t(256) << 20) + 1;
    fs::resize_file(file, size);
    const auto bytes = ThreadStore::readStoreFile(file);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), size);
    // Absence is reported as an empty optional here, not as an exception.
    EXPECT_FALSE(ThreadStore::readStoreFile(dir / ".appdata/missing.json"));
}

TEST(ThreadStore, FileInPlaceOfTheThreadFolderMakesSaveThrowAndStays) {
    TempDir dir;
    // A plain file occupies the path that should be the thread's folder. The save must fail rather
    // than remove it to make room.
    writeText(dir / ".appdata/threads/t1", "keep me");
    EXPECT_ANY_THROW(ThreadStore::saveState({}, dir.path(), "t1"));
    EXPECT_EQ(readText(dir / ".appdata/threads/t1"), "keep me");

    // The same for the application-data folder itself.
    TempDir other;
    writeText(other / ".appdata", "also me");
    EXPECT_ANY_THROW(ThreadStore::saveMetas({meta("a", "A")}, other.path()));
    EXPECT_ANY_THROW(ThreadStore::saveSessionState({}, other.path()));
    EXPECT_EQ(readText(other / ".appdata"), "also me");
}

TEST(ThreadStore, IdentifiersThatAreNotOneFolderNameNeverReachTheDisk) {
    // The last id needs its explicit length, since the literal would otherwise end at the NUL and
    // become the harmless "a".
    const std::vector<std::string> ids = {"", ".", "..", "a/b", "../..", "/abs", std::string("a\0b", 3)};
    for (const std::string& id : ids) {
        SCOPED_TRACE(id);
        TempDir dir;
        const fs::path root = dir / "Song";
        // Files where an escaping path would land.
        writeText(root / ".appdata/state.json", "{}");
        // With "" or "." the state path would resolve to this file, and with ".." to the one
        // above. Both hold a valid empty state, so a loader that followed such an id would return
        // a value and fail the check.
        writeText(root / ".appdata/threads/state.json", "{}");
        writeText(dir / "state.json", "{}");
        EXPECT_FALSE(ThreadStore::isValidThreadID(id));
        // Loading answers an invalid id like a missing state, while saving throws, because
        // dropping data silently would be worse than finding none.
        EXPECT_FALSE(ThreadStore::loadState(root, id));
        try {
            ThreadStore::saveState({}, root, id);
            ADD_FAILURE() << "saved";
        } catch (const ThreadStore::ThreadError& e) {
            EXPECT_EQ(e.errorCase(), ThreadStore::ThreadError::Case::invalidThreadID);
            EXPECT_EQ(e.threadID(), id);
        }
        // Both "a/b" and the id cut at its NUL would have created a folder "a" here.
        EXPECT_FALSE(fs::exists(root / ".appdata/threads/a"));
    }
    EXPECT_TRUE(ThreadStore::isValidThreadID("main"));
    // Dots within a longer name are fine: the id is still one folder name and leads nowhere else.
    EXPECT_TRUE(ThreadStore::isValidThreadID("4C1F3E0A-..x"));
}

// The document belongs in the session state, so a thread's state that carries one is refused as a
// whole instead of being saved without it.
TEST(ThreadStore, ThreadStateRefusesADocumentOfItsOwn) {
    TempDir dir;
    ThreadStore::State state;
    state.arrangementData = threadBytesOf("{}");
    try {
        ThreadStore::saveState(state, dir.path(), "t1");
        ADD_FAILURE() << "saved";
    } catch (const ThreadStore::ThreadError& e) {
        EXPECT_EQ(e.errorCase(), ThreadStore::ThreadError::Case::documentInThreadState);
        EXPECT_EQ(e.describe(), "documentInThreadState(\"t1\")");
    }
    // The refusal comes before any folder is created.
    EXPECT_FALSE(fs::exists(dir / ".appdata"));
}

TEST(ThreadStore, FailedSaveLeavesThePreviousFile) {
    TempDir dir;
    ThreadStore::saveMetas({meta("a", "A")}, dir.path());
    const std::string before = readText(dir / ".appdata/threads.json");
    ThreadStore::Meta bad = meta("b", "B");
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so turning the list into JSON text fails. The
    // old file must still be whole afterwards, which requires the text to be complete before the
    // file is replaced.
    bad.title = std::string("\xff\xfe", 2);  // not UTF-8: the writer refuses it
    EXPECT_ANY_THROW(ThreadStore::saveMetas({bad}, dir.path()));
    EXPECT_EQ(readText(dir / ".appdata/threads.json"), before);
}

}  // namespace
}  // namespace qarn
