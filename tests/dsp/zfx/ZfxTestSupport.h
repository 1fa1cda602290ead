#pragma once
// Helpers shared by the effect-chain tests.
#include <atomic>
#include <cmath>
#include <complex>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "dsp/zfx/EffectChain.h"
#include "dsp/zfx/core/AudioBlock.h"
#include "dsp/zfx/modules/IEffectModule.h"

namespace qarn::zfx::testing {

inline constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// A thread that processes becomes an audio thread for life, so every test processes on a thread of
// its own and joins it before making control calls again.
inline void onAudioThread(const std::function<void()>& body) {
    std::thread thread(body);
    thread.join();
}

struct Stereo {
    std::vector<float> left, right;
    explicit Stereo(std::size_t frames, float l = 0.0f, float r = 0.0f) : left(frames, l), right(frames, r) {}
    std::size_t frames() const { return left.size(); }
};

// Processes `signal` through the chain in place in blocks of at most `block` frames.
inline void processBlocks(dsp::EffectChain& chain, Stereo& signal, int block = 512) {
    for (std::size_t at = 0; at < signal.frames(); at += static_cast<std::size_t>(block)) {
        const int n = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(block), signal.frames() - at));
        float* channels[2] = {signal.left.data() + at, signal.right.data() + at};
        const core::AudioBlock in{channels, 2, n};
        core::AudioBlock out = in;
        chain.process(in, out, nullptr);
    }
}

inline std::vector<float> sine(double freq, double rate, std::size_t frames, double amplitude = 0.5) {
    std::vector<float> out(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        out[i] = static_cast<float>(amplitude * std::sin(2 * M_PI * freq * static_cast<double>(i) / rate));
    }
    return out;
}

// Amplitude of the component at `freq` in samples [from, from + count).
inline double amplitudeAt(const std::vector<float>& x, std::size_t from, std::size_t count, double freq, double rate) {
    std::complex<double> sum = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const double phase = 2 * M_PI * freq * static_cast<double>(from + i) / rate;
        sum += static_cast<double>(x[from + i]) * std::complex<double>(std::cos(phase), -std::sin(phase));
    }
    return 2.0 * std::abs(sum) / static_cast<double>(count);
}

// A module for observing the chain: it multiplies by a factor, reports a latency, and can signal
// that it is inside process and wait there until released.
class ProbeModule final : public dsp::IEffectModule {
public:
    float factor = 0.5f;
    int32_t latency = 0;
    std::atomic<int> prepares{0};
    std::atomic<int> blocks{0};
    // Set, process announces itself in `entered` and waits for `release`.
    std::atomic<bool> holdInProcess{false};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    // Whether arithmetic on a denormal gave zero during the last block.
    std::atomic<bool> denormalsFlushed{false};

    dsp::ModuleType type() const override { return dsp::ModuleType::Gain; }
    const char* typeName() const override { return "Probe"; }
    const std::vector<dsp::ParamDescriptor>& params() const override {
        static const std::vector<dsp::ParamDescriptor> descriptors{{1, "factor", "Factor", "", 0, 10, 0.5f, {}, {}},
                                                                   {0xFFFF, "never", "Never", "", 0, 1, 0, {}, {}}};
        return descriptors;
    }
    void prepare(const dsp::ProcessContext& context) override {
        storeContext(context);
        ++prepares;
    }
    void process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) override {
        volatile float tiny = 1e-40f;
        volatile float product = tiny * 1.0f;
        denormalsFlushed = product == 0.0f;
        if (holdInProcess) {
            entered = true;
            while (!release) std::this_thread::yield();
        }
        for (int32_t c = 0; c < std::min(in.numChannels, out.numChannels); ++c) {
            for (int32_t i = 0; i < in.numSamples; ++i) out.channels[c][i] = in.channels[c][i] * factor;
        }
        ++blocks;
    }
    int32_t outputLatencySamples() const override { return latency; }
    void setParameter(unsigned int id, float value) override {
        if (id == 1) factor = value;
    }
    float getParameter(unsigned int id) const override { return id == 1 ? factor : 0.0f; }
};

}  // namespace qarn::zfx::testing
