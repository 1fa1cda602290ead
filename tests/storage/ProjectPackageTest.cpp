/*
 * Exercises packing a saved project into one zip file and installing such a file into a new folder
 * and the sound library. Export tests build a project with saveProject and put, export it, and
 * read the entries back. Most install tests write the zip by hand instead, so that it can hold
 * names and contents chosen to be refused or left out. Project, package and sound library share
 * one temporary folder, and the library keeps its state through a test, so the imported and
 * skipped counts depend on what was saved or installed before.
 */
#include "storage/ProjectPackage.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::SoundLibraryHome;
using Entry = ZipArchive::Entry;
using PackageCase = ProjectPackage::PackageError::Case;

class ProjectPackageTest : public ::testing::Test {
protected:
    fs::path root() const { return dir / "Song"; }
    fs::path package() const { return dir / "Song.qarnzip"; }
    // Creates the missing parent folders first, so a test can name a deeply nested file in one
    // call.
    void put(const fs::path& file, const std::string& bytes) const {
        fs::create_directories(file.parent_path());
        writeFileAtomically(file, bytes);
    }
    // A saved project whose tracks play the given user sounds.
    void saveProject(const std::vector<std::string>& soundIDs = {}) {
        Arrangement a("Song");
        for (const auto& id : soundIDs) {
            a.tracks.push_back(Track(id));
            // Adds only the library record, and only if the id is new. A test that wants the sound
            // packed puts its files under baseDirectory() itself.
            if (!library().sound(id)) library().upsert(SoundLibraryHome::userSound(id, "Sound " + id));
        }
        ProjectDocument::save(a, root(), library());
    }
    std::vector<std::string> paths(const std::vector<Entry>& entries) const {
        std::vector<std::string> out;
        for (const auto& e : entries) out.push_back(e.path);
        return out;
    }
    // Replaces the package with the given entries, installs it and returns the case of the
    // PackageError. Any other exception passes through and fails the calling test.
    PackageCase installError(const std::vector<Entry>& entries, const fs::path& to) {
        ZipArchive::write(entries, package());
        try {
            ProjectPackage::install(package(), to);
        } catch (const ProjectPackage::PackageError& e) {
            return e.errorCase();
        }
        ADD_FAILURE() << "installed";
        // Reached only after a failure has been recorded. The function has to return something,
        // and no caller expects this case.
        return PackageCase::projectNotSaved;
    }

    SoundLibraryStore& library() const { return home.library(); }

    // Must stay above home, whose initializer uses dir.path(): members are constructed in the
    // order of their declaration, and home is destroyed first.
    testing::TempDir dir;
    SoundLibraryHome home{dir.path()};
};

TEST_F(ProjectPackageTest, ProjectWithoutAssetsPacksTheDocumentAlone) {
    saveProject();
    ProjectPackage::exportPackage(root(), package(), false);
    const auto entries = ZipArchive::read(package());
    ASSERT_EQ(paths(entries), std::vector<std::string>{"arrangement.json"});
    // The document goes into the package byte for byte, not encoded anew.
    EXPECT_EQ(entries[0].data, readFile(ProjectDocument::arrangementFileURL(root()), 1 << 20));
}

TEST_F(ProjectPackageTest, PacksVisibleAssetsSortedAndExportsIdentically) {
    saveProject({"user-piano"});
    put(root() / "assets" / "b.wav", "b");
    put(root() / "assets" / "a.wav", "a");
    put(root() / "assets" / "recordings" / "r1.wav", "r");
    // Names with a leading dot stay out, and a hidden folder takes its visible contents with it.
    put(root() / "assets" / ".DS_Store", "hidden");
    put(root() / "assets" / ".cache" / "x.wav", "hidden folder");
    put(root() / "history" / "arrangement-1.json", "not packed");
    put(root() / "takes" / "T" / "arrangement.json", "not packed");
    // A link to a folder outside the project. None of the library's files may turn up under
    // assets/link.
    fs::create_symlink(library().baseDirectory(), root() / "assets" / "link");
    put(library().baseDirectory() / "user-piano" / "piano.sfz", "<region>");
    put(library().baseDirectory() / "user-piano" / "samples" / "c4.wav", "c4");
    put(library().baseDirectory() / "user-piano" / ".hidden", "x");

    ProjectPackage::exportPackage(root(), package(), true);
    const std::string first = readFile(package(), 1 << 20);
    EXPECT_EQ(paths(ZipArchive::read(package())),
              (std::vector<std::string>{"arrangement.json", "assets/a.wav", "assets/b.wav", "assets/recordings/r1.wav",
                                        "sounds/user-piano/piano.sfz", "sounds/user-piano/samples/c4.wav"}));
    ProjectPackage::exportPackage(root(), package(), true);
    EXPECT_EQ(readFile(package(), 1 << 20), first) << "a second export is byte-identical";

    // Document size plus 3 for the one-byte files a, b and r, plus 8 for "<region>" and 2 for
    // "c4". Hidden files, the link, history and takes add nothing, so the estimate follows the
    // same selection as the export.
    EXPECT_EQ(ProjectPackage::estimatedBytes(root(), true),
              int64_t(fs::file_size(ProjectDocument::arrangementFileURL(root())) + 3 + 8 + 2));
    EXPECT_EQ(ProjectPackage::estimatedBytes(root(), false),
              int64_t(fs::file_size(ProjectDocument::arrangementFileURL(root())) + 3));
}

TEST_F(ProjectPackageTest, SoundsWithoutAFolderOrWithUnsafeIdentifiersAreLeftOut) {
    Arrangement a("Song");
    // Only "present" has a folder to pack. The last two ids would lead out of the library folder
    // when joined to its path, so they must be dropped before anything is collected.
    a.usedUserSounds = {"present", "absent", "..", "../SoundPatches"};
    fs::create_directories(root());
    // Writes the document directly instead of through saveProject, so that the test itself decides
    // what usedUserSounds holds.
    writeFileAtomically(ProjectDocument::arrangementFileURL(root()),
                        AtomicJSONFile::encode(ProjectDocument::Snapshot(1, a).toJson()));
    put(library().baseDirectory() / "present" / "a.sfz", "a");
    // Lies beside the library folder, where following the id ".." would find it.
    put(dir / "library.sfz", "must not be packed");
    ProjectPackage::exportPackage(root(), package(), true);
    EXPECT_EQ(paths(ZipArchive::read(package())),
              (std::vector<std::string>{"arrangement.json", "sounds/present/a.sfz"}));
}

TEST_F(ProjectPackageTest, ExportRefusals) {
    // The document file does not exist yet. A try block is used because the case and the message
    // are checked, not just the type.
    try {
        ProjectPackage::exportPackage(root(), package(), false);
        FAIL();
    } catch (const ProjectPackage::PackageError& e) {
        EXPECT_EQ(e.errorCase(), PackageCase::projectNotSaved);
        EXPECT_STREQ(e.what(), "工程尚未保存，无法打包");
    }
    // Valid JSON that cannot be loaded as a project. Packing with sounds has to load it to learn
    // which sounds are used, so that export fails and leaves no package.
    put(ProjectDocument::arrangementFileURL(root()), R"({"projectVersion": 3, "arrangement": {}})");
    EXPECT_THROW(ProjectPackage::exportPackage(root(), package(), true), ProjectDocument::LoadError);
    EXPECT_FALSE(fs::exists(package()));
    // The estimate does not throw for such a document; it counts no sounds, so both calls agree.
    EXPECT_EQ(ProjectPackage::estimatedBytes(root(), true), ProjectPackage::estimatedBytes(root(), false));
    // Without sounds the document is copied without being loaded, so the same project can be
    // packed.
    ProjectPackage::exportPackage(root(), package(), false);
    EXPECT_TRUE(fs::exists(package()));
}

TEST_F(ProjectPackageTest, FilesWhoseNamesAreNotUTF8StopTheExportByName) {
    saveProject({"user-piano"});
    put(root() / "assets" / "a.wav", "a");
    put(library().baseDirectory() / "user-piano" / "piano.sfz", "<region>");
    // Latin-1 names, as an older file system leaves them.
    const std::string asset = std::string("caf\xe9.wav");
    const std::string sample = std::string("samples/na\xefve.wav");
    // One file that cannot be packed, whether sounds must be included for it to be met, and the
    // package path expected in the error. There the invalid byte is replaced by U+FFFD, written as
    // EF BF BD, so the message itself is valid UTF-8.
    struct Unnamable {
        fs::path file;
        bool includeSounds;
        std::string reported;
    };
    const std::vector<Unnamable> cases = {
        {root() / "assets" / asset, false, "assets/caf\xEF\xBF\xBD.wav"},
        {library().baseDirectory() / "user-piano" / sample, true, "sounds/user-piano/samples/na\xEF\xBF\xBDve.wav"},
    };
    for (const Unnamable& c : cases) {
        SCOPED_TRACE(c.reported);
        put(c.file, "bytes");
        try {
            ProjectPackage::exportPackage(root(), package(), c.includeSounds);
            // Leaving the file out silently would count as a failure: the package would lack
            // something the project needs.
            ADD_FAILURE() << "exported without the file";
        } catch (const ProjectPackage::PackageError& e) {
            EXPECT_EQ(e.errorCase(), PackageCase::nonUTF8FileName);
            EXPECT_EQ(e.path(), c.reported);
            EXPECT_EQ(std::string(e.what()), "文件名不是有效的 UTF-8，无法打包：" + c.reported);
            EXPECT_EQ(e.describe(), "nonUTF8FileName(path: \"" + c.reported + "\")");
        }
        EXPECT_FALSE(fs::exists(package()));
        // Each case needs its own file to be the only bad one; otherwise the asset would still be
        // there to stop the export in the second case.
        fs::remove(c.file);
    }
    // The sound's folder is not read when sounds stay out.
    put(library().baseDirectory() / "user-piano" / sample, "bytes");
    ProjectPackage::exportPackage(root(), package(), false);
    EXPECT_EQ(paths(ZipArchive::read(package())), (std::vector<std::string>{"arrangement.json", "assets/a.wav"}));

    // collectTree itself lists what it leaves out, sorted, when asked.
    put(root() / "assets" / asset, "bytes");
    // The whole name is one invalid byte, so its reported name is a single U+FFFD.
    put(root() / "assets" / "sub" / std::string("\xff"), "bytes");
    // The existing element shows that names are appended and that only the new ones are sorted:
    // sorting the whole list would move "earlier" behind the assets.
    std::vector<std::string> leftOut = {"earlier"};
    const auto entries = ProjectPackage::collectTree(root() / "assets", "assets", &leftOut);
    EXPECT_EQ(paths(entries), std::vector<std::string>{"assets/a.wav"});
    EXPECT_EQ(leftOut, (std::vector<std::string>{"earlier", "assets/caf\xEF\xBF\xBD.wav", "assets/sub/\xEF\xBF\xBD"}));
}

TEST_F(ProjectPackageTest, InstallRoundTripsAProjectWithItsSounds) {
    saveProject({"user-piano"});
    put(root() / "assets" / "recordings" / "r1.wav", "r");
    put(library().baseDirectory() / "user-piano" / "piano.sfz", "<region>");
    ProjectPackage::exportPackage(root(), package(), true);

    // Taken after saveProject, whose upsert may already have been counted, so that the last check
    // sees only what the installs cause.
    const int changesBefore = home.soundChangedCount();
    // Switches to another library after the export, so that the packed sound is unknown where it
    // is installed.
    home.moveTo(dir / "elsewhere");
    SoundLibraryStore& elsewhere = library();
    const auto result = ProjectPackage::install(package(), dir / "Installed");
    // The two numbers are the imported and the skipped sounds.
    EXPECT_EQ(result, (ProjectPackage::InstallResult{dir / "Installed", 1, 0}));
    EXPECT_EQ(readFile(dir / "Installed" / "arrangement.json", 1 << 20),
              readFile(ProjectDocument::arrangementFileURL(root()), 1 << 20));
    EXPECT_EQ(readFile(dir / "Installed" / "assets" / "recordings" / "r1.wav", 10), "r");
    // Entries under sounds/ go to the library and are not copied into the project folder as well.
    EXPECT_FALSE(fs::exists(dir / "Installed" / "sounds"));
    EXPECT_EQ(readFile(dir / "elsewhere" / "SoundPatches" / "user-piano" / "piano.sfz", 100), "<region>");
    ASSERT_EQ(elsewhere.userSounds().size(), 1u);
    EXPECT_EQ(elsewhere.userSounds()[0].name, "Sound user-piano");

    // Installing again into a fresh folder: the library knows the sound now.
    const auto again = ProjectPackage::install(package(), dir / "Again");
    // Skipped because the first install added the sound. A known sound is not upserted again,
    // which keeps the notification count at one.
    EXPECT_EQ(again.importedSounds, 0);
    EXPECT_EQ(again.skippedSounds, 1);
    EXPECT_EQ(home.soundChangedCount() - changesBefore, 1) << "one upsert, one notification";
}

TEST_F(ProjectPackageTest, InstallIntoAFolderWithADocumentFailsBeforeReading) {
    put(dir / "Busy" / "arrangement.json", "mine");
    try {
        // The package does not exist either. An error about the document in the destination, and
        // not about the package, proves that the destination is checked first.
        ProjectPackage::install(dir / "no-such-package.qarnzip", dir / "Busy");
        FAIL();
    } catch (const FileError& e) {
        EXPECT_EQ(e.code(), EEXIST);
        EXPECT_EQ(e.path(), dir / "Busy" / "arrangement.json");
    }
    EXPECT_EQ(readFile(dir / "Busy" / "arrangement.json", 10), "mine");
}

TEST_F(ProjectPackageTest, PackageWithoutADocumentWritesNothing) {
    EXPECT_EQ(installError({{"assets/a.wav", "a"}}, dir / "New"), PackageCase::missingArrangement);
    EXPECT_FALSE(fs::exists(dir / "New"));
    EXPECT_STREQ(ProjectPackage::PackageError::missingArrangement().what(), "工程包缺少 arrangement.json（包损坏）");
    // The failed install above created no folder, so the destination is still free and the error
    // can only concern the package. A missing file gives FileError, and a file without zip
    // structure gives ZipError.
    EXPECT_THROW(ProjectPackage::install(dir / "missing.qarnzip", dir / "New"), FileError);
    writeFileAtomically(package(), "not a zip at all, but long enough to search");
    EXPECT_THROW(ProjectPackage::install(package(), dir / "New"), ZipArchive::ZipError);
}

TEST_F(ProjectPackageTest, NamesWithTwoDotsAreLeftOutAndSoundsNeverEnterTheProject) {
    // Two dots anywhere in a name cause the entry to be left out, even inside a file name such as
    // a..b.wav, while the rest is installed. The entry "sounds" has no slash after it, so it is an
    // ordinary project file and not a packed sound.
    ZipArchive::write({{"arrangement.json", "not even JSON"},
                       {"../escape.txt", "x"},
                       {"assets/a..b.wav", "x"},
                       {"assets/ok.wav", "ok"},
                       {"sounds", "a file named sounds"}},
                      package());
    // No "sounds/" entries: the document is not read, so its content does not matter.
    const auto result = ProjectPackage::install(package(), dir / "New");
    EXPECT_EQ(result.importedSounds + result.skippedSounds, 0);
    EXPECT_FALSE(fs::exists(dir / "escape.txt"));
    EXPECT_FALSE(fs::exists(dir / "New" / "assets" / "a..b.wav"));
    EXPECT_EQ(readFile(dir / "New" / "assets" / "ok.wav", 10), "ok");
    EXPECT_EQ(readFile(dir / "New" / "sounds", 100), "a file named sounds");
}

TEST_F(ProjectPackageTest, UnsafeNamesRefuseTheWholeInstall) {
    // The names are an absolute path, an empty component, a leading and an inner "." component, a
    // NUL byte, invalid UTF-8 and an empty sound id. The explicit lengths matter for "a\0b", which
    // would otherwise end at the NUL.
    for (const std::string& name :
         {std::string("/etc/evil"), std::string("assets//a"), std::string("./a"), std::string("assets/./a"),
          std::string("a\0b", 3), std::string("\xff\xfe", 2), std::string("sounds//x/a")}) {
        SCOPED_TRACE(name);
        // The bad entry comes last, after two good ones, so an install that wrote while it checked
        // would leave files behind.
        EXPECT_EQ(installError({{"arrangement.json", "{}"}, {"assets/fine.wav", "x"}, {name, "evil"}}, dir / "New"),
                  PackageCase::unsafeEntryPath);
        // The next round needs this too: a document left in the folder would raise FileError
        // before any name is looked at.
        EXPECT_FALSE(fs::exists(dir / "New")) << "nothing written";
    }
}

TEST_F(ProjectPackageTest, InstallNeverWritesThroughALinkInTheDestination) {
    fs::create_directories(dir / "New");
    fs::create_directories(dir / "outside");
    // The destination exists but holds no document, so the install gets past that check and meets
    // the link when it writes the asset.
    fs::create_directory_symlink(dir / "outside", dir / "New" / "assets");
    ZipArchive::write({{"arrangement.json", "{}"}, {"assets/planted.wav", "x"}}, package());
    EXPECT_THROW(ProjectPackage::install(package(), dir / "New"), FileError);
    EXPECT_FALSE(fs::exists(dir / "outside" / "planted.wav"));
}

TEST_F(ProjectPackageTest, PackedSoundsKnownHiddenOrNamelessAreNotImported) {
    Arrangement a("Song");
    // Of the packed ids, only "fresh" has a record in the document.
    a.embeddedSounds = {SoundLibraryHome::userSound("fresh", "Fresh")};
    // Makes "known" an id the library can find without it becoming a user sound, which is why
    // userSounds() holds one element at the end.
    library().adoptProjectEmbeddedSounds({SoundLibraryHome::userSound("known", "Known")});
    const std::string document = AtomicJSONFile::encode(ProjectDocument::Snapshot(1, a).toJson());
    ZipArchive::write({{"arrangement.json", document},
                       {"sounds/known/k.sfz", "k"},
                       {"sounds/fresh/f.sfz", "f"},
                       {"sounds/fresh/sub/f.wav", "fw"},
                       {"sounds/fresh/x..y", "skipped"},
                       {"sounds/.hidden/h.sfz", "h"},
                       {"sounds/record-less/r.sfz", "r"}},
                      package());
    const auto result = ProjectPackage::install(package(), dir / "New");
    // "fresh" and "record-less" are imported and "known" is skipped. ".hidden" counts as neither,
    // and the left-out x..y does not stop the rest of "fresh".
    EXPECT_EQ(result.importedSounds, 2);
    EXPECT_EQ(result.skippedSounds, 1);
    EXPECT_FALSE(fs::exists(library().baseDirectory() / "known"));
    EXPECT_FALSE(fs::exists(library().baseDirectory() / ".hidden"));
    EXPECT_EQ(readFile(library().baseDirectory() / "fresh" / "sub" / "f.wav", 10), "fw");
    EXPECT_FALSE(fs::exists(library().baseDirectory() / "fresh" / "x..y"));
    // The files are imported even without a record, but nothing is added to the list of user
    // sounds for them.
    EXPECT_EQ(readFile(library().baseDirectory() / "record-less" / "r.sfz", 10), "r");
    ASSERT_EQ(library().userSounds().size(), 1u) << "only sounds the document carries a record for are added";
    EXPECT_EQ(library().userSounds()[0].id, "fresh");
}

TEST_F(ProjectPackageTest, UnreadableDocumentWithPackedSoundsFailsAfterWritingTheProject) {
    // The sounds/ entry forces the document to be loaded, which fails. The checks below fix the
    // order: project files first, then the document, then the sounds, so the project stays and the
    // sound is not written.
    ZipArchive::write({{"arrangement.json", R"({"projectVersion": 2, "arrangement": {}})"}, {"sounds/s/a", "a"}},
                      package());
    EXPECT_THROW(ProjectPackage::install(package(), dir / "New"), ProjectDocument::LoadError);
    EXPECT_TRUE(fs::exists(dir / "New" / "arrangement.json"));
    EXPECT_FALSE(fs::exists(library().baseDirectory() / "s"));
}

TEST_F(ProjectPackageTest, AChangedContentRefusesTheInstallAndLeavesNothing) {
    // The damaged entry comes last, after entries that were already extracted to their files.
    const std::string document = R"({"projectVersion": 2, "arrangement": {}})";
    std::string bytes = ZipArchive::writeData(
        {{"arrangement.json", document}, {"assets/a/one.wav", "first"}, {"assets/b/two.wav", "second!"}});
    // Changes one byte in the finished archive and leaves the stored checksum as it was. Searching
    // for the text works only because writeData keeps the contents uncompressed.
    bytes[bytes.find("second!")] = 'S';
    writeFileAtomically(package(), bytes);
    const fs::path fresh = dir / "Fresh";
    const fs::path existing = dir / "Existing";
    // Shares its path with a good entry of the package, so an install that moved files into place
    // before checking them all would overwrite "kept".
    put(existing / "assets" / "a" / "one.wav", "kept");
    for (const fs::path& to : {fresh, existing}) {
        try {
            ProjectPackage::install(package(), to);
            ADD_FAILURE() << "installed";
        } catch (const ZipArchive::ZipError& e) {
            EXPECT_EQ(e.kind(), ZipArchive::ZipError::Kind::crcMismatch);
            EXPECT_EQ(e.path(), "assets/b/two.wav");
        }
    }
    EXPECT_FALSE(fs::exists(fresh));
    std::vector<std::string> left;
    // Lists the folder at every depth, so assets/b or any temporary file left by the failed
    // install would show up.
    for (const auto& e : fs::recursive_directory_iterator(existing))
        left.push_back(fs::relative(e.path(), existing).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"assets", "assets/a", "assets/a/one.wav"}));
    EXPECT_EQ(readFile(existing / "assets" / "a" / "one.wav"), "kept");
}

TEST_F(ProjectPackageTest, ExportStreamsLargeAssetsIntoAPackageTheReaderTakes) {
    saveProject();
    // 2097157 bytes, five more than 2 MiB, so copying in blocks of a power of two ends with a
    // partial block. The NUL byte set below would cut the data short if it were handled as a C
    // string.
    std::string big(2 * (1 << 20) + 5, 'w');
    big[12345] = '\0';
    put(root() / "assets" / "take.wav", big);
    ProjectPackage::exportPackage(root(), package(), false);
    const auto entries = ZipArchive::read(package());
    ASSERT_EQ(paths(entries), (std::vector<std::string>{"arrangement.json", "assets/take.wav"}));
    EXPECT_EQ(entries[1].data, big);
    EXPECT_EQ(entries[0].data, readFile(ProjectDocument::arrangementFileURL(root())));
    // Whole writes of the same entries give the same bytes.
    EXPECT_EQ(readFile(package()), ZipArchive::writeData(entries));
}

}  // namespace
}  // namespace qarn
