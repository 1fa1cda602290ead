/*
 * Builds, stores, reads and compares a mixer bus together with its effect chain. Reading is
 * lenient about the bus's own fields, which fall back to defaults when missing, but each effect
 * slot is handed to EffectSlot::fromJson, which requires its keys.
 */
#include "model/mixer/MixBus.h"

#include <nlohmann/json.hpp>

#include "model/mixer/MixerJson.h"
#include "model/mixer/TextRules.h"
#include "platform/Json.h"

namespace qarn {

// The id and height are not parameters, so they keep their default initialisation; fromJson sets
// them afterwards.
MixBus::MixBus(std::string name_, float volumeDb_, float panPos_, bool isMuted_, bool isSolo_,
               std::vector<EffectSlot> effects_, std::optional<std::int64_t> colorIndex_,
               std::optional<std::string> ownerTrackID_)
    : name(std::move(name_)), volumeDb(volumeDb_), panPos(panPos_), isMuted(isMuted_), isSolo(isSolo_),
      effects(std::move(effects_)), colorIndex(colorIndex_), ownerTrackID(std::move(ownerTrackID_)) {}

Json MixBus::toJson() const {
    Json j = Json::object();
    j["id"] = id.string();
    j["name"] = name;
    j["volumeDb"] = json::fromFloat(volumeDb);
    j["panPos"] = json::fromFloat(panPos);
    j["isMuted"] = isMuted;
    j["isSolo"] = isSolo;
    Json list = Json::array();
    // The array order is the chain order, and reading keeps it.
    for (const EffectSlot& slot : effects) list.push_back(slot.toJson());
    j["effects"] = std::move(list);
    // Unset optionals are left out instead of written as null; a colour index of 0 is still
    // written, because presence is what is tested.
    if (colorIndex) j["colorIndex"] = *colorIndex;
    if (height) j["height"] = *height;
    if (ownerTrackID) j["ownerTrackID"] = *ownerTrackID;
    return j;
}

MixBus MixBus::fromJson(const Json& json, const std::string& path) {
    const JsonReader r(json, path);
    MixBus bus;
    // Without a stored id, the bus keeps the one it was constructed with.
    if (auto id = mixer_json::optionalUUID(r, "id")) bus.id = *id;
    bus.name = r.get<std::string>("name", "");
    bus.volumeDb = r.get<float>("volumeDb", 0.0f);
    bus.panPos = r.get<float>("panPos", 0.0f);
    bus.isMuted = r.get<bool>("isMuted", false);
    bus.isSolo = r.get<bool>("isSolo", false);
    bus.effects = r.objects("effects",
                            [](const JsonReader& slot) { return EffectSlot::fromJson(slot.json(), slot.path()); });
    bus.colorIndex = r.optional<std::int64_t>("colorIndex");
    bus.height = r.optional<double>("height");
    bus.ownerTrackID = r.optional<std::string>("ownerTrackID");
    return bus;
}

// Slots must match in order as well as content. Levels are compared exactly, so a bus holding a
// NaN level does not equal even itself.
bool MixBus::operator==(const MixBus& other) const {
    return id == other.id && text_rules::canonicallyEqual(name, other.name) && volumeDb == other.volumeDb &&
           panPos == other.panPos && isMuted == other.isMuted && isSolo == other.isSolo && effects == other.effects &&
           colorIndex == other.colorIndex && height == other.height &&
           text_rules::canonicallyEqual(ownerTrackID, other.ownerTrackID);
}

}  // namespace qarn
