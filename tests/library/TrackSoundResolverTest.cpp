/*
 * Checks how a track's sound id becomes a sound, a display name, a file path and a verdict on
 * whether the sound is degraded, and which sounds a project must carry with it. Each test starts
 * from a fresh library and asset store below one temporary directory. Tests put sounds in through
 * upsert and write real files to make them playable. User sounds are then found at once, while the
 * asset store is scanned after its file is written.
 */
#include "library/TrackSoundResolver.h"

#include <gtest/gtest.h>

#include "library/SFZAssetStore.h"
#include "library/SoundLibraryStore.h"
#include "model/document/Arrangement.h"
#include "support/FileText.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::SoundLibraryHome;

Track trackOf(const std::string& soundID, bool vocal = false) {
    Track t(soundID);
    t.isVocalSynth = vocal;
    return t;
}

// The asset path is one that no test creates, so the General MIDI fallback has to come from the
// drum flag and the program number alone.
Sound soundOf(uint8_t program, bool drum) {
    Sound s;
    s.id = "some-sound";
    s.name = "Some Sound";
    s.isDrum = drum;
    s.gmFallback = program;
    s.asset = SoundAssetRef::userFile("elsewhere/x.sfz");
    return s;
}

class TrackSoundResolverTest : public ::testing::Test {
protected:
    fs::path folder() const { return dir / "SoundPatches"; }

    // Declared first because the three members below build their paths from it, and members are
    // initialised in declaration order. It is also destroyed last, after the stores that use it.
    testing::TempDir dir;
    SoundLibraryHome home{dir / "home"};
    SoundLibraryStore library{folder(), OfficialSoundCatalog{}, false};
    SFZAssetStore assets{dir / "SFZ"};
};

TEST_F(TrackSoundResolverTest, EveryTrackHasASoundAndAName) {
    library.upsert(SoundLibraryHome::userSound("user-pad", "My Pad"));
    EXPECT_EQ(TrackSoundResolver::sound(trackOf("user-pad"), library).name, "My Pad");
    EXPECT_EQ(TrackSoundResolver::name(trackOf("gm-33"), library), "Electric Bass (finger)");

    // Four ways to end at the piano: a vocal track even though its id is in the library, an ext:
    // id, an id nobody knows, and an empty id.
    for (const Track& t : {trackOf("user-pad", true), trackOf("ext:vst3:ABC"), trackOf("unknown"), trackOf("")}) {
        SCOPED_TRACE(t.soundID);
        EXPECT_EQ(TrackSoundResolver::sound(t, library).id, "gm-0");
        EXPECT_EQ(TrackSoundResolver::name(t, library), "Acoustic Grand Piano");
    }

    // A user "gm-0" is the first fallback.
    library.upsert(SoundLibraryHome::userSound("gm-0", "My Grand"));
    // The same id gave the built-in piano a few lines up, so the fallback is looked up in the
    // library as it is now and must not be remembered across an upsert.
    EXPECT_EQ(TrackSoundResolver::name(trackOf("unknown"), library), "My Grand");

    EXPECT_EQ(TrackSoundResolver::nameForSoundID("user-pad", library), "My Pad");
    // With only an id to go on, an unknown one comes back unchanged instead of turning into the
    // piano's name, as it does for a track.
    EXPECT_EQ(TrackSoundResolver::nameForSoundID("unknown-id", library), "unknown-id");
}

TEST_F(TrackSoundResolverTest, PianoFallbackIsTheBuiltInGM0) {
    const Sound& piano = TrackSoundResolver::pianoFallback();
    EXPECT_EQ(piano, SoundLibraryStore::buildBuiltinLibrary().front());
    // Comparing addresses shows that both calls refer to one lasting object, not to equal copies.
    EXPECT_EQ(&piano, &TrackSoundResolver::pianoFallback());
}

// A drum program without a kit of its own falls back to kit 0, as program 1 does, while 25 and 56
// have kits. Melodic programs map straight to gm-N up to 127, and 200 lies outside that range, so
// it gives the piano.
TEST_F(TrackSoundResolverTest, GeneralMIDIFallbackOfASound) {
    EXPECT_EQ(TrackSoundResolver::gmFallbackSound(soundOf(25, true)).id, "drumkit-25");
    EXPECT_EQ(TrackSoundResolver::gmFallbackSound(soundOf(1, true)).id, "drumkit-0");
    EXPECT_EQ(TrackSoundResolver::gmFallbackSound(soundOf(56, true)).name, "SFX Kit");
    EXPECT_EQ(TrackSoundResolver::gmFallbackSound(soundOf(40, false)).id, "gm-40");
    EXPECT_EQ(TrackSoundResolver::gmFallbackSound(soundOf(127, false)).id, "gm-127");
    EXPECT_EQ(TrackSoundResolver::gmFallbackSound(soundOf(200, false)), TrackSoundResolver::pianoFallback());
}

TEST_F(TrackSoundResolverTest, FilesAndDegradedTracks) {
    Sound user = SoundLibraryHome::userSound("user-pad", "My Pad");
    library.upsert(user);
    EXPECT_EQ(TrackSoundResolver::url(user.asset, library, &assets), std::nullopt);
    EXPECT_TRUE(TrackSoundResolver::isSoundDegraded(trackOf("user-pad"), library, &assets)) << "its file is gone";
    // Writing the file is enough here: a user sound is looked for on disk at each call, with no
    // scan in between.
    testing::writeText(folder() / "user-pad" / "user-pad.sfz", "<region> sample=*triangle");
    EXPECT_EQ(TrackSoundResolver::url(user.asset, library, &assets), folder() / "user-pad" / "user-pad.sfz");
    EXPECT_FALSE(TrackSoundResolver::isSoundDegraded(trackOf("user-pad"), library, &assets));

    EXPECT_TRUE(TrackSoundResolver::isSoundDegraded(trackOf("gm-48"), library, &assets)) << "not in the manifest";
    // The path carries the family, then the bank and the program as three digits each: ensemble,
    // 000, 048.
    testing::writeText(dir / "SFZ" / "ensemble" / "000" / "048_Ensemble.sfz", "<region> sample=*saw");
    assets.scan();
    EXPECT_FALSE(TrackSoundResolver::isSoundDegraded(trackOf("gm-48"), library, &assets));
    EXPECT_EQ(TrackSoundResolver::url(SoundAssetRef::builtinAsset(InstrumentFamily::ensemble, 0, 48), library, &assets),
              dir / "SFZ" / "ensemble" / "000" / "048_Ensemble.sfz");
    // The family is part of the lookup, so bank 0 and program 48 under strings find nothing
    // although the ensemble file has the same numbers.
    EXPECT_EQ(TrackSoundResolver::url(SoundAssetRef::builtinAsset(InstrumentFamily::strings, 0, 48), library, &assets),
              std::nullopt);
    EXPECT_TRUE(TrackSoundResolver::isSoundDegraded(trackOf("gm-48"), library)) << "the shared store has not scanned";

    EXPECT_TRUE(TrackSoundResolver::isSoundDegraded(trackOf("unknown"), library, &assets));
    // An unknown id counts as degraded, but the same id on a vocal track does not, nor does an
    // ext: id, so those two kinds must be told apart before the library is asked.
    EXPECT_FALSE(TrackSoundResolver::isSoundDegraded(trackOf("unknown", true), library, &assets));
    EXPECT_FALSE(TrackSoundResolver::isSoundDegraded(trackOf("ext:vst3:ABC"), library, &assets));
}

TEST_F(TrackSoundResolverTest, EmbeddedSoundsOfAProject) {
    library.upsert(SoundLibraryHome::userSound("user-b", "B from the library"));
    library.upsert(SoundLibraryHome::userSound("user-a", "A"));
    Arrangement a("Song");
    // Repeats of user-b must collapse into one entry. Built-in and ext: ids need no embedding, and
    // user-gone is in neither the library nor the document, so it is dropped.
    for (const char* id :
         {"user-b", "user-a", "user-b", "user-b", "gm-1", "drumkit-0", "ext:x", "user-gone", "official-1"})
        a.tracks.push_back(trackOf(id));
    a.tracks.push_back(trackOf("user-vocal", true));
    // The vocal track's sound does exist in the library, so its absence from the result is due to
    // the track being vocal.
    library.upsert(SoundLibraryHome::userSound("user-vocal", "Vocal"));
    a.embeddedSounds = {SoundLibraryHome::userSound("user-b", "B old"),
                        SoundLibraryHome::userSound("official-1", "Official")};

    const std::vector<Sound> sounds = TrackSoundResolver::collectEmbeddedSounds(a, library);
    // The result follows the order of the ids, official-1, user-a, user-b, not the order of the
    // tracks. For user-b the library's version wins over the older embedded copy.
    ASSERT_EQ(sounds.size(), 3u);
    EXPECT_EQ(sounds[0].name, "Official") << "kept only because the document embeds it";
    EXPECT_EQ(sounds[1].id, "user-a");
    EXPECT_EQ(sounds[2].name, "B from the library");

    Arrangement builtins("Only built-ins");
    for (const char* id : {"gm-0", "drumkit-25", "ext:y"}) builtins.tracks.push_back(trackOf(id));
    EXPECT_TRUE(TrackSoundResolver::collectEmbeddedSounds(builtins, library).empty());
    EXPECT_TRUE(TrackSoundResolver::collectEmbeddedSounds(Arrangement("Empty"), library).empty());
}

}  // namespace
}  // namespace qarn
