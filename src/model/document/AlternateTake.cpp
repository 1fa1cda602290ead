/*
 * Converts the record of a saved take to and from JSON, with its origin stored as text through one
 * name table.
 */
#include "model/document/AlternateTake.h"

#include <nlohmann/json.hpp>

#include "model/RecordJson.h"

namespace qarn {

namespace {
// Indexed by the enumerator's value, so the order must match TakeOrigin; a new origin also needs
// the loop bound in takeOriginFromString raised.
constexpr const char* originNames[] = {"aiRound", "preSwitch", "manual", "aiSave"};
}

const char* toString(AlternateTake::TakeOrigin origin) { return originNames[static_cast<int>(origin)]; }

std::optional<AlternateTake::TakeOrigin> takeOriginFromString(std::string_view text) {
    for (int i = 0; i < 4; ++i)
        if (text == originNames[i]) return static_cast<AlternateTake::TakeOrigin>(i);
    return std::nullopt;
}

Json AlternateTake::toJson() const {
    Json j = {{"id", id.string()},
              {"name", name},
              {"createdAt", createdAt.timeIntervalSinceReferenceDate()},
              {"origin", toString(origin)},
              {"summary", summary}};
    // The key is left out when there is no thread, which the optional read in fromJson accepts.
    if (threadID) j["threadID"] = *threadID;
    return j;
}

AlternateTake AlternateTake::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    AlternateTake t;
    t.id = record::requireID(r);
    t.name = r.require<std::string>("name");
    t.createdAt = Date(r.require<double>("createdAt"));
    t.origin = r.enumeration("origin", TakeOrigin::aiRound, takeOriginFromString);
    t.threadID = r.optional<std::string>("threadID");
    t.summary = r.get<std::string>("summary", "");
    return t;
}

}  // namespace qarn
