#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "ZfxModuleRunner.h"

namespace qarn::zfx {
namespace {

using testing::ModuleRunner;
using testing::Stereo;

// On DC the output is the gain: 1 − depth × (1 − (0.5·t + 0.5)) with t the LFO value.
TEST(ZfxTremoloModule, GainFollowsTheFormulaOnDc) {
    struct Case {
        float depth, waveform;
    };
    for (const Case c : {Case{1, 0}, Case{0.5f, 0}, Case{1, 1}, Case{0.7f, 2}, Case{0, 0}}) {
        ModuleRunner r("Tremolo");
        r.set("rate_hz", 4);
        r.set("depth", c.depth);
        r.set("waveform", c.waveform);
        r.module->prepare({48000, 512, 2});
        Stereo signal(12000, 1.0f, 1.0f);
        r.run(signal);
        for (std::size_t i = 0; i < 12000; i += 97) {
            const double p = std::fmod(static_cast<double>(i) * 4.0 / 48000.0, 1.0);
            auto wave = [&](double q) {
                q = std::fmod(q, 1.0);
                if (c.waveform == 0) return std::sin(2 * M_PI * q);
                if (c.waveform == 1) return 4 * std::fabs(q - std::floor(q + 0.5)) - 1;
                return 2 * q - 1;
            };
            const double gainLeft = 1 - c.depth * (1 - (0.5 * wave(p) + 0.5));
            const double gainRight = 1 - c.depth * (1 - (0.5 * wave(p + 0.25) + 0.5));
            ASSERT_NEAR(signal.left[i], gainLeft, 2e-3) << c.depth << " " << c.waveform << " " << i;
            ASSERT_NEAR(signal.right[i], gainRight, 2e-3) << c.depth << " " << c.waveform << " " << i;
        }
        if (c.depth == 1 && c.waveform == 0) {
            EXPECT_NEAR(testing::peakOf(signal.left, 0, 12000), 1.0, 1e-3);
            EXPECT_NEAR(*std::min_element(signal.left.begin(), signal.left.end()), 0.0, 1e-3);
        }
    }
}

TEST(ZfxTremoloModule, WaveformRoundsAndMonoIsCopied) {
    ModuleRunner r("Tremolo");
    r.set("waveform", 1.6f);
    EXPECT_EQ(r.get("waveform"), 2.0f);
    r.set("waveform", 3);
    EXPECT_EQ(r.get("waveform"), 2.0f);  // the square cannot be chosen
    r.set("waveform", 1.4f);
    EXPECT_EQ(r.get("waveform"), 1.0f);

    ModuleRunner mono("Tremolo");
    mono.set("depth", 1);
    std::vector<float> left(4800, 0.5f), second(4800, 9.0f);
    mono.runMono(left, second);
    EXPECT_EQ(left, second);
    EXPECT_LT(*std::min_element(left.begin(), left.end()), 0.4f);
}

}  // namespace
}  // namespace qarn::zfx
