/*
 * Exercises atomic file replacement, the clean-up of what interrupted writes and exports leave
 * behind, renaming without replacement, and bounded reading, all on a real file system. The tests
 * that touch files work in a temporary folder of their own and then compare contents, permission
 * bits and the sorted folder listing, so that a stray temporary file fails a test as surely as
 * wrong content does. Failures are caught as FileError values whose code is an errno value. Two
 * tests lower the file-size limit, which holds for a whole process: one restores it afterwards,
 * the other does it in a forked child.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>
#include <vector>

#include "platform/FileBuffer.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are, embedded zero bytes included. A file that can't be
// opened gives an empty string and no failure, so the test that expects "" also lists the folder
// to show that the file is there.
std::string contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file
// type: a regular file gives 0644 and not 0100644. If stat fails, the failure is recorded and the
// zeroed struct makes the result 0.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// Names in the folder, so that a leftover temporary file shows.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // A directory iterator gives entries in no fixed order, so they are sorted to be comparable
    // with a literal list. A leading dot sorts before letters and digits, which puts hidden
    // leftovers first.
    std::sort(names.begin(), names.end());
    return names;
}

// Runs the callable and hands back the FileError it throws, so that a test can look at code, path
// and message together. Exceptions of other types pass through. When nothing is thrown,
// ADD_FAILURE records that but doesn't leave the function, so a placeholder with code 0 is
// returned.
template <class Fn> FileError fileErrorOf(Fn&& fn) {
    try {
        fn();
    } catch (const FileError& e) {
        return e;
    }
    ADD_FAILURE() << "no FileError thrown";
    return FileError("", "", 0);
}

TEST(WriteFileAtomically, CreatesAndReplacesFiles) {
    testing::TempDir dir;
    const fs::path target = dir / "settings.json";
    writeFileAtomically(target, "first");
    EXPECT_EQ(contentOf(target), "first");
    EXPECT_EQ(modeOf(target), 0644u);

    // 3 << 20 is 3,145,728 bytes. With the zero byte inside, a writer that took the length from a
    // C string would stop after 12345 bytes.
    std::string big(3 << 20, 'x');
    big[12345] = '\0';
    writeFileAtomically(target, big);
    EXPECT_EQ(contentOf(target), big);
    // Empty content is still a replacement: the target becomes an empty file and doesn't keep the
    // large one's bytes.
    writeFileAtomically(target, "");
    EXPECT_EQ(contentOf(target), "");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"settings.json"});
}

// Content produced piece by piece: the target changes only on commit, and an abandoned or
// dropped writer leaves the old target and no temporary file.
TEST(AtomicFileWriter, ReplacesTheTargetOnlyOnCommit) {
    testing::TempDir dir;
    const fs::path target = dir / "doc.json";
    writeFileAtomically(target, "old");
    const std::string big(3 << 20, 'b');
    {
        AtomicFileWriter file(target);
        file.write("head,");
        file.write(big);
        // The small pieces add 1,500,000 bytes. Their letter changes from one to the next, so a
        // lost or repeated piece, or two neighbours swapped, shows in the comparison.
        for (int i = 0; i < 1000; ++i) file.write(std::string(1500, char('a' + i % 26)));
        file.write(",tail");
        // More than 4.6 million bytes have been handed over by now, and someone reading the target
        // must still see the old content.
        EXPECT_EQ(contentOf(target), "old");
        file.commit();
    }
    std::string expected = "head," + big;
    for (int i = 0; i < 1000; ++i) expected += std::string(1500, char('a' + i % 26));
    expected += ",tail";
    EXPECT_EQ(contentOf(target), expected);

    // Two ways of not committing: abandon() called outright, and the writer going out of scope at
    // the end of the loop body.
    for (bool abandon : {true, false}) {
        AtomicFileWriter file(target);
        file.write(std::string(5 << 20, 'x'));
        if (abandon) {
            file.abandon();
            // After abandon() the writer refuses both calls, so a caller that carries on by
            // mistake can't publish partial content.
            EXPECT_THROW(file.write("more"), FileError);
            EXPECT_THROW(file.commit(), FileError);
        }
    }
    EXPECT_EQ(contentOf(target), expected);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"doc.json"}) << "no temporary file left";
}

TEST(WriteFileAtomically, KeepsTheModeOfAnExistingFile) {
    testing::TempDir dir;
    const fs::path target = dir / "secret.json";
    writeFileAtomically(target, "a", 0600);
    EXPECT_EQ(modeOf(target), 0600u);
    // The mode is changed outside the writer, so the next write can only arrive at 0640 by taking
    // it from the existing file. Falling back to the default for new files would show as 0644.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    writeFileAtomically(target, "b");
    EXPECT_EQ(modeOf(target), 0640u);
    // The mode for new files does not apply to an existing one.
    writeFileAtomically(target, "c", 0600);
    EXPECT_EQ(modeOf(target), 0640u);
    EXPECT_EQ(contentOf(target), "c");
}

TEST(WriteFileAtomically, LongNamesStillGetATemporaryFile) {
    testing::TempDir dir;
    // 250 characters fit the usual limit of 255 bytes for a file name, but the temporary form adds
    // a leading dot, ".qarn-tmp-" and six characters, 17 in all, which would make 267. The part
    // taken from the target's name therefore has to be shortened.
    const fs::path target = dir / std::string(250, 'n');
    writeFileAtomically(target, "long");
    EXPECT_EQ(contentOf(target), "long");
    EXPECT_EQ(namesIn(dir.path()).size(), 1u);
}

TEST(WriteFileAtomically, FailuresLeaveTheOldTargetAndNoTemporaryFile) {
    testing::TempDir dir;

    // The folder does not exist.
    FileError missing = fileErrorOf([&] { writeFileAtomically(dir / "absent" / "a.json", "x"); });
    EXPECT_EQ(missing.code(), ENOENT);
    // The error carries the path the caller asked for and not that of the temporary file, a name
    // the caller has never seen.
    EXPECT_EQ(missing.path(), dir / "absent" / "a.json");
    EXPECT_NE(std::string(missing.what()).find("a.json"), std::string::npos);
    EXPECT_TRUE(namesIn(dir.path()).empty());

    // The target is a folder with content: the rename fails after the data was written.
    const fs::path folder = dir / "project";
    fs::create_directory(folder);
    writeFileAtomically(folder / "keep.json", "kept");
    FileError occupied = fileErrorOf([&] { writeFileAtomically(folder, "x"); });
    // A rename onto a folder, or onto one with content, may report any of these codes, so the test
    // doesn't depend on which one the platform picks.
    EXPECT_TRUE(occupied.code() == EISDIR || occupied.code() == ENOTEMPTY || occupied.code() == EEXIST)
        << occupied.what();
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"project"});
    EXPECT_EQ(contentOf(folder / "keep.json"), "kept");
}

TEST(WriteFileAtomically, AFailedWriteKeepsTheOldFile) {
    testing::TempDir dir;
    const fs::path target = dir / "a.json";
    writeFileAtomically(target, "old", 0600);
    // A file-size limit makes the write itself fail halfway, whoever runs the test.
    struct rlimit saved {};
    // The limit belongs to the whole process, so the old one is saved here and put back before the
    // checks. Left in place, it would make larger writes in later tests fail.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write returns EFBIG instead, and that is what the writer has to turn into a
    // FileError.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Only the soft limit is lowered. An ordinary process can't raise its hard limit again, so
    // lowering that too would make the restore fail. With 4096 bytes allowed, the write of 100,000
    // bytes gets partway and then fails.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    FileError e = fileErrorOf([&] { writeFileAtomically(target, std::string(100000, 'n')); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(e.code(), EFBIG);
    EXPECT_EQ(contentOf(target), "old");
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(WriteFileAtomically, ReadOnlyFolderKeepsTheOldFile) {
    // Permission bits don't hold back the superuser, so the body has to run under an ordinary
    // account. When the helper returns true, this process skips the rest.
    if (testing::rerunAsOrdinaryUser()) return;
    testing::TempDir dir;
    const fs::path target = dir / "a.json";
    writeFileAtomically(target, "old");
    // Mode 0555 lets the folder be listed and entered but takes no new names, so no temporary file
    // can be made in it. The target itself is still writable, which shows that the writer doesn't
    // fall back to overwriting it in place. The mode goes back to 0755 before the checks, so that
    // the folder can be emptied again.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0555), 0);
    FileError e = fileErrorOf([&] { writeFileAtomically(target, "new"); });
    ::chmod(dir.path().c_str(), 0755);
    EXPECT_EQ(e.code(), EACCES);
    EXPECT_EQ(contentOf(target), "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"a.json"});
}

TEST(AtomicWriteLeftovers, AKilledWriteLeavesANameThatIsRecognisedAndRemoved) {
    testing::TempDir dir;
    const std::string longName(250, 'n');
    writeFileAtomically(dir / longName, "old");
    writeFileAtomically(dir / "other.json", "other");
    // Killed inside the write by the file-size limit, as a crash would: nothing is cleaned up.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The default action of SIGXFSZ also dumps core, so core files are switched off. Here the
        // hard limits can be lowered as well, because they end with the child.
        const struct rlimit noCore { 0, 0 };
        const struct rlimit small { 4096, 4096 };
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::setrlimit(RLIMIT_FSIZE, &small);
        // A child inherits ignored signals over fork, so the default is set explicitly. Only then
        // does passing 4096 bytes kill the child inside the write, before a destructor can remove
        // the temporary file.
        std::signal(SIGXFSZ, SIG_DFL);
        try {
            writeFileAtomically(dir / longName, std::string(100000, 'x'));
        } catch (...) {}
        // Reached only if the write wasn't killed, which the parent then sees as a normal exit.
        // _exit runs no destructors or exit handlers, so the child can't delete the folder that
        // the parent still uses or go on running tests.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
    std::vector<std::string> names = namesIn(dir.path());
    // The two original files and exactly one temporary file.
    ASSERT_EQ(names.size(), 3u);
    const std::string leftover = names[0];  // the only hidden one
    // The leftover's name holds the first 200 of the target's 250 characters. The answer is then a
    // shortened name, and no file of that name is in the folder.
    EXPECT_EQ(atomicWriteTarget(leftover), std::string(200, 'n'));
    EXPECT_FALSE(atomicWriteTarget(longName));
    EXPECT_FALSE(atomicWriteTarget("other.json"));

    EXPECT_EQ(removeAtomicWriteLeftovers(dir.path()), std::vector<std::string>{leftover});
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{longName, "other.json"}));
    EXPECT_EQ(contentOf(dir / longName), "old");
}

// A folder this process already writes in from other threads: the writes under way are younger
// than the cut-off and stay; an earlier run's leftover goes.
TEST(AtomicWriteLeftovers, WritesStartedSinceTheCutOffStay) {
    testing::TempDir dir;
    const std::string earlier = ".old.json.qarn-tmp-Ab12Cd";
    const std::string underWay = ".new.json.qarn-tmp-Cd34Ef";
    // The writer is used here just to create a file whose name looks like a leftover; its own
    // temporary file is gone once it returns.
    writeFileAtomically(dir / earlier, "x");
    // The first entry is the access time, which UTIME_OMIT leaves alone. The second sets the
    // modification time back by a minute, and that alone makes this file count as an earlier
    // run's.
    const timespec minuteAgo[2] = {{0, UTIME_OMIT}, {fileClockNow().tv_sec - 60, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / earlier).c_str(), minuteAgo, 0), 0);
    const timespec cutOff = fileClockNow();
    writeFileAtomically(dir / underWay, "x");

    EXPECT_EQ(removeAtomicWriteLeftovers(dir.path(), {}, cutOff), std::vector<std::string>{earlier});
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{underWay});
    // Without a cut-off the age doesn't matter, so the file spared above goes too. This call has
    // to come last for that reason.
    EXPECT_EQ(removeAtomicWriteLeftovers(dir.path()), std::vector<std::string>{underWay});
}

// File times can be coarser than the clock read for the cut-off (whole or even seconds, or a
// share's server clock): a file stamped a little before the cut-off may be one this process
// started just after it, and stays; one clearly older than the margin goes.
TEST(AtomicWriteLeftovers, FilesStampedJustBeforeTheCutOffStay) {
    testing::TempDir dir;
    timespec cutOff = fileClockNow();
    cutOff.tv_nsec = 500000000;  // the middle of a second, as a start usually is
    struct Case {
        std::string name;
        timespec modified;
        bool removed;
    };
    // With a cut-off of 1000.5 seconds and a margin of M, the row stamped 1000 - M - 1 goes and
    // the one stamped 1000 - M + 1 stays, which pins the edge to within two seconds. The first row
    // holds only while the margin is below about a minute.
    const std::vector<Case> cases = {
        {".minute.json.qarn-tmp-Aa0001", {cutOff.tv_sec - 60, 0}, true},
        {".beyond.json.qarn-tmp-Aa0002", {cutOff.tv_sec - fileTimeMarginSeconds - 1, 0}, true},
        {".margin.json.qarn-tmp-Aa0003", {cutOff.tv_sec - fileTimeMarginSeconds + 1, 0}, false},
        {".twoStep.json.qarn-tmp-Aa0004", {cutOff.tv_sec - 1, 0}, false},  // a 2-second step
        {".wholeSecond.json.qarn-tmp-Aa0005", {cutOff.tv_sec, 0}, false},  // same second, truncated
        {".later.json.qarn-tmp-Aa0006", {cutOff.tv_sec + 1, 0}, false},
    };
    std::vector<std::string> expectedRemoved;
    std::vector<std::string> expectedKept;
    for (const Case& c : cases) {
        writeFileAtomically(dir / c.name, "x");
        // The time is set after the write, since writing stamps the file with the present.
        const timespec times[2] = {{0, UTIME_OMIT}, c.modified};
        ASSERT_EQ(::utimensat(AT_FDCWD, (dir / c.name).c_str(), times, 0), 0) << c.name;
        (c.removed ? expectedRemoved : expectedKept).push_back(c.name);
    }
    std::vector<std::string> removed = removeAtomicWriteLeftovers(dir.path(), {}, cutOff);
    // The sweep's order isn't part of what is checked, so both sides are sorted before they are
    // compared.
    std::sort(removed.begin(), removed.end());
    std::sort(expectedRemoved.begin(), expectedRemoved.end());
    std::sort(expectedKept.begin(), expectedKept.end());
    EXPECT_EQ(removed, expectedRemoved);
    EXPECT_EQ(namesIn(dir.path()), expectedKept);
}

TEST(AtomicWriteLeftovers, OnlyTheWritersNamingCounts) {
    // Exactly as much as the writer keeps of a long name. With 200 letters the temporary name is
    // recognised; with 201 it isn't, because the writer would have cut it.
    const std::string kept(200, 'k');
    // A row holds the answers of all three recognisers for one name, so a name that one of them
    // accepts is also shown to be refused by the others.
    struct Case {
        std::string name;
        std::optional<std::string> target;  // atomicWriteTarget
        std::optional<std::string> legacy;  // legacyAtomicWriteTarget
        bool staged = false;                // isStagedExportName
    };
    // A UUID of 36 characters. The rows below damage it by dropping the first character, which
    // leaves 35, or by replacing the last with G, which is no hexadecimal digit.
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    // In both forms the random part passes with six or eight letters and digits: "Ab12Cd" and
    // "0A1B2C3D" do, while "Ab_2Cd", five characters and seven don't. The target's part may not be
    // empty, so ".qarn-tmp-Ab12Cd" and "..Ab12Cd" lead to no name.
    const std::vector<Case> cases = {
        {".a.json.qarn-tmp-Ab12Cd", "a.json", std::nullopt},
        {".a.json.qarn-tmp-0A1B2C3D", "a.json", std::nullopt},
        {"..a.qarn-tmp-zzzzzz", ".a", std::nullopt},
        {"." + kept + ".qarn-tmp-abcdef", kept, std::nullopt},
        {"." + kept + "k.qarn-tmp-abcdef", std::nullopt, std::nullopt},  // never made this long
        {".a.json.qarn-tmp-", std::nullopt, std::nullopt},
        {".a.json.qarn-tmp-Ab_2Cd", std::nullopt, std::nullopt},
        {"a.json.qarn-tmp-Ab12Cd", std::nullopt, std::nullopt},
        {".qarn-tmp-Ab12Cd", std::nullopt, std::nullopt},
        // The older form: a user's file can look like it.
        {".a.json.Ab12Cd", std::nullopt, "a.json"},
        {".mynotes.txt.backup", std::nullopt, "mynotes.txt"},
        {".cover.png.retina", std::nullopt, "cover.png"},
        {".take.json.0A1B2C3D", std::nullopt, "take.json"},
        {".a.json.Ab12C", std::nullopt, std::nullopt},
        {".a.json.Ab12Cd7", std::nullopt, std::nullopt},
        {"a.json.Ab12Cd", std::nullopt, std::nullopt},
        {"..Ab12Cd", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        // An export's file before it takes its destination's name.
        {".qarn-export-" + id + ".wav", std::nullopt, std::nullopt, true},
        {".qarn-export-0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d.wav", std::nullopt, std::nullopt, true},
        {"qarn-export-" + id + ".wav", std::nullopt, std::nullopt},
        {".qarn-export-" + id, std::nullopt, std::nullopt},
        {".qarn-export-" + id + ".wav.txt", std::nullopt, std::nullopt},
        {".qarn-export-" + id.substr(1) + ".wav", std::nullopt, std::nullopt},
        {".qarn-export-" + id.substr(0, 35) + "G.wav", std::nullopt, std::nullopt},
        {".qarn-export-mix.wav", std::nullopt, std::nullopt},
        {".qarn-export-.wav", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(atomicWriteTarget(c.name), c.target) << c.name;
        EXPECT_EQ(legacyAtomicWriteTarget(c.name), c.legacy) << c.name;
        EXPECT_EQ(isStagedExportName(c.name), c.staged) << c.name;
    }
    EXPECT_EQ(temporaryFileStem("a.json"), ".a.json.qarn-tmp-");
    // There and back: the stem made from 300 letters, with six more characters added, leads to the
    // first 200. The code that makes names and the code that recognises them must therefore change
    // together.
    EXPECT_EQ(atomicWriteTarget(temporaryFileStem(std::string(300, 'n')) + "XyZ123"), std::string(200, 'n'));

    // Only regular files are removed: a folder or a link of that naming stays. The older form
    // goes only for a name the folder's writer writes; an export's file goes from any folder.
    testing::TempDir dir;
    writeFileAtomically(dir / ".a.json.qarn-tmp-Ab12Cd", "x");
    writeFileAtomically(dir / (".qarn-export-" + id + ".wav"), "x");
    writeFileAtomically(dir / ".a.json.Ab12Cd", "x");
    writeFileAtomically(dir / ".notes.txt.backup", "x");
    fs::create_directories(dir / ".b.json.qarn-tmp-Ab12Cd" / "inside");
    // The link's target becomes a regular file on the next line, so a check that followed links
    // would take this entry for a removable file.
    fs::create_symlink(dir / "target", dir / ".c.json.qarn-tmp-Ab12Cd");
    writeFileAtomically(dir / "target", "t");
    // Without a predicate, names of the older form stay, since they can be the user's. The second
    // call below accepts only a.json: ".a.json.Ab12Cd" goes, while ".notes.txt.backup" leads to
    // notes.txt and stays.
    std::vector<std::string> removed = removeAtomicWriteLeftovers(dir.path());
    std::sort(removed.begin(), removed.end());
    EXPECT_EQ(removed, (std::vector<std::string>{".a.json.qarn-tmp-Ab12Cd", ".qarn-export-" + id + ".wav"}));
    EXPECT_EQ(removeAtomicWriteLeftovers(dir.path(), [](std::string_view name) { return name == "a.json"; }),
              std::vector<std::string>{".a.json.Ab12Cd"});
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{".b.json.qarn-tmp-Ab12Cd", ".c.json.qarn-tmp-Ab12Cd",
                                                             ".notes.txt.backup", "target"}));
    // A folder that doesn't exist counts as having nothing to remove and isn't an error.
    EXPECT_TRUE(removeAtomicWriteLeftovers(dir / "absent").empty());
}

// An export's files are its own whatever their age: a start soon after a killed host's export
// removes them at once, while those a living export holds (another host's, in a folder both
// write into) stay. A user's file an export kept aside goes back to its name when nothing took
// it, and stays when something did (only the placement's record tells which file to keep); one
// kept by a living export stays.
TEST(AtomicWriteLeftovers, AnExportsFilesGoWhateverTheirAgeUnlessALivingExportHoldsThem) {
    enum class Kind { staged, kept };
    struct Case {
        const char* name;
        Kind kind;
        bool held;
        bool taken;        // a file is at the kept file's name
        const char* left;  // what the folder holds of it after the sweep: the kept file's name, or ""
    };
    const std::vector<Case> cases = {
        {"an export's file written just now", Kind::staged, false, false, ""},
        {"an export's file a living export holds", Kind::staged, true, false, "staged"},
        {"a user's file kept aside, its name free", Kind::kept, false, false, "restored"},
        {"a user's file kept aside, the export's file at its name", Kind::kept, false, true, "kept"},
        {"a user's file a living export keeps aside", Kind::kept, true, false, "kept"},
    };
    // The files are written after the cut-off is taken, so a leftover of the atomic writer would
    // be spared by its age. An export's files are judged by whether they are held, so both runs
    // must end alike.
    for (const bool withCutOff : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (withCutOff ? ", after the start" : ""));
            testing::TempDir dir;
            const timespec cutOff = fileClockNow();
            std::string file;
            if (c.kind == Kind::staged) {
                file = ".qarn-export-" + UUID::random().string() + ".wav";
            } else {
                // The empty fallback lets the check on the next line report a missing name, where
                // reading an empty optional would be undefined.
                file = keptExportName("02-Bass.wav").value_or("");
                ASSERT_EQ(keptExportOrigin(file), "02-Bass.wav");
            }
            writeFileAtomically(dir / file, "the user's");
            if (c.taken) writeFileAtomically(dir / "02-Bass.wav", "the export's");
            // The file is opened in every case, but only holdExportFile marks it as held: an open
            // descriptor alone must not spare it. The object outlives the sweep, so the hold still
            // stands while the file is judged.
            FileDescriptor holder(::open((dir / file).c_str(), O_RDONLY | O_CLOEXEC));
            if (c.held) {
                ASSERT_TRUE(holdExportFile(holder.fd));
            }
            // A second result, apart from the returned list: a file that gets its name back is
            // reported here and not among the removed ones.
            std::vector<std::string> restored;
            const std::vector<std::string> removed = removeAtomicWriteLeftovers(
                dir.path(), {}, withCutOff ? std::optional<timespec>(cutOff) : std::nullopt, &restored);
            // This label decides the expectations below: "" means that the file was deleted,
            // "restored" that it went back to its name, and the other two that it stayed where it
            // was.
            const std::string left = c.left;
            EXPECT_EQ(removed, left.empty() ? std::vector<std::string>{file} : std::vector<std::string>{});
            EXPECT_EQ(restored,
                      left == "restored" ? std::vector<std::string>{"02-Bass.wav"} : std::vector<std::string>{});
            if (left == "restored") {
                EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"02-Bass.wav"});
                EXPECT_EQ(contentOf(dir / "02-Bass.wav"), "the user's");
            } else if (left.empty()) {
                EXPECT_EQ(namesIn(dir.path()),
                          c.taken ? std::vector<std::string>{"02-Bass.wav"} : std::vector<std::string>{});
                if (c.taken) {
                    EXPECT_EQ(contentOf(dir / "02-Bass.wav"), "the export's");
                }
            } else {
                std::vector<std::string> expected = {file};
                if (c.taken) expected.push_back("02-Bass.wav");
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(namesIn(dir.path()), expected);
                EXPECT_EQ(contentOf(dir / file), "the user's");
            }
        }
    }
}

// A folder of the user's: only the files kept aside are settled, and only where their names are
// free; an export's staged file and the atomic writer's leftovers stay, as the user's own.
TEST(AtomicWriteLeftovers, InAUsersFolderOnlyTheKeptFilesAreSettled) {
    testing::TempDir dir;
    const std::string back = keptExportName("mix.wav").value_or("");
    const std::string redundant = keptExportName("taken.wav").value_or("");
    const std::string staged = ".qarn-export-" + UUID::random().string() + ".wav";
    // Each file's content is its own name, so mix.wav can be traced afterwards to the kept file it
    // came from.
    for (const std::string& name :
         {back, redundant, staged, std::string(".a.json.qarn-tmp-Ab12Cd"), std::string("taken.wav")})
        writeFileAtomically(dir / name, name);
    // The entry put in beforehand shows that the call clears the list and doesn't append to it.
    // Nothing is deleted here, so the list must end up empty.
    std::vector<std::string> removed = {"stale"};
    EXPECT_EQ(restoreKeptExports(dir.path(), &removed), std::vector<std::string>{"mix.wav"});
    EXPECT_TRUE(removed.empty());
    std::vector<std::string> expected = {".a.json.qarn-tmp-Ab12Cd", redundant, staged, "mix.wav", "taken.wav"};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(namesIn(dir.path()), expected);
    EXPECT_EQ(contentOf(dir / "mix.wav"), back);
}

TEST(AtomicWriteLeftovers, AKeptFilesNameSaysWhereItBelongs) {
    const std::string id = "0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D";
    struct Case {
        std::string name;
        std::optional<std::string> origin;
    };
    // Everything after the dash that follows the UUID is the origin, so "a-b.wav" keeps its own
    // dash and ".hidden" its dot. An empty origin and ".." are refused, as neither can be a file's
    // name.
    const std::vector<Case> cases = {
        {".qarn-kept-" + id + "-mix.wav", "mix.wav"},
        {".qarn-kept-" + id + "-.hidden", ".hidden"},
        {".qarn-kept-" + id + "-a-b.wav", "a-b.wav"},
        {".qarn-kept-" + id + "-", std::nullopt},
        {".qarn-kept-" + id + "-..", std::nullopt},
        {".qarn-kept-" + id + "mix.wav", std::nullopt},
        {".qarn-kept-" + id.substr(1) + "-mix.wav", std::nullopt},
        {"qarn-kept-" + id + "-mix.wav", std::nullopt},
        {".qarn-export-" + id + ".wav", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(keptExportOrigin(c.name), c.origin) << c.name;
        // The kinds may not overlap: a sweep deletes a staged file, but a kept one holds the
        // user's data and must go back or stay.
        EXPECT_FALSE(isStagedExportName(c.name) && c.origin) << c.name;
        EXPECT_FALSE(atomicWriteTarget(c.name)) << c.name;
    }
    // The prefix takes 11 characters, the UUID 36 and the dash 1, which leaves 255 - 48 = 207 for
    // the origin. One more would make a name of 256, so no kept name is given for it.
    const std::string longest(255 - std::string(".qarn-kept-").size() - id.size() - 1, 'n');
    ASSERT_TRUE(keptExportName(longest));
    EXPECT_EQ(keptExportName(longest)->size(), 255u);
    EXPECT_EQ(keptExportOrigin(*keptExportName(longest)), longest);
    EXPECT_FALSE(keptExportName(longest + "n"));
    EXPECT_FALSE(keptExportName(""));
}

TEST(RenameWithoutReplacing, MovesFilesAndFoldersButNeverReplaces) {
    testing::TempDir dir;
    // The unnamed stream closes at the end of the statement, so the content is in the file before
    // the next step.
    std::ofstream(dir / "a") << "first";
    std::ofstream(dir / "taken") << "keep me";
    fs::create_directories(dir / "folder" / "inner");

    // The outcome is returned as an errno value, 0 for success, and not thrown. A refused move
    // must leave both files as they were.
    EXPECT_EQ(renameWithoutReplacing(dir / "a", dir / "taken"), EEXIST);
    EXPECT_EQ(contentOf(dir / "taken"), "keep me");
    EXPECT_EQ(contentOf(dir / "a"), "first");

    EXPECT_EQ(renameWithoutReplacing(dir / "a", dir / "b"), 0);
    EXPECT_EQ(contentOf(dir / "b"), "first");
    EXPECT_FALSE(fs::exists(dir / "a"));

    EXPECT_EQ(renameWithoutReplacing(dir / "folder", dir / "moved"), 0);
    EXPECT_TRUE(fs::is_directory(dir / "moved" / "inner"));
    // A plain rename of a folder onto a file would report ENOTDIR. Here it is EEXIST again, so a
    // taken name has the same code for files and folders.
    EXPECT_EQ(renameWithoutReplacing(dir / "moved", dir / "b"), EEXIST);
    EXPECT_EQ(renameWithoutReplacing(dir / "missing", dir / "c"), ENOENT);
}

TEST(ReadFile, ReadsWholeRegularFilesWithinTheLimit) {
    testing::TempDir dir;
    const fs::path path = dir / "data.bin";
    std::string bytes(100000, 'q');
    bytes[7] = '\0';
    writeFileAtomically(path, bytes);
    // The limit is inclusive: 100,000 bytes pass under a limit of exactly 100,000. The largest
    // possible limit must work too, so sums made with it may not wrap around.
    EXPECT_EQ(readFile(path, bytes.size()), bytes);
    EXPECT_EQ(readFile(path, UINT64_MAX), bytes);
    EXPECT_EQ(readFile(path), bytes);

    writeFileAtomically(dir / "empty", "");
    EXPECT_EQ(readFile(dir / "empty", 0), "");
}

TEST(ReadFile, RefusesWhatItCannotOrShouldNotRead) {
    testing::TempDir dir;
    // One byte over the limit of 1000 used below.
    writeFileAtomically(dir / "big", std::string(1001, 'b'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    struct Case {
        fs::path path;
        int code;
    };
    const Case cases[] = {
        {dir / "big", EFBIG},
        {dir / "absent", ENOENT},
        {dir.path(), EISDIR},
        {dir / "fifo", EINVAL},  // would block a plain open; refused instead
    };
    for (const auto& c : cases) {
        FileError e = fileErrorOf([&] { readFile(c.path, 1000); });
        EXPECT_EQ(e.code(), c.code) << c.path;
        EXPECT_EQ(e.path(), c.path);
        // Without a bound only the size is no reason.
        if (c.code != EFBIG) {
            EXPECT_EQ(fileErrorOf([&] { readFile(c.path); }).code(), c.code) << c.path;
        }
    }
    EXPECT_NE(std::string(fileErrorOf([&] { readFile(dir / "big", 1000); }).what()).find("larger than 1000 bytes"),
              std::string::npos);
    // /proc files report size 0 yet have content.
    EXPECT_FALSE(readFile("/proc/self/status", 1 << 20).empty());
    // The reported size of 0 would fit any limit, so the limit has to be applied to the bytes as
    // they arrive.
    EXPECT_EQ(fileErrorOf([&] { readFile("/proc/self/status", 10); }).code(), EFBIG);
}

TEST(ReadFileBuffer, ReadsWhatReadFileReadsWithZeroPaddingPast) {
    testing::TempDir dir;
    std::string bytes(100000, 'q');
    bytes[7] = '\0';
    writeFileAtomically(dir / "data.bin", bytes);
    writeFileAtomically(dir / "empty", "");
    struct Case {
        fs::path path;
        size_t padding;
    };
    // /proc files report size 0 yet have content: the buffer grows as they are read.
    const Case cases[] = {{dir / "data.bin", 64}, {dir / "data.bin", 0}, {dir / "empty", 64}, {"/proc/self/maps", 64}};
    for (const Case& c : cases) {
        FileBuffer buffer = readFileBuffer(c.path, 1 << 20, c.padding);
        // For 100,000 bytes of content and a padding of 64, readable() is 100,064 while size()
        // stays at 100,000.
        EXPECT_EQ(buffer.readable(), buffer.size() + c.padding) << c.path;
        EXPECT_FALSE(buffer.isReleased());
        // The process's memory map can change between two reads, so for maps the test looks for
        // one entry and doesn't compare with a second read.
        if (c.path.filename() != "maps") EXPECT_EQ(buffer.view(), readFile(c.path)) << c.path;
        else EXPECT_NE(buffer.view().find("[stack]"), std::string_view::npos);
        // These bytes lie past the end of the view and may be read only because readable() covers
        // them. With a padding of 0, two empty strings are compared.
        EXPECT_EQ(std::string_view(buffer.view().data() + buffer.size(), c.padding), std::string(c.padding, '\0'));
        // Releasing drops content and padding together, so the view has to be used before this
        // point.
        buffer.release();
        EXPECT_TRUE(buffer.isReleased());
        EXPECT_EQ(buffer.size(), 0u);
        EXPECT_EQ(buffer.readable(), 0u);
    }
}

TEST(ReadFileBuffer, RefusesWhatReadFileRefuses) {
    testing::TempDir dir;
    writeFileAtomically(dir / "big", std::string(1001, 'b'));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    // The expected code comes from readFile itself and not from a literal, so the two readers
    // can't drift apart in what they refuse.
    for (const fs::path& path : {dir / "big", dir / "absent", dir.path(), dir / "fifo"}) {
        const FileError expected = fileErrorOf([&] { readFile(path, 1000); });
        const FileError got = fileErrorOf([&] { readFileBuffer(path, 1000, 64); });
        EXPECT_EQ(got.code(), expected.code()) << path;
        EXPECT_EQ(got.path(), path);
    }
    EXPECT_EQ(fileErrorOf([&] { readFileBuffer("/proc/self/status", 10, 64); }).code(), EFBIG);
}

TEST(FileError, DescribesTheFailure) {
    FileError e("/tmp/x", "Could not open", ENOENT);
    // what() joins the operation, the quoted path and the system's text for the code. describe()
    // gives the same fields with the bare number, which is 2 for ENOENT.
    EXPECT_STREQ(e.what(), "Could not open \"/tmp/x\": No such file or directory");
    EXPECT_EQ(e.describe(), "fileError(path: \"/tmp/x\", operation: \"Could not open\", code: 2)");
}

}  // namespace
}  // namespace qarn
