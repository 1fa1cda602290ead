#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/AgentAPIMethod.h"
#include "agent/protocol/AgentAuditEntry.h"
#include "agent/protocol/AgentClient.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/protocol/AgentRPCResponse.h"
#include "agent/server/AgentCommandExecuting.h"
#include "agent/server/AgentConnectionSession.h"
#include "agent/server/AgentSocketServer.h"
#include "agent/server/AgentWriteGate.h"
#include "platform/CancellationToken.h"
#include "platform/Date.h"

namespace qarn {

class AgentAPIAuthStore;
class AgentAPIAuditLog;

// Turns one request line into one response line on the main thread: parse, authenticate, check
// the client as it stands now (enabled, token still current, scope, destructive permission), pass
// writes through the write gate, run the method on the executor current at that moment, audit,
// render. The host owns it and wires what it has; anything left unset is skipped as "not configured".
class AgentRequestPipeline : public std::enable_shared_from_this<AgentRequestPipeline> {
public:
    using Reply = std::function<void(std::optional<std::string>)>;

    static std::shared_ptr<AgentRequestPipeline> create() {
        return std::shared_ptr<AgentRequestPipeline>(new AgentRequestPipeline);
    }

    std::shared_ptr<AgentAPIAuthStore> auth;
    std::shared_ptr<AgentAPIAuditLog> audit;
    // The executor of the project open now; none refuses every method.
    std::function<std::shared_ptr<AgentCommandExecuting>()> executor;
    // After a successful project switch: rebuild the executor over the newly opened project.
    std::function<void()> rebindProjectBinding;
    std::function<Date()> clock = [] { return Date::now(); };
    // Revision hooks of the host: client activity was recorded; an audit entry was appended.
    std::function<void()> clientsChanged;
    std::function<void()> auditChanged;
    AgentWriteGate writeGate;

    // Main thread. `reply` gets the response line (without line feed), or none when the agent
    // interface has been switched off, which closes the connection.
    void handleRequestLine(std::string_view line, const std::shared_ptr<AgentConnectionSession>& session, Reply reply);

    // A request line as read, before any check: a pure function of the text, so the socket's
    // threads decode lines and the main thread only checks and runs them.
    struct DecodedLine {
        std::optional<AgentRPCRequest> request;  // none: not a JSON-RPC request object
        std::optional<AgentJSONValue> peekedID;
    };
    static DecodedLine decodeLine(std::string_view line);
    // Main thread: handleRequestLine for a line decoded already.
    void handleDecodedLine(DecodedLine decoded, const std::shared_ptr<AgentConnectionSession>& session, Reply reply);

    // The socket server's handler: hands each line to the main loop, holding the pipeline weakly.
    AgentSocketServer::LineHandler lineHandler();

    // The "id" member of the line when it is a number or a string.
    static std::optional<AgentJSONValue> peekID(std::string_view line);

    // The host is quitting: every request line from now on is refused with app_state, unrun.
    void beginQuit();
    // Answers every request still under way (running, or waiting at the write gate) with
    // app_state and cancels its work: a write that waits never runs, and a method that suspended
    // stops. What such a method completes with later is not sent. Main thread.
    void cancelRequestsUnderWay();

    // Whether a write holding the gate may be changing the document now. An export holds the gate
    // so that the document it renders stays as it was asked, but changes nothing in it: a save
    // need not wait for it.
    bool isChangingDocument() const { return documentWriter_.has_value(); }

    static constexpr const char* quittingMessage = "Qarn is quitting; the request was not run.";
    static constexpr const char* cancelledMessage = "Qarn is quitting; the request was cancelled before it finished.";
    // A request whose connection closed before it began (a write waiting behind another, as behind
    // a long export) is not run: its client, having stopped waiting, would send it again.
    static constexpr const char* clientGoneMessage = "The client had gone before the request began; it was not run.";

private:
    AgentRequestPipeline() = default;

    struct Call;
    void handleAuthenticate(const std::optional<AgentJSONValue>& params, const std::optional<AgentJSONValue>& id,
                            AgentConnectionSession& session, const Reply& reply);
    void run(const std::shared_ptr<Call>& call);
    void finish(const std::shared_ptr<Call>& call, AgentCommandExecuting& executor,
                AgentCommandExecuting::Result result);
    // Ends `call` unrun when its client has gone; false when the client still waits.
    bool endIfClientHasGone(const std::shared_ptr<Call>& call, AgentCommandExecuting& used);
    // The log line of a request that ended with nobody to hear it.
    static void sayUnheardEnding(const Call& call, const std::string& outcome);
    void recordAudit(const Call& call, AgentAuditOutcome outcome, std::optional<int64_t> errorCode,
                     std::optional<std::string> object);
    static std::string render(const AgentRPCResponse& response);

    bool quitting_ = false;
    // The write holding the gate, unless it leaves the document alone.
    std::optional<AgentAPIMethod> documentWriter_;
    // Requests handed to `run` and not answered when last looked at.
    std::vector<std::weak_ptr<Call>> underWay_;
};

}  // namespace qarn
