/*
 * Checks that opening a sound file yields its channel count, sample rate and frame count, and that
 * whatever cannot be read as sound yields an empty result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "foundation/AudioFileFace.h"
#include "foundation/STAudioFileReader.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::TempDir;

TEST(STAudioFileReader, ReadsFactsWithoutDecoding) {
    TempDir dir;
    // Two channels of 300 samples each: the frame count expected below is 300, not 600.
    PCMSampleBuffer buffer({std::vector<float>(300, 0.5f), std::vector<float>(300, -0.5f)}, 22050);
    AudioFileFace::writeWAV(buffer, dir / "clip.wav", 24);
    auto reader = STAudioFileReader::open(dir / "clip.wav");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->channels(), 2);
    EXPECT_EQ(reader->sampleRate(), 22050.0);
    EXPECT_EQ(reader->frameCount(), 300);
}

TEST(STAudioFileReader, RefusesWhatIsNotAReadableSoundFile) {
    TempDir dir;
    // The text has RIFF and WAVE in their usual places, so recognising those markers is not enough
    // to accept a file.
    std::ofstream(dir / "junk.wav") << "RIFF....WAVEfmt garbage";
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);  // must not block waiting for a writer
    EXPECT_FALSE(STAudioFileReader::open(""));
    EXPECT_FALSE(STAudioFileReader::open(dir / "missing.wav"));
    EXPECT_FALSE(STAudioFileReader::open(dir / "junk.wav"));
    EXPECT_FALSE(STAudioFileReader::open(dir / "pipe.wav"));
}

}  // namespace
}  // namespace qarn
