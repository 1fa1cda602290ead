/*
 * Builds, reads, writes and compares the catalogue entries of presets. Entries made by the full
 * constructor and entries read from JSON have nameEn and signedBy normalised in the same way,
 * while toJson writes the members as they stand. Reading fills in defaults for missing keys other
 * than id, but a version of the wrong type fails the entry.
 */
#include "model/catalogue/TrackPresetSummary.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

// layerCount is stored unchecked, as a summary has no layers to count.
TrackPresetSummary::TrackPresetSummary(std::string id, std::string name, std::optional<std::string> categoryID,
                                       std::vector<std::string> tags, std::string author, std::string version,
                                       int64_t layerCount, std::optional<std::string> nameEn,
                                       std::vector<std::string> mappedSoundIDs, std::optional<std::string> supersedes,
                                       std::optional<std::string> signedBy)
    : id(std::move(id)), name(std::move(name)), nameEn(catalogue_text::normalizedOptional(nameEn)),
      categoryID(std::move(categoryID)), tags(std::move(tags)), mappedSoundIDs(std::move(mappedSoundIDs)),
      author(std::move(author)), version(std::move(version)), layerCount(layerCount), supersedes(std::move(supersedes)),
      signedBy(catalogue_text::normalizedOptional(signedBy)) {}

Json TrackPresetSummary::toJson() const {
    Json out{
        {"id", id},
        {"name", name},
        {"tags", catalogue_json::stringArray(tags)},
        {"mappedSoundIDs", catalogue_json::stringArray(mappedSoundIDs)},
        {"author", author},
        {"version", version},
        {"layerCount", layerCount},
    };
    catalogue_json::putOptional(out, "nameEn", nameEn);
    catalogue_json::putOptional(out, "categoryID", categoryID);
    catalogue_json::putOptional(out, "supersedes", supersedes);
    // The key here is signed_by, while TrackPreset writes signedBy. The reader below uses the same
    // spelling, and changing one alone would lose the value on reading.
    catalogue_json::putOptional(out, "signed_by", signedBy);
    return out;
}

TrackPresetSummary TrackPresetSummary::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    TrackPresetSummary s;
    s.id = r.require<std::string>("id");
    s.name = r.get<std::string>("name", "");
    s.nameEn = catalogue_text::normalizedOptional(r.optional<std::string>("nameEn"));
    s.categoryID = r.optional<std::string>("categoryID");
    s.tags = r.list<std::string>("tags");
    s.mappedSoundIDs = r.list<std::string>("mappedSoundIDs");
    s.author = r.get<std::string>("author", "");
    // A missing version keeps the member's default of "1". Text is taken as it stands and a number
    // such as 3 becomes the text "3"; a boolean, array or object is rejected.
    if (const Json* v = r.find("version")) {
        if (v->is_string()) s.version = v->get<std::string>();
        else if (v->is_number()) s.version = std::to_string(r.require<int64_t>("version"));
        else r.fail("version", "expected a text or a whole number");
    }
    s.layerCount = r.get<int64_t>("layerCount", 0);
    s.supersedes = r.optional<std::string>("supersedes");
    s.signedBy = catalogue_text::normalizedOptional(r.optional<std::string>("signed_by"));
    return s;
}

// Entries compare by content, id and layerCount included, so the same preset listed under two ids
// gives unequal entries.
bool TrackPresetSummary::operator==(const TrackPresetSummary& o) const {
    using catalogue_text::equal;
    return equal(id, o.id) && equal(name, o.name) && equal(nameEn, o.nameEn) && equal(categoryID, o.categoryID) &&
           equal(tags, o.tags) && equal(mappedSoundIDs, o.mappedSoundIDs) && equal(author, o.author) &&
           equal(version, o.version) && layerCount == o.layerCount && equal(supersedes, o.supersedes) &&
           equal(signedBy, o.signedBy);
}

}  // namespace qarn
