#pragma once
// Proves a client configuration the way the client will use it: starts qarn-mcp with the socket
// and token file, speaks MCP to it, lists the tools and calls query_state.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/CancellationToken.h"
#include "platform/Error.h"

namespace qarn {

struct AgentSetupSelfCheckResult {
    std::int64_t toolCount = 0;
    std::optional<std::string> serverName;
    std::optional<std::string> serverVersion;
    bool operator==(const AgentSetupSelfCheckResult&) const = default;
};

class AgentSetupSelfCheckFailure : public Error {
public:
    enum class Case {
        binaryMissing,
        launchFailed,
        timedOut,
        handshakeFailed,
        toolCountMismatch,
        processExited,
        unauthorized,
        connectionFailed,
        callFailed
    };
    static AgentSetupSelfCheckFailure binaryMissing(std::string path);
    static AgentSetupSelfCheckFailure launchFailed(std::string detail);
    static AgentSetupSelfCheckFailure timedOut(std::string stage);
    static AgentSetupSelfCheckFailure handshakeFailed(std::string detail);
    static AgentSetupSelfCheckFailure toolCountMismatch(std::int64_t expected, std::int64_t actual);
    static AgentSetupSelfCheckFailure processExited(std::int32_t status, std::string detail);
    static AgentSetupSelfCheckFailure unauthorized(std::string detail);
    static AgentSetupSelfCheckFailure connectionFailed(std::string detail);
    static AgentSetupSelfCheckFailure callFailed(std::string detail);

    Case kind() const { return kind_; }
    const std::string& detail() const { return detail_; }
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }
    std::string describe() const override;
    bool operator==(const AgentSetupSelfCheckFailure& other) const {
        return kind_ == other.kind_ && detail_ == other.detail_ && expected_ == other.expected_ &&
               actual_ == other.actual_;
    }

private:
    AgentSetupSelfCheckFailure(Case kind, std::string detail, std::string message, std::int64_t expected = 0,
                               std::int64_t actual = 0);
    Case kind_;
    std::string detail_;
    std::int64_t expected_;
    std::int64_t actual_;
};

struct AgentSetupSelfCheck {
    // Blocks until the exchange is over; `timeout` bounds each single answer. Throws
    // AgentSetupSelfCheckFailure. The child is always ended before this returns; a cancellation
    // ends it at once.
    static AgentSetupSelfCheckResult run(const std::string& binaryPath, const std::string& socketPath,
                                         const std::string& tokenFilePath, std::int64_t expectedToolCount,
                                         double timeout, std::optional<CancellationToken> cancellation = std::nullopt);
};

}  // namespace qarn
