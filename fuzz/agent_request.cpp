// Agent JSON-RPC request lines from arbitrary bytes: only AgentJSONError; a decoded request or
// value encodes to text that decodes to the same and encodes the same again.
#include <cmath>
#include <cstdint>

#include "FuzzSupport.h"
#include "agent/protocol/AgentJSONValue.h"
#include "agent/protocol/AgentRPCRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view line = qarn::fuzz::text(data, size);

    try {
        const qarn::AgentJSONValue value = qarn::AgentJSONValue::decode(line);
        const std::string encoded = value.encodedString();
        const qarn::AgentJSONValue again = qarn::AgentJSONValue::decode(encoded);
        QARN_FUZZ_REQUIRE(again == value);
        QARN_FUZZ_REQUIRE(again.encodedString() == encoded);
        QARN_FUZZ_REQUIRE(qarn::AgentJSONValue::decode(value.encodedString(true)) == value);
        if (const auto number = value.doubleValue()) QARN_FUZZ_REQUIRE(std::isfinite(*number));
        if (value.intValue()) QARN_FUZZ_REQUIRE(value.doubleValue().has_value());
    } catch (const qarn::AgentJSONError&) {}

    try {
        const qarn::AgentRPCRequest request = qarn::AgentRPCRequest::decode(line);
        const std::string encoded = request.jsonValue().encodedString();
        const qarn::AgentRPCRequest again = qarn::AgentRPCRequest::decode(encoded);
        QARN_FUZZ_REQUIRE(again == request);
        QARN_FUZZ_REQUIRE(again.jsonValue().encodedString() == encoded);
        QARN_FUZZ_REQUIRE(request.isNotification() == !request.id.has_value());
    } catch (const qarn::AgentJSONError&) {}
    return 0;
}
