/*
 * Reads and writes usage records in either of two date forms picked by the caller.
 */
#include "model/catalogue/SoundUsage.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json SoundUsage::toJson(DateForm form) const {
    Json date = form == DateForm::plain ? Json(lastUsedAt.timeIntervalSinceReferenceDate())
                                        : Json(lastUsedAt.iso8601());
    return Json{{"lastUsedAt", std::move(date)}, {"count", count}};
}

// The JSON does not say which form it holds, so the caller must pass the one used for writing.
SoundUsage SoundUsage::fromJson(const Json& json, const std::string& path, DateForm form) {
    JsonReader r(json, path);
    SoundUsage u;
    if (form == DateForm::plain) {
        u.lastUsedAt = Date(r.require<double>("lastUsedAt"));
    } else {
        std::string text = r.require<std::string>("lastUsedAt");
        auto date = Date::fromISO8601(text);
        // An unparsed date must leave through fail, as the next line dereferences the optional.
        if (!date) r.fail("lastUsedAt", "\"" + text + "\" is not an ISO-8601 date");
        u.lastUsedAt = *date;
    }
    u.count = r.require<int64_t>("count");
    return u;
}

}  // namespace qarn
