/*
 * Converts a sound's sample reference to and from JSON and gives it value semantics, so that it
 * can serve as a hash key. Writing branches on the alternative held by the variant; reading goes
 * through JsonReader and the static factories. Path equality and path hashing both rest on
 * catalogue_text and must stay in step.
 */
#include "model/catalogue/SoundAssetRef.h"

#include <nlohmann/json.hpp>

#include "model/catalogue/CatalogueText.h"
#include "platform/Json.h"

namespace qarn {

SoundAssetRef::SoundAssetRef() : value(BuiltinAsset{}) {}

bool SoundAssetRef::UserFile::operator==(const UserFile& other) const {
    return catalogue_text::equal(path, other.path);
}

Json SoundAssetRef::toJson() const {
    Json out = Json::object();
    if (const BuiltinAsset* b = builtin()) {
        out["builtinAsset"] = Json{
            {"family", std::string(toString(b->family))}, {"bank", b->bank}, {"program", b->program}};
    } else {
        out["userFile"] = Json{{"_0", file()->path}};
    }
    return out;
}

SoundAssetRef SoundAssetRef::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // A key holding null still counts as present, as for any enumeration case.
    const bool hasBuiltin = json.contains("builtinAsset");
    const bool hasFile = json.contains("userFile");
    if (hasBuiltin == hasFile) throw JsonError(path, "Invalid number of keys found, expected one.");
    if (hasBuiltin) {
        return r.object("builtinAsset", [](const JsonReader& b) {
            auto family = b.requireEnum<InstrumentFamily>("family", fromString<InstrumentFamily>);
            return builtinAsset(family, b.require<uint16_t>("bank"), b.require<uint8_t>("program"));
        });
    }
    return r.object("userFile", [](const JsonReader& f) { return userFile(f.require<std::string>("_0")); });
}

}  // namespace qarn

size_t std::hash<qarn::SoundAssetRef>::operator()(const qarn::SoundAssetRef& ref) const noexcept {
    // Program fills bits 0 to 7 and bank bits 8 to 23, with family above them: bank 128, program 5
    // contributes 32768 + 5 = 32773.
    if (const auto* b = ref.builtin())
        return (size_t(1) << 40) ^ (size_t(b->family) << 24) ^ (size_t(b->bank) << 8) ^ size_t(b->program);
    // Hashes the canonical form, since paths that compare equal must also hash equal in unordered
    // containers.
    return std::hash<std::string>()(qarn::catalogue_text::canonicalForm(ref.file()->path));
}
