#include "audio/playback/PlaybackCrashDiagnostics.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace qarn {
namespace {

struct Ring {
    SpinLock lock;
    std::atomic<bool> installed{false};
    std::array<std::array<char, PlaybackCrashDiagnostics::slotBytes>, PlaybackCrashDiagnostics::slotCount> slots{};
    std::array<std::uint16_t, PlaybackCrashDiagnostics::slotCount> lengths{};
    std::size_t next = 0;
    std::size_t filled = 0;
    PlaybackCrashDiagnostics::Heartbeat heartbeat;
};

Ring& ring() {
    static Ring instance;
    return instance;
}

}  // namespace

void PlaybackCrashDiagnostics::install() { ring().installed.store(true, std::memory_order_release); }

void PlaybackCrashDiagnostics::uninstall() {
    Ring& r = ring();
    std::lock_guard guard(r.lock);
    r.installed.store(false, std::memory_order_release);
    r.next = 0;
    r.filled = 0;
    r.heartbeat = {};
}

bool PlaybackCrashDiagnostics::isInstalled() noexcept { return ring().installed.load(std::memory_order_acquire); }

void PlaybackCrashDiagnostics::store(const char* text, std::size_t length) noexcept {
    Ring& r = ring();
    if (length > slotBytes - 1) length = slotBytes - 1;
    std::lock_guard guard(r.lock);
    if (!r.installed.load(std::memory_order_relaxed)) return;
    auto& slot = r.slots[r.next];
    std::memcpy(slot.data(), text, length);
    slot[length] = '\0';
    r.lengths[r.next] = static_cast<std::uint16_t>(length);
    r.next = (r.next + 1) % slotCount;
    if (r.filled < slotCount) ++r.filled;
}

void PlaybackCrashDiagnostics::record(std::string_view message) {
    if (!isInstalled()) return;
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    char stamp[48];
    const int stampLength = std::snprintf(stamp, sizeof stamp, "[%09.3f] ", now);
    std::string line(stamp, stampLength > 0 ? static_cast<std::size_t>(stampLength) : 0);
    line.append(message.substr(0, slotBytes));
    store(line.data(), line.size());
}

void PlaybackCrashDiagnostics::recordStatic(const char* message) noexcept {
    if (!message || !isInstalled()) return;
    store(message, strnlen(message, slotBytes - 1));
}

void PlaybackCrashDiagnostics::audioHeartbeat(const void* pointer, std::int64_t voices) noexcept {
    Ring& r = ring();
    std::lock_guard guard(r.lock);
    if (!r.installed.load(std::memory_order_relaxed)) return;
    r.heartbeat = Heartbeat{pointer, pointer ? voices : -1};
}

std::vector<std::string> PlaybackCrashDiagnostics::lines() {
    Ring& r = ring();
    std::vector<std::string> out;
    out.reserve(slotCount);
    std::lock_guard guard(r.lock);
    const std::size_t first = (r.next + slotCount - r.filled) % slotCount;
    for (std::size_t i = 0; i < r.filled; ++i) {
        const std::size_t index = (first + i) % slotCount;
        out.emplace_back(r.slots[index].data(), r.lengths[index]);
    }
    return out;
}

PlaybackCrashDiagnostics::Heartbeat PlaybackCrashDiagnostics::heartbeat() noexcept {
    Ring& r = ring();
    std::lock_guard guard(r.lock);
    return r.heartbeat;
}

std::string PlaybackCrashDiagnostics::address(const void* pointer) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(pointer)));
    return text;
}

}  // namespace qarn
