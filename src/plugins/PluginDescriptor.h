#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "model/mixer/PluginFormat.h"

namespace qarn {

using Json = nlohmann::json;

// One installed plug-in as the last scan found it.
struct PluginDescriptor {
    std::string id;  // "au:..." or "vst3:..."
    PluginFormat format = PluginFormat::vst3;
    std::string name;
    std::string manufacturerName;
    std::string version;
    std::string path;
    std::string category;
    bool hasEditor = false;
    bool isInstrument = false;

    // All nine keys are written, and all nine are required when reading (no defaults); a value of
    // the wrong type or a "format" other than "au" and "vst3" fails the whole record with
    // JsonError. Other keys are ignored.
    Json toJson() const;
    static PluginDescriptor fromJson(const Json& json, const std::string& path = {});

    // "au:" and the component's type, subtype and manufacturer codes in upper-case hexadecimal
    // without leading zeros, joined by "-": (1, 26, 11259375) gives "au:1-1A-ABCDEF".
    static std::string auFingerprint(std::uint32_t type, std::uint32_t subtype, std::uint32_t manufacturer);
    // "vst3:" and the class identifier's hexadecimal text in lower case.
    static std::string vst3Fingerprint(std::string_view uid);

    bool operator==(const PluginDescriptor&) const = default;
};

}  // namespace qarn
