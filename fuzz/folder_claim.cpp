// The holder line of an application-support folder's claim file (any process can write the file):
// read back to name the holder of a folder a run finds claimed.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "foundation/AppSupportClaim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using qarn::AppSupportClaim;
    const std::string_view text = qarn::fuzz::text(data, size);
    const auto holder = AppSupportClaim::parseHolder(text);
    if (holder) {
        // A holder read is one a holder writes: a positive process id and a kind, whose line reads
        // back the same and stands first in the file.
        QARN_FUZZ_REQUIRE(holder->first > 0);
        const std::string line = AppSupportClaim::holderText(holder->first, holder->second);
        QARN_FUZZ_REQUIRE(text.substr(0, line.size()) == line);
        QARN_FUZZ_REQUIRE(AppSupportClaim::parseHolder(line) == holder);
    }
    return 0;
}
