/*
 * Feeds float blocks to a StemExportWriter track by track, closes it, and checks the resulting WAV
 * files byte by byte and partly again through AudioFileFace. A stem's file appears with its first
 * non-empty block, and its header sizes stay 0 until close() patches them. A block that cannot be
 * written does not throw from write(): the writer carries on, and close() throws once for the
 * loss. The failure tests provoke this with a process-wide file-size limit, a directory in the
 * file's place, or a parent path that is a regular file.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>

#include "StemExportTestSupport.h"
#include "audio/mix/StemExportWriter.h"
#include "audio/mix/StemFileName.h"
#include "foundation/AudioFileFace.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using namespace stemtest;
namespace fs = std::filesystem;

// The first four characters matter: a track without a name gets them in its file name, as in
// "-3F2A.wav". The ids' sort order also decides the order expected of writtenTrackIDs().
const std::string writerTrackA = "3F2A0000-0000-4000-8000-000000000001";
const std::string writerTrackB = "7C010000-0000-4000-8000-000000000002";

// The sample rate is fixed at 48000, which the header check at byte 24 relies on. Names in
// `reserved` count as taken, so a track of that name gets a numbered one.
std::shared_ptr<StemExportWriter> makeWriter(const fs::path& dir, std::map<std::string, std::string> names,
                                             int bitDepth = 16, std::set<std::string> reserved = {}) {
    return std::make_shared<StemExportWriter>(dir, std::move(names), std::move(reserved), 48000, bitDepth);
}

void feed(StemExportWriter& writer, const std::string& id, const StereoBlock& block) {
    writer.write(id, block.left.data(), block.right.data(), block.frames());
}

// Lowers the file-size limit of the process for one scope; writes past it fail with EFBIG
// instead of raising SIGXFSZ.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        // The old limit is saved and the signal ignored before the limit drops; SIGXFSZ's default
        // action would end the test process at the first write past it.
        getrlimit(RLIMIT_FSIZE, &saved_);
        previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        // Only the soft limit is lowered. The hard limit stays, so lift() can raise the soft one
        // again without privileges.
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() { lift(); }
    void lift() {
        // A test may lift the limit early to go on working with files; the destructor's second
        // call then changes nothing.
        if (lifted_) return;
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previousHandler_);
        lifted_ = true;
    }

private:
    rlimit saved_{};
    void (*previousHandler_)(int) = SIG_DFL;
    bool lifted_ = false;
};

TEST(StemExportWriterTest, SixteenBitStemHasPatchedSizesAndExactSamples) {
    testing::TempDir dir;
    auto writer = makeWriter(dir.path(), {{writerTrackA, "Lead / Vox"}});
    // A ramp from 0 to about 0.599, so frame 100 holds 0.1 on the left and -0.1 on the right for
    // the read-back at the end.
    StereoBlock first(600, 0.0f, 0.001f);
    StereoBlock second(400);
    // Values past both limits, exactly -1, a rounding half and NaN go at the start of the second
    // block, which also shows that an append continues where the first block stopped.
    second.left[0] = 1.5f;
    second.left[1] = -1.0f;
    second.left[2] = 0.5f;
    second.left[3] = std::numeric_limits<float>::quiet_NaN();
    second.right[0] = -1.5f;
    feed(*writer, writerTrackA, first);
    feed(*writer, writerTrackA, second);

    // The slash cannot stand in a file name and becomes an underscore; the spaces around it stay.
    const fs::path url = dir / "Lead _ Vox.wav";
    EXPECT_EQ(writer->writtenURLs(), std::vector<fs::path>{url});
    EXPECT_EQ(writer->writtenTrackIDs(), std::vector<std::string>{writerTrackA});
    const Bytes open = readFile(url);
    EXPECT_EQ(u32(open, 4), 0u) << "sizes stay 0 while the stem is open";
    EXPECT_EQ(u32(open, 40), 0u);

    writer->close();
    EXPECT_TRUE(writer->writtenTrackIDs().empty());
    EXPECT_EQ(writer->frameCounts().at(writerTrackA), 1000);
    const Bytes b = readFile(url);
    // 1000 frames of two 2-byte samples make 4000 bytes after a 44-byte header. The RIFF size
    // leaves out its own first 8 bytes: 4044 - 8 = 4036.
    ASSERT_EQ(b.size(), 44u + 4000u);
    EXPECT_EQ(tagAt(b, 0), "RIFF");
    EXPECT_EQ(u32(b, 4), 4036u);
    EXPECT_EQ(tagAt(b, 36), "data");
    EXPECT_EQ(u32(b, 40), 4000u);
    EXPECT_EQ(u32(b, 24), 48000u);
    // The second block starts after 600 frames of 4 bytes, at byte 2444. Left samples follow every
    // 4 bytes, and each right sample sits 2 bytes after its left.
    const std::size_t at = 44 + 600 * 4;
    EXPECT_EQ(s16(b, at), 32767);
    EXPECT_EQ(s16(b, at + 2), -32767);
    EXPECT_EQ(s16(b, at + 4), -32767);
    // The scale is 32767 on both sides, so -1.0 gives -32767 and not -32768. 0.5 gives 16383.5,
    // which rounds up to 16384.
    EXPECT_EQ(s16(b, at + 8), 16384);
    EXPECT_EQ(s16(b, at + 12), 32767) << "NaN is the largest positive value";

    const auto read = AudioFileFace::readWholeFile(url);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->channelCount(), 2u);
    EXPECT_EQ(read->frameCount(), 1000u);
    EXPECT_NEAR(read->channels[0][100], 0.1f, 1e-4);
    EXPECT_NEAR(read->channels[1][100], -0.1f, 1e-4);
}

TEST(StemExportWriterTest, ThirtyTwoBitStemKeepsFloatsFromByte4096) {
    testing::TempDir dir;
    auto writer = makeWriter(dir.path(), {{writerTrackA, "Pad"}}, 32);
    StereoBlock block(10, 0.25f, 0.0f);
    block.left[1] = 1.5f;
    feed(*writer, writerTrackA, block);
    writer->close();

    const Bytes b = readFile(dir / "Pad.wav");
    // Ten frames of two 4-byte floats make 80 bytes. The data chunk's 8-byte header sits at 4088
    // so that samples begin at 4096, and the RIFF size is 4176 - 8 = 4168.
    ASSERT_EQ(b.size(), 4096u + 80u);
    EXPECT_EQ(u32(b, 4), 80u + 4088u);
    EXPECT_EQ(tagAt(b, 4088), "data");
    EXPECT_EQ(u32(b, 4092), 80u);
    float sample = 0;
    // Byte 8 of the samples is frame 1 on the left, the 1.5 set above; byte 4 is frame 0 on the
    // right, the negated 0.25.
    std::memcpy(&sample, &b[4096 + 8], 4);
    EXPECT_EQ(sample, 1.5f) << "float samples are neither clamped nor scaled";
    std::memcpy(&sample, &b[4096 + 4], 4);
    EXPECT_EQ(sample, -0.25f);
    const auto read = AudioFileFace::readWholeFile(dir / "Pad.wav");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->frameCount(), 10u);
}

TEST(StemExportWriterTest, TwentyFourBitSamplesTakeThreeBytes) {
    testing::TempDir dir;
    auto writer = makeWriter(dir.path(), {{writerTrackA, "Keys"}}, 24);
    StereoBlock block(1, -1.0f);
    block.right[0] = 0.5f;
    feed(*writer, writerTrackA, block);
    writer->close();
    const Bytes b = readFile(dir / "Keys.wav");
    ASSERT_EQ(b.size(), 44u + 6u);
    EXPECT_EQ(u32(b, 40), 6u);
    // Joins three little-endian bytes and extends the sign by hand: 0x800001 is 8388609, and less
    // 0x1000000 that gives -8388607.
    const auto s24 = [&](std::size_t at) {
        const std::int32_t v = b[at] | (b[at + 1] << 8) | (b[at + 2] << 16);
        return v & 0x800000 ? v - 0x1000000 : v;
    };
    EXPECT_EQ(s24(44), -8388607);
    // 0.5 * 8388607 is 4194303.5, rounded up as in the 16-bit case.
    EXPECT_EQ(s24(47), 4194304);
}

TEST(StemExportWriterTest, FilesAreNamedUniquelyInOpeningOrder) {
    testing::TempDir dir;
    const std::string trackC = "ABCD0000-0000-4000-8000-000000000003";
    const std::string trackD = "11110000-0000-4000-8000-000000000004";
    // " Bass " is trimmed and then collides with the first track's name, so it becomes "Bass 2".
    // "Mix" collides only with the reserved name. writerTrackA has no entry and falls back to the
    // unnamed text plus the start of its id.
    auto writer = makeWriter(dir.path(), {{writerTrackB, "Bass"}, {trackC, " Bass "}, {trackD, "Mix"}}, 16, {"Mix"});
    StereoBlock block(4, 0.1f);
    for (const auto& id : {writerTrackB, trackC, writerTrackA, trackD}) feed(*writer, id, block);
    const std::string unnamed = StemFileName::unnamedTrackText();
    EXPECT_EQ(writer->writtenURLs(), (std::vector<fs::path>{dir / "Bass.wav", dir / "Bass 2.wav",
                                                            dir / (unnamed + "-3F2A.wav"), dir / "Mix 2.wav"}));
    EXPECT_EQ(writer->productCount(), 4u);
    // The ids come back sorted (1111, 3F2A, 7C01, ABCD), whereas writtenURLs() keeps the order in
    // which the files were opened. Code that pairs the two lists by index would mix up tracks.
    EXPECT_EQ(writer->writtenTrackIDs(), (std::vector<std::string>{trackD, writerTrackA, writerTrackB, trackC}));
    writer->close();
    for (const auto& url : writer->writtenURLs()) EXPECT_EQ(readFile(url).size(), 44u + 16u) << url;
}

TEST(StemExportWriterTest, ReplacesAnExistingFileAndNeverWritesThroughALink) {
    testing::TempDir dir;
    { std::ofstream(dir / "Old.wav") << "stale content that is longer than a header..........."; }
    { std::ofstream(dir / "target") << "keep"; }
    fs::create_symlink(dir / "target", dir / "Link.wav");
    auto writer = makeWriter(dir.path(), {{writerTrackA, "Old"}, {writerTrackB, "Link"}});
    feed(*writer, writerTrackA, StereoBlock(2));
    feed(*writer, writerTrackB, StereoBlock(2));
    writer->close();
    EXPECT_EQ(readFile(dir / "Old.wav").size(), 44u + 8u);
    // The link itself has been replaced by a regular file, and its target still holds the 4 bytes
    // of "keep".
    EXPECT_FALSE(fs::is_symlink(dir / "Link.wav"));
    EXPECT_EQ(readFile(dir / "Link.wav").size(), 44u + 8u);
    EXPECT_EQ(readFile(dir / "target").size(), 4u);
}

TEST(StemExportWriterTest, UnsupportedBitDepthFailsAndCreatesNothing) {
    testing::TempDir dir;
    for (int depth : {0, 8, 20, 64}) {
        try {
            makeWriter(dir / "out", {}, depth);
            FAIL() << depth;
        } catch (const StemExportWriter::WriterError& e) {
            EXPECT_EQ(e.errorCase(), StemExportWriter::WriterError::Case::openFailed);
            EXPECT_EQ(e.message(), "unsupported bitDepth " + std::to_string(depth));
            EXPECT_EQ(e.describe(), "openFailed(\"unsupported bitDepth " + std::to_string(depth) + "\")");
        }
    }
    // The depth has to be rejected before the output folder is made, or a failed construction
    // would leave an empty folder behind.
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST(StemExportWriterTest, CreatesMissingFoldersAndSkipsEmptyBlocks) {
    testing::TempDir dir;
    const fs::path out = dir / "a" / "b";
    auto writer = makeWriter(out, {{writerTrackA, "Drums"}});
    EXPECT_TRUE(fs::is_directory(out));
    // Null channels are allowed with a count of zero, so the writer must return before it touches
    // them or opens a file.
    writer->write(writerTrackA, nullptr, nullptr, 0);
    EXPECT_TRUE(writer->writtenURLs().empty()) << "a track without samples gets no file";
    feed(*writer, writerTrackA, StereoBlock(3));
    writer->close();
    // The paths remain listed after close(), unlike writtenTrackIDs(), which is empty by then.
    EXPECT_EQ(writer->writtenURLs(), std::vector<fs::path>{out / "Drums.wav"});
}

TEST(StemExportWriterTest, DiscardLeavesNoStems) {
    testing::TempDir dir;
    auto writer = makeWriter(dir.path(), {{writerTrackA, "One"}, {writerTrackB, "Two"}});
    feed(*writer, writerTrackA, StereoBlock(8));
    feed(*writer, writerTrackB, StereoBlock(8));
    writer->discardProducts();
    EXPECT_TRUE(writer->writtenURLs().empty());
    EXPECT_TRUE(writer->writtenTrackIDs().empty());
    EXPECT_EQ(writer->productCount(), 0u);
    EXPECT_TRUE(fs::is_empty(dir.path()));
    // Discarding while both stems are open leaves nothing to finish, so a later close() must
    // neither throw nor bring files back.
    EXPECT_NO_THROW(writer->close());
}

TEST(StemExportWriterTest, FailedAppendDoesNotCountAndIsReportedAtClose) {
    testing::TempDir dir;
    auto writer = makeWriter(dir.path(), {{writerTrackA, "Full"}, {writerTrackB, "Fine"}});
    feed(*writer, writerTrackB, StereoBlock(1000, 0.5f));
    {
        // Room for the header, the first block and 100 bytes of the second.
        FileSizeLimit limit(44 + 4000 + 100);
        feed(*writer, writerTrackA, StereoBlock(1000, 0.5f));
        // This block would grow the file from 4044 to 8044 bytes, past the limit of 4144, so at
        // most 100 bytes of it can land.
        feed(*writer, writerTrackA, StereoBlock(1000, 0.25f));
        EXPECT_EQ(writer->frameCounts().at(writerTrackA), 1000) << "a failed append adds no frames";
        feed(*writer, writerTrackA, StereoBlock(1000, 0.25f));
        EXPECT_EQ(writer->frameCounts().at(writerTrackA), 1000);
    }
    // Brings the healthy track to 3000 frames, the same span of time the other track was fed.
    feed(*writer, writerTrackB, StereoBlock(2000, 0.5f));
    try {
        writer->close();
        FAIL() << "the loss must be reported";
    } catch (const StemExportWriter::WriterError& e) {
        EXPECT_EQ(e.errorCase(), StemExportWriter::WriterError::Case::writeFailed);
        EXPECT_NE(e.message().find("Full.wav"), std::string::npos) << e.message();
        EXPECT_EQ(e.message().find("Fine.wav"), std::string::npos) << e.message();
    }
    // After the limit was lifted, close() padded the missed blocks: the stem is as long as the
    // others and its header matches the bytes on disk.
    const Bytes b = readFile(dir / "Full.wav");
    ASSERT_EQ(b.size(), 44u + 3000u * 4);
    EXPECT_EQ(u32(b, 4), 36u + 3000u * 4);
    EXPECT_EQ(u32(b, 40), 3000u * 4);
    EXPECT_EQ(s16(b, 44 + 999 * 4), 16384);
    // Frame 1000 is the first lost one. The 100 bytes that still fitted would cover frames 1000 to
    // 1024, so a zero at 1024 shows that no rest of the partial block survives under the padding.
    for (std::size_t frame : {1000u, 1024u, 2999u}) EXPECT_EQ(u32(b, 44 + frame * 4), 0u) << frame;
    EXPECT_EQ(writer->frameCounts().at(writerTrackA), 3000);
    EXPECT_NO_THROW(writer->close()) << "a failure is reported once";
}

TEST(StemExportWriterTest, HeaderMatchesBytesWrittenWhenTheDiskStaysFull) {
    testing::TempDir dir;
    auto writer = makeWriter(dir.path(), {{writerTrackA, "Full"}});
    // Room for the header, the first block's 400 bytes and 10 bytes more, which is not a whole
    // number of 4-byte frames.
    FileSizeLimit limit(44 + 400 + 10);
    feed(*writer, writerTrackA, StereoBlock(100, 0.5f));
    feed(*writer, writerTrackA, StereoBlock(100, 0.5f));
    feed(*writer, writerTrackA, StereoBlock(100, 0.5f));
    // The limit still holds here, so the missed blocks cannot be padded. Patching the header works
    // all the same, because it rewrites bytes within the file's existing length.
    EXPECT_THROW(writer->close(), StemExportWriter::WriterError);
    limit.lift();
    const Bytes b = readFile(dir / "Full.wav");
    ASSERT_EQ(b.size(), 44u + 400u) << "the partial block is cut off";
    EXPECT_EQ(u32(b, 4), 436u);
    EXPECT_EQ(u32(b, 40), 400u);
    const auto read = AudioFileFace::readWholeFile(dir / "Full.wav");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->frameCount(), 100u);
}

TEST(StemExportWriterTest, BlockMissedWhileTheFileCannotBeCreatedBecomesSilence) {
    testing::TempDir dir;
    auto writer = makeWriter(dir.path(), {{writerTrackA, "Late"}});
    fs::create_directory(dir / "Late.wav");  // blocks the name for now
    feed(*writer, writerTrackA, StereoBlock(50, 0.5f));
    EXPECT_TRUE(writer->writtenURLs().empty());
    fs::remove(dir / "Late.wav");
    feed(*writer, writerTrackA, StereoBlock(30, 0.5f));
    EXPECT_EQ(writer->writtenURLs(), std::vector<fs::path>{dir / "Late.wav"}) << "the track keeps its name";
    // The file has its full length, but 50 frames of sound were lost, so close() still throws.
    EXPECT_THROW(writer->close(), StemExportWriter::WriterError);
    const Bytes b = readFile(dir / "Late.wav");
    // 50 silent frames and 30 real ones make 80 frames, or 320 bytes. Frame 49 is the last silent
    // one and frame 50 the first with sound.
    ASSERT_EQ(b.size(), 44u + 80u * 4);
    EXPECT_EQ(u32(b, 40), 320u);
    EXPECT_EQ(u32(b, 44 + 49 * 4), 0u) << "the missed block is silence";
    EXPECT_EQ(s16(b, 44 + 50 * 4), 16384) << "the next block stays at its time";
}

TEST(StemExportWriterTest, UncreatableFolderIsReportedAtClose) {
    testing::TempDir dir;
    { std::ofstream(dir / "file") << "x"; }
    // A regular file stands where a parent folder is needed. Unlike a bad bit depth, this does not
    // throw from the constructor; the failure waits for close().
    auto writer = makeWriter(dir / "file" / "stems", {{writerTrackA, "Any"}});
    feed(*writer, writerTrackA, StereoBlock(10));
    feed(*writer, writerTrackA, StereoBlock(10));
    EXPECT_TRUE(writer->writtenURLs().empty());
    EXPECT_THROW(writer->close(), StemExportWriter::WriterError);
}

}  // namespace
}  // namespace qarn
