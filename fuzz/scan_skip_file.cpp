// The scanner's skip file and its line-break check: every key is a non-empty, trimmed text of the
// file that holds no line feed except one directly after a carriage return; text that is not
// UTF-8 gives none; reading the keys back, one per line, gives the same keys.
#include <cstdint>
#include <set>
#include <string>

#include "FuzzSupport.h"
#include "platform/Unicode.h"
#include "plugins/PluginScanLines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view text = qarn::fuzz::text(data, size);
    const std::set<std::string> keys = qarn::skipKeysFromText(text);
    if (!qarn::unicode::isValidUTF8(text)) QARN_FUZZ_REQUIRE(keys.empty());

    std::string written;
    bool splitKey = false;
    for (const std::string& key : keys) {
        QARN_FUZZ_REQUIRE(!key.empty());
        QARN_FUZZ_REQUIRE(qarn::unicode::trimmed(key) == key);
        QARN_FUZZ_REQUIRE(text.find(key) != std::string_view::npos);
        for (std::size_t at = key.find('\n'); at != std::string::npos; at = key.find('\n', at + 1)) {
            QARN_FUZZ_REQUIRE(at > 0 && key[at - 1] == '\r');
        }
        if (key.find("\r\n") != std::string::npos) splitKey = true;
        QARN_FUZZ_REQUIRE(qarn::containsScanLineBreak(key) == (key.find_first_of("\n\v\f\r") != std::string::npos ||
                                                               key.find("\xC2\x85") != std::string::npos ||
                                                               key.find("\xE2\x80\xA8") != std::string::npos ||
                                                               key.find("\xE2\x80\xA9") != std::string::npos));
        written += key;
        written += '\n';
    }
    // Keys holding a carriage return and line feed would join the next key when written back.
    if (!splitKey) QARN_FUZZ_REQUIRE(qarn::skipKeysFromText(written) == keys);
    return 0;
}
