/*
 * Tests a byte-budgeted store and three caches of audio data: decoded clip buffers, blocks of
 * samples for windows, and waveform pyramids. Each part fills a cache to a known number of bytes
 * and checks which entries leave. The caches are reached through static functions and so share
 * state across tests, which is why the fixtures reset them before and after. Background loads
 * report through callbacks on the main loop, so those tests must run the loop to see a result.
 * Sparse WAV files stand for audio too large to store.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "ClipPeer.h"
#include "audio/sources/AudioClipBaseBufferCache.h"
#include "audio/sources/AudioSampleWindowCache.h"
#include "audio/sources/ByteBudgetStore.h"
#include "audio/sources/WaveformPyramidCache.h"
#include "foundation/AudioFileFace.h"
#include "model/document/Arrangement.h"
#include "platform/MainLoop.h"
#include "storage/AssetResolver.h"
#include "support/AllocationProbe.h"
#include "support/LogCapture.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// A PCM WAV whose header declares `frames` frames of zeros, stored sparsely: it takes no disk
// space however long it claims to be.
void writeSparseWAV(const fs::path& path, int channels, std::int64_t frames, int bits, double rate = 48000) {
    const std::uint32_t blockAlign = std::uint32_t(channels * bits / 8);
    // The product is taken in 64 bits, but the header fields below hold 32, so the samples plus 36
    // bytes must stay under 4 GiB for the header to be true.
    const std::uint64_t dataBytes = std::uint64_t(frames) * blockAlign;
    std::string header;
    // WAV fields are little-endian, so the bytes are pushed lowest first whatever the order of the
    // machine.
    auto u32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) header.push_back(char((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        header.push_back(char(v & 0xFF));
        header.push_back(char(v >> 8));
    };
    header += "RIFF";
    // The RIFF size leaves out its own 8 bytes: the header is 44 bytes, hence 36 plus the samples.
    u32(std::uint32_t(36 + dataBytes));
    header += "WAVEfmt ";
    u32(16);
    // Format 3 is IEEE float and 1 is integer PCM, so a width of 32 bits always means float here.
    u16(bits == 32 ? 3 : 1);
    u16(std::uint16_t(channels));
    u32(std::uint32_t(rate));
    u32(std::uint32_t(rate) * blockAlign);
    u16(std::uint16_t(blockAlign));
    u16(std::uint16_t(bits));
    header += "data";
    u32(std::uint32_t(dataBytes));
    // The temporary stream closes at the end of this statement, so the header is in the file
    // before `truncate` extends it. The added range reads as zeros.
    std::ofstream(path, std::ios::binary).write(header.data(), std::streamsize(header.size()));
    ASSERT_EQ(::truncate(path.c_str(), off_t(header.size() + dataBytes)), 0);
}

// Copies the keys into a vector, with the next to leave first, so that they compare with a plain
// list whatever container the store uses.
template <class Store> std::vector<int> orderOf(const Store& store) {
    return std::vector<int>(store.order().begin(), store.order().end());
}

TEST(ClipCachesTest, BudgetsAndEvictionOrder) {
    // Each step stores (bytes > 0) or looks up (bytes == 0) a key.
    struct Step {
        int key;
        std::int64_t bytes;
    };
    struct Case {
        const char* name;
        bool lookupsRefresh;
        std::int64_t budget;
        std::vector<Step> steps;
        std::vector<int> resident;  // from the next to leave to the most recent
        std::int64_t bytes;
    };
    // In the second case the lookup moves key 1 behind key 2, so storing key 3 brings 120 bytes
    // against 100 and key 2 leaves. In the third the lookup changes nothing and key 1 leaves. A
    // total equal to the budget is allowed, the newest entry stays even when it alone is over, and
    // storing a key again replaces its size and makes it the most recent.
    const std::vector<Case> cases{
        {"least recently used leaves first", true, 100, {{1, 40}, {2, 40}, {3, 40}}, {2, 3}, 80},
        {"a lookup protects an entry", true, 100, {{1, 40}, {2, 40}, {1, 0}, {3, 40}}, {1, 3}, 80},
        {"oldest stored leaves first, lookups or not", false, 100, {{1, 40}, {2, 40}, {1, 0}, {3, 40}}, {2, 3}, 80},
        {"one entry above the budget stays alone", true, 100, {{1, 10}, {2, 500}}, {2}, 500},
        {"and goes at the next store", true, 100, {{1, 500}, {2, 10}}, {2}, 10},
        {"storing a key again counts it once", false, 100, {{1, 30}, {2, 30}, {1, 30}}, {2, 1}, 60},
        {"a replaced entry's new size counts", true, 100, {{1, 30}, {2, 30}, {1, 60}}, {2, 1}, 90},
        {"within the budget nothing leaves", true, 100, {{1, 50}, {2, 50}}, {1, 2}, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ByteBudgetStore<int, int> store(c.budget);
        for (const Step& step : c.steps) {
            // Lookups in the table are all of resident keys, so a miss here is a failure in
            // itself.
            if (step.bytes > 0) store.store(step.key, step.key, step.bytes);
            else EXPECT_NE(store.find(step.key, c.lookupsRefresh), nullptr);
        }
        EXPECT_EQ(orderOf(store), c.resident);
        EXPECT_EQ(store.totalBytes(), c.bytes);
        EXPECT_EQ(store.count(), c.resident.size());
    }
}

class BaseBufferCacheTest : public ::testing::Test {
protected:
    // The small budget makes evictions easy to reach. The reset without an argument puts the
    // default back for later tests.
    void SetUp() override { AudioClipBaseBufferCache::resetForTesting(1000); }
    void TearDown() override { AudioClipBaseBufferCache::resetForTesting(); }

    // Two planes of 4-byte floats cost 8 bytes a frame: 50 frames are 400 bytes.
    static AudioClipBaseBufferCache::Planes planesOf(std::size_t frames) {
        return {std::vector<float>(frames, 0.5f), std::vector<float>(frames, -0.5f)};
    }
};

TEST_F(BaseBufferCacheTest, StoresCountOnceAndEvictTheLeastRecentlyUsed) {
    using Cache = AudioClipBaseBufferCache;
    AudioClip clip(ClipAssetRef::project("a1"), 0, 2);
    const Cache::Key key(clip, 48000);
    // The prefix tells the kinds of asset apart: "p:" for one of the project, "e:" for an external
    // path. A project id can thus never equal a path.
    EXPECT_EQ(key.asset, "p:a1");
    Cache::put(key, planesOf(50));
    Cache::put(key, planesOf(60));
    EXPECT_EQ(Cache::count(), 1);
    // The second store replaces the first, leaving 60 × 8 = 480 bytes, while the decode count goes
    // up with each store of the key.
    EXPECT_EQ(Cache::cachedByteCount(), 480);
    EXPECT_EQ(Cache::decodeCount(key), 2);
    EXPECT_EQ(Cache::get(key)->at(0).size(), 60u);

    // Only the gain differs: another entry.
    AudioClip louder = clip;
    louder.gain = 0.50001f;
    clip.gain = 0.5f;
    EXPECT_FALSE(Cache::Key(clip, 48000) == Cache::Key(louder, 48000));
    // The stored entry carries the gain the clip had when `key` was made, so the changed clip
    // misses it.
    EXPECT_FALSE(Cache::get(Cache::Key(clip, 48000)));

    // Three buffers of 400 bytes in a budget of 1000: a lookup of the first makes the second go.
    Cache::clear();
    const Cache::Key first(UUID::random(), "e:/a.wav", 0, 0, 1, 0, 0, 48000);
    const Cache::Key second(UUID::random(), "e:/b.wav", 0, 0, 1, 0, 0, 48000);
    const Cache::Key third(UUID::random(), "e:/c.wav", 0, 0, 1, 0, 0, 48000);
    Cache::put(first, planesOf(50));
    Cache::put(second, planesOf(50));
    ASSERT_TRUE(Cache::get(first));
    Cache::put(third, planesOf(50));
    EXPECT_TRUE(Cache::get(first));
    EXPECT_FALSE(Cache::get(second));
    EXPECT_TRUE(Cache::get(third));
    EXPECT_EQ(Cache::cachedByteCount(), 800);
    EXPECT_EQ(Cache::decodeCount(second), 1);  // eviction keeps the count

    // Clearing drops the entries and the counts by key, but the overall decode count runs on. Code
    // that compares totals before and after must not expect it to restart.
    const std::int64_t before = Cache::decodeCount();
    Cache::clear();
    EXPECT_EQ(Cache::count(), 0);
    EXPECT_EQ(Cache::cachedByteCount(), 0);
    EXPECT_EQ(Cache::decodeCount(first), 0);
    EXPECT_EQ(Cache::decodeCount(), before);
}

// An arrangement is ready once each clip it needs is cached at the given rate. Clips on a disabled
// track are not needed, and a vocal track needs its render.
TEST_F(BaseBufferCacheTest, ReadinessCoversEnabledAudioTracksAndVocalRenders) {
    using Cache = AudioClipBaseBufferCache;
    Arrangement arrangement;
    AudioClip clip(ClipAssetRef::external("/x.wav"), 0, 1);
    arrangement.audioTracks.push_back(AudioTrackItem("Audio", {clip}));
    EXPECT_FALSE(Cache::isReady(arrangement, 48000));
    arrangement.audioTracks[0].isEnabled = false;
    EXPECT_TRUE(Cache::isReady(arrangement, 48000));
    arrangement.audioTracks[0].isEnabled = true;
    // The key is made from the local clip, yet it serves the copy inside the track, since both
    // have the same identity and settings.
    Cache::put(Cache::Key(clip, 48000), planesOf(4));
    EXPECT_TRUE(Cache::isReady(arrangement, 48000));
    // The rate is part of the key, so a buffer made for 48000 Hz does not count at 44100.
    EXPECT_FALSE(Cache::isReady(arrangement, 44100));
    EXPECT_EQ(Cache::decodeCount(arrangement, 48000), 1);

    Track vocal("voice");
    vocal.isVocalSynth = true;
    vocal.vocalRender = ClipAssetRef::project("render");
    arrangement.tracks.push_back(vocal);
    EXPECT_FALSE(Cache::isReady(arrangement, 48000));
}

class WindowCacheTest : public ::testing::Test {
protected:
    // The cache's ready callbacks arrive through the main loop, so the loop is reset first here
    // and last in TearDown.
    void SetUp() override {
        MainLoop::resetForTesting();
        AudioSampleWindowCache::resetForTesting();
    }
    void TearDown() override {
        AudioSampleWindowCache::resetForTesting();
        MainLoop::resetForTesting();
    }

    // Waits until every load queued so far has finished and announced itself: the queue is
    // serial, so a load of another file queued last finishes last.
    void fence() {
        // Each fence needs a name not used before: `ensure` does not call back for a block that is
        // already resident, and the wait would then run out. A fence also leaves its own small
        // block in the cache, which later counts must include.
        static int fences = 0;
        const auto path = dir / ("fence" + std::to_string(++fences) + ".wav");
        writeSparseWAV(path, 1, 16, 16);
        bool done = false;
        AudioSampleWindowCache::ensure(path.string(), path, 0, 0.0001, [&] { done = true; });
        // A failed assertion leaves only this helper, not the calling test.
        ASSERT_TRUE(MainLoop::shared().runUntil([&] { return done; }, testing::kPatience));
    }

    testing::TempDir dir;
};

TEST_F(WindowCacheTest, WindowsAreAssembledFromBlocks) {
    using Cache = AudioSampleWindowCache;
    const auto file = dir / "noise.wav";
    testing::runSox(
        {"-r", "48000", "-n", "-c", "2", "-b", "16", file.string(), "synth", "150000s", "whitenoise", "sine", "200"});
    const auto whole = AudioFileFace::readWholeFile(file);
    ASSERT_TRUE(whole);

    // An empty range yields no window.
    EXPECT_FALSE(Cache::loadSync("n", file, 1.0, 1.0, 4));
    EXPECT_FALSE(Cache::peek("n", 0, 1));  // nothing resident yet

    // Across a block boundary, from two blocks.
    const double sr = 48000;
    const auto straddle = Cache::loadSync("n", file, 65530 / sr, 65540 / sr, 2);
    ASSERT_TRUE(straddle);
    EXPECT_EQ(straddle->startSec, 65530 / sr);
    EXPECT_TRUE(straddle->isStereo());
    // Both ends count: frames 65530 to 65540 are 11, the first six from block 0 and the other five
    // from block 1, as a block holds 65536 frames.
    ASSERT_EQ(straddle->frameCount(), 11);
    for (std::size_t c = 0; c < 2; ++c)
        for (std::size_t i = 0; i < 11; ++i) EXPECT_EQ(straddle->channels[c][i], whole->channels[c][65530 + i]);
    EXPECT_EQ(Cache::residentBlockCount(), 2);

    // Too many blocks: nothing is read.
    EXPECT_FALSE(Cache::loadSync("n", file, 2.5, 3.0, 1));
    EXPECT_EQ(Cache::residentBlockCount(), 2);

    // The whole file, and past its end, end at its last frame.
    const auto all = Cache::loadSync("n", file, 0, 100, 3);
    ASSERT_TRUE(all);
    EXPECT_EQ(all->channels, whole->channels);
    EXPECT_EQ(Cache::peek("n", 0, 150000 / sr), all);
    // The file fills two blocks and part of a third, and the short one counts only its real
    // frames: 150000 frames × 2 channels × 4 bytes.
    EXPECT_EQ(Cache::residentBytes(), 150000 * 2 * 4);

    const auto monoFile = dir / "mono.wav";
    testing::runSox({"-r", "22050", "-n", "-c", "1", "-b", "16", monoFile.string(), "synth", "0.1", "sine", "300"});
    const auto mono = Cache::loadSync("m", monoFile, 0, 0.05, 1);
    ASSERT_TRUE(mono);
    EXPECT_FALSE(mono->isStereo());
    // 0.05 s at 22050 Hz ends at position 1102.5, so the window holds frames 0 to 1102.
    EXPECT_EQ(mono->frameCount(), 1103);
}

TEST_F(WindowCacheTest, EnsureLoadsEachMissingBlockOnceAndAnnouncesIt) {
    using Cache = AudioSampleWindowCache;
    const auto file = dir / "long.wav";
    writeSparseWAV(file, 2, 5 * 65536, 16);
    int ready = 0;
    const auto count = [&] { ++ready; };
    Cache::ensure("l", file, 1.0, 1.0, count);  // an empty range: nothing
    // The end falls exactly on the first frame of block 3, and as the end counts, four blocks are
    // loaded instead of three.
    Cache::ensure("l", file, 0, 3 * 65536 / 48000.0, count);
    Cache::ensure("l", file, 0, 3 * 65536 / 48000.0, count);  // already queued
    // Checking `ready` is meaningful only after the fence: before it, a surplus callback could
    // still be on its way.
    fence();
    EXPECT_EQ(ready, 4);                        // blocks 0 ... 3
    Cache::ensure("l", file, 0.1, 2.0, count);  // resident
    fence();
    EXPECT_EQ(ready, 4);
    EXPECT_TRUE(Cache::peek("l", 0, 3 * 65536 / 48000.0));
}

TEST_F(WindowCacheTest, TheOldestBlocksLeaveAtTheBudgetAndARaceIsCountedOnce) {
    using Cache = AudioSampleWindowCache;
    // Stereo 32-bit blocks of 512 KiB: 96 fit in 48 MiB.
    const auto file = dir / "float.wav";
    writeSparseWAV(file, 2, 100 * 65536, 32);
    const double blockSec = 65536 / 48000.0;
    // The small offsets keep each window inside one block, so each call loads exactly that block.
    const auto window = [&](int block) {
        return Cache::loadSync("f", file, block * blockSec + 0.001, block * blockSec + 0.01, 1);
    };
    // These fill the budget to the last byte, so the next block has to push one out, and block 0
    // was stored first.
    for (int block = 0; block < 96; ++block) ASSERT_TRUE(window(block));
    ASSERT_TRUE(Cache::peek("f", 0.001, 0.01));  // a lookup does not protect it
    ASSERT_TRUE(window(96));
    EXPECT_FALSE(Cache::peek("f", 0.001, 0.01));
    EXPECT_TRUE(Cache::peek("f", blockSec + 0.001, blockSec + 0.01));
    EXPECT_EQ(Cache::residentBlockCount(), 96);
    EXPECT_EQ(Cache::residentBytes(), 96 * 512 * 1024);

    // A synchronous load stores block 99 while a queued load of it waits behind 97 and 98; the
    // queued load stores it again (or, when it came first, the synchronous load finds it).
    Cache::ensure("f", file, 97 * blockSec, 99 * blockSec + 0.01, [] {});
    ASSERT_TRUE(window(99));
    fence();  // its own block holds 16 mono 16-bit frames: 64 bytes as floats
    // If the double store of block 99 were counted twice, the bytes would exceed what the number
    // of blocks accounts for.
    EXPECT_EQ(Cache::residentBytes(), (Cache::residentBlockCount() - 1) * 512 * 1024 + 64);
}

TEST_F(WindowCacheTest, FilesThatCannotBeReadOrWouldPassTheBudgetLeaveTheCacheAlone) {
    using Cache = AudioSampleWindowCache;
    const auto wide = dir / "wide.wav";
    // One block of 200 channels of 32-bit samples is 50 MiB.
    writeSparseWAV(wide, 200, 65536, 32);
    const auto garbage = dir / "garbage.wav";
    std::ofstream(garbage) << "not audio";
    testing::LogCapture log;
    {
        // The probe covers only this load. With no allocation as large as 1 MiB, the 50 MiB block
        // must have been refused on the header alone, before any buffer was made for it.
        testing::AllocationProbe probe;
        EXPECT_FALSE(Cache::loadSync("w", wide, 0, 0.5, 4));
        EXPECT_LT(probe.largest(), std::size_t(1) << 20);
    }
    EXPECT_FALSE(Cache::loadSync("g", garbage, 0, 0.5, 4));
    int ready = 0;
    Cache::ensure("w2", wide, 0, 0.5, [&] { ++ready; });
    fence();
    // A load that fails does not call back, so a caller waiting on `ready` alone would never learn
    // of it.
    EXPECT_EQ(ready, 0);
    EXPECT_EQ(Cache::residentBlockCount(), 1);  // the fence's own block
    // One warning for each of the three failed loads, whether synchronous or queued.
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 3u);
    EXPECT_TRUE(log.contains("passes the bound"));
}

class PyramidCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        WaveformPyramidCache::resetForTesting();
    }
    void TearDown() override {
        WaveformPyramidCache::resetForTesting();
        MainLoop::resetForTesting();
    }

    // Only `maxL` holds values, so the size is 4 bytes a value: 100 values make 400 bytes.
    static WaveformPyramid pyramidOf(std::size_t values) {
        WaveformPyramid pyramid;
        pyramid.tiers.push_back({4, {}});
        pyramid.tiers[0].peaks.maxL.assign(values, 0.5f);
        return pyramid;
    }

    testing::TempDir dir;
};

TEST_F(PyramidCacheTest, KeysBudgetAndReplacement) {
    using Cache = WaveformPyramidCache;
    EXPECT_EQ(Cache::key(AudioClip(ClipAssetRef::project("a1"), 0, 1)).asset, "p:a1");
    EXPECT_EQ(Cache::key(AudioClip(ClipAssetRef::external("/Audio/x.wav"), 0, 1)).asset, "e:/Audio/x.wav");

    Cache::resetForTesting(1000);
    Cache::put(pyramidOf(100), "a");
    Cache::put(pyramidOf(100), "b");
    // This lookup has an effect: it makes "a" more recent than "b", so storing "c" at 1200 bytes
    // drops "b".
    ASSERT_TRUE(Cache::pyramid("a"));
    Cache::put(pyramidOf(100), "c");
    EXPECT_TRUE(Cache::pyramid("a"));
    EXPECT_FALSE(Cache::pyramid("b"));
    Cache::put(pyramidOf(50), "a");
    // The new "a" of 200 bytes takes the place of the old 400, beside the 400 of "c".
    EXPECT_EQ(Cache::residentBytes(), 600);
    Cache::put(pyramidOf(1000), "big");
    // An entry of 4000 bytes is over the budget of 1000 by itself, so the others leave and it
    // stays alone.
    EXPECT_EQ(Cache::count(), 1);
    EXPECT_EQ(Cache::pyramid("big")->byteCount(), 4000);
}

TEST_F(PyramidCacheTest, RequestsBuildOnceAndAnnounceOnTheMainLoop) {
    using Cache = WaveformPyramidCache;
    const auto file = dir / "tone.wav";
    testing::runSox({"-r", "48000", "-n", "-c", "2", "-b", "16", file.string(), "synth", "0.5", "sine", "300"});
    int ready = 0;
    Cache::request("e:" + file.string(), file, [&] { ++ready; });
    Cache::request("e:" + file.string(), file, [&] { ++ready; });  // being built: nothing more
    // The second request, made during the build, adds neither a build nor a callback. Were both
    // callbacks to run, `ready` would reach 2.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return ready == 1; }, testing::kPatience));
    const auto pyramid = Cache::pyramid("e:" + file.string());
    ASSERT_TRUE(pyramid);
    EXPECT_EQ(pyramid->frameCount, 24000);
    EXPECT_FALSE(pyramid->tiers.at(0).peaks.rmsR.empty());
    Cache::request("e:" + file.string(), file, [&] { ++ready; });  // cached: nothing
    // Gives the loop time to deliver a callback that should not come, since the count alone would
    // pass too early.
    MainLoop::shared().runFor(0.05);
    EXPECT_EQ(ready, 1);
}

TEST_F(PyramidCacheTest, PrewarmBuildsEachAssetOnceAndSkipsWhatItCannotUse) {
    using Cache = WaveformPyramidCache;
    const auto file = dir / "tone.wav";
    testing::runSox({"-r", "48000", "-n", "-c", "1", "-b", "16", file.string(), "synth", "0.2", "sine", "300"});
    AudioClip clip(ClipAssetRef::external(file.string()), 0, 1);
    // Prewarming takes only clips that carry `waveformMax`.
    clip.waveformMax = std::vector<float>{0.5f};
    AudioClip unsummarised(ClipAssetRef::external((dir / "other.wav").string()), 0, 1);
    // The file exists, so this clip is skipped for its lack of `waveformMax` and not for a missing
    // asset.
    fs::copy_file(file, dir / "other.wav");
    AudioClip missing(ClipAssetRef::external((dir / "later.wav").string()), 0, 1);
    missing.waveformMax = std::vector<float>{0.5f};

    int ready = 0;
    Cache::prewarm({clip, unsummarised, clip, missing}, std::nullopt, [&] { ++ready; });
    // The list names `clip` twice, yet one callback comes, as both entries share one asset.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return ready == 1; }, testing::kPatience));
    EXPECT_TRUE(Cache::pyramid(clip));
    EXPECT_FALSE(Cache::pyramid(unsummarised));
    EXPECT_FALSE(Cache::pyramid(missing));

    // The missing asset appears: a later prewarm builds it.
    fs::copy_file(file, dir / "later.wav");
    // The resolver remembers that the file was absent. Without this call the second prewarm could
    // go by the old answer and skip the clip again.
    AssetResolver::invalidateExistenceCache();
    Cache::prewarm({clip, missing}, std::nullopt, [&] { ++ready; });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return ready == 2; }, testing::kPatience));
    EXPECT_TRUE(Cache::pyramid(missing));
}

TEST_F(PyramidCacheTest, AFileOverTheDecodeBoundIsRefusedBeforeDecoding) {
    using Cache = WaveformPyramidCache;
    // A mono float file declaring 2^26 + 1 frames: 256 MiB and four bytes of samples.
    const auto huge = dir / "huge.wav";
    writeSparseWAV(huge, 1, (std::int64_t(1) << 26) + 1, 32);
    std::string refusal;
    {
        testing::AllocationProbe probe;
        // The refusal is decided from the declared length, and its reason is written to the string
        // passed in.
        EXPECT_FALSE(WaveformPyramidBuilder::build(huge, true, &refusal));
        EXPECT_LT(probe.largest(), std::size_t(1) << 20);
    }
    EXPECT_NE(refusal.find("passes the bound"), std::string::npos);

    testing::LogCapture log;
    int ready = 0;
    Cache::request("huge", huge, [&] { ++ready; });
    // A refused build does not call `ready`, so the wait has to watch the log.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return log.contains("no pyramid of"); }, testing::kPatience));
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u);
    EXPECT_EQ(Cache::count(), 0);
    // Nothing stays pending: a later request tries again.
    log.clear();
    // The log was emptied first: otherwise the old message would end the next wait at once, and
    // the test would pass even if this request did nothing.
    Cache::request("huge", huge, [&] { ++ready; });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return log.contains("no pyramid of"); }, testing::kPatience));
    EXPECT_EQ(ready, 0);

    // Just within the bound, a file is decoded.
    const auto fits = dir / "fits.wav";
    writeSparseWAV(fits, 1, 1 << 16, 32);
    EXPECT_TRUE(WaveformPyramidBuilder::build(fits, false));
}

}  // namespace
}  // namespace qarn
