/*
 * Keeps preset sets as JSON files and works straight on the disk, with nothing cached between
 * calls. Every access by identifier takes one path: the text becomes a UUID, the UUID becomes a
 * file name, and the name is joined to the given or the default folder. Loading, listing and
 * renaming share one reader, which turns read and parse failures into the store's own error type.
 * Saving uses that reader too, to find out whether the file it is about to replace still holds a
 * usable set.
 */
#include "library/PresetSetStore.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AppPaths.h"
#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "foundation/PathComponent.h"
#include "foundation/PresetFileFolder.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

fs::path presetSetFolder(const std::optional<fs::path>& directory) {
    return directory ? *directory : PresetSetStore::defaultDirectory();
}

// A bare UUID passes as well as the "user:" form, since fileUUID accepts both.
UUID presetSetUUIDOrThrow(const std::string& id) {
    std::optional<UUID> uuid = PresetSetStore::fileUUID(id);
    if (!uuid) throw PresetSetStoreError::invalid("id 须为 user:<uuid>：" + id);
    return *uuid;
}

fs::path presetSetFile(const fs::path& folder, const UUID& uuid) {
    const std::string name = uuid.string() + ".json";
    // A UUID's text is always one plain component; checked because the name becomes a path.
    if (!pathcomponent::isPlain(name)) throw PresetSetStoreError::invalid("id 须为 user:<uuid>：" + name);
    return folder / name;
}

// Failures to read and failures to parse both end as corrupt, carrying only the file name.
PresetSet presetSetRead(const fs::path& file, std::optional<std::string>* bytes = nullptr) {
    const std::string fileName = file.filename().string();
    std::string text;
    try {
        text = PresetFileFolder::read(file);
    } catch (const Error&) {
        throw PresetSetStoreError::corrupt(fileName);
    }
    // Handed out before parsing, so that a caller catching corrupt or unsupportedSchema still has
    // the contents. It stays empty when the read itself failed.
    if (bytes) *bytes = text;
    PresetSet set;
    try {
        set = PresetSet::fromJson(json::parse(text));
    } catch (const Error&) {
        throw PresetSetStoreError::corrupt(fileName);
    }
    // Tested only after fromJson, so a file of another version that fromJson refuses counts as
    // corrupt instead.
    if (set.schemaVersion != PresetSet::currentSchemaVersion)
        throw PresetSetStoreError::unsupportedSchema(set.schemaVersion);
    return set;
}

}  // namespace

fs::path PresetSetStore::defaultDirectory() { return AppPaths::appSupportRoot() / "PresetSets"; }

std::string PresetSetStore::message(const std::exception& error) { return error.what(); }

std::optional<UUID> PresetSetStore::fileUUID(const std::string& id) {
    const std::optional<PresetSource> source = preset_source::fromIDNamespace(id);
    // Without a known source prefix the whole text has to be a UUID.
    if (!source) return UUID::fromString(id);
    if (*source != PresetSource::user) return std::nullopt;
    return UUID::fromString(std::string_view(id).substr(preset_source::idPrefix(PresetSource::user).size()));
}

void PresetSetStore::save(const PresetSet& set, const std::optional<fs::path>& directory) {
    if (set.schemaVersion != PresetSet::currentSchemaVersion)
        throw PresetSetStoreError::unsupportedSchema(set.schemaVersion);
    // Trimmed for the test only: save stores the name with its outer spaces, while rename stores
    // it trimmed.
    if (unicode::trimmed(set.name).empty()) throw PresetSetStoreError::invalid("name 为空");
    if (set.presetIDs.empty()) throw PresetSetStoreError::invalid("presetIDs 为空");
    const UUID uuid = presetSetUUIDOrThrow(set.id);

    // The copy takes the normalised identifier, so a set passed with a bare UUID is written with
    // the "user:" prefix while the caller's own set keeps its text.
    PresetSet stored = set;
    stored.id = preset_source::idPrefix(PresetSource::user) + uuid.string();
    const fs::path folder = presetSetFolder(directory);
    const fs::path file = presetSetFile(folder, uuid);
    if (auto failure = PresetFileFolder::createFolder(folder)) throw PresetSetStoreError::io(*failure);

    // A file of this name that holds no usable set may be the only copy of someone's work.
    if (existsNoFollow(file)) {
        std::optional<std::string> bytes;
        try {
            // Read only to see whether it throws. A usable set is simply replaced; a corrupt one,
            // or one of another schema version, is kept aside first.
            presetSetRead(file, &bytes);
        } catch (const PresetSetStoreError&) {
            // When keeping aside fails, the save stops here and the write below is not reached.
            if (!PresetFileFolder::keepAside(file, bytes, logSource))
                throw PresetSetStoreError::io("无法保留不可用的 " + file.filename().string());
        }
    }
    try {
        AtomicJSONFile::writeJSON(stored.toJson(), file);
    } catch (const Error& e) {
        throw PresetSetStoreError::io(e.what());
    }
}

PresetSet PresetSetStore::load(const std::string& id, const std::optional<fs::path>& directory) {
    const fs::path file = presetSetFile(presetSetFolder(directory), presetSetUUIDOrThrow(id));
    // Without this test a missing file would be reported as corrupt, because the reader maps read
    // errors to that.
    if (!existsNoFollow(file)) throw PresetSetStoreError::notFound();
    return presetSetRead(file);
}

bool PresetSetStore::deleteSet(const std::string& id, const std::optional<fs::path>& directory) {
    const fs::path file = presetSetFile(presetSetFolder(directory), presetSetUUIDOrThrow(id));
    // A missing file is no error, so deleting the same set twice gives true, then false.
    if (!existsNoFollow(file)) return false;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) throw PresetSetStoreError::io(ec.message());
    return true;
}

void PresetSetStore::rename(const std::string& id, const std::string& newName,
                            const std::optional<fs::path>& directory) {
    std::string trimmed = unicode::trimmed(newName);
    // Checked before loading: a blank name gives invalid even when the set does not exist.
    if (trimmed.empty()) throw PresetSetStoreError::invalid("name 为空");
    PresetSet set = load(id, directory);
    set.name = std::move(trimmed);
    save(set, directory);
}

std::vector<PresetSet> PresetSetStore::list(const std::optional<fs::path>& directory) {
    std::vector<PresetSet> sets;
    for (const fs::path& file : PresetFileFolder::jsonFiles(presetSetFolder(directory))) {
        try {
            sets.push_back(presetSetRead(file));
        } catch (const PresetSetStoreError& e) {
            // One unusable file costs only its own entry; the loop goes on with the next.
            Logger::warn("[TD-1481] 预设套文件不可用，跳过 " + file.filename().string() + ": " + message(e), logSource,
                         __LINE__);
        }
    }
    std::stable_sort(sets.begin(), sets.end(), [](const PresetSet& a, const PresetSet& b) {
        const int order = unicode::naturalCompare(a.name, b.name);
        if (order != 0) return order < 0;
        // Sets whose names compare equal are ordered by identifier, so their order does not depend
        // on the folder listing.
        return a.id < b.id;
    });
    return sets;
}

}  // namespace qarn
