/*
 * Pins down which paths belong to a project folder and what opening a project does to the files in
 * it. The first tests hand made-up paths and text to static ProjectDocument functions; the later
 * ones build a real folder in a TempDir. Most of those call recoverTmpIfNeeded, which moves a
 * left-over arrangement.json.tmp into place when there is no document and also sweeps temporary
 * files. Its return value reports only the move, so the sweep tests expect false and then look at
 * the disk. They save a project first, so that a document exists before stray files are planted.
 */
#include <gtest/gtest.h>

#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

TEST(ProjectDocumentPathsTest, FixedNamesInTheProjectRoot) {
    const fs::path root = "/p/Song";
    // The expected paths are spelled out in full because the recovery test below finds its
    // document through arrangementFileURL and would not notice a changed name.
    EXPECT_EQ(ProjectDocument::arrangementFileURL(root), fs::path("/p/Song/arrangement.json"));
    EXPECT_EQ(ProjectDocument::processedDirectory(root), fs::path("/p/Song/assets/processed"));
    EXPECT_EQ(ProjectDocument::recordingsDirectory(root), fs::path("/p/Song/assets/recordings"));
    EXPECT_EQ(ProjectDocument::takesDirectory(root), fs::path("/p/Song/takes"));
}

TEST(ProjectDocumentPathsTest, RecognisesTheLegacyAbsoluteFormat) {
    EXPECT_TRUE(ProjectDocument::isLegacyAbsoluteFormat(R"({"clips":[{"filePath":"/a.wav"}]})"));
    // The closing brace is absent, yet the text is recognised: the check does not depend on the
    // text parsing as JSON.
    EXPECT_TRUE(ProjectDocument::isLegacyAbsoluteFormat(R"({"vocalRenderPath":"/v.wav")"));
    // `filePath2` is a different key, and the last `filePath` is the tail of a value with no quote
    // directly before it, so neither counts as the legacy key.
    EXPECT_FALSE(ProjectDocument::isLegacyAbsoluteFormat(R"({"filePath2":1, "path":"my filePath"})"));
    // A byte that is invalid in UTF-8 makes the answer false, even though the legacy key follows
    // it.
    EXPECT_FALSE(ProjectDocument::isLegacyAbsoluteFormat("\xff{\"filePath\":1}"));
}

TEST(ProjectDocumentPathsTest, InsideAndRelativePaths) {
    struct Case {
        const char* url;
        const char* root;
        // Empty means the path is not strictly inside the root. The expected isInside result is
        // derived from this, so the two functions have to agree on each case.
        std::optional<std::string> relative;
    };
    // Dot segments are resolved before comparing, so `/p/Song/./assets/../assets/a.wav` gives
    // `assets/a.wav`, while `/p/Song/../Other/a.wav` ends up outside. The root itself is not
    // inside, with or without a trailing slash. Names are compared as whole components and with
    // case: `/p/SongX` shares a text prefix with `/p/Song` but is another folder.
    const std::vector<Case> cases = {
        {"/p/Song/assets/rec/a.wav", "/p/Song", "assets/rec/a.wav"},
        {"/p/Song/./assets/../assets/a.wav", "/p/Song/", "assets/a.wav"},
        {"/p/Song", "/p/Song", std::nullopt},
        {"/p/Song/", "/p/Song", std::nullopt},
        {"/p/Song 2/a.wav", "/p/Song", std::nullopt},
        {"/p/SongX/a.wav", "/p/Song", std::nullopt},
        {"/p/song/a.wav", "/p/Song", std::nullopt},
        {"/p/Song/../Other/a.wav", "/p/Song", std::nullopt},
        {"/p/a.wav", "/", "p/a.wav"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(ProjectDocument::relativeAssetPath(c.url, c.root), c.relative);
        EXPECT_EQ(ProjectDocument::isInside(c.url, c.root), c.relative.has_value());
    }
}

TEST(ProjectDocumentPathsTest, InsideDoesNotFollowSymbolicLinks) {
    testing::TempDir dir;
    fs::create_directories(dir / "root");
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", dir / "root" / "link");
    // Through the link this path leads into `outside`, but only its spelling counts. Nothing
    // creates `f`, so the path need not exist either.
    EXPECT_TRUE(ProjectDocument::isInside(dir / "root" / "link" / "f", dir / "root"));
    EXPECT_FALSE(ProjectDocument::isInside(dir / "outside" / "f", dir / "root"));
}

TEST(ProjectDocumentPathsTest, RecoveryMovesTheTemporaryDocumentOnlyWhenNoneExists) {
    testing::TempDir dir;
    const fs::path document = ProjectDocument::arrangementFileURL(dir.path());
    const fs::path recovery = dir / "arrangement.json.tmp";
    // With neither document nor recovery file there is nothing to move, and the call returns false
    // instead of failing.
    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(dir.path()));

    writeFileAtomically(recovery, "recovered");
    {
        testing::LogCapture log;
        EXPECT_TRUE(ProjectDocument::recoverTmpIfNeeded(dir.path()));
        // The whole list is compared, so a recovery logs exactly one message at info level.
        EXPECT_EQ(log.messages(LogLevel::info),
                  std::vector<std::string>{"[ProjectDocument] 崩溃恢复：arrangement.json.tmp → arrangement.json"});
    }
    EXPECT_EQ(readFile(document, 100), "recovered");
    EXPECT_FALSE(fs::exists(recovery));

    // Once a document exists it wins: the recovery file is neither applied nor deleted, and both
    // keep their contents.
    writeFileAtomically(recovery, "stale");
    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(dir.path()));
    EXPECT_EQ(readFile(document, 100), "recovered");
    EXPECT_EQ(readFile(recovery, 100), "stale");

    // The writer's own side files are never taken for the recovery file.
    fs::remove(document);
    // Both files have to go. A remaining document would give false whatever the side file is
    // called, and a remaining recovery file would give true.
    fs::remove(recovery);
    writeFileAtomically(dir / "arrangement.json.tmp-0A1B2C3D-0000-4000-8000-000000000000", "side");
    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(dir.path()));
    EXPECT_FALSE(fs::exists(document));
}

TEST(ProjectDocumentPathsTest, OpeningSweepsOnlyTheWritersOwnTemporaryFiles) {
    testing::TempDir dir;
    const fs::path root = dir / "Song";
    // These names are a dot, the target's name, another dot and six letters or digits:
    // `.arrangement.json.Ab12Cd` belongs to `arrangement.json`. The list covers the root, history,
    // assets, application data, thread and take folders.
    const std::vector<fs::path> swept = {
        root / ".arrangement.json.Ab12Cd",
        root / ".ai_history.json.000000",
        root / "history" / ".arrangement-2026-03-01T10-00-00.000Z.json.zzzzzz",
        root / "assets" / ".manifest.json.Q1w2E3",
        root / ".appdata" / ".session-state.json.AAAAAA",
        root / ".appdata" / "threads" / "t1" / ".state.json.a1b2c3",
        root / ".appdata" / "threads-archive" / ".migration.json.x9X9x9",
        root / "takes" / "T1" / ".arrangement.json.abcdef",
    };
    // Each name misses one condition of the sweep. The recovery file stays too, because the save
    // below provides a document.
    const std::vector<fs::path> kept = {
        root / "arrangement.json.tmp",
        root / ".arrangement.json.Ab12C",    // one character short
        root / ".arrangement.json.Ab12Cd7",  // one too many
        root / ".arrangement.json.Ab-2Cd",   // not a letter or digit
        root / "..Ab12Cd",                   // no target name
        root / "notes.Ab12Cd",               // not hidden
        root / ".hidden",
        root / "assets" / "sub" / ".a.wav.Ab12Cd",  // a folder no store writes in
        dir / ".outside.json.Ab12Cd",
    };
    // Saving comes before the planting, so the stray files are first met by recoverTmpIfNeeded and
    // not by the save.
    SoundLibraryStore library{dir / "sounds", OfficialSoundCatalog{}, false};
    ProjectDocument::save(Arrangement("Song"), root, library);
    for (const auto& file : swept) {
        fs::create_directories(file.parent_path());
        testing::writeText(file, "left by a killed save");
    }
    for (const auto& file : kept) {
        fs::create_directories(file.parent_path());
        testing::writeText(file, "keep");
    }
    // Only regular files: a folder and a link of that naming stay, and so does the link's target.
    fs::create_directories(root / ".folder.json.Ab12Cd" / "inside");
    // The link's target is also listed in `kept`, so the loop over that list proves that its
    // contents survived.
    fs::create_symlink(dir / ".outside.json.Ab12Cd", root / ".link.json.Ab12Cd");

    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(root));
    // symlink_status looks at the name itself without following links, so even a dangling link
    // would count as still present.
    for (const auto& file : swept) EXPECT_FALSE(fs::exists(fs::symlink_status(file))) << file;
    for (const auto& file : kept) EXPECT_EQ(testing::readText(file), "keep") << file;
    EXPECT_TRUE(fs::is_directory(root / ".folder.json.Ab12Cd" / "inside"));
    EXPECT_TRUE(fs::is_symlink(root / ".link.json.Ab12Cd"));
    EXPECT_EQ(ProjectDocument::load(root).arrangement.name, "Song");
}

TEST(ProjectDocumentPathsTest, OpeningSweepsTemporaryFilesOfEveryWrittenFolderAndNoUserFile) {
    testing::TempDir dir;
    const fs::path root = dir / "Song";
    const fs::path appData = root / ".appdata";
    const fs::path take = root / "takes" / "0A1B2C3D-0000-4000-8000-000000000000";
    // The flag says whether the file stays. `backup` and `retina` are six letters long, so the
    // tail alone cannot tell a user's file from the older temporary form: `.cover.png.retina`
    // stays because of its target name and folder. The marked form needs its leading dot and a
    // folder the system writes in, and an export's name needs a full identifier, which
    // `.qarn-export-mix.wav` lacks.
    const std::vector<std::pair<fs::path, bool>> cases = {
        // The temporary form goes from every folder the system writes, whatever the target.
        {root / ".arrangement.json.qarn-tmp-Ab12Cd", false},
        {root / ".ai_memory.json.qarn-tmp-0A1B2C3D", false},
        {root / "assets" / ".0A1B2C3D-4E5.wav.qarn-tmp-x1Y2z3", false},
        {root / "assets" / "processed" / ".a.wav.qarn-tmp-Ab12Cd", false},
        {root / "assets" / "recordings" / ".take 1.wav.qarn-tmp-Ab12Cd", false},
        {appData / "pitch" / ".1a2b3c4d5e6f7a8b.json.qarn-tmp-Ab12Cd", false},
        {take / "ui" / ".main.png.qarn-tmp-0A1B2C3D", false},
        // An export's file that never took its name, in the project's folder or its exports folder.
        {root / ".qarn-export-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.wav", false},
        {root / "exports" / ".qarn-export-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4E.wav", false},
        // The older form goes only for what the system writes in that folder.
        {root / "assets" / ".0A1B2C3D-4E5.wav.Ab12Cd", false},
        {root / "assets" / ".0A1B2C3D-4E5.Ab12Cd", false},
        {appData / "pitch" / ".1a2b3c4d5e6f7a8b.json.Ab12Cd", false},
        {appData / ".threads.json.Ab12Cd", false},
        {appData / ".threads.json.corrupt-2026-03-01T10-00-00.Ab12Cd", false},
        {take / ".take.json.Ab12Cd", false},
        {take / "ui" / ".main.png.0A1B2C3D", false},
        // A user's files stay, in the project's folders or elsewhere.
        {root / ".mynotes.txt.backup", true},
        {root / "assets" / ".cover.png.retina", true},
        {root / "assets" / ".0A1B2C3D-4E5.wav.backup.retina", true},
        {root / "assets" / "processed" / ".a.wav.Ab12Cd", true},
        {root / "history" / ".notes.json.backup", true},
        {appData / "pitch" / ".notes.json.Ab12Cd", true},
        {appData / ".threads.json.old", true},
        {take / ".notes.txt.backup", true},
        {root / "notes.qarn-tmp-Ab12Cd", true},
        {root / "docs" / ".a.json.qarn-tmp-Ab12Cd", true},
        {root / "docs" / ".qarn-export-0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D.wav", true},
        {root / "exports" / ".qarn-export-mix.wav", true},
        {root / "exports" / ".mix.wav.Ab12Cd", true},
        {root / "exports" / "01-Piano.wav", true},
    };
    SoundLibraryStore library{dir / "sounds", OfficialSoundCatalog{}, false};
    ProjectDocument::save(Arrangement("Song"), root, library);
    for (const auto& [file, stays] : cases) {
        fs::create_directories(file.parent_path());
        testing::writeText(file, "x");
    }
    // False because no arrangement.json.tmp was planted; the sweep runs all the same.
    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(root));
    for (const auto& [file, stays] : cases) EXPECT_EQ(fs::exists(file), stays) << file;
}

TEST(ProjectDocumentPathsTest, RecoveryNeverReplacesADocumentThatIsASymbolicLink) {
    testing::TempDir dir;
    // The link's target does not exist, so a test that follows links would report no document
    // here. The link itself has to count as one, or the move would replace it.
    fs::create_symlink(dir / "nowhere", dir / "arrangement.json");
    writeFileAtomically(dir / "arrangement.json.tmp", "x");
    EXPECT_FALSE(ProjectDocument::recoverTmpIfNeeded(dir.path()));
    EXPECT_TRUE(fs::is_symlink(dir / "arrangement.json"));
}

}  // namespace
}  // namespace qarn
