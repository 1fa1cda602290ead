/*
 * Stores each track preset as its own JSON file and keeps a small index derived from a scan of
 * those files. Presets are read through trackPresetRead, which turns failures into store errors; a
 * scan logs and skips what it can't use, while load passes the error on. save and deletePreset
 * change the preset file first and then rebuild the index from a fresh scan, so the index reflects
 * the disk rather than the caller's data. list returns the scan and refreshes the index as a side
 * effect; readIndex reads only the index.
 */
#include "library/TrackPresetStore.h"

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

void trackPresetWarn(const std::string& message, int line) { Logger::warn(message, TrackPresetStore::logSource, line); }

fs::path trackPresetFolder(const std::optional<fs::path>& directory) {
    return directory ? *directory : TrackPresetStore::defaultDirectory();
}

fs::path trackPresetFile(const fs::path& folder, const UUID& id) {
    const std::string name = id.string() + ".json";
    // A UUID's text is always one plain component; checked because the name becomes a path.
    if (!pathcomponent::isPlain(name)) throw TrackPresetStoreError::invalid("id 不可用作文件名：" + name);
    return folder / name;
}

// Throws corrupt or unsupportedSchema. `bytes` receives what was read.
TrackPreset trackPresetRead(const fs::path& file, std::optional<std::string>* bytes = nullptr) {
    const std::string fileName = file.filename().string();
    std::string text;
    try {
        text = PresetFileFolder::read(file);
    } catch (const Error&) {
        throw TrackPresetStoreError::corrupt(fileName);
    }
    // Handed out before parsing, so a caller still gets the contents of a file that turns out to
    // be malformed. After a failed read it stays unset.
    if (bytes) *bytes = text;
    TrackPreset preset;
    try {
        preset = TrackPreset::fromJson(json::parse(text));
    } catch (const Error&) {
        throw TrackPresetStoreError::corrupt(fileName);
    }
    // Checked after parsing, so a file of another version reports unsupportedSchema only if
    // fromJson accepts it; otherwise it counts as corrupt.
    if (preset.schemaVersion != TrackPreset::currentSchemaVersion)
        throw TrackPresetStoreError::unsupportedSchema(preset.schemaVersion);
    return preset;
}

std::vector<TrackPreset> trackPresetScan(const fs::path& folder) {
    std::vector<TrackPreset> presets;
    for (const fs::path& file : PresetFileFolder::jsonFiles(folder, TrackPresetStore::indexFileName)) {
        try {
            presets.push_back(trackPresetRead(file));
        } catch (const TrackPresetStoreError& e) {
            trackPresetWarn(
                "[TD-1348] 预设文件不可用，跳过 " + file.filename().string() + ": " + TrackPresetStore::message(e),
                __LINE__);
        }
    }
    // Index equality depends on order, so presets with equal names need the identifier as a
    // tie-break; without it, the order of files in the folder could change the index and cause
    // needless rewrites.
    std::stable_sort(presets.begin(), presets.end(), [](const TrackPreset& a, const TrackPreset& b) {
        const int order = unicode::naturalCompare(a.name, b.name);
        if (order != 0) return order < 0;
        return a.id.string() < b.id.string();
    });
    return presets;
}

TrackPresetStore::Index trackPresetMakeIndex(const std::vector<TrackPreset>& presets) {
    TrackPresetStore::Index index;
    index.presets.reserve(presets.size());
    // The braces fill IndexEntry by position: author, id, layerCount, name, version. Swapping two
    // of its string fields would put values in the wrong place without a compile error.
    for (const TrackPreset& p : presets)
        index.presets.push_back({p.author, p.id, static_cast<int64_t>(p.layers.size()), p.name, p.version});
    return index;
}

// Throws io.
void trackPresetWriteIndex(const TrackPresetStore::Index& index, const fs::path& folder) {
    if (auto failure = PresetFileFolder::createFolder(folder)) throw TrackPresetStoreError::io(*failure);
    try {
        AtomicJSONFile::writeJSON(index.toJson(), folder / TrackPresetStore::indexFileName);
    } catch (const Error& e) {
        throw TrackPresetStoreError::io(e.what());
    }
}

std::optional<TrackPresetStore::Index> trackPresetStoredIndex(const fs::path& folder) {
    try {
        return TrackPresetStore::Index::fromJson(
            json::parse(PresetFileFolder::read(folder / TrackPresetStore::indexFileName)));
    } catch (const Error&) {
        return std::nullopt;
    }
}

void trackPresetWriteIndexIfNeeded(const std::vector<TrackPreset>& presets, const fs::path& folder) {
    const TrackPresetStore::Index built = trackPresetMakeIndex(presets);
    // An empty optional never equals an index, so a missing or malformed one is written anew, as
    // is one with another schemaVersion.
    if (trackPresetStoredIndex(folder) == built) return;
    try {
        trackPresetWriteIndex(built, folder);
    } catch (const TrackPresetStoreError& e) {
        trackPresetWarn("[TD-1348] 预设索引写入失败: " + TrackPresetStore::message(e), __LINE__);
    }
}

}  // namespace

// --- Index ----------------------------------------------------------------------------------

Json TrackPresetStore::IndexEntry::toJson() const {
    // Must round-trip through fromJson, or the comparison in trackPresetWriteIndexIfNeeded would
    // differ every time and list would rewrite the index on each call.
    return Json{
        {"author", author}, {"id", id.string()}, {"layerCount", layerCount}, {"name", name}, {"version", version}};
}

TrackPresetStore::IndexEntry TrackPresetStore::IndexEntry::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    IndexEntry entry;
    entry.author = r.require<std::string>("author");
    const std::string id = r.require<std::string>("id");
    const std::optional<UUID> uuid = UUID::fromString(id);
    // fail has to leave the function here, since the next line dereferences uuid.
    if (!uuid) r.fail("id", "not a UUID");
    entry.id = *uuid;
    entry.layerCount = r.require<int64_t>("layerCount");
    entry.name = r.require<std::string>("name");
    entry.version = r.require<std::string>("version");
    return entry;
}

Json TrackPresetStore::Index::toJson() const {
    Json list = Json::array();
    for (const IndexEntry& entry : presets) list.push_back(entry.toJson());
    return Json{{"presets", std::move(list)}, {"schemaVersion", schemaVersion}};
}

TrackPresetStore::Index TrackPresetStore::Index::fromJson(const Json& json) {
    JsonReader r(json);
    Index index;
    index.schemaVersion = r.require<int64_t>("schemaVersion");
    index.presets = r.objects(
        "presets", [](const JsonReader& e) { return IndexEntry::fromJson(e.json(), e.path()); }, true);
    return index;
}

// --- Operations -----------------------------------------------------------------------------

fs::path TrackPresetStore::defaultDirectory() { return AppPaths::appSupportRoot() / "TrackPresets"; }

std::string TrackPresetStore::message(const std::exception& error) { return error.what(); }

// Order matters: the preset is checked and its file name made before the folder is created, so a
// refused preset leaves no trace on disk.
void TrackPresetStore::save(const TrackPreset& preset, const std::optional<fs::path>& directory) {
    if (preset.schemaVersion != TrackPreset::currentSchemaVersion)
        throw TrackPresetStoreError::unsupportedSchema(preset.schemaVersion);
    if (preset.layers.empty()) throw TrackPresetStoreError::invalid("layers 为空");
    const fs::path folder = trackPresetFolder(directory);
    const fs::path file = trackPresetFile(folder, preset.id);
    if (auto failure = PresetFileFolder::createFolder(folder)) throw TrackPresetStoreError::io(*failure);

    // A file of this name that holds no usable preset may be the only copy of someone's work.
    if (existsNoFollow(file)) {
        std::optional<std::string> bytes;
        try {
            // Called only to see whether it throws. A preset of another schema version throws too,
            // so it is kept aside instead of being overwritten.
            trackPresetRead(file, &bytes);
        } catch (const TrackPresetStoreError&) {
            if (!PresetFileFolder::keepAside(file, bytes, logSource))
                throw TrackPresetStoreError::io("无法保留不可用的 " + file.filename().string());
        }
    }
    try {
        AtomicJSONFile::writeJSON(preset.toJson(), file);
    } catch (const Error& e) {
        throw TrackPresetStoreError::io(e.what());
    }
    // Scans after the write so that the new preset is included. An io error from this line comes
    // when the preset file is already in place, so a failed save doesn't prove that the preset is
    // missing.
    trackPresetWriteIndex(trackPresetMakeIndex(trackPresetScan(folder)), folder);
}

TrackPreset TrackPresetStore::load(const UUID& id, const std::optional<fs::path>& directory) {
    const fs::path file = trackPresetFile(trackPresetFolder(directory), id);
    // Tells a missing file from an unreadable one, which trackPresetRead reports as corrupt.
    if (!existsNoFollow(file)) throw TrackPresetStoreError::notFound();
    return trackPresetRead(file);
}

std::vector<TrackPreset> TrackPresetStore::list(const std::optional<fs::path>& directory) {
    const fs::path folder = trackPresetFolder(directory);
    std::vector<TrackPreset> presets = trackPresetScan(folder);
    trackPresetWriteIndexIfNeeded(presets, folder);
    return presets;
}

// The file isn't parsed, so a corrupt preset can be deleted too.
bool TrackPresetStore::deletePreset(const UUID& id, const std::optional<fs::path>& directory) {
    const fs::path folder = trackPresetFolder(directory);
    const fs::path file = trackPresetFile(folder, id);
    if (!existsNoFollow(file)) return false;
    std::error_code ec;
    fs::remove(file, ec);
    if (ec) {
        trackPresetWarn("[TD-1348] 预设删除失败 " + file.filename().string() + ": " + ec.message(), __LINE__);
        return false;
    }
    // The file is already gone, so an index failure doesn't change the result; the next list call
    // tries the index again.
    try {
        trackPresetWriteIndex(trackPresetMakeIndex(trackPresetScan(folder)), folder);
    } catch (const TrackPresetStoreError& e) {
        trackPresetWarn("[TD-1348] 预设索引重建失败（删除后）: " + message(e), __LINE__);
    }
    return true;
}

// No scan is made, so the answer can lag behind the files, for example after a failed rebuild.
std::optional<TrackPresetStore::Index> TrackPresetStore::readIndex(const std::optional<fs::path>& directory) {
    std::optional<Index> index = trackPresetStoredIndex(trackPresetFolder(directory));
    if (!index || index->schemaVersion != 1) return std::nullopt;
    return index;
}

}  // namespace qarn
