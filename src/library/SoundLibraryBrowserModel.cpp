/*
 * Turns the sound library and the installed plug-ins into the browser's sections, its search
 * results and the section a sound belongs to. `sections` gathers everything in display order,
 * using `families` for built-in sounds and `installedInstrumentSounds` for plug-ins, which are
 * first converted to ordinary `Sound` values so that lists and search treat them alike. The
 * identifiers made here tie the parts together: `homeSectionID` must return the same strings that
 * `sections` assigns. Results hold copies, so they do not depend on the library passed in.
 */
#include "library/SoundLibraryBrowserModel.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "library/SoundResolver.h"
#include "platform/Unicode.h"
#include "plugins/InstalledPluginList.h"

namespace qarn::SoundLibraryBrowserModel {

namespace {

constexpr size_t browserSearchLimit = 30;

// The order of the tests matters: the drum flag wins over everything, and the last line
// dereferences the built-in asset, so a sound of non-user origin without a file must have one.
InstrumentFamily browserFamilyOf(const Sound& sound) {
    if (sound.isDrum) return InstrumentFamily::drum;
    if (sound.origin == SoundOrigin::user || sound.asset.file())
        return instrument_family::family(sound.gmFallback, false);
    return sound.asset.builtin()->family;
}

Sound browserPluginSound(const PluginDescriptor& plugin) {
    Sound sound;
    // `sections` sorts plug-ins by the prefix "ext:<format>:", so this works only if the plug-in's
    // own identifier begins with the format name and a colon.
    sound.id = "ext:" + plugin.id;
    sound.origin = SoundOrigin::builtin;
    sound.name = plugin.name + " · " + plugin.manufacturerName + " · " +
                 (plugin.format == PluginFormat::vst3 ? "VST3" : "AU");
    sound.summary = "已安装插件";
    sound.tags = {"plugin", "instrument"};
    // A plain substring test in lower case: a category such as "Instrument|Drum" marks the sound
    // as a drum.
    sound.isDrum = unicode::lowercased(plugin.category).find("drum") != std::string::npos;
    sound.gmFallback = 0;
    // The origin is built-in, so `browserFamilyOf` would dereference a null asset if none were set
    // here.
    sound.asset = SoundAssetRef::builtinAsset(InstrumentFamily::piano, 0, 0);
    return sound;
}

}  // namespace

std::vector<Section> sections(const std::set<std::string>& favorites, const std::vector<std::string>& recent,
                              const std::vector<SoundCategory>& categories, const std::vector<Sound>& library) {
    // The pointers refer to elements of `library`, which must stay unchanged while the index is in
    // use.
    std::unordered_map<std::string, const Sound*> index;
    for (const Sound& sound : library) index.emplace(sound.id, &sound);  // the first of a repeated id
    // The result follows the order of `ids`: sorted by identifier for the favourites set, as given
    // for the recent list. Identifiers no longer in the library are skipped, and if none is left
    // the section is omitted.
    auto pick = [&](const auto& ids) {
        std::vector<Sound> found;
        for (const std::string& id : ids)
            if (auto it = index.find(id); it != index.end()) found.push_back(*it->second);
        return found;
    };

    std::vector<Section> result;
    if (auto found = pick(favorites); !found.empty())
        result.push_back({std::string(favoritesSectionID), Section::Favorites{}, std::move(found)});
    if (auto found = pick(recent); !found.empty())
        result.push_back({std::string(recentSectionID), Section::Recent{}, std::move(found)});

    std::vector<SoundCategory> ordered = categories;
    // The stable sort keeps categories with an equal `order` in the sequence they were given.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const SoundCategory& a, const SoundCategory& b) { return a.order < b.order; });
    for (const SoundCategory& category : ordered) {
        std::vector<Sound> filed;
        for (const Sound& sound : library)
            if (sound.categoryID == category.id) filed.push_back(sound);
        // A user category is added even when it holds no sound, unlike the other sections, which
        // appear only when filled.
        result.push_back({category.id, Section::UserCategory{category}, std::move(filed)});
    }

    std::vector<Sound> builtin;
    std::vector<Sound> ungrouped;
    for (const Sound& sound : library) {
        // Sounds that name a category are left to the loop above, so they do not turn up again
        // under a family or among the ungrouped.
        if (sound.categoryID) continue;
        (sound.origin == SoundOrigin::builtin ? builtin : ungrouped).push_back(sound);
    }
    for (auto& [family, sounds] : families(builtin))
        result.push_back({std::string(toString(family)), Section::Family{family}, std::move(sounds)});
    if (!ungrouped.empty())
        result.push_back({std::string(ungroupedSectionID), Section::Ungrouped{}, std::move(ungrouped)});

    // Fetched once and filtered for both formats, so both sections come from the same list of
    // plug-ins.
    const std::vector<Sound> installed = installedInstrumentSounds();
    for (PluginFormat format : {PluginFormat::vst3, PluginFormat::au}) {
        // The closing colon keeps one format's name from matching a longer one that starts the
        // same way.
        const std::string prefix = "ext:" + std::string(toString(format)) + ":";
        std::vector<Sound> ofFormat;
        for (const Sound& sound : installed)
            if (sound.id.compare(0, prefix.size(), prefix) == 0) ofFormat.push_back(sound);
        if (ofFormat.empty()) continue;
        result.push_back({std::string(installedSectionID) + "." + std::string(toString(format)),
                          Section::InstalledPlugins{format}, std::move(ofFormat)});
    }
    return result;
}

std::vector<std::pair<InstrumentFamily, std::vector<Sound>>> families(const std::vector<Sound>& sounds) {
    // The family's numeric value is the array index, so the enumeration has to run from 0 without
    // gaps and `allCases` has to hold every member. Sounds keep their incoming order within a
    // group.
    std::array<std::vector<Sound>, instrument_family::allCases.size()> groups;
    for (const Sound& sound : sounds) groups[static_cast<size_t>(browserFamilyOf(sound))].push_back(sound);
    std::vector<std::pair<InstrumentFamily, std::vector<Sound>>> result;
    for (InstrumentFamily family : instrument_family::allCases) {
        std::vector<Sound>& group = groups[static_cast<size_t>(family)];
        if (!group.empty()) result.emplace_back(family, std::move(group));
    }
    return result;
}

std::vector<Sound> installedInstrumentSounds() {
    std::vector<PluginDescriptor> instruments;
    for (PluginDescriptor& plugin : InstalledPluginList::currentPlugins())
        if (plugin.isInstrument) instruments.push_back(std::move(plugin));
    // Sorting happens before the conversion because a `Sound` no longer holds the maker as a
    // separate field. Strings compare byte by byte, so ASCII capitals come before small letters;
    // entries with equal maker and name keep their order.
    std::stable_sort(instruments.begin(), instruments.end(), [](const PluginDescriptor& a, const PluginDescriptor& b) {
        if (a.manufacturerName != b.manufacturerName) return a.manufacturerName < b.manufacturerName;
        return a.name < b.name;
    });
    std::vector<Sound> result;
    result.reserve(instruments.size());
    for (const PluginDescriptor& plugin : instruments) result.push_back(browserPluginSound(plugin));
    return result;
}

std::optional<std::vector<Sound>> searchResults(std::string_view query, const std::vector<Sound>& library) {
    const std::string trimmed = unicode::trimmed(query);
    // A blank query gives no value at all, which callers can tell from an empty list, meaning a
    // search without hits.
    if (trimmed.empty()) return std::nullopt;
    std::vector<Sound> candidates = library;
    for (Sound& sound : installedInstrumentSounds()) candidates.push_back(std::move(sound));
    return SoundResolver::resolve(trimmed, candidates, browserSearchLimit);
}

// Gives the identifier of the section where `sections` files the sound by category, family or
// origin; favourites and recent are not considered. A category identifier that matches none of
// `categories` is ignored: a user sound then falls back to the ungrouped section, any other to its
// family.
std::string homeSectionID(const Sound& sound, const std::vector<SoundCategory>& categories) {
    if (sound.categoryID) {
        for (const SoundCategory& category : categories)
            if (category.id == *sound.categoryID) return category.id;
    }
    if (sound.origin == SoundOrigin::user) return std::string(ungroupedSectionID);
    return std::string(toString(browserFamilyOf(sound)));
}

}  // namespace qarn::SoundLibraryBrowserModel
