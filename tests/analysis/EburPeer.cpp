#include "EburPeer.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

namespace qarn::testing::loudness {

PeerFigures measureWithPeer(const Signal& signal, int64_t subblock) {
    const unsigned channels = signal.stereo() ? 2 : 1;
    const int mode = EBUR128_MODE_I | EBUR128_MODE_S | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK;
    ebur128_state* state = ebur128_init(channels, static_cast<unsigned long>(signal.sampleRate), mode);
    EXPECT_NE(state, nullptr);
    if (!state) return {};
    std::unique_ptr<ebur128_state*, void (*)(ebur128_state**)> owner(&state, ebur128_destroy);

    PeerFigures figures;
    std::vector<float> interleaved(std::size_t(subblock) * channels);
    const int64_t blocks = signal.frames() / subblock;
    for (int64_t b = 0; b < blocks; ++b) {
        for (int64_t i = 0; i < subblock; ++i) {
            const std::size_t n = std::size_t(b * subblock + i);
            interleaved[std::size_t(i) * channels] = signal.left[n];
            if (channels == 2) interleaved[std::size_t(i) * 2 + 1] = signal.right[n];
        }
        EXPECT_EQ(ebur128_add_frames_float(state, interleaved.data(), std::size_t(subblock)), EBUR128_SUCCESS);
        if (b >= 29) {
            double value = 0.0;
            EXPECT_EQ(ebur128_loudness_shortterm(state, &value), EBUR128_SUCCESS);
            figures.shortTerm.push_back(value);
        }
    }
    // The trailing partial sub-block still counts for the true peak.
    const int64_t rest = signal.frames() - blocks * subblock;
    if (rest > 0) {
        for (int64_t i = 0; i < rest; ++i) {
            const std::size_t n = std::size_t(blocks * subblock + i);
            interleaved[std::size_t(i) * channels] = signal.left[n];
            if (channels == 2) interleaved[std::size_t(i) * 2 + 1] = signal.right[n];
        }
        EXPECT_EQ(ebur128_add_frames_float(state, interleaved.data(), std::size_t(rest)), EBUR128_SUCCESS);
    }
    EXPECT_EQ(ebur128_loudness_global(state, &figures.integrated), EBUR128_SUCCESS);
    EXPECT_EQ(ebur128_loudness_range(state, &figures.range), EBUR128_SUCCESS);
    for (unsigned c = 0; c < channels; ++c) {
        double peak = 0.0;
        EXPECT_EQ(ebur128_true_peak(state, c, &peak), EBUR128_SUCCESS);
        figures.truePeak = std::max(figures.truePeak, peak);
    }
    return figures;
}

}  // namespace qarn::testing::loudness
