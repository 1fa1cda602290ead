/*
 * Runs TemplateStore against real folders: scanning templates, installing packages, deleting
 * templates and duplicating them into projects. The fixture builds its inputs with
 * ProjectDocument::save and ProjectPackage::exportPackage inside a temporary directory, then hands
 * base() to the store so that its Templates and Projects folders land there too; one case leaves
 * the base out and goes through AppPaths instead. Results are checked both by what a call returns
 * and by what a later scan or a look at the disk finds. The sound library home and the language
 * setting are shared state, so cases that change them depend on the fixture for a fresh start.
 */
#include "storage/TemplateStore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/AtomicJSONFile.h"
#include "foundation/L10n.h"
#include "platform/Files.h"
#include "platform/Unicode.h"
#include "storage/ProjectDocument.h"
#include "storage/ProjectPackage.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::SoundLibraryHome;
using Template = TemplateStore::UserTemplate;
using StoreCase = TemplateStore::StoreError::Case;

class TemplateStoreTest : public ::testing::Test {
protected:
    // The language is set on the shared L10n object, so "zh" or "en" chosen by one case would
    // carry into the next. Resetting in the destructor also covers a case that an ASSERT ends
    // early.
    ~TemplateStoreTest() override { L10n::resetForTesting(); }

    // Only computes a path. The folder is not created here, which lets cases check that a lookup
    // or a refused install leaves no trace on disk.
    fs::path base() const { return dir / "support"; }
    fs::path templates() const { return TemplateStore::root(base()); }

    static Arrangement document(const std::string& name) {
        Arrangement a(name);
        a.modifiedAt = Date(800000000);
        return a;
    }
    // A template folder holding the document as saved.
    fs::path addTemplate(const std::string& folder, const Arrangement& a) {
        const fs::path at = templates() / folder;
        ProjectDocument::save(a, at, library);
        return at;
    }
    // Parents are created first, so a case can name a deep file such as assets/audio/clip.wav in a
    // single call.
    void put(const fs::path& file, const std::string& bytes) const {
        fs::create_directories(file.parent_path());
        writeFileAtomically(file, bytes);
    }
    // A saved project packed into `packageName` (next to the templates, not inside them).
    fs::path makePackage(const std::string& packageName, const Arrangement& a) {
        const fs::path project = dir / "source";
        // The same source folder serves each call, so it is emptied first; otherwise files of an
        // earlier project would be packed into the next package.
        fs::remove_all(project);
        ProjectDocument::save(a, project, library);
        // Written after the save so that the package carries an asset beside the document. The
        // install case reads "RIFF" back to show that assets travel too.
        put(project / "assets" / "audio" / "clip.wav", "RIFF");
        const fs::path package = dir / packageName;
        ProjectPackage::exportPackage(project, package, false);
        return package;
    }
    // With an error code the iterator of a missing folder is simply at its end, so a folder that
    // does not exist gives an empty list. Sorting is needed because directory order is
    // unspecified.
    std::vector<std::string> entries(const fs::path& folder) const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    // Runs f and returns the case of the StoreError it throws, with the payload if asked for.
    // Other exception types pass through and fail the test by themselves.
    template <class F> StoreCase storeError(F&& f, std::string* payload = nullptr) {
        try {
            f();
        } catch (const TemplateStore::StoreError& e) {
            if (payload) *payload = e.payload();
            return e.errorCase();
        }
        // The failure is recorded before returning, so the value below is only filler: a case that
        // expects notAPackage still fails when nothing was thrown.
        ADD_FAILURE() << "no StoreError";
        return StoreCase::notAPackage;
    }

    // Order matters: home is built from dir and library refers into home. Members are destroyed in
    // reverse, so the temporary directory outlives both of its users.
    testing::TempDir dir;
    SoundLibraryHome home{dir / "home"};
    SoundLibraryStore& library = home.library();
};

TEST_F(TemplateStoreTest, FoldersLieInTheBaseOrTheApplicationSupportRoot) {
    EXPECT_EQ(TemplateStore::root(base()), base() / "Templates");
    EXPECT_EQ(TemplateStore::projectsRoot(base()), base() / "Projects");
    // Asking for the two roots must not create them.
    EXPECT_FALSE(fs::exists(base()));

    // Hides the fixture's member of the same name. AppPaths is reset before and after use, so that
    // its root is worked out from this directory here and does not linger for later cases.
    testing::TempDir home(true);
    AppPaths::resetForTesting();
    EXPECT_EQ(TemplateStore::root(), AppPaths::appSupportRoot() / "Templates");
    EXPECT_EQ(TemplateStore::projectsRoot(std::nullopt), AppPaths::appSupportRoot() / "Projects");
    // Compared in canonical form because a temporary path may run through a symbolic link, which
    // would make two spellings of one folder differ.
    EXPECT_EQ(fs::weakly_canonical(AppPaths::appSupportRoot()), fs::weakly_canonical(home.path()));
    EXPECT_TRUE(TemplateStore::scan().empty());
    AppPaths::resetForTesting();
}

TEST_F(TemplateStoreTest, ScanReadsTheFactsOfEachDocument) {
    Arrangement waltz = document("  Waltz\n");
    // Two slots in each list show that the first one supplies the fact: 96.5 gives 97 rather than
    // 60, 6/8 wins over 4/4 and F# over C.
    waltz.tempos = {TempoSlot(0, 96.5), TempoSlot(100, 60)};
    waltz.timeSignatures = {TimeSignatureSlot(0, 6, 8), TimeSignatureSlot(1920, 4, 4)};
    waltz.keys = {KeySlot(0, "F#"), KeySlot(1920, "C")};
    waltz.mode = "minor";
    const fs::path waltzFolder = addTemplate("w", waltz);

    Arrangement plain = document("Plain");
    plain.tempos.clear();
    plain.keys.clear();
    addTemplate("p", plain);

    Arrangement noSignature = document("No signature");
    noSignature.timeSignatures.clear();
    addTemplate("n", noSignature);

    const auto list = TemplateStore::scan(base());
    ASSERT_EQ(list.size(), 3u);

    // Compared as a whole below, so the members not assigned here, such as timeSignature and
    // version, must come back with their default values.
    Template expected;
    expected.id = "n";
    expected.name = "No signature";
    expected.directory = templates() / "n";
    expected.bpm = 120;
    expected.key = "C";
    expected.mode = "major";
    EXPECT_EQ(list[0], expected);

    EXPECT_EQ(list[1].name, "Plain");
    EXPECT_EQ(list[1].bpm, 120);          // no tempo slot
    EXPECT_FALSE(list[1].timeSignature);  // 4/4
    EXPECT_FALSE(list[1].key);
    EXPECT_EQ(list[1].version, "1");

    EXPECT_EQ(list[2].id, "w");
    EXPECT_EQ(list[2].name, "Waltz");
    EXPECT_EQ(list[2].directory, waltzFolder);
    EXPECT_EQ(list[2].bpm, 97);  // halves away from zero
    EXPECT_EQ(list[2].timeSignature, "6/8");
    EXPECT_EQ(list[2].key, "F#");
    EXPECT_EQ(list[2].mode, "minor");
}

// The tempo is a double and the result a 64-bit integer, so a value outside that range gives no
// bpm instead of an overflowing conversion. -1e19 lies below the minimum of about -9.22e18, while
// 4611686018427387904 is 2^62, which a double holds exactly and which fits. -2.5 becomes -3, where
// rounding upwards would give -2.
TEST_F(TemplateStoreTest, BpmRoundsHalvesAwayFromZeroAndIsAbsentWhenItCannot) {
    struct Case {
        double tempo;
        std::optional<int64_t> bpm;
    };
    for (const Case& c : std::vector<Case>{{96.5, 97},
                                           {96.49, 96},
                                           {-2.5, -3},
                                           {0, 0},
                                           {1e300, std::nullopt},
                                           {-1e19, std::nullopt},
                                           {4611686018427387904.0, 4611686018427387904}}) {
        Arrangement a = document("T");
        a.tempos = {TempoSlot(0, c.tempo)};
        fs::remove_all(templates());
        addTemplate("t", a);
        const auto list = TemplateStore::scan(base());
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].bpm, c.bpm) << c.tempo;
        EXPECT_EQ(list[0].name, "T");  // the rest of the document is still read
    }
}

TEST_F(TemplateStoreTest, UnreadableDocumentsAreListedWithFallbacks) {
    // Fails at the parser; the folder is still listed under its own name.
    put(templates() / "Broken" / "arrangement.json", "{not json");
    Arrangement future = document("Future");
    // Well-formed JSON whose snapshot number is 2. It is treated like an unreadable document, so
    // none of its facts are expected, not even the name "Future" as such: folder and document
    // share it.
    put(templates() / "Future" / "arrangement.json",
        AtomicJSONFile::encode(ProjectDocument::Snapshot(2, future).toJson()));
    addTemplate("Blank", document(" \t "));
    // A folder called arrangement.json is enough for the entry to be listed, though nothing can be
    // read from it.
    fs::create_directories(templates() / "Odd" / "arrangement.json");  // something of that name

    const auto list = TemplateStore::scan(base());
    ASSERT_EQ(list.size(), 4u);
    for (const Template& t : list) {
        SCOPED_TRACE(t.id);
        EXPECT_EQ(t.name, t.id);
        if (t.id == "Blank") continue;  // readable; only its name falls back
        EXPECT_FALSE(t.bpm);
        EXPECT_FALSE(t.key);
        EXPECT_FALSE(t.mode);
        EXPECT_FALSE(t.timeSignature);
    }
    EXPECT_EQ(list[0].id, "Blank");
    EXPECT_EQ(list[0].bpm, 120);
}

// Each extra entry breaks one condition: a hidden name, a folder without the document, a plain
// file, and a link. The link points at a valid template, so following it would list "Real" twice.
TEST_F(TemplateStoreTest, OnlyVisibleFoldersWithADocumentAreListed) {
    EXPECT_TRUE(TemplateStore::scan(base()).empty());  // no folder at all
    addTemplate("Real", document("Real"));
    addTemplate(".hidden", document("Hidden"));
    fs::create_directories(templates() / "Empty");
    put(templates() / "file.json", "{}");
    put(templates() / "NoDoc" / "other.json", "{}");
    fs::create_directory_symlink(templates() / "Real", templates() / "Link");

    const auto list = TemplateStore::scan(base());
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, "Real");
}

// Plain code point order, independent of the language: 'S' (0x53) and 'Z' (0x5A) come before 'a'
// (0x61) and 'c' (0x63). The two "Same" templates are added as b, then a, so the expected a, b
// must come from the folder name and not from the order of creation.
TEST_F(TemplateStoreTest, SortsByNameThenFolderInCodePointOrder) {
    addTemplate("b", document("Same"));
    addTemplate("a", document("Same"));
    addTemplate("c", document("apple"));  // lower case after upper case
    addTemplate("d", document("Zebra"));
    addTemplate("f", document("caf\xC3\xA9"));   // precomposed
    addTemplate("e", document("cafe\xCC\x81"));  // decomposed: equal, so the folder decides
    std::vector<std::string> ids;
    for (const auto& t : TemplateStore::scan(base())) ids.push_back(t.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "c", "e", "f"}));
}

TEST_F(TemplateStoreTest, InstallsAPackageWhateverTheCaseOfItsExtension) {
    const fs::path package = makePackage("Groove.QARNZIP", document("  Groove Kit  "));
    const Template installed = TemplateStore::installPackage(package, base());

    // The folder gets a UUID rather than the package's name, so two installs of one package need
    // not collide. Parsing it and printing it again pins the canonical spelling.
    ASSERT_TRUE(UUID::fromString(installed.id));
    EXPECT_EQ(installed.id, UUID::fromString(installed.id)->string());
    EXPECT_EQ(installed.directory, templates() / installed.id);
    EXPECT_EQ(installed.name, "Groove Kit");
    EXPECT_EQ(installed.bpm, 120);
    EXPECT_EQ(readFile(installed.directory / "assets" / "audio" / "clip.wav", 100), "RIFF");
    EXPECT_EQ(entries(templates()), std::vector<std::string>{installed.id});  // no staging left
    // The returned value must equal what a later scan reads from disk, member for member.
    EXPECT_EQ(TemplateStore::scan(base()), std::vector<Template>{installed});
}

// A blank document name normally falls back to the folder name, which after an install is a UUID;
// the package's file name without extension is used instead.
TEST_F(TemplateStoreTest, UnnamedPackageTakesItsFileName) {
    const fs::path package = makePackage("My Beat.qarnzip", document(""));
    EXPECT_EQ(TemplateStore::installPackage(package, base()).name, "My Beat");
}

TEST_F(TemplateStoreTest, PackagedSoundsGoIntoTheSharedLibrary) {
    Arrangement a = document("With sound");
    a.tracks.push_back(Track("user-pad"));
    // The sound is registered and its file written in the first home, so that the export with true
    // has something to pack.
    library.upsert(SoundLibraryHome::userSound("user-pad", "Pad"));
    put(library.baseDirectory() / "user-pad" / "pad.sfz", "<region>");
    const fs::path project = dir / "source";
    ProjectDocument::save(a, project, library);
    ProjectPackage::exportPackage(project, dir / "Pad.qarnzip", true);

    // Moving to an empty home stands for another user's machine: the sound can now reach the
    // library only out of the package.
    home.moveTo(dir / "user-home");
    const Template installed = TemplateStore::installPackage(dir / "Pad.qarnzip", base());
    // Fetched again because the fixture's library reference was taken before the move.
    SoundLibraryStore& user = home.library();
    ASSERT_EQ(user.userSounds().size(), 1u);
    EXPECT_EQ(user.userSounds()[0].id, "user-pad");
    EXPECT_EQ(readFile(dir / "user-home" / "SoundPatches" / "user-pad" / "pad.sfz", 100), "<region>");
    // The sounds move to the shared library and leave no second copy inside the template.
    EXPECT_FALSE(fs::exists(installed.directory / "sounds"));
    EXPECT_EQ(installed.name, "With sound");
}

// The package content is valid here and only the extension is wrong, so the name alone decides.
// "noextension" does not exist, yet it gives notAPackage and no file error, which shows that the
// name is checked first. For ".qarnzip" the path library sees a file name starting with a dot and
// no extension.
TEST_F(TemplateStoreTest, RefusesFilesThatAreNotPackagesWithoutTouchingTheDisk) {
    const fs::path zip = makePackage("Song.zip", document("Song"));
    std::string payload;
    EXPECT_EQ(storeError([&] { TemplateStore::installPackage(zip, base()); }, &payload), StoreCase::notAPackage);
    // The payload is the bare file name, without the folder it lies in.
    EXPECT_EQ(payload, "Song.zip");
    EXPECT_FALSE(fs::exists(base()));
    EXPECT_EQ(storeError([&] { TemplateStore::installPackage(dir / "noextension", base()); }), StoreCase::notAPackage);
    EXPECT_EQ(storeError([&] { TemplateStore::installPackage(dir / ".qarnzip", base()); }), StoreCase::notAPackage);
    EXPECT_FALSE(fs::exists(base()));

    try {
        TemplateStore::installPackage(zip, base());
    } catch (const TemplateStore::StoreError& e) {
        EXPECT_STREQ(e.what(), "「Song.zip」不是 .qarnzip 工程包");
        EXPECT_EQ(e.describe(), "notAPackage(\"Song.zip\")");
    }
}

// One package exists but cannot be unpacked, the other is not there at all. In both cases the
// templates folder must hold no leftovers, or a later scan could meet a half-unpacked one.
TEST_F(TemplateStoreTest, FailedInstallLeavesNoStagingFolder) {
    put(dir / "damaged.qarnzip", "PK this is not an archive");
    EXPECT_ANY_THROW(TemplateStore::installPackage(dir / "damaged.qarnzip", base()));
    EXPECT_TRUE(entries(templates()).empty());

    EXPECT_ANY_THROW(TemplateStore::installPackage(dir / "missing.qarnzip", base()));
    EXPECT_TRUE(entries(templates()).empty());
    EXPECT_TRUE(TemplateStore::scan(base()).empty());
}

TEST_F(TemplateStoreTest, DeleteRemovesATemplateAndRefusesNamesThatAreNotPlain) {
    const fs::path folder = addTemplate("Old", document("Old"));
    put(folder / "assets" / "a.wav", "x");
    TemplateStore::deleteTemplate("Old", base());
    EXPECT_FALSE(fs::exists(folder));

    // Names that could reach other folders: refused before anything is looked at or removed.
    addTemplate("Keep", document("Keep"));
    // Puts a document into the base itself, so that ".." would lead to a folder that looks like a
    // template. Only the check of the name stands between that id and the removal of the whole
    // base.
    ProjectDocument::save(document("Outside"), base(), library);
    addTemplate(".hidden", document("Hidden"));
    // The two "Keep" names with a NUL are built with explicit lengths to keep the NUL inside. Cut
    // at the NUL, as a C path would be, they would name the existing template "Keep".
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "../Templates", "Keep/..", "a/b", "a\\b", ".hidden",
                                  std::string("Keep\0", 5), std::string("Keep\0x", 6), "Missing", "NoDocument"}) {
        SCOPED_TRACE(id);
        std::string payload;
        EXPECT_EQ(storeError([&] { TemplateStore::deleteTemplate(id, base()); }, &payload),
                  StoreCase::templateNotFound);
        EXPECT_EQ(payload, id);
    }
    // Now the folder exists but has no document, and it is still reported as not found: deletion
    // is limited to real templates.
    fs::create_directories(templates() / "NoDocument");
    EXPECT_EQ(storeError([&] { TemplateStore::deleteTemplate("NoDocument", base()); }), StoreCase::templateNotFound);
    EXPECT_TRUE(fs::exists(templates() / "Keep" / "arrangement.json"));
    EXPECT_TRUE(fs::exists(templates() / ".hidden" / "arrangement.json"));
    EXPECT_TRUE(fs::exists(base() / "arrangement.json"));

    try {
        TemplateStore::deleteTemplate("..", base());
    } catch (const TemplateStore::StoreError& e) {
        EXPECT_STREQ(e.what(), "模板不存在（..）");
        EXPECT_EQ(e.describe(), "templateNotFound(\"..\")");
    }
}

// The wanted name is trimmed, then numbered from 2 until a free one is found: "  Demo " takes
// Demo, and the next call takes Demo 2.
TEST_F(TemplateStoreTest, DuplicateCopiesUnderFreeNames) {
    const fs::path source = addTemplate("Src", document("Template name"));
    put(source / "assets" / "audio" / "a.wav", "wave");
    const fs::path projects = TemplateStore::projectsRoot(base());

    const fs::path first = TemplateStore::duplicate(source, "  Demo ", projects);
    const fs::path second = TemplateStore::duplicate(source, "Demo", projects);
    EXPECT_EQ(first, projects / "Demo");
    EXPECT_EQ(second, projects / "Demo 2");
    // Made by hand, not by the store, so the jump to "Demo 4" shows that free names are judged by
    // what is on disk.
    fs::create_directories(projects / "Demo 3");
    EXPECT_EQ(TemplateStore::duplicate(source, "Demo", projects), projects / "Demo 4");

    EXPECT_EQ(readFile(second / "assets" / "audio" / "a.wav", 100), "wave");
    // The copy keeps its own document name.
    EXPECT_EQ(ProjectDocument::load(second).arrangement.name, "Template name");
    EXPECT_EQ(TemplateStore::duplicate(source, "A/B:C", projects), projects / "A-B-C");
}

TEST_F(TemplateStoreTest, FolderNamesFromDisplayNames) {
    L10n::resetForTesting();
    L10n::shared().setPreferredLanguage("zh");
    EXPECT_EQ(TemplateStore::projectFolderName(" \n\t "), "未命名工程");
    EXPECT_EQ(TemplateStore::projectFolderName(""), "未命名工程");
    L10n::shared().setPreferredLanguage("en");
    // U+3000 is the ideographic space: blank names are recognised beyond ASCII whitespace.
    EXPECT_EQ(TemplateStore::projectFolderName("\u3000"), "Untitled Project");

    // Separators and NUL turn into '-', so the result stays one folder name: "../x" becomes "..-x"
    // and can no longer climb to a parent.
    EXPECT_EQ(TemplateStore::projectFolderName("/"), "-");
    EXPECT_EQ(TemplateStore::projectFolderName("../x"), "..-x");
    EXPECT_EQ(TemplateStore::projectFolderName(std::string("a\0b", 3)), "a-b");

    const std::string sixty(60, 'x');
    EXPECT_EQ(TemplateStore::projectFolderName(sixty), sixty);
    // 62 characters are cut to the limit of 60; exactly 60 pass unchanged above.
    EXPECT_EQ(TemplateStore::projectFolderName(sixty + "yz"), sixty);
    // Characters, not bytes: flags and accents are never split.
    std::string flags;
    // A flag is two code points of four bytes each, so 61 flags are 488 bytes and 122 code points
    // but 61 characters. Cutting to 60 characters keeps 480 bytes; counting code points would have
    // kept 30 flags.
    for (int i = 0; i < 61; ++i) flags += "\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3";  // one flag each
    const std::string cut = TemplateStore::projectFolderName(flags);
    EXPECT_EQ(unicode::characterCount(cut), 60u);
    EXPECT_EQ(cut, flags.substr(0, 60 * 8));
}

TEST_F(TemplateStoreTest, DuplicateUsesTheUntitledNameAndReportsFailures) {
    L10n::resetForTesting();
    L10n::shared().setPreferredLanguage("zh");
    const fs::path source = addTemplate("Src", document("S"));
    // Neither folder exists yet, so duplicate has to create the whole chain of parents.
    const fs::path projects = dir / "deep" / "Projects";
    EXPECT_EQ(TemplateStore::duplicate(source, "   ", projects), projects / "未命名工程");
    EXPECT_EQ(TemplateStore::duplicate(source, "", projects), projects / "未命名工程 2");

    // Trouble with the source or the target surfaces as FileError, not as StoreError. Below, a
    // plain file sits where a parent folder is needed, so the target cannot be created.
    EXPECT_THROW(TemplateStore::duplicate(dir / "NoSuchTemplate", "X", projects), FileError);
    put(dir / "blocked", "a file");
    EXPECT_THROW(TemplateStore::duplicate(source, "X", dir / "blocked" / "Projects"), FileError);
}

}  // namespace
}  // namespace qarn
