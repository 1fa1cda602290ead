/*
 * Writes lists of presets or sets to a JSON file and reads them back into the user's stores. Two
 * templates do the file work for both record types, which only need toJson and fromJson. An import
 * parses the entire file before it saves the first record, so a malformed file adds nothing.
 */
#include "presets/PresetTransfer.h"

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "library/TrackPresetStore.h"
#include "platform/Files.h"
#include "platform/JsonStream.h"
#include "presets/UserPresetProvider.h"

namespace qarn {

namespace {

// Transfer files hold a user's own presets; far below this bound in practice.
constexpr uint64_t maxTransferFileBytes = 256ull << 20;

template <class Record> void writeTransferFile(const std::vector<Record>& records, const std::filesystem::path& url) {
    // Checked before the write, so an empty export leaves an existing file at this path untouched.
    if (records.empty()) throw PresetTransferError::empty();
    Json list = Json::array();
    for (const auto& record : records) list.push_back(record.toJson());
    AtomicJSONFile::write(json::write(list, json::Style::pretty, json::Slashes::plain), url);
}

// A list of records, or a single one; the error of the single reading when both fail.
template <class Record> std::vector<Record> readTransferFile(const std::filesystem::path& url) {
    // Outside the try, so a failed read keeps its own error type instead of turning into invalid.
    const std::string bytes = readFile(url, maxTransferFileBytes);
    std::vector<Record> records;
    try {
        const Json value = json::parse(bytes);
        if (value.is_array()) {
            try {
                for (const Json& element : value) records.push_back(Record::fromJson(element));
                // An empty array returns an empty list from here, which the import functions
                // report as empty.
                return records;
            } catch (const std::exception&) {
                // If the third of three elements fails, the two already read are dropped. The
                // array as a whole is then tried as a single record, and that attempt supplies the
                // reported error.
                records.clear();
            }
        }
        records.push_back(Record::fromJson(value));
    } catch (const std::exception& e) {
        throw PresetTransferError::invalid(describeError(e));
    }
    return records;
}

}  // namespace

void PresetTransfer::exportPresets(const std::vector<TrackPreset>& presets, const std::filesystem::path& url) {
    writeTransferFile(presets, url);
}

void PresetTransfer::exportSets(const std::vector<PresetSet>& sets, const std::filesystem::path& url) {
    writeTransferFile(sets, url);
}

size_t PresetTransfer::importPresets(const std::filesystem::path& url,
                                     const std::optional<std::filesystem::path>& directory) {
    auto presets = readTransferFile<TrackPreset>(url);
    if (presets.empty()) throw PresetTransferError::empty();
    for (auto& preset : presets) {
        // Replaced before saving, so importing one file twice gives two copies.
        preset.id = UUID::random();
        try {
            TrackPresetStore::save(preset, directory);
        } catch (const std::exception& e) {
            throw PresetTransferError::save(e.what());
        }
    }
    return presets.size();
}

size_t PresetTransfer::importSets(const std::filesystem::path& url,
                                  const std::optional<std::filesystem::path>& directory) {
    auto sets = readTransferFile<PresetSet>(url);
    if (sets.empty()) throw PresetTransferError::empty();
    // The argument is the preset folder, as in importPresets; the provider derives the set folder
    // from it.
    const UserPresetProvider provider(directory);
    for (auto& set : sets) {
        // A set's id is text that includes the namespace, while a preset's id is a bare UUID.
        set.id = "user:" + UUID::random().string();
        try {
            provider.saveSet(set);
        } catch (const std::exception& e) {
            throw PresetTransferError::save(e.what());
        }
    }
    return sets.size();
}

}  // namespace qarn
