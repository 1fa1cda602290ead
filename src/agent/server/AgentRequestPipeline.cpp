/*
 * Carries a request line from the connection's thread to its reply. `lineHandler` parses the line
 * there and posts it to the main thread, where `handleDecodedLine` checks it and wraps an accepted
 * request in a `Call` for `run`. Reads start at once; writes queue at `writeGate` and look up the
 * executor again when their turn comes. A call ends in `finish` or in `cancelRequestsUnderWay`,
 * and its `answered` flag lets the first of them win. A session must authenticate before other
 * methods, and with an auth store its rights are looked up anew for each request.
 */
#include "agent/server/AgentRequestPipeline.h"

#include <cmath>
#include <utility>

#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "agent/protocol/AgentJSONEncoding.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/server/AgentAPIAuditLog.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "foundation/Logger.h"
#include "platform/MainLoop.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// The comparison is strict: one session authenticating at 0, 30, 60 and 61 s has its activity
// stored at 0 and at 61.
constexpr double agentActivityThrottleSeconds = 60;

AgentRPCErrorObject agentPlainError(AgentAPIErrorCode code, std::string message) {
    return AgentRPCErrorObject(rawValue(code), std::move(message));
}

// Releases the write gate once, also when the executor drops its completion without calling it,
// and with it the note of the write that may be changing the document.
struct AgentWriteHold {
    AgentWriteHold(AgentWriteGate& gate, std::optional<AgentAPIMethod>& documentWriter)
        : gate(&gate), documentWriter(&documentWriter) {}
    // Not copyable, because each copy would release the gate in its own destructor; the holders
    // share one through a pointer.
    AgentWriteHold(const AgentWriteHold&) = delete;
    AgentWriteHold& operator=(const AgentWriteHold&) = delete;
    AgentWriteGate* gate;
    std::optional<AgentAPIMethod>* documentWriter;
    bool released = false;
    void release() {
        if (released) return;
        // Set first, so a call that comes back here during the release does nothing.
        released = true;
        // Cleared before the gate opens: if the release starts the next write directly, that
        // write's own note must not be wiped.
        documentWriter->reset();
        gate->release();
    }
    ~AgentWriteHold() { release(); }
};

}  // namespace

// One request from acceptance to answer. The executor's completion and the queue at the gate keep
// it alive, while `underWay_` holds it weakly, so a dropped completion also lets go of the call
// and its reply.
struct AgentRequestPipeline::Call {
    std::chrono::steady_clock::time_point start;
    std::optional<AgentJSONValue> id;
    std::string methodText;
    AgentAPIMethod method{};
    std::optional<AgentJSONValue> params;
    AgentClient client;
    Reply reply;
    // Checked by both answer functions, so the reply is used once even when the host's
    // cancellation and the executor's completion both arrive.
    bool answered = false;
    // Cancelled when the host gives up on the request.
    CancellationToken cancellation;
    // The session's: cancelled once the connection that asked has closed.
    CancellationToken clientGone;
    // While the request waits at the write gate: says in the log that it will not run should its
    // client go meanwhile.
    CancellationToken::Registration waitingNote;

    AgentRequestCancellation ending() const { return {cancellation, clientGone}; }

    void answer(const AgentRPCResponse& response) {
        if (answered) return;
        answered = true;
        reply(render(response));
    }
    void answerLine(std::string line) {
        if (answered) return;
        answered = true;
        reply(std::move(line));
    }
};

// A response that cannot be encoded is replaced by a prepared line, so the client still gets an
// answer.
std::string AgentRequestPipeline::render(const AgentRPCResponse& response) {
    try {
        return response.encodedLine();
    } catch (const std::exception&) {
        return AgentSocketServer::encodingFailedLine();
    }
}

// Accepts an id that is a number or a string; null, a boolean, an array or an object gives
// nothing, as does text that does not parse.
std::optional<AgentJSONValue> AgentRequestPipeline::peekID(std::string_view line) {
    try {
        const AgentJSONValue value = AgentJSONValue::decode(line);
        const AgentJSONValue* id = value["id"];
        if (id && (id->kind() == AgentJSONValue::Kind::number || id->kind() == AgentJSONValue::Kind::string))
            return *id;
    } catch (const std::exception&) {}
    return std::nullopt;
}

AgentSocketServer::LineHandler AgentRequestPipeline::lineHandler() {
    // Weak, so a server that keeps this handler does not keep the pipeline alive. It is locked on
    // the main thread, inside the posted task.
    std::weak_ptr<AgentRequestPipeline> weak = shared_from_this();
    return [weak](std::string line, std::shared_ptr<AgentConnectionSession> session, AgentPeer,
                  AgentSocketServer::Reply reply) {
        // Decoded here, on the connection's thread, to keep the main thread's share of a request small.
        // A refused post drops the reply uncalled, which ends the connection.
        MainLoop::post(
            [weak, decoded = decodeLine(line), session = std::move(session), reply = std::move(reply)]() mutable {
                auto self = weak.lock();
                if (!self) {
                    // The pipeline has gone: no line is sent, and the empty reply ends the
                    // connection.
                    reply(std::nullopt);
                    return;
                }
                self->handleDecodedLine(std::move(decoded), session, std::move(reply));
            });
    };
}

AgentRequestPipeline::DecodedLine AgentRequestPipeline::decodeLine(std::string_view line) {
    // One parse serves both the id peek and the request decode.
    DecodedLine decoded;
    try {
        const AgentJSONValue value = AgentJSONValue::decode(line);
        if (const AgentJSONValue* id = value["id"];
            id && (id->kind() == AgentJSONValue::Kind::number || id->kind() == AgentJSONValue::Kind::string))
            decoded.peekedID = *id;
        decoded.request = AgentRPCRequest::fromJSONValue(value);
    } catch (const std::exception&) {
        // Text that is not JSON and JSON that is not a request end alike, without a request, and
        // `handleDecodedLine` answers both with a parse error.
        decoded.request.reset();
    }
    return decoded;
}

// The same path without the post, for a caller that is already on the main thread.
void AgentRequestPipeline::handleRequestLine(std::string_view line,
                                             const std::shared_ptr<AgentConnectionSession>& session, Reply reply) {
    handleDecodedLine(decodeLine(line), session, std::move(reply));
}

void AgentRequestPipeline::handleDecodedLine(DecodedLine decoded,
                                             const std::shared_ptr<AgentConnectionSession>& session, Reply reply) {
    // The audited duration counts from here: it includes a wait at the write gate, but not the
    // decoding or the wait for the main thread.
    const auto start = std::chrono::steady_clock::now();
    // Switching access off ends every connection at its next line, whatever it authenticated as.
    if (auth && !auth->isEnabled()) {
        reply(std::nullopt);
        return;
    }

    if (!decoded.request) {
        reply(render(AgentRPCResponse::failure(
            std::nullopt, agentPlainError(AgentAPIErrorCode::parseError,
                                          "Parse error: request must be a single JSON-RPC 2.0 object."))));
        return;
    }
    AgentRPCRequest& request = *decoded.request;
    const std::optional<AgentJSONValue>& peeked = decoded.peekedID;
    if (request.jsonrpc != "2.0") {
        reply(render(AgentRPCResponse::failure(
            request.id,
            agentPlainError(AgentAPIErrorCode::invalidRequest, "Unsupported JSON-RPC version (expected \"2.0\")."))));
        return;
    }
    // The peeked id fills in when the decoded request carries none, so the client can still match
    // the answer to its question.
    const std::optional<AgentJSONValue> id = request.id ? request.id : peeked;

    // Stands before the authenticate branch, so a quitting host accepts no new sessions either.
    if (quitting_) {
        reply(render(AgentRPCResponse::failure(id, AgentAPIError::appState(quittingMessage).rpcObject())));
        return;
    }
    // Must come before the client check, since this is how a session gets its client. It builds no
    // `Call`, so it leaves no audit entry.
    if (request.method == "authenticate") {
        handleAuthenticate(request.params, id, *session, reply);
        return;
    }
    if (!session->client) {
        reply(
            render(AgentRPCResponse::failure(id, AgentAPIError::unauthorized("Authentication required.").rpcObject())));
        return;
    }

    auto call = std::make_shared<Call>();
    call->start = start;
    call->id = id;
    call->methodText = request.method;
    call->params = std::move(request.params);
    // A copy, so a later change to the session's client does not alter the rights of a call that
    // is already waiting or running.
    call->client = *session->client;
    call->reply = std::move(reply);
    // A client that has gone hears no answer, but has not cancelled: the method decides what it
    // leaves undone.
    call->clientGone = session->closed;

    if (auth) {
        // The client as it stands now: removal, a replaced token, a lifted token exemption, cut
        // scopes or a withdrawn destructive permission reach connections that are already open.
        std::optional<AgentClient> current = auth->client(call->client.id);
        bool revoked = !current;
        // A session opened with issue 3 of a token is revoked once the store reports issue 4 for
        // that client, though the client itself still exists.
        if (!revoked && session->authenticatedWithToken)
            revoked = auth->tokenGeneration(call->client.id) != session->tokenGeneration;
        // A session without a token lasts as long as the store demands none and still names the
        // same default client.
        if (!revoked && !session->authenticatedWithToken) {
            const std::optional<AgentClient> fallback = auth->requireToken() ? std::nullopt : auth->defaultClient();
            revoked = !fallback || fallback->id != call->client.id;
        }
        if (revoked) {
            // Later lines on this connection are told to authenticate until they do. The audit
            // entry can still name the client, because the call has its own copy.
            session->client.reset();
            recordAudit(*call, AgentAuditOutcome::denied, rawValue(AgentAPIErrorCode::unauthorized), std::nullopt);
            call->answer(
                AgentRPCResponse::failure(id, AgentAPIError::unauthorized("Invalid or revoked token.").rpcObject()));
            return;
        }
        call->client = *current;
        session->client = *current;
        // Unlike a revoked client, a disabled one stays in the session, so enabling it again takes
        // effect at its next line without a new authenticate.
        if (!current->isEnabled) {
            recordAudit(*call, AgentAuditOutcome::denied, rawValue(AgentAPIErrorCode::unauthorized), std::nullopt);
            call->answer(AgentRPCResponse::failure(
                id, AgentAPIError::unauthorized("Client is temporarily disabled.").rpcObject()));
            return;
        }
    }

    // Looked up after the client checks, so the audit entry for an unknown method names a client
    // that is still valid.
    const std::optional<AgentAPIMethod> method = agentAPIMethodFromString(call->methodText);
    if (!method) {
        recordAudit(*call, AgentAuditOutcome::denied, rawValue(AgentAPIErrorCode::methodNotFound), std::nullopt);
        call->answer(AgentRPCResponse::failure(
            id, agentPlainError(AgentAPIErrorCode::methodNotFound, "Method not found: '" + call->methodText + "'.")));
        return;
    }
    // `run` chooses between the direct path and the gate by this field, so it has to be set before
    // the call gets there.
    call->method = *method;
    const AgentAPIScope scope = requiredScope(*method);
    // Scope goes before the destructive permission: a client that lacks both is told about the
    // scope.
    if (!call->client.hasScope(scope)) {
        recordAudit(*call, AgentAuditOutcome::denied, rawValue(AgentAPIErrorCode::scopeDenied), std::nullopt);
        call->answer(AgentRPCResponse::failure(id, AgentAPIError::scopeDenied(scope).rpcObject()));
        return;
    }
    if (isDestructive(*method) && !call->client.allowsDestructive) {
        recordAudit(*call, AgentAuditOutcome::denied, rawValue(AgentAPIErrorCode::destructiveDenied), std::nullopt);
        call->answer(AgentRPCResponse::failure(id, AgentAPIError::destructiveDenied().rpcObject()));
        return;
    }
    run(call);
}

void AgentRequestPipeline::run(const std::shared_ptr<Call>& call) {
    auto notConfigured = [](const std::shared_ptr<Call>& c) {
        c->answer(
            AgentRPCResponse::failure(c->id, AgentAPIError::appState("Agent API is not configured.").rpcObject()));
    };
    // Checked before queueing, so a write does not wait its turn just to hear that nothing is
    // configured.
    std::shared_ptr<AgentCommandExecuting> current = executor ? executor() : nullptr;
    if (!current) {
        notConfigured(call);
        return;
    }
    auto self = shared_from_this();
    // Drops ended calls at each new request, which keeps the list from growing with the life of
    // the host.
    std::erase_if(underWay_, [](const std::weak_ptr<Call>& held) {
        const auto alive = held.lock();
        return !alive || alive->answered;
    });
    // Listed before the gate is asked for, so that `cancelRequestsUnderWay` also reaches a write
    // that is still queued.
    underWay_.push_back(call);
    if (!isWrite(call->method)) {
        if (endIfClientHasGone(call, *current)) return;
        try {
            // The completion holds the executor, so a read that suspends keeps the one it started
            // with, even if another is current by the time it ends.
            current->execute(call->method, call->params, call->client, call->ending(),
                             [self, call, current](AgentCommandExecuting::Result result) {
                                 self->finish(call, *current, std::move(result));
                             });
        } catch (...) {
            // If the method completed inline and threw afterwards, the call is already answered
            // and `finish` ignores this.
            finish(call, *current, std::current_exception());
        }
        return;
    }
    // The callback captures the finished text and not the call, so the client's token does not
    // keep the call alive.
    if (writeGate.isBusy())
        call->waitingNote = call->clientGone.onCancel(
            [line = "[AgentAPI] " + call->methodText +
                    " will not run: its client went while it waited behind another write."] { Logger::info(line); });
    // The executor is chosen once the gate is ours: a write queued behind a project switch acts on
    // the project that is open when it runs.
    writeGate.acquire([self, call, notConfigured] {
        // The write's turn has come, so "will not run" would no longer be true if the client left
        // from here on.
        call->waitingNote.remove();
        // Made before the first return, so each way out of this function opens the gate, at the
        // latest through the destructor.
        auto hold = std::make_shared<AgentWriteHold>(self->writeGate, self->documentWriter_);
        // Answered while it waited: the host gave up on it.
        if (call->answered) return;
        std::shared_ptr<AgentCommandExecuting> bound = self->executor ? self->executor() : nullptr;
        if (!bound) {
            hold->release();
            notConfigured(call);
            return;
        }
        if (self->endIfClientHasGone(call, *bound)) return;
        // Set last before the method runs, so a write that ended while it waited is never named as
        // the one changing the document.
        if (!leavesDocumentAlone(call->method)) self->documentWriter_ = call->method;
        try {
            // The completion shares `hold`, so a write that suspends keeps the gate closed until
            // it completes or its completion is dropped.
            bound->execute(call->method, call->params, call->client, call->ending(),
                           [self, call, bound, hold](AgentCommandExecuting::Result result) {
                               hold->release();
                               self->finish(call, *bound, std::move(result));
                           });
        } catch (...) {
            // Releasing twice is harmless here, so it does not matter whether the completion ran
            // before the exception.
            hold->release();
            self->finish(call, *bound, std::current_exception());
        }
    });
}

// True means the call has been answered and the caller must stop. It goes through `finish`, so the
// request is audited as failed although it did not run.
bool AgentRequestPipeline::endIfClientHasGone(const std::shared_ptr<Call>& call, AgentCommandExecuting& used) {
    if (!call->clientGone.isCancelled()) return false;
    finish(call, used, std::make_exception_ptr(AgentAPIError::appState(clientGoneMessage)));
    return true;
}

void AgentRequestPipeline::sayUnheardEnding(const Call& call, const std::string& outcome) {
    Logger::info("[AgentAPI] " + call.methodText + " ended after its client had gone, " + outcome);
}

void AgentRequestPipeline::finish(const std::shared_ptr<Call>& call, AgentCommandExecuting& used,
                                  AgentCommandExecuting::Result result) {
    // A result that comes after the host gave up is dropped here, before it could add a second
    // audit entry for the same request.
    if (call->answered) return;
    // Nobody hears this answer: the log tells what became of the request.
    const bool unheard = call->clientGone.isCancelled();
    if (auto* outcome = std::get_if<AgentCommandExecuting::Outcome>(&result)) {
        if (isWrite(call->method)) {
            // Raised on the executor that ran the method, which need not be the current one any
            // more. Failed writes do not reach this line.
            used.stateGeneration += 1;
            // Done before the answer goes out, so a client that reacts to it at once meets the new
            // binding.
            if (switchesProjectHost(call->method) && rebindProjectBinding) rebindProjectBinding();
        }
        if (unheard)
            sayUnheardEnding(*call,
                             "succeeding" + (outcome->auditObject ? ": " + *outcome->auditObject : std::string(".")));
        recordAudit(*call, AgentAuditOutcome::ok, std::nullopt, outcome->auditObject);
        // The ready text needs just the id wrapped around it, which saves encoding a large result
        // twice.
        if (outcome->encodedResult) call->answerLine(agentSuccessLine(call->id, *outcome->encodedResult));
        else call->answer(AgentRPCResponse::success(call->id, std::move(outcome->result)));
        return;
    }
    AgentRPCErrorObject error;
    // Rethrown to sort it by type. An agent error keeps its own code and so must be caught first;
    // everything else is reported as an internal error.
    try {
        std::rethrow_exception(std::get<std::exception_ptr>(result));
    } catch (const AgentAPIError& agentError) {
        error = agentError.rpcObject();
    } catch (const std::exception& other) {
        error = agentPlainError(AgentAPIErrorCode::internalError, "Internal error: " + describeError(other));
    } catch (...) {
        error = agentPlainError(AgentAPIErrorCode::internalError, "Internal error: unknown error");
    }
    if (unheard) sayUnheardEnding(*call, "failing: " + error.message);
    // The code is read before the next line moves the error into the response.
    recordAudit(*call, AgentAuditOutcome::failed, error.code, std::nullopt);
    call->answer(AgentRPCResponse::failure(call->id, std::move(error)));
}

// Turns away new requests and leaves accepted ones running; `cancelRequestsUnderWay` ends those.
void AgentRequestPipeline::beginQuit() { quitting_ = true; }

void AgentRequestPipeline::cancelRequestsUnderWay() {
    // The list is emptied first, so a callback that runs during the loop cannot change what is
    // being walked.
    std::vector<std::weak_ptr<Call>> calls = std::exchange(underWay_, {});
    for (const std::weak_ptr<Call>& held : calls) {
        const auto call = held.lock();
        if (!call || call->answered) continue;
        const AgentAPIError error = AgentAPIError::appState(cancelledMessage);
        if (call->clientGone.isCancelled()) sayUnheardEnding(*call, "failing: " + error.message());
        recordAudit(*call, AgentAuditOutcome::failed, rawValue(error.code()), std::nullopt);
        call->answer(AgentRPCResponse::failure(call->id, error.rpcObject()));
        // Cancelled after the answer: a method may complete while being cancelled, and `finish`
        // must then find the call answered already.
        call->cancellation.cancel();
    }
}

void AgentRequestPipeline::handleAuthenticate(const std::optional<AgentJSONValue>& params,
                                              const std::optional<AgentJSONValue>& id, AgentConnectionSession& session,
                                              const Reply& reply) {
    // Missing params, a missing token and one that is not a string all leave this empty, and the
    // store decides whether that is enough.
    std::string token;
    if (params) {
        if (const AgentJSONValue* member = (*params)["token"])
            if (auto text = member->stringValue()) token = std::move(*text);
    }
    std::optional<AgentClient> client = auth ? auth->authenticate(token) : std::nullopt;
    // A failed attempt returns before the session is touched, so a client from an earlier success
    // stays in place.
    if (!client) {
        reply(render(
            AgentRPCResponse::failure(id, AgentAPIError::unauthorized("Invalid or revoked token.").rpcObject())));
        return;
    }
    session.client = *client;
    // A token made of blanks counts as none, so the later check in `handleDecodedLine` applies the
    // rule for the default client.
    session.authenticatedWithToken = !unicode::trimmed(token).empty();
    session.tokenGeneration = auth->tokenGeneration(client->id);
    session.markAuthenticated();
    const Date now = clock();
    if (!session.lastActivityPersistedAt ||
        now.timeIntervalSinceReferenceDate() - session.lastActivityPersistedAt->timeIntervalSinceReferenceDate() >
            agentActivityThrottleSeconds) {
        session.lastActivityPersistedAt = now;
        auth->recordActivity(client->id, now);
        if (clientsChanged) clientsChanged();
    }
    std::vector<std::string> scopeNames;
    for (AgentAPIScope scope : client->scopes) scopeNames.emplace_back(protocolName(scope));
    AgentJSONValue result = AgentJSONValue::object({
        {"ok", AgentJSONValue::bool_(true)},
        {"client_id", AgentJSONValue::string(client->id)},
        {"client_name", AgentJSONValue::string(client->name)},
        {"scopes", AgentJSONValue::strings(scopeNames)},
        {"destructive_enabled", AgentJSONValue::bool_(client->allowsDestructive)},
        {"api", AgentJSONValue::string(std::string(AgentAPIProtocolInfo::identifier))},
    });
    reply(render(AgentRPCResponse::success(id, std::move(result))));
}

void AgentRequestPipeline::recordAudit(const Call& call, AgentAuditOutcome outcome, std::optional<int64_t> errorCode,
                                       std::optional<std::string> object) {
    // Without a log there is no entry and no change notice either.
    if (!audit) return;
    AgentAuditEntry entry;
    entry.id = UUID::random();
    entry.at = clock();
    entry.clientID = call.client.id;
    entry.clientName = call.client.name;
    entry.method = call.methodText;
    entry.object = std::move(object);
    entry.outcome = outcome;
    entry.errorCode = errorCode;
    // The steady clock keeps the duration right when the wall clock is set; `at` above comes from
    // `clock`. Rounding is to the nearest millisecond: 1.6 becomes 2 and 0.4 becomes 0.
    const double milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - call.start).count();
    entry.durationMilliseconds = static_cast<int64_t>(std::llround(milliseconds));
    audit->append(std::move(entry));
    if (auditChanged) auditChanged();
}

}  // namespace qarn
