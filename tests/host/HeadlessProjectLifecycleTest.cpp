/*
 * Runs HeadlessProjectLifecycle in process against real folders in a temporary directory, from
 * opening and saving to packaging, restoring a backup and clearing leftovers. The document itself
 * lives in a shared Arranger; the lifecycle swaps it in place and keeps track of the folder it
 * belongs to. Tests edit through the arranger, switch or save through the lifecycle, and then read
 * the result back from disk with ProjectDocument, AssetRepository or plain file reads, so that
 * memory and disk are checked apart. Expected failures are compared by the kind of
 * AgentProjectFileError, often followed by a check that the open project is as it was.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "HeadlessProjectLifecycle.h"
#include "arranger/Arranger.h"
#include "audio/sources/PitchAnalysisStore.h"
#include "demos/DemoProjectFactory.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "storage/AssetRepository.h"
#include "storage/ProjectDocument.h"
#include "storage/ProjectPackage.h"
#include "storage/ThreadStore.h"
#include "support/FileText.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Kind = AgentProjectFileError::Kind;

class HeadlessProjectLifecycleTest : public ::testing::Test {
protected:
    // Saves a project of `trackCount` empty tracks named `name` into `folder`.
    fs::path makeProject(const std::string& folder, const std::string& name, int trackCount) {
        Arrangement arrangement(name);
        for (int i = 0; i < trackCount; ++i) arrangement.tracks.emplace_back("gm-0", std::vector<Block>{});
        // Saved straight through ProjectDocument, so neither the arranger nor the lifecycle
        // notices: a test can make a second project while the first is open.
        ProjectDocument::save(arrangement, dir / folder, home.library());
        return dir / folder;
    }
    // Turns the error thrown by a call into its kind. Exceptions of another type are not caught
    // here and fail the test in gtest.
    static Kind kindOf(const std::function<void()>& call) {
        try {
            call();
        } catch (const AgentProjectFileError& error) {
            return error.kind();
        }
        // The failure is recorded without ending the test, so the value returned next is only a
        // filler: even a test that expects noProjectOpen fails when nothing was thrown.
        ADD_FAILURE() << "no AgentProjectFileError";
        return Kind::noProjectOpen;
    }

    // The order of these members counts: home is built from dir's path, and lifecycle from
    // arranger and home's library, so each must be declared after what it uses. They are destroyed
    // in the reverse order.
    testing::TempDir dir;
    testing::SoundLibraryHome home{dir.path()};
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    HeadlessProjectLifecycle lifecycle{arranger, home.library()};
};

TEST_F(HeadlessProjectLifecycleTest, OpeningReplacesTheDocumentOfTheSameArrangerAndEmptiesUndo) {
    const fs::path demo = DemoProjectFactory::ensureDemoProject(dir / "Demo");
    ASSERT_TRUE(arranger->setTempo(90));
    // One undo step has to exist before the open; otherwise the depth of 0 checked below would
    // hold without the open clearing anything.
    ASSERT_EQ(arranger->undoStack().depth(), 1u);

    const AgentProjectSnapshot snapshot = lifecycle.openProject(demo);
    // The same object must still be in use, since others may hold this pointer: opening changes
    // the arranger's content, not the arranger.
    EXPECT_EQ(lifecycle.arranger(), arranger);
    EXPECT_EQ(lifecycle.player(), nullptr);
    EXPECT_EQ(snapshot.root, std::optional<fs::path>(demo));
    EXPECT_EQ(snapshot.name, "Demo");
    // Counts only arrangement.tracks; the audio tracks are reported separately in audioTrackCount.
    EXPECT_EQ(snapshot.trackCount, static_cast<int64_t>(ProjectDocument::load(demo).arrangement.tracks.size()));
    EXPECT_GT(snapshot.trackCount, 0);
    EXPECT_EQ(snapshot.audioTrackCount, 1);
    EXPECT_EQ(snapshot.threadCount, 0);
    EXPECT_EQ(arranger->arrangement(), ProjectDocument::load(demo).arrangement);
    EXPECT_EQ(arranger->undoStack().depth(), 0u);
    EXPECT_FALSE(arranger->canUndo());
    EXPECT_EQ(lifecycle.projectRoot(), std::optional<fs::path>(demo));
}

TEST_F(HeadlessProjectLifecycleTest, OpeningFailuresLeaveTheOpenProjectAlone) {
    const fs::path first = makeProject("First", "First", 2);
    // Two tracks let the check at the end tell this document from a new one, which has none.
    lifecycle.openProject(first);
    fs::create_directories(dir / "Empty");
    // The helper makes the Broken folder too, so this case gets past the folder check and fails on
    // the content.
    testing::writeText(dir / "Broken" / "arrangement.json", "{not json");

    // A path that does not exist has a kind of its own; a folder that exists without a readable
    // document, whether absent or malformed, is openFailed.
    EXPECT_EQ(kindOf([&] { lifecycle.openProject(dir / "Missing"); }), Kind::notADirectory);
    EXPECT_EQ(kindOf([&] { lifecycle.openProject(dir / "Empty"); }), Kind::openFailed);
    EXPECT_EQ(kindOf([&] { lifecycle.openProject(dir / "Broken"); }), Kind::openFailed);
    // Document and folder are checked together: if a failed open changed just one of them, a later
    // save would write one project's content into another's folder.
    EXPECT_EQ(arranger->arrangement().tracks.size(), 2u);
    EXPECT_EQ(lifecycle.projectRoot(), std::optional<fs::path>(first));
}

TEST_F(HeadlessProjectLifecycleTest, SavingMovesTheProjectAndNewProjectHasNoFolder) {
    lifecycle.openProject(makeProject("First", "First", 1));
    ASSERT_TRUE(arranger->setTempo(100));

    const AgentProjectSnapshot saved = lifecycle.saveProject(dir / "Copy");
    EXPECT_EQ(saved.root, std::optional<fs::path>(dir / "Copy"));
    // makeProject named the document First, yet after the save the snapshot goes by the name of
    // the new folder.
    EXPECT_EQ(saved.name, "Copy");
    EXPECT_EQ(ProjectDocument::load(dir / "Copy").arrangement.tempos.front().tempo, 100);
    // The tempo of 100 was never saved to First, which keeps the 120 it was made with: saving
    // elsewhere does not write the change back to the folder left behind.
    EXPECT_EQ(ProjectDocument::load(dir / "First").arrangement.tempos.front().tempo, 120);

    const AgentProjectSnapshot fresh = lifecycle.newProject();
    EXPECT_EQ(fresh, (AgentProjectSnapshot{std::nullopt, "New Arrangement", 0, 0, 0}));
    EXPECT_FALSE(lifecycle.projectRoot());
    EXPECT_FALSE(arranger->canUndo());
    EXPECT_TRUE(fs::exists(dir / "Copy" / "arrangement.json"));  // files on disk stay

    // A regular file as the parent makes it impossible to create the folder Below, which gives a
    // write failure that does not depend on permissions.
    testing::writeText(dir / "File", "x");
    EXPECT_EQ(kindOf([&] { lifecycle.saveProject(dir / "File" / "Below"); }), Kind::writeFailed);
}

TEST_F(HeadlessProjectLifecycleTest, PackagesHoldTheDocumentAsItIsNow) {
    // The arranger already holds a document here, but no folder belongs to it, and that is what
    // counts as no project open.
    EXPECT_EQ(kindOf([&] { lifecycle.exportPackage(dir / "song.qarnzip", false); }), Kind::noProjectOpen);

    lifecycle.openProject(makeProject("First", "First", 1));
    // The test does not save the rename, so it can reach the package only from the document in
    // memory.
    ASSERT_TRUE(arranger->setProjectName("Renamed"));
    const AgentProjectPackageSummary summary = lifecycle.exportPackage(dir / "song.qarnzip", false);
    EXPECT_EQ(summary.path, dir / "song.qarnzip");
    EXPECT_EQ(summary.bytes, static_cast<int64_t>(fs::file_size(dir / "song.qarnzip")));
    EXPECT_FALSE(summary.includeSounds);

    ProjectPackage::install(dir / "song.qarnzip", dir / "Installed");
    EXPECT_EQ(ProjectDocument::load(dir / "Installed").arrangement.name, "Renamed");
}

TEST_F(HeadlessProjectLifecycleTest, RestoringABackupChecksItBeforeReplacingTheDocument) {
    const fs::path project = makeProject("First", "First", 1);
    // The file any.json does not exist either; the missing project is what gets reported.
    EXPECT_EQ(kindOf([&] { lifecycle.restoreBackup(dir / "any.json"); }), Kind::noProjectOpen);
    lifecycle.openProject(project);

    const std::string before = readFile(project / "arrangement.json");
    // Valid JSON that is not a whole document, so parsing alone would let it through and only
    // decoding can refuse it.
    testing::writeText(dir / "junk.json", "{\"projectVersion\":1}");
    EXPECT_EQ(kindOf([&] { lifecycle.restoreBackup(dir / "junk.json"); }), Kind::openFailed);
    EXPECT_EQ(readFile(project / "arrangement.json"), before);

    // Three tracks against the open project's one show which document is in place after the
    // restore. It also lies outside the project's own history, so a backup may come from another
    // folder.
    ProjectDocument::save(Arrangement("Older", {Track("gm-0", {}), Track("gm-0", {}), Track("gm-0", {})}),
                          dir / "Older", home.library());
    // Left unsaved on purpose: the restore has to put this change in the archive, or it would be
    // lost.
    ASSERT_TRUE(arranger->setTempo(80));
    const AgentProjectSnapshot restored = lifecycle.restoreBackup(dir / "Older" / "arrangement.json");
    EXPECT_EQ(restored.trackCount, 3);
    EXPECT_EQ(arranger->arrangement().name, "Older");
    EXPECT_FALSE(arranger->canUndo());
    // The replaced document, with the change not saved before, is the newest archive.
    const auto archives = ProjectDocument::listHistoryArchives(project);
    // An assertion that ends the test, because front() on an empty list is undefined.
    ASSERT_FALSE(archives.empty());
    const Arrangement replaced = ProjectDocument::Snapshot::decode(readFile(archives.front().url)).arrangement;
    EXPECT_EQ(replaced.name, "First");
    EXPECT_EQ(replaced.tempos.front().tempo, 80);
}

// Every file below `folder` with its content, by path relative to it.
std::map<std::string, std::string> folderContents(const fs::path& folder) {
    // Comparing two of these maps shows files added, removed or changed. Only regular files are
    // entered, so an empty folder makes no difference.
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.is_regular_file()) out[fs::relative(entry.path(), folder).string()] = readFile(entry.path());
    return out;
}

TEST_F(HeadlessProjectLifecycleTest, SavingIntoAnotherFolderBringsTheProjectsAudioHistoryAndTakes) {
    const fs::path project = makeProject("First", "First", 1);
    testing::writeText(dir / "in" / "clip.wav", "clip audio");
    testing::writeText(dir / "in" / "old.wav", "old audio");
    testing::writeText(dir / "in" / "stray.wav", "stray audio");
    // Audio only an archived document plays.
    const std::string oldID = AssetRepository::collect(dir / "in" / "old.wav", AssetRepository::Kind::audio,
                                                       std::string("old"), project);
    Arrangement older("First", {Track("gm-0", {})});
    older.audioTracks.push_back(AudioTrackItem("Old", {AudioClip(ClipAssetRef::project(oldID), 0, 1.0)}));
    ProjectDocument::save(older, project, home.library());
    // The archive has to be taken between the two saves: it catches the document with the Old
    // track, and the next save drops that track from the current one. From then on only the
    // history refers to oldID.
    ASSERT_TRUE(ProjectDocument::archiveCurrentIfNeeded(project, 0, 20));
    ProjectDocument::save(Arrangement("First", {Track("gm-0", {})}), project, home.library());
    // Audio nothing plays.
    const std::string strayID = AssetRepository::collect(dir / "in" / "stray.wav", AssetRepository::Kind::audio,
                                                         std::string("stray"), project);
    lifecycle.openProject(project);
    // Audio the open document plays, as import_audio stores it.
    const std::string clipID = AssetRepository::collect(dir / "in" / "clip.wav", AssetRepository::Kind::audio,
                                                        std::string("clip"), project);
    arranger->addAudioTrackWithClip("Clip", AudioClip(ClipAssetRef::project(clipID), 0, 1.0));
    testing::writeText(project / "takes" / "T1" / "arrangement.json", readFile(project / "arrangement.json"));
    // Read before the save, as the reference for what the copy must contain.
    const auto historyBefore = folderContents(project / "history");
    ASSERT_FALSE(historyBefore.empty());

    const fs::path copy = dir / "Copy";
    lifecycle.saveProject(copy);
    EXPECT_EQ(lifecycle.projectRoot(), std::optional<fs::path>(copy));
    std::set<std::string> copied;
    for (const auto& entry : AssetRepository::loadEntries(copy)) {
        copied.insert(entry.assetID);
        // Being listed is not enough; each entry is also verified against the file stored in the
        // copy.
        EXPECT_TRUE(AssetRepository::verify(entry, copy)) << entry.assetID;
    }
    // Equality of the sets checks both directions: the clip in use and the archived one came
    // along, and the stray one did not.
    EXPECT_EQ(copied, (std::set<std::string>{clipID, oldID}));
    // Looks at the files themselves as well, since stray audio could be copied without appearing
    // in the asset list.
    for (const auto& [name, content] : folderContents(copy / "assets")) EXPECT_NE(content, "stray audio") << name;
    // Were the two IDs equal, the comparison of the sets could not have shown that the stray audio
    // was left out.
    EXPECT_NE(strayID, clipID);
    const auto clips = ProjectDocument::load(copy).arrangement.audioTracks;
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].clips[0].asset(), ClipAssetRef::project(clipID));
    // The history and the takes come along; saving there may add to the history.
    const auto historyAfter = folderContents(copy / "history");
    // at() throws for a file that is missing from the copy, which fails the test. Files found only
    // in the copy are let pass.
    for (const auto& [name, content] : historyBefore) EXPECT_EQ(historyAfter.at(name), content) << name;
    EXPECT_EQ(readFile(copy / "takes" / "T1" / "arrangement.json"),
              readFile(project / "takes" / "T1" / "arrangement.json"));

    // Saving where the project already is copies nothing and fails nothing.
    EXPECT_NO_THROW(lifecycle.saveProject(copy));
    // An asset list that cannot be read does not keep the document from being saved elsewhere.
    testing::writeText(copy / "assets" / "manifest.json", "{broken");
    EXPECT_NO_THROW(lifecycle.saveProject(dir / "Third"));
    // The track stays in the saved document even though its asset list could not be read, and the
    // takes checked next are still copied.
    EXPECT_EQ(ProjectDocument::load(dir / "Third").arrangement.audioTracks.size(), 1u);
    EXPECT_EQ(readFile(dir / "Third" / "takes" / "T1" / "arrangement.json"),
              readFile(project / "takes" / "T1" / "arrangement.json"));
}

// The pitch edits and the assistant's conversations live beside the document and move with it.
TEST_F(HeadlessProjectLifecycleTest, SavingIntoAnotherFolderBringsTheApplicationDataAndTheConversation) {
    const fs::path project = makeProject("Sung", "Sung", 1);
    // Only a reference: no audio is stored under this ID, so the pitch data has to move without an
    // asset entry to go by.
    const ClipAssetRef voice = ClipAssetRef::project("VOICE");
    PitchAnalyzer::Result edited;
    edited.frames.push_back(HumFrame{0.0, 220.0, 57.0, 0.5f, 0.9, true});
    edited.frames.push_back(HumFrame{0.01, 221.0, 57.1, 0.5f, 0.9, true});
    TunedNote note;
    note.startSec = 0;
    note.endSec = 0.01;
    note.centerMidi = 57;
    note.targetSemis = 2;  // the user's pitch edit
    edited.notes.push_back(note);
    PitchAnalysisStore::save(edited, voice, project);
    // Relative path to content. The same table writes the project's files and checks the copy, so
    // a further file to carry over needs just one more entry.
    const std::map<std::string, std::string> files = {
        {".appdata/threads.json", "[]"},
        {".appdata/session-state.json", "{}"},
        {".appdata/threads/T2/ai_history.json", "second thread"},
        {".appdata/attachments/A.png", "picture"},
        {"ai_history.json", "main conversation"},
        {"ai_memory.json", "main memory"},
    };
    for (const auto& [name, content] : files) testing::writeText(project / name, content);
    lifecycle.openProject(project);

    // A folder that already holds a conversation of its own keeps it.
    const fs::path copy = dir / "Copy";
    testing::writeText(copy / "ai_memory.json", "memory already there");
    lifecycle.saveProject(copy);
    // For example, ai_history.json must read "main conversation" in the copy, while ai_memory.json
    // keeps "memory already there", because that file was in the folder before the save.
    for (const auto& [name, content] : files)
        EXPECT_EQ(readFile(copy / name), name == "ai_memory.json" ? "memory already there" : content) << name;
    EXPECT_EQ(readFile(PitchAnalysisStore::sidecarPath(copy, voice)),
              readFile(PitchAnalysisStore::sidecarPath(project, voice)));
    // Results held in memory are dropped first, so that the load has to come from the sidecar file
    // in the copy.
    PitchAnalysisStore::clearMemory();
    EXPECT_EQ(PitchAnalysisStore::load(voice, copy), std::optional<PitchAnalyzer::Result>(edited));
    // The main conversation is at the top of the folder, unlike that of T2, which the table puts
    // below .appdata/threads.
    EXPECT_EQ(ThreadStore::historyFileURL(copy, ThreadStore::mainThreadID), copy / "ai_history.json");
}

TEST_F(HeadlessProjectLifecycleTest, PackagesComeFromTheDocumentInMemoryAndLeaveTheFolderAlone) {
    const fs::path project = makeProject("First", "First", 1);
    lifecycle.openProject(project);
    // Taken before the rename and the new audio track, so the comparison after the export covers
    // anything it might write into the project, including a copy of the outside audio.
    const auto before = folderContents(project);
    ASSERT_TRUE(arranger->setProjectName("Renamed"));
    testing::writeText(dir / "elsewhere" / "take.wav", "outside audio");
    arranger->addAudioTrackWithClip(
        "Outside", AudioClip(ClipAssetRef::external((dir / "elsewhere" / "take.wav").string()), 0, 1.0));

    lifecycle.exportPackage(dir / "song.qarnzip", false);
    EXPECT_EQ(folderContents(project), before);
    // An export is not a save: the changes still have to be kept before another project takes this
    // one's place.
    EXPECT_TRUE(lifecycle.hasUnsavedChanges());

    ProjectPackage::install(dir / "song.qarnzip", dir / "Installed");
    const Arrangement installed = ProjectDocument::load(dir / "Installed").arrangement;
    EXPECT_EQ(installed.name, "Renamed");
    ASSERT_EQ(installed.audioTracks.size(), 1u);
    const ClipAssetRef ref = installed.audioTracks[0].clips[0].asset();
    // The reference was external in memory and is a project asset in the package, so the installed
    // project no longer depends on the path outside.
    ASSERT_EQ(ref.kind, ClipAssetRef::Kind::project);
    const auto entries = AssetRepository::loadEntries(dir / "Installed");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].assetID, ref.value);
    EXPECT_EQ(readFile(*AssetRepository::storedFile(entries[0], dir / "Installed")), "outside audio");
}

TEST_F(HeadlessProjectLifecycleTest, ChangesAreSavedBeforeAnotherProjectTakesTheirPlace) {
    const fs::path other = makeProject("Other", "Other", 3);
    struct Case {
        const char* name;
        std::function<void(HeadlessProjectLifecycle&)> switchAway;
    };
    const Case cases[] = {
        {"open", [&](HeadlessProjectLifecycle& l) { l.openProject(other); }},
        {"new", [](HeadlessProjectLifecycle& l) { l.newProject(); }},
        {"restore", [&](HeadlessProjectLifecycle& l) { l.restoreBackup(other / "arrangement.json"); }},
    };
    for (const Case& c : cases) {
        // A folder for each case, P-open, P-new and P-restore, so that the tempo of 97 saved by
        // one case cannot make the next one pass.
        const fs::path project = makeProject(std::string("P-") + c.name, "Mine", 1);
        lifecycle.openProject(project);
        // The lifecycle is shared by the cases, so this also shows that opening resets whatever
        // the previous case left.
        EXPECT_FALSE(lifecycle.hasUnsavedChanges()) << c.name;
        ASSERT_TRUE(arranger->setTempo(97));
        EXPECT_TRUE(lifecycle.hasUnsavedChanges()) << c.name;
        c.switchAway(lifecycle);
        EXPECT_FALSE(lifecycle.hasUnsavedChanges()) << c.name;
        // Where the document is replaced, the change is in the history.
        const Arrangement kept = std::string(c.name) == "restore"
                                     ? ProjectDocument::Snapshot::decode(
                                           readFile(ProjectDocument::listHistoryArchives(project).front().url))
                                           .arrangement
                                     : ProjectDocument::load(project).arrangement;
        EXPECT_EQ(kept.tempos.front().tempo, 97) << c.name;
        // The name rules out the other project's document, which is called Other, having been
        // written into this folder.
        EXPECT_EQ(kept.name, "Mine") << c.name;
    }

    // A change that cannot be saved keeps its project open.
    const fs::path stuck = makeProject("Stuck", "Stuck", 1);
    lifecycle.openProject(stuck);
    ASSERT_TRUE(arranger->setTempo(99));
    // With a folder standing where the document file belongs, the save before the switch must
    // fail.
    fs::remove(stuck / "arrangement.json");
    fs::create_directory(stuck / "arrangement.json");
    EXPECT_EQ(kindOf([&] { lifecycle.openProject(other); }), Kind::writeFailed);
    EXPECT_EQ(lifecycle.projectRoot(), std::optional<fs::path>(stuck));
    // The failed save has to stop the switch before the document is replaced, since the tempo of
    // 99 now exists only in memory.
    EXPECT_EQ(arranger->arrangement().tempos.front().tempo, 99);
    EXPECT_TRUE(lifecycle.hasUnsavedChanges());
}

// A new project has no folder; when its changes must be kept they go into a folder of their own
// among the user's projects, named after it and beside what is there, never over it.
TEST_F(HeadlessProjectLifecycleTest, ANewProjectsChangesAreKeptInAFolderOfTheirOwn) {
    const fs::path projects = dir / "Projects";
    // The last argument is the folder that takes in projects without one of their own. The
    // arranger is the fixture's, so edits made through it are seen by this lifecycle.
    HeadlessProjectLifecycle own{arranger, home.library(), nullptr, projects};
    const auto tempoIn = [](const fs::path& folder) {
        return ProjectDocument::load(folder).arrangement.tempos.front().tempo;
    };

    own.newProject();
    own.saveChanges();
    EXPECT_FALSE(fs::exists(projects)) << "a new project as it was made is not kept";
    EXPECT_FALSE(own.projectRoot());

    // This folder holds no document, but its name is taken all the same: the save must go to "New
    // Arrangement 2" and not move in beside the user's notes.
    testing::writeText(projects / "New Arrangement" / "notes.txt", "the user's own");
    ASSERT_TRUE(arranger->setTempo(93));
    EXPECT_TRUE(own.hasUnsavedChanges());
    own.saveChanges();
    EXPECT_EQ(own.projectRoot(), std::optional<fs::path>(projects / "New Arrangement 2"));
    EXPECT_EQ(tempoIn(projects / "New Arrangement 2"), 93);
    EXPECT_FALSE(own.hasUnsavedChanges());
    EXPECT_EQ(readFile(projects / "New Arrangement" / "notes.txt"), "the user's own");
    EXPECT_FALSE(fs::exists(projects / "New Arrangement" / "arrangement.json"));

    // Another project taking its place keeps them too, under the project's name.
    own.newProject();
    // A slash cannot be part of a folder name, so the folder becomes "Demo A-B" while the document
    // inside keeps "Demo A/B".
    ASSERT_TRUE(arranger->setProjectName("Demo A/B"));
    own.openProject(makeProject("Other", "Other", 1));
    EXPECT_EQ(ProjectDocument::load(projects / "Demo A-B").arrangement.name, "Demo A/B");
    own.newProject();
    ASSERT_TRUE(arranger->setTempo(94));
    own.newProject();
    // "New Arrangement" and "New Arrangement 2" are both there by now, so the next free number is
    // 3.
    EXPECT_EQ(tempoIn(projects / "New Arrangement 3"), 94);
    std::set<std::string> names;
    // The iterator lists names that start with a dot too, so a staging folder left behind would
    // show up in this set.
    for (const auto& entry : fs::directory_iterator(projects)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"Demo A-B", "New Arrangement", "New Arrangement 2", "New Arrangement 3"}))
        << "nothing half made is left beside them";

    // Where no folder can be made, the changes stay unsaved and the project stays open.
    testing::writeText(dir / "Blocked", "a file where the projects folder belongs");
    // The arranger still holds the untouched new document from the last call above, so this
    // lifecycle starts with a document that has no folder and must make one below a path that is a
    // file.
    HeadlessProjectLifecycle blocked{arranger, home.library(), nullptr, dir / "Blocked"};
    ASSERT_TRUE(arranger->setTempo(95));
    EXPECT_EQ(kindOf([&] { blocked.saveChanges(); }), Kind::writeFailed);
    // Starting anew saves first, and the failed save has to stop it, or the tempo of 95 would be
    // gone.
    EXPECT_EQ(kindOf([&] { blocked.newProject(); }), Kind::writeFailed);
    EXPECT_TRUE(blocked.hasUnsavedChanges());
    EXPECT_FALSE(blocked.projectRoot());
    EXPECT_EQ(arranger->arrangement().tempos.front().tempo, 95);
}

// A killed host's half-made save goes at the next start; a save under way, the user's folders and
// whatever only looks like one stay.
TEST_F(HeadlessProjectLifecycleTest, TheNextStartRemovesTheHalfMadeSavesAKilledHostLeft) {
    const fs::path projects = dir / "Projects";
    const auto staging = [&] { return ".staging-" + UUID::random().string(); };
    // Four names of the right form, of which only killed may go: underWay is recent, aFile is a
    // regular file and aLink is a symbolic link.
    const std::string killed = staging(), underWay = staging(), aFile = staging(), aLink = staging();
    testing::writeText(projects / killed / "arrangement.json", "{}");
    testing::writeText(projects / underWay / "arrangement.json", "{}");
    testing::writeText(projects / aFile, "a file");
    // Begins like a staging folder but has no UUID after the prefix, so its age must not matter.
    testing::writeText(projects / ".staging-mine" / "notes.txt", "the user's own");
    testing::writeText(projects / "New Arrangement" / "arrangement.json", "{}");
    testing::writeText(dir / "Elsewhere" / "notes.txt", "the user's own");
    fs::create_directory_symlink(dir / "Elsewhere", projects / aLink);
    const timespec now = fileClockNow();
    // Access time and modification time, both set an hour back from the same now that is passed to
    // the cleanup.
    const timespec old[2] = {{now.tv_sec - 3600, 0}, {now.tv_sec - 3600, 0}};
    // Done after everything is written, because adding a file to a folder renews the folder's
    // modification time. The folder underWay is left out and so stays fresh. AT_SYMLINK_NOFOLLOW
    // ages the link itself, not the Elsewhere folder it points to.
    for (const std::string& name : {killed, aFile, aLink, std::string(".staging-mine"), std::string("New Arrangement")})
        ASSERT_EQ(::utimensat(AT_FDCWD, (projects / name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << name;

    // The result gives bare folder names, not paths, and only those removed.
    EXPECT_EQ(HeadlessProjectLifecycle::removeStagingLeftovers(projects, now), std::vector<std::string>{killed});
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(projects)) names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{underWay, aFile, aLink, ".staging-mine", "New Arrangement"}));
    // Following the link would have deleted the user's files outside the projects folder.
    EXPECT_EQ(readFile(dir / "Elsewhere" / "notes.txt"), "the user's own");
    // A projects folder that does not exist yet gives an empty list and no exception, as on a
    // first start.
    EXPECT_TRUE(HeadlessProjectLifecycle::removeStagingLeftovers(dir / "Missing", now).empty());
}

}  // namespace
}  // namespace qarn
