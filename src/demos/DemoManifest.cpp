/*
 * Reads and writes the demo manifest as JSON, orders its entries and finds the packs among the
 * bundled resources. Loading starts at loadBundledManifest(), which locates the file, reads it and
 * passes the bytes through decode() to the two fromJson() functions, the outer one building each
 * entry with the inner one. Writing runs the same way back through toJson(). No state is kept
 * between calls, so the bundled manifest is looked up and parsed again on each load.
 */
#include "demos/DemoManifest.h"

#include <sys/stat.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "foundation/KitResources.h"
#include "foundation/Logger.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

DemoManifestEntry::DemoManifestEntry(
    std::string id, std::string nameKey, std::string summaryKey, std::string style, std::string version, int64_t order,
    bool welcome, std::optional<std::string> sha256, std::optional<int64_t> sizeBytes, std::optional<int64_t> bpm,
    std::optional<std::string> timeSignature, std::optional<std::string> key, std::optional<std::string> mode,
    std::optional<InlineLocalizedText> name, std::optional<InlineLocalizedText> summary,
    std::optional<std::string> minAppVersion, std::optional<std::string> publisher, std::optional<std::string> signedBy)
    : id(std::move(id)), nameKey(std::move(nameKey)), summaryKey(std::move(summaryKey)), style(std::move(style)),
      version(std::move(version)), order(order), welcome(welcome), name(std::move(name)), summary(std::move(summary)),
      minAppVersion(std::move(minAppVersion)), publisher(std::move(publisher)),
      signedBy(normalizedSigner(std::move(signedBy))), sha256(std::move(sha256)), sizeBytes(sizeBytes), bpm(bpm),
      timeSignature(std::move(timeSignature)), key(std::move(key)), mode(std::move(mode)) {}

// Shared by the constructor and fromJson(), so an entry built in code and one decoded from JSON
// compare equal. A value of only blanks, such as "  ", becomes absent, and toJson() then leaves
// the key out.
std::optional<std::string> DemoManifestEntry::normalizedSigner(std::optional<std::string> value) {
    if (!value) return std::nullopt;
    std::string trimmedValue = unicode::trimmed(*value);
    if (trimmedValue.empty()) return std::nullopt;
    return trimmedValue;
}

Json DemoManifestEntry::toJson() const {
    Json j = Json::object();
    j["id"] = id;
    j["nameKey"] = nameKey;
    j["summaryKey"] = summaryKey;
    j["style"] = style;
    j["version"] = version;
    j["order"] = order;
    j["welcome"] = welcome;
    // Absent values leave their key out instead of writing null, so a manifest entry without a
    // pack hash has no "sha256" key at all.
    if (sha256) j["sha256"] = *sha256;
    if (sizeBytes) j["sizeBytes"] = *sizeBytes;
    if (bpm) j["bpm"] = *bpm;
    if (timeSignature) j["timeSignature"] = *timeSignature;
    if (key) j["key"] = *key;
    if (mode) j["mode"] = *mode;
    if (name) j["name"] = name->toJson();
    if (summary) j["summary"] = summary->toJson();
    if (minAppVersion) j["minAppVersion"] = *minAppVersion;
    if (publisher) j["publisher"] = *publisher;
    if (signedBy) j["signedBy"] = *signedBy;
    return j;
}

DemoManifestEntry DemoManifestEntry::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    DemoManifestEntry e;
    // The identifier is the one value without a fallback. The keys below it read as empty text,
    // version "1", order 0 or not welcome when they are missing.
    e.id = r.require<std::string>("id");
    e.nameKey = r.get<std::string>("nameKey", std::string());
    e.summaryKey = r.get<std::string>("summaryKey", std::string());
    e.style = r.get<std::string>("style", std::string());
    e.version = r.get<std::string>("version", std::string("1"));
    e.order = r.get<int64_t>("order", 0);
    e.welcome = r.get<bool>("welcome", false);
    e.sha256 = r.optional<std::string>("sha256");
    e.sizeBytes = r.optional<int64_t>("sizeBytes");
    e.bpm = r.optional<int64_t>("bpm");
    e.timeSignature = r.optional<std::string>("timeSignature");
    e.key = r.optional<std::string>("key");
    e.mode = r.optional<std::string>("mode");
    // Hands the nested reader's own path on, so the localized text is decoded under its place in
    // the document, not under the entry's.
    auto text = [&](const char* k) {
        return r.optionalObject(k,
                                [](const JsonReader& o) { return InlineLocalizedText::fromJson(o.json(), o.path()); });
    };
    e.name = text("name");
    e.summary = text("summary");
    e.minAppVersion = r.optional<std::string>("minAppVersion");
    e.publisher = r.optional<std::string>("publisher");
    e.signedBy = normalizedSigner(r.optional<std::string>("signedBy"));
    return e;
}

Json DemoManifest::toJson() const {
    Json list = Json::array();
    for (const auto& entry : projects) list.push_back(entry.toJson());
    Json j = Json::object();
    j["schemaVersion"] = schemaVersion;
    j["projects"] = std::move(list);
    return j;
}

DemoManifest DemoManifest::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    DemoManifest m;
    // A manifest without a version counts as the current one; a different number is kept as read.
    m.schemaVersion = r.get<int64_t>("schemaVersion", currentSchemaVersion);
    m.projects = r.objects("projects",
                           [](const JsonReader& o) { return DemoManifestEntry::fromJson(o.json(), o.path()); });
    return m;
}

DemoManifest DemoManifest::decode(std::string_view bytes) { return fromJson(json::parse(bytes)); }

std::vector<DemoManifestEntry> DemoManifest::ordered() const {
    // UTF-8 byte order is code-point order, so the normalised texts compare as bytes.
    std::vector<std::pair<std::string, size_t>> keys;
    // Identifiers are normalised once per project here, so the comparison below does not repeat
    // that work for every pair it looks at.
    keys.reserve(projects.size());
    for (size_t i = 0; i < projects.size(); ++i) keys.emplace_back(unicode::normalizedNFC(projects[i].id), i);
    std::vector<size_t> index(projects.size());
    for (size_t i = 0; i < index.size(); ++i) index[i] = i;
    // Sorts positions, not entries, because the comparison needs both projects and keys under the
    // same index. With b (order 2), c (order 1) and a (order 1) in the manifest, the positions
    // come out as 2, 1, 0, giving a, c, b.
    std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) {
        if (projects[a].order != projects[b].order) return projects[a].order < projects[b].order;
        return keys[a].first < keys[b].first;
    });
    std::vector<DemoManifestEntry> out;
    out.reserve(index.size());
    for (size_t i : index) out.push_back(projects[i]);
    return out;
}

std::optional<DemoManifestEntry> DemoManifest::welcomeEntry() const {
    const DemoManifestEntry* found = nullptr;
    for (const auto& entry : projects) {
        if (!entry.welcome) continue;
        // A second marked entry ends the search with nothing: the choice would be ambiguous, and
        // taking the first would hide that.
        if (found) return std::nullopt;
        found = &entry;
    }
    if (!found) return std::nullopt;
    return *found;
}

// --- Catalogue ------------------------------------------------------------------------------

std::optional<std::filesystem::path> DemoCatalog::locate(const std::string& resource, const std::string& ext) {
    // The library's bundle is the program's only resource bundle here.
    const ResourceBundle bundle = KitResources::bundle();
    // Tries the folder as a separate argument first, then as part of the resource name, for
    // example "DemoProjects/manifest" with "json". Either way of addressing the file is enough.
    if (auto url = bundle.url(resource, ext, subdirectory)) return url;
    return bundle.url(std::string(subdirectory) + "/" + resource, ext);
}

std::optional<std::filesystem::path> DemoCatalog::bundledManifestURL() { return locate("manifest", "json"); }

std::optional<std::filesystem::path> DemoCatalog::bundledPackURL(const std::string& id) {
    return locate(id, "qarnzip");
}

std::string DemoCatalog::bundledManifestToken() {
    const auto url = bundledManifestURL();
    if (!url) return "none";
    double seconds = 0;
    int64_t size = 0;
    struct stat info {};
    // When the file's facts can't be read, time and size stay 0, and the token still carries the
    // path. Otherwise a changed modification time or size gives a different token.
    if (::stat(url->c_str(), &info) == 0) {
        // Joins whole seconds and nanoseconds into one double. For present-day times its steps are
        // about 0.24 microseconds, so finer differences are lost.
        seconds = double(info.st_mtim.tv_sec) + double(info.st_mtim.tv_nsec) / 1e9;
        size = int64_t(info.st_size);
    }
    return url->string() + "#" + realText(seconds) + "#" + std::to_string(size);
}

std::optional<DemoManifest> DemoCatalog::loadBundledManifest() {
    const auto url = bundledManifestURL();
    if (!url) return std::nullopt;
    // Covers reading as well as decoding, so an I/O error and a single malformed entry both end in
    // a log line and no manifest, never in an exception of these kinds reaching the caller.
    try {
        return DemoManifest::decode(readFile(*url));
    } catch (const std::exception& e) {
        Logger::warn("[TD-1491] 随包演示 manifest 不可用，官方模板区退空: " + describeError(e));
        return std::nullopt;
    }
}

}  // namespace qarn
