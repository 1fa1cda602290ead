#include "model/catalogue/PresetPackPayload.h"

#include <nlohmann/json.hpp>

namespace qarn {

Json PresetPackPayload::toJson() const {
    if (const PresetPayload* p = plainPayload()) return p->toJson();
    return Json(*opaqueText());
}

PresetPackPayload PresetPackPayload::fromJson(const Json& json, const std::string& path) {
    if (json.is_object()) {
        try {
            return plain(PresetPayload::fromJson(json, path));
        } catch (const Error&) {
            // Not a payload object; neither is it a text, so it is refused below.
        }
    }
    if (json.is_string()) return opaque(json.get<std::string>());
    throw PresetPackPayloadCodingError(path);
}

}  // namespace qarn
