/*
 * Turns a tool call's JSON arguments into a plan document, or into nothing when the title or every
 * usable step is missing. Optional texts of the wrong type become empty strings.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"

namespace qarn {

namespace {

std::string textOr(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

}  // namespace

std::optional<AISession::PlanDocument> AISession::PlanDocument::parse(const Json& arguments) {
    if (!arguments.is_object()) return std::nullopt;
    const std::string title = textOr(arguments, "title");
    if (title.empty()) return std::nullopt;
    PlanDocument document;
    auto steps = arguments.find("steps");
    const bool allObjects = steps != arguments.end() && steps->is_array() &&
                            std::all_of(steps->begin(), steps->end(),
                                        [](const Json& step) { return step.is_object(); });
    // One entry that is not an object voids the whole list, while an object without a title is
    // merely skipped: {"title":"A"}, {} gives one step, but {"title":"A"}, 5 gives none and
    // parsing fails.
    if (allObjects) {
        for (const Json& step : *steps) {
            std::string stepTitle = textOr(step, "title");
            if (stepTitle.empty()) continue;
            document.steps.push_back(
                {UUID::random(), std::move(stepTitle), textOr(step, "detail"), textOr(step, "scope")});
        }
    }
    if (document.steps.empty()) return std::nullopt;
    document.title = title;
    document.summary = textOr(arguments, "summary");
    return document;
}

}  // namespace qarn
