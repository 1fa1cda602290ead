/*
 * Reads a version and build number out of a JSON dictionary and formats them for display. The
 * overloads without arguments run the same parsing on mainInfo, so the running program and an
 * outside dictionary follow identical rules.
 */
#include "model/settings/AppVersion.h"

#include <nlohmann/json.hpp>

#include "platform/Environment.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {
// The pointer refers into info and is valid only while that object lives unchanged.
const Json* member(const Json& info, const char* key) {
    if (!info.is_object()) return nullptr;
    auto it = info.find(key);
    return it == info.end() ? nullptr : &*it;
}
}  // namespace

std::string AppVersion::shortVersion(const Json& info) {
    const Json* value = member(info, shortVersionKey);
    if (!value || !value->is_string()) return "0.0.0";
    std::string text = unicode::trimmed(value->get_ref<const std::string&>());
    return text.empty() ? "0.0.0" : text;
}

int64_t AppVersion::buildNumber(const Json& info) {
    const Json* value = member(info, buildKey);
    // The build must be stored as text: "57" gives 57, while the JSON number 57 gives 0.
    if (!value || !value->is_string()) return 0;
    return parseSignedDecimal(unicode::trimmed(value->get_ref<const std::string&>())).value_or(0);
}

std::string AppVersion::versionString(const std::string& shortVersion, int64_t build) {
    if (build < 1) return shortVersion;
    return shortVersion + " (" + std::to_string(build) + ")";
}

const Json& AppVersion::mainInfo() {
    // Built once on first use, then shared by all later calls.
    static const Json info = [] {
        Json json = Json::object();
        json[shortVersionKey] = environment::appVersion();
        json[buildKey] = environment::buildNumber();
        return json;
    }();
    return info;
}

std::string AppVersion::shortVersion() { return shortVersion(mainInfo()); }
int64_t AppVersion::buildNumber() { return buildNumber(mainInfo()); }
std::string AppVersion::versionString() { return versionString(shortVersion(), buildNumber()); }

}  // namespace qarn
