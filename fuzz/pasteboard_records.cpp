// Clipboard records from arbitrary bytes: the first byte picks a block (even) or a clip (odd)
// record, the rest is JSON. Only JSON errors escape; a record that reads writes back and reads
// as the same record.
#include <cstdint>

#include "FuzzSupport.h"
#include "JsonRoundTrip.h"
#include "arranger/PasteboardBlock.h"
#include "arranger/PasteboardClip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    if (size == 0) return 0;
    const std::string_view text = qarn::fuzz::text(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        qarn::fuzz::checkJsonRoundTrip<qarn::PasteboardBlock>(text);
    } else {
        qarn::fuzz::checkJsonRoundTrip<qarn::PasteboardClip>(text);
    }
    return 0;
}
