#include "agent/mcp/MCPProtocol.h"

#include <nlohmann/json.hpp>

#include "agent/client/AgentCLIClient.h"

namespace qarn {

const std::string& MCPServerInfo::defaultInstructions() {
    static const std::string text =
        "Controls a running Qarn DAW instance over the local agent socket.\n"
        "Requires Qarn to be running with Settings \u2192 Agent Access enabled and a\n"
        "valid QARN_AGENT_TOKEN. All paths must be absolute. Every write request is\n"
        "one undo step in Qarn. Qarn does not bundle models or sound libraries;\n"
        "third-party tools and their output are the user's responsibility.\n"
        "\n"
        "Audio \u2192 MIDI handoff: Qarn does not transcribe audio. To turn an audio clip\n"
        "into MIDI: (1) query_state and read audio_tracks[].clips[] (id, start_bar),\n"
        "(2) export_audio_clip(track, clip, path=\"/abs/xxx.wav\") for a dry WAV,\n"
        "(3) transcribe it with your own audio-to-MIDI model/tool, (4) import_midi(\n"
        "path=\"/abs/xxx.mid\", at_bar=<clip start_bar>, channel_per_track=true) to\n"
        "create tracks/notes in one undo step, (5) continue with set_instrument /\n"
        "add_notes / apply_track_preset / export_mix. export_audio_clip only writes a\n"
        "file (no undo); converter choice, license and output quality are yours.";
    return text;
}

const MCPServerInfo& MCPServerInfo::qarn() {
    static const MCPServerInfo info(std::string(MCPProtocolInfo::serverName),
                                    std::string(MCPProtocolInfo::serverVersion), defaultInstructions());
    return info;
}

namespace MCPResponseBuilder {

namespace {
std::string mcpEncodeResponse(const std::optional<AgentJSONValue>& id, const AgentJSONValue* result,
                              const AgentJSONValue* error) {
    try {
        AgentJSONValue::Object members;
        members.emplace("jsonrpc", AgentJSONValue::string("2.0"));
        if (id) members.emplace("id", *id);
        if (result) members.emplace("result", *result);
        if (error) members.emplace("error", *error);
        return AgentJSONValue::object(std::move(members)).encodedString(false);
    } catch (...) {
        return std::string(fallbackLine);
    }
}
}  // namespace

std::string success(const std::optional<AgentJSONValue>& id, const AgentJSONValue& result) {
    return mcpEncodeResponse(id, &result, nullptr);
}

std::string failure(const std::optional<AgentJSONValue>& id, int64_t code, const std::string& message) {
    try {
        const AgentJSONValue error = AgentJSONValue::object(
            {{"code", AgentJSONValue::int64(code)}, {"message", AgentJSONValue::string(message)}});
        return mcpEncodeResponse(id, nullptr, &error);
    } catch (...) {
        return std::string(fallbackLine);
    }
}

std::optional<AgentJSONValue> peekID(std::string_view line) {
    const nlohmann::json parsed = nlohmann::json::parse(line, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    const auto found = parsed.find("id");
    if (found == parsed.end()) return std::nullopt;
    if (found->is_boolean()) return AgentJSONValue::number(found->get<bool>() ? 1.0 : 0.0);
    if (found->is_number()) return AgentJSONValue::number(found->get<double>());
    if (found->is_string()) return AgentJSONValue::string(found->get<std::string>());
    return std::nullopt;
}

}  // namespace MCPResponseBuilder

AgentJSONValue MCPSocketTransport::call(std::string_view method, const std::optional<AgentJSONValue>& params) {
    return client_.call(method, params);
}

}  // namespace qarn
