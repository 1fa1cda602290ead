/*
 * Turns the loosely typed arguments of a question call into a request, and maps the answer kinds
 * to and from their words. Reading starts from the struct's defaults and overrides them only with
 * usable values; a missing question or a choice without options ends it with no request.
 */
#include "ai/tools/AIClarificationRequest.h"

#include <nlohmann/json.hpp>

namespace qarn {

std::string_view toString(AIClarificationRequest::Kind kind) {
    switch (kind) {
        case AIClarificationRequest::Kind::text: return "text";
        case AIClarificationRequest::Kind::single: return "single";
        case AIClarificationRequest::Kind::multi: return "multi";
    }
    return "text";
}

template <>
std::optional<AIClarificationRequest::Kind> fromString<AIClarificationRequest::Kind>(std::string_view text) {
    // Comparing against toString keeps one spelling for both directions, so a new kind must be
    // added to the switch and to allCases or its word is never recognised.
    for (auto kind : ai_clarification_kind::allCases)
        if (toString(kind) == text) return kind;
    return std::nullopt;
}

std::optional<AIClarificationRequest> AIClarificationRequest::fromParams(const Json& params) {
    if (!params.is_object()) return std::nullopt;
    AIClarificationRequest request;
    auto question = params.find("question");
    if (question == params.end() || !question->is_string() || question->get_ref<const std::string&>().empty())
        return std::nullopt;
    request.question = question->get<std::string>();

    auto type = params.find("type");
    if (type != params.end() && type->is_string()) {
        auto kind = fromString<Kind>(type->get_ref<const std::string&>());
        if (kind && *kind != Kind::text) request.kind = *kind;
    }

    auto options = params.find("options");
    if (options != params.end() && options->is_array()) {
        bool allTexts = true;
        for (const Json& option : *options) allTexts = allTexts && option.is_string();
        if (allTexts)
            for (const Json& option : *options) request.options.push_back(option.get<std::string>());
    }
    // Needs both type and options read first: "single" with ["a", 1] has no usable options and
    // fails here, while an unknown type with the same list passes as a text question.
    if (request.kind != Kind::text && request.options.empty()) return std::nullopt;

    auto allowCustom = params.find("allowCustom");
    request.allowCustom = allowCustom == params.end() || !allowCustom->is_boolean() || allowCustom->get<bool>();
    return request;
}

}  // namespace qarn
