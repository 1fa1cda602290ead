#include "library/SFZAsset.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"
#include "platform/PercentEncoding.h"

namespace qarn {

namespace {

constexpr std::string_view sfzAssetFileScheme = "file://";

// Absolute paths only reach here: a scan lists below an absolute or current-folder root.
std::string sfzAssetFileURLString(const std::filesystem::path& file) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out(sfzAssetFileScheme);
    // Works byte by byte. The bytes are unsigned because one above 0x7F would otherwise give a
    // negative index into `hex`.
    for (const unsigned char c : std::filesystem::absolute(file).string()) {
        // "%" is not in the kept set, so a literal one becomes "%25" and decodes back to itself. A
        // space (0x20) becomes "%20", and a two-byte character such as C3 A9 becomes "%C3%A9".
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                          std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) != std::string_view::npos;
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0xF]);
        }
    }
    return out;
}

}  // namespace

std::string SFZAsset::id() const {
    return std::string(toString(family)) + ":" + std::to_string(bank) + ":" + std::to_string(program);
}

// A relative fileURL is written as an absolute one, so the entry read back then compares unequal
// to the first.
Json SFZAsset::toJson() const {
    return Json{{"family", std::string(toString(family))},
                {"bank", bank},
                {"program", program},
                {"name", name},
                {"fileURL", sfzAssetFileURLString(fileURL)}};
}

SFZAsset SFZAsset::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    SFZAsset asset;
    asset.family = r.requireEnum<InstrumentFamily>("family", fromString<InstrumentFamily>);
    asset.bank = r.require<uint16_t>("bank");
    asset.program = r.require<uint8_t>("program");
    asset.name = r.require<std::string>("name");
    const std::string url = r.require<std::string>("fileURL");
    // Has to come before the substr below, which assumes that the scheme is there.
    if (!url.starts_with(sfzAssetFileScheme)) r.fail("fileURL", "expected a file URL, found \"" + url + "\"");
    const std::optional<std::string> file = PercentEncoding::decode(
        std::string_view(url).substr(sfzAssetFileScheme.size()));
    if (!file || file->empty() || file->front() != '/') r.fail("fileURL", "expected a file URL, found \"" + url + "\"");
    asset.fileURL = *file;
    return asset;
}

std::optional<SFZAsset> SFZManifest::asset(InstrumentFamily family, uint16_t bank, uint8_t program) const {
    if (const SFZAsset* found = find(family, bank, program)) return *found;
    return std::nullopt;
}

// Walks the list in order, so the first of several matches wins. The pointer leads into `assets`
// and is good only while that vector lives unchanged.
const SFZAsset* SFZManifest::find(InstrumentFamily family, uint16_t bank, uint8_t program) const {
    for (const SFZAsset& a : assets)
        if (a.family == family && a.bank == bank && a.program == program) return &a;
    return nullptr;
}

Json SFZManifest::toJson() const {
    Json list = Json::array();
    for (const SFZAsset& a : assets) list.push_back(a.toJson());
    return Json{{"assets", std::move(list)}};
}

SFZManifest SFZManifest::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    SFZManifest manifest;
    manifest.assets = r.objects(
        "assets", [](const JsonReader& a) { return SFZAsset::fromJson(a.json(), a.path()); }, true);
    return manifest;
}

}  // namespace qarn

size_t std::hash<qarn::SFZAsset>::operator()(const qarn::SFZAsset& asset) const noexcept {
    size_t h = std::hash<std::string>()(asset.name);
    // Each step folds a value into the running hash, so the order of the calls is part of the
    // result.
    const auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(static_cast<size_t>(asset.family));
    mix(asset.bank);
    mix(asset.program);
    mix(std::hash<std::string>()(asset.fileURL.string()));
    return h;
}

size_t std::hash<qarn::SFZManifest>::operator()(const qarn::SFZManifest& manifest) const noexcept {
    size_t h = manifest.assets.size();
    // Depends on the order: two entries with hashes a and b give (2 * 31 + a) * 31 + b, so
    // swapping them generally changes the result.
    for (const qarn::SFZAsset& a : manifest.assets) h = h * 31 + std::hash<qarn::SFZAsset>()(a);
    return h;
}
