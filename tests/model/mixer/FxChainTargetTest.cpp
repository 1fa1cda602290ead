/*
 * Checks how an identifier or a track index is turned into the owner of an effect chain, and how
 * that owner then yields its name and slots. A target stores only a kind plus an index or
 * identifier, so displayName and slots look the owner up again in the document they are given. The
 * fixture builds a small fake document with a plain track, an aggregate, a renamed track, an audio
 * track, a bus and a master chain. Tests may edit it between resolving a target and using it.
 */
#include <gtest/gtest.h>

#include "LanguageScope.h"
#include "model/mixer/FxChainTarget.h"
#include "model/mixer/MixBus.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

// The fields of the project document that chain targets read.
struct FakeTrack {
    // The fixture fills these fields by position, so their order matters. Leaving off the last
    // value keeps isVocalSynth false.
    UUID id = UUID::random();
    std::string soundID;
    std::optional<std::string> customName;
    std::vector<EffectSlot> effects;
    bool isAggregate = false;
    bool isVocalSynth = false;
};
struct FakeAudioTrack {
    UUID id = UUID::random();
    std::string name;
    std::vector<EffectSlot> effects;
};
struct FakeArrangement {
    // The fake is passed straight to resolve, displayName and slots, so the member names and types
    // here must keep fitting what those functions read.
    std::vector<FakeTrack> tracks;
    std::vector<FakeAudioTrack> audioTracks;
    std::vector<MixBus> buses;
    std::vector<EffectSlot> masterEffects;
};

struct Fixture : ::testing::Test {
    // Declared ahead of the document, so it is constructed first and destroyed last.
    testing::SoundLibraryHome sounds;
    FakeArrangement doc;
    void SetUp() override {
        doc.tracks = {
            {UUID::random(), "gm-0", std::nullopt, {EffectSlot(EffectType::eq)}, false},
            {UUID::random(), "gm-48", std::nullopt, {EffectSlot(EffectType::reverb)}, true},
            {UUID::random(), "gm-40", std::string("Violins"), {}, false},
        };
        doc.audioTracks = {{UUID::random(), "Vox", {EffectSlot(EffectType::delay)}}};
        doc.buses = {MixBus("Drum Bus", 0, 0, false, false, {EffectSlot(EffectType::limiter)})};
        doc.masterEffects = {EffectSlot(EffectType::gain), EffectSlot(EffectType::limiter)};
    }
    // Reads the document at the time of the call, so a test that has changed it gets a result for
    // the new contents.
    FxChainTarget resolve(std::optional<std::string> id) const { return FxChainTarget::resolve(id, doc); }
};

using FxChainTargetTest = Fixture;

TEST_F(FxChainTargetTest, ResolvesEveryKindOfOwner) {
    const std::string audioID = doc.audioTracks[0].id.string();
    const std::string busID = doc.buses[0].id.string();
    struct Case {
        std::optional<std::string> id;
        FxChainTarget expected;
    };
    // Tracks resolve to their index, and the isAggregate flag alone separates AggregateParent from
    // Midi. Audio tracks and buses keep their identifier instead. Absent, empty and unknown
    // identifiers all give None, as does the master name in another case.
    const Case cases[] = {
        {std::nullopt, {FxChainTarget::None{}}},
        {doc.tracks[0].id.string(), {FxChainTarget::Midi{0}}},
        {doc.tracks[1].id.string(), {FxChainTarget::AggregateParent{1}}},
        {doc.tracks[2].id.string(), {FxChainTarget::Midi{2}}},
        {audioID, {FxChainTarget::Audio{audioID}}},
        {busID, {FxChainTarget::Bus{busID}}},
        {"__master__", {FxChainTarget::Master{}}},
        {"__MASTER__", {FxChainTarget::None{}}},
        {"", {FxChainTarget::None{}}},
        {UUID::random().string(), {FxChainTarget::None{}}},
    };
    for (const Case& c : cases) EXPECT_EQ(resolve(c.id), c.expected) << c.id.value_or("(absent)");

    // Identifiers are compared without case folding.
    std::string lower = busID;
    // The cast is needed because std::tolower is undefined for negative char values.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(resolve(lower), FxChainTarget{FxChainTarget::None{}});
}

// The int64_t argument selects lookup by position in doc.tracks. With three tracks, 0 to 2 are
// valid, and both -1 and 3 give None instead of reading outside the vector.
TEST_F(FxChainTargetTest, ResolvesByIndex) {
    EXPECT_EQ(FxChainTarget::resolve(std::int64_t{0}, doc), FxChainTarget{FxChainTarget::Midi{0}});
    EXPECT_EQ(FxChainTarget::resolve(std::int64_t{1}, doc), FxChainTarget{FxChainTarget::AggregateParent{1}});
    EXPECT_EQ(FxChainTarget::resolve(std::int64_t{-1}, doc), FxChainTarget{FxChainTarget::None{}});
    EXPECT_EQ(FxChainTarget::resolve(std::int64_t{3}, doc), FxChainTarget{FxChainTarget::None{}});
}

TEST_F(FxChainTargetTest, DerivedFlags) {
    // An aggregate parent counts as a target although its chain cannot be edited, so hasTarget
    // must not be used as a test for editability.
    const FxChainTarget parent{FxChainTarget::AggregateParent{1}};
    EXPECT_TRUE(parent.hasTarget());
    EXPECT_FALSE(parent.chainEditable());
    EXPECT_EQ(parent.aggregateParentTrackIndex(), 1);
    const FxChainTarget none{FxChainTarget::None{}};
    EXPECT_FALSE(none.hasTarget());
    EXPECT_FALSE(none.chainEditable());
    // These flags follow from the kind alone: "x" and "y" match nothing in the document, and no
    // document is passed.
    for (const FxChainTarget& t : {FxChainTarget{FxChainTarget::Midi{0}}, FxChainTarget{FxChainTarget::Audio{"x"}},
                                   FxChainTarget{FxChainTarget::Bus{"y"}}, FxChainTarget{FxChainTarget::Master{}}}) {
        EXPECT_TRUE(t.hasTarget());
        EXPECT_TRUE(t.chainEditable());
        EXPECT_FALSE(t.aggregateParentTrackIndex().has_value());
    }
}

TEST_F(FxChainTargetTest, NamesAndSlots) {
    const auto name = [&](const FxChainTarget& t) { return t.displayName(doc); };
    EXPECT_EQ(name(resolve(doc.tracks[0].id.string())), "gm-0");               // raw sound identifier
    EXPECT_EQ(name(resolve(doc.tracks[1].id.string())), "String Ensemble 1");  // the library's sound name
    // For an aggregate, the vocal synth flag overrides the sound: gm-48 was named String Ensemble
    // 1 a moment ago, and now the piano name is returned. An unknown sound ends at the same
    // fallback below.
    doc.tracks[1].isVocalSynth = true;
    EXPECT_EQ(name(resolve(doc.tracks[1].id.string())), "Acoustic Grand Piano");
    doc.tracks[1].soundID = "user-unknown";
    doc.tracks[1].isVocalSynth = false;
    EXPECT_EQ(name(resolve(doc.tracks[1].id.string())), "Acoustic Grand Piano");
    EXPECT_EQ(name(resolve(doc.tracks[2].id.string())), "Violins");
    EXPECT_EQ(name(resolve(doc.audioTracks[0].id.string())), "Vox");
    EXPECT_EQ(name(resolve(doc.buses[0].id.string())), "Drum Bus");
    {
        // The block limits the language change to the master name, because the scope resets the
        // shared service when it ends.
        testing::LanguageScope zh("zh");
        EXPECT_EQ(name(resolve("__master__")), "主输出");
    }
    EXPECT_EQ(name(FxChainTarget{}), "");

    EXPECT_EQ(resolve(doc.tracks[0].id.string()).slots(doc), doc.tracks[0].effects);
    EXPECT_EQ(resolve(doc.tracks[1].id.string()).slots(doc), doc.tracks[1].effects);
    EXPECT_EQ(resolve(doc.audioTracks[0].id.string()).slots(doc), doc.audioTracks[0].effects);
    EXPECT_EQ(resolve(doc.buses[0].id.string()).slots(doc), doc.buses[0].effects);
    EXPECT_EQ(resolve("__master__").slots(doc), doc.masterEffects);
    // A default target can be asked for its name and slots without a check beforehand; both come
    // back empty.
    EXPECT_TRUE(FxChainTarget{}.slots(doc).empty());
}

TEST_F(FxChainTargetTest, MissingOwnersGiveEmptyNamesAndChains) {
    const FxChainTarget audio = resolve(doc.audioTracks[0].id.string());
    const FxChainTarget bus = resolve(doc.buses[0].id.string());
    const FxChainTarget midi = resolve(doc.tracks[2].id.string());
    // Copied as text before the clear, which destroys the track that owns the identifier.
    const std::string deletedID = doc.audioTracks[0].id.string();
    doc.audioTracks.clear();
    doc.buses.clear();
    // One track remains, so the index 2 held by the midi target is now out of range, while the
    // audio and bus targets hold identifiers that no longer match.
    doc.tracks.resize(1);
    for (const FxChainTarget& t : {audio, bus, midi}) {
        EXPECT_EQ(t.displayName(doc), "");
        EXPECT_TRUE(t.slots(doc).empty());
    }
    // Resolving again gives None, unlike the old targets, which keep their kind and merely find
    // nothing.
    EXPECT_EQ(resolve(deletedID), FxChainTarget{FxChainTarget::None{}});
}

}  // namespace
}  // namespace qarn
