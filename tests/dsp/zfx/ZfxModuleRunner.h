#pragma once
// Drives one module directly, as the chain would, for the per-module tests.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "ZfxTestSupport.h"
#include "dsp/zfx/core/AudioBlock.h"
#include "dsp/zfx/modules/IEffectModule.h"
#include "dsp/zfx/modules/ModuleFactory.h"

namespace qarn::zfx::testing {

struct ModuleRunner {
    std::unique_ptr<dsp::IEffectModule> module;
    explicit ModuleRunner(const char* type, double rate = 48000.0) : module(dsp::createModule(type)) {
        module->prepare({rate, 512, 2});
    }
    void set(const char* key, float value) {
        for (const auto& p : module->params()) {
            if (p.key == key) module->setParameter(p.id, value);
        }
    }
    float get(const char* key) const {
        for (const auto& p : module->params()) {
            if (p.key == key) return module->getParameter(p.id);
        }
        return -12345.0f;
    }
    // In place, in blocks of at most 512 frames.
    void run(Stereo& signal, const core::AudioBlock* sidechain = nullptr) {
        for (std::size_t at = 0; at < signal.frames(); at += 512) {
            const int n = static_cast<int>(std::min<std::size_t>(512, signal.frames() - at));
            float* channels[2] = {signal.left.data() + at, signal.right.data() + at};
            const core::AudioBlock in{channels, 2, n};
            core::AudioBlock out = in;
            module->process(in, out, sidechain);
        }
    }
    // One channel in, two out: the second output channel must stay as it was.
    void runMono(std::vector<float>& left, std::vector<float>& untouched) {
        float* inChannels[1] = {left.data()};
        float* outChannels[2] = {left.data(), untouched.data()};
        const core::AudioBlock in{inChannels, 1, static_cast<int32_t>(left.size())};
        core::AudioBlock out{outChannels, 2, static_cast<int32_t>(left.size())};
        module->process(in, out, nullptr);
    }
};

// Noise on the left; on the right a quarter of it with a full-scale pulse every 9000 frames.
inline Stereo noiseWithPulses(std::size_t frames) {
    Stereo s(frames);
    uint32_t seed = 12345;
    for (std::size_t i = 0; i < frames; ++i) {
        seed = seed * 1664525u + 1013904223u;
        s.left[i] = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
        s.right[i] = i % 9000 == 0 ? 1.0f : 0.25f * s.left[i];
    }
    return s;
}

// As ModuleRunner::run, in blocks of uneven sizes; `change` runs once, before the first block that
// starts past the middle.
template <class Change> void runUnevenBlocks(ModuleRunner& r, Stereo& signal, Change&& change) {
    const int sizes[] = {512, 100, 333, 1, 64, 511};
    bool changed = false;
    std::size_t at = 0;
    for (int block = 0; at < signal.frames(); ++block) {
        if (!changed && at >= signal.frames() / 2) {
            change(r);
            changed = true;
        }
        const auto n = std::min<std::size_t>(static_cast<std::size_t>(sizes[block % 6]), signal.frames() - at);
        float* channels[2] = {signal.left.data() + at, signal.right.data() + at};
        const core::AudioBlock in{channels, 2, static_cast<int32_t>(n)};
        core::AudioBlock out = in;
        r.module->process(in, out, nullptr);
        at += n;
    }
}

inline void expectWithin(const Stereo& a, const Stereo& b, float tolerance) {
    for (std::size_t i = 0; i < a.frames(); ++i) {
        ASSERT_NEAR(a.left[i], b.left[i], tolerance) << i;
        ASSERT_NEAR(a.right[i], b.right[i], tolerance) << i;
    }
}

inline double peakOf(const std::vector<float>& x, std::size_t from, std::size_t to) {
    double peak = 0;
    for (std::size_t i = from; i < to; ++i) peak = std::max(peak, std::fabs(static_cast<double>(x[i])));
    return peak;
}

}  // namespace qarn::zfx::testing
