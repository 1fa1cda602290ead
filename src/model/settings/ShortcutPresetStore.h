#pragma once
#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/settings/ShortcutPreset.h"

namespace qarn {

// The factory presets, shipped as "Shortcuts/<id>.json" in the resource bundle, and preset files
// in general. Nothing is cached: every call reads the file again. Never throws.
struct ShortcutPresetStore {
    ShortcutPresetStore() = delete;

    static constexpr std::array<std::string_view, 5> builtinIDs = {"cubase", "logic", "protools", "ableton",
                                                                   "studio-one"};
    // A separate list of factory identifiers that no operation reads.
    static constexpr std::array<std::string_view, 2> windowsFactoryIDs = {"win-standard", "daw-generic"};

    // The factory preset of that identifier, as its file holds it; none when missing or invalid.
    static std::optional<ShortcutPreset> builtin(std::string_view id);
    // The readable factory presets of builtinIDs, in that order.
    static std::vector<ShortcutPreset> allBuiltin();
    // Any preset file; none on any failure.
    static std::optional<ShortcutPreset> load(const std::filesystem::path& file);
    // Pretty-printed with sorted keys, written atomically; false on any failure.
    static bool exportPreset(const ShortcutPreset& preset, const std::filesystem::path& file);

    // The factory file in the resource bundle, when it exists. An identifier that could name a
    // file elsewhere (empty, ".", "..", holding "/" or NUL) has none.
    static std::optional<std::filesystem::path> bundleResourceURL(std::string_view id);
    // bundleResourceURL(): the build puts the resource bundle beside every program, checkouts
    // included, so no second place is needed.
    static std::optional<std::filesystem::path> resourceURL(std::string_view id);

    // Preset files are small; anything larger is not read.
    static constexpr uint64_t maxFileBytes = uint64_t{4} << 20;
};

}  // namespace qarn
