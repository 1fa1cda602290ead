#pragma once
// The chat page's side of the bridge: the protocol version and the command names the page may
// send. The shell checks every incoming name against this set before it routes the command.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>

namespace qarn {

struct ChatWebWire {
    ChatWebWire() = delete;

    static constexpr int64_t protocolVersion = 1;
    // The 35 command names, built once.
    static const std::set<std::string, std::less<>>& productCommands();
    // Exact: case-sensitive, no trimming.
    static bool isKnown(std::string_view command);
};

}  // namespace qarn
