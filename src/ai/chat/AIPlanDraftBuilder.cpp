/*
 * Rebuilds a plan draft from partial JSON; update is the entry point and takes the whole text so
 * far on each call. It tries a full parse first, and a parsed object has the last word on the
 * draft. Until then stepParser supplies closed step objects and extractString searches the raw
 * text for a finished title or summary. Both routes build their steps through steps(). One draft
 * and one parser belong together for a stream, since closed steps are added to what the draft
 * already holds.
 */
#include "ai/chat/AIPlanDraftBuilder.h"

#include <nlohmann/json.hpp>

namespace qarn::PlanDraftBuilder {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// A missing key and a value that is not a string both read as empty, so a step may lack its detail
// or scope.
std::string textOr(const Json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// The value's end (its closing quote) when the value starting at `at` is complete.
std::optional<size_t> closingQuote(std::string_view text, size_t at) {
    while (at < text.size()) {
        const char c = text[at];
        if (c == '"') return at;
        if (c == '\\') {
            // A backslash pairs with any following character but a line break.
            if (at + 1 >= text.size() || text[at + 1] == '\n' || text[at + 1] == '\r') return std::nullopt;
            // Skipping both characters keeps an escaped quote from ending the value: in a\"b" the
            // quote at index 2 is passed over and index 4 is returned.
            at += 2;
            continue;
        }
        ++at;
    }
    return std::nullopt;
}

}  // namespace

std::vector<AISession::PlanStep> steps(const std::vector<Json>& objects) {
    std::vector<AISession::PlanStep> result;
    for (const Json& object : objects) {
        if (!object.is_object()) continue;
        std::string title = textOr(object, "title");
        if (title.empty()) continue;
        result.push_back({UUID::random(), std::move(title), textOr(object, "detail"), textOr(object, "scope")});
    }
    return result;
}

// Scanned by hand rather than with a regular expression: the standard one recurses per character and
// a long streamed value would exhaust the stack.
std::optional<std::string> extractString(std::string_view key, std::string_view text) {
    const std::string quotedKey = "\"" + std::string(key) + "\"";
    for (size_t start = text.find(quotedKey); start != std::string_view::npos;
         start = text.find(quotedKey, start + 1)) {
        size_t at = start + quotedKey.size();
        while (at < text.size() && isSpace(text[at])) ++at;
        if (at >= text.size() || text[at] != ':') continue;
        ++at;
        while (at < text.size() && isSpace(text[at])) ++at;
        if (at >= text.size() || text[at] != '"') continue;
        const auto end = closingQuote(text, at + 1);
        // An occurrence whose value is still open does not end the search; a later one may be
        // complete.
        if (!end) continue;
        std::string value(text.substr(at + 1, *end - at - 1));
        // Only these two escapes are undone; a sequence such as \n stays as two characters until
        // the full parse supplies the decoded value.
        replaceAll(value, "\\\"", "\"");
        replaceAll(value, "\\\\", "\\");
        return value;
    }
    return std::nullopt;
}

void update(AISession::PlanDraft& draft, std::string_view accumulated, IncrementalJSONArrayParser& stepParser) {
    const Json parsed = Json::parse(accumulated.begin(), accumulated.end(), nullptr, false);
    if (!parsed.is_discarded() && parsed.is_object()) {
        if (auto title = parsed.find("title"); title != parsed.end() && title->is_string())
            draft.title = title->get<std::string>();
        if (auto summary = parsed.find("summary"); summary != parsed.end() && summary->is_string())
            draft.summary = summary->get<std::string>();
        if (auto list = parsed.find("steps"); list != parsed.end() && list->is_array()) {
            const bool allObjects = std::all_of(list->begin(), list->end(),
                                                [](const Json& step) { return step.is_object(); });
            // One element that is not an object leaves the earlier steps in place. Otherwise the
            // list is replaced, not extended, and its steps get new ids.
            if (allObjects) draft.steps = steps(std::vector<Json>(list->begin(), list->end()));
        }
        return;
    }
    std::vector<AISession::PlanStep> closed = steps(stepParser.completedElements(accumulated));
    // Appending relies on the parser handing out each closed element once; a repeat would show the
    // step twice.
    draft.steps.insert(draft.steps.end(), closed.begin(), closed.end());
    if (draft.title.empty())
        if (auto title = extractString("title", accumulated)) draft.title = std::move(*title);
    if (draft.summary.empty())
        if (auto summary = extractString("summary", accumulated)) draft.summary = std::move(*summary);
}

}  // namespace qarn::PlanDraftBuilder
