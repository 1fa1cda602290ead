/*
 * Runs the factory, user and cloud preset providers against packs, folders and a content mirror
 * set up in temporary directories. All three are asked to list and load by namespaced identifier,
 * and the tests pin down which spellings are accepted, which entries stay hidden and which error
 * each failure produces. The user provider also writes, so its tests follow presets and sets
 * through renaming and deletion. The cloud provider shares its store with the test, which fills
 * the mirror after the provider has been created.
 */
#include <gtest/gtest.h>

#include "library/TrackPresetStore.h"
#include "platform/Unicode.h"
#include "presets/CloudPresetProvider.h"
#include "presets/FactoryPresetProvider.h"
#include "presets/PresetFixtures.h"
#include "presets/UserPresetProvider.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using testing::presetOf;

// Keeps the provider's order, so the comparisons below check order as well as content.
std::vector<std::string> summaryIDs(const std::vector<TrackPresetSummary>& summaries) {
    std::vector<std::string> ids;
    for (const auto& summary : summaries) ids.push_back(summary.id);
    return ids;
}

// Returns the caught error so that its case and text can be compared. Exceptions of another type
// pass through and fail the test in the framework.
PresetProviderError providerError(const std::function<void()>& call) {
    try {
        call();
    } catch (const PresetProviderError& e) {
        return e;
    }
    // ADD_FAILURE records the failure without leaving the function, so a value must still be
    // returned; the placeholder identifier is unlike those the tests expect.
    ADD_FAILURE() << "no PresetProviderError";
    return PresetProviderError::notFound("<none>");
}

TEST(FactoryPresetProvider, ListsAndLoadsNamespacedEntries) {
    testing::TempDir dir;
    // The second set has a foreign namespace and must be hidden, just like the entry whose prefix
    // is removed below.
    auto pack = testing::packOf({{"piano", presetOf("Piano", {"gm-0"})}, {"pad", presetOf("Pad", {"gm-89"})}},
                                {testing::setOf("factory:band", "Band", {"factory:piano"}),
                                 testing::setOf("other:set", "Other", {"factory:piano"})});
    pack.entries[1].summary.id = "pad";  // no namespace: invisible
    const FactoryPresetProvider provider(testing::writePack(dir / "pack.json", pack));

    EXPECT_EQ(summaryIDs(provider.list()), std::vector<std::string>{"factory:piano"});
    ASSERT_EQ(provider.sets().size(), 1u);
    EXPECT_EQ(provider.sets()[0].id, "factory:band");
    const TrackPreset first = provider.load("factory:piano");
    // The bare slug finds the same entry as the namespaced identifier.
    const TrackPreset second = provider.load("piano");
    EXPECT_EQ(first.name, "Piano");
    EXPECT_NE(first.id, second.id) << "every load makes a new identity";
    // Equality includes the identity, which differs for each load. Copying it over first lets one
    // comparison cover all the other fields.
    TrackPreset sameIdentity = second;
    sameIdentity.id = first.id;
    EXPECT_EQ(sameIdentity, first);

    EXPECT_EQ(providerError([&] { provider.load("abc"); }), PresetProviderError::notFound("abc"));
    // The pack does hold an entry called exactly pad, but an entry without the namespace cannot be
    // loaded by its raw identifier either. The error repeats the identifier as the caller gave it.
    EXPECT_EQ(providerError([&] { provider.load("pad"); }), PresetProviderError::notFound("pad"));
}

TEST(FactoryPresetProvider, WithoutAUsablePackItIsEmpty) {
    testing::TempDir dir;
    testing::writeText(dir / "pack-v1.json", R"({"entries":[]})");
    // Has to exist before the providers are made, so that warnings given during construction are
    // captured too.
    testing::LogCapture log;
    // Three ways to have no pack: no address at all, a document lacking required fields, and a
    // file that does not exist. Callers see the same result each time: empty lists, and corrupt
    // when loading.
    for (const auto& url : {std::optional<fs::path>(), std::optional<fs::path>(dir / "pack-v1.json"),
                            std::optional<fs::path>(dir / "missing.json")}) {
        const FactoryPresetProvider provider(url);
        EXPECT_TRUE(provider.list().empty());
        EXPECT_TRUE(provider.categories().empty());
        EXPECT_TRUE(provider.sets().empty());
        EXPECT_EQ(providerError([&] { provider.load("factory:x"); }), PresetProviderError::corrupt("pack 不可用"));
    }
    const auto warnings = log.messages(LogLevel::warn);
    // The two providers with an address log one warning each, although each is queried four times.
    ASSERT_EQ(warnings.size(), 2u) << "nothing is logged without a pack address";
    // Searching from position 0 with rfind is a prefix test; the text after the colon depends on
    // the cause and is left open.
    EXPECT_EQ(warnings[0].rfind("[TD-1365] 出厂预设 pack 不可用，跳过 pack-v1.json: ", 0), 0u) << warnings[0];
}

TEST(FactoryPresetProvider, AnOpaquePayloadIsCorrupt) {
    testing::TempDir dir;
    auto pack = testing::packOf({{"piano", presetOf("Piano", {"gm-0"})}});
    // The entry is still found by its identifier, so the failure comes from decoding and must be
    // corrupt rather than notFound.
    pack.entries[0].payload = PresetPackPayload::opaque("c2VjcmV0");
    const FactoryPresetProvider provider(testing::writePack(dir / "pack.json", pack));
    EXPECT_EQ(providerError([&] { provider.load("factory:piano"); }).errorCase(), PresetProviderError::Case::corrupt);
}

TEST(FactoryPresetProvider, FindsTheShippedPack) {
    const auto url = FactoryPresetProvider::defaultPackURL();
    ASSERT_TRUE(url);
    EXPECT_EQ(url->filename(), "pack-v1.json");
    EXPECT_FALSE(FactoryPresetProvider(url).list().empty());
}

TEST(UserPresetProvider, LoadsRenamesAndDeletesByNamespacedIdentifier) {
    testing::TempDir dir;
    const fs::path folder = dir / "TrackPresets";
    TrackPreset preset = presetOf("Mine", {"gm-0"});
    // The preset is saved through the store directly, which shows that the provider reads the same
    // folder and derives its identifier from the UUID.
    TrackPresetStore::save(preset, folder);
    const UserPresetProvider provider(folder);
    const std::string id = "user:" + preset.id.string();

    EXPECT_EQ(summaryIDs(provider.list()), std::vector<std::string>{id});
    // The prefix is optional and the case of the UUID does not matter, so all three spellings
    // reach the same preset. Unlike factory presets, a user preset keeps its stored identity when
    // loaded.
    for (const std::string& form : {id, preset.id.string(), unicode::lowercased(preset.id.string())})
        EXPECT_EQ(provider.load(form), preset) << form;
    EXPECT_EQ(providerError([&] { provider.load("user:not-a-uuid"); }),
              PresetProviderError::notFound("user:not-a-uuid"));
    const std::string absent = "user:" + UUID::random().string();
    EXPECT_EQ(providerError([&] { provider.load(absent); }), PresetProviderError::notFound(absent));

    // The name is trimmed before it is checked, so spaces alone count as empty. The same trimming
    // removes the newline in the next call.
    EXPECT_EQ(providerError([&] { provider.rename(id, "   "); }), PresetProviderError::corrupt("empty name"));
    provider.rename(id, "  Renamed \n");
    EXPECT_EQ(provider.load(id).name, "Renamed");

    // Deletion separates two situations: an identifier that is no UUID throws, while a well-formed
    // one without a preset just returns false.
    EXPECT_EQ(providerError([&] { provider.deletePreset("user:xyz"); }), PresetProviderError::notFound("user:xyz"));
    EXPECT_FALSE(provider.deletePreset(absent));
    EXPECT_TRUE(provider.deletePreset(id));
    EXPECT_TRUE(provider.list().empty());
}

TEST(UserPresetProvider, KeepsSetsBesideThePresetFolder) {
    testing::TempDir dir;
    // Sets go into PresetSets, a sibling of the folder given here, so the parent of that folder
    // must be writable as well.
    const UserPresetProvider provider(dir / "TrackPresets");
    const std::string id = "user:" + UUID::random().string();
    provider.saveSet(testing::setOf(id, "Band", {"factory:piano"}));
    EXPECT_TRUE(fs::exists(dir / "PresetSets"));
    ASSERT_EQ(provider.sets().size(), 1u);
    provider.renameSet(id, "Trio");
    EXPECT_EQ(provider.sets()[0].name, "Trio");
    // Saving under an existing identifier does not bypass the check for members. The refused save
    // leaves the old set in place, as the successful deletion below shows.
    EXPECT_EQ(providerError([&] { provider.saveSet(testing::setOf(id, "Band", {})); }).errorCase(),
              PresetProviderError::Case::corrupt);
    EXPECT_TRUE(provider.deleteSet(id));
    EXPECT_TRUE(provider.sets().empty());
}

TEST(CloudPresetProvider, ShowsTheMirrorUnderCloudIdentifiers) {
    testing::TempDir dir;
    auto store = std::make_shared<OfficialContentStore>(dir.path());
    const CloudPresetProvider provider(std::nullopt, store);

    EXPECT_TRUE(provider.list().empty());
    // A well-formed identifier cannot be judged absent while nothing has been synchronised, so the
    // error is cloudUnavailable and not notFound.
    EXPECT_EQ(providerError([&] { provider.load("cloud:piano"); }), PresetProviderError::cloudUnavailable());
    EXPECT_EQ(providerError([&] { provider.load("cloud:pi ano"); }), PresetProviderError::notFound("cloud:pi ano"))
        << "the identifier is checked before the synchronisation";

    const std::string long65(65, 'a');
    // The mirror uses the official namespace, which the provider turns into cloud. The set mixes
    // three kinds of member: a legal official one, an illegal one and one from another namespace.
    store->apply(OfficialContentChanges(
        1, false,
        {testing::officialPresetItem("grand", presetOf("Grand", {"gm-0"}, "strings.pad")),
         testing::officialSetItem(
             "official:band", testing::setOf("official:band", "Band", {"official:grand", "official:B!", "factory:x"}))},
        {}));
    // Illegal identifiers never enter the mirror from a page; a local write can still put one there.
    store->upsertLocal(testing::officialPresetItem("Grand", presetOf("Upper", {"gm-1"}, "piano")));
    // The capital letter makes the item's identifier illegal, and the payload carries a different
    // one, so the assertions can tell which of the two the provider shows.
    store->upsertLocal(testing::officialSetItem("official:Odd", testing::setOf("inside:id", "Odd", {})));

    // The preset stored as Grand is left out because of its capital letter.
    EXPECT_EQ(summaryIDs(provider.list()), std::vector<std::string>{"cloud:grand"});
    // Both namespaces lead to the same item, and each load again makes a new identity.
    const TrackPreset viaOfficial = provider.load("official:grand");
    TrackPreset viaCloud = provider.load("cloud:grand");
    EXPECT_NE(viaOfficial.id, viaCloud.id);
    viaCloud.id = viaOfficial.id;
    EXPECT_EQ(viaCloud, viaOfficial);
    EXPECT_EQ(providerError([&] { provider.load("cloud:Grand"); }), PresetProviderError::notFound("cloud:Grand"));
    // This identifier exists in the mirror, but as a set, so loading it as a preset finds nothing.
    EXPECT_EQ(providerError([&] { provider.load("cloud:band"); }), PresetProviderError::notFound("cloud:band"));
    EXPECT_EQ(providerError([&] { provider.load("cloud:" + long65); }).errorCase(),
              PresetProviderError::Case::notFound);

    // Illegal items are hidden from the preset list but not from the sets.
    const auto sets = provider.sets();
    ASSERT_EQ(sets.size(), 2u);
    EXPECT_EQ(sets[0].id, "inside:id") << "an illegal item keeps the identifier of its payload";
    EXPECT_EQ(sets[1].id, "cloud:band");
    // official:grand is rewritten to cloud:grand, official:B! is dropped, and factory:x passes
    // unchanged.
    EXPECT_EQ(sets[1].presetIDs, (std::vector<std::string>{"cloud:grand", "factory:x"}));

    // Categories come from the presets in the mirror, and Grand contributes piano here even though
    // the preset itself is not listed.
    const auto categories = provider.categories();
    ASSERT_EQ(categories.size(), 2u) << "a child without its parent, and the category of an illegal item";
    EXPECT_EQ(categories[0].id, "strings.pad");
    EXPECT_EQ(categories[1].id, "piano");
}

}  // namespace
}  // namespace qarn
