#pragma once
// Sound sources for the engine's tests. `EventSource` keeps the events it receives with their
// delays and renders, from each event's offset on, the sum of velocity / 127 over its sounding
// notes, so an event's offset shows as an exact step in the output.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "audio/devices/AudioSession.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/SamplerBackend.h"
#include "foundation/LockedBox.h"
#include "platform/AudioDeviceBackend.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "platform/RetireQueue.h"
#include "support/ManualClock.h"
#include "support/TempDir.h"

namespace qarn::testing {

// A stereo output of the null device at one rate, in 512-frame blocks.
inline AudioBackendDevice nullOutputAt(double rate) {
    AudioBackendDevice device;
    device.id = "null:Out";
    device.name = "Out";
    device.outputChannels = 2;
    device.nominalRate = rate;
    device.supportedRates = {rate};
    device.bufferFrames = 512;
    return device;
}

// A stepped null device with its session, loop, retire queue and manual clock, in a temporary
// home, and the engine services over them. The owner releases its engine before this goes.
struct SteppedDevice {
    TempDir home{true};
    EventLoop loop;
    RetireQueue retire{loop};
    ManualClock clock{100};
    std::shared_ptr<NullAudioBackend> device;
    std::unique_ptr<AudioSession> session;

    explicit SteppedDevice(double rate) {
        device = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped,
                                                    std::vector<AudioBackendDevice>{nullOutputAt(rate)});
        device->setDefaultOutputDevice("null:Out");
        session = std::make_unique<AudioSession>(device, loop, retire, 0.005);
    }
    PlaybackEngine::Services services() {
        PlaybackEngine::Services services;
        services.session = session.get();
        services.loop = &loop;
        services.retireQueue = &retire;
        services.now = clock.function();
        return services;
    }
};

class EventSource : public SamplerBackend {
public:
    struct Event {
        enum Kind { on, off, control, bend } kind = on;
        std::uint8_t channel = 0;
        std::uint8_t number = 0;
        std::uint16_t value = 0;
        std::uint32_t delay = 0;
        bool operator==(const Event&) const = default;
    };
    static constexpr std::size_t capacity = 4096;

    EventSource() { log_.resize(capacity); }

    LoadResult loadSound(const Sound&, const URLResolver&) override {
        ++loads;
        return {1, 0};
    }
    void noteOn(std::uint8_t channel, std::uint8_t note, std::uint8_t velocity, std::uint32_t delay) override {
        push({Event::on, channel, note, velocity, delay});
    }
    void noteOff(std::uint8_t channel, std::uint8_t note, std::uint32_t delay) override {
        push({Event::off, channel, note, 0, delay});
    }
    void cc(std::uint8_t channel, std::uint8_t controller, std::uint8_t value, std::uint32_t delay) override {
        push({Event::control, channel, controller, value, delay});
    }
    void pitchBend(std::uint8_t channel, std::uint16_t value, std::uint32_t delay) override {
        push({Event::bend, channel, 0, value, delay});
    }
    void setPan(float value) override { pan.store(value); }
    void allNotesOff() override { ++allOff; }
    void setEffectChain(zfx_chain*) override {}
    void setEffectChain(zfx_chain*, std::shared_ptr<const ZFXProcessor>) override {}
    void setAnalyzer(std::shared_ptr<SpectrumAnalyzer>) override {}
    void setGain(float value) override { gain.store(value); }
    std::string debugLabel() const override { return {}; }
    void setDebugLabel(std::string) override {}

    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        // Apply this block's events at their offsets.
        std::int64_t at = 0;
        std::size_t next = applied_;
        const std::size_t end = count_.load(std::memory_order_acquire);
        while (at < frames) {
            std::int64_t until = frames;
            while (next < end && static_cast<std::int64_t>(log_[next].delay) <= at) apply(log_[next++]);
            if (next < end) until = std::min<std::int64_t>(frames, log_[next].delay);
            if (until <= at) until = at + 1;
            for (std::int64_t i = at; i < until && i < frames; ++i) left[i] = right[i] = level_;
            at = until;
        }
        while (next < end) apply(log_[next++]);
        applied_ = next;
    }

    // Events received so far; read on the main thread between blocks.
    std::vector<Event> events() const {
        return {log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(count_.load())};
    }

    std::atomic<float> pan{-1};
    std::atomic<float> gain{-1};
    std::atomic<int> allOff{0};
    int loads = 0;

private:
    // Several threads send events (the input thread, a glide's timer): each takes a slot of its
    // own, and slots are published in order without a lock.
    void push(const Event& e) {
        const std::size_t n = reserved_.fetch_add(1, std::memory_order_relaxed);
        if (n >= capacity) return;
        log_[n] = e;
        for (std::size_t expected = n;
             !count_.compare_exchange_weak(expected, n + 1, std::memory_order_release, std::memory_order_relaxed);
             expected = n) {}
    }
    void apply(const Event& e) {
        if (e.kind == Event::on) {
            velocity_[e.number] = e.value;
        } else if (e.kind == Event::off) {
            velocity_[e.number] = 0;
        } else {
            return;
        }
        float sum = 0;
        for (auto v : velocity_) sum += static_cast<float>(v) / 127.0f;
        level_ = sum;
    }

    std::vector<Event> log_;
    std::atomic<std::size_t> reserved_{0};
    std::atomic<std::size_t> count_{0};
    std::size_t applied_ = 0;
    std::array<std::uint16_t, 128> velocity_{};
    float level_ = 0;
};

// Writes the same value into every frame of each channel.
class SteadySource : public EventSource {
public:
    SteadySource(float left, float right) : left_(left), right_(right) {}
    void renderQuantum(float* left, float* right, std::int64_t frames) override {
        for (std::int64_t i = 0; i < frames; ++i) {
            left[i] = left_;
            right[i] = right_;
        }
    }

private:
    float left_, right_;
};

}  // namespace qarn::testing
