#pragma once
#include <atomic>
#include <cstdint>

namespace qarn::zfx::core {

// Tells real-time audio threads from the others. A thread becomes an audio thread when it first
// processes an effect chain and stays one for life; control operations refuse to run on it.
class AudioThreadGuard {
public:
    // Receives each refused operation's name and the refusal message. Called on the refusing
    // thread, so it must not block for long.
    using Reporter = void (*)(const char* operation, const char* message);

    static AudioThreadGuard& instance();

    bool isAudioThread() const { return audioThreadRegistered(); }
    static bool audioThreadRegistered();
    static void registerAudioThread();

    // True when the calling thread may run the named control operation. Otherwise counts the
    // refusal, reports it and returns false; the program goes on.
    bool allowControl(const char* operation);

    // Null restores the default, one line on standard error.
    void setReporter(Reporter reporter);
    uint64_t refusalCount() const { return refusals_.load(std::memory_order_relaxed); }
    // The operation refused last, or null.
    const char* lastRefused() const { return lastRefused_.load(std::memory_order_relaxed); }

    // Makes the calling thread an ordinary thread again.
    static void resetForTesting();

    static constexpr const char* kRefusalMessage = "此操作禁止在实时音频线程上执行(可能涉及锁/分配/网络)";

private:
    AudioThreadGuard() = default;

    std::atomic<Reporter> reporter_{nullptr};
    std::atomic<uint64_t> refusals_{0};
    std::atomic<const char*> lastRefused_{nullptr};
};

}  // namespace qarn::zfx::core
