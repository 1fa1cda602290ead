#pragma once
// One instrument file of the SFZ instrument tree, and the ordered list a scan of the tree gives.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/InstrumentFamily.h"

namespace qarn {

using Json = nlohmann::json;

struct SFZAsset {
    InstrumentFamily family = InstrumentFamily::piano;
    uint16_t bank = 0;
    uint8_t program = 0;
    std::string name;
    std::filesystem::path fileURL;

    // "piano:0:1".
    std::string id() const;

    // {"family", "bank", "program", "name", "fileURL"} with the file as a "file://" URL; all five
    // required when reading. Throws JsonError.
    Json toJson() const;
    static SFZAsset fromJson(const Json& json, const std::string& path = {});

    bool operator==(const SFZAsset&) const = default;
};

struct SFZManifest {
    std::vector<SFZAsset> assets;

    // The first asset with that family, bank and program.
    std::optional<SFZAsset> asset(InstrumentFamily family, uint16_t bank, uint8_t program) const;
    const SFZAsset* find(InstrumentFamily family, uint16_t bank, uint8_t program) const;

    // {"assets": [...]}. Throws JsonError.
    Json toJson() const;
    static SFZManifest fromJson(const Json& json, const std::string& path = {});

    bool operator==(const SFZManifest&) const = default;
};

}  // namespace qarn

template <> struct std::hash<qarn::SFZAsset> { size_t operator()(const qarn::SFZAsset& asset) const noexcept; };
template <> struct std::hash<qarn::SFZManifest> {
    size_t operator()(const qarn::SFZManifest& manifest) const noexcept;
};
