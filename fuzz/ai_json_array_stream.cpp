// Tool-call arguments streamed in fragments into `IncrementalJSONArrayParser`. The first byte
// seeds the fragment lengths, the rest is the text. Fed in any split, the parser reports exactly
// what one call over the whole text reports, every report is a JSON object, and a repeated text
// reports nothing.
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "ai/tools/IncrementalJSONArrayParser.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    std::uint32_t seed = input.byte() * 2654435761u + 1;
    const std::string_view text = input.rest();

    qarn::IncrementalJSONArrayParser whole;
    const std::vector<qarn::Json> expected = whole.completedElements(text);
    QARN_FUZZ_REQUIRE(whole.consumed() == text.size());
    for (const qarn::Json& element : expected) QARN_FUZZ_REQUIRE(element.is_object());
    QARN_FUZZ_REQUIRE(whole.completedElements(text).empty());

    qarn::IncrementalJSONArrayParser streamed;
    std::vector<qarn::Json> reported;
    size_t length = 0;
    while (length < text.size()) {
        seed = seed * 1103515245u + 12345u;
        length = std::min(text.size(), length + (seed >> 16) % 24);
        for (qarn::Json& element : streamed.completedElements(text.substr(0, length)))
            reported.push_back(std::move(element));
        QARN_FUZZ_REQUIRE(streamed.consumed() == length);
    }
    QARN_FUZZ_REQUIRE(reported == expected);
    return 0;
}
