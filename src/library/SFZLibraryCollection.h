#pragma once
// One recorded import of an outside SFZ library: where it came from, when, the instrument files
// it wrote into the tree and how many samples it brought.
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/UUID.h"

namespace qarn {

using Json = nlohmann::json;

struct SFZLibraryCollection {
    UUID id;
    std::string sourcePath;
    std::string sourceName;
    Date importedAt;
    // Paths relative to the SFZ root, "<family>/<bank>/<NNN>_<name>.sfz".
    std::vector<std::string> assets;
    int64_t sampleCount = 0;

    size_t assetCount() const { return assets.size(); }

    // {"id", "sourcePath", "sourceName", "importedAt" (seconds since 2001 as a number), "assets",
    // "sampleCount"}; all six required when reading. Throws JsonError.
    Json toJson() const;
    static SFZLibraryCollection fromJson(const Json& json, const std::string& path = {});

    bool operator==(const SFZLibraryCollection&) const = default;
};

}  // namespace qarn

template <> struct std::hash<qarn::SFZLibraryCollection> {
    size_t operator()(const qarn::SFZLibraryCollection& collection) const noexcept;
};
