/*
 * Takes a line through decoding, request checks and dispatch by method, with each stage answering
 * its own failures. A tool call goes on through name lookup and argument checks to the transport,
 * and whatever comes back, returned or thrown, is shaped into a tool result. Problems found before
 * the transport is reached become JSON-RPC errors instead. Between lines the server keeps two
 * flags, one for a seen `initialize` and one for a requested exit, and neither is ever cleared.
 */
#include "agent/mcp/MCPServer.h"

#include <algorithm>
#include <exception>

#include "agent/client/AgentCLIError.h"
#include "agent/mcp/MCPToolCatalog.h"
#include "agent/protocol/AgentAPIErrorCode.h"
#include "agent/protocol/AgentRPCRequest.h"

namespace qarn {

namespace mcpserver_detail {

// White space and line breaks at both ends, as the message framing sees them.
std::string_view trimBlank(std::string_view text) {
    // The result is a view into the caller's text, not a copy. For "  {}\n" first is 2 and last is
    // 3, which gives the two characters "{}"; all-blank text gives an empty view.
    constexpr std::string_view blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Used for the readable text of tool results, where a value that cannot be printed should not cost
// the whole reply.
std::string prettyOrBraces(const AgentJSONValue& value) {
    try {
        return value.encodedString(true);
    } catch (...) {
        return "{}";
    }
}

// Tool results carry their text as a list of typed items; this makes a list with a single text
// item.
AgentJSONValue textContent(std::string text) {
    return AgentJSONValue::array({AgentJSONValue::object(
        {{"type", AgentJSONValue::string("text")}, {"text", AgentJSONValue::string(std::move(text))}})});
}

}  // namespace mcpserver_detail

// The transport must not be null, because tools/call dereferences it. The logger may be empty,
// which turns logging off.
MCPServer::MCPServer(std::shared_ptr<MCPAgentTransport> transport, MCPServerInfo serverInfo, Logger logger)
    : transport_(std::move(transport)), serverInfo_(std::move(serverInfo)), logger_(std::move(logger)) {}

void MCPServer::log(const std::string& text) const {
    if (logger_) logger_(text);
}

std::optional<std::string> MCPServer::handle(std::string_view rawLine) {
    try {
        // `line` points into the caller's buffer, which has to stay alive until this call returns.
        const std::string_view line = mcpserver_detail::trimBlank(rawLine);
        if (line.empty()) return std::nullopt;
        // Only error replies need the identifier read ahead, so a well-formed line is parsed once.
        const auto preread = [line] { return MCPResponseBuilder::peekID(line); };

        AgentJSONValue message;
        bool isObject = false;
        try {
            message = AgentJSONValue::decode(line);
            // Valid JSON of another kind is refused too. A batch such as [{"id":1}] gets the parse
            // error, and without an id, since the id search stops at an outer array.
            isObject = message.kind() == AgentJSONValue::Kind::object;
        } catch (const std::exception&) {
            isObject = false;
        }
        if (!isObject) {
            log("parse error");
            return MCPResponseBuilder::failure(preread(), -32700,
                                               "Parse error: message must be a single JSON-RPC 2.0 object.");
        }

        AgentRPCRequest request;
        try {
            request = AgentRPCRequest::fromJSONValue(message);
        } catch (const std::exception&) {
            return MCPResponseBuilder::failure(preread(), -32600,
                                               "Invalid request: 'jsonrpc' and 'method' are required.");
        }
        // Tested before the notification branch, so a message with the wrong version is answered
        // even when it has no id.
        if (request.jsonrpc != "2.0") {
            return MCPResponseBuilder::failure(request.id ? request.id : preread(), -32600,
                                               "Unsupported JSON-RPC version (expected \"2.0\").");
        }

        // A message without an id is a notification and gets no reply, whatever its method. A
        // tools/call sent this way is logged and not run.
        if (!request.id) {
            if (request.method == MCPMethod::exit) {
                // Sets the flag and nothing more; the owner of the read loop has to ask
                // shouldExit(). An "exit" that carries an id does not get here and is answered as
                // an unknown method.
                shouldExit_ = true;
            } else if (request.method == MCPMethod::initialized) {
                log("initialized");
            } else if (request.method == MCPMethod::cancelled) {
                log("cancelled");
            } else {
                log("notification " + request.method);
            }
            return std::nullopt;
        }

        const AgentJSONValue& id = *request.id;
        if (request.method == MCPMethod::initialize) return handleInitialize(id, request.params);
        if (request.method == MCPMethod::toolsList)
            return MCPResponseBuilder::success(id, MCPToolCatalog::toolsListPayload());
        if (request.method == MCPMethod::toolsCall) return handleToolsCall(id, request.params);
        // Both get an empty result object. A shutdown request does not set the exit flag; that
        // takes the exit notification.
        if (request.method == MCPMethod::ping || request.method == MCPMethod::shutdown)
            return MCPResponseBuilder::success(id, AgentJSONValue::object(AgentJSONValue::Object{}));
        return MCPResponseBuilder::failure(id, -32601, "Method not found: '" + request.method + "'.");
    } catch (...) {
        return std::string(MCPResponseBuilder::fallbackLine);
    }
}

// Never refuses a client: a missing, non-string or unsupported version leads to the fallback
// version, and the reply names the one in use.
std::string MCPServer::handleInitialize(const AgentJSONValue& id, const std::optional<AgentJSONValue>& params) {
    // Just recorded for the accessor; the dispatch in `handle` does not depend on it.
    didInitialize_ = true;
    std::string requested;
    std::string clientName = "?";
    if (params) {
        if (const AgentJSONValue* version = (*params)["protocolVersion"]) {
            if (auto text = version->stringValue()) requested = std::string(mcpserver_detail::trimBlank(*text));
        }
        if (const AgentJSONValue* client = (*params)["clientInfo"]) {
            if (const AgentJSONValue* name = (*client)["name"]) {
                if (auto text = name->stringValue()) clientName = *text;
            }
        }
    }
    std::string chosen(MCPProtocolInfo::fallbackProtocolVersion);
    std::optional<std::string> notice;
    // An unsupported request, say "abc", leaves `chosen` at the fallback and adds a notice to the
    // instructions. With no version requested there is nothing to report.
    if (!requested.empty()) {
        const auto& supported = MCPProtocolInfo::supportedProtocolVersions;
        if (std::find(supported.begin(), supported.end(), requested) != supported.end()) {
            chosen = requested;
        } else {
            notice = "Client protocol version '" + requested + "' is not supported by " +
                     std::string(MCPProtocolInfo::serverName) + "; continuing with '" + chosen + "'.";
        }
    }
    std::string logLine = "initialize client=" + clientName + " protocol=" + chosen;
    if (!requested.empty() && requested != chosen) logLine += " (requested " + requested + ")";
    log(logLine);

    AgentJSONValue::Object result;
    result.emplace("protocolVersion", AgentJSONValue::string(chosen));
    // Clients are told not to expect list-change notices; `handle` can only return replies, so it
    // has no way to send one.
    result.emplace(
        "capabilities",
        AgentJSONValue::object({{"tools", AgentJSONValue::object({{"listChanged", AgentJSONValue::bool_(false)}})}}));
    result.emplace("serverInfo", AgentJSONValue::object({{"name", AgentJSONValue::string(serverInfo_.name)},
                                                         {"version", AgentJSONValue::string(serverInfo_.version)}}));
    std::string instructions;
    if (serverInfo_.instructions) instructions = *serverInfo_.instructions;
    // Server text "A" and notice "N" give "A\nN"; with no server text the notice stands alone. If
    // both are absent, the member is left out below.
    if (notice)
        instructions = instructions.empty() && !serverInfo_.instructions ? *notice : instructions + "\n" + *notice;
    if (!instructions.empty()) result.emplace("instructions", AgentJSONValue::string(instructions));
    return MCPResponseBuilder::success(id, AgentJSONValue::object(std::move(result)));
}

std::optional<std::string> MCPServer::validateArguments(const std::optional<AgentJSONValue>& arguments,
                                                        const MCPToolDefinition& tool) {
    // Tools without required arguments accept absent or null arguments.
    if (tool.requiredArguments.empty()) return std::nullopt;
    if (arguments && arguments->objectValue()) {
        for (const std::string& name : tool.requiredArguments) {
            const AgentJSONValue* value = (*arguments)[name];
            // An explicit null counts as missing. Only presence is tested here, not the type of
            // the value, and the first gap in the tool's own order is the one reported.
            if (!value || value->isNull())
                return "Missing required argument '" + name + "' for tool '" + tool.name + "'.";
        }
        return std::nullopt;
    }
    // Reached when the arguments are absent or not an object; lists every required name, such as
    // "track, clip".
    std::string names;
    for (const std::string& name : tool.requiredArguments) names += (names.empty() ? "" : ", ") + name;
    return "Tool '" + tool.name + "' requires arguments: " + names + ".";
}

std::string MCPServer::handleToolsCall(const AgentJSONValue& id, const std::optional<AgentJSONValue>& params) {
    // Refusals use the invalid-params code and leave before the transport is called, so a refused
    // call has had no effect on the workstation.
    const auto refuse = [&](const std::string& message) { return MCPResponseBuilder::failure(id, -32602, message); };
    if (!params || !params->objectValue()) return refuse("tools/call requires an object 'params'.");
    const AgentJSONValue* nameValue = (*params)["name"];
    // A name that is not a string ends up like a missing one.
    const std::optional<std::string> name = nameValue ? nameValue->stringValue() : std::nullopt;
    if (!name || name->empty()) return refuse("tools/call requires 'params.name'.");
    const MCPToolDefinition* tool = MCPToolCatalog::tool(*name);
    if (!tool) return refuse("Unknown tool: '" + *name + "'. Call tools/list to see the available tools.");

    std::optional<AgentJSONValue> arguments;
    // Absent arguments stay empty, while an explicit null is passed on as a JSON null. Both fail
    // the check below if the tool requires anything.
    if (const AgentJSONValue* given = (*params)["arguments"]) {
        if (!given->objectValue() && !given->isNull()) return refuse("'arguments' must be an object.");
        arguments = *given;
    }
    if (auto problem = validateArguments(arguments, *tool)) return refuse(*problem);

    log("tools/call " + tool->name);
    AgentJSONValue payload;
    // The AgentCLIError handler stands first so that a general handler cannot take the error and
    // lose its kind, which decides the code and reason reported.
    try {
        payload = toolSuccessPayload(transport_->call(tool->name, arguments));
    } catch (const AgentCLIError& error) {
        payload = toolFailurePayload(error);
    } catch (const std::exception& error) {
        payload = toolFailurePayload(-32603, "internal_error", error.what(), std::nullopt);
    } catch (...) {
        payload = toolFailurePayload(-32603, "internal_error", "unknown error", std::nullopt);
    }
    // A failed call also goes out as a JSON-RPC success; "isError" inside the payload tells the
    // two apart.
    return MCPResponseBuilder::success(id, payload);
}

AgentJSONValue MCPServer::toolSuccessPayload(const AgentJSONValue& result) {
    // Structured content is kept an object: a result of 5 becomes {"result":5}, while the text
    // beside it shows the plain 5.
    AgentJSONValue structured = result.objectValue() ? result : AgentJSONValue::object({{"result", result}});
    return AgentJSONValue::object({{"content", mcpserver_detail::textContent(mcpserver_detail::prettyOrBraces(result))},
                                   {"structuredContent", structured},
                                   {"isError", AgentJSONValue::bool_(false)}});
}

AgentJSONValue MCPServer::toolFailurePayload(int64_t code, const std::string& reason, const std::string& message,
                                             const std::optional<AgentJSONValue>& data) {
    AgentJSONValue::Object error;
    error["code"] = AgentJSONValue::int64(code);
    error["reason"] = AgentJSONValue::string(reason);
    error["message"] = AgentJSONValue::string(message);
    if (data) {
        // Members of an object `data` are merged into the error after the fixed ones, so one with
        // the same key replaces it. "reason" is exempt, because the caller has already settled it.
        if (const AgentJSONValue::Object* members = data->objectValue()) {
            for (const auto& [key, value] : *members) {
                if (key != "reason") error[key] = value;
            }
        }
    }
    // Code -32021 with reason "timeout" and message "M" reads "error [-32021] timeout: M". Any
    // non-null data follows in full, so data that is not an object shows up in this text alone.
    std::string text = "error [" + std::to_string(code) + "] " + reason + ": " + message;
    if (data && !data->isNull()) text += "\n" + mcpserver_detail::prettyOrBraces(*data);
    return AgentJSONValue::object(
        {{"content", mcpserver_detail::textContent(std::move(text))},
         {"structuredContent", AgentJSONValue::object({{"error", AgentJSONValue::object(std::move(error))}})},
         {"isError", AgentJSONValue::bool_(true)}});
}

// Local failures get fixed codes and reasons by kind; an error reported by the workstation keeps
// its own code, message and data.
AgentJSONValue MCPServer::toolFailurePayload(const AgentCLIError& error) {
    switch (error.kind()) {
        case AgentCLIError::Kind::usage:
            return toolFailurePayload(-32602, "invalid_params", error.message(), std::nullopt);
        case AgentCLIError::Kind::connection:
            return toolFailurePayload(MCPProtocolInfo::localConnectionError, "connection_failed", error.message(),
                                      std::nullopt);
        // Has its own code, -32023 against -32020 for a failed connection, so a client can tell
        // the two apart.
        case AgentCLIError::Kind::connectionDropped:
            return toolFailurePayload(MCPProtocolInfo::localConnectionDroppedError, "connection_dropped",
                                      error.message(), std::nullopt);
        case AgentCLIError::Kind::protocolViolation:
            return toolFailurePayload(MCPProtocolInfo::localProtocolError, "protocol_violation", error.message(),
                                      std::nullopt);
        case AgentCLIError::Kind::timeout:
            // Says what becomes of the request, so an agent does not run an export or a write twice.
            return toolFailurePayload(MCPProtocolInfo::localTimeoutError, "timeout", error.message(), std::nullopt);
        // Leaves the switch for the code below, which handles errors that came back from the
        // workstation.
        case AgentCLIError::Kind::rpc: break;
    }
    // Without an error object the code becomes 0 and the client's message is kept. `remote` is a
    // local copy, and `dataReason` points into it.
    const AgentRPCErrorObject remote = error.rpcError().value_or(AgentRPCErrorObject(0, error.message()));
    std::string reason = "error";
    const AgentJSONValue* dataReason = remote.data ? (*remote.data)["reason"] : nullptr;
    // The reason comes from the data if it is a string there, else from the known code, else it
    // stays "error".
    if (dataReason && dataReason->stringValue()) {
        reason = *dataReason->stringValue();
    } else if (auto code = agentAPIErrorCodeFromRawValue(remote.code)) {
        // The qualified name is needed because the local variable `reason` hides the function.
        reason = std::string(qarn::reason(*code));
    }
    return toolFailurePayload(remote.code, reason, remote.message, remote.data);
}

}  // namespace qarn
