// The agent socket's line framing over bytes arriving in reads of any size: the lines handed out
// are exactly the input's lines, none longer than the limit or holding a line feed, and the
// buffer never grows much past the limit plus one read.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/LineFramer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // The first two bytes choose the limit and the read size; the rest is the stream.
    const std::size_t limit = 1 + data[0] % 64, chunk = 1 + data[1] % 32;
    const std::string_view stream = qarn::fuzz::text(data + 2, size - 2);
    qarn::LineFramer framer(limit);
    std::string line, joined;
    bool refused = false;
    for (std::size_t at = 0; at < stream.size() && !refused; at += chunk) {
        framer.append(stream.substr(at, chunk));
        for (;;) {
            const qarn::LineFramer::Status status = framer.next(line);
            if (status == qarn::LineFramer::Status::needMore) break;
            if (status != qarn::LineFramer::Status::line) {
                refused = true;
                break;
            }
            QARN_FUZZ_REQUIRE(line.size() <= limit && line.find('\n') == std::string::npos);
            joined += line;
            joined += '\n';
        }
        QARN_FUZZ_REQUIRE(refused || framer.pendingBytes() <= limit + chunk);
    }
    // Without a refusal, the lines handed out are the stream up to its last line feed.
    if (!refused) QARN_FUZZ_REQUIRE(joined == stream.substr(0, stream.rfind('\n') + 1));
    return 0;
}
