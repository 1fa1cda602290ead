#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "platform/Date.h"

namespace qarn {

using Json = nlohmann::json;

// How often and how recently a sound was used; its owner keys it by the sound's identifier.
struct SoundUsage {
    // How the holding document writes dates: seconds since 2001-01-01 UTC, or ISO-8601 text.
    enum class DateForm { plain, iso8601 };

    Date lastUsedAt;
    int64_t count = 0;

    // Both keys written and required.
    Json toJson(DateForm form = DateForm::plain) const;
    static SoundUsage fromJson(const Json& json, const std::string& path = {}, DateForm form = DateForm::plain);

    bool operator==(const SoundUsage&) const = default;
};

}  // namespace qarn
