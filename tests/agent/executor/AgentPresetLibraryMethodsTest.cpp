// The agent methods over a preset library of all three sources made by the test.
#include <gtest/gtest.h>

#include "agent/executor/AgentLayeredFixture.h"
#include "foundation/AppPaths.h"
#include "presets/CloudPresetProvider.h"
#include "presets/FactoryPresetProvider.h"
#include "presets/PresetFixtures.h"
#include "presets/PresetLibrary.h"
#include "presets/UserPresetProvider.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

// `withLibrary` is an executor over the fixture's own arranger, so applied presets show up in
// `arranger`. Its library callback captures `this` and reads `pack` when it runs, which is why the
// constructor body may still fill `pack` after the executor is built.
struct PresetLibraryFixture : testing::LayeredFixture {
    std::shared_ptr<OfficialContentStore> store = std::make_shared<OfficialContentStore>(AppPaths::appSupportRoot());
    std::filesystem::path pack;
    AgentCommandExecutor withLibrary{arranger, nullptr, [] { return std::optional<std::filesystem::path>(); },
                                     {},       {},      {},
                                     nullptr,  {},      [this] { return library(); }};

    PresetLibraryFixture() {
        TrackPreset organ = testing::presetOf("Organ", {"gm-16", "gm-19"});
        organ.nameEn = "Church Organ";
        pack = testing::writePack(AppPaths::appSupportRoot() / "pack-v1.json", testing::packOf({{"organ", organ}}));
    }
    // Builds new providers over the same store and pack at each call, so changes applied to the
    // store between requests can be seen. The hidden-id callback holds the store itself instead of
    // `this` and so does not depend on the fixture.
    std::shared_ptr<const PresetLibrary> library() const {
        auto s = store;
        return std::make_shared<const PresetLibrary>(
            PresetLibrary::Providers{std::make_shared<UserPresetProvider>(),
                                     std::make_shared<CloudPresetProvider>(std::nullopt, store),
                                     std::make_shared<FactoryPresetProvider>(pack)},
            [s] { return s->hiddenFactoryIDs(); });
    }
    Value apply(const std::string& preset) {
        return withLibrary.execute(M::applyTrackPreset, Value::object({{"preset", Value::string(preset)}}), client)
            .result;
    }
    AgentAPIError applyRefusal(const std::string& preset) {
        try {
            apply(preset);
        } catch (const AgentAPIError& error) {
            return error;
        }
        // Records the failure without ending the test; the error returned next just lets the
        // caller's comparisons go on.
        ADD_FAILURE() << "no refusal for " << preset;
        return AgentAPIError::appState("none");
    }
};

TEST(AgentPresetLibraryMethodsTest, AppliesFactoryCloudAndNamedPresets) {
    PresetLibraryFixture f;
    const Value factory = f.apply("factory:organ");
    EXPECT_EQ(factory["preset_name"]->stringValue(), "Organ");
    EXPECT_EQ(factory["layer_count"]->intValue(), 2);
    EXPECT_EQ(factory["created"]->boolValue(), true);

    EXPECT_EQ(f.applyRefusal("cloud:pad").message(), "Cloud presets are not available in this build.")
        << "before the mirror's first synchronisation";
    // The same id was refused a moment ago, so this change to the store is what makes the cloud
    // source available.
    f.store->apply(OfficialContentChanges(
        1, false, {testing::officialPresetItem("pad", testing::presetOf("Pad", {"gm-89"}))}, {}));
    EXPECT_EQ(f.apply("cloud:pad")["preset_name"]->stringValue(), "Pad");
    // Outer spaces and case are ignored in the match, and the result still reports the main name.
    EXPECT_EQ(f.apply(" church ORGAN ")["preset_name"]->stringValue(), "Organ") << "by its English name";
    EXPECT_EQ(f.applyRefusal("cloud:none").code(), AgentAPIErrorCode::notFound);
    // Organ adds a parent and two layers, Pad a parent and one, Organ again three: 3 + 2 + 3 = 8.
    // The refused requests add no tracks.
    EXPECT_EQ(f.arranger->arrangement().tracks.size(), 3u + 2u + 3u) << "each preset a parent with its layers";
}

}  // namespace
}  // namespace qarn
