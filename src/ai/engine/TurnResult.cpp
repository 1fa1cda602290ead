/*
 * Maps turn terminations to and from their names, and cuts a history back to the part to resend
 * after a broken connection.
 */
#include "ai/engine/TurnResult.h"

#include <array>

namespace qarn {
namespace {
// In the order of the enum, whose value is the index in both directions.
constexpr std::array<const char*, 4> terminationNames{"no_tool_call", "aborted", "circuit_broken",
                                                      "unrecoverable_error"};
}

const char* toString(TurnTermination termination) { return terminationNames[static_cast<size_t>(termination)]; }

std::optional<TurnTermination> turnTerminationFromString(std::string_view text) {
    for (size_t i = 0; i < terminationNames.size(); ++i)
        if (text == terminationNames[i]) return static_cast<TurnTermination>(i);
    return std::nullopt;
}

std::vector<AIEngineMessage> AICommittedToolResultAnchor::anchorPrefix(
    const std::vector<AIEngineMessage>& messages) const {
    size_t last = messages.size();
    for (size_t i = messages.size(); i-- > 0;)
        if (messages[i].role == "tool") {
            last = i;
            break;
        }
    // Without a tool message, or with one at the very end, the list comes back unchanged.
    // Otherwise user, assistant, tool, assistant, user loses its second assistant message.
    if (last == messages.size() || last + 1 == messages.size()) return messages;
    std::vector<AIEngineMessage> out(messages.begin(), messages.begin() + static_cast<std::ptrdiff_t>(last + 1));
    for (size_t i = last + 1; i < messages.size(); ++i)
        if (messages[i].role == "user") out.push_back(messages[i]);
    return out;
}

}  // namespace qarn
