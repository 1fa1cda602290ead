/*
 * Serialises a two-case variant by asking for the preset first and falling back to the set, and
 * refuses decoding with a JsonError.
 */
#include "model/catalogue/OfficialContentPayload.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

Json OfficialContentPayload::toJson() const {
    if (const auto* p = presetPayload()) return p->toJson();
    return set()->toJson();
}

OfficialContentPayload OfficialContentPayload::fromJson(const Json&, const std::string& path) {
    throw JsonError(path, "OfficialContentPayload 需要 kind 上下文（由 item 解码）");
}

}  // namespace qarn
