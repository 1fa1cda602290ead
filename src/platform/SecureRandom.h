#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/Error.h"

namespace qarn {

// The system's random source could not be read (only on kernels without getrandom).
class SecureRandomError : public Error {
public:
    explicit SecureRandomError(int errorNumber);
    int errorNumber() const { return errorNumber_; }
    std::string describe() const override;

private:
    int errorNumber_;
};

// Cryptographically strong random values from the kernel (getrandom). Safe from any thread.
class SecureRandom {
public:
    SecureRandom() = delete;

    static void fill(void* data, size_t size);
    static std::vector<uint8_t> bytes(size_t count);
    static uint64_t next64();

    // Uniform in [lower, upper], both included, without modulo bias; the bounds may come in
    // either order.
    static int64_t integer(int64_t lower, int64_t upper);
    // Uniform in [0, bound); 0 when bound is 0.
    static uint64_t below(uint64_t bound);
    // Uniform in [0, 1) with 53 random bits.
    static double unitDouble();

    // The unbiased mapping behind `below`: draws from `next` until a value falls outside the
    // short, over-represented band at the bottom of the 64-bit range.
    template <class Next> static uint64_t belowFrom(uint64_t bound, Next&& next) {
        if (bound == 0) return 0;
        const uint64_t threshold = (0 - bound) % bound;  // 2^64 mod bound
        for (;;) {
            uint64_t value = next();
            if (value >= threshold) return value % bound;
        }
    }
};

}  // namespace qarn
