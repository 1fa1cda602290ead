/*
 * Merges presets, sets and categories from an ordered list of providers and answers lookups over
 * the result. listAll and listSets gather what the providers offer and drop superseded or
 * withdrawn entries; the resolvers and the category tree work on those filtered lists, whereas
 * load and both firstPreset overloads go to the providers directly. Edits pass through editorFor,
 * which picks a provider from the identifier's namespace. Provider order sets the list order and
 * often decides which of several matches wins.
 */
#include "presets/PresetLibrary.h"

#include <unordered_set>

#include "model/catalogue/PresetCategoryTree.h"
#include "platform/Unicode.h"
#include "presets/CloudPresetProvider.h"
#include "presets/FactoryPresetProvider.h"
#include "presets/PresetCategoryTaxonomy.h"
#include "presets/PresetProviderError.h"
#include "presets/UserPresetProvider.h"
#include "storage/OfficialContentStore.h"

namespace qarn {

namespace {

bool isComboSummary(const TrackPresetSummary& summary) {
    return summary.categoryID && *summary.categoryID == PresetCategoryTaxonomy::comboCategoryID;
}

// The three passes of the name resolvers over any list.
template <class Item, class NamesOf, class IDOf>
std::optional<Item> resolveInPasses(const std::vector<Item>& items, std::string_view text, NamesOf namesOf, IDOf idOf) {
    const std::string trimmedText = unicode::trimmed(text);
    // Blank text matches nothing; without this exit the empty key would be contained in the first
    // name looked at and pick an arbitrary item.
    if (trimmedText.empty()) return std::nullopt;
    const std::string key = unicode::lowercased(trimmedText);
    std::vector<std::vector<std::string>> names;
    names.reserve(items.size());
    for (const auto& item : items) names.push_back(namesOf(item));
    // Equality is tried on the whole list before containment, so with Grand Piano listed ahead of
    // Piano the text piano gives the second, while gran finds the first in the last pass.
    for (size_t i = 0; i < items.size(); ++i)
        for (const auto& name : names[i])
            if (name == key) return items[i];
    for (const auto& item : items)
        if (idOf(item) == trimmedText) return item;
    for (size_t i = 0; i < items.size(); ++i)
        for (const auto& name : names[i])
            if (name.find(key) != std::string::npos) return items[i];
    return std::nullopt;
}

std::vector<std::string> lowerNonEmptyNames(const std::string& name, const std::optional<std::string>& nameEn) {
    std::vector<std::string> out;
    if (!name.empty()) out.push_back(unicode::lowercased(name));
    if (nameEn && !nameEn->empty()) out.push_back(unicode::lowercased(*nameEn));
    return out;
}

}  // namespace

PresetLibrary::PresetLibrary(Providers providers, Tombstones officialTombstones)
    : providers_(std::move(providers)), officialTombstones_(std::move(officialTombstones)) {}

PresetLibrary::PresetLibrary() {
    auto store = std::make_shared<OfficialContentStore>();
    // The cloud provider and the tombstone callback share one store object, and the callback's
    // captured pointer keeps it alive as long as the callback exists.
    providers_ = {std::make_shared<UserPresetProvider>(), std::make_shared<CloudPresetProvider>(std::nullopt, store),
                  std::make_shared<FactoryPresetProvider>(FactoryPresetProvider::defaultPackURL())};
    officialTombstones_ = [store] { return store->hiddenFactoryIDs(); };
}

// Reduces factory:warm-pad and cloud:warm-pad to the same warm-pad, which lets listAll pair a
// factory preset with its official counterpart. One prefix at most is removed, and other
// identifiers come back whole.
std::string PresetLibrary::slug(std::string_view id) {
    for (std::string_view prefix : {"factory:", "cloud:", "official:"})
        if (id.starts_with(prefix)) return std::string(id.substr(prefix.size()));
    return std::string(id);
}

std::shared_ptr<const TrackPresetProvider> PresetLibrary::provider(PresetSource source) const {
    for (const auto& provider : providers_)
        if (provider->source() == source) return provider;
    return nullptr;
}

std::vector<PresetLibraryItem> PresetLibrary::listAll() const {
    std::vector<PresetLibraryItem> all;
    for (const auto& provider : providers_)
        for (auto& summary : provider->list()) all.push_back({std::move(summary), provider->source()});
    // The three sets below are completed before filtering because an entry may be hidden by one
    // that comes later in provider order. A preset that is itself dropped still counts here as
    // superseding.
    std::unordered_set<std::string> superseded;
    for (const auto& item : all)
        if (item.summary.supersedes) superseded.insert(*item.summary.supersedes);
    const std::set<std::string> tombstones = officialTombstones_ ? officialTombstones_() : std::set<std::string>{};
    std::unordered_set<std::string> officialSlugs;
    for (const auto& item : all)
        if (item.source == PresetSource::cloud) officialSlugs.insert(slug(item.summary.id));

    std::vector<PresetLibraryItem> kept;
    for (auto& item : all) {
        const std::string& id = item.summary.id;
        // User presets stay whatever the sets contain. Tombstones are matched against the full
        // identifier, officialSlugs after stripping the prefix, so cloud:warm-pad hides
        // factory:warm-pad even without a supersedes entry.
        if (item.source != PresetSource::user) {
            if (item.source == PresetSource::factory && (tombstones.count(id) || officialSlugs.count(slug(id))))
                continue;
            if (superseded.count(id)) continue;
        }
        kept.push_back(std::move(item));
    }
    return kept;
}

std::vector<PresetSetLibraryItem> PresetLibrary::listSets() const {
    std::vector<PresetSetLibraryItem> all;
    for (const auto& provider : providers_)
        for (auto& set : provider->sets()) all.emplace_back(std::move(set), provider->source());
    std::unordered_set<std::string> superseded;
    for (const auto& item : all)
        if (item.presetSet.supersedes) superseded.insert(*item.presetSet.supersedes);
    const std::set<std::string> tombstones = officialTombstones_ ? officialTombstones_() : std::set<std::string>{};
    std::vector<PresetSetLibraryItem> kept;
    for (auto& item : all) {
        const std::string& id = item.presetSet.id;
        // Unlike presets, a factory set is not hidden by an official set with the same slug; it
        // takes a tombstone or a supersedes entry.
        if (item.source == PresetSource::factory && tombstones.count(id)) continue;
        if (item.source != PresetSource::user && superseded.count(id)) continue;
        kept.push_back(std::move(item));
    }
    return kept;
}

std::vector<std::string> PresetLibrary::names(const PresetLibraryItem& item) {
    return lowerNonEmptyNames(item.summary.name, item.summary.nameEn);
}

std::optional<PresetLibraryItem> PresetLibrary::resolve(std::string_view name) const {
    return resolveInPasses(
        listAll(), name, [](const PresetLibraryItem& item) { return names(item); },
        [](const PresetLibraryItem& item) -> const std::string& { return item.summary.id; });
}

std::optional<PresetSetLibraryItem> PresetLibrary::resolveSet(std::string_view name) const {
    return resolveInPasses(
        listSets(), name,
        [](const PresetSetLibraryItem& item) { return lowerNonEmptyNames(item.presetSet.name, item.presetSet.nameEn); },
        [](const PresetSetLibraryItem& item) -> const std::string& { return item.presetSet.id; });
}

TrackPreset PresetLibrary::load(const std::string& id) const {
    // Once the namespace leads to a provider, its failure is final and no other provider is asked.
    // The loop below serves identifiers without a namespace, or whose source has no provider here,
    // and takes the first successful load.
    if (const auto source = preset_source::fromIDNamespace(id))
        if (const auto chosen = provider(*source)) return chosen->load(id);
    for (const auto& provider : providers_) {
        try {
            return provider->load(id);
        } catch (const std::exception&) {}
    }
    throw PresetProviderError::notFound(id);
}

std::optional<PresetLibraryItem> PresetLibrary::firstPreset(std::string_view soundID) const {
    if (soundID.empty()) return std::nullopt;
    const std::set<std::string> tombstones = officialTombstones_ ? officialTombstones_() : std::set<std::string>{};
    // A preset that fails to load counts as not playing the sound, so one broken entry does not
    // end the search.
    const auto firstLayerPlays = [&](const TrackPresetProvider& provider, const std::string& id) {
        try {
            const TrackPreset preset = provider.load(id);
            return !preset.layers.empty() && preset.layers.front().soundID == soundID;
        } catch (const std::exception&) {
            return false;
        }
    };
    for (const PresetSource source : {PresetSource::user, PresetSource::cloud, PresetSource::factory}) {
        const auto chosen = provider(source);
        if (!chosen) continue;
        // Kept per source, so the source outranks the first-layer test: a user preset that maps
        // the sound but plays it in a later layer is returned ahead of a cloud preset that opens
        // with it. Within one source a first-layer match wins, and failing that the first mapping
        // preset.
        std::optional<PresetLibraryItem> fallback;
        for (auto& summary : chosen->list()) {
            if (summary.mappedSoundIDs.empty() || isComboSummary(summary)) continue;
            if (source == PresetSource::factory && tombstones.count(summary.id)) continue;
            bool maps = false;
            for (const auto& mapped : summary.mappedSoundIDs) maps = maps || mapped == soundID;
            if (!maps) continue;
            PresetLibraryItem item{summary, source};
            if (firstLayerPlays(*chosen, summary.id)) return item;
            if (!fallback) fallback = std::move(item);
        }
        if (fallback) return fallback;
    }
    for (const auto& provider : providers_) {
        for (auto& summary : provider->list()) {
            if (!summary.mappedSoundIDs.empty() || isComboSummary(summary)) continue;
            if (provider->source() == PresetSource::factory && tombstones.count(summary.id)) continue;
            if (firstLayerPlays(*provider, summary.id))
                return PresetLibraryItem{std::move(summary), provider->source()};
        }
    }
    return std::nullopt;
}

// Matches programs by sound identifier, so 5 looks for gm-5 with no padding, and numbers outside 0
// to 127 give nothing. No mapping is consulted here: presets are loaded in provider order until
// one has that sound on its first layer.
std::optional<PresetLibraryItem> PresetLibrary::firstPreset(int64_t gmProgram) const {
    if (gmProgram < 0 || gmProgram > 127) return std::nullopt;
    const std::string wanted = "gm-" + std::to_string(gmProgram);
    const std::set<std::string> tombstones = officialTombstones_ ? officialTombstones_() : std::set<std::string>{};
    for (const auto& provider : providers_) {
        for (auto& summary : provider->list()) {
            if (provider->source() == PresetSource::factory && tombstones.count(summary.id)) continue;
            try {
                const TrackPreset preset = provider->load(summary.id);
                if (!preset.layers.empty() && preset.layers.front().soundID == wanted)
                    return PresetLibraryItem{std::move(summary), provider->source()};
            } catch (const std::exception&) {}
        }
    }
    return std::nullopt;
}

std::vector<PresetCategory> PresetLibrary::mergedCategories() const {
    std::vector<PresetCategory> out;
    std::unordered_set<std::string> seen;
    // The first definition of an id wins. Providers are read before the built-in list, so a
    // provider can replace the name or sort of a built-in category by reusing its id.
    const auto take = [&](const PresetCategory& category) {
        if (seen.insert(category.id).second) out.push_back(category);
    };
    for (const auto& provider : providers_)
        for (const auto& category : provider->categories()) take(category);
    for (const auto& category : PresetCategoryTaxonomy::builtin()) take(category);
    return out;
}

std::vector<PresetCategoryNode> PresetLibrary::categoryTree(const std::string& fallbackName) const {
    const auto categories = mergedCategories();
    auto roots = PresetCategoryTree::buildRoots(categories);
    std::unordered_set<std::string> known;
    for (const auto& category : categories) known.insert(category.id);
    // When the merged categories already define the fallback, another root with the same id would
    // be a duplicate.
    if (known.count(PresetCategory::fallbackID)) return roots;
    for (const auto& item : listAll()) {
        if (!item.summary.categoryID || !known.count(*item.summary.categoryID)) {
            PresetCategory other;
            other.id = PresetCategory::fallbackID;
            other.name = fallbackName;
            other.sort = 10000;
            roots.emplace_back(std::move(other), std::vector<PresetCategoryNode>{});
            break;
        }
    }
    return roots;
}

// The raw pointer stays valid after chosen goes out of scope because providers_ shares ownership,
// so it must not outlive this library's hold on the provider. An unregistered source gives a null
// pointer, which dynamic_cast passes on as null, the same answer as for a provider without that
// editing interface.
template <class Editor> const Editor* PresetLibrary::editorFor(const std::string& id) const {
    const auto source = preset_source::fromIDNamespace(id);
    if (!source) return nullptr;
    const auto chosen = provider(*source);
    return dynamic_cast<const Editor*>(chosen.get());
}

const MutableTrackPresetProvider* PresetLibrary::mutableProvider(const std::string& id) const {
    return editorFor<MutableTrackPresetProvider>(id);
}

const MutablePresetSetProvider* PresetLibrary::mutableSetProvider(const std::string& id) const {
    return editorFor<MutablePresetSetProvider>(id);
}

bool PresetLibrary::canEdit(const std::string& id) const { return mutableProvider(id) != nullptr; }
bool PresetLibrary::canEditSet(const std::string& id) const { return mutableSetProvider(id) != nullptr; }

// Edits have no counterpart to the trial loop in load: an identifier without a namespace is
// refused as not found, even if load could find it. The other edit methods follow the same rule.
void PresetLibrary::rename(const std::string& id, const std::string& newName) const {
    const auto* editor = mutableProvider(id);
    if (!editor) throw PresetProviderError::notFound(id);
    editor->rename(id, newName);
}

bool PresetLibrary::deletePreset(const std::string& id) const {
    const auto* editor = mutableProvider(id);
    if (!editor) throw PresetProviderError::notFound(id);
    return editor->deletePreset(id);
}

// The set's own id picks the provider, so it must carry the namespace of an editable source before
// saving.
void PresetLibrary::saveSet(const PresetSet& set) const {
    const auto* editor = mutableSetProvider(set.id);
    if (!editor) throw PresetProviderError::notFound(set.id);
    editor->saveSet(set);
}

void PresetLibrary::renameSet(const std::string& id, const std::string& newName) const {
    const auto* editor = mutableSetProvider(id);
    if (!editor) throw PresetProviderError::notFound(id);
    editor->renameSet(id, newName);
}

bool PresetLibrary::deleteSet(const std::string& id) const {
    const auto* editor = mutableSetProvider(id);
    if (!editor) throw PresetProviderError::notFound(id);
    return editor->deleteSet(id);
}

}  // namespace qarn
