/*
 * Reads, writes and compares sound categories, with each key read by its own required look-up so
 * that a gap fails the whole record.
 */
#include "model/catalogue/SoundCategory.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json SoundCategory::toJson() const { return Json{{"id", id}, {"name", name}, {"symbol", symbol}, {"order", order}}; }

SoundCategory SoundCategory::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    SoundCategory c;
    c.id = r.require<std::string>("id");
    c.name = r.require<std::string>("name");
    c.symbol = r.require<std::string>("symbol");
    c.order = r.require<int64_t>("order");
    return c;
}

// Text fields go through catalogue_text, while the order is compared as a plain number.
bool SoundCategory::operator==(const SoundCategory& other) const {
    using catalogue_text::equal;
    return equal(id, other.id) && equal(name, other.name) && equal(symbol, other.symbol) && order == other.order;
}

}  // namespace qarn
