/*
 * Checks a response body layer by layer, from text to object to "error" to "code", and leaves with
 * nullopt at the first layer that does not fit.
 */
#include "ai/engine/QarnRelayErrorEnvelope.h"

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

std::optional<QarnRelayErrorEnvelope> QarnRelayErrorEnvelope::fromBodyText(std::string_view bodyText) {
    Json body;
    try {
        body = json::parse(bodyText);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (!body.is_object()) return std::nullopt;
    const auto error = body.find("error");
    if (error == body.end() || !error->is_object()) return std::nullopt;
    const auto code = error->find("code");
    // A numeric code such as 429 or an empty string yields nullopt, which keeps the code non-empty
    // in each result.
    if (code == error->end() || !code->is_string() || code->get_ref<const std::string&>().empty()) return std::nullopt;
    QarnRelayErrorEnvelope envelope;
    envelope.code = code->get<std::string>();
    if (const auto message = error->find("message"); message != error->end() && message->is_string())
        envelope.message = message->get<std::string>();
    return envelope;
}

}  // namespace qarn
