/*
 * Finds the valid preset files in a folder and copies new ones into it. Scanning, lookup and
 * installing share one validity check, so what install accepts also passes the check in a later
 * scan. Each call goes back to the disk, and lookup is a full scan followed by a search. Without a
 * given directory they work on the default folder. Failures come back as empty results or as names
 * in the scan outcome.
 */
#include "model/settings/ShortcutUserPresetStore.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "model/settings/ShortcutPresetStore.h"
#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// A valid user preset: decodes, has an identifier that is not blank and at least one binding.
std::optional<ShortcutPreset> readUserPreset(const fs::path& file, std::string* bytes = nullptr) {
    // An Error from reading or decoding becomes nullopt, so scan can list the file as invalid and
    // go on with the next one.
    try {
        std::string text = readFile(file, ShortcutPresetStore::maxFileBytes);
        ShortcutPreset preset = ShortcutPreset::fromJson(json::parse(text));
        if (unicode::trimmed(preset.id).empty() || preset.actions.empty()) return std::nullopt;
        // Handed out only after the checks have passed; on failure the caller's string stays as it
        // was.
        if (bytes) *bytes = std::move(text);
        return preset;
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

fs::path ShortcutUserPresetStore::defaultDirectory() { return AppPaths::appSupportRoot() / "Shortcuts"; }

ShortcutUserPresetStore::ScanOutcome ShortcutUserPresetStore::scan(const std::optional<fs::path>& directory) {
    const fs::path folder = directory.value_or(defaultDirectory());
    ScanOutcome outcome;
    std::vector<std::string> names;
    try {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            std::string name = entry.path().filename().string();
            // A leading dot marks a hidden file; filename() trims leading dots, so an installed
            // preset is not skipped here.
            if (name.empty() || name.front() == '.') continue;
            if (unicode::lowercased(entry.path().extension().string()) != ".json") continue;
            names.push_back(std::move(name));
        }
    } catch (const fs::filesystem_error&) {
        // An error midway also drops the names gathered so far, so the outcome is empty rather
        // than partial.
        return {};
    }
    // Byte order of UTF-8 is code-point order.
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::optional<ShortcutPreset> preset = readUserPreset(folder / name);
        if (!preset) {
            outcome.invalidFiles.push_back(name);
            continue;
        }
        // A later file replaces the earlier preset in its place. With a.json holding "x", b.json
        // "y" and c.json "x", the presets are c's "x" then b's "y", and duplicateIDs is "x".
        auto same = std::find_if(outcome.presets.begin(), outcome.presets.end(),
                                 [&](const ShortcutPreset& p) { return p.id == preset->id; });
        if (same != outcome.presets.end()) {
            // The identifier is recorded before the preset is moved from, and a third file with it
            // adds no second entry.
            if (std::find(outcome.duplicateIDs.begin(), outcome.duplicateIDs.end(), preset->id) ==
                outcome.duplicateIDs.end())
                outcome.duplicateIDs.push_back(preset->id);
            *same = std::move(*preset);
        } else {
            outcome.presets.push_back(std::move(*preset));
        }
    }
    return outcome;
}

std::optional<ShortcutPreset> ShortcutUserPresetStore::lookup(std::string_view id,
                                                              const std::optional<fs::path>& directory) {
    // The temporary outcome lives until the loop ends, so moving a preset out of it is sound. With
    // duplicates the last file's preset is found, as in scan.
    for (ShortcutPreset& preset : scan(directory).presets)
        if (preset.id == id) return std::move(preset);
    return std::nullopt;
}

std::optional<ShortcutPreset> ShortcutUserPresetStore::install(const fs::path& source,
                                                               const std::optional<fs::path>& directory) {
    // Checked first so that an invalid source does not cause the folder to be created.
    if (!readUserPreset(source)) return std::nullopt;
    const fs::path folder = directory.value_or(defaultDirectory());
    std::error_code ec;
    // A folder that already exists is no error.
    fs::create_directories(folder, ec);
    if (ec) return std::nullopt;
    // Read again: what is copied is what was validated, byte for byte.
    std::string bytes;
    std::optional<ShortcutPreset> preset = readUserPreset(source, &bytes);
    if (!preset) return std::nullopt;
    try {
        writeFileAtomically(folder / filename(preset->id), bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
    return preset;
}

std::string ShortcutUserPresetStore::filename(std::string_view id) {
    std::string mapped;
    // A character of several bytes fails the size test and becomes a single "_", however long it
    // is.
    for (std::string_view character : unicode::characters(id)) {
        const bool kept = character.size() == 1 && ((character[0] >= 'A' && character[0] <= 'Z') ||
                                                    (character[0] >= 'a' && character[0] <= 'z') ||
                                                    (character[0] >= '0' && character[0] <= '9') ||
                                                    character[0] == '-' || character[0] == '.' || character[0] == '_');
        mapped += kept ? std::string(character) : std::string("_");
    }
    // For "..my map!" the mapped text is "..my_map_", and trimming gives "my_map.json". An
    // identifier made up of dots and underscores leaves nothing and takes the fixed name.
    const size_t first = mapped.find_first_not_of("._");
    if (first == std::string::npos) return "preset.json";
    const size_t last = mapped.find_last_not_of("._");
    return mapped.substr(first, last - first + 1) + ".json";
}

}  // namespace qarn
