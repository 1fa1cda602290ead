/*
 * Finds, reads and writes preset files. A factory identifier is checked, resolved to a bundle path
 * and passed to load(), which also serves files from elsewhere; failures come back as an empty
 * optional or false.
 */
#include "model/settings/ShortcutPresetStore.h"

#include <nlohmann/json.hpp>

#include "foundation/KitResources.h"
#include "platform/Files.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// The identifier becomes part of a file name, so "cubase" passes while "../cubase" is refused for
// its slash.
bool isPlainName(std::string_view id) {
    return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
           id.find('\0') == std::string_view::npos;
}

}  // namespace

std::optional<fs::path> ShortcutPresetStore::bundleResourceURL(std::string_view id) {
    if (!isPlainName(id)) return std::nullopt;
    return KitResources::bundle().url(id, "json", "Shortcuts");
}

std::optional<fs::path> ShortcutPresetStore::resourceURL(std::string_view id) { return bundleResourceURL(id); }

std::optional<ShortcutPreset> ShortcutPresetStore::load(const fs::path& file) {
    try {
        return ShortcutPreset::fromJson(json::parse(readFile(file, maxFileBytes)));
    } catch (const Error&) {
        return std::nullopt;
    }
}

// The returned preset's id comes from the file's content, not from the argument.
std::optional<ShortcutPreset> ShortcutPresetStore::builtin(std::string_view id) {
    std::optional<fs::path> url = resourceURL(id);
    if (!url) return std::nullopt;
    return load(*url);
}

std::vector<ShortcutPreset> ShortcutPresetStore::allBuiltin() {
    std::vector<ShortcutPreset> presets;
    // Unreadable presets are skipped, so a position in the result need not match the one in
    // builtinIDs.
    for (std::string_view id : builtinIDs)
        if (auto preset = builtin(id)) presets.push_back(std::move(*preset));
    return presets;
}

bool ShortcutPresetStore::exportPreset(const ShortcutPreset& preset, const fs::path& file) {
    try {
        writeFileAtomically(file, json::write(preset.toJson(), json::Style::pretty));
        return true;
    } catch (const Error&) {
        return false;
    } catch (const fs::filesystem_error&) {
        return false;
    }
}

}  // namespace qarn
