/*
 * Turns an import record into JSON and back, and hashes it over the same six fields that its
 * defaulted equality compares. A field added to the struct needs a place in both conversions to
 * survive a save and reload.
 */
#include "library/SFZLibraryCollection.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json SFZLibraryCollection::toJson() const {
    Json list = Json::array();
    for (const std::string& a : assets) list.push_back(a);
    return Json{{"id", id.string()},         {"sourcePath", sourcePath},
                {"sourceName", sourceName},  {"importedAt", importedAt.timeIntervalSinceReferenceDate()},
                {"assets", std::move(list)}, {"sampleCount", sampleCount}};
}

SFZLibraryCollection SFZLibraryCollection::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    SFZLibraryCollection c;
    const std::string id = r.require<std::string>("id");
    const std::optional<UUID> uuid = UUID::fromString(id);
    // Relies on fail not returning, because the next line dereferences the empty optional
    // otherwise.
    if (!uuid) r.fail("id", "expected a UUID, found \"" + id + "\"");
    c.id = *uuid;
    c.sourcePath = r.require<std::string>("sourcePath");
    c.sourceName = r.require<std::string>("sourceName");
    c.importedAt = Date(r.require<double>("importedAt"));
    c.assets = r.list<std::string>("assets", true);
    c.sampleCount = r.require<int64_t>("sampleCount");
    return c;
}

}  // namespace qarn

size_t std::hash<qarn::SFZLibraryCollection>::operator()(const qarn::SFZLibraryCollection& c) const noexcept {
    size_t h = std::hash<qarn::UUID>()(c.id);
    // Shifting the running value into each step makes the result depend on order, so the same
    // assets listed in another order normally hash differently, just as the vectors compare
    // unequal.
    const auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<std::string>()(c.sourcePath));
    mix(std::hash<std::string>()(c.sourceName));
    mix(std::hash<double>()(c.importedAt.timeIntervalSinceReferenceDate()));
    for (const std::string& a : c.assets) mix(std::hash<std::string>()(a));
    mix(std::hash<int64_t>()(c.sampleCount));
    return h;
}
