/*
 * Exercises the preset library's merged list, name resolution, sound search, loading, deletion and
 * category tree, and then the arranger that makes tracks from it. The first tests put real user,
 * cloud and factory providers over a temporary folder, while the others use in-memory providers to
 * set up one rule at a time. A library takes its providers and a source of hidden factory
 * identifiers, which may be left empty. The merged lists checked here follow the order in which
 * the providers are passed.
 */
#include "presets/PresetLibrary.h"

#include <gtest/gtest.h>

#include "arranger/Arranger.h"
#include "library/TrackPresetStore.h"
#include "presets/CloudPresetProvider.h"
#include "presets/FactoryPresetProvider.h"
#include "presets/PresetFixtures.h"
#include "presets/UserPresetProvider.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::FixedPresetProvider;
using testing::presetOf;

std::vector<std::string> itemIDs(const std::vector<PresetLibraryItem>& items) {
    std::vector<std::string> ids;
    for (const auto& item : items) ids.push_back(item.summary.id);
    return ids;
}

// The library over real providers: a user folder, a mirror and a factory pack made by the test.
class PresetLibraryOverProviders : public ::testing::Test {
protected:
    // Must be declared before store: members are built in declaration order, and the store is
    // given this folder's path.
    testing::TempDir dir;
    std::shared_ptr<OfficialContentStore> store = std::make_shared<OfficialContentStore>(dir.path());
    TrackPreset userPreset = presetOf("My Piano", {"gm-0"}, "piano");

    // Each call writes the pack again and builds new providers over the same folder and store, so
    // a library made after a store change works from the changed content.
    PresetLibrary library() {
        const PresetPack pack = testing::packOf({{"piano", presetOf("Piano", {"gm-0"}, "piano")},
                                                 {"strings", presetOf("Strings", {"gm-48"}, "strings")},
                                                 {"organ", presetOf("Organ", {"gm-16"}, "keys")}},
                                                {testing::setOf("factory:band", "Band", {"factory:piano"})});
        const auto packURL = testing::writePack(dir / "pack-v1.json", pack);
        // The local copy lets the lambda own a share of the store. Using the member directly would
        // capture the fixture's this pointer instead and tie the returned library to it.
        auto s = store;
        return PresetLibrary({std::make_shared<UserPresetProvider>(dir / "TrackPresets"),
                              std::make_shared<CloudPresetProvider>(std::nullopt, store),
                              std::make_shared<FactoryPresetProvider>(packURL)},
                             [s] { return s->hiddenFactoryIDs(); });
    }

    void SetUp() override {
        TrackPresetStore::save(userPreset, dir / "TrackPresets");
        // Gives each factory preset a different fate: piano also exists as official content, organ
        // has a tombstone, and strings is in the pack alone.
        store->apply(OfficialContentChanges(1, false,
                                            {testing::officialPresetItem("piano", presetOf("Cloud Piano", {"gm-0"}))},
                                            {OfficialTombstone{"official:organ", 1, {}}}));
    }
};

TEST_F(PresetLibraryOverProviders, MergesUserCloudAndFactoryHidingWhatOfficialContentReplaces) {
    const auto lib = library();
    // Five presets go in, one from the user, one from the cloud and three from the factory, and
    // three come out.
    EXPECT_EQ(itemIDs(lib.listAll()),
              (std::vector<std::string>{"user:" + userPreset.id.string(), "cloud:piano", "factory:strings"}))
        << "cloud:piano hides factory:piano; the tombstone of official:organ hides factory:organ";
    // Surrounding blanks and letter case do not matter, so the text meets the name "Cloud Piano".
    EXPECT_EQ(lib.resolve("  CLOUD piano \n")->summary.id, "cloud:piano");
    EXPECT_EQ(lib.load("factory:piano").name, "Piano") << "hidden from the list, still loadable";
    EXPECT_EQ(lib.load("cloud:piano").name, "Cloud Piano");
    ASSERT_EQ(lib.listSets().size(), 1u);
    EXPECT_EQ(lib.resolveSet("band")->presetSet.id, "factory:band");

    // My Piano, Cloud Piano and the hidden factory Piano all play gm-0, so the answer depends on
    // the ranking of the sources.
    const auto first = lib.firstPreset(std::string_view("gm-0"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->source, PresetSource::user) << "user before cloud before factory";
    EXPECT_TRUE(lib.canEdit(first->summary.id));
    EXPECT_FALSE(lib.canEdit("factory:strings"));
    EXPECT_FALSE(lib.canEdit("cloud:piano"));
    EXPECT_THROW(lib.deletePreset("factory:strings"), PresetProviderError);
    // The next search runs on the same library object, so it also shows that a deletion takes
    // effect without building a new library.
    EXPECT_TRUE(lib.deletePreset(first->summary.id));
    EXPECT_EQ(lib.firstPreset(std::string_view("gm-0"))->summary.id, "cloud:piano");
}

TEST_F(PresetLibraryOverProviders, ATombstoneAloneHidesTheFactoryPreset) {
    // Takes the official piano away again. The factory piano must not come back in its place,
    // because the tombstone hides it just as the live official preset did.
    store->apply(OfficialContentChanges(2, false, {}, {OfficialTombstone{"official:piano", 2, {}}}));
    const auto ids = itemIDs(library().listAll());
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "factory:piano"), 0);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), "cloud:piano"), 0);
    // Organ is the only preset with gm-16, and its tombstone was applied in SetUp, so it has to
    // survive the second change as well.
    EXPECT_FALSE(library().firstPreset(std::string_view("gm-16"))) << "a tombstoned factory preset never matches";
}

TEST(PresetLibrary, ResolvesNamesInThreePasses) {
    auto user = std::make_shared<FixedPresetProvider>(PresetSource::user);
    auto factory = std::make_shared<FixedPresetProvider>(PresetSource::factory);
    TrackPreset grand = presetOf("Grand Piano", {"gm-0"});
    grand.nameEn = "Concert Grand";
    factory->add("factory:grand", grand);
    factory->add("factory:piano", presetOf("Piano", {"gm-1"}));
    // The name of this preset is the identifier of another one, which is what separates the name
    // pass from the identifier pass in the cases below.
    user->add("user:a", presetOf("factory:grand", {"gm-2"}));
    const PresetLibrary library({user, factory}, {});

    struct Case {
        const char* text;
        std::optional<std::string> id;
    };
    // The passes run in turn: a whole name, an exact identifier, then a part of a name. Nothing
    // equals "grand", so the third pass decides, and user:a wins because its name "factory:grand"
    // contains the text and it is listed before Grand Piano.
    const std::vector<Case> cases{
        {"  PIANO \n", "factory:piano"},     // a whole name beats a part of another
        {"factory:grand", "user:a"},         // a name equal to the text beats the identifier
        {"factory:piano", "factory:piano"},  // then the identifier, exactly
        {"FACTORY:PIANO", std::nullopt},     // identifiers keep their case
        {"concert", "factory:grand"},        // part of the English name
        {"grand", "user:a"},                 // part of a name, first in list order
        {"   ", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto found = library.resolve(c.text);
        EXPECT_EQ(found ? std::optional<std::string>(found->summary.id) : std::nullopt, c.id) << c.text;
    }
}

TEST(PresetLibrary, SupersededPresetsAreHiddenUnlessTheyAreTheUsers) {
    auto user = std::make_shared<FixedPresetProvider>(PresetSource::user);
    auto cloud = std::make_shared<FixedPresetProvider>(PresetSource::cloud);
    auto factory = std::make_shared<FixedPresetProvider>(PresetSource::factory);
    user->add("user:old", presetOf("Old", {"gm-0"}));
    cloud->add("cloud:new", presetOf("New", {"gm-0"}), "factory:old");
    // Claims to replace a user preset, which must have no effect: user:old stays in the list
    // beside it.
    cloud->add("cloud:newer", presetOf("Newer", {"gm-0"}), "user:old");
    cloud->add("cloud:pad", presetOf("Pad", {"gm-89"}), std::nullopt);
    factory->add("factory:old", presetOf("Old factory", {"gm-0"}));
    factory->add("factory:pad", presetOf("Factory pad", {"gm-89"}));
    // Hides cloud:pad, which itself hides factory:pad through the shared slug. If superseded
    // presets were dropped before the slugs are compared, factory:pad would reappear.
    cloud->add("cloud:pad2", presetOf("Pad 2", {"gm-90"}), "cloud:pad");
    const PresetLibrary library({user, cloud, factory}, {});
    EXPECT_EQ(itemIDs(library.listAll()),
              (std::vector<std::string>{"user:old", "cloud:new", "cloud:newer", "cloud:pad2"}))
        << "a superseded official preset still hides the factory preset of its slug";
}

TEST(PresetLibrary, PrefersAPresetWhoseFirstLayerPlaysTheSound) {
    auto user = std::make_shared<FixedPresetProvider>(PresetSource::user);
    auto cloud = std::make_shared<FixedPresetProvider>(PresetSource::cloud);
    auto factory = std::make_shared<FixedPresetProvider>(PresetSource::factory);
    // Listed first and playing gm-5, yet the search by sound passes over it because of its combo
    // category. The search by program number does not.
    factory->add("factory:combo", presetOf("Combo", {"gm-5"}, "combo"));
    // Maps gm-5 but starts with gm-6, so factory:plays must win although it is added later.
    factory->add("factory:maps", presetOf("Maps", {"gm-6", "gm-5"}, std::nullopt, std::vector<std::string>{"gm-5"}));
    factory->add("factory:plays", presetOf("Plays", {"gm-5"}));
    // An empty map does not shut out a preset whose first layer plays the sound: gm-7 still finds
    // this one.
    factory->add("factory:unmapped", presetOf("Unmapped", {"gm-7"}, std::nullopt, std::vector<std::string>{}));
    cloud->add("cloud:second", presetOf("Second", {"gm-8", "gm-9"}, std::nullopt, std::vector<std::string>{"gm-9"}));
    // A candidate that maps gm-9 but throws when loaded. The search must still answer cloud:second
    // instead of passing the failure on.
    TrackPresetSummary listedOnly;
    listedOnly.id = "cloud:broken";
    listedOnly.mappedSoundIDs = {"gm-9"};
    cloud->addListedOnly(listedOnly);
    // The provider order does not change the source order of the mapped search.
    const PresetLibrary library({factory, cloud, user}, [] { return std::set<std::string>{"factory:hidden"}; });

    EXPECT_EQ(library.firstPreset(std::string_view("gm-5"))->summary.id, "factory:plays");
    EXPECT_EQ(library.firstPreset(std::string_view("gm-9"))->summary.id, "cloud:second")
        << "the first mapping preset of the source when none plays the sound first";
    EXPECT_EQ(library.firstPreset(std::string_view("gm-7"))->summary.id, "factory:unmapped");
    EXPECT_FALSE(library.firstPreset(std::string_view("")));
    EXPECT_FALSE(library.firstPreset(std::string_view("gm-100")));

    // The argument types are spelled out to choose between the overloads for a sound and for a
    // program number. Program 5 matches gm-5, while 128 and -1 lie just outside the MIDI range of
    // 0 to 127 and find nothing.
    EXPECT_EQ(library.firstPreset(int64_t{5})->summary.id, "factory:combo") << "the program search takes combos";
    EXPECT_FALSE(library.firstPreset(int64_t{128}));
    EXPECT_FALSE(library.firstPreset(int64_t{-1}));
}

TEST(PresetLibrary, LoadsThroughTheNamespaceOrEveryProvider) {
    auto user = std::make_shared<FixedPresetProvider>(PresetSource::user);
    auto factory = std::make_shared<FixedPresetProvider>(PresetSource::factory);
    factory->add("plain", presetOf("Plain", {"gm-0"}));
    const PresetLibrary library({user, factory}, {});
    EXPECT_EQ(library.load("plain").name, "Plain");
    try {
        library.load("factory:none");
        // Reached only when load returns normally, so a missing exception fails the test.
        FAIL();
    } catch (const PresetProviderError& e) {
        EXPECT_EQ(e, PresetProviderError::notFound("factory:none"));
    }
    try {
        library.load("other:none");
        FAIL();
    } catch (const PresetProviderError& e) {
        EXPECT_EQ(e, PresetProviderError::notFound("other:none"));
    }
    // The user provider was asked for "plain" and for "other:none", which makes two. The text
    // "factory:none" went to the factory provider alone, and failed loads are counted as well.
    EXPECT_EQ(user->loads, 2) << "no namespace, or an unknown one, asks every provider";
}

TEST(PresetLibrary, MergesCategoriesAndAddsOtherOnlyWhenNeeded) {
    auto factory = std::make_shared<FixedPresetProvider>(PresetSource::factory);
    PresetCategory piano;
    piano.id = "piano";
    piano.name = "Pianos";
    piano.sort = 1;
    factory->addCategory(piano);
    factory->add("factory:a", presetOf("A", {"gm-0"}, "piano"));
    const PresetLibrary known({factory}, {});
    const auto categories = known.mergedCategories();
    // The provider's piano replaces the builtin one with the same identifier, so the count stays
    // at twelve. It now leads a list that otherwise starts with strings.
    ASSERT_EQ(categories.size(), 12u);
    EXPECT_EQ(categories[0], piano) << "the provider's definition, in its position";
    const auto roots = known.categoryTree("Other");
    EXPECT_EQ(roots.front().id(), "piano");
    EXPECT_NE(roots.back().id(), "other");

    factory->add("factory:b", presetOf("B", {"gm-0"}, "unknown"));
    // A new library over the same provider, so the result does not depend on whether the first one
    // holds on to what it has listed.
    const auto withOther = PresetLibrary({factory}, {}).categoryTree("Other");
    EXPECT_EQ(withOther.back().id(), "other");
    EXPECT_EQ(withOther.back().category.name, "Other");
    EXPECT_EQ(withOther.back().category.sort, 10000);
}

TEST(PresetLibrary, TheArrangerCreatesTracksThroughIt) {
    auto factory = std::make_shared<FixedPresetProvider>(PresetSource::factory);
    // The first of the two layers both plays and maps gm-89, so the search finds this preset, and
    // the track made from its two layers is an aggregate.
    factory->add("factory:pad", presetOf("Pad", {"gm-89", "gm-48"}, std::nullopt, std::vector<std::string>{"gm-89"}));
    const PresetLibrary library({factory}, [] { return std::set<std::string>{}; });
    testing::SoundLibraryHome home;
    Arranger arranger;
    const auto made = arranger.addTrackPreferringPreset("gm-89", "Pad", library, true);
    // A fatal check, because the next line reads through made.preset, which needs a preset to be
    // there.
    ASSERT_TRUE(made.usedPreset());
    EXPECT_EQ(made.preset->name, "Pad");
    EXPECT_TRUE(made.track.isAggregate);
    // The library's only preset neither plays nor maps gm-90, so the track is made without one.
    EXPECT_FALSE(arranger.addTrackPreferringPreset("gm-90", "Plain", library, true).usedPreset());
}

}  // namespace
}  // namespace qarn
