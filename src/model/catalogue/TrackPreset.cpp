/*
 * Builds layered presets, converts them to and from JSON, and splits them into a catalogue summary
 * and a payload or joins the two again. The payload carries layers, macros and the parent's volume
 * and pan; the summary carries the descriptive fields and a layer count. Both the main constructor
 * and the JSON reader pass nameEn and signedBy through the same normalisers, so the two ways in
 * agree on what counts as absent. Direct assignment to these public members skips that step.
 */
#include "model/catalogue/TrackPreset.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

// In the initialisers a bare name such as nameEn means the parameter, which hides the member of
// the same name.
TrackPreset::TrackPreset(std::string name, std::optional<std::string> nameEn, std::string author, std::string version,
                         std::optional<std::string> categoryID, std::vector<std::string> tags,
                         std::vector<std::string> mappedSoundIDs, std::vector<LayerPreset> layers,
                         std::vector<StackMacro> macros, float parentVolumeDb, float parentPanPos, UUID id,
                         int64_t schemaVersion, std::optional<std::string> supersedes,
                         std::optional<std::string> signedBy)
    : id(id), schemaVersion(schemaVersion), name(std::move(name)), nameEn(normalizedNameEn(nameEn)),
      author(std::move(author)), version(std::move(version)), categoryID(std::move(categoryID)), tags(std::move(tags)),
      mappedSoundIDs(std::move(mappedSoundIDs)), layers(std::move(layers)), macros(std::move(macros)),
      parentVolumeDb(parentVolumeDb), parentPanPos(parentPanPos), supersedes(std::move(supersedes)),
      signedBy(normalizedSignedBy(signedBy)) {}

// Splitting a preset and joining it again does not give an equal one: the id is random and
// operator== compares ids.
TrackPreset::TrackPreset(const TrackPresetSummary& s, const PresetPayload& p)
    : TrackPreset(s.name, s.nameEn, s.author, s.version, s.categoryID, s.tags, s.mappedSoundIDs, p.layers, p.macros,
                  p.parentVolumeDb, p.parentPanPos, UUID::random(), currentSchemaVersion, s.supersedes, s.signedBy) {}

std::optional<std::string> TrackPreset::normalizedNameEn(const std::optional<std::string>& text) {
    return catalogue_text::normalizedOptional(text);
}

std::optional<std::string> TrackPreset::normalizedSignedBy(const std::optional<std::string>& text) {
    return catalogue_text::normalizedOptional(text);
}

std::vector<std::string> TrackPreset::effectiveMappedSoundIDs() const {
    if (!mappedSoundIDs.empty()) return mappedSoundIDs;
    // front() on an empty vector is undefined, so this test must precede it. With no mapped sounds
    // and layers playing A and B the result is {A}.
    if (layers.empty()) return {};
    return {layers.front().soundID};
}

std::string TrackPreset::layersSummary() const { return std::to_string(layers.size()) + " 层"; }

PresetPayload TrackPreset::payload() const { return PresetPayload(layers, macros, parentVolumeDb, parentPanPos); }

// The layer count is taken at the moment of the call, so a summary goes stale once layers are
// added or removed.
TrackPresetSummary TrackPreset::summary(const std::string& summaryID) const {
    return TrackPresetSummary(summaryID, name, categoryID, tags, author, version, static_cast<int64_t>(layers.size()),
                              nameEn, mappedSoundIDs, supersedes, signedBy);
}

Json TrackPreset::toJson() const {
    // An explicit array keeps a preset without layers at [] where a default Json would be written
    // as null.
    Json l = Json::array();
    for (const auto& layer : layers) l.push_back(layer.toJson());
    Json m = Json::array();
    for (const auto& macro : macros) m.push_back(macro.toJson());
    Json out{
        {"id", id.string()},
        {"schemaVersion", schemaVersion},
        {"name", name},
        {"author", author},
        {"version", version},
        {"tags", catalogue_json::stringArray(tags)},
        {"mappedSoundIDs", catalogue_json::stringArray(mappedSoundIDs)},
        {"layers", std::move(l)},
        {"macros", std::move(m)},
        {"parentVolumeDb", json::fromFloat(parentVolumeDb)},
        {"parentPanPos", json::fromFloat(parentPanPos)},
    };
    catalogue_json::putOptional(out, "nameEn", nameEn);
    catalogue_json::putOptional(out, "categoryID", categoryID);
    catalogue_json::putOptional(out, "supersedes", supersedes);
    catalogue_json::putOptional(out, "signedBy", signedBy);
    return out;
}

TrackPreset TrackPreset::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    TrackPreset p;
    if (auto id = catalogue_json::optionalUUID(r, "id")) p.id = *id;
    // The fallback is the literal 1, separate from currentSchemaVersion: raising that constant
    // would leave files without the key at version 1.
    p.schemaVersion = r.get<int64_t>("schemaVersion", 1);
    p.name = r.get<std::string>("name", "");
    p.nameEn = normalizedNameEn(r.optional<std::string>("nameEn"));
    p.author = r.get<std::string>("author", "");
    p.version = r.get<std::string>("version", "1");
    p.categoryID = r.optional<std::string>("categoryID");
    p.tags = r.list<std::string>("tags");
    p.mappedSoundIDs = r.list<std::string>("mappedSoundIDs");
    // Passing the element's own path lets an error deep in a layer point to its place in the
    // document.
    p.layers = r.objects("layers", [](const JsonReader& l) { return LayerPreset::fromJson(l.json(), l.path()); });
    p.macros = r.objects("macros", [](const JsonReader& m) { return StackMacro::fromJson(m.json(), m.path()); });
    p.parentVolumeDb = r.get<float>("parentVolumeDb", 0.0f);
    p.parentPanPos = r.get<float>("parentPanPos", 0.0f);
    p.supersedes = r.optional<std::string>("supersedes");
    p.signedBy = normalizedSignedBy(r.optional<std::string>("signedBy"));
    return p;
}

// Every stored field takes part, ids included, and volume and pan must match exactly. A new member
// has to be added here as well as in both JSON methods and the constructor.
bool TrackPreset::operator==(const TrackPreset& o) const {
    using catalogue_text::equal;
    return id == o.id && schemaVersion == o.schemaVersion && equal(name, o.name) && equal(nameEn, o.nameEn) &&
           equal(author, o.author) && equal(version, o.version) && equal(categoryID, o.categoryID) &&
           equal(tags, o.tags) && equal(mappedSoundIDs, o.mappedSoundIDs) && layers == o.layers && macros == o.macros &&
           parentVolumeDb == o.parentVolumeDb && parentPanPos == o.parentPanPos && equal(supersedes, o.supersedes) &&
           equal(signedBy, o.signedBy);
}

}  // namespace qarn
