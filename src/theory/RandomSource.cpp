/*
 * Forwards each draw to SecureRandom through one shared object, which is built on the first call
 * to `system` and handed out by reference.
 */
#include "theory/RandomSource.h"

#include "platform/SecureRandom.h"

namespace qarn {

namespace {

class SystemRandomSource final : public RandomSource {
public:
    uint64_t below(uint64_t bound) override { return SecureRandom::below(bound); }
    double unitDouble() override { return SecureRandom::unitDouble(); }
};

}  // namespace

RandomSource& RandomSource::system() {
    static SystemRandomSource source;
    return source;
}

}  // namespace qarn
