#pragma once
#include <cstdint>

namespace qarn {

// The credentials of the process at the other end of an agent connection.
struct AgentPeer {
    uint32_t uid = 0;
    uint32_t gid = 0;
    friend bool operator==(const AgentPeer&, const AgentPeer&) = default;
};

}  // namespace qarn
