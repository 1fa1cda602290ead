#include "agent/client/AgentCLI.h"

#include <cstdio>

#include "agent/client/AgentCLIClient.h"
#include "agent/client/AgentCLIFormatter.h"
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

constexpr std::string_view agentCLIUsageRest =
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
    "Commands:\n"
    "  ping\n"
    "  get_version\n"
    "  get_capabilities\n"
    "  query_state\n"
    "  get_transport\n"
    "  import_midi <path> [--at <bar>] [--channel-per-track|--no-channel-per-track]\n"
    "                     [--tempo|--no-tempo] [--time-signature|--no-time-signature]\n"
    "  import_audio <path> [--at <bar>] [--track new|<id>] [--name <name>]\n"
    "  create_track --type midi|audio [--name <name>] [--sound <id>]\n"
    "  set_instrument --track <id> --sound <id>\n"
    "  add_notes --track <id> --json '<notes[]>'     (or --notes/--notes-file)\n"
    "  set_effect_chain --track <id> --json '<effects[]>'   (or --effects/--effects-file)\n"
    "  apply_track_preset --preset <name|id> [--track <aggregateID>|new]\n"
    "  delete_track --track <id>\n"
    "  delete_tracks --tracks <id1,id2>            (or a JSON array)\n"
    "  clear_project\n"
    "  clear_notes --track <id>\n"
    "  delete_notes --track <id> (--ids <a,b>|--filter '<json>')\n"
    "  update_notes --track <id> (--ids <a,b>|--filter '<json>') --set '<json>'\n"
    "  set_tempo --bpm <n> [--bar <n>|--tick <n>]\n"
    "  set_time_signature --beats <n> --unit <n> [--bar <n>|--tick <n>]\n"
    "  set_key --key <note> [--mode major|minor]\n"
    "  set_track_mixer --track <id> [--volume <dB>] [--pan <-100..100>]\n"
    "                     [--mute true|false] [--solo true|false]\n"
    "  set_track_output --track <id> --output master|<bus>\n"
    "  add_bus --name <name>\n"
    "  remove_bus --bus <name>\n"
    "  set_send --track <id> --bus <name> --level <dB>\n"
    "  remove_send --track <id> --bus <name>\n"
    "  set_chords --json '<slots[]>'                (or --slots/--slots-file)\n"
    "  add_section --name <name> --start-bar <bar> --length-bars <bars>\n"
    "  update_section --name <name> [--new-name <name>] [--start-bar <bar>]\n"
    "                     [--length-bars <bars>]\n"
    "  remove_section --name <name>\n"
    "  clear_sections\n"
    "  list_notes --track <id> [--from-bar <bar>] [--to-bar <bar>]\n"
    "                     [--pitch-low <0..127>] [--pitch-high <0..127>] [--limit <n>]\n"
    "  list_effect_types [--type <name>]\n"
    "  list_sounds [--query <text>] [--category <id|name>] [--origin builtin|user]\n"
    "                     [--is-drum true|false] [--limit <n>]\n"
    "  transport --action play|pause|stop|seek [--bar <n>|--tick <n>]\n"
    "  undo\n"
    "  redo\n"
    "  clear_history\n"
    "  export_mix <path> [--range <start>-<end>] [--sample-rate 44100|48000] [--bit-depth 16|24|32]\n"
    "  export_midi <path> [--range <start>-<end>]\n"
    "  export_audio_clip --track <audio-track-id> [--clip <clip-id>] --path <abs.wav>\n"
    "                    [--sample-rate 22050..192000] [--bit-depth 16|24|32]\n"
    "  list_track_versions --track <id>\n"
    "  create_track_version --track <id> [--name <name>]\n"
    "  switch_track_version --track <id> --version-id <uuid>\n"
    "  rename_track_version --track <id> --version-id <uuid> --name <name>\n"
    "  delete_track_version --track <id> --version-id <uuid>\n"
    "  save_snapshot [--name <name>] [--summary <text>]\n"
    "  list_snapshots\n"
    "  restore_snapshot --snapshot <id>\n"
    "  delete_snapshot --snapshot <id>\n"
    "  rename_track --track <id> --name <name>\n"
    "  set_block_mute --track <id> (--block <id>|--bar <n>) --muted true|false\n"
    "  set_loop [--enabled true|false] [--start-bar <n>] [--end-bar <n>]\n"
    "  set_metronome --enabled true|false\n"
    "  list_markers\n"
    "  add_marker (--tick <n>|--bar <n>) [--name <name>]\n"
    "  rename_marker --marker <id> --name <name>\n"
    "  delete_marker --marker <id>\n"
    "  add_layer --parent <id> [--sound <id>] [--name <name>]\n"
    "  remove_layer --layer <id>\n"
    "  detach_layer --layer <id>\n"
    "  set_layer_filter --layer <id> [--filter '<json>']\n"
    "  save_aggregate_preset --parent <id> --name <name>\n"
    "  delete_aggregate_track --parent <id>\n"
    "  link_tracks --tracks <id1,id2|json>\n"
    "  unlink_tracks --tracks <id1,id2|json>\n"
    "  write_cc --track <id> --controller <0-127|name> --range <start>-<end>\n"
    "                     --pattern '<json>' [--mode merge|replace]\n"
    "  write_automation --track <id> --lane volume|pan|effectParam|effectMix\n"
    "                     --range <start>-<end> --shape constant|linear|ease|exponential|step|sine\n"
    "                     [--points '<json>'] [--value <n>] [--rate <bars>]\n"
    "                     [--module-index <i>] [--param-key <k>]\n"
    "  delete_automation --track <id> --lane <lane> [--range <start>-<end>]\n"
    "                     [--module-index <i>] [--param-key <k>]\n"
    "  save_project_as <folder>\n"
    "  export_stems <folder> [--sample-rate 44100|48000] [--bit-depth 16|24|32]\n"
    "  export_package <path> [--include-sounds]\n"
    "  new_project\n"
    "  open_project <folder>\n"
    "  open_package <path> [--destination <folder>]\n"
    "  restore_backup <path>\n"
    "\n"
    "Exit codes: 0 ok, 1 failure, 2 usage, 3 connection, 4 unauthorized,\n"
    "            5 scope/destructive denied, 6 invalid path/too large,\n"
    "            7 not found, 8 app state (no project / empty), 9 I/O failure.\n"
    "\n"
    "Notes: paths must be absolute; the app must be running with\n"
    "Settings \u2192 Agent Access enabled. Third-party tools and their output\n"
    "are the user's own responsibility.";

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

const std::string_view socketOptionLine = "--socket <path>   Unix socket (default: ~/.local/share/Qarn/agent.sock)";

void writeStandardOutput(std::string_view text) { writeLineTo(stdout, text); }
void writeStandardError(std::string_view text) { writeLineTo(stderr, text); }

const std::string& usageText() {
    static const std::string text = std::string(agentCLIUsageHead) + std::string(socketOptionLine) +
                                    std::string(agentCLIUsageRest);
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
        default: return AgentCLIExit::connection;
    }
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
            "Missing token: pass --token or set QARN_AGENT_TOKEN (the default client's token is on the access card "
            "Qarn-MCP-\u63a5\u5165.md beside the agent socket).");
        return AgentCLIExit::usage;
    }
    const bool json = invocation.outputMode == AgentCLIInvocation::OutputMode::json;
    try {
        AgentCLIClient client(invocation.socketPath, *invocation.token, invocation.timeout, 0);
        const std::optional<AgentJSONValue> params = invocation.params();
        const AgentJSONValue result = client.call(invocation.methodName(), params);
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
