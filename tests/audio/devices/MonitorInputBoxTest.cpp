/*
 * Checks the ring buffer that carries monitor input from a writer handing over blocks of planar
 * floats to a reader taking blocks of its own size. The tests write numbered ramps, so a repeated,
 * skipped or reordered sample shows up as a wrong value. Reads consume what they return and report
 * how many frames they delivered. When more arrives than the ring holds, the oldest frames are
 * lost.
 */
#include "audio/devices/MonitorInputBox.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace qarn {
namespace {

std::vector<float> boxRamp(int from, int count) {
    std::vector<float> values(static_cast<std::size_t>(count));
    std::iota(values.begin(), values.end(), static_cast<float>(from));
    return values;
}

void writeStereo(MonitorInputBox& box, const std::vector<float>& left, const std::vector<float>& right) {
    const float* planes[] = {left.data(), right.data()};
    box.write(planes, 2, static_cast<std::uint32_t>(left.size()));
}

TEST(MonitorInputBox, ReadingConsumesSoStoppedInputIsSilence) {
    MonitorInputBox box(4096);
    auto left = boxRamp(0, 512);
    auto right = boxRamp(1000, 512);
    writeStereo(box, left, right);
    std::vector<float> l(128), r(128);
    ASSERT_EQ(box.read(l.data(), r.data(), 128), 128);
    EXPECT_EQ(l, boxRamp(0, 128));
    EXPECT_EQ(r, boxRamp(1000, 128));
    ASSERT_EQ(box.read(l.data(), r.data(), 128), 128);
    EXPECT_EQ(l, boxRamp(128, 128)) << "the next read goes on, it does not repeat";
    std::vector<float> rest(512);
    // Of the 512 frames written, two reads took 128 each, so 256 remain and the read comes back
    // short. Both sides share one buffer because only the count matters here.
    EXPECT_EQ(box.read(rest.data(), rest.data(), 512), 256);
    EXPECT_EQ(box.read(rest.data(), rest.data(), 512), 0) << "no new input: nothing to loop";
}

TEST(MonitorInputBox, UnequalBlocksNeitherRepeatNorSkip) {
    MonitorInputBox box(4096);
    // Input in blocks of 300, output in blocks of 256: every sample comes out once, in order.
    std::vector<float> out;
    int written = 0;
    std::vector<float> l(256), r(256);
    for (int round = 0; round < 40; ++round) {
        auto block = boxRamp(written, 300);
        writeStereo(box, block, block);
        written += 300;
        int n = box.read(l.data(), r.data(), 256);
        out.insert(out.end(), l.begin(), l.begin() + n);
    }
    EXPECT_EQ(out, boxRamp(0, static_cast<int>(out.size())));
    // 40 rounds write 12,000 frames and read 10,240, so 1,760 are left waiting. That stays below
    // the capacity of 4096, so nothing is overwritten on the way.
    EXPECT_EQ(box.available(), written - static_cast<int>(out.size()));
}

TEST(MonitorInputBox, EdgeCases) {
    MonitorInputBox box(4096);
    auto mono = boxRamp(5, 64);
    const float* monoPlanes[] = {mono.data()};
    box.write(monoPlanes, 1, 64);
    std::vector<float> l(64), r(64);
    ASSERT_EQ(box.read(l.data(), r.data(), 64), 64);
    EXPECT_EQ(l, mono);
    EXPECT_EQ(r, mono) << "mono input feeds both sides";

    const float* noData[] = {nullptr, mono.data()};
    box.write(noData, 2, 64);
    EXPECT_EQ(box.available(), 0) << "a first plane without data writes nothing";

    auto big = boxRamp(0, 5000);
    writeStereo(box, big, big);
    EXPECT_EQ(box.available(), 4096) << "the newest 4096 frames stay";
    std::vector<float> all(4096);
    // The right side may be null when the caller wants only the left one. A single write of 5000
    // into 4096 frames loses the first 904, where the expected ramp starts.
    ASSERT_EQ(box.read(all.data(), nullptr, 4096), 4096);
    EXPECT_EQ(all, boxRamp(904, 4096));

    // A full ring gives way at its oldest end.
    auto first = boxRamp(0, 3000);
    auto second = boxRamp(3000, 3000);
    writeStereo(box, first, first);
    writeStereo(box, second, second);
    // Together the writes bring 6000 frames, so the oldest 1904 are gone and the rest spans both
    // blocks.
    ASSERT_EQ(box.read(all.data(), nullptr, 4096), 4096);
    EXPECT_EQ(all, boxRamp(1904, 4096));
}

}  // namespace
}  // namespace qarn
