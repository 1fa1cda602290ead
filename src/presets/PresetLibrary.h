#pragma once
// One view over every track preset and preset set: the user's own, the official ones of the
// mirror and the factory pack, merged in provider order, with factory presets that official
// content withdraws or replaces hidden. Holds no state beyond its providers: every query asks
// them again.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/PresetCategoryNode.h"
#include "model/catalogue/PresetLibraryItem.h"
#include "model/catalogue/PresetLibraryLookup.h"
#include "model/catalogue/PresetSet.h"
#include "presets/TrackPresetProvider.h"

namespace qarn {

class PresetLibrary : public PresetLibraryLookup {
public:
    using Providers = std::vector<std::shared_ptr<const TrackPresetProvider>>;
    using Tombstones = std::function<std::set<std::string>()>;

    PresetLibrary(Providers providers, Tombstones officialTombstones);
    // The workstation's library: user presets, then the official mirror at its default folder,
    // then the shipped factory pack; tombstones from that mirror.
    PresetLibrary();

    const Providers& providers() const { return providers_; }
    std::shared_ptr<const TrackPresetProvider> provider(PresetSource source) const;

    std::vector<PresetLibraryItem> listAll() const;
    std::vector<PresetSetLibraryItem> listSets() const;
    // Three passes over the whole list: a name equal to the trimmed, lower-cased text; an
    // identifier equal to the trimmed text; a name containing the lower-cased text.
    std::optional<PresetLibraryItem> resolve(std::string_view name) const;
    std::optional<PresetSetLibraryItem> resolveSet(std::string_view name) const;
    // The lower-cased non-empty `name` and `nameEn`, in that order.
    static std::vector<std::string> names(const PresetLibraryItem& item);

    // Throws PresetProviderError (the namespace's provider's own error passes unchanged).
    TrackPreset load(const std::string& id) const override;
    // User, cloud, then factory presets that map the sound, preferring one whose first layer
    // plays it; then presets mapping no sound whose first layer plays it. Never a "combo" preset.
    std::optional<PresetLibraryItem> firstPreset(std::string_view soundID) const override;
    std::optional<PresetLibraryItem> firstPreset(int64_t gmProgram) const;

    std::vector<PresetCategory> mergedCategories() const;
    // The "other" root is added when some preset has no known category.
    std::vector<PresetCategoryNode> categoryTree(const std::string& fallbackName) const;

    bool canEdit(const std::string& id) const;
    bool canEditSet(const std::string& id) const;
    void rename(const std::string& id, const std::string& newName) const;
    bool deletePreset(const std::string& id) const;
    void saveSet(const PresetSet& set) const;
    void renameSet(const std::string& id, const std::string& newName) const;
    bool deleteSet(const std::string& id) const;

    // The identifier without the first of "factory:", "cloud:", "official:" it begins with.
    static std::string slug(std::string_view id);

private:
    // The provider of the identifier's namespace when it can make that kind of edit.
    template <class Editor> const Editor* editorFor(const std::string& id) const;
    const MutableTrackPresetProvider* mutableProvider(const std::string& id) const;
    const MutablePresetSetProvider* mutableSetProvider(const std::string& id) const;

    Providers providers_;
    Tombstones officialTombstones_;
};

}  // namespace qarn
