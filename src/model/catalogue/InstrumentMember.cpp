/*
 * Converts one family map entry to and from JSON and gives it an equality and a hash that agree.
 * The two texts compare by canonical equivalence, so the hash takes their canonical forms; raw
 * bytes could give equal members different hashes.
 */
#include "model/catalogue/InstrumentMember.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

Json InstrumentMember::toJson() const {
    // Each inner list is a pair that starts with a string, which is what makes nlohmann build an
    // object here rather than an array.
    return Json{{"bank", bank}, {"program", program}, {"name", name}, {"subcategory", subcategory}};
}

InstrumentMember InstrumentMember::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    InstrumentMember m;
    m.bank = r.require<int64_t>("bank");
    m.program = r.require<int64_t>("program");
    m.name = r.require<std::string>("name");
    m.subcategory = r.require<std::string>("subcategory");
    return m;
}

bool InstrumentMember::operator==(const InstrumentMember& other) const {
    return bank == other.bank && program == other.program && catalogue_text::equal(name, other.name) &&
           catalogue_text::equal(subcategory, other.subcategory);
}

}  // namespace qarn

size_t std::hash<qarn::InstrumentMember>::operator()(const qarn::InstrumentMember& m) const noexcept {
    size_t h = std::hash<int64_t>()(m.bank);
    // The running hash is folded into each step, so the order in which fields are mixed counts.
    auto mix = [&h](size_t v) { h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
    mix(std::hash<int64_t>()(m.program));
    mix(std::hash<std::string>()(qarn::catalogue_text::canonicalForm(m.name)));
    mix(std::hash<std::string>()(qarn::catalogue_text::canonicalForm(m.subcategory)));
    return h;
}
