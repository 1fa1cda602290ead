/*
 * Converts a macro mapping to and from JSON and compares two mappings, with catalogue_text
 * deciding when their texts match.
 */
#include "model/catalogue/MacroMapping.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json MacroMapping::toJson() const {
    Json out{{"layerID", layerID.string()},
             {"target", target},
             {"minValue", json::fromFloat(minValue)},
             {"maxValue", json::fromFloat(maxValue)}};
    catalogue_json::putOptional(out, "curve", curve);
    return out;
}

MacroMapping MacroMapping::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    MacroMapping m;
    // Without an id, the random one made by the default constructor stays, so reading the same
    // id-less JSON twice gives two unequal mappings.
    if (auto id = catalogue_json::optionalUUID(r, "layerID")) m.layerID = *id;
    m.target = r.get<std::string>("target", "");
    m.minValue = r.get<float>("minValue", 0.0f);
    m.maxValue = r.get<float>("maxValue", 1.0f);
    m.curve = r.optional<std::string>("curve");
    return m;
}

bool MacroMapping::operator==(const MacroMapping& o) const {
    using catalogue_text::equal;
    // The range ends compare exactly, with no tolerance, so a mapping holding a NaN is unequal
    // even to itself.
    return layerID == o.layerID && equal(target, o.target) && minValue == o.minValue && maxValue == o.maxValue &&
           equal(curve, o.curve);
}

}  // namespace qarn
