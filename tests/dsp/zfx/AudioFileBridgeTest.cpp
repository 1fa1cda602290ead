/*
 * Checks the C bridge that opens a sound file and reports its shape, by writing small files with
 * libsndfile and reading them back through the bridge's open, get-info and close calls. Bad input
 * must yield a null handle or a 0 result.
 */
#include <gtest/gtest.h>
#include <sndfile.h>

#include <fstream>
#include <vector>

#include "dsp/zfx/AudioFileBridge.h"
#include "support/TempDir.h"

namespace {

using qarn::testing::TempDir;

// Writes `frames` frames of silence in the given libsndfile format.
void writeSound(const std::filesystem::path& path, int format, int channels, int rate, int frames) {
    SF_INFO info{};
    info.channels = channels;
    info.samplerate = rate;
    info.format = format;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A fatal assertion returns from this helper only, so the caller goes on and has to check the
    // opened handle itself.
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    // Samples are interleaved, hence frames times channels values, while the write call counts in
    // frames.
    std::vector<float> samples(static_cast<size_t>(frames) * channels, 0.25f);
    ASSERT_EQ(sf_writef_float(file, samples.data(), frames), frames);
    sf_close(file);
}

TEST(AudioFileBridge, ReportsTheFactsOfEachContainer) {
    struct Case {
        const char* name;
        int format;
        int channels;
        int rate;
        int frames;
        int32_t type;
    };
    // The expected type is the container alone: the sample encoding in the second half of each
    // format must not appear in it.
    const Case cases[] = {
        {"a.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 1000, SF_FORMAT_WAV},
        {"b.flac", SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 48000, 4800, SF_FORMAT_FLAC},
        {"c.aiff", SF_FORMAT_AIFF | SF_FORMAT_FLOAT, 3, 96000, 7, SF_FORMAT_AIFF},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeSound(dir / c.name, c.format, c.channels, c.rate, c.frames);
        bridge_audiofile* handle = bridge_audiofile_open((dir / c.name).c_str());
        ASSERT_NE(handle, nullptr);
        bridge_audiofile_info info{};
        EXPECT_EQ(bridge_audiofile_get_info(handle, &info), 1);
        EXPECT_EQ(info.channels, uint32_t(c.channels));
        EXPECT_EQ(info.sampleRate, double(c.rate));
        EXPECT_EQ(info.frameCount, uint64_t(c.frames));
        EXPECT_EQ(info.type, c.type);
        bridge_audiofile_close(handle);
    }
}

TEST(AudioFileBridge, NullAndUnreadableInputsGiveNothing) {
    TempDir dir;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // bridge tries it.
    std::ofstream(dir / "text.wav") << "not audio at all";
    std::filesystem::create_directory(dir / "folder.wav");
    EXPECT_EQ(bridge_audiofile_open(nullptr), nullptr);
    EXPECT_EQ(bridge_audiofile_open((dir / "missing.wav").c_str()), nullptr);
    EXPECT_EQ(bridge_audiofile_open((dir / "text.wav").c_str()), nullptr);
    EXPECT_EQ(bridge_audiofile_open((dir / "folder.wav").c_str()), nullptr);

    writeSound(dir / "ok.wav", SF_FORMAT_WAV | SF_FORMAT_PCM_16, 1, 8000, 10);
    bridge_audiofile* handle = bridge_audiofile_open((dir / "ok.wav").c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(bridge_audiofile_get_info(handle, nullptr), 0);
    // The sevens show whether a failed call writes to the struct; a null handle must leave them
    // alone.
    bridge_audiofile_info untouched{7, 7.0, 7, 7};
    EXPECT_EQ(bridge_audiofile_get_info(nullptr, &untouched), 0);
    EXPECT_EQ(untouched.channels, 7u);
    EXPECT_EQ(untouched.frameCount, 7u);
    bridge_audiofile_close(handle);
    bridge_audiofile_close(nullptr);
}

}  // namespace
