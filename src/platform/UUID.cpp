#include "platform/UUID.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/Numeric.h"
#include "platform/SecureRandom.h"

namespace qarn {

namespace {

std::mutex generatorMutex;
std::shared_ptr<const std::function<UUID()>> generator;  // guarded by generatorMutex
std::atomic<bool> generatorInstalled{false};             // spares the lock while no test hook is set

// Random bytes fetched from the kernel a page at a time, per thread: one getrandom call then
// serves 256 identifiers instead of one.
struct UUIDRandomPool {
    std::array<uint8_t, 4096> bytes;
    size_t next = 4096;  // all taken
    unsigned forkGeneration = 0;
};

// Counts the forks this process came out of. A child starts with a copy of its parent's pools and
// would hand out the very identifiers the parent is about to; a pool filled before the last fork
// is refilled instead.
std::atomic<unsigned> uuidForkGeneration{0};

void takePooledRandom(uint8_t* out, size_t count) {
    static const bool forkHandled = [] {
        pthread_atfork(nullptr, nullptr, [] { uuidForkGeneration.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)forkHandled;
    thread_local std::unique_ptr<UUIDRandomPool> pool;
    if (!pool) pool = std::make_unique<UUIDRandomPool>();
    const unsigned generation = uuidForkGeneration.load(std::memory_order_relaxed);
    if (pool->forkGeneration != generation || pool->bytes.size() - pool->next < count) {
        pool->next = pool->bytes.size();
        SecureRandom::fill(pool->bytes.data(), pool->bytes.size());
        pool->next = 0;
        pool->forkGeneration = generation;
    }
    std::memcpy(out, pool->bytes.data() + pool->next, count);
    pool->next += count;
}

bool isHyphenPosition(size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

UUID UUID::random() {
    if (generatorInstalled.load(std::memory_order_acquire)) {
        std::shared_ptr<const std::function<UUID()>> hook;
        {
            std::lock_guard lock(generatorMutex);
            hook = generator;
        }
        if (hook) return (*hook)();
    }

    std::array<uint8_t, 16> bytes;
    takePooledRandom(bytes.data(), bytes.size());
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return UUID(bytes);
}

std::optional<UUID> UUID::fromString(std::string_view text) {
    if (text.size() != 36) return std::nullopt;
    std::array<uint8_t, 16> bytes{};
    size_t byte = 0;
    for (size_t i = 0; i < text.size();) {
        if (isHyphenPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        int high = hexDigitValue(text[i]);
        int low = isHyphenPosition(i + 1) ? -1 : hexDigitValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes[byte++] = static_cast<uint8_t>(high << 4 | low);
        i += 2;
    }
    return UUID(bytes);
}

char* UUID::write(char* out) const {
    static constexpr char digits[] = "0123456789ABCDEF";
    for (size_t i = 0; i < bytes_.size(); ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) *out++ = '-';
        *out++ = digits[bytes_[i] >> 4];
        *out++ = digits[bytes_[i] & 0x0F];
    }
    return out;
}

std::string UUID::string() const {
    std::string out(textLength, '\0');
    write(out.data());
    return out;
}

bool UUID::isNil() const {
    for (uint8_t b : bytes_)
        if (b != 0) return false;
    return true;
}

void UUID::setGeneratorForTesting(std::function<UUID()> replacement) {
    std::lock_guard lock(generatorMutex);
    generator = replacement ? std::make_shared<const std::function<UUID()>>(std::move(replacement)) : nullptr;
    generatorInstalled.store(generator != nullptr, std::memory_order_release);
}

}  // namespace qarn

size_t std::hash<qarn::UUID>::operator()(const qarn::UUID& id) const noexcept {
    uint64_t halves[2];
    std::memcpy(halves, id.bytes().data(), sizeof halves);
    // Random identifiers are already well mixed; fold the halves so nil-like patterns still spread.
    uint64_t h = halves[0] ^ (halves[1] * 0x9E3779B97F4A7C15ull);
    h ^= h >> 32;
    return static_cast<size_t>(h);
}
