#pragma once
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "agent/protocol/AgentAPIMethod.h"
#include "agent/protocol/AgentClient.h"
#include "agent/protocol/AgentJSONValue.h"
#include "platform/CancellationToken.h"

namespace qarn {

// What ends a request before its end. The host gives up on it (its quit): a method stops whatever
// it is doing. Its client has gone (the connection closed, as a client does whose own time-out
// passed): nobody hears the answer, but the client has not cancelled, so a method stops only what
// it has not begun; an export that has begun rendering runs to its end and places its files.
struct AgentRequestCancellation {
    AgentRequestCancellation() = default;
    // A caller without a connection (a test, a tool of the host's own): only the host gives up.
    AgentRequestCancellation(CancellationToken hostGivesUp)  // NOLINT(google-explicit-constructor)
        : cancellation(std::move(hostGivesUp)) {}
    AgentRequestCancellation(CancellationToken hostGivesUp, CancellationToken clientGone)
        : cancellation(std::move(hostGivesUp)), clientGone(std::move(clientGone)) {}

    CancellationToken cancellation;
    CancellationToken clientGone;
};

// What the request pipeline needs of the command executor; the executor of the agent methods
// implements it. Main thread only.
class AgentCommandExecuting {
public:
    // A method's result and what its audit entry records as the object it touched.
    struct Outcome {
        AgentJSONValue result;
        std::optional<std::string> auditObject;
        // The result already encoded (compact), when the executor keeps it so; the pipeline then
        // sends this text instead of encoding the result again.
        std::shared_ptr<const std::string> encodedResult{};
    };
    // The outcome, or the exception the method threw (an AgentAPIError for agent errors).
    using Result = std::variant<Outcome, std::exception_ptr>;
    using Completion = std::function<void(Result)>;

    virtual ~AgentCommandExecuting() = default;

    // Performs one method for `client`; calls `completion` exactly once on the main thread, inline
    // for a method that finishes at once, later for one that suspends. A method that suspends
    // leaves the document whole while it waits, and stops its work as `cancellation` says (what it
    // completes with once the host gave up on it is not sent).
    virtual void execute(AgentAPIMethod method, const std::optional<AgentJSONValue>& params, const AgentClient& client,
                         const AgentRequestCancellation& cancellation, Completion completion) = 0;

    // Raised by the pipeline after every write that succeeded; reported to agents.
    int64_t stateGeneration = 0;
};

}  // namespace qarn
