// Agent JSON-RPC request lines from arbitrary bytes: only AgentJSONError; a line holding a NUL byte
// never decodes; a decoded request or value encodes to text that decodes to the same and encodes
// the same again; an integer comes back in the digits it was read with.
#include <cmath>
#include <cstdint>

#include <string_view>

#include "FuzzSupport.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/protocol/AgentRPCRequest.h"

namespace {

std::string_view trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// JSON's integer form ("-0" aside, which reads as 0).
bool isIntegerLiteral(std::string_view text) {
    const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return false;
    return digits.front() != '0' || text == "0";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view line = qarn::fuzz::text(data, size);

    const bool holdsNul = line.find('\0') != std::string_view::npos;
    try {
        const qarn::AgentJSONValue value = qarn::AgentJSONValue::decode(line);
        QARN_FUZZ_REQUIRE(!holdsNul);
        const std::string encoded = value.encodedString();
        if (isIntegerLiteral(trimmed(line))) QARN_FUZZ_REQUIRE(encoded == trimmed(line));
        const qarn::AgentJSONValue again = qarn::AgentJSONValue::decode(encoded);
        QARN_FUZZ_REQUIRE(again == value);
        QARN_FUZZ_REQUIRE(again.encodedString() == encoded);
        QARN_FUZZ_REQUIRE(qarn::AgentJSONValue::decode(value.encodedString(true)) == value);
        if (const auto number = value.doubleValue()) QARN_FUZZ_REQUIRE(std::isfinite(*number));
        if (value.intValue()) QARN_FUZZ_REQUIRE(value.doubleValue().has_value());
    } catch (const qarn::AgentJSONError&) {}

    try {
        const qarn::AgentRPCRequest request = qarn::AgentRPCRequest::decode(line);
        QARN_FUZZ_REQUIRE(!holdsNul);
        const std::string encoded = request.jsonValue().encodedString();
        const qarn::AgentRPCRequest again = qarn::AgentRPCRequest::decode(encoded);
        QARN_FUZZ_REQUIRE(again == request);
        QARN_FUZZ_REQUIRE(again.jsonValue().encodedString() == encoded);
        QARN_FUZZ_REQUIRE(request.isNotification() == !request.id.has_value());
    } catch (const qarn::AgentJSONError&) {}
    return 0;
}
