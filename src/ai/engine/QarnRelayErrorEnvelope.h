#pragma once
// The JSON error body of the official relay: {"error": {"code": "...", "message": "..."}}.
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

struct QarnRelayErrorEnvelope {
    std::string code;  // never empty
    std::optional<std::string> message;

    // None unless the body is a JSON object whose "error" object holds a non-empty string "code";
    // a "message" of another type is left out. Never throws.
    static std::optional<QarnRelayErrorEnvelope> fromBodyText(std::string_view bodyText);

    bool operator==(const QarnRelayErrorEnvelope&) const = default;
};

}  // namespace qarn
