// Base64 both ways: any bytes encode to text that decodes to them; an accepted text is the one
// text of its bytes (standard form exactly, URL-safe form up to its optional padding).
#include <cstdint>
#include <vector>

#include "FuzzSupport.h"
#include "platform/Base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::string_view text = qarn::fuzz::text(data, size);

    QARN_FUZZ_REQUIRE(qarn::Base64::decode(qarn::Base64::encode(bytes)) == bytes);
    QARN_FUZZ_REQUIRE(qarn::Base64::decodeURLSafe(qarn::Base64::encodeURLSafe(data, size)) == bytes);

    if (const auto decoded = qarn::Base64::decode(text)) QARN_FUZZ_REQUIRE(qarn::Base64::encode(*decoded) == text);
    if (const auto decoded = qarn::Base64::decodeURLSafe(text)) {
        std::string_view unpadded = text;
        while (!unpadded.empty() && unpadded.back() == '=') unpadded.remove_suffix(1);
        QARN_FUZZ_REQUIRE(qarn::Base64::encodeURLSafe(decoded->data(), decoded->size()) == unpadded);
    }
    return 0;
}
