// Clipboard records from arbitrary bytes: the first byte picks a block (even) or a clip (odd)
// record, the rest is JSON. Only JSON errors escape; a record that reads writes back and reads
// as the same record.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "arranger/PasteboardBlock.h"
#include "arranger/PasteboardClip.h"
#include "platform/Json.h"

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
        checkRoundTrip<qarn::PasteboardBlock>(text);
    } else {
        checkRoundTrip<qarn::PasteboardClip>(text);
    }
    return 0;
}
