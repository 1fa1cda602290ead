/*
 * Passes plain payloads through and turns opaque ones into an error that carries the codec's
 * protection.
 */
#include "model/catalogue/PresetPayloadCodec.h"

namespace qarn {

PresetPayloadCodecError::PresetPayloadCodecError(PresetProtection protection)
    : Error("opaquePayload(" + std::string(toString(protection)) + ")"), protection_(protection) {}

std::string PresetPayloadCodecError::describe() const {
    return "opaquePayload(" + std::string(toString(protection_)) + ")";
}

// Returns a copy, so the result does not depend on the lifetime of `payload`. An opaque text is
// never inspected; its presence alone leads to the throw.
PresetPayload PlainPresetPayloadCodec::decode(const PresetPackPayload& payload) const {
    if (const PresetPayload* p = payload.plainPayload()) return *p;
    throw PresetPayloadCodecError(protection_);
}

PresetPackPayload PlainPresetPayloadCodec::encode(const PresetPayload& payload) const {
    return PresetPackPayload::plain(payload);
}

}  // namespace qarn
