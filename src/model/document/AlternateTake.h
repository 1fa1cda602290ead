#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Date.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

// The record of a saved copy of the whole arrangement (the arrangement is stored beside it).
struct AlternateTake {
    enum class TakeOrigin { aiRound, preSwitch, manual, aiSave };

    // A summary is one line of at most this many characters (user-perceived).
    static constexpr size_t maxSummaryCharacters = 500;

    UUID id;
    std::string name;
    Date createdAt;
    TakeOrigin origin = TakeOrigin::aiRound;
    std::optional<std::string> threadID;
    std::string summary;

    Json toJson() const;
    static AlternateTake fromJson(const Json& json, const std::string& path = {});
    bool operator==(const AlternateTake&) const = default;
};

const char* toString(AlternateTake::TakeOrigin origin);
std::optional<AlternateTake::TakeOrigin> takeOriginFromString(std::string_view text);

}  // namespace qarn
