#pragma once
#include <cstdint>
#include <mutex>
#include <optional>

#include "agent/protocol/AgentClient.h"
#include "platform/CancellationToken.h"
#include "platform/Date.h"

namespace qarn {

// What one agent connection knows about the client it authenticated as. Shared by the
// connection's thread, which reads `isAuthenticated` and cancels `closed`, and the request pipeline
// on the main thread, which alone touches every other member.
class AgentConnectionSession {
public:
    // The client record as of the last successful authenticate.
    std::optional<AgentClient> client;
    std::optional<Date> lastActivityPersistedAt;
    // How the session authenticated, so that later access changes can reach it: by a token (and
    // which issue of that client's token), or by the default client without one.
    bool authenticatedWithToken = false;
    uint64_t tokenGeneration = 0;
    // Cancelled once the connection has closed (not only the client's sending side) while a request
    // of it was under way.
    CancellationToken closed;

    bool isAuthenticated() const {
        std::lock_guard<std::mutex> lock(stateLock_);
        return isAuthenticated_;
    }
    // Never set back: once authenticated, the connection has no idle time-out.
    void markAuthenticated() {
        std::lock_guard<std::mutex> lock(stateLock_);
        isAuthenticated_ = true;
    }

private:
    mutable std::mutex stateLock_;
    bool isAuthenticated_ = false;
};

}  // namespace qarn
