/*
 * Checks how a file named by an absolute path is read for the AI tools: which paths are refused,
 * how many bytes are kept, when content counts as binary and what message comes out. The reads run
 * against files, links and pipes made in a temporary folder, under a guard the test supplies, and
 * give text, binary or a failure. Rendering is a separate step that turns this outcome into the
 * final string, so a case compares whichever of the two it is about. The last test uses the entry
 * point that takes no guard and therefore needs the application paths reset first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ai/tools/ExternalFileService.h"
#include "foundation/AppPaths.h"
#include "support/FileText.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Service = ExternalFileService;

// A home folder and an application-support root inside the test's folder, with the system's
// own refused roots.
struct FileFixture {
    testing::TempDir dir;
    Service::Guard guard;

    FileFixture() {
        fs::create_directories(dir / "home");
        fs::create_directories(dir / "support");
        guard.home = dir / "home";
        // The two folders are siblings, so a refusal in one cannot come from the rule for the
        // other.
        guard.refusedRoots = {dir / "support", "/proc", "/sys", "/dev", "/run"};
    }
    // Writes below the test's folder but outside "home" and "support", so the guard refuses such a
    // file only for what its path holds. Names may contain folders that nothing else creates, so
    // writeText has to make the parents.
    std::string file(const std::string& name, std::string_view bytes) const {
        testing::writeText(dir / name, bytes);
        return (dir / name).string();
    }
    Service::ReadOutcome read(const std::string& path, std::optional<int64_t> maxBytes = std::nullopt) const {
        return Service::read(path, maxBytes, guard);
    }
    // The request goes to both steps: a Text outcome holds the content, a cut flag and the whole
    // file's size, but not the limit, which the truncation notice has to name.
    std::string text(const std::string& path, std::optional<int64_t> maxBytes = std::nullopt) const {
        return Service::render(read(path, maxBytes), maxBytes);
    }
};

TEST(ExternalFileService, EffectiveLimit) {
    // A request is clamped to 1024 through 1048576 and an absent one becomes 262144: 100 rises to
    // 1024, 300000 passes unchanged. Zero and negative requests get the minimum, not the default.
    const std::vector<std::pair<std::optional<int64_t>, int64_t>> cases = {
        {std::nullopt, 262144}, {100, 1024},       {5000000, 1048576},   {0, 1024},       {-7, 1024}, {1024, 1024},
        {1048576, 1048576},     {INT64_MIN, 1024}, {INT64_MAX, 1048576}, {300000, 300000}};
    for (const auto& [request, limit] : cases)
        EXPECT_EQ(Service::effectiveLimit(request), limit) << (request ? std::to_string(*request) : "absent");
}

TEST(ExternalFileService, TheLimitCutsOnlyWhatLiesBeyondIt) {
    FileFixture f;
    const std::string exact = f.file("exact.txt", std::string(1024, 'a'));
    EXPECT_EQ(f.read(exact, 1024), Service::ReadOutcome(Service::Text{std::string(1024, 'a'), false, 1024}));
    EXPECT_EQ(f.text(exact, 1024), std::string(1024, 'a'));

    const std::string over = f.file("over.txt", std::string(1025, 'b'));
    EXPECT_EQ(f.read(over, 1024), Service::ReadOutcome(Service::Text{std::string(1024, 'b'), true, 1025}));
    // The request of 100 is raised to 1024, so 1024 bytes come back and the notice names 1024, the
    // limit applied, not the one asked for.
    EXPECT_EQ(f.text(over, 100), std::string(1024, 'b') + "\n\n[注意：文件超限，已截断至 1024 字节]");

    // Without a limit the default applies.
    const std::string byDefault = f.file("default.txt", std::string(262145, 'c'));
    EXPECT_EQ(f.read(byDefault), Service::ReadOutcome(Service::Text{std::string(262144, 'c'), true, 262145}));
    const std::string atDefault = f.file("at.txt", std::string(262144, 'c'));
    EXPECT_EQ(f.read(atDefault), Service::ReadOutcome(Service::Text{std::string(262144, 'c'), false, 262144}));

    // Never more than the hard cap, whatever is asked.
    const std::string large = f.file("large.txt", std::string(2 * 1048576, 'd'));
    // The file has 2097152 bytes, fewer than the 5000000 requested, so only the cap can cause this
    // cut.
    EXPECT_EQ(f.text(large, 5000000), std::string(1048576, 'd') + "\n\n[注意：文件超限，已截断至 1048576 字节]");
}

TEST(ExternalFileService, ACutInsideACharacterLosesOnlyThatCharacter) {
    FileFixture f;
    // 1022 letters and a three-byte character: the limit keeps two of its bytes.
    const std::string path = f.file("cut.txt", std::string(1022, 'a') + "中文");
    // The decoder drops the two leftover bytes, leaving 1022. The size is still that of the whole
    // file: 1022 letters plus two characters of three bytes make 1028.
    EXPECT_EQ(f.read(path, 1024), Service::ReadOutcome(Service::Text{std::string(1022, 'a'), true, 1028}));
}

TEST(ExternalFileService, TolerantDecode) {
    // Up to three bytes are dropped from the end until the rest is valid UTF-8, since a cut
    // character leaves at most three. "ab\xC3(" loses two bytes and gives "ab"; four bad bytes
    // leave one behind and give no value. Empty input is valid as it stands, but a non-empty input
    // must not shrink to nothing. The "\xFF" literal is split because the letters after it would
    // be read as hex digits.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},
        {"plain", std::string("plain")},
        {"a\xF0\x9F\x98", std::string("a")},  // three bytes of a four-byte character dropped
        {"a\xE4\xB8", std::string("a")},
        {"\xF0\x9F\x98", std::nullopt},  // nothing would be left
        {"\xFF"
         "abcd",
         std::nullopt},                       // not at the end
        {"ab\xC3(", std::string("ab")},       // the bad byte lies within the last three
        {"a\xFF\xFF\xFF\xFF", std::nullopt},  // more than three bad bytes at the end
    };
    for (const auto& [bytes, expected] : cases)
        EXPECT_EQ(Service::decodeUTF8TolerantTruncation(bytes), expected) << ::testing::PrintToString(bytes);
}

TEST(ExternalFileService, BinaryFilesAreNamedByTheirExtension) {
    FileFixture f;
    // The explicit length keeps the bytes after the NUL, where a plain C string would end. These
    // five bytes are valid UTF-8, so it is the NUL that makes the file binary, and the type still
    // comes from the extension.
    const std::string nul = f.file("notes.txt", std::string("ab\0cd", 5));
    EXPECT_EQ(f.read(nul), Service::ReadOutcome(Service::Binary{"text/plain", 5}));
    EXPECT_EQ(f.text(nul), "二进制文件（text/plain，5 bytes），不支持直接读取");

    // The invalid bytes lie further from the end than the three the decoder may drop, so this
    // cannot pass as a truncated text.
    const std::string pdfBytes = "%PDF\xFF\xFE\xFD\xFC\x80 binary";
    const std::string pdf = f.file("FILE.PDF", pdfBytes);
    EXPECT_EQ(f.text(pdf),
              "二进制文件（application/pdf，" + std::to_string(pdfBytes.size()) + " bytes），不支持直接读取");
    const std::string bare = f.file("blob", "\x80\x81\x82\x83\x84");
    EXPECT_EQ(f.read(bare), Service::ReadOutcome(Service::Binary{"application/octet-stream", 5}));

    // Extensions are given without their dot and match in either case. An empty or unlisted one
    // falls back to the general binary type.
    const std::vector<std::pair<std::string, std::string>> table = {{"md", "text/plain"},
                                                                    {"LRC", "text/plain"},
                                                                    {"mid", "audio/midi"},
                                                                    {"MIDI", "audio/midi"},
                                                                    {"wav", "audio/wav"},
                                                                    {"mp3", "audio/mpeg"},
                                                                    {"m4a", "audio/mp4"},
                                                                    {"aac", "audio/mp4"},
                                                                    {"flac", "audio/flac"},
                                                                    {"zip", "application/zip"},
                                                                    {"", "application/octet-stream"},
                                                                    {"docx", "application/octet-stream"}};
    for (const auto& [extension, mime] : table) EXPECT_EQ(Service::mime(extension), mime) << extension;
}

TEST(ExternalFileService, EmptyFileIsEmptyText) {
    FileFixture f;
    const std::string path = f.file("empty.md", "");
    // No bytes is a valid text, not a binary file, and nothing is marked as cut.
    EXPECT_EQ(f.read(path), Service::ReadOutcome(Service::Text{"", false, 0}));
    EXPECT_EQ(f.text(path), "");
}

TEST(ExternalFileService, RefusalsInTheirOrder) {
    FileFixture f;
    fs::create_directories(f.dir / "folder");
    const std::string missing = (f.dir / "missing.txt").string();
    // A "~" is not expanded, so such a path counts as relative. The cache rule looks for a piece
    // of text, not whole folder names: "my.appdata/attachmentsX" matches too, and a backslash
    // counts as a slash.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "错误：缺少 path"},
        {"notes.txt", "错误：路径必须是绝对路径"},
        {"~/notes.txt", "错误：路径必须是绝对路径"},
        // Refused before the file system is asked: none of these exists.
        {"/nowhere/my.appdata/attachmentsX/a.txt", "错误：禁止读取附件缓存目录"},
        {"/nowhere/.appdata\\attachments/a.txt", "错误：禁止读取附件缓存目录"},
        {missing, "错误：文件不存在：" + missing},
        {(f.dir / "folder").string(), "错误：路径是目录不是文件"},
        {(f.dir / "folder").string() + "/", "错误：路径是目录不是文件"},
    };
    for (const auto& [path, text] : cases) EXPECT_EQ(f.text(path), text) << path;
}

TEST(ExternalFileService, LinksAndDotsCannotReachTheAttachmentCache) {
    FileFixture f;
    const std::string secret = f.file("project/.appdata/attachments/secret.txt", "secret");
    fs::create_symlink(secret, f.dir / "link.txt");
    // Through this link the path reads "data/attachments/secret.txt", which does not contain the
    // refused text. Only the resolved path shows where it leads.
    fs::create_symlink(f.dir / "project" / ".appdata", f.dir / "data");
    // The folder "x" has to exist for "x/.." to resolve. It also separates ".appdata" from
    // "attachments" in the path as written.
    fs::create_directories(f.dir / "project" / ".appdata" / "x");
    for (const fs::path& path : {f.dir / "link.txt", f.dir / "data" / "attachments" / "secret.txt",
                                 f.dir / "project" / ".appdata" / "x" / ".." / "attachments" / "secret.txt"}) {
        EXPECT_EQ(f.text(path.string()), "错误：禁止读取附件缓存目录") << path;
    }
    // Elsewhere in the application-data folder reads as any file.
    const std::string state = f.file("project/.appdata/state.txt", "state");
    EXPECT_EQ(f.text(state), "state");
}

TEST(ExternalFileService, PrivatePlacesAreRefused) {
    FileFixture f;
    testing::writeText(f.dir / "home" / ".ssh" / "id_ed25519", "key");
    // A hidden file directly in the home folder is refused just like the contents of a hidden
    // folder there.
    testing::writeText(f.dir / "home" / ".qarn-mcp-token", "qrn_x");
    testing::writeText(f.dir / "home" / ".config" / "tool" / "a.json", "{}");
    testing::writeText(f.dir / "support" / "settings.json", "{}");
    testing::writeText(f.dir / "home" / "notes.txt", "notes");
    testing::writeText(f.dir / "home" / "docs" / ".plan.txt", "plan");
    // The link has a visible name, so its refusal must come from the target it resolves to.
    fs::create_symlink(f.dir / "home" / ".ssh" / "id_ed25519", f.dir / "home" / "key.txt");

    const std::string refused = "错误：禁止读取该路径";
    for (const fs::path& path : {f.dir / "home" / ".ssh" / "id_ed25519", f.dir / "home" / ".qarn-mcp-token",
                                 f.dir / "home" / ".config" / "tool" / "a.json", f.dir / "support" / "settings.json",
                                 f.dir / "home" / ".." / "support" / "settings.json", f.dir / "home" / "key.txt",
                                 fs::path("/proc/self/environ"), fs::path("/proc/self/status")})
        EXPECT_EQ(f.text(path.string()), refused) << path;
    // The rest of the home folder stays readable, hidden entries further down too.
    EXPECT_EQ(f.text((f.dir / "home" / "notes.txt").string()), "notes");
    EXPECT_EQ(f.text((f.dir / "home" / "docs" / ".plan.txt").string()), "plan");
}

TEST(ExternalFileService, DevicesAndPipesNeverStallTheTurn) {
    FileFixture f;
    const fs::path fifo = f.dir / "pipe.txt";
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // A read that opened it that way would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(f.text(fifo.string()), "错误：路径不是普通文件");
    // Not even a link outside /dev leads to a device.
    fs::create_symlink("/dev/tty", f.dir / "tty.txt");
    // The message is the one for refused places, not the one for special files, so the place is
    // checked before the kind.
    for (const std::string& path : {std::string("/dev/tty"), (f.dir / "tty.txt").string(), std::string("/dev/zero")})
        EXPECT_EQ(f.text(path), "错误：禁止读取该路径") << path;
    // A FIFO outside the guard's roots is refused by its kind all the same.
    Service::Guard open;
    const Service::ReadOutcome outcome = Service::read(fifo.string(), std::nullopt, open);
    // The outcome holds the bare reason; the "错误：" prefix seen in the other checks is added by
    // rendering.
    EXPECT_EQ(outcome, Service::ReadOutcome(Service::Failed{"路径不是普通文件"}));
}

TEST(ExternalFileService, AnUnreadableFileCannotBeOpened) {
    // Permission bits do not stop root, so the check below holds only for an ordinary user. When
    // the helper returns true, the body is skipped in this process.
    if (testing::rerunAsOrdinaryUser()) return;
    FileFixture f;
    const std::string path = f.file("locked.txt", "locked");
    fs::permissions(path, fs::perms::none);
    EXPECT_EQ(f.text(path), "错误：无法打开文件（权限不足？）");
}

TEST(ExternalFileService, TheToolGuardsTheApplicationSupportRoot) {
    testing::TempDir home(true);
    // The folder has to be set up before this reset, so that the paths looked up afterwards lead
    // to it.
    AppPaths::resetForTesting();
    testing::writeText(home / "settings.json", "{\"secret\": 1}");
    testing::writeText(home / "AISkills" / "user_skills.json", "{}");
    EXPECT_EQ(Service::readExternalFile((home / "settings.json").string(), std::nullopt), "错误：禁止读取该路径");
    EXPECT_EQ(Service::readExternalFile((home / "AISkills" / "user_skills.json").string(), std::nullopt),
              "错误：禁止读取该路径");
    EXPECT_EQ(Service::readExternalFile("/proc/version", std::nullopt), "错误：禁止读取该路径");
    const Service::Guard guard = Service::Guard::current();
    // The search compares paths exactly, so the guard must hold the root in the same spelling as
    // the test's folder.
    EXPECT_NE(std::find(guard.refusedRoots.begin(), guard.refusedRoots.end(), home.path()), guard.refusedRoots.end());
    // Resets again so that later tests in this process do not keep paths into a folder that is
    // about to go.
    AppPaths::resetForTesting();
}

}  // namespace
}  // namespace qarn
