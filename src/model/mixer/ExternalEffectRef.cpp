#include "model/mixer/ExternalEffectRef.h"

#include <nlohmann/json.hpp>

#include "model/mixer/EffectParamMap.h"
#include "model/mixer/TextRules.h"
#include "platform/Json.h"

namespace qarn {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const size_t rest = bytes.size() - i;
    if (rest > 0) {
        uint32_t v = uint32_t(bytes[i]) << 16;
        if (rest == 2) v |= uint32_t(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Strict standard Base64: padded to a multiple of four, padding only at the end.
std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int pad = 0;
        if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
        uint32_t v = 0;
        for (int k = 0; k < 4 - pad; ++k) {
            const int s = sextet(text[i + k]);
            if (s < 0) return std::nullopt;
            v |= uint32_t(s) << (18 - 6 * k);
        }
        out.push_back(uint8_t(v >> 16));
        if (pad < 2) out.push_back(uint8_t(v >> 8));
        if (pad < 1) out.push_back(uint8_t(v));
    }
    return out;
}

}  // namespace

Json ExternalEffectRef::toJson() const {
    Json j = Json::object();
    j["format"] = std::string(toString(format));
    j["fingerprint"] = fingerprint;
    j["params"] = effect_param_map::toJson(params);
    if (stateBlob) j["stateBlob"] = base64Encode(*stateBlob);
    j["pluginVersion"] = pluginVersion;
    j["displayName"] = displayName;
    j["manufacturerName"] = manufacturerName;
    return j;
}

ExternalEffectRef ExternalEffectRef::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    ExternalEffectRef ref;
    ref.format = r.requireEnum<PluginFormat>("format", fromString<PluginFormat>);
    ref.fingerprint = r.require<std::string>("fingerprint");
    ref.params = effect_param_map::fromJson(r.require<Json>("params"), r.pathOf("params"));
    if (auto blob = r.optional<std::string>("stateBlob")) {
        ref.stateBlob = base64Decode(*blob);
        if (!ref.stateBlob) r.fail("stateBlob", "invalid Base64 data");
    }
    ref.pluginVersion = r.require<std::string>("pluginVersion");
    ref.displayName = r.require<std::string>("displayName");
    ref.manufacturerName = r.require<std::string>("manufacturerName");
    return ref;
}

bool ExternalEffectRef::operator==(const ExternalEffectRef& other) const {
    using text_rules::canonicallyEqual;
    return format == other.format && canonicallyEqual(fingerprint, other.fingerprint) && params == other.params &&
           stateBlob == other.stateBlob && canonicallyEqual(pluginVersion, other.pluginVersion) &&
           canonicallyEqual(displayName, other.displayName) &&
           canonicallyEqual(manufacturerName, other.manufacturerName);
}

}  // namespace qarn
