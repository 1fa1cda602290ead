// The JSON parser and the record readers on arbitrary text: only JsonError; what parses writes
// back (compact and pretty) to text that parses to the same value and writes the same; the typed
// readers agree with each other.
#include <cmath>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "platform/Json.h"

namespace {

template <class T> std::optional<T> read(const qarn::Json& value) {
    try {
        return qarn::json::as<T>(value, "v");
    } catch (const qarn::JsonError&) {
        return std::nullopt;
    }
}

void requireReadersAgree(const qarn::Json& value) {
    const auto wide = read<std::int64_t>(value);
    const auto byte = read<std::uint8_t>(value);
    const auto unsignedWide = read<std::uint64_t>(value);
    const auto real = read<double>(value);
    const auto flag = read<bool>(value);
    const auto text = read<std::string>(value);
    QARN_FUZZ_REQUIRE(byte.has_value() == (wide && *wide >= 0 && *wide <= 255));
    if (byte) QARN_FUZZ_REQUIRE(std::int64_t(*byte) == *wide);
    if (wide && *wide >= 0) QARN_FUZZ_REQUIRE(unsignedWide && std::int64_t(*unsignedWide) == *wide);
    if (wide) QARN_FUZZ_REQUIRE(real.has_value() && value.is_number());
    if (real) QARN_FUZZ_REQUIRE(std::isfinite(*real) && value.is_number());
    QARN_FUZZ_REQUIRE(flag.has_value() == value.is_boolean());
    QARN_FUZZ_REQUIRE(text.has_value() == value.is_string());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::Json value;
    try {
        value = qarn::json::parse(qarn::fuzz::text(data, size));
    } catch (const qarn::JsonError&) {
        return 0;
    }
    const std::string compact = qarn::json::write(value);
    const qarn::Json again = qarn::json::parse(compact);
    QARN_FUZZ_REQUIRE(again == value);
    QARN_FUZZ_REQUIRE(qarn::json::write(again) == compact);
    QARN_FUZZ_REQUIRE(qarn::json::parse(qarn::json::write(value, qarn::json::Style::pretty)) == value);

    requireReadersAgree(value);
    if (value.is_structured())
        for (const auto& member : value) requireReadersAgree(member);
    return 0;
}
