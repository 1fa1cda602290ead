/*
 * Builds the JSON-RPC reply lines, digs the "id" out of lines that were not accepted as requests,
 * and holds the server's default identity and guidance text. Success and failure replies go
 * through one encoder, which leaves out the members it is not given and falls back to a fixed line
 * if encoding throws. The id search is an event-driven reader that keeps just a nesting depth and
 * a flag, so it stores no document. The socket transport hands calls straight to the client it
 * refers to.
 */
#include "agent/mcp/MCPProtocol.h"

#include <nlohmann/json.hpp>

#include "agent/client/AgentCLIClient.h"

namespace qarn {

// The text is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::string& MCPServerInfo::defaultInstructions() {
    static const std::string text =
        "Controls a running Qarn DAW instance over the local agent socket.\n"
        "Requires qarn-host to be running with its agent socket on (\"enabled\": true\n"
        "under \"agentAccess\" in its settings.json, the default) and a\n"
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
// `result` and `error` are optional by pointer: null leaves the member out, and each caller passes
// exactly one of them. Without an id the reply has no "id" member at all.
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
    // The error object is built before the encoder's own try block is entered, so a throw here
    // needs its own catch to end in the fallback line.
    try {
        const AgentJSONValue error = AgentJSONValue::object(
            {{"code", AgentJSONValue::int64(code)}, {"message", AgentJSONValue::string(message)}});
        return mcpEncodeResponse(id, nullptr, &error);
    } catch (...) {
        return std::string(fallbackLine);
    }
}

namespace {

// Follows the reader's events to the top-level "id" without building the rest, so no nesting is
// too deep for it. The id keeps the digits it was written with, as in a request decoded whole.
class MCPIDPeek {
public:
    using json = nlohmann::json;

    // Stays empty until a scalar id is met in the outermost object. The callbacks below return
    // true to read on and false to stop the parse.
    std::optional<AgentJSONValue> id;

    // A null id counts as none, and also clears one read earlier from a repeated key.
    bool null() { return scalar(std::nullopt); }
    bool boolean(bool value) { return scalar(AgentJSONValue::number(value ? 1.0 : 0.0)); }
    bool number_integer(json::number_integer_t value) { return scalar(AgentJSONValue::fromJson(json(value))); }
    bool number_unsigned(json::number_unsigned_t value) { return scalar(AgentJSONValue::fromJson(json(value))); }
    // The reader reports integers beyond 64 bits as floats: 18446744073709551616 arrives here, and
    // decoding its token avoids the rounded double.
    bool number_float(json::number_float_t, const json::string_t& token) {
        // The token keeps an integer's digits where no 64-bit integer holds them.
        try {
            return scalar(AgentJSONValue::decode(token));
        } catch (const AgentJSONError&) {
            return scalar(std::nullopt);
        }
    }
    bool string(json::string_t& value) { return scalar(AgentJSONValue::string(std::move(value))); }
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(true); }
    bool key(json::string_t& key) {
        // Keys of nested objects are ignored: in {"params":{"id":5},"id":7} the 5 sits at depth 2,
        // so the result is 7.
        if (depth_ == 1) atID_ = key == "id";
        return true;
    }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(false); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool open(bool object) {
        if (depth_ == 0 && !object) return false;  // only an object names an id
        if (depth_ == 1 && atID_) {
            id.reset();  // an array or object id names none; a repeated key: the last wins
            atID_ = false;
        }
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }
    // A bare value at depth 0 stops the parse, as it can hold no id. Values under other keys or
    // deeper down are read past.
    bool scalar(std::optional<AgentJSONValue> value) {
        if (depth_ == 0) return false;
        if (depth_ == 1 && atID_) {
            id = std::move(value);
            atID_ = false;
        }
        return true;
    }

    // Number of containers now open; 1 means directly inside the outermost object.
    int depth_ = 0;
    // True between the outermost "id" key and its value.
    bool atID_ = false;
};

}  // namespace

std::optional<AgentJSONValue> peekID(std::string_view line) {
    // The reader ends its input at a NUL byte: a request followed by one still names its id.
    line = line.substr(0, line.find('\0'));
    MCPIDPeek peek;
    // The whole text must parse, with nothing after the object and no comments. {"id":7,"method":
    // therefore yields nothing, although the 7 was already seen.
    if (!nlohmann::json::sax_parse(line.begin(), line.end(), &peek, nlohmann::json::input_format_t::json, true, false))
        return std::nullopt;
    return peek.id;
}

}  // namespace MCPResponseBuilder

// Errors pass through untouched; the server turns them into tool results. The client is held by
// reference and must outlive this transport.
AgentJSONValue MCPSocketTransport::call(std::string_view method, const std::optional<AgentJSONValue>& params) {
    return client_.call(method, params);
}

}  // namespace qarn
