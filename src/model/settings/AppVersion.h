#pragma once
#include <cstdint>
#include <string>

#include "platform/Json.h"

namespace qarn {

// The program's version and build number, read from an information dictionary (a JSON object
// standing for the bundle's property list) and formatted.
struct AppVersion {
    AppVersion() = delete;

    static constexpr const char* shortVersionKey = "CFBundleShortVersionString";
    static constexpr const char* buildKey = "CFBundleVersion";

    // The trimmed string under shortVersionKey; "0.0.0" when missing, not a string or blank.
    static std::string shortVersion(const Json& info);
    // The trimmed string under buildKey as a signed decimal ("+" or "-" then digits only, within
    // 64 bits); 0 otherwise.
    static int64_t buildNumber(const Json& info);
    // "2.1.0 (57)"; the short version alone when the build is below 1.
    static std::string versionString(const std::string& shortVersion, int64_t build);

    // The same for the running program, whose version and build number are compiled in.
    static const Json& mainInfo();
    static std::string shortVersion();
    static int64_t buildNumber();
    static std::string versionString();

    static bool isNewer(int64_t build, int64_t than) { return build > than; }
};

}  // namespace qarn
