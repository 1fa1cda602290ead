/*
 * Converts JSON-RPC requests, responses and error objects to and from AgentJSONValue, and writes
 * response lines directly as text. Decoding parses a line into a value, requires an object, and
 * pulls out members through the helpers below, which report a missing or mistyped member as
 * AgentJSONError of kind dataCorrupted. On the way in, a null member counts as absent. On the way
 * out, jsonValue() builds a tree, while encodedLine() and agentSuccessLine() append members by
 * hand and so must keep the sorted key order themselves.
 */
#include <cmath>

#include "agent/protocol/AgentJSONEncoding.h"
#include "agent/protocol/AgentRPCErrorObject.h"
#include "agent/protocol/AgentRPCRequest.h"
#include "agent/protocol/AgentRPCResponse.h"
#include "platform/Numeric.h"

namespace qarn {

namespace {

// Being noreturn lets the helpers dereference a pointer or optional right after the check that
// calls this.
[[noreturn]] void fail(const std::string& message) {
    throw AgentJSONError(AgentJSONError::Kind::dataCorrupted, message);
}

// The reference points into value's storage, so value must outlive its use. The text in what only
// names the thing in the error message.
const AgentJSONValue::Object& requireObject(const AgentJSONValue& value, const char* what) {
    const AgentJSONValue::Object* members = value.objectValue();
    if (!members) fail(std::string(what) + " is not a JSON object");
    return *members;
}

// Present and not null, or nullptr.
const AgentJSONValue* member(const AgentJSONValue::Object& members, std::string_view key) {
    auto it = members.find(key);
    if (it == members.end() || it->second.isNull()) return nullptr;
    return &it->second;
}

std::string requireString(const AgentJSONValue::Object& members, std::string_view key) {
    const AgentJSONValue* value = member(members, key);
    if (!value) fail("missing member \"" + std::string(key) + "\"");
    std::optional<std::string> text = value->stringValue();
    if (!text) fail("member \"" + std::string(key) + "\" is not a string");
    return std::move(*text);
}

// Goes through the double, so the literal may be written as 4, 4.0 or 4e0.
int64_t requireInteger(const AgentJSONValue::Object& members, std::string_view key) {
    const AgentJSONValue* value = member(members, key);
    if (!value) fail("missing member \"" + std::string(key) + "\"");
    // The kind is checked first because doubleValue() also answers for booleans, and true would
    // otherwise pass as 1.
    std::optional<double> number = value->kind() == AgentJSONValue::Kind::number ? value->doubleValue() : std::nullopt;
    // Exact integers only: 4.0 reads as 4, 4.5 does not read.
    const std::optional<int64_t> whole = number && std::trunc(*number) == *number ? int64FromWhole(*number)
                                                                                  : std::nullopt;
    if (!whole) fail("member \"" + std::string(key) + "\" is not an integer");
    return *whole;
}

std::optional<AgentJSONValue> optionalValue(const AgentJSONValue::Object& members, std::string_view key) {
    if (const AgentJSONValue* value = member(members, key)) return *value;
    return std::nullopt;
}

}  // namespace

AgentJSONValue AgentRPCErrorObject::jsonValue() const {
    AgentJSONValue::Object members{{"code", AgentJSONValue::int64(code)}, {"message", AgentJSONValue::string(message)}};
    if (data) members.emplace("data", *data);
    return AgentJSONValue::object(std::move(members));
}

AgentRPCErrorObject AgentRPCErrorObject::fromJSONValue(const AgentJSONValue& value) {
    const auto& members = requireObject(value, "error");
    AgentRPCErrorObject error;
    // Members are read in this order, so an error object lacking both code and message is reported
    // for its code.
    error.code = requireInteger(members, "code");
    error.message = requireString(members, "message");
    // Data that is explicitly null reads as unset, and writing the object again leaves the member
    // out.
    error.data = optionalValue(members, "data");
    return error;
}

AgentJSONValue AgentRPCRequest::jsonValue() const {
    AgentJSONValue::Object members{{"jsonrpc", AgentJSONValue::string(jsonrpc)},
                                   {"method", AgentJSONValue::string(method)}};
    // An absent id is left out of a request altogether, whereas a response writes it as null.
    if (id) members.emplace("id", *id);
    if (params) members.emplace("params", *params);
    return AgentJSONValue::object(std::move(members));
}

AgentRPCRequest AgentRPCRequest::fromJSONValue(const AgentJSONValue& value) {
    const auto& members = requireObject(value, "request");
    AgentRPCRequest request;
    request.jsonrpc = requireString(members, "jsonrpc");
    request.id = optionalValue(members, "id");
    request.method = requireString(members, "method");
    request.params = optionalValue(members, "params");
    return request;
}

// Text that is not JSON and JSON of the wrong shape both arrive as AgentJSONError, so a caller
// needs one handler.
AgentRPCRequest AgentRPCRequest::decode(std::string_view line) { return fromJSONValue(AgentJSONValue::decode(line)); }

// Sets result and leaves error empty; failure() does the reverse, so a response made by either
// carries exactly one of them.
AgentRPCResponse AgentRPCResponse::success(std::optional<AgentJSONValue> id, AgentJSONValue result) {
    return AgentRPCResponse(std::move(id), std::move(result), std::nullopt);
}

AgentRPCResponse AgentRPCResponse::failure(std::optional<AgentJSONValue> id, AgentRPCErrorObject error) {
    return AgentRPCResponse(std::move(id), std::nullopt, std::move(error));
}

AgentJSONValue AgentRPCResponse::jsonValue() const {
    // The id is present even when unknown, as JSON-RPC asks of a response.
    AgentJSONValue::Object members{{"jsonrpc", AgentJSONValue::string(jsonrpc)},
                                   {"id", id ? *id : AgentJSONValue::null()}};
    if (result) members.emplace("result", *result);
    if (error) members.emplace("error", error->jsonValue());
    return AgentJSONValue::object(std::move(members));
}

// Written member by member in key order ("error", "id", "jsonrpc", "result"), as the encoder sorts
// them, without building the response as a value first.
std::string AgentRPCResponse::encodedLine() const {
    std::string out;
    out.reserve(128);
    out += '{';
    // The error block ends with its own comma because id always follows it, while the later
    // members start with theirs. A new member has to go at its sorted place and keep this comma
    // scheme.
    if (error) {
        out += "\"error\":{\"code\":";
        // The code passes through the same value type as in jsonValue(), so both ways write the
        // number alike.
        appendEncodedJSON(AgentJSONValue::int64(error->code), out);
        if (error->data) {
            out += ",\"data\":";
            appendEncodedJSON(*error->data, out);
        }
        out += ",\"message\":";
        appendEncodedJSON(AgentJSONValue::string(error->message), out);
        out += "},";
    }
    out += "\"id\":";
    if (id) appendEncodedJSON(*id, out);
    else out += "null";
    out += ",\"jsonrpc\":";
    appendEncodedJSON(AgentJSONValue::string(jsonrpc), out);
    if (result) {
        out += ",\"result\":";
        appendEncodedJSON(*result, out);
    }
    out += '}';
    return out;
}

// Wraps a result that is already encoded, sparing a parse and a second encoding. The text is
// inserted unchecked, so it must be exactly one complete JSON value; empty text would leave
// "result": with nothing after it.
std::string agentSuccessLine(const std::optional<AgentJSONValue>& id, std::string_view encodedResult) {
    std::string out;
    // Room for the line feed the sender adds.
    out.reserve(encodedResult.size() + 64);
    // The fixed text around id and result comes to 33 bytes, so with the line feed the 64 spare
    // bytes leave 30 for the id. A longer id just makes the string grow.
    out += "{\"id\":";
    if (id) appendEncodedJSON(*id, out);
    else out += "null";
    out += ",\"jsonrpc\":\"2.0\",\"result\":";
    out += encodedResult;
    out += '}';
    return out;
}

AgentRPCResponse AgentRPCResponse::fromJSONValue(const AgentJSONValue& value) {
    const auto& members = requireObject(value, "response");
    AgentRPCResponse response;
    response.jsonrpc = requireString(members, "jsonrpc");
    response.id = optionalValue(members, "id");
    // A null result reads as no result, so a reply with "result":null and no error comes back with
    // both unset.
    response.result = optionalValue(members, "result");
    if (const AgentJSONValue* error = member(members, "error"))
        response.error = AgentRPCErrorObject::fromJSONValue(*error);
    return response;
}

AgentRPCResponse AgentRPCResponse::decode(std::string_view line) { return fromJSONValue(AgentJSONValue::decode(line)); }

}  // namespace qarn
