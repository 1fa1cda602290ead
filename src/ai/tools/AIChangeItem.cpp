/*
 * Sorts change items into track-level and note-level by their action name, and carries them to and
 * from JSON. toJSON and fromJSON share the same six keys, so a key renamed in one must be renamed
 * in the other. The identifier stays out of the JSON, so an item read back does not compare equal
 * to the one written.
 */
#include "ai/tools/AIChangeItem.h"

#include <set>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qarn {

bool AIChangeItem::isTrackLevel() const {
    static const std::set<std::string, std::less<>> names{
        "addCustomTrack", "addVocalSynthTrack", "removeTrack",    "setVolume",       "setPan",    "setInstrument",
        "addEffect",      "setEffectParam",     "setEffectMix",   "setEffectBypass", "muteTrack", "soloTrack",
        "renderVocal",    "removeFromSection",  "setTrackOutput", "setSend",         "removeSend"};
    return names.count(action) > 0;
}

bool AIChangeItem::isNoteLevel() const {
    static const std::set<std::string, std::less<>> names{"addNotes", "writeNotes", "updateNotes", "deleteNotes",
                                                          "clearNotes"};
    return names.count(action) > 0;
}

Json AIChangeItem::toJSON() const {
    Json object{{"action", action}, {"line", line}};
    if (location) object["location"] = *location;
    if (trackRef) object["trackRef"] = *trackRef;
    if (barFrom) object["barFrom"] = *barFrom;
    if (barTo) object["barTo"] = *barTo;
    return object;
}

std::optional<AIChangeItem> AIChangeItem::fromJSON(const Json& object) {
    if (!object.is_object()) return std::nullopt;
    auto text = [&](const char* key) -> std::optional<std::string> {
        auto found = object.find(key);
        if (found == object.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    };
    // Takes a float just when it holds a whole number: 4.0 gives 4, while 4.5 counts as missing.
    // The range test comes before the cast, because casting a double beyond 64 bits is undefined.
    auto whole = [&](const char* key) -> std::optional<int64_t> {
        auto found = object.find(key);
        if (found == object.end()) return std::nullopt;
        if (found->is_number_integer()) return found->get<int64_t>();
        if (found->is_number_float()) {
            const double value = found->get<double>();
            if (value >= -9.2e18 && value <= 9.2e18 && value == static_cast<double>(static_cast<int64_t>(value)))
                return static_cast<int64_t>(value);
        }
        return std::nullopt;
    };
    auto action = text("action");
    auto line = text("line");
    // A wrong type in one of the optional keys merely leaves that field empty; here it loses the
    // item.
    if (!action || !line) return std::nullopt;
    return AIChangeItem(std::move(*action), std::move(*line), text("location"), text("trackRef"), whole("barFrom"),
                        whole("barTo"));
}

}  // namespace qarn
