/*
 * Checks how a rendered vocal file becomes a clip: persist gives the file a lasting home and
 * returns a reference to it, firstNoteStartBar finds the bar where the track's notes begin, and
 * makeClip turns a file and a start bar into a clip with waveform lists. The tests write real WAV
 * files into a temporary folder and compare the results with values worked out by hand. The level
 * that writeTone gives a channel is what the waveform checks later look for. AppPaths is reset
 * around each test, because the work folder used without a project depends on it.
 */
#include "audio/sources/VocalSynthClipFactory.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "audio/sources/WaveformExtractor.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "model/document/AppConstants.h"
#include "platform/UUID.h"
#include "storage/AssetRepository.h"
#include "support/OrdinaryUser.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// A WAV of `seconds` of a sine at 22.05 kHz with one or two channels.
void writeTone(const fs::path& file, int channels, double seconds, double hz = 220) {
    // Channel c peaks at (c + 1) * 0.3, so the first channel reaches 0.3 and the second 0.6. The
    // makeClip test tells left from right by these two levels.
    const double rate = 22050;
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(channels),
                                           std::vector<float>(static_cast<std::size_t>(rate * seconds)));
    for (std::size_t c = 0; c < planes.size(); ++c)
        for (std::size_t i = 0; i < planes[c].size(); ++i)
            planes[c][i] = float((c + 1) * 0.3 * std::sin(2 * M_PI * hz * double(i) / rate));
    AudioFileFace::writeWAV(PCMSampleBuffer(planes, rate), file, 16);
}

class VocalSynthClipFactoryTest : public ::testing::Test {
protected:
    void SetUp() override { AppPaths::resetForTesting(); }
    void TearDown() override { AppPaths::resetForTesting(); }
};

TEST_F(VocalSynthClipFactoryTest, PersistWithoutAProjectMovesTheFileIntoTheWorkFolder) {
    testing::TempDir dir(true);
    const fs::path wav = dir / "output_1.wav";
    writeTone(wav, 1, 0.2);
    // The size has to be read before persist, which takes the source file away.
    const auto size = fs::file_size(wav);
    const auto ref = VocalSynthClipFactory::persist(wav, std::nullopt);
    ASSERT_TRUE(ref);
    EXPECT_EQ(ref->kind, ClipAssetRef::Kind::external);
    const fs::path stored(ref->value);
    EXPECT_EQ(stored.parent_path(), dir / "vocalsynth");
    const std::string name = stored.filename().string();
    // 6 characters of prefix, 36 of UUID text and 4 of extension make 46.
    ASSERT_EQ(name.size(), std::string("vocal_").size() + 36 + 4) << name;
    EXPECT_EQ(name.rfind("vocal_", 0), 0u);
    EXPECT_EQ(name.substr(6, 36), UUID::fromString(name.substr(6, 36))->string());  // upper-case UUID text
    EXPECT_EQ(fs::file_size(stored), size);
    EXPECT_FALSE(fs::exists(wav));
    // A file that is not there stays a failure.
    EXPECT_EQ(VocalSynthClipFactory::persist(dir / "gone.wav", std::nullopt), std::nullopt);
}

TEST_F(VocalSynthClipFactoryTest, PersistWithAProjectStoresAContentAddressedAsset) {
    testing::TempDir dir;
    const fs::path project = dir / "Song";
    fs::create_directories(project);
    writeTone(dir / "a.wav", 1, 0.2);
    // The copy must be made before the first persist, since that call removes a.wav. It carries
    // the same bytes under another name, so a match can come only from the content.
    fs::copy_file(dir / "a.wav", dir / "again.wav");
    const auto first = VocalSynthClipFactory::persist(dir / "a.wav", project);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->kind, ClipAssetRef::Kind::project);
    EXPECT_FALSE(fs::exists(dir / "a.wav"));
    const auto entries = AssetRepository::loadEntries(project);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].assetID, first->value);
    EXPECT_EQ(entries[0].kind, AssetRepository::Kind::vocalRender);
    // The same audio again: the same asset.
    EXPECT_EQ(VocalSynthClipFactory::persist(dir / "again.wav", project), first);
    EXPECT_EQ(AssetRepository::loadEntries(project).size(), 1u);
    // A failed collection leaves the file where it was.
    if (testing::rerunAsOrdinaryUser()) return;
    // Half the length of the first tone, so the content is new and cannot be answered with the
    // asset already stored.
    writeTone(dir / "b.wav", 1, 0.1);
    // Without write permission nothing new can be created in the folder. Root is not held back by
    // these bits, hence the rerun as an ordinary user above.
    fs::permissions(project / "assets", fs::perms::owner_read | fs::perms::owner_exec);
    const auto refused = VocalSynthClipFactory::persist(dir / "b.wav", project);
    // Restored before the expectations, so that the folder can be changed again whatever they
    // find.
    fs::permissions(project / "assets", fs::perms::owner_all);
    EXPECT_EQ(refused, std::nullopt);
    EXPECT_TRUE(fs::exists(dir / "b.wav"));
}

TEST_F(VocalSynthClipFactoryTest, FirstNoteStartBarCountsEveryNote) {
    const std::vector<TimeSignatureSlot> fourFour{TimeSignatureSlot(0, 4, 4)};
    const std::vector<TimeSignatureSlot> threeFour{TimeSignatureSlot(0, 3, 4)};
    Track track("gm-0");
    // A track without notes gives bar 0 rather than a failure.
    EXPECT_EQ(VocalSynthClipFactory::firstNoteStartBar(track, fourFour, 480), 0.0);
    // The note starts 480 ticks into a block at 3840, so at tick 4320. A 4/4 bar has 4 * 480 =
    // 1920 ticks, giving 2.25; a 3/4 bar has 1440, giving 3.0.
    track.blocks.push_back(Block(3840, 1920, {MIDINote(60, 100, 480, 480)}));
    EXPECT_EQ(VocalSynthClipFactory::firstNoteStartBar(track, fourFour, 480), 2.25);
    EXPECT_EQ(VocalSynthClipFactory::firstNoteStartBar(track, threeFour, 480), 3.0);
    // A muted note in a muted block, earlier, counts too.
    Block muted(1920, 1920, {MIDINote(62, 100, 960, 240, std::nullopt, true)});
    muted.isMuted = true;
    track.blocks.push_back(muted);
    // 1920 + 960 = 2880 ticks, and 2880 / 1920 = 1.5. The block was appended last, so the result
    // follows the earliest note and not the order of the blocks.
    EXPECT_EQ(VocalSynthClipFactory::firstNoteStartBar(track, fourFour, 480), 1.5);
}

TEST_F(VocalSynthClipFactoryTest, MakeClipReadsTheFileAndItsWaveform) {
    testing::TempDir dir;
    const std::vector<TimeSignatureSlot> fourFour{TimeSignatureSlot(0, 4, 4)};
    EXPECT_EQ(VocalSynthClipFactory::makeClip(dir / "missing.wav", 0, "x", fourFour), std::nullopt);
    // The temporary stream closes at the end of this statement, so the text is on disk before
    // makeClip reads it.
    std::ofstream(dir / "junk.wav") << "RIFF, but not really";
    EXPECT_EQ(VocalSynthClipFactory::makeClip(dir / "junk.wav", 0, "x", fourFour), std::nullopt);

    writeTone(dir / "mono.wav", 1, 1.0);
    // Bar 2.25 in 4/4 is 2.25 * 1920 = 4320 ticks, the reverse of the calculation in
    // firstNoteStartBar.
    const auto mono = VocalSynthClipFactory::makeClip(dir / "mono.wav", 2.25, "Vocal", fourFour);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->asset(), ClipAssetRef::external((dir / "mono.wav").string()));
    // The "Vocal" passed in does not end up as the clip's name.
    EXPECT_EQ(mono->name, std::nullopt);
    EXPECT_EQ(mono->startTick, 4320.0);
    EXPECT_DOUBLE_EQ(mono->durationSec, 1.0);
    EXPECT_EQ(mono->trimStart, 0);
    EXPECT_EQ(mono->trimLength, 0);
    EXPECT_EQ(mono->playbackRate, 1);
    EXPECT_EQ(mono->gain, 1);
    EXPECT_EQ(mono->pitchEdit, std::nullopt);
    const auto peaks = WaveformExtractor::peaks(*AudioFileFace::readWholeFile(dir / "mono.wav"), 800, false);
    EXPECT_EQ(std::vector<float>(mono->waveformMax), peaks.maxL);
    EXPECT_EQ(std::vector<float>(mono->waveformMin), peaks.minL);
    // 22050 frames over 800 buckets give a step of 27, which makes 817 buckets, so 800 is a lower
    // bound and not the exact count.
    EXPECT_GE(mono->waveformMax.size(), 800u);
    // The tolerance covers 16-bit rounding and the sine's crest falling between two samples.
    EXPECT_NEAR(*std::max_element(mono->waveformMax.begin(), mono->waveformMax.end()), 0.3f, 1e-3);
    EXPECT_TRUE(mono->waveformRightMax.empty());
    EXPECT_TRUE(mono->waveformRightMin.empty());

    writeTone(dir / "stereo.wav", 2, 0.5);
    const auto stereo = VocalSynthClipFactory::makeClip(dir / "stereo.wav", 0, "Vocal", fourFour);
    ASSERT_TRUE(stereo);
    EXPECT_EQ(stereo->waveformRightMax.size(), stereo->waveformMax.size());
    EXPECT_EQ(stereo->waveformRightMin.size(), stereo->waveformMax.size());
    EXPECT_NEAR(*std::max_element(stereo->waveformRightMax.begin(), stereo->waveformRightMax.end()), 0.6f, 1e-3);
}

}  // namespace
}  // namespace qarn
