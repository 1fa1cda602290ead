#include <gtest/gtest.h>

#include <thread>

#include "analysis/display/BlockHandOff.h"

namespace qarn {
namespace {

// A queue of two slots, blocks longer than a slot and a name carried only for unknown streams:
// the consumer sees every sample, in order, on its own thread, and where each push ends; the
// producer waits for room rather than dropping anything.
TEST(BlockHandOffTest, CarriesEveryBlockInOrderThroughASmallQueue) {
    constexpr std::int64_t maxFrames = 64;
    BlockHandOff handOff(2, maxFrames);
    struct Seen {
        int stream;
        std::vector<float> left, right;
        double time;
        std::string name;
        bool last;
    };
    std::vector<Seen> seen;
    std::thread consumer([&] {
        BlockHandOff::Block block;
        while (handOff.next(block)) {
            Seen s{block.stream, std::vector<float>(block.left, block.left + block.frames), {}, block.time, {},
                   block.last};
            if (block.right) s.right.assign(block.right, block.right + block.frames);
            if (block.stream == BlockHandOff::unknownStream) s.name = *block.name;
            seen.push_back(std::move(s));
            handOff.release();
        }
    });
    std::vector<float> left(1000), right(1000);
    for (std::size_t i = 0; i < left.size(); ++i) {
        left[i] = float(i);
        right[i] = -float(i);
    }
    const std::string stranger = "a track nobody announced";
    // 500 blocks of 1 to 150 frames; every fifth without a right channel, every seventh unnamed.
    std::vector<std::tuple<int, std::int64_t, std::int64_t, bool>> pushed;  // stream, start, frames, right
    std::int64_t start = 0;
    for (int b = 0; b < 500; ++b) {
        const std::int64_t frames = 1 + (b * 37) % 150;
        start = (start + 13) % (1000 - 150);
        const int stream = b % 7 == 0 ? BlockHandOff::unknownStream : b % 3;
        const bool withRight = b % 5 != 0;
        handOff.push(stream, left.data() + start, withRight ? right.data() + start : nullptr, frames, double(b),
                     &stranger);
        pushed.emplace_back(stream, start, frames, withRight);
    }
    handOff.close();
    consumer.join();

    std::size_t at = 0;
    for (std::size_t b = 0; b < pushed.size(); ++b) {
        const auto [stream, first, frames, withRight] = pushed[b];
        for (std::int64_t done = 0; done < frames; done += maxFrames) {
            ASSERT_LT(at, seen.size());
            const Seen& s = seen[at++];
            const std::int64_t n = std::min(maxFrames, frames - done);
            EXPECT_EQ(s.stream, stream);
            EXPECT_EQ(s.time, double(b));
            EXPECT_EQ(s.last, done + n == frames);
            EXPECT_EQ(s.left, std::vector<float>(left.begin() + first + done, left.begin() + first + done + n));
            if (withRight) {
                EXPECT_EQ(s.right, std::vector<float>(right.begin() + first + done, right.begin() + first + done + n));
            } else {
                EXPECT_TRUE(s.right.empty());
            }
            if (stream == BlockHandOff::unknownStream) {
                EXPECT_EQ(s.name, stranger);
            }
        }
    }
    EXPECT_EQ(at, seen.size());
}

TEST(BlockHandOffTest, AClosedEmptyQueueEndsTheConsumerAtOnce) {
    BlockHandOff handOff(4, 16);
    handOff.close();
    BlockHandOff::Block block;
    EXPECT_FALSE(handOff.next(block));
}

// A waiting side is woken once a batch is ready, so the end must reach a consumer that waits with
// fewer blocks queued than a batch, and a producer that waits on a full queue must see the room
// a consumer frees in a batch: every count of blocks, on queues of several sizes, arrives whole.
TEST(BlockHandOffTest, FewerBlocksThanAWakeBatchStillArriveBeforeTheEnd) {
    for (const std::size_t slots : {2u, 8u, 64u}) {
        for (const int count : {0, 1, 3, 15, 17, 200}) {
            BlockHandOff handOff(slots, 4);
            std::vector<float> seen;
            std::thread consumer([&] {
                BlockHandOff::Block block;
                while (handOff.next(block)) {
                    seen.push_back(block.left[0]);
                    handOff.release();
                }
            });
            for (int b = 0; b < count; ++b) {
                const float value = float(b);
                handOff.push(0, &value, nullptr, 1, 0);
            }
            handOff.close();
            consumer.join();
            ASSERT_EQ(seen.size(), std::size_t(count)) << slots << " slots";
            for (int b = 0; b < count; ++b) EXPECT_EQ(seen[std::size_t(b)], float(b));
        }
    }
}

}  // namespace
}  // namespace qarn
