#include "platform/SecureRandom.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace qarn {

SecureRandomError::SecureRandomError(int errorNumber)
    : Error(std::string("The system random source failed: ") + systemErrorText(errorNumber)),
      errorNumber_(errorNumber) {}

std::string SecureRandomError::describe() const {
    return "randomSourceFailed(errno: " + std::to_string(errorNumber_) + ")";
}

void SecureRandom::fill(void* data, size_t size) {
    auto* out = static_cast<uint8_t*>(data);
    while (size > 0) {
        // Reads above 256 bytes may come back short or be interrupted; loop until done.
        ssize_t got = getrandom(out, size, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw SecureRandomError(errno);
        }
        out += got;
        size -= static_cast<size_t>(got);
    }
}

std::vector<uint8_t> SecureRandom::bytes(size_t count) {
    std::vector<uint8_t> out(count);
    fill(out.data(), out.size());
    return out;
}

uint64_t SecureRandom::next64() {
    uint64_t value;
    fill(&value, sizeof value);
    return value;
}

uint64_t SecureRandom::below(uint64_t bound) {
    return belowFrom(bound, [] { return next64(); });
}

int64_t SecureRandom::integer(int64_t lower, int64_t upper) {
    if (lower > upper) std::swap(lower, upper);
    // Work in unsigned arithmetic: the span of the full int64 range does not fit a signed value.
    const uint64_t span = static_cast<uint64_t>(upper) - static_cast<uint64_t>(lower);
    const uint64_t offset = span == UINT64_MAX ? next64() : below(span + 1);
    return static_cast<int64_t>(static_cast<uint64_t>(lower) + offset);
}

double SecureRandom::unitDouble() { return static_cast<double>(next64() >> 11) * 0x1.0p-53; }

}  // namespace qarn
