#pragma once
// The property of every record that reads from JSON and writes back: only JSON errors escape, and
// a record that reads writes back and reads as the same record, byte for byte the second time.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "platform/Json.h"

namespace qarn::fuzz {

template <class Record> void checkJsonRoundTrip(std::string_view text) {
    std::optional<Record> record;
    try {
        record = Record::fromJson(json::parse(text));
    } catch (const JsonError&) {
        return;
    }
    const std::string written = json::write(record->toJson());
    const Record again = Record::fromJson(json::parse(written));
    QARN_FUZZ_REQUIRE(again == *record);
    QARN_FUZZ_REQUIRE(json::write(again.toJson()) == written);
}

}  // namespace qarn::fuzz
