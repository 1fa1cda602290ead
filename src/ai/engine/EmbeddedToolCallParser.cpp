/*
 * Finds tool calls written into answer text and returns them with the text that is left. recover()
 * cuts the text at each opening marker and hands the pieces to parseBlock(), which reads one
 * function name and its parameters or yields nothing. A separate pass over the whole text then
 * removes the closed blocks. No state is kept between calls apart from the compiled patterns.
 */
#include "ai/engine/EmbeddedToolCallParser.h"

#include <map>

#include <nlohmann/json.hpp>

#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

constexpr std::string_view functionMarker = "<function=";
constexpr std::string_view blockMarker = "<tool_call>";

// A raw parameter value: JSON when it reads as a JSON value (fragments included), else the text.
Json parameterValue(const std::string& raw) {
    // With this, 5 becomes a number and true a boolean, while plain words or an empty value fail
    // to parse and stay strings.
    try {
        return json::parse(raw);
    } catch (const std::exception&) {
        return Json(raw);
    }
}

// Only the first function marker in a block counts. Without a closing '>' or with a blank name
// there is no call; bad or missing parameters still give one, with "{}" as arguments.
std::optional<AIEngineToolCall> parseBlock(std::string_view block, size_t callIndex, std::string_view idPrefix) {
    const size_t function = block.find(functionMarker);
    if (function == std::string_view::npos) return std::nullopt;
    const size_t nameStart = function + functionMarker.size();
    const size_t close = block.find('>', nameStart);
    if (close == std::string_view::npos) return std::nullopt;
    std::string name = unicode::trimmed(block.substr(nameStart, close - nameStart));
    if (name.empty()) return std::nullopt;

    std::map<std::string, Json> arguments;
    try {
        static const Regex parameter("<parameter=([^>]+)>([\\s\\S]*?)</parameter>");
        for (const RegexMatch& match : parameter.findAll(block)) {
            auto key = match.group(1);
            auto value = match.group(2);
            if (!key || !value) continue;
            // A repeated parameter name overwrites the earlier value, so the last one wins.
            arguments[unicode::trimmed(*key)] = parameterValue(unicode::trimmed(*value));
        }
    } catch (const RegexError&) {
        arguments.clear();
    }
    std::string argumentsText = "{}";
    try {
        Json object = Json::object();
        for (auto& [key, value] : arguments) object[key] = std::move(value);
        argumentsText = json::write(object);
    } catch (const std::exception&) {
        argumentsText = "{}";
    }
    return AIEngineToolCall{std::string(idPrefix) + "-" + std::to_string(callIndex + 1), std::move(name),
                            std::move(argumentsText)};
}

}  // namespace

namespace EmbeddedToolCallParser {

bool containsEmbeddedCall(std::string_view text) { return text.find(functionMarker) != std::string_view::npos; }

std::optional<EmbeddedToolCallRecovery> recover(std::string_view text, std::string_view idPrefix) {
    if (!containsEmbeddedCall(text)) return std::nullopt;
    EmbeddedToolCallRecovery recovery;
    // The part before the first marker is no block; each later part runs to the next marker.
    size_t at = text.find(blockMarker);
    while (at != std::string_view::npos) {
        const size_t start = at + blockMarker.size();
        const size_t next = text.find(blockMarker, start);
        const std::string_view block = text.substr(
            start, next == std::string_view::npos ? std::string_view::npos : next - start);
        // The index is the number of calls read so far, so a skipped block uses up no number and
        // the identifiers stay consecutive.
        if (auto call = parseBlock(block, recovery.calls.size(), idPrefix)) recovery.calls.push_back(std::move(*call));
        at = next;
    }
    if (recovery.calls.empty()) return std::nullopt;
    try {
        // Needs the closing tag, unlike the loop above: an unclosed last block can yield a call
        // while its text stays in the content. The lazy match ends at the first closing tag, which
        // keeps prose between two blocks.
        static const Regex completeBlock("<tool_call>[\\s\\S]*?</tool_call>");
        recovery.remainingContent = unicode::trimmed(completeBlock.replaceAll(text, ""));
    } catch (const RegexError&) {
        recovery.remainingContent = unicode::trimmed(text);
    }
    return recovery;
}

}  // namespace EmbeddedToolCallParser

}  // namespace qarn
