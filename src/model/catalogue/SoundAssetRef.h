#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "model/catalogue/InstrumentFamily.h"

namespace qarn {

using Json = nlohmann::json;

// Where a sound's samples come from: an instrument of the installed SFZ library (by family folder,
// bank and program; drum kits use bank 128) or a file of the user, relative to the library folder.
struct SoundAssetRef {
    struct BuiltinAsset {
        InstrumentFamily family = InstrumentFamily::piano;
        uint16_t bank = 0;
        uint8_t program = 0;
        bool operator==(const BuiltinAsset&) const = default;
    };
    struct UserFile {
        std::string path;
        bool operator==(const UserFile& other) const;
    };

    using Value = std::variant<BuiltinAsset, UserFile>;
    Value value;

    SoundAssetRef();  // piano, bank 0, program 0
    explicit SoundAssetRef(Value value) : value(std::move(value)) {}

    static SoundAssetRef builtinAsset(InstrumentFamily family, uint16_t bank, uint8_t program) {
        return SoundAssetRef(BuiltinAsset{family, bank, program});
    }
    static SoundAssetRef userFile(std::string path) { return SoundAssetRef(UserFile{std::move(path)}); }

    const BuiltinAsset* builtin() const { return std::get_if<BuiltinAsset>(&value); }
    const UserFile* file() const { return std::get_if<UserFile>(&value); }

    // {"builtinAsset": {"family", "bank", "program"}} or {"userFile": {"_0": path}}. Reading counts
    // only these two keys: neither or both fail.
    Json toJson() const;
    static SoundAssetRef fromJson(const Json& json, const std::string& path = {});

    bool operator==(const SoundAssetRef&) const = default;
};

}  // namespace qarn

template <> struct std::hash<qarn::SoundAssetRef> { size_t operator()(const qarn::SoundAssetRef& ref) const noexcept; };
