#pragma once
// The sections of the sound browser: favourites, recent sounds, user categories, instrument
// families, ungrouped user sounds and the installed plug-in instruments.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "model/catalogue/InstrumentFamily.h"
#include "model/catalogue/Sound.h"
#include "model/catalogue/SoundCategory.h"
#include "model/mixer/PluginFormat.h"

namespace qarn::SoundLibraryBrowserModel {

inline constexpr std::string_view favoritesSectionID = "@favorites";
inline constexpr std::string_view recentSectionID = "@recent";
inline constexpr std::string_view ungroupedSectionID = "@ungrouped";
// The common stem of the plug-in sections' identifiers; no section bears it.
inline constexpr std::string_view installedSectionID = "@installedPlugins";

struct Section {
    struct UserCategory {
        SoundCategory category;
        bool operator==(const UserCategory&) const = default;
    };
    struct Family {
        InstrumentFamily family = InstrumentFamily::piano;
        bool operator==(const Family&) const = default;
    };
    struct InstalledPlugins {
        PluginFormat format = PluginFormat::vst3;
        bool operator==(const InstalledPlugins&) const = default;
    };
    struct Favorites {
        bool operator==(const Favorites&) const = default;
    };
    struct Recent {
        bool operator==(const Recent&) const = default;
    };
    struct Ungrouped {
        bool operator==(const Ungrouped&) const = default;
    };
    using Kind = std::variant<UserCategory, Family, InstalledPlugins, Favorites, Recent, Ungrouped>;

    std::string id;
    Kind kind;
    std::vector<Sound> sounds;

    bool operator==(const Section&) const = default;
};

// Favourites, recent, categories by order, families, ungrouped, then VST3 and Audio Unit
// instruments. Of sounds sharing an identifier, favourites and recent show the first.
std::vector<Section> sections(const std::set<std::string>& favorites, const std::vector<std::string>& recent,
                              const std::vector<SoundCategory>& categories, const std::vector<Sound>& library);

// Groups in the declaration order of the families; empty families left out.
std::vector<std::pair<InstrumentFamily, std::vector<Sound>>> families(const std::vector<Sound>& sounds);

// The installed instrument plug-ins as sounds, by maker and then name.
std::vector<Sound> installedInstrumentSounds();

// At most 30 sounds of `library` and the installed instruments, best first; none for a blank query.
std::optional<std::vector<Sound>> searchResults(std::string_view query, const std::vector<Sound>& library);

std::string homeSectionID(const Sound& sound, const std::vector<SoundCategory>& categories);

}  // namespace qarn::SoundLibraryBrowserModel
