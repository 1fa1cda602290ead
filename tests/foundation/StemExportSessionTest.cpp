/*
 * Checks that StemExportSession passes on to its StemExportWriter only the frames inside an
 * optional range. Blocks are fed per track, the writer's frame counts show what got through, and
 * the first test also reads the finished WAV back.
 */
#include <gtest/gtest.h>

#include "StemExportTestSupport.h"
#include "audio/mix/StemExportSession.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace stemtest;
namespace fs = std::filesystem;

const std::string trackA = "AAAA0000-0000-4000-8000-000000000001";
const std::string trackB = "BBBB0000-0000-4000-8000-000000000002";

// Feeds `blocks` blocks of 128 frames whose left samples carry their stream frame index / 2^14.
void feedStream(StemExportSession& session, const std::string& id, int blocks) {
    // The ramp restarts at zero on each call, so a track's place in the stream comes from the
    // session's own count and not from the samples.
    for (int i = 0; i < blocks; ++i) {
        StereoBlock block(128, static_cast<float>(i * 128) / 16384.0f, 1.0f / 16384.0f);
        session.write(id, block.left.data(), block.right.data(), block.frames());
    }
}

// Undoes the 16-bit scaling of the first sample after the 44-byte header. Frame 100 is stored as
// about 200, and a stored 199 would give 99, hence the tolerance of one where this is used.
std::int64_t firstFrameIndex(const Bytes& wav) { return s16(wav, 44) * 16384 / 32767; }

TEST(StemExportSessionTest, RegionKeepsOnlyItsFramesOfEachBlock) {
    testing::TempDir dir;
    auto writer = std::make_shared<StemExportWriter>(dir.path(), std::map<std::string, std::string>{{trackA, "A"}},
                                                     std::set<std::string>{}, 44100, 16);
    StemExportSession session(writer, StemExportSession::FrameRange{100, 300});
    std::vector<std::int64_t> counts;
    for (int i = 0; i < 5; ++i) {
        feedStream(session, trackA, 1);
        // The map may have no entry before a track's first kept frame, and at() would throw then.
        counts.push_back(writer->frameCounts().count(trackA) ? writer->frameCounts().at(trackA) : 0);
    }
    // Block 0 keeps frames 100 to 127, which is 28; block 1 adds all 128; block 2 adds 256 to 299,
    // which is 44. The end of the range is exclusive.
    EXPECT_EQ(counts, (std::vector<std::int64_t>{28, 156, 200, 200, 200}));
    session.close();
    const Bytes b = readFile(dir / "A.wav");
    // Each frame takes 4 bytes, two channels of 16 bits. The assertion stops the test before a
    // short file is indexed.
    ASSERT_EQ(b.size(), 44u + 200u * 4);
    EXPECT_EQ(u32(b, 40), 800u);
    EXPECT_NEAR(firstFrameIndex(b), 100, 1);
    EXPECT_EQ(session.writer(), writer);
}

TEST(StemExportSessionTest, TracksOutsideTheRegionGetNoFile) {
    testing::TempDir dir;
    auto writer = std::make_shared<StemExportWriter>(dir.path(), std::map<std::string, std::string>{},
                                                     std::set<std::string>{}, 44100, 16);
    StemExportSession session(writer, StemExportSession::FrameRange{1000, 2000});
    feedStream(session, trackA, 7);  // frames 0..895
    feedStream(session, trackB, 9);  // reaches into the region
    EXPECT_EQ(writer->writtenTrackIDs(), std::vector<std::string>{trackB});
    // Positions are counted per track: had trackB carried on from trackA's 896 frames, far more
    // than these 152 would fall inside the range.
    EXPECT_EQ(writer->frameCounts().at(trackB), 9 * 128 - 1000);
    EXPECT_NO_THROW(session.close());
    EXPECT_EQ(writer->productCount(), 1u);
}

TEST(StemExportSessionTest, WithoutRegionEverythingPassesAndEmptyRegionNothing) {
    testing::TempDir dir;
    auto all = std::make_shared<StemExportWriter>(dir / "all", std::map<std::string, std::string>{},
                                                  std::set<std::string>{}, 44100, 16);
    StemExportSession everything(all, std::nullopt);
    feedStream(everything, trackA, 3);
    EXPECT_EQ(all->frameCounts().at(trackA), 384);

    auto none = std::make_shared<StemExportWriter>(dir / "none", std::map<std::string, std::string>{},
                                                   std::set<std::string>{}, 44100, 16);
    // A range that ends before it starts behaves like an empty one.
    for (auto range : {StemExportSession::FrameRange{50, 50}, StemExportSession::FrameRange{300, 100}}) {
        StemExportSession session(none, range);
        feedStream(session, trackA, 4);
    }
    EXPECT_EQ(none->productCount(), 0u);
    everything.discardProducts();
    // Discarding removes the files but leaves the folder, as is_empty throws on a missing path.
    EXPECT_TRUE(fs::is_empty(dir / "all"));
}

}  // namespace
}  // namespace qarn
