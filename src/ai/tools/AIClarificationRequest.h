#pragma once
// A question the assistant asks the user in the middle of a turn (its askClarification tool).
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Json.h"

namespace qarn {

struct AIClarificationRequest {
    // How the user answers: free text, one of the options, or any number of them.
    enum class Kind : uint8_t { text, single, multi };

    std::string question;
    Kind kind = Kind::text;
    std::vector<std::string> options;
    bool allowCustom = true;

    bool operator==(const AIClarificationRequest&) const = default;

    // From the arguments of an askClarification call ("question", "type", "options",
    // "allowCustom"); nothing when the question is missing or empty, or when a choice has no
    // options. Lenient by design: an unknown type asks for text, options that are not all texts
    // count as none, and a missing or non-boolean allowCustom allows a custom answer.
    static std::optional<AIClarificationRequest> fromParams(const Json& params);
};

namespace ai_clarification_kind {
// Declaration order.
inline constexpr std::array<AIClarificationRequest::Kind, 3> allCases{
    AIClarificationRequest::Kind::text, AIClarificationRequest::Kind::single, AIClarificationRequest::Kind::multi};
}  // namespace ai_clarification_kind

// "text", "single", "multi".
std::string_view toString(AIClarificationRequest::Kind kind);
template <class E> std::optional<E> fromString(std::string_view text);
// Exact and case-sensitive.
template <> std::optional<AIClarificationRequest::Kind> fromString<AIClarificationRequest::Kind>(std::string_view text);

}  // namespace qarn
