/*
 * Turns a plug-in record into JSON and back, and builds the fingerprint texts that identify
 * plug-ins. Lookups compare fingerprints exactly, so changing either text format would orphan
 * blacklist entries already stored under the old one.
 */
#include "plugins/PluginDescriptor.h"

#include <cstdio>
#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json PluginDescriptor::toJson() const {
    return Json{
        {"id", id},
        {"format", std::string(toString(format))},
        {"name", name},
        {"manufacturerName", manufacturerName},
        {"version", version},
        {"path", path},
        {"category", category},
        {"hasEditor", hasEditor},
        {"isInstrument", isInstrument},
    };
}

PluginDescriptor PluginDescriptor::fromJson(const Json& json, const std::string& path) {
    const JsonReader reader(json, path);
    PluginDescriptor descriptor;
    descriptor.id = reader.require<std::string>("id");
    descriptor.format = reader.requireEnum<PluginFormat>("format", fromString<PluginFormat>);
    descriptor.name = reader.require<std::string>("name");
    descriptor.manufacturerName = reader.require<std::string>("manufacturerName");
    descriptor.version = reader.require<std::string>("version");
    descriptor.path = reader.require<std::string>("path");
    descriptor.category = reader.require<std::string>("category");
    descriptor.hasEditor = reader.require<bool>("hasEditor");
    descriptor.isInstrument = reader.require<bool>("isInstrument");
    return descriptor;
}

std::string PluginDescriptor::auFingerprint(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer) {
    char text[40];
    // The longest result is 3 + 8 + 1 + 8 + 1 + 8 = 29 characters plus the terminator, which fits
    // 40. The dashes matter because %X does not pad: without them 1 and 26 would read "11A", the
    // same as 17 and 10.
    std::snprintf(text, sizeof text, "au:%X-%X-%X", static_cast<unsigned>(type), static_cast<unsigned>(subtype),
                  static_cast<unsigned>(manufacturer));
    return text;
}

std::string PluginDescriptor::vst3Fingerprint(std::string_view uid) {
    std::string fingerprint = "vst3:";
    fingerprint.reserve(fingerprint.size() + uid.size());
    // Lowers ASCII letters only, whatever the locale: "ABCDEF01" gives "vst3:abcdef01". Upper-case
    // and lower-case spellings of one identifier thus compare equal.
    for (char c : uid) fingerprint += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return fingerprint;
}

}  // namespace qarn
