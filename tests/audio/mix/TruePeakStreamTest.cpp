// The true peak of a signal fed piece by piece against the walk over the whole signal at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "audio/mix/TruePeakCeiling.h"
#include "audio/mix/TruePeakStream.h"
#include "audio/mix/TruePeakWalk.h"

namespace qarn {
namespace {

TEST(TruePeakStreamTest, ThePeakOfThePiecesIsTheWalksPeakOfTheWhole) {
    struct Case {
        std::int64_t frames;
        std::int64_t piece;
    };
    // Shorter than a guard, one sample either side of a hop and of a block, pieces of one frame
    // and pieces longer than a block.
    const std::int64_t hop = TruePeakWalk::hop;
    for (const Case& c : std::vector<Case>{{0, 512},
                                           {1, 512},
                                           {63, 7},
                                           {hop - 1, 512},
                                           {hop, 1},
                                           {hop + 1, 1000},
                                           {8192, 8192},
                                           {8193, 300},
                                           {5 * hop + 129, 20000},
                                           {100000, 4096}}) {
        for (const std::uint32_t seed : {1u, 2u}) {
            std::mt19937 random(seed);
            std::uniform_real_distribution<float> sample(-1.0f, 1.0f);
            std::vector<float> left(static_cast<std::size_t>(c.frames)), right(left.size());
            // Clicks at random places make the peak depend on where each block lies.
            for (std::size_t i = 0; i < left.size(); ++i) {
                left[i] = 0.3f * std::sin(0.05f * static_cast<float>(i)) + (random() % 997 == 0 ? sample(random) : 0);
                right[i] = 0.2f * sample(random);
            }
            TruePeakStream stream;
            for (std::int64_t at = 0; at < c.frames; at += c.piece) {
                const std::int64_t n = std::min(c.piece, c.frames - at);
                stream.push(left.data() + at, right.data() + at, n);
            }
            const float whole = TruePeakWalk::run(left.data(), right.data(), c.frames).value_or(0.0f);
            EXPECT_EQ(stream.finish(), whole) << c.frames << " frames in pieces of " << c.piece << ", seed " << seed;

            // Scanning only what may reach the ceiling gives the ceiling's gain, at every level.
            for (const float level : {0.001f, 0.05f, 0.2f, 0.7f, 1.3f, 4.0f}) {
                std::vector<float> l = left, r = right;
                for (float& value : l) value *= level;
                for (float& value : r) value *= level;
                TruePeakStream loud(TruePeakCeiling::ceilingLinear);
                for (std::int64_t at = 0; at < c.frames; at += c.piece) {
                    const std::int64_t n = std::min(c.piece, c.frames - at);
                    loud.push(l.data() + at, r.data() + at, n);
                }
                const float peak = TruePeakWalk::run(l.data(), r.data(), c.frames).value_or(0.0f);
                EXPECT_EQ(TruePeakCeiling::gain(loud.finish()), TruePeakCeiling::gain(peak))
                    << c.frames << " frames at level " << level << ", seed " << seed;
            }
        }
    }
}

}  // namespace
}  // namespace qarn
