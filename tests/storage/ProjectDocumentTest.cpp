/*
 * Checks how a project's arrangement.json is saved and loaded, from collecting outside audio to
 * the exact bytes written. Saving brings external audio into the project's assets, records the
 * user sounds in use and archives the previous document, all without changing the caller's
 * arrangement; loading refuses newer versions and the legacy format with errors of their own.
 * Several tests compare two routes to one result, the quick decode with the tree decode and the
 * direct writer with the tree writer, and the tree route is the reference. Some tests replace the
 * shared UUID generator and put the default back when they are done.
 */
#include "storage/ProjectDocument.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "library/SoundLibraryStore.h"
#include "platform/Files.h"
#include "storage/AssetRepository.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::SoundLibraryHome;

// Each test gets its own temporary directory, with the project, the sound library and the outside
// audio in sibling folders, so nothing counts as part of the project until a save brings it in.
class ProjectDocumentTest : public ::testing::Test {
protected:
    // The folder is not created here; save or writeDocument does that, which lets tests also start
    // from a project that does not exist.
    fs::path root() const { return dir / "Song"; }
    fs::path document() const { return ProjectDocument::arrangementFileURL(root()); }
    // The file lies beside the project folder, so a clip that refers to it is external and has to
    // be collected by the save.
    fs::path outside(const std::string& name, const std::string& bytes) const {
        fs::create_directories(dir / "outside");
        writeFileAtomically(dir / "outside" / name, bytes);
        return dir / "outside" / name;
    }
    // The name holds a slash to exercise escaping, and the modification time has a half second
    // that must survive the round trip. The one track takes index 0, so tracks added by a test
    // start at index 1.
    static Arrangement song() {
        Arrangement a("Song / Demo");
        a.modifiedAt = Date(800000000.5);
        a.tracks.push_back(Track("gm-0"));
        return a;
    }
    // Goes round ProjectDocument::save, so a test can plant text that save would never write.
    void writeDocument(const std::string& text) const {
        fs::create_directories(root());
        writeFileAtomically(document(), text);
    }

    // Declared before `library`, whose initialiser uses it; members are built in this order and
    // destroyed in reverse, so the directory also outlives the library.
    testing::TempDir dir;
    SoundLibraryStore library{dir / "sounds", OfficialSoundCatalog{}, false};
};

TEST_F(ProjectDocumentTest, SaveCreatesTheFolderWithASortedStableDocument) {
    const Arrangement a = song();
    ProjectDocument::save(a, root(), library);
    const std::string text = readFile(document(), 1 << 20);
    // A backward search from position 0 can match only at position 0, so this tests how the text
    // begins. Together with the next check it fixes the two-space indent, the key order and the
    // absence of a final newline.
    EXPECT_EQ(text.rfind("{\n  \"arrangement\": {", 0), 0u) << text.substr(0, 40);
    EXPECT_TRUE(text.ends_with(",\n  \"projectVersion\": 1\n}")) << text.substr(text.size() - 40);
    EXPECT_NE(text.find("Song \\/ Demo"), std::string::npos) << "slashes written as \\/";
    // The same document saved again gives the same bytes.
    ProjectDocument::save(a, root(), library);
    EXPECT_EQ(readFile(document(), 1 << 20), text);
    // Parsing the text and encoding it again must change nothing, which ties the saved form to
    // AtomicJSONFile's.
    EXPECT_EQ(AtomicJSONFile::encode(json::parse(text)), text) << "canonical form of the platform writer";
}

TEST_F(ProjectDocumentTest, LoadGivesBackWhatWasSaved) {
    const Arrangement a = song();
    ProjectDocument::save(a, root(), library);
    const ProjectDocument::Snapshot snapshot = ProjectDocument::load(root());
    EXPECT_EQ(snapshot.projectVersion, 1);
    EXPECT_EQ(snapshot.arrangement, a);
    EXPECT_EQ(snapshot, ProjectDocument::Snapshot(1, a));
}

TEST_F(ProjectDocumentTest, VersionsAboveOneAreRefused) {
    const Json arrangement = song().toJson();
    // 2 is the first refused version, one above the supported 1, and 7 shows that the limit has no
    // upper end.
    for (int64_t version : {2, 7}) {
        writeDocument(json::write(Json{{"projectVersion", version}, {"arrangement", arrangement}}));
        try {
            ProjectDocument::load(root());
            FAIL() << version;
        } catch (const ProjectDocument::LoadError& e) {
            EXPECT_EQ(e.errorCase(), ProjectDocument::LoadError::Case::unsupportedFutureVersion);
            EXPECT_EQ(e.version(), version);
            EXPECT_EQ(std::string(e.what()), "工程由更新版本创建，请升级 Qarn 后再打开（档 projectVersion=" +
                                                 std::to_string(version) + "，本版支持 ≤1）");
        }
    }
    // The limit works upwards only: zero and negative versions load, and the number is handed back
    // as written, not raised to 1.
    for (int64_t version : {1, 0, -3}) {
        writeDocument(json::write(Json{{"projectVersion", version}, {"arrangement", arrangement}}));
        EXPECT_EQ(ProjectDocument::load(root()).projectVersion, version);
    }
}

TEST_F(ProjectDocumentTest, UnreadableDocumentsFailWithTheirOwnErrors) {
    // The project folder does not exist yet, so the failure comes from reading the file and not
    // from parsing it.
    EXPECT_THROW(ProjectDocument::load(root()), FileError);

    // This text also lacks projectVersion and arrangement, which would give a JsonError. The
    // legacy check has to take precedence, or the user would get a missing-key message instead of
    // the advice to import again.
    writeDocument(R"({"name":"old","tracks":[{"clips":[{"filePath":"/Users/a/x.wav"}]}]})");
    try {
        ProjectDocument::load(root());
        FAIL();
    } catch (const ProjectDocument::LoadError& e) {
        EXPECT_EQ(e.errorCase(), ProjectDocument::LoadError::Case::legacyAbsoluteFormat);
        EXPECT_STREQ(e.what(), "旧格式工程（绝对路径音频时代，2026-10 前）——本版不支持，请新建工程后重新导入音频");
    }
    // In order: cut-off text, no arrangement, no version, a version given as a string, and one
    // with a fraction. None of them is converted or given a default.
    for (const char* text :
         {"{", R"({"projectVersion":1})", R"({"arrangement":{}})", R"({"projectVersion":"1","arrangement":{}})",
          R"({"projectVersion":1.5,"arrangement":{}})"}) {
        writeDocument(text);
        EXPECT_THROW(ProjectDocument::load(root()), JsonError) << text;
    }
    // A readable document is never refused for mentioning the legacy key inside a text.
    Arrangement a = song();
    // The quotes are part of the name. JSON writes each as a backslash and a quote, so in the file
    // the word is not directly followed by a quote as a real key would be.
    a.name = "\"filePath\"";
    ProjectDocument::save(a, root(), library);
    EXPECT_EQ(ProjectDocument::load(root()).arrangement.name, "\"filePath\"");
}

TEST_F(ProjectDocumentTest, ExternalAudioIsCollectedAndPitchEditsFollow) {
    const fs::path wav = outside("take.wav", "RIFF-audio");
    Arrangement a = song();
    AudioClip clip(ClipAssetRef::external(wav.string()), 0, 1.0);
    // The key ties the edit to the clip's audio, with `e:` before an external path. When the audio
    // becomes a project asset the key has to follow, or it would still name the outside file.
    clip.pitchEdit = AudioClipPitchEdit({}, 0, true, "e:" + wav.string());
    AudioClip other(ClipAssetRef::external(wav.string()), 960, 1.0);
    other.name = "Named";
    // This key names audio other than the clip's own, so the save must leave it as it is.
    other.pitchEdit = AudioClipPitchEdit({}, 0, true, "e:/somewhere/else.wav");
    a.audioTracks.push_back(AudioTrackItem("Audio 1", {clip, other}));
    // Copied before the save, so the comparison shows that references are rewritten only in what
    // gets written.
    const Arrangement before = a;

    ProjectDocument::save(a, root(), library);
    EXPECT_EQ(a, before) << "the caller's arrangement is not changed";
    const Arrangement saved = ProjectDocument::load(root()).arrangement;
    const auto& clips = saved.audioTracks[0].clips;
    // Fatal on failure, because the value read next is taken to be an asset identifier.
    ASSERT_EQ(clips[0].asset().kind, ClipAssetRef::Kind::project);
    const std::string id = clips[0].asset().value;
    EXPECT_EQ(clips[1].asset(), ClipAssetRef::project(id)) << "same content, same asset";
    EXPECT_EQ(clips[0].pitchEdit->assetKey, "p:" + id);
    EXPECT_EQ(clips[1].pitchEdit->assetKey, "e:/somewhere/else.wav");
    const auto entries = AssetRepository::loadEntries(root());
    // Two clips use the file but one entry results: the audio is stored once and shared.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].origName, "take.wav");
    // The source is still there with its contents, so collecting copies the file and does not move
    // it.
    EXPECT_EQ(readFile(wav, 100), "RIFF-audio");
}

TEST_F(ProjectDocumentTest, VocalRendersAreCollectedUnderTheTrackName) {
    Arrangement a = song();
    Track unnamed = Track::vocalSynth("x");
    // Without a custom name the asset falls back to the fixed label checked below.
    unnamed.customName.reset();
    // The two renders hold different bytes. Equal contents would share one asset, as in the test
    // above, and there would be no second entry to check.
    unnamed.vocalRender = ClipAssetRef::external(outside("v1.wav", "voice one").string());
    Track named = Track::vocalSynth("Lead");
    named.customName = "Lead";
    named.vocalRender = ClipAssetRef::external(outside("v2.wav", "voice two").string());
    a.tracks.push_back(unnamed);
    a.tracks.push_back(named);
    ProjectDocument::save(a, root(), library);

    const auto entries = AssetRepository::loadEntries(root());
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].origName, "人声渲染");
    EXPECT_EQ(entries[0].kind, AssetRepository::Kind::vocalRender);
    EXPECT_EQ(entries[1].origName, "Lead");
    const Arrangement saved = ProjectDocument::load(root()).arrangement;
    // Index 0 is the track from song(), so the vocal tracks sit at 1 and 2, in the same order as
    // their manifest entries.
    EXPECT_EQ(saved.tracks[1].vocalRender, ClipAssetRef::project(entries[0].assetID));
    EXPECT_EQ(saved.tracks[2].vocalRender, ClipAssetRef::project(entries[1].assetID));
}

TEST_F(ProjectDocumentTest, MissingExternalAudioLeavesThePreviousDocument) {
    ProjectDocument::save(song(), root(), library);
    const std::string previous = readFile(document(), 1 << 20);
    // The changed name makes the new document differ in more than the clip, so a document written
    // in spite of the missing file would show up in the last comparison.
    Arrangement a = song();
    a.name = "changed";
    a.audioTracks.push_back(AudioTrackItem("A", {AudioClip(ClipAssetRef::external("/gone/take.wav"), 0, 1)}));
    try {
        ProjectDocument::save(a, root(), library);
        FAIL();
    } catch (const ProjectDocument::SaveError& e) {
        EXPECT_STREQ(e.what(), "音频源文件缺失，无法收编进工程：/gone/take.wav——请移除缺失片段后重试");
        EXPECT_EQ(e.path(), "/gone/take.wav");
    }
    EXPECT_EQ(readFile(document(), 1 << 20), previous);
}

TEST_F(ProjectDocumentTest, DamagedManifestStopsTheSaveInsteadOfDroppingEntries) {
    Arrangement a = song();
    a.audioTracks.push_back(
        AudioTrackItem("A", {AudioClip(ClipAssetRef::external(outside("a.wav", "a").string()), 0, 1)}));
    ProjectDocument::save(a, root(), library);
    const std::string previous = readFile(document(), 1 << 20);
    // Cuts the manifest off in the middle of its first entry, after a good save has put `a.wav`
    // into it.
    writeFileAtomically(AssetRepository::manifestURL(root()), "[{\"assetID\": ");

    // A second outside file means the save has to add an entry. Going on from an unreadable
    // manifest as if it were empty would write a list without the entry for `a.wav`.
    a.audioTracks[0].clips.push_back(AudioClip(ClipAssetRef::external(outside("b.wav", "b").string()), 0, 1));
    EXPECT_THROW(ProjectDocument::save(a, root(), library), AssetRepository::RepoError);
    // The damaged text is left exactly as found, so the save neither repairs nor overwrites it
    // before failing.
    EXPECT_EQ(readFile(AssetRepository::manifestURL(root()), 100), "[{\"assetID\": ");
    EXPECT_EQ(readFile(document(), 1 << 20), previous);
}

TEST_F(ProjectDocumentTest, SaveRecordsTheUserSoundsTheTracksPlay) {
    // Each user sound tests one case: `user-a` is in the library and embedded, `user-b` is only
    // embedded, `user-c` is in neither, and `user-d` is in the library but played only by a vocal
    // track.
    library.upsert(SoundLibraryHome::userSound("user-a", "A from the library"));
    Arrangement a = song();
    // The ids without the `user-` prefix must not be recorded, and `user-a` appears twice to show
    // that repeats collapse.
    for (const char* id : {"user-b", "gm-1", "ext:plugin", "drumkit-0", "user-a", "user-c", "user-a"})
        a.tracks.push_back(Track(id));
    Track voice = Track::vocalSynth("v");
    voice.soundID = "user-d";
    a.tracks.push_back(voice);
    library.upsert(SoundLibraryHome::userSound("user-d", "D"));
    // This older copy of `user-a` must lose to the library's version, while the embedded copy is
    // the only source for `user-b`.
    a.embeddedSounds = {SoundLibraryHome::userSound("user-b", "B embedded"),
                        SoundLibraryHome::userSound("user-a", "A old")};

    ProjectDocument::save(a, root(), library);
    const Arrangement saved = ProjectDocument::load(root()).arrangement;
    // Sorted and without repeats, though `user-b` is played first. `user-c` drops out because no
    // definition of it exists, and `user-d` because a vocal track's sound is not counted.
    EXPECT_EQ(saved.usedUserSounds, (std::vector<std::string>{"user-a", "user-b"}));
    ASSERT_EQ(saved.embeddedSounds.size(), 2u);
    EXPECT_EQ(saved.embeddedSounds[0].name, "A from the library");
    EXPECT_EQ(saved.embeddedSounds[1].name, "B embedded");
}

TEST_F(ProjectDocumentTest, SavingArchivesThePreviousDocumentOnly) {
    ProjectDocument::save(song(), root(), library);
    // The first save has no earlier document to archive.
    EXPECT_TRUE(ProjectDocument::listHistoryArchives(root()).empty());
    const std::string first = readFile(document(), 1 << 20);
    Arrangement changed = song();
    changed.name = "second";
    ProjectDocument::save(changed, root(), library);
    const auto archives = ProjectDocument::listHistoryArchives(root());
    ASSERT_EQ(archives.size(), 1u);
    // The archive is byte for byte the document that the second save replaced, not the one it
    // wrote.
    EXPECT_EQ(readFile(archives[0].url, 1 << 20), first);
}

// A note or event object with its keys in `members`, given as JSON text.
std::string documentWithBlockLists(const std::string& notes, const std::string& events) {
    // The arguments land between the brackets of the two lists: an empty string gives an empty
    // list, and `7` gives a list whose one element is not an object. Blocks, track and arrangement
    // carry fixed identifiers, so only defaults and the inserted records can draw new ones.
    return R"({"projectVersion":1,"arrangement":{"id":"8F6B0B3C-3E64-4B8A-9B7E-0C1D2E3F4A5B","modifiedAt":5,)"
           R"("tracks":[{"id":"1A6B0B3C-3E64-4B8A-9B7E-0C1D2E3F4A5B","blocks":[{"id":"2B6B0B3C-3E64-4B8A-9B7E-0C1D2E3F4A5B",)"
           R"("notes":[)" +
           notes + R"(],"ccEvents":[)" + events + "]}]}]}}";
}

// Defaults that draw identifiers (the arrangement's first tempo, key and signature) draw the same
// ones in each decode.
class RepeatableIdentifiers {
public:
    RepeatableIdentifiers() { restart(); }
    // The generator captures `this`, so it must be removed before the object goes away.
    ~RepeatableIdentifiers() { UUID::setGeneratorForTesting(nullptr); }
    void restart() {
        next_ = 0;
        UUID::setGeneratorForTesting([this] {
            // The count goes into the last byte, so the first draw after a restart ends in 1 and
            // the second in 2. A single byte holds it, which keeps the first 255 draws distinct
            // and non-zero.
            std::array<uint8_t, 16> bytes{};
            bytes[15] = static_cast<uint8_t>(++next_);
            return UUID(bytes);
        });
    }

private:
    int next_ = 0;
};

// Turns the outcome of a decode into one line of key path and message. Only JsonError is caught;
// any other exception reaches the test and fails it.
std::string errorOf(const std::string& text) {
    try {
        ProjectDocument::Snapshot::decode(text);
    } catch (const JsonError& e) {
        return e.path() + ": " + e.message();
    }
    return "no error";
}

// The quick decode reads notes and controller events straight from the text; whatever it
// accepts must come out exactly as the tree decode gives it, and whatever it does not is read
// by the tree decode, errors and key paths included.
TEST(ProjectDocumentQuickDecodeTest, AgreesWithTheTreeDecodeOrLeavesTheTextToIt) {
    const std::string id = R"("id":"3C6B0B3C-3E64-4B8A-9B7E-0C1D2E3F4A5B")";
    // Lower-case digits, where the note's identifier has upper-case ones, so both spellings go
    // through the quick reader.
    const std::string eventID = R"("id":"4d6b0b3c-3e64-4b8a-9b7e-0c1d2e3f4a5b")";
    struct Case {
        std::string notes, events;
        // Whether the quick decode is expected to take the text; false means that it returns
        // nothing, not that the text is invalid.
        bool quick;
    };
    // The numbers sit at the edges: start tick 4294967295 is the largest 32-bit unsigned value and
    // is accepted, note 256 is one more than a byte holds and is left, and `1e2` is a whole
    // number, 100. Null counts as absent for optional members, so a later `"isMuted":null` undoes
    // an earlier true.
    const Case cases[] = {
        {"{" + id + R"(,"note":60,"velocity":100,"startTick":0,"durationTicks":480})", "", true},
        // Optional members, whole numbers written as reals, nulls and unknown keys.
        {"{" + id +
             R"(,"note":60.0,"velocity":1e2,"startTick":4294967295,"durationTicks":0,"lyrics":"la",)"
             R"("isMuted":true,"lapIndex":-3,"lapGroupID":"g","extra":[1,{"a":null}]})",
         "{" + eventID + R"(,"controller":64,"value":127,"startTick":10,"lapIndex":null,"lapGroupID":null})", true},
        // A repeated key keeps its last value, in records and around them.
        {"{" + id +
             R"(,"note":61,"note":62,"velocity":100,"startTick":0,"durationTicks":1,"isMuted":true,"isMuted":null})",
         "", true},
        // Left to the tree decode: a missing identifier (drawn in the tree decode's order) and
        // every value the reader refuses.
        {R"({"note":60,"velocity":100,"startTick":0,"durationTicks":480})", "", false},
        {"{" + id + R"(,"note":256,"velocity":100,"startTick":0,"durationTicks":480})", "", false},
        {"{" + id + R"(,"note":60.5,"velocity":100,"startTick":0,"durationTicks":480})", "", false},
        {"{" + id + R"(,"note":true,"velocity":100,"startTick":0,"durationTicks":480})", "", false},
        {"{" + id + R"(,"note":60,"velocity":100,"startTick":-1,"durationTicks":480})", "", false},
        {"{" + id + R"(,"velocity":100,"startTick":0,"durationTicks":480})", "", false},
        {"{" + id + R"(,"note":60,"velocity":100,"startTick":0,"durationTicks":480,"isMuted":0})", "", false},
        {"{" + id + R"(,"note":60,"velocity":100,"startTick":0,"durationTicks":480,"lyrics":7})", "", false},
        {R"({"id":"not-a-uuid","note":60,"velocity":100,"startTick":0,"durationTicks":480})", "", false},
        {"", "{" + eventID + R"(,"controller":64,"startTick":10})", false},
        {"", R"({"controller":64,"value":1,"startTick":10})", false},
        {"7", "", false},
    };
    RepeatableIdentifiers ids;
    for (const Case& c : cases) {
        const std::string text = documentWithBlockLists(c.notes, c.events);
        // Both decodes start from the same count. Without the restarts the defaults would draw
        // different identifiers and the comparison would fail although the records agree.
        ids.restart();
        const auto quick = ProjectDocument::Snapshot::decodeQuickly(text, text.size());
        EXPECT_EQ(quick.has_value(), c.quick) << text;
        if (quick) {
            ids.restart();
            const ProjectDocument::Snapshot tree = ProjectDocument::Snapshot::decodeThroughTree(text);
            EXPECT_EQ(*quick, tree) << text;
            // Comparing the written text as well would reveal a difference in anything that the
            // equality above might not cover.
            EXPECT_EQ(json::write(quick->toJson()), json::write(tree.toJson()));
        }
    }
    const auto note = [&](const std::string& members) { return documentWithBlockLists("{" + id + members + "}", ""); };
    // The prefix `arrangement.tracks[0].blocks[0].notes[0].note:` is 46 characters long; only the
    // key path is fixed here, not the wording after it.
    EXPECT_EQ(errorOf(note(R"(,"note":256,"velocity":100,"startTick":0,"durationTicks":480)")).substr(0, 46),
              "arrangement.tracks[0].blocks[0].notes[0].note:");
    EXPECT_EQ(errorOf(note(R"(,"note":60,"startTick":0,"durationTicks":480)")),
              "arrangement.tracks[0].blocks[0].notes[0].velocity: missing key");
    // Malformed text and texts the tree parser refuses are never taken by the quick decode.
    for (const std::string& text : {std::string("{"), documentWithBlockLists("", "") + "x",
                                    std::string(R"({"projectVersion":1,"arrangement":{"name":"\ud800"}})"),
                                    std::string("{\"projectVersion\":1,\"arrangement\":{\"name\":\"\xff\"}}")}) {
        // The four texts are a cut-off object, a complete document with a stray `x` behind it, an
        // escaped surrogate without its partner, and a raw byte that is not UTF-8. The full decode
        // has to refuse them too, so leaving a text to the tree does not let it through.
        EXPECT_FALSE(ProjectDocument::Snapshot::decodeQuickly(text, text.size())) << text;
        EXPECT_THROW(ProjectDocument::Snapshot::decode(text), JsonError) << text;
    }
}

TEST_F(ProjectDocumentTest, LoadReadsTheFileAgainWhenTheQuickDecodeLeavesItToTheTree) {
    // A note without an identifier is left to the tree decode, after the quick one let the text go.
    writeDocument(documentWithBlockLists(R"({"note":60,"velocity":100,"startTick":0,"durationTicks":480})", ""));
    const ProjectDocument::Snapshot snapshot = ProjectDocument::load(root());
    ASSERT_EQ(snapshot.arrangement.tracks.size(), 1u);
    const auto& notes = snapshot.arrangement.tracks[0].blocks.at(0).notes;
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].note, 60);
    // The record had no identifier, so a fresh one must have been drawn for it instead of a nil
    // one being left in place.
    EXPECT_FALSE(notes[0].id.isNil());
}

TEST_F(ProjectDocumentTest, LoadDrawsNoIdentifierForTheRecordsItReads) {
    Arrangement a = song();
    for (int b = 0; b < 20; ++b) {
        Block block(b * 1920.0, 1920);
        // Note numbers run from 40 to 89 and start ticks from 0 to 490, so no two notes in a block
        // are alike.
        for (int n = 0; n < 50; ++n) block.notes.mutate().push_back(MIDINote(uint8_t(40 + n), 90, uint32_t(n * 10), 5));
        block.ccEvents.mutate().push_back(MIDICCEvent(64, 127, 0));
        a.tracks[0].blocks.push_back(std::move(block));
    }
    ProjectDocument::save(a, root(), library);
    int draws = 0;
    // Installed after the arrangement is built and saved, so only draws made by the load are
    // counted. They all return the same identifier, so a record that kept a drawn one would also
    // break the equality below.
    UUID::setGeneratorForTesting([&] {
        ++draws;
        return UUID(std::array<uint8_t, 16>{1});
    });
    const ProjectDocument::Snapshot loaded = ProjectDocument::load(root());
    // Put back before `draws`, which the generator holds by reference, goes out of scope.
    UUID::setGeneratorForTesting(nullptr);
    EXPECT_EQ(loaded.arrangement, a);
    // Only the arrangement's own defaults and lineage token: none for its 20 blocks, 1,000 notes and
    // 20 events.
    EXPECT_LE(draws, 10);
}

// Saving writes the blocks' notes and events straight from the records: the bytes must be the
// tree writer's, whatever the records hold.
TEST_F(ProjectDocumentTest, SaveWritesTheTreeWritersBytes) {
    Arrangement a = song();
    // The records cover what a hand-written encoder could get wrong: quotes, slashes, control
    // characters and multi-byte text, an empty lyric beside an absent one, a negative lap index,
    // the largest start tick, and 1 << 40, which does not fit in 32 bits.
    Block full(0, 1920,
               {MIDINote(60, 100, 0, 480),
                MIDINote(0, 1, 4294967295u, 0, std::string("la \"/\\ \n\t\x01 ü 漢 😀"), true, -7, std::string("g/1")),
                MIDINote(127, 127, 5, 6, std::string(""), false, 0, std::nullopt)},
               {MIDICCEvent(64, 127, 0), MIDICCEvent(224, 0, 17, int64_t(1) << 40, std::string("lap"))});
    full.name = "verse";
    // The second block has no notes or events, so the form of empty lists is compared too.
    a.tracks[0].blocks = {full, Block(1920, 10)};
    a.tracks.push_back(Track("gm-1"));
    Track withVersion("gm-2", {full});
    a.tracks.push_back(withVersion);
    const ProjectDocument::Snapshot snapshot(1, a);
    const std::string tree = AtomicJSONFile::encode(snapshot.toJson());
    EXPECT_EQ(snapshot.encode(), tree);
    const ProjectDocument::Snapshot empty(1, Arrangement("Empty"));
    EXPECT_EQ(empty.encode(), AtomicJSONFile::encode(empty.toJson()));
    ProjectDocument::save(a, root(), library);
    // The arrangement refers to no outside audio and no user sounds, so save has nothing to
    // rewrite and its file can be compared with the text encoded directly from `a`.
    EXPECT_EQ(readFile(document(), 1 << 20), tree);
    EXPECT_EQ(ProjectDocument::load(root()).arrangement, a);
}

TEST_F(ProjectDocumentTest, UnwritableNotesFailTheSaveWithTheTreeWritersError) {
    ProjectDocument::save(song(), root(), library);
    const std::string before = readFile(document(), 1 << 20);
    Arrangement a = song();
    // The byte 0xff cannot occur in UTF-8, so the lyric cannot be written as JSON text.
    a.tracks[0].blocks.push_back(Block(0, 1920, {MIDINote(60, 100, 0, 480, std::string("bad \xff"))}));
    std::string treeError;
    try {
        AtomicJSONFile::encode(ProjectDocument::Snapshot(1, a).toJson());
    } catch (const JsonError& e) {
        treeError = e.path() + ": " + e.message();
    }
    // Checking the reference error first makes sure that it was really thrown; an empty treeError
    // would make the later comparison meaningless.
    EXPECT_EQ(treeError, "arrangement.tracks[0].blocks[0].notes[0].lyrics: text is not valid UTF-8");
    try {
        ProjectDocument::save(a, root(), library);
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.path() + ": " + e.message(), treeError);
    }
    // The failed save leaves the earlier document as it was.
    EXPECT_EQ(readFile(document(), 1 << 20), before);
    // atomicWriteTarget must recognise no name in the project folder, which shows that the failed
    // save left no temporary file beside the document.
    for (const auto& entry : fs::directory_iterator(root()))
        EXPECT_FALSE(atomicWriteTarget(entry.path().filename().string())) << entry.path();
}

}  // namespace
}  // namespace qarn
