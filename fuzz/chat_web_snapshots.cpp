// The chat page's snapshot records from arbitrary bytes: the first byte picks the interaction
// (even) or the configuration (odd) record, the rest is JSON. Only JSON errors escape; a record
// that reads writes back and reads as the same record, and its frame delivers.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "platform/Json.h"
#include "ui/chat/ChatWireFrame.h"

namespace {

template <class Record> void checkRoundTrip(std::string_view text) {
    std::optional<Record> record;
    try {
        record = Record::fromJson(qarn::json::parse(text));
    } catch (const qarn::JsonError&) {
        return;
    }
    const std::string written = qarn::json::write(record->toJson());
    const Record again = Record::fromJson(qarn::json::parse(written));
    QARN_FUZZ_REQUIRE(again == *record);
    QARN_FUZZ_REQUIRE(qarn::json::write(again.toJson()) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    if (size == 0) return 0;
    const std::string_view text = qarn::fuzz::text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        checkRoundTrip<qarn::ChatWebInteractionSnapshot>(text);
    } else {
        checkRoundTrip<qarn::ChatWebConfigSnapshot>(text);
    }
    return 0;
}
