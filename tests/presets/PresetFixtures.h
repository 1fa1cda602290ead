/*
 * Builds small preset values, wraps them into packs or official content items, and serves them
 * from an in-memory provider. A preset from presetOf can go through packOf and writePack to a
 * provider that reads a file, through officialPresetItem to a content store, or straight into
 * FixedPresetProvider. Identifiers are taken as given and not checked, so a caller must use the
 * form that the receiving function expects.
 */
#pragma once
// Small presets, packs, mirrors and providers for the preset library's tests.
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "presets/PresetPackTool.h"
#include "presets/PresetProviderError.h"
#include "presets/TrackPresetProvider.h"
#include "storage/OfficialContentStore.h"
#include "support/FileText.h"

namespace qarn::testing {

inline LayerPreset layerPlaying(const std::string& name, const std::string& sound) {
    LayerPreset layer;
    layer.name = name;
    layer.soundID = sound;
    return layer;
}

// One layer per sound, named after the preset; maps the given sounds.
inline TrackPreset presetOf(const std::string& name, std::vector<std::string> sounds,
                            std::optional<std::string> category = std::nullopt,
                            std::optional<std::vector<std::string>> mapped = std::nullopt) {
    TrackPreset preset;
    preset.name = name;
    preset.author = "Test";
    preset.categoryID = std::move(category);
    for (const auto& sound : sounds) preset.layers.push_back(layerPlaying(name + " " + sound, sound));
    // Leaving out the mapped list maps every layer's sound, while passing an empty list maps none,
    // so the two are not interchangeable.
    preset.mappedSoundIDs = mapped ? *mapped : sounds;
    return preset;
}

// The first half of each pair is a bare slug: the library tests pass "piano" here and later load
// "factory:piano". Sets, in contrast, carry their full identifier.
inline PresetPack packOf(const std::vector<std::pair<std::string, TrackPreset>>& presets,
                         const std::vector<PresetSet>& sets = {}, const std::vector<PresetCategory>& categories = {}) {
    return PresetPackTool::makePack(1, presets, categories, sets, nullptr, PresetSource::factory);
}

inline std::filesystem::path writePack(const std::filesystem::path& url, const PresetPack& pack) {
    writeText(url, json::write(pack.toJson()));
    return url;
}

inline OfficialContentItem officialPresetItem(const std::string& slug, const TrackPreset& preset) {
    // The same prefixed identifier goes into the item and the summary. The slug "piano" becomes
    // "official:piano", which the cloud provider then lists as "cloud:piano".
    const std::string id = "official:" + slug;
    return OfficialContentItem(
        id, OfficialContentKind::trackPreset, 1, 1, false, std::nullopt,
        OfficialContentPayload::trackPreset(OfficialPresetPayload(1, preset.summary(id), preset.payload())));
}

inline OfficialContentItem officialSetItem(const std::string& id, const PresetSet& set) {
    return OfficialContentItem(id, OfficialContentKind::presetSet, 1, 1, false, std::nullopt,
                               OfficialContentPayload::presetSet(set));
}

// Members are full preset identifiers such as "factory:piano", and nothing here checks that they
// exist.
inline PresetSet setOf(const std::string& id, const std::string& name, std::vector<std::string> members) {
    PresetSet set;
    set.id = id;
    set.name = name;
    set.author = "Test";
    set.presetIDs = std::move(members);
    return set;
}

// A provider of fixed presets under one source; loads count, and listed-only presets fail to load.
class FixedPresetProvider final : public TrackPresetProvider {
public:
    explicit FixedPresetProvider(PresetSource source) : source_(source) {}
    // Summaries are appended but presets are keyed by identifier, so adding one identifier twice
    // lists it twice and loads the later preset.
    void add(const std::string& id, const TrackPreset& preset, std::optional<std::string> supersedes = std::nullopt) {
        TrackPresetSummary summary = preset.summary(id);
        // Only the listed summary carries this link; the stored preset that load returns is left
        // unchanged.
        summary.supersedes = std::move(supersedes);
        summaries_.push_back(summary);
        presets_[id] = preset;
    }
    void addListedOnly(TrackPresetSummary summary) { summaries_.push_back(std::move(summary)); }
    void addSet(PresetSet set) { sets_.push_back(std::move(set)); }
    void addCategory(PresetCategory category) { categories_.push_back(std::move(category)); }

    PresetSource source() const override { return source_; }
    std::vector<TrackPresetSummary> list() const override { return summaries_; }
    TrackPreset load(const std::string& id) const override {
        // Counted before the search, so a failed load counts too. That lets a test tell which
        // providers the library asked.
        ++loads;
        const auto found = presets_.find(id);
        if (found == presets_.end()) throw PresetProviderError::notFound(id);
        return found->second;
    }
    std::vector<PresetCategory> categories() const override { return categories_; }
    std::vector<PresetSet> sets() const override { return sets_; }

    // Mutable because load is const in the provider interface and still has to count.
    mutable int loads = 0;

private:
    PresetSource source_;
    // Kept in the order of the add calls, which tests rely on when several presets match equally
    // well.
    std::vector<TrackPresetSummary> summaries_;
    std::map<std::string, TrackPreset> presets_;
    std::vector<PresetSet> sets_;
    std::vector<PresetCategory> categories_;
};

}  // namespace qarn::testing
