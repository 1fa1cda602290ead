/*
 * These tests follow a template package from its bytes to an installed project folder. The
 * validator lists what is wrong with an archive: paths, bundled sounds, the project document and
 * its assets. The installer refuses a package with such issues, puts a good one below DemoProjects
 * and records its revision in a separate stamp, which later decides whether there is anything to
 * do. For a content item it first fetches the bytes through a function passed in and compares size
 * and digest. The packages are built in memory or, for hostile entry names, by Python.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "content/RemoteTemplateInstaller.h"
#include "content/TemplatePackageValidator.h"
#include "model/document/Arrangement.h"
#include "platform/Files.h"
#include "platform/SHA256.h"
#include "storage/ContentPaths.h"
#include "storage/ProjectDocument.h"
#include "storage/ZipArchive.h"
#include "support/FileText.h"
#include "support/PythonPeer.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::readText;
using testing::TempDir;
using testing::writeText;
using Installer = RemoteTemplateInstaller::InstallError;

// The version can be set apart from the current one, which lets a test build a document that this
// program is too old to read.
std::string documentJSON(std::vector<Track> tracks = {}, int64_t version = ProjectDocument::currentVersion) {
    Arrangement arrangement("Template", std::move(tracks));
    return ProjectDocument::Snapshot(version, arrangement).toJson().dump();
}

// Entries are written in the order given, and the validator tests count on that order in the
// reported issues.
std::string package(std::vector<ZipArchive::Entry> entries) { return ZipArchive::writeData(entries); }

std::vector<std::string> messages(const std::vector<TemplatePackageValidator::Issue>& issues) {
    std::vector<std::string> out;
    for (const auto& issue : issues) out.push_back(issue.message);
    return out;
}

// The same file is overwritten on each call. The "t" is the template id that shows up in the
// messages, and "gm-0" is the one sound allowed unless a test passes its own set.
std::vector<std::string> validateBytes(const TempDir& dir, const std::string& bytes,
                                       const std::set<std::string>& sounds = {"gm-0"}) {
    writeText(dir / "p.qarnzip", bytes);
    return messages(TemplatePackageValidator::validate(dir / "p.qarnzip", "t", sounds));
}

TEST(TemplatePackageValidatorTest, ReportsPathsSoundsAndTheDocumentInArchiveOrder) {
    TempDir dir;
    // A private temp folder, so tests running beside this one cannot leave folders in it.
    const fs::path temp = dir.path() / "tmp";
    fs::create_directories(temp);
    // This has to be set before the first validation, since the standard library looks up TMPDIR
    // when the temporary path is asked for.
    testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
    const std::string doc = documentJSON();
    struct Case {
        std::string bytes;
        std::vector<std::string> expected;
    };
    // Issues come in archive order, and a missing document is reported last. One entry can raise
    // two: "sounds/../a" is both an unsafe path and a bundled sound. Two dots are refused even
    // inside a name such as "take..1.wav". The document must be named exactly arrangement.json and
    // lie at the top level, so neither "Arrangement.json" nor "project/arrangement.json" counts.
    const std::vector<Case> cases = {
        {"not a zip", {}},
        {package({}), {"模板包缺 arrangement.json（t）"}},
        {package({{"sounds/a.sfz", "x"}, {"../x", "y"}}),
         {"模板包含用户音色随包（t）：sounds/a.sfz（官方模板只允许官方音色）", "模板包含不安全路径（t）：../x",
          "模板包缺 arrangement.json（t）"}},
        {package({{"arrangement.json", doc}, {"sounds/../a", "x"}}),
         {"模板包含不安全路径（t）：sounds/../a", "模板包含用户音色随包（t）：sounds/../a（官方模板只允许官方音色）"}},
        {package({{"arrangement.json", doc}, {"assets/take..1.wav", "x"}, {"a:b", "x"}, {"a\\b", "x"}}),
         {"模板包含不安全路径（t）：assets/take..1.wav", "模板包含不安全路径（t）：a:b",
          "模板包含不安全路径（t）：a\\b"}},
        {package({{"Arrangement.json", doc}, {"project/arrangement.json", doc}}), {"模板包缺 arrangement.json（t）"}},
        {package({{"arrangement.json", doc}}), {}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auto found = validateBytes(dir, cases[i].bytes);
        // The unreadable archive must stay first in the table: its message ends in a variable
        // reason, so it is matched by prefix and its expected list is left empty.
        if (i == 0) {
            ASSERT_EQ(found.size(), 1u);
            EXPECT_EQ(found[0].rfind("模板包不可读（t）：", 0), 0u) << found[0];
            continue;
        }
        EXPECT_EQ(found, cases[i].expected) << "case " << i;
    }
    // No temporary folder stays behind.
    ASSERT_EQ(fs::temp_directory_path(), temp);
    // The assertion above guards this check: if the redirection had not worked, an empty private
    // folder would prove nothing.
    EXPECT_TRUE(fs::is_empty(temp));
}

// A single arrangement triggers each sound and asset message once. Two of its three sounds are
// refused. One clip points to a file outside the project, one to a registered asset whose file is
// not packed, and the vocal render to an asset that has no registration.
TEST(TemplatePackageValidatorTest, JudgesSoundsAndAssets) {
    TempDir dir;
    std::vector<Track> tracks;
    tracks.emplace_back("ext:synth");
    tracks.emplace_back("user-sound");
    tracks.emplace_back("gm-0");
    tracks[2].vocalRender = ClipAssetRef::project("ASSET-VOCAL");
    Arrangement arrangement("Template", tracks);
    AudioTrackItem audio;
    audio.clips.emplace_back(ClipAssetRef::external("/home/me/take.wav"), 0.0, 1.0);
    audio.clips.emplace_back(ClipAssetRef::project("ASSET-REG"), 0.0, 1.0);
    // Two empty audio tracks come first, so the "audio3" in the messages shows that tracks are
    // counted from one.
    arrangement.audioTracks = {AudioTrackItem(), AudioTrackItem(), audio};
    const std::string doc = ProjectDocument::Snapshot(1, arrangement).toJson().dump();
    // ASSET-REG is registered here as reg.wav, but no such file is packed. That makes it a missing
    // file and not a missing registration, unlike ASSET-VOCAL.
    const Json manifest = Json::array(
        {AssetRepository::Entry("ASSET-REG", std::string(64, 'a'), "take", AssetRepository::Kind::audio, 1, "reg.wav")
             .toJson()});
    // "ext:synth" is put on the allowed list on purpose: an external plug-in sound is refused even
    // then.
    auto found = validateBytes(dir, package({{"arrangement.json", doc}, {"assets/manifest.json", manifest.dump()}}),
                               {"gm-0", "ext:synth"});
    EXPECT_EQ(found, (std::vector<std::string>{
                         "模板含外部插件音色（t）：ext:synth",
                         "模板含不可分发/未知音色（t）：user-sound",
                         "模板音频未收编（t/audio3）：/home/me/take.wav",
                         "模板音频未随包（t/audio3）：assets/reg.wav",
                         "模板音频缺资产登记（t/vocalRender）：ASSET-VOCAL",
                     }));
    // A newer project version is a schema issue and nothing else.
    auto newer = validateBytes(dir, package({{"arrangement.json", documentJSON(tracks, 2)}}));
    // The tracks still contain the two refused sounds. A single issue therefore shows that
    // checking stops once the document cannot be read.
    ASSERT_EQ(newer.size(), 1u);
    EXPECT_EQ(newer[0].rfind("模板工程 schema 不可读（t）：", 0), 0u) << newer[0];
}

// The bytes "x" are no archive, so getting the name or revision error shows that both are checked
// before the package is opened. A name has to be a single visible folder level.
TEST(RemoteTemplateInstallerTest, RefusesBadNamesAndRevisions) {
    TempDir dir;
    for (const std::string name : {"", ".", "..", ".hidden", "a/b", "a\\b", "a:b"}) {
        try {
            RemoteTemplateInstaller::install("x", name, 1, dir.path());
            ADD_FAILURE() << name;
        } catch (const Installer& error) {
            EXPECT_EQ(error, Installer::invalid("模板 id 非法（单层目录名）：" + name));
        }
    }
    try {
        RemoteTemplateInstaller::install("x", "pop", 0, dir.path());
        ADD_FAILURE();
    } catch (const Installer& error) {
        EXPECT_EQ(error.errorDescription(), "模板 revision 必须 ≥1（实得 0）");
    }
}

TEST(RemoteTemplateInstallerTest, InstallsStampsKeepsAndReplaces) {
    TempDir dir;
    const auto root = std::optional<fs::path>(dir.path());
    const std::string v1 = package({{"arrangement.json", documentJSON()}, {"assets/a.txt", "one"}});
    const fs::path target = RemoteTemplateInstaller::install(v1, "pop", 3, root);
    EXPECT_EQ(target, dir.path() / "DemoProjects" / "pop");
    EXPECT_EQ(readText(target / "assets" / "a.txt"), "one");
    // The stamp lies in DemoProjects/.remote and not in the project folder, and holds the revision
    // as plain text.
    EXPECT_EQ(readText(ContentPaths::remoteVersionStampURL("pop", root)), "3");
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("pop", root), 3);

    // Up to date: not even read.
    EXPECT_EQ(RemoteTemplateInstaller::install("not a zip", "pop", 3, root), target);
    // An older revision is treated like the current one: the call returns the installed folder and
    // does not downgrade it.
    EXPECT_EQ(RemoteTemplateInstaller::install("not a zip", "pop", 2, root), target);
    const std::string v4 = package({{"arrangement.json", documentJSON()}, {"assets/a.txt", "four"}});
    RemoteTemplateInstaller::install(v4, "pop", 4, root);
    EXPECT_EQ(readText(target / "assets" / "a.txt"), "four");
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("pop", root), 4);

    // A rejected package leaves the installation, and nothing else, behind.
    try {
        // The package has a newer revision and a valid document, and just the bundled sound is
        // wrong. The refusal must come before the old folder or its stamp is touched, which the
        // checks after it confirm.
        RemoteTemplateInstaller::install(package({{"arrangement.json", documentJSON()}, {"sounds/x", "x"}}), "pop", 5,
                                         root);
        ADD_FAILURE();
    } catch (const Installer& error) {
        EXPECT_EQ(error.kind(), Installer::Case::rejected);
        EXPECT_EQ(error.errorDescription(),
                  "模板包校验未过：\n· 模板包含用户音色随包（pop）：sounds/x（官方模板只允许官方音色）");
    }
    EXPECT_EQ(readText(target / "assets" / "a.txt"), "four");
    EXPECT_EQ(RemoteTemplateInstaller::installedRevision("pop", root), 4);
    std::vector<std::string> names;
    // Listing the whole folder would also reveal a half-finished copy left beside the
    // installation.
    for (const auto& entry : fs::directory_iterator(dir.path() / "DemoProjects")) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".remote", "pop"}));

    // A folder that lost its document is installed again.
    fs::remove(target / "arrangement.json");
    // The stamp still says 4, and revision 3 would normally be ignored. Without arrangement.json
    // the folder does not count as installed, so the older package goes in.
    RemoteTemplateInstaller::install(v1, "pop", 3, root);
    EXPECT_EQ(readText(target / "assets" / "a.txt"), "one");
}

TEST(RemoteTemplateInstallerTest, ReadsListsAndRemovesStamps) {
    TempDir dir;
    const auto root = std::optional<fs::path>(dir.path());
    // Nothing is installed in this test, so the stamp folder is made by hand before stamps are
    // written into it.
    fs::create_directories(dir.path() / "DemoProjects" / ".remote");
    fs::create_directories(dir.path() / "DemoProjects" / "mine");
    // White space around the number and a plus sign are accepted. Trailing letters, or a number
    // too large for 64 bits, give no revision instead of a partial or clamped one.
    const std::vector<std::pair<std::string, std::optional<int64_t>>> stamps = {
        {" 7\n", 7}, {"7a", std::nullopt}, {"", std::nullopt}, {"+3", 3}, {"99999999999999999999", std::nullopt}};
    for (size_t i = 0; i < stamps.size(); ++i) {
        writeText(ContentPaths::remoteVersionStampURL("s" + std::to_string(i), root), stamps[i].first);
        EXPECT_EQ(RemoteTemplateInstaller::installedRevision("s" + std::to_string(i), root), stamps[i].second) << i;
    }
    writeText(ContentPaths::remoteVersionStampURL(".DS_Store", root), "1");
    // The listing goes by file name and does not parse the contents, so s1, s2 and s4 appear
    // although their revision cannot be read. Names starting with a dot are left out.
    EXPECT_EQ(RemoteTemplateInstaller::installedEntryIDs(root),
              (std::vector<std::string>{"s0", "s1", "s2", "s3", "s4"}));
    // A folder without a stamp is not ours.
    RemoteTemplateInstaller::removeInstalled("mine", root);
    EXPECT_TRUE(fs::exists(dir.path() / "DemoProjects" / "mine"));
    // s0 has a stamp but no project folder; removal still has to clear the stamp.
    RemoteTemplateInstaller::removeInstalled("s0", root);
    EXPECT_FALSE(fs::exists(ContentPaths::remoteVersionStampURL("s0", root)));
}

TEST(RemoteTemplateInstallerTest, InstallsAnItemAfterCheckingSizeAndDigest) {
    TempDir dir;
    const auto root = std::optional<fs::path>(dir.path());
    const std::string bytes = package({{"arrangement.json", documentJSON()}});
    const std::string digest = SHA256::hashHex(bytes);
    // The fake download stands in for the network and checks the 120 second timeout on each call.
    // The inner function copies the body, because it outlives the parameter it was made from.
    auto fetchReturning = [](std::string body) {
        return [body](const OfficialContentHTTPRequest& request) {
            EXPECT_EQ(request.timeout, 120);
            OfficialContentHTTPResponse response;
            response.status = 200;
            response.body = body;
            return response;
        };
    };
    // The items differ in id, digest and size and share revision 2. The address is never
    // contacted, since the fake download answers.
    auto item = [&](std::string id, std::optional<std::string> sha, int64_t size) {
        return OfficialContentItem(std::move(id), OfficialContentKind::templateProject, 2, 1, false, std::nullopt,
                                   std::nullopt, std::nullopt, "http://127.0.0.1:1/t.qarnzip", std::move(sha), size);
    };
    // Returning "none" when nothing is thrown turns a missing error into a readable mismatch in
    // the comparison.
    auto failure = [&](const OfficialContentItem& it, std::string body) {
        try {
            RemoteTemplateInstaller::install(it, fetchReturning(std::move(body)), root);
        } catch (const Installer& error) {
            return error.errorDescription();
        }
        return std::string("none");
    };
    const auto size = static_cast<int64_t>(bytes.size());
    // Ten bytes against a declared twelve: the digest would not match either, so the message shows
    // that size is compared first. The name in it has lost both "official:" and "template-".
    EXPECT_EQ(failure(item("official:template-pop-ballad", digest, 12), std::string(10, 'x')),
              "模板大小失配（pop-ballad）：10 ≠ 12");
    // The comparison is exact: the right digest in capital letters is refused, since hashHex
    // yields small ones.
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(failure(item("official:pop-ballad", upper, size), bytes), "模板 sha256 失配（pop-ballad）");
    EXPECT_EQ(failure(item("official:pop-ballad", std::nullopt, size), bytes),
              "模板条目缺下载地址/校验信息：pop-ballad");

    // The same entry name results with or without "template-", so the next call finds this
    // installation under the shorter id.
    auto installed = RemoteTemplateInstaller::install(item("official:template-pop-ballad", digest, size),
                                                      fetchReturning(bytes), root);
    EXPECT_EQ(installed, dir.path() / "DemoProjects" / "pop-ballad");
    // Installed at that revision: nothing to do.
    EXPECT_FALSE(RemoteTemplateInstaller::install(item("official:pop-ballad", digest, size), fetchReturning(""), root));
    // Ids with another prefix, a capital letter or a dot are passed over with an empty result;
    // unlike a bad package, they do not throw.
    for (const std::string id : {"custom:x", "official:Pop", "official:a.b"}) {
        EXPECT_FALSE(RemoteTemplateInstaller::install(item(id, digest, size), fetchReturning(bytes), root)) << id;
    }
}

TEST(RemoteTemplateInstallerTest, PythonBuiltPackagesWithHostileNamesNeverWriteOutside) {
    TempDir dir;
    // The root sits one level below the temporary directory, so a file that climbs out of it can
    // still be found. From root/DemoProjects/evil, "../../escape.txt" would land in root.
    const auto root = std::optional<fs::path>(dir.path() / "root");
    writeText(dir / "doc.json", documentJSON());
    // Python writes the archive so that the reader faces a file made by another program. Names
    // after the first two arguments become extra entries, and the harmless package passes none.
    const std::string script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_STORED)\n"
        "z.writestr('arrangement.json', open(sys.argv[2]).read())\n"
        "z.writestr('assets/ok.txt', 'ok')\n"
        "for name in sys.argv[3:]: z.writestr(name, 'evil')\n"
        "z.close()\n";
    const fs::path python = testing::pythonWith("zipfile", "python3");
    ASSERT_EQ(testing::runProgram(
                  {python.string(), "-c", script, (dir / "safe.qarnzip").string(), (dir / "doc.json").string()}),
              0);
    ASSERT_EQ(testing::runProgram({python.string(), "-c", script, (dir / "evil.qarnzip").string(),
                                   (dir / "doc.json").string(), "../../escape.txt", "/abs.txt", "a\\..\\b.txt"}),
              0);
    // The digest agrees with sha256sum's.
    ASSERT_EQ(testing::runProgram({"/bin/sh", "-c", "sha256sum \"$0\" > \"$1\"", (dir / "safe.qarnzip").string(),
                                   (dir / "sum.txt").string()}),
              0);
    const std::string safe = readFile(dir / "safe.qarnzip");
    // sha256sum prints the 64 hex digits first and the file name after them, so the rest is cut
    // off.
    EXPECT_EQ(readText(dir / "sum.txt").substr(0, 64), SHA256::hashHex(safe));

    RemoteTemplateInstaller::install(safe, "safe", 1, root);
    EXPECT_EQ(readText(*root / "DemoProjects" / "safe" / "assets" / "ok.txt"), "ok");
    // The whole package is refused, not just the bad entries: its document and assets/ok.txt are
    // fine, yet no "evil" folder may exist afterwards.
    EXPECT_THROW(RemoteTemplateInstaller::install(readFile(dir / "evil.qarnzip"), "evil", 1, root), Installer);
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(*root / "escape.txt"));
    EXPECT_FALSE(fs::exists(*root / "DemoProjects" / "evil"));
}

}  // namespace
}  // namespace qarn
