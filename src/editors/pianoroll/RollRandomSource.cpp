#include "editors/pianoroll/RollRandomSource.h"

#include "platform/SecureRandom.h"

namespace qarn {

RollRandomSource RollRandomSource::system() {
    return RollRandomSource{
        [](int64_t lower, int64_t upper) { return SecureRandom::integer(lower, upper); },
        [] {
            // 2^53 + 1 equally likely steps, so that both 0 and 1 can come up.
            constexpr uint64_t steps = uint64_t{1} << 53;
            return static_cast<double>(SecureRandom::below(steps + 1)) / static_cast<double>(steps);
        },
    };
}

}  // namespace qarn
