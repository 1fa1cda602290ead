#pragma once
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <variant>

#include "model/catalogue/PresetPayload.h"
#include "platform/Json.h"

namespace qarn {

using Json = nlohmann::json;

// The payload of a pack entry: plain content, or the opaque text of a protected pack.
struct PresetPackPayload {
    std::variant<PresetPayload, std::string> value;

    static PresetPackPayload plain(PresetPayload payload) { return {std::move(payload)}; }
    static PresetPackPayload opaque(std::string text) { return {std::move(text)}; }

    bool isPlain() const { return std::holds_alternative<PresetPayload>(value); }
    const PresetPayload* plainPayload() const { return std::get_if<PresetPayload>(&value); }
    const std::string* opaqueText() const { return std::get_if<std::string>(&value); }

    // A plain payload is the payload object itself, an opaque one a JSON string. Reading tries
    // the object first, then the string, and otherwise fails with `notObjectOrString`.
    Json toJson() const;
    static PresetPackPayload fromJson(const Json& json, const std::string& path = {});

    bool operator==(const PresetPackPayload&) const = default;
};

// The only failure of reading a pack payload: the value is neither a payload object nor a text.
// It is a decoding error, so it also travels as a JsonError at the payload's path.
class PresetPackPayloadCodingError : public JsonError {
public:
    enum class Case { notObjectOrString };

    explicit PresetPackPayloadCodingError(std::string path) : JsonError(std::move(path), "notObjectOrString") {}
    Case kind() const { return Case::notObjectOrString; }
    std::string describe() const override { return "notObjectOrString"; }
};

}  // namespace qarn
