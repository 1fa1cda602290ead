#pragma once
#include <cstdint>
#include <string>

#include "model/catalogue/PresetPackPayload.h"
#include "model/catalogue/PresetPayload.h"
#include "model/catalogue/PresetProtection.h"
#include "platform/Error.h"

namespace qarn {

// Turns pack payloads into preset payloads and back for one kind of protection.
class PresetPayloadCodec {
public:
    virtual ~PresetPayloadCodec() = default;
    virtual PresetProtection protection() const = 0;
    // May throw PresetPayloadCodecError.
    virtual PresetPayload decode(const PresetPackPayload& payload) const = 0;
    virtual PresetPackPayload encode(const PresetPayload& payload) const = 0;
};

// A codec met a payload it cannot read. No message of its own: callers word their own errors.
class PresetPayloadCodecError : public Error {
public:
    enum class Case { opaquePayload };

    explicit PresetPayloadCodecError(PresetProtection protection);
    Case kind() const { return Case::opaquePayload; }
    PresetProtection protection() const { return protection_; }
    // "opaquePayload(none)".
    std::string describe() const override;
    bool operator==(const PresetPayloadCodecError& other) const { return protection_ == other.protection_; }

private:
    PresetProtection protection_;
};

// The only codec: hands plain payloads through and refuses opaque ones without looking at them.
class PlainPresetPayloadCodec final : public PresetPayloadCodec {
public:
    PresetProtection protection() const override { return protection_; }
    PresetPayload decode(const PresetPackPayload& payload) const override;
    PresetPackPayload encode(const PresetPayload& payload) const override;

private:
    PresetProtection protection_ = PresetProtection::none;
};

}  // namespace qarn
