#include "agent/client/AgentCLI.h"

#include <cstdio>

#include "agent/client/AgentCLIClient.h"
#include "agent/client/AgentCLIFormatter.h"
#include "agent/client/AgentCLIParser.h"
#include "agent/protocol/AgentAPIErrorCode.h"

namespace qarn {

namespace {

constexpr std::string_view agentCLIUsageHead =
    "qarn-cli \u2014 Qarn agent-api-v1 client\n"
    "\n"
    "Usage:\n"
    "  qarn-cli [global options] <command> [arguments]\n"
    "\n"
    "Global options:\n"
    "  ";

constexpr std::string_view agentCLIUsageOptions =
    "\n"
    "  --token <token>   Pairing token (or set QARN_AGENT_TOKEN)\n"
    "  --json            JSON output (default)\n"
    "  --human           Human-readable summary\n"
    "  --pretty          Indented JSON\n"
    "  --wait            Synchronous (default; accepted for compatibility)\n"
    "  --timeout <sec>   Socket read timeout (default 120)\n"
    "  -h, --help        Show this help\n"
    "  --version         Print server version\n"
    "\n"
    "Commands:\n";

constexpr std::string_view agentCLIUsageTail =
    "\n"
    "\n"
    "Exit status:\n"
    "  0  ok (also --help)\n"
    "  1  any other failure: internal error, busy, unsupported, an unknown error code\n"
    "  2  usage: wrong command line, missing token, request refused as malformed\n"
    "  3  connection: unreachable, dropped, protocol broken, no answer within --timeout\n"
    "  4  unauthorized: token refused, or not the user the host runs as\n"
    "  5  denied: scope or destructive permission missing\n"
    "  6  invalid path, or file too large\n"
    "  7  not found\n"
    "  8  app state: no project, empty project, or the host is quitting\n"
    "  9  I/O failure: reading or writing a file failed in the workstation\n"
    "\n"
    "Notes: paths must be absolute; qarn-host must be running with its agent socket\n"
    "on (\"enabled\": true under \"agentAccess\" in its settings.json, the default).\n"
    "Third-party tools and their output are the user's own responsibility.";

void writeLineTo(std::FILE* stream, std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fputc('\n', stream);
    std::fflush(stream);
}

int32_t exitCodeOfServerCode(int64_t code) {
    const std::optional<AgentAPIErrorCode> known = agentAPIErrorCodeFromRawValue(code);
    if (!known) return AgentCLIExit::failure;
    switch (*known) {
        case AgentAPIErrorCode::parseError:
        case AgentAPIErrorCode::invalidRequest:
        case AgentAPIErrorCode::methodNotFound:
        case AgentAPIErrorCode::invalidParams: return AgentCLIExit::usage;
        case AgentAPIErrorCode::unauthorized: return AgentCLIExit::unauthorized;
        case AgentAPIErrorCode::scopeDenied:
        case AgentAPIErrorCode::destructiveDenied: return AgentCLIExit::denied;
        case AgentAPIErrorCode::appState: return AgentCLIExit::appState;
        case AgentAPIErrorCode::invalidPath:
        case AgentAPIErrorCode::fileTooLarge: return AgentCLIExit::invalidPath;
        case AgentAPIErrorCode::notFound: return AgentCLIExit::notFound;
        case AgentAPIErrorCode::ioFailure: return AgentCLIExit::ioFailure;
        case AgentAPIErrorCode::internalError:
        case AgentAPIErrorCode::busy:
        case AgentAPIErrorCode::unsupported: return AgentCLIExit::failure;
    }
    return AgentCLIExit::failure;
}

}  // namespace

namespace AgentCLI {

const std::string_view socketOptionLine =
    "--socket <path>   Unix socket (default: agent.sock in $QARN_APP_SUPPORT_HOME, else in\n"
    "                    $XDG_DATA_HOME/Qarn, ~/.local/share/Qarn)";

void writeStandardOutput(std::string_view text) { writeLineTo(stdout, text); }
void writeStandardError(std::string_view text) { writeLineTo(stderr, text); }

const std::string& usageText() {
    static const std::string text = std::string(agentCLIUsageHead) + std::string(socketOptionLine) +
                                    std::string(agentCLIUsageOptions) + AgentCLIParser::commandsUsage() +
                                    std::string(agentCLIUsageTail);
    return text;
}

std::string_view kind(const AgentCLIError& error) {
    switch (error.kind()) {
        case AgentCLIError::Kind::usage: return "usage";
        case AgentCLIError::Kind::connection:
        case AgentCLIError::Kind::connectionDropped: return "connection";
        case AgentCLIError::Kind::rpc: return "rpc";
        case AgentCLIError::Kind::protocolViolation: return "protocol";
        case AgentCLIError::Kind::timeout: return "timeout";
    }
    return "usage";
}

int32_t exitCode(const AgentCLIError& error) {
    switch (error.kind()) {
        case AgentCLIError::Kind::usage: return AgentCLIExit::usage;
        case AgentCLIError::Kind::rpc: return exitCodeOfServerCode(*error.rpcCode());
        case AgentCLIError::Kind::connection:
        case AgentCLIError::Kind::connectionDropped:
        case AgentCLIError::Kind::protocolViolation:
        case AgentCLIError::Kind::timeout: return AgentCLIExit::connection;
    }
    return AgentCLIExit::connection;
}

void emitError(const AgentCLIError& error, bool json, const Writer& standardError) {
    if (!json) {
        standardError(error.message());
        return;
    }
    int64_t code = static_cast<int64_t>(AgentAPIErrorCode::internalError);
    if (error.kind() == AgentCLIError::Kind::connectionDropped) code = AgentCLIError::connectionDroppedCode;
    if (error.kind() == AgentCLIError::Kind::rpc) code = *error.rpcCode();
    const AgentJSONValue object = AgentJSONValue::object(
        {{"error", AgentJSONValue::object({{"code", AgentJSONValue::int64(code)},
                                           {"message", AgentJSONValue::string(error.message())},
                                           {"kind", AgentJSONValue::string(std::string(kind(error)))}})}});
    std::string text;
    try {
        text = object.encodedString(false);
    } catch (const AgentJSONError&) {
        text = R"({"error":{"message":"unknown"}})";
    }
    standardError(text);
}

int32_t run(const std::vector<std::string>& arguments, const AgentCLIEnvironment& environment,
            const Writer& standardOutput, const Writer& standardError) {
    AgentCLIInvocation invocation;
    try {
        invocation = AgentCLIParser::parse(arguments, environment);
    } catch (const std::exception& e) {
        standardError(e.what());
        standardError(usageText());
        return AgentCLIExit::usage;
    }
    if (std::holds_alternative<AgentCLIInvocation::Command::Help>(invocation.command.value)) {
        standardOutput(usageText());
        return AgentCLIExit::success;
    }
    if (!invocation.token || invocation.token->empty()) {
        standardError(
            "Missing token: pass --token or set QARN_AGENT_TOKEN (the token of a client connected with "
            "`qarn-host --connect-client` is in the token file it printed, ~/.qarn-agent-token-<kind>; the "
            "default client's is on the access card Qarn-MCP-\u63a5\u5165.md beside the agent socket, which qarn-host "
            "writes at its start while that client exists and is enabled).");
        return AgentCLIExit::usage;
    }
    const bool json = invocation.outputMode == AgentCLIInvocation::OutputMode::json;
    try {
        AgentCLIClient client(invocation.socketPath, *invocation.token, invocation.timeout, 0);
        const AgentJSONValue result = client.call(invocation.methodName(), invocation.params());
        standardOutput(json ? result.encodedString(invocation.pretty)
                            : AgentCLIFormatter::summary(invocation.methodName(), result));
        return AgentCLIExit::success;
    } catch (const AgentCLIError& e) {
        emitError(e, json, standardError);
        return exitCode(e);
    } catch (const std::exception& e) {
        standardError(e.what());
        return AgentCLIExit::failure;
    }
}

}  // namespace AgentCLI

}  // namespace qarn
