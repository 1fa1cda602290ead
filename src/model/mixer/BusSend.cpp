/*
 * Builds, stores and compares bus sends; of the constructors, just the one for a new send clamps
 * the amount.
 */
#include "model/mixer/BusSend.h"

#include <nlohmann/json.hpp>

#include "model/mixer/MixerJson.h"
#include "model/mixer/TextRules.h"
#include "platform/Json.h"

namespace qarn {

BusSend::BusSend(std::string busID_, float amountDb_) : busID(std::move(busID_)) {
    // NaN fails this comparison and so takes the lower bound; testing for less than -120 instead
    // would let it through.
    float v = amountDb_ >= -120.0f ? amountDb_ : -120.0f;
    amountDb = v < 6.0f ? v : 6.0f;
}

BusSend::BusSend(UUID id_, std::string busID_, float amountDb_)
    : id(id_), busID(std::move(busID_)), amountDb(amountDb_) {}

Json BusSend::toJson() const {
    Json j = Json::object();
    j["id"] = id.string();
    j["busID"] = busID;
    j["amountDb"] = json::fromFloat(amountDb);
    return j;
}

BusSend BusSend::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    // A record without an id gets a fresh one on each read, so two reads of it compare unequal.
    const UUID id = mixer_json::optionalUUID(r, "id").value_or(UUID::random());
    return BusSend(id, r.get<std::string>("busID", ""), r.get<float>("amountDb", -120.0f));
}

bool BusSend::operator==(const BusSend& other) const {
    return id == other.id && text_rules::canonicallyEqual(busID, other.busID) && amountDb == other.amountDb;
}

}  // namespace qarn
