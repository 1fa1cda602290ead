// Decoding sample files into the shared pool: the formats, the file's own loop, and one decode per
// file however many instances hold it.
#include <gtest/gtest.h>

#include "SfzTestSupport.h"
#include "sfz/SamplePool.h"
#include "sfz/Synth.h"
#include "support/TempDir.h"

namespace qarn::sfz {
namespace {

using testing::writeSound;

TEST(SfzSamplePool, DecodesEachFormatToFloatsAtTheFilesRate) {
    qarn::testing::TempDir dir;
    struct Case {
        const char* name;
        int format;
        // Chosen by how exactly the format stores a value: a 16-bit step is about 3e-5 and a
        // 24-bit step about 1.2e-7, both under their limits, while Vorbis is lossy and gets 0.05.
        double tolerance;
    };
    const Case cases[] = {
        {"s16.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1e-4},   {"s24.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_24, 1e-6},
        {"f32.wav", SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1e-7},    {"s16.aiff", SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1e-4},
        {"s16.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 1e-4}, {"v.ogg", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.05},
    };
    // A stereo ramp: left rising, right falling.
    std::vector<float> frames;
    // Right is left negated. Frame 1000 holds about -0.273 and 0.273, so swapped channels would
    // fail there; at frame 2205 both are 0.
    for (int i = 0; i < 4410; ++i) {
        frames.push_back(-0.5f + float(i) / 4410.0f);
        frames.push_back(0.5f - float(i) / 4410.0f);
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(writeSound(dir / c.name, frames, 2, 44100, c.format));
        const auto sample = SampleData::decode(dir / c.name);
        ASSERT_TRUE(sample);
        EXPECT_EQ(sample->channels, 2);
        EXPECT_EQ(sample->frames, 4410);
        EXPECT_EQ(sample->sampleRate, 44100);
        // The data holds padFrames more frames than the frames field reports, for both channels,
        // so code that sizes by data would read past the recording.
        ASSERT_EQ(sample->data.size(), std::size_t(4410 + SampleData::padFrames) * 2);
        for (int i : {1000, 2205, 3000}) {
            EXPECT_NEAR(sample->data[std::size_t(i) * 2], frames[std::size_t(i) * 2], c.tolerance) << i;
            EXPECT_NEAR(sample->data[std::size_t(i) * 2 + 1], frames[std::size_t(i) * 2 + 1], c.tolerance) << i;
        }
        // The last value belongs to the padding, which has to be silent.
        EXPECT_EQ(sample->data.back(), 0.0f);
    }
    EXPECT_FALSE(SampleData::decode(dir / "absent.wav"));
    // The name ends in .wav but the content is no audio, so the extension alone must not make the
    // decode succeed.
    testing::writeText(dir / "text.wav", "not audio");
    EXPECT_FALSE(SampleData::decode(dir / "text.wav"));
}

TEST(SfzSamplePool, ReadsTheLoopOfTheFilesInstrumentChunk) {
    qarn::testing::TempDir dir;
    ASSERT_TRUE(writeSound(dir / "loop.wav", testing::sineFrames(100, 48000, 0.5), 1, 48000,
                           SF_FORMAT_WAV | SF_FORMAT_PCM_16, std::pair{1000, 9000}));
    ASSERT_TRUE(writeSound(dir / "plain.wav", testing::sineFrames(100, 48000, 0.5), 1, 48000));
    const auto looped = SampleData::decode(dir / "loop.wav");
    ASSERT_TRUE(looped);
    // Both ends must be present before they are dereferenced below.
    ASSERT_TRUE(looped->loopStart && looped->loopEnd);
    EXPECT_EQ(*looped->loopStart, 1000);
    // Accepts 9000 and 9001, so the test leaves open whether the end names the last looped frame
    // or the one after it.
    EXPECT_GE(*looped->loopEnd, 9000);
    EXPECT_LE(*looped->loopEnd, 9001);
    const auto plain = SampleData::decode(dir / "plain.wav");
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->loopStart);
}

TEST(SfzSamplePool, InstancesShareOneDecodeAndTheLastHolderFreesIt) {
    qarn::testing::TempDir dir;
    std::string text;
    for (int i = 0; i < 12; ++i) {
        const std::string name = "s" + std::to_string(i) + ".wav";
        ASSERT_TRUE(writeSound(dir / name, testing::sineFrames(220 + i, 48000, 0.05), 1, 48000));
        text += "<region> key=" + std::to_string(40 + i) + " sample=" + name + "\n";
        // The same file through another spelling is the same sample.
        text += "<region> key=" + std::to_string(80 + i) + " sample=./" + name + "\n";
    }
    testing::writeText(dir / "kit.sfz", text);

    auto& pool = SamplePool::shared();
    // The pool is shared by the whole process, so counts are compared with a starting value
    // instead of with zero.
    const auto before = pool.decodeCount();
    auto first = std::make_unique<Synth>();
    ASSERT_TRUE(first->loadFile(dir / "kit.sfz"));
    // 24 regions name 12 files through two spellings each, so 12 decodes show that the spelling
    // does not matter.
    EXPECT_EQ(pool.decodeCount() - before, 12u);
    EXPECT_EQ(first->loadReport().regions, 24u);

    // A variant of the same instrument (as the instance cache builds for another envelope).
    auto second = std::make_unique<Synth>();
    // The appended header makes the text differ from the file's while its samples stay the same,
    // so nothing new may be decoded.
    ASSERT_TRUE(second->loadString((dir / "kit.sfz").string(), text + "<global> ampeg_attack=0.2\n"));
    EXPECT_EQ(pool.decodeCount() - before, 12u);
    const auto resident = pool.residentCount();
    EXPECT_GE(resident, 12u);

    // The second synth still holds all 12 samples, so dropping the first must free none. Only the
    // reset after it lowers the count.
    first.reset();
    EXPECT_EQ(pool.residentCount(), resident);
    second.reset();
    EXPECT_EQ(pool.residentCount(), resident - 12);

    // Gone from memory: a new load decodes again.
    Synth third;
    ASSERT_TRUE(third.loadFile(dir / "kit.sfz"));
    // 12 decodes for the first load and 12 for this one. A smaller difference would mean something
    // had kept the samples alive.
    EXPECT_EQ(pool.decodeCount() - before, 24u);
}

// Four threads load the same 20 files at once. Without sharing between loads in progress there
// could be up to 80 decodes.
TEST(SfzSamplePool, ConcurrentLoadsOfOneInstrumentDecodeOnce) {
    qarn::testing::TempDir dir;
    std::string text;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "c" + std::to_string(i) + ".wav";
        ASSERT_TRUE(writeSound(dir / name, testing::sineFrames(300, 48000, 0.2), 1, 48000));
        text += "<region> key=" + std::to_string(30 + i) + " sample=" + name + "\n";
    }
    testing::writeText(dir / "c.sfz", text);
    auto& pool = SamplePool::shared();
    const auto before = pool.decodeCount();
    // Sized up front, so the elements stay in place while each thread works through a reference to
    // its own. Every pointer is set before its thread starts.
    std::vector<std::unique_ptr<Synth>> synths(4);
    std::vector<std::thread> threads;
    for (auto& synth : synths) {
        synth = std::make_unique<Synth>();
        threads.emplace_back([&synth, &dir] { EXPECT_TRUE(synth->loadFile(dir / "c.sfz")); });
    }
    // The reports and the decode count are settled only when all loads have returned.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(pool.decodeCount() - before, 20u);
    for (auto& synth : synths) EXPECT_EQ(synth->loadReport().regions, 20u);
}

}  // namespace
}  // namespace qarn::sfz
