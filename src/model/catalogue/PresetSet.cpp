/*
 * Builds, compares and converts preset sets, and derives a set's source from its identifier. The
 * constructor and the JSON reader both pass `nameEn` through the same normalisation, so neither
 * stores a blank one. The fields are public, however, and writing does not normalise again. Absent
 * keys fall back to defaults when read, so an empty object yields a set with an empty identifier.
 */
#include "model/catalogue/PresetSet.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

PresetSet::PresetSet(std::string id, int64_t schemaVersion, std::string name, std::optional<std::string> nameEn,
                     std::optional<std::string> description, std::string author, std::string version,
                     std::vector<std::string> presetIDs, std::optional<std::string> supersedes)
    : id(std::move(id)), schemaVersion(schemaVersion), name(std::move(name)), nameEn(normalizedNameEn(nameEn)),
      description(std::move(description)), author(std::move(author)), version(std::move(version)),
      presetIDs(std::move(presetIDs)), supersedes(std::move(supersedes)) {}

std::optional<std::string> PresetSet::normalizedNameEn(const std::optional<std::string>& text) {
    return catalogue_text::normalizedOptional(text);
}

// Worked out from `id` on each call, so it follows a changed identifier. An empty `id` matches no
// prefix and gives nothing.
std::optional<PresetSource> PresetSet::source() const { return preset_source::fromIDNamespace(id); }

Json PresetSet::toJson() const {
    Json out{
        {"id", id},           {"schemaVersion", schemaVersion},
        {"name", name},       {"author", author},
        {"version", version}, {"presetIDs", catalogue_json::stringArray(presetIDs)},
    };
    // These three are left out when absent instead of being written as null, which is why they are
    // not in the initialiser above.
    catalogue_json::putOptional(out, "nameEn", nameEn);
    catalogue_json::putOptional(out, "description", description);
    catalogue_json::putOptional(out, "supersedes", supersedes);
    return out;
}

PresetSet PresetSet::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Filled field by field from a default set, which bypasses the normalising constructor.
    PresetSet s;
    s.id = r.get<std::string>("id", "");
    s.schemaVersion = r.get<int64_t>("schemaVersion", 1);
    s.name = r.get<std::string>("name", "");
    // Normalised here by hand; without this a blank text in the document would be kept as a name.
    s.nameEn = normalizedNameEn(r.optional<std::string>("nameEn"));
    s.description = r.optional<std::string>("description");
    s.author = r.get<std::string>("author", "");
    s.version = r.get<std::string>("version", "1");
    s.presetIDs = r.list<std::string>("presetIDs");
    s.supersedes = r.optional<std::string>("supersedes");
    return s;
}

// Texts are compared through `catalogue_text::equal` instead of the string operator, so this
// cannot be defaulted. A new field must be added here by hand or differences in it go unnoticed.
bool PresetSet::operator==(const PresetSet& o) const {
    using catalogue_text::equal;
    return equal(id, o.id) && schemaVersion == o.schemaVersion && equal(name, o.name) && equal(nameEn, o.nameEn) &&
           equal(description, o.description) && equal(author, o.author) && equal(version, o.version) &&
           equal(presetIDs, o.presetIDs) && equal(supersedes, o.supersedes);
}

}  // namespace qarn
