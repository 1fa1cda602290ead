#pragma once
// The demo manifest: which demo projects ship, in which order, and the facts of each pack.
#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "model/catalogue/InlineLocalizedText.h"

namespace qarn {

using Json = nlohmann::json;

struct DemoManifestEntry {
    std::string id;
    std::string nameKey;
    std::string summaryKey;
    std::string style;
    std::string version = "1";
    int64_t order = 0;
    bool welcome = false;
    std::optional<InlineLocalizedText> name;
    std::optional<InlineLocalizedText> summary;
    std::optional<std::string> minAppVersion;
    std::optional<std::string> publisher;
    // Trimmed, blank as absent, when decoded or constructed; assignment stores what it is given.
    std::optional<std::string> signedBy;
    std::optional<std::string> sha256;
    std::optional<int64_t> sizeBytes;
    std::optional<int64_t> bpm;
    std::optional<std::string> timeSignature;
    std::optional<std::string> key;
    std::optional<std::string> mode;

    DemoManifestEntry() = default;
    DemoManifestEntry(std::string id, std::string nameKey, std::string summaryKey, std::string style,
                      std::string version, int64_t order, bool welcome, std::optional<std::string> sha256 = {},
                      std::optional<int64_t> sizeBytes = {}, std::optional<int64_t> bpm = {},
                      std::optional<std::string> timeSignature = {}, std::optional<std::string> key = {},
                      std::optional<std::string> mode = {}, std::optional<InlineLocalizedText> name = {},
                      std::optional<InlineLocalizedText> summary = {}, std::optional<std::string> minAppVersion = {},
                      std::optional<std::string> publisher = {}, std::optional<std::string> signedBy = {});

    // Optional keys written only when present. Decoding throws JsonError without "id" or on a
    // value of the wrong type.
    Json toJson() const;
    static DemoManifestEntry fromJson(const Json& json, const std::string& path = {});
    bool operator==(const DemoManifestEntry&) const = default;

    static std::optional<std::string> normalizedSigner(std::optional<std::string> value);
};

struct DemoManifest {
    static constexpr int64_t currentSchemaVersion = 1;

    int64_t schemaVersion = currentSchemaVersion;
    std::vector<DemoManifestEntry> projects;

    Json toJson() const;
    // One bad entry fails the whole document (JsonError).
    static DemoManifest fromJson(const Json& json, const std::string& path = {});
    // Parses and decodes. Throws JsonError.
    static DemoManifest decode(std::string_view bytes);
    bool operator==(const DemoManifest&) const = default;

    // By order, then by identifier (NFC, code-point order); ties keep manifest order.
    std::vector<DemoManifestEntry> ordered() const;
    // The one entry marked welcome; nothing when none or several are.
    std::optional<DemoManifestEntry> welcomeEntry() const;
};

// The demo packs among the resources: "DemoProjects/manifest.json" and "DemoProjects/<id>.qarnzip".
class DemoCatalog {
public:
    DemoCatalog() = delete;

    static constexpr const char* subdirectory = "DemoProjects";

    static std::optional<std::filesystem::path> bundledManifestURL();
    static std::optional<std::filesystem::path> bundledPackURL(const std::string& id);
    // "<path>#<modification seconds since 1970>#<size>", or "none" without a manifest.
    static std::string bundledManifestToken();
    // Nothing when the manifest is missing; an unreadable one is logged and gives nothing too.
    static std::optional<DemoManifest> loadBundledManifest();

private:
    static std::optional<std::filesystem::path> locate(const std::string& resource, const std::string& ext);
};

}  // namespace qarn
