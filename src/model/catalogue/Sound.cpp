/*
 * Converts sounds to and from JSON and compares them. Reading is strict: apart from the optional
 * category, each key is demanded, so a sound is never filled in with defaults. The asset reference
 * is handed to its own type with its path.
 */
#include "model/catalogue/Sound.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueJson.h"
#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

// Only `builtin` is tested, so a further origin would be written as "user" until this is extended.
std::string_view toString(SoundOrigin origin) { return origin == SoundOrigin::builtin ? "builtin" : "user"; }

template <> std::optional<SoundOrigin> fromString<SoundOrigin>(std::string_view text) {
    if (text == "builtin") return SoundOrigin::builtin;
    if (text == "user") return SoundOrigin::user;
    return std::nullopt;
}

Json Sound::toJson() const {
    Json out{
        {"id", id},
        {"origin", std::string(toString(origin))},
        {"name", name},
        {"summary", summary},
        {"tags", catalogue_json::stringArray(tags)},
        {"isDrum", isDrum},
        {"gmFallback", gmFallback},
        {"asset", asset.toJson()},
    };
    // Added afterwards so that the key is absent, not null, for a sound without a category.
    catalogue_json::putOptional(out, "categoryID", categoryID);
    return out;
}

Sound Sound::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    Sound s;
    s.id = r.require<std::string>("id");
    s.origin = r.requireEnum<SoundOrigin>("origin", fromString<SoundOrigin>);
    s.name = r.require<std::string>("name");
    s.summary = r.require<std::string>("summary");
    // The `true` makes the list required; `PresetSet` reads its identifiers without it and so
    // tolerates a missing key.
    s.tags = r.list<std::string>("tags", true);
    s.isDrum = r.require<bool>("isDrum");
    s.gmFallback = r.require<uint8_t>("gmFallback");
    s.asset = r.object("asset", [](const JsonReader& a) { return SoundAssetRef::fromJson(a.json(), a.path()); });
    s.categoryID = r.optional<std::string>("categoryID");
    return s;
}

// Written out because texts go through `catalogue_text::equal`, while the flag, the origin and the
// fallback number use plain comparison. Tags are compared as a whole list, and a new field has to
// be added by hand.
bool Sound::operator==(const Sound& other) const {
    using catalogue_text::equal;
    return equal(id, other.id) && origin == other.origin && equal(name, other.name) && equal(summary, other.summary) &&
           equal(tags, other.tags) && isDrum == other.isDrum && gmFallback == other.gmFallback &&
           asset == other.asset && equal(categoryID, other.categoryID);
}

}  // namespace qarn
