#pragma once
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/catalogue/SoundAssetRef.h"

namespace qarn {

using Json = nlohmann::json;

// Who supplies a sound: the application (General MIDI sounds, drum kits, the official library) or
// the user.
enum class SoundOrigin : uint8_t { builtin, user };

std::string_view toString(SoundOrigin origin);
template <class E> std::optional<E> fromString(std::string_view text);
template <> std::optional<SoundOrigin> fromString<SoundOrigin>(std::string_view text);

// The catalogue entry of one playable instrument; tracks name it by `id`.
struct Sound {
    std::string id;
    SoundOrigin origin = SoundOrigin::builtin;
    std::string name;
    std::string summary;
    std::vector<std::string> tags;
    bool isDrum = false;
    // The program written for the track in exported MIDI files and the basis of the substitute
    // sound when the sound's own samples are unavailable.
    uint8_t gmFallback = 0;
    SoundAssetRef asset;
    std::optional<std::string> categoryID;

    // Every key required but "categoryID", which is written only when present.
    Json toJson() const;
    static Sound fromJson(const Json& json, const std::string& path = {});

    bool operator==(const Sound& other) const;
};

}  // namespace qarn
