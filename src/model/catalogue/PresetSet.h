#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/PresetSource.h"

namespace qarn {

using Json = nlohmann::json;

// A named, versioned list of track-preset identifiers meant to be used together.
struct PresetSet {
    static constexpr int64_t currentSchemaVersion = 1;

    std::string id;
    int64_t schemaVersion = 1;
    std::string name;
    std::optional<std::string> nameEn;  // never stored empty
    std::optional<std::string> description;
    std::string author;
    std::string version = "1";
    std::vector<std::string> presetIDs;
    std::optional<std::string> supersedes;

    PresetSet() = default;
    // Every value stored as given but `nameEn`, which is normalised.
    PresetSet(std::string id, int64_t schemaVersion, std::string name, std::optional<std::string> nameEn,
              std::optional<std::string> description, std::string author, std::string version,
              std::vector<std::string> presetIDs, std::optional<std::string> supersedes);

    // Trimmed of white space and line breaks at both ends; blank becomes absent.
    static std::optional<std::string> normalizedNameEn(const std::optional<std::string>& text);

    // The namespace of `id`: factory, user or cloud; nothing for any other prefix.
    std::optional<PresetSource> source() const;

    // Every key lenient; "nameEn", "description" and "supersedes" written only when present.
    Json toJson() const;
    static PresetSet fromJson(const Json& json, const std::string& path = {});

    bool operator==(const PresetSet& other) const;
};

// A preset set as the preset library found it, with the source that supplied it.
struct PresetSetLibraryItem {
    PresetSet presetSet;
    PresetSource source = PresetSource::factory;

    PresetSetLibraryItem(PresetSet presetSet, PresetSource source) : presetSet(std::move(presetSet)), source(source) {}

    const std::string& id() const { return presetSet.id; }
    bool operator==(const PresetSetLibraryItem&) const = default;
};

}  // namespace qarn
