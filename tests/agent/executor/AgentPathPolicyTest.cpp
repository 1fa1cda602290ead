/*
 * Exercises how path text is normalised, how paths are checked against the real file system, and
 * how a refusal becomes the error an agent receives. The first tests are text only:
 * standardAbsolute either returns a cleaned absolute path or throws an AgentPathError with a Kind.
 * The validator and read tests then build files, links, FIFOs and folders in a TempDir of their
 * own and check which Kind each one provokes. Refusals are mostly compared through kindOf, so a
 * changed Kind fails a test even when the path is still refused. The last test covers the step
 * after a throw, where pathError maps an exception and the original path to a code and message.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "agent/executor/AgentCommandExecutor.h"
#include "agent/executor/AgentPathPolicy.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Kind = AgentPathError::Kind;
namespace fs = std::filesystem;

// The stream is closed when the function returns, so the size on disk is exactly count by the time
// a validator looks at the file. Opening this way truncates, so a second call on the same path
// replaces the content.
void writeBytes(const fs::path& path, size_t count) {
    std::ofstream out(path, std::ios::binary);
    out << std::string(count, 'x');
}

// Expects the call to throw. An exception of another type is not caught here and reaches
// GoogleTest, which fails the test.
Kind kindOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AgentPathError& error) {
        return error.kind();
    }
    // Recorded as a failure because the value returned below is itself a valid Kind: a test
    // expecting Kind::empty would otherwise pass when nothing was thrown.
    ADD_FAILURE() << "no AgentPathError";
    return Kind::empty;
}

TEST(AgentPathPolicyTest, StandardAbsoluteCases) {
    // Surrounding whitespace is trimmed before the text is judged, so a trailing newline is
    // harmless here, while a newline inside a path is refused as a control character.
    EXPECT_EQ(AgentPathPolicy::standardAbsolute("  /tmp/a.mid \n"), "/tmp/a.mid");
    EXPECT_EQ(AgentPathPolicy::standardAbsolute("/tmp/../etc/x.mid"), "/etc/x.mid");
    EXPECT_EQ(AgentPathPolicy::standardAbsolute("//tmp/./b//c/"), "/tmp/b/c");
    // A ".." at the root stays at the root, so surplus ones vanish instead of causing a refusal.
    EXPECT_EQ(AgentPathPolicy::standardAbsolute("/../../tmp"), "/tmp");
    // A tilde is not expanded, so "~/a.mid" counts as relative. Paths that reduce to the bare
    // root, such as "/tmp/..", are reported as empty just like blank text, because no name is left
    // to work on.
    const struct {
        std::string path;
        Kind kind;
    } refusals[] = {
        {"tmp/a.mid", Kind::notAbsolute},
        {"~/a.mid", Kind::notAbsolute},
        {"/", Kind::empty},
        {"/tmp/..", Kind::empty},
        {"", Kind::empty},
        {"   \n\t", Kind::empty},
        {"/./.", Kind::empty},
    };
    for (const auto& c : refusals)
        EXPECT_EQ(kindOf([&] { AgentPathPolicy::standardAbsolute(c.path); }), c.kind) << c.path;
}

TEST(AgentPathPolicyTest, ControlCharactersAreRefusedWherever) {
    // The explicit length of 22 (10 + 1 + 11 bytes) keeps the text after the NUL; building the
    // string from the literal alone would stop at "/tmp/a.mid" and test nothing. The pair C2 85 is
    // U+0085, a control character that takes two bytes in UTF-8, so a check of single bytes below
    // 0x20 would miss it.
    const std::string cases[] = {std::string("/tmp/a.mid\0/etc/passwd", 22),
                                 "/tmp/a\x01.mid",
                                 "/tmp/a\x1b[2J.mid",
                                 "/tmp/a\x7f.mid",
                                 "/tmp/a\xc2\x85.mid",
                                 "/tmp/a\nb.mid"};
    // A failure prints the path's byte length, which keeps raw control characters out of the test
    // log.
    for (const auto& path : cases)
        EXPECT_EQ(kindOf([&] { AgentPathPolicy::standardAbsolute(path); }), Kind::controlCharacter) << path.size();
    // Non-ASCII text that is not a control character passes.
    EXPECT_EQ(AgentPathPolicy::standardAbsolute("/tmp/曲\xc2\xa0.mid"), "/tmp/曲\xc2\xa0.mid");
    // The refused path is passed along with its NUL, and the message must not carry that byte to
    // the agent.
    const auto error = AgentCommandExecutor::pathError(AgentPathError(Kind::controlCharacter), cases[0]);
    EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidPath);
    EXPECT_EQ(error.message().find('\0'), std::string::npos);
}

TEST(AgentPathPolicyTest, LengthLimitCountsUtf8Bytes) {
    // One slash and 999 letters make exactly 1000 bytes, the longest path accepted; the next line
    // adds one byte and is refused.
    std::string exact = "/" + std::string(999, 'a');
    EXPECT_EQ(AgentPathPolicy::standardAbsolute(exact), exact);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::standardAbsolute(exact + "a"); }), Kind::pathTooLong);
    // 333 three-byte characters and a slash: 1000 bytes; one more is over.
    std::string wide = "/";
    for (int i = 0; i < 333; ++i) wide += "曲";
    EXPECT_EQ(AgentPathPolicy::standardAbsolute(wide), wide);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::standardAbsolute(wide + "a"); }), Kind::pathTooLong);
    const auto error = AgentCommandExecutor::pathError(AgentPathError(Kind::pathTooLong), wide);
    EXPECT_EQ(error.message(), "Path is too long.");
}

TEST(AgentPathPolicyTest, OutputCorrectsTheExtension) {
    testing::TempDir dir;
    const std::string base = dir.path().string();
    EXPECT_EQ(AgentPathPolicy::validateOutput(base + "/song", "mid").url, base + "/song.mid");
    // The extension comparison ignores case, and a match keeps the caller's spelling.
    EXPECT_EQ(AgentPathPolicy::validateOutput(base + "/song.MID", "mid").url, base + "/song.MID");
    EXPECT_EQ(AgentPathPolicy::validateOutput(base + "/mix.mp3", "wav").url, base + "/mix.wav");
    // Only the last extension is replaced: "a.b.c" becomes "a.b.wav".
    EXPECT_EQ(AgentPathPolicy::validateOutput(base + "/a.b.c", "wav").url, base + "/a.b.wav");
    const auto fresh = AgentPathPolicy::validateOutput(base + "/new.wav", "wav");
    // A target that does not exist yet is valid output and reports size 0 and false; an existing
    // file reports its size and true, as with the 7 bytes below.
    EXPECT_EQ(fresh, (AgentValidatedPath{base + "/new.wav", 0, false}));
    writeBytes(dir / "old.wav", 7);
    EXPECT_EQ(AgentPathPolicy::validateOutput(base + "/old.wav", "wav"),
              (AgentValidatedPath{base + "/old.wav", 7, true}));
    // Correcting the extension can push the path over the limit.
    const std::string longName = base + "/" + std::string(1000 - base.size() - 1, 'n');
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput(longName, "wav"); }), Kind::pathTooLong);
}

TEST(AgentPathPolicyTest, OutputRefusals) {
    // Root writes into a folder it may only read.
    if (testing::rerunAsOrdinaryUser()) return;
    testing::TempDir dir;
    const std::string base = dir.path().string();
    fs::create_directory(dir / "folder.wav");
    writeBytes(dir / "target.wav", 3);
    // The link points to an ordinary writable .wav file, so the link itself is the only ground for
    // refusal.
    fs::create_symlink(dir / "target.wav", dir / "link.wav");
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    writeBytes(dir / "file", 1);
    fs::create_directory(dir / "locked");
    // Read and execute without write: names inside can still be looked up, so the refusal comes
    // from the missing write permission and not from a failed lookup.
    fs::permissions(dir / "locked", fs::perms::owner_read | fs::perms::owner_exec);

    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput(base + "/missing/x.wav", "wav"); }), Kind::parentMissing);
    // A parent that exists but is a file is treated like one that is absent.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput(base + "/file/x.wav", "wav"); }), Kind::parentMissing);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput(base + "/folder.wav", "wav"); }), Kind::notRegularFile);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput(base + "/link.wav", "wav"); }), Kind::symbolicLink);
    // A FIFO (or a device) would block or reach hardware when written to.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput(base + "/pipe.wav", "wav"); }), Kind::notRegularFile);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput(base + "/locked/x.wav", "wav"); }), Kind::notWritable);
    fs::permissions(dir / "locked", fs::perms::owner_all);
}

TEST(AgentPathPolicyTest, OutputConfinedToAFolder) {
    testing::TempDir dir;
    fs::create_directory(dir / "inside");
    fs::create_directory(dir / "inside" / "deeper");
    fs::create_directory(dir / "inside-not");
    fs::create_directory_symlink(dir / "inside-not", dir / "inside" / "escape");
    // Everything outside this root is refused as notWritable, even though the folders used below
    // do grant write permission.
    const fs::path root = dir / "inside";
    EXPECT_NO_THROW(AgentPathPolicy::validateOutput((root / "a.wav").string(), "wav", root));
    EXPECT_NO_THROW(AgentPathPolicy::validateOutput((root / "deeper" / "a.wav").string(), "wav", root));
    // A sibling whose name merely starts with the folder's name is outside.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput((dir / "inside-not" / "a.wav").string(), "wav", root); }),
              Kind::notWritable);
    // So is a folder reached through a link inside.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput((root / "escape" / "a.wav").string(), "wav", root); }),
              Kind::notWritable);
    // The ".." resolves to the parent of the root, so the path is judged by where it ends up, not
    // by its leading text.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateOutput((root / ".." / "a.wav").string(), "wav", root); }),
              Kind::notWritable);
}

TEST(AgentPathPolicyTest, InputChecks) {
    testing::TempDir dir;
    const std::string base = dir.path().string();
    const std::set<std::string> midi{"mid", "midi"};
    writeBytes(dir / "a.MIDI", 100);
    writeBytes(dir / "b.wav", 10);
    writeBytes(dir / "noext", 10);
    fs::create_symlink(dir / "a.MIDI", dir / "link.mid");
    fs::create_directory(dir / "dir.mid");
    ASSERT_EQ(::mkfifo((dir / "pipe.mid").c_str(), 0600), 0);

    // The limit is inclusive: 100 bytes pass at 100 and fail at 99. The set holds lower-case
    // names, yet "MIDI" matches.
    EXPECT_EQ(AgentPathPolicy::validateInput(base + "/a.MIDI", midi, 100),
              (AgentValidatedPath{base + "/a.MIDI", 100, true}));
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput(base + "/a.MIDI", midi, 99); }), Kind::tooLarge);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput(base + "/gone.mid", midi, 100); }), Kind::notFound);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput(base + "/link.mid", midi, 100); }), Kind::symbolicLink);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput(base + "/dir.mid", midi, 100); }), Kind::notRegularFile);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput(base + "/pipe.mid", midi, 100); }), Kind::notRegularFile);
    // The path has no extension either, so this result also shows that the file type is checked
    // before the extension.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput("/dev/zero", midi, 100); }), Kind::notRegularFile);
    // Compares the whole error, because the rejected extension it carries is later shown to the
    // agent; kindOf would drop it.
    try {
        AgentPathPolicy::validateInput(base + "/b.wav", midi, 100);
        ADD_FAILURE();
    } catch (const AgentPathError& error) {
        EXPECT_EQ(error, AgentPathError(Kind::unsupportedExtension, "wav"));
    }
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput(base + "/noext", midi, 100); }), Kind::unsupportedExtension);
    // Extension check before the size check.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateInput(base + "/b.wav", midi, 1); }), Kind::unsupportedExtension);
}

TEST(AgentPathPolicyTest, ReadInputNeverFollowsALinkAndStaysBounded) {
    testing::TempDir dir;
    writeBytes(dir / "a.mid", 50);
    EXPECT_EQ(AgentPathPolicy::readInput(dir / "a.mid", 50).size(), 50u);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::readInput(dir / "a.mid", 49); }), Kind::tooLarge);
    // Swapped for a link after the check: the read refuses it.
    writeBytes(dir / "secret", 5);
    fs::remove(dir / "a.mid");
    // The link's target is a regular file of 5 bytes, well under the limit, so only the link can
    // cause the refusal.
    fs::create_symlink(dir / "secret", dir / "a.mid");
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::readInput(dir / "a.mid", 50); }), Kind::symbolicLink);
    // Swapped for a FIFO: refused without blocking.
    fs::remove(dir / "a.mid");
    // Nothing ever opens the other end, so a plain blocking open for reading would hang the test
    // here.
    ASSERT_EQ(::mkfifo((dir / "a.mid").c_str(), 0600), 0);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::readInput(dir / "a.mid", 50); }), Kind::notRegularFile);
    fs::remove(dir / "a.mid");
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::readInput(dir / "a.mid", 50); }), Kind::notFound);
}

TEST(AgentPathPolicyTest, DirectoryChecks) {
    testing::TempDir dir;
    const std::string base = dir.path().string();
    writeBytes(dir / "file", 1);
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");

    // The trailing slash is dropped from the result. The second argument decides whether a missing
    // folder is created.
    EXPECT_EQ(AgentPathPolicy::validateDirectory(base + "/real/", false), base + "/real");
    EXPECT_EQ(AgentPathPolicy::validateDirectory(base + "/new", true), base + "/new");
    EXPECT_TRUE(fs::is_directory(dir / "new"));
    // Only the last component may be created; the check below confirms that a missing parent is
    // not made along the way.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateDirectory(base + "/no/new", true); }), Kind::parentMissing);
    EXPECT_FALSE(fs::exists(dir / "no"));
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateDirectory(base + "/absent", false); }), Kind::notFound);
    EXPECT_FALSE(fs::exists(dir / "absent"));
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateDirectory(base + "/link", true); }), Kind::symbolicLink);
    // The same Kind that rejects a folder as a file also rejects a file as a folder.
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateDirectory(base + "/file", true); }), Kind::notRegularFile);
    EXPECT_EQ(kindOf([&] { AgentPathPolicy::validateDirectory("/", true); }), Kind::empty);
}

TEST(AgentPathPolicyTest, ErrorsAsTheAgentSeesThem) {
    // The leading space shows that messages quote the path as received, not a trimmed form. The
    // path is also relative, yet each case reports the Kind it was given: pathError translates the
    // exception and does not judge the path again.
    const std::string path = " rel/x.mid";
    const struct {
        AgentPathError error;
        AgentAPIErrorCode code;
        std::string message;
    } cases[] = {
        {AgentPathError(Kind::unsupportedExtension, "wav"), AgentAPIErrorCode::invalidPath,
         "Unsupported file extension 'wav' for ' rel/x.mid'."},
        {AgentPathError(Kind::tooLarge, {}, 16777216), AgentAPIErrorCode::fileTooLarge,
         "File exceeds the 16777216-byte limit for this operation."},
        {AgentPathError(Kind::notAbsolute), AgentAPIErrorCode::invalidPath, "Path must be absolute: ' rel/x.mid'."},
        {AgentPathError(Kind::empty), AgentAPIErrorCode::invalidPath, "Path is empty."},
        {AgentPathError(Kind::notFound), AgentAPIErrorCode::notFound, "File not found: ' rel/x.mid'."},
        {AgentPathError(Kind::notRegularFile), AgentAPIErrorCode::invalidPath, "Not a regular file: ' rel/x.mid'."},
        {AgentPathError(Kind::symbolicLink), AgentAPIErrorCode::invalidPath,
         "Symbolic links are not accepted: ' rel/x.mid'."},
        {AgentPathError(Kind::parentMissing), AgentAPIErrorCode::invalidPath,
         "Parent directory does not exist: ' rel/x.mid'."},
        {AgentPathError(Kind::notWritable), AgentAPIErrorCode::invalidPath, "Directory is not writable: ' rel/x.mid'."},
    };
    for (const auto& c : cases) {
        const auto error = AgentCommandExecutor::pathError(c.error, path);
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.message(), c.message);
    }
    const auto tooLarge = AgentCommandExecutor::pathError(AgentPathError(Kind::tooLarge, {}, 5), path);
    // Stops the test on a null entry, since the next line dereferences it. The limit is thus
    // available as a number as well as inside the message.
    ASSERT_NE(tooLarge.data()["limit_bytes"], nullptr);
    EXPECT_EQ(tooLarge.data()["limit_bytes"]->intValue(), 5);
    // An exception that is not an AgentPathError becomes ioFailure, with its own text appended
    // after the path.
    const auto other = AgentCommandExecutor::pathError(std::runtime_error("boom"), path);
    EXPECT_EQ(other.code(), AgentAPIErrorCode::ioFailure);
    EXPECT_EQ(other.message(), "Invalid path ' rel/x.mid': boom");
}

}  // namespace
}  // namespace qarn
