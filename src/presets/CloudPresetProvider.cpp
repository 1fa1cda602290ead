/*
 * Turns the items of a shared official-content store into the preset, category and set lists of a
 * provider. Every query asks the store whether it has synchronised: until then the three listings
 * come back empty, while load() throws. Items without a payload of the expected kind are passed
 * over in listings and reported as not found by load(). Nothing is cached here, so each call asks
 * the store again.
 */
#include "presets/CloudPresetProvider.h"

#include <set>

#include "model/catalogue/OfficialContentRules.h"
#include "presets/PresetCategoryTaxonomy.h"
#include "presets/PresetProviderError.h"
#include "storage/OfficialContentStore.h"

namespace qarn {

// store_ is never null afterwards, which is why the methods use it unchecked. `base` matters only
// when no store is given.
CloudPresetProvider::CloudPresetProvider(std::optional<std::filesystem::path> base,
                                         std::shared_ptr<OfficialContentStore> store)
    : store_(store ? std::move(store) : std::make_shared<OfficialContentStore>(std::move(base))) {}

std::vector<TrackPresetSummary> CloudPresetProvider::list() const {
    std::vector<TrackPresetSummary> out;
    if (!store_->hasSynced()) return out;
    for (const auto& item : store_->list(OfficialContentKind::trackPreset)) {
        const auto cloudID = OfficialContentStore::cloudID(item.id);
        if (!cloudID || !item.payload) continue;
        const OfficialPresetPayload* published = item.payload->presetPayload();
        if (!published) continue;
        TrackPresetSummary summary = published->summary;
        // The summary is a copy, so giving it the cloud identifier leaves the store's item
        // untouched.
        summary.id = *cloudID;
        out.push_back(std::move(summary));
    }
    return out;
}

TrackPreset CloudPresetProvider::load(const std::string& id) const {
    std::optional<std::string> officialID;
    if (OfficialContentRules::isValidItemID(id)) officialID = id;
    else officialID = OfficialContentStore::officialID(id);
    if (!officialID) throw PresetProviderError::notFound(id);
    if (!store_->hasSynced()) throw PresetProviderError::cloudUnavailable();
    const auto item = store_->load(*officialID);
    if (!item || !item->payload) throw PresetProviderError::notFound(id);
    // `published` points into the payload held through `item`, so `item` has to outlive the
    // construction of the returned preset.
    const OfficialPresetPayload* published = item->payload->presetPayload();
    if (!published) throw PresetProviderError::notFound(id);
    return TrackPreset(published->summary, published->payload);
}

std::vector<PresetCategory> CloudPresetProvider::categories() const {
    std::vector<PresetCategory> out;
    if (!store_->hasSynced()) return out;
    std::set<std::string> used;
    for (const auto& item : store_->list(OfficialContentKind::trackPreset)) {
        if (!item.payload) continue;
        if (const OfficialPresetPayload* published = item.payload->presetPayload())
            if (published->summary.categoryID) used.insert(*published->summary.categoryID);
    }
    if (used.empty()) return out;
    // Walking the taxonomy rather than `used` gives its order and drops identifiers it doesn't
    // know: used {"bass", "keys"} yields keys, then bass.
    for (const auto& category : PresetCategoryTaxonomy::builtin())
        if (used.count(category.id)) out.push_back(category);
    return out;
}

std::vector<PresetSet> CloudPresetProvider::sets() const {
    std::vector<PresetSet> out;
    if (!store_->hasSynced()) return out;
    const std::string_view officialPrefix = OfficialContentRules::idPrefix;
    for (const auto& item : store_->list(OfficialContentKind::presetSet)) {
        if (!item.payload) continue;
        const PresetSet* published = item.payload->set();
        if (!published) continue;
        PresetSet set = *published;
        // Unlike list(), which skips an item that has no cloud form, a set then keeps its
        // published identifier.
        if (auto cloudID = OfficialContentStore::cloudID(item.id)) set.id = std::move(*cloudID);
        std::vector<std::string> members;
        for (const auto& member : set.presetIDs) {
            // Members get the same renaming as presets so that they match the identifiers from
            // list(). One without the official prefix, such as "factory:x", passes through
            // unchanged; an official one that cannot be converted is left out. Order is kept.
            if (!member.starts_with(officialPrefix)) {
                members.push_back(member);
            } else if (auto cloudID = OfficialContentStore::cloudID(member)) {
                members.push_back(std::move(*cloudID));
            }
        }
        set.presetIDs = std::move(members);
        out.push_back(std::move(set));
    }
    return out;
}

}  // namespace qarn
