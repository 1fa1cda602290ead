// The range found locked on an application-support folder's claim file (any process that can open
// the file may lock any range): read back to name the holder of a folder a run finds claimed.
#include <cstdint>
#include <cstring>

#include "FuzzSupport.h"
#include "foundation/AppSupportClaim.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    using qarn::AppSupportClaim;
    std::int64_t range[2] = {0, 0};
    std::memcpy(range, data, std::min(size, sizeof range));
    const auto holder = AppSupportClaim::holderOfLock(range[0], range[1]);
    if (holder) {
        // A holder read is one a holder locks: a positive process id and a kind, whose range is the
        // one found.
        QARN_FUZZ_REQUIRE(holder->first > 0);
        QARN_FUZZ_REQUIRE(range[0] == 0 && AppSupportClaim::lockLength(holder->first, holder->second) == range[1]);
    }
    return 0;
}
