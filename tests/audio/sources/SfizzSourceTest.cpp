// The SFZ source on the real engine: the synth instance's queue, the instance cache with its text
// edits, the back-end's fallback chain and its render pipeline, on instruments of libsndfile-written
// sines.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>

#include "audio/playback/PlaybackCrashDiagnostics.h"
#include "audio/sources/EqualPowerPan.h"
#include "audio/sources/SfizzBackend.h"
#include "audio/sources/SfizzBackendPool.h"
#include "audio/sources/SfizzInstanceCache.h"
#include "audio/sources/SfizzSynth.h"
#include "audio/sources/SfzTextInjection.h"
#include "library/TrackSoundResolver.h"
#include "platform/MainLoop.h"
#include "platform/RenderThread.h"
#include "platform/RetireQueue.h"
#include "sfz/SfzTestSupport.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using sfz::testing::measuredFrequency;
using sfz::testing::rms;
using sfz::testing::sineFrames;
using sfz::testing::writeSound;
using sfz::testing::writeText;

// Used for the sample files, the synths and the back-ends alike; 4800 frames are a tenth of a
// second.
constexpr int kRate = 48000;

struct StereoBlock {
    std::vector<float> left, right;
};

// Asks for all frames in one call, so event delays count from the start of that whole stretch and
// may lie beyond 512.
StereoBlock renderSynth(SfizzSynth& synth, std::int64_t frames) {
    StereoBlock out{std::vector<float>(std::size_t(frames)), std::vector<float>(std::size_t(frames))};
    synth.render(out.left.data(), out.right.data(), frames);
    return out;
}

// In blocks of 512, as the mix core asks.
template <class Source> StereoBlock renderBackend(Source& source, std::int64_t frames) {
    StereoBlock out{std::vector<float>(std::size_t(frames)), std::vector<float>(std::size_t(frames))};
    for (std::int64_t at = 0; at < frames; at += 512) {
        // The last block is shorter: 1100 frames are asked for as 512, 512 and 76.
        const std::int64_t n = std::min<std::int64_t>(512, frames - at);
        // The two kinds of source name their render call differently. With if constexpr the branch
        // that does not fit the type is never compiled.
        if constexpr (std::is_same_v<Source, SfizzSynth>) source.render(out.left.data() + at, out.right.data() + at, n);
        else source.renderQuantum(out.left.data() + at, out.right.data() + at, n);
    }
    return out;
}

// Looks at the range from `from` up to but not including `to`, cut to the signal's length. An
// empty range gives 0, the same as silence.
float peakOf(const std::vector<float>& signal, std::size_t from, std::size_t to) {
    float p = 0;
    for (std::size_t i = from; i < std::min(to, signal.size()); ++i) p = std::max(p, std::fabs(signal[i]));
    return p;
}

// Counts the diagnostic lines that contain the text. The tests compare exact numbers, so they
// depend on SetUp reinstalling the diagnostics.
std::size_t countLines(std::string_view needle) {
    const auto lines = PlaybackCrashDiagnostics::lines();
    return static_cast<std::size_t>(std::count_if(
        lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; }));
}

// Writes two sine samples and three small instruments into a temporary directory, and owns the
// retire queue that the back-ends release their instances through. TearDown fails a test that
// leaves anything retired but never released.
class SfizzSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        PlaybackCrashDiagnostics::uninstall();
        PlaybackCrashDiagnostics::install();
        // Two sines an octave and a fifth apart, one per half of the keyboard.
        ASSERT_TRUE(writeSound(dir / "low.wav", sineFrames(220, kRate, 2.0), 1, kRate));
        ASSERT_TRUE(writeSound(dir / "high.wav", sineFrames(880, kRate, 2.0), 1, kRate));
        // The key centres match the samples: MIDI 57 is 220 Hz and 81 is 880 Hz. The split at
        // 63/64 means the measured pitch also tells which region played. The short release, 0.005
        // s or 240 frames, lets the tests expect silence soon after a note-off.
        writeText(dir / "multi.sfz",
                  "<group> ampeg_release=0.005\n"
                  "<region> sample=low.wav pitch_keycenter=57 lokey=0 hikey=63\n"
                  "<region> sample=high.wav pitch_keycenter=81 lokey=64 hikey=127\n");
        // No key limits here: the high sample covers the whole keyboard.
        writeText(dir / "other.sfz", "<region> sample=high.wav pitch_keycenter=81\n");
        writeText(dir / "third.sfz", "<region> sample=low.wav pitch_keycenter=57\n");
    }
    // The back-ends and caches local to a test are already gone at this point, so the queue is the
    // last holder of what they retired.
    void TearDown() override {
        // Everything retired is released once nothing else holds it: no object waits forever.
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return queue.pendingCount() == 0; }, testing::kPatience));
        PlaybackCrashDiagnostics::uninstall();
        MainLoop::resetForTesting();
    }

    // The voice count keeps its default; the pool and pipeline tests below match it with 64.
    SfizzBackend::Options options() {
        SfizzBackend::Options o;
        o.sampleRate = kRate;
        // The back-end receives a plain pointer, which stays valid because the fixture outlives
        // the test's local back-ends.
        o.retireQueue = &queue;
        return o;
    }

    static Sound soundOf(const fs::path& file, bool isDrum = false, std::uint8_t program = 0) {
        Sound s;
        s.id = "user:" + file.filename().string();
        s.name = file.stem().string();
        s.isDrum = isDrum;
        // The program that decides which substitute is chosen when the file cannot be used.
        s.gmFallback = program;
        s.asset = SoundAssetRef::userFile(file.string());
        return s;
    }

    // User files resolve to themselves; built-in assets to `builtinFile`, when given.
    static SamplerBackend::URLResolver resolver(std::optional<fs::path> builtinFile = std::nullopt) {
        // Captures the path by value, so the returned function can be used after this call has
        // ended.
        return [builtinFile](const SoundAssetRef& asset) -> std::optional<fs::path> {
            if (const auto* file = asset.file()) {
                if (fs::exists(file->path)) return fs::path(file->path);
                // An absent user file resolves to nothing, which is what sends a back-end on to
                // its substitute.
                return std::nullopt;
            }
            return builtinFile;
        };
    }

    testing::TempDir dir;
    RetireQueue queue{MainLoop::shared()};
};

// --- The queue and its chunks ------------------------------------------------------------------

TEST(SfizzSynthDispatch, ChunksOfAtMost512WithOffsetsInsideThem) {
    // The event at 600 falls into the second chunk and is sent at 600 - 512 = 88, before that
    // chunk is rendered. The event at 1100 lies exactly at the end of the block: it is neither
    // sent nor counted as dropped.
    const std::vector<PendingMIDI> events{
        {0, PendingEvent::noteOn(60, 100)}, {600, PendingEvent::noteOff(60)}, {1100, PendingEvent::noteOn(61, 1)}};
    std::vector<std::string> calls;
    const auto dropped = SfizzSynth::dispatch(
        events, 1100,
        [&](int offset, const PendingEvent& e) {
            calls.push_back("send " + std::to_string(offset) + " " + std::to_string(e.a));
        },
        [&](std::int64_t start, int length) {
            calls.push_back("render " + std::to_string(start) + " " + std::to_string(length));
        });
    EXPECT_EQ(dropped, 0u);
    EXPECT_EQ(calls, (std::vector<std::string>{"send 0 60", "render 0 512", "send 88 60", "render 512 512",
                                               "render 1024 76"}));
}

TEST(SfizzSynthDispatch, AtMostTheEngineCapacityPerChunk) {
    // One event too many for the first chunk, all at the same offset, plus one for the second
    // chunk. The surplus event is dropped and not carried over, while the later one still goes
    // out, so the total sent is again eventsPerChunk + 1.
    std::vector<PendingMIDI> events(SfizzSynth::eventsPerChunk + 1, PendingMIDI{3, PendingEvent::cc(1, 2)});
    events.push_back({600, PendingEvent::cc(1, 3)});
    std::size_t sent = 0;
    const auto dropped = SfizzSynth::dispatch(
        events, 1024, [&](int, const PendingEvent&) { ++sent; }, [](std::int64_t, int) {});
    EXPECT_EQ(sent, SfizzSynth::eventsPerChunk + 1);
    EXPECT_EQ(dropped, 1u);
}

TEST_F(SfizzSourceTest, OnsetsFollowDelaysAcrossChunks) {
    const auto synth = SfizzSynth::fromFile(dir / "multi.sfz", kRate, 16);
    ASSERT_TRUE(synth);
    // 600 frames is past the first chunk of 512, so the onset would be wrong if the offset were
    // not reduced by the chunk's start.
    synth->enqueue(PendingEvent::noteOn(69, 127), 600);
    const StereoBlock block = renderSynth(*synth, 1100);
    EXPECT_EQ(peakOf(block.left, 0, 600), 0.0f);
    // A window of 20 frames is searched because a sine may begin at zero, so frame 600 itself can
    // still be silent.
    EXPECT_GT(peakOf(block.left, 600, 620), 0.0f);
}

TEST_F(SfizzSourceTest, EqualDelaysKeepArrivalOrderAndEarlierDelaysGoFirst) {
    struct Case {
        std::vector<std::pair<PendingEvent, std::uint32_t>> events;
        bool sounds;
    };
    // At equal delays the order of arrival decides: on then off ends silent, off then on leaves
    // the note sounding. In the third case the off arrives first, but its delay of 300 puts it
    // behind the on at 100, so the note is released.
    const Case cases[] = {
        {{{PendingEvent::noteOn(60, 100), 100}, {PendingEvent::noteOff(60), 100}}, false},
        {{{PendingEvent::noteOff(60), 100}, {PendingEvent::noteOn(60, 100), 100}}, true},
        {{{PendingEvent::noteOff(60), 300}, {PendingEvent::noteOn(60, 100), 100}}, false},
    };
    for (const Case& c : cases) {
        const auto synth = SfizzSynth::fromFile(dir / "multi.sfz", kRate, 16);
        ASSERT_TRUE(synth);
        for (const auto& [event, delay] : c.events) synth->enqueue(event, delay);
        const StereoBlock block = renderSynth(*synth, 4096);
        // Starts at 2048, long after the release has faded, so what is heard there is a held note.
        EXPECT_EQ(peakOf(block.left, 2048, 4096) > 0.01f, c.sounds);
    }
}

TEST_F(SfizzSourceTest, EventsBeyondTheBlockAreDiscarded) {
    const auto synth = SfizzSynth::fromFile(dir / "multi.sfz", kRate, 16);
    ASSERT_TRUE(synth);
    synth->enqueue(PendingEvent::noteOn(60, 100), 5000);
    EXPECT_EQ(peakOf(renderSynth(*synth, 512).left, 0, 512), 0.0f);
    // If the event had been kept with the remaining 5000 - 512 = 4488 frames, this longer block
    // would play it.
    EXPECT_EQ(peakOf(renderSynth(*synth, 8192).left, 0, 8192), 0.0f);
}

TEST_F(SfizzSourceTest, TheQueueDropsBeyondItsCapacityWithOneRecord) {
    const auto synth = SfizzSynth::fromFile(dir / "multi.sfz", kRate, 16);
    ASSERT_TRUE(synth);
    // Runs up to and including the capacity, so exactly one event is refused. Each event has its
    // own delay, from 0 upwards.
    for (std::uint32_t i = 0; i <= SfizzSynth::queueCapacity; ++i) synth->enqueue(PendingEvent::cc(1, 0), i);
    EXPECT_EQ(synth->queuedEvents(), SfizzSynth::queueCapacity);
    EXPECT_EQ(synth->droppedEvents(), 1u);
    EXPECT_EQ(countLines("sfizzEventQueue overflow drop"), 1u);
    // As many frames as queued events, so each accepted delay lies inside this block and the queue
    // empties completely.
    renderSynth(*synth, SfizzSynth::queueCapacity);
    EXPECT_EQ(synth->queuedEvents(), 0u);
    EXPECT_EQ(synth->droppedEvents(), 1u);  // 512 per chunk: the engine took every one
    // After a render the queue takes events again; an overflow does not close it.
    synth->enqueue(PendingEvent::cc(1, 0), 0);
    EXPECT_EQ(synth->queuedEvents(), 1u);
}

TEST_F(SfizzSourceTest, BendsReachTheEngineCentredOn8192) {
    // With the default range of two semitones, 0 bends down by the full 2, but the highest value
    // 16383 is 8191 steps above the centre and stops at 1.99976.
    const std::pair<std::uint16_t, double> cases[] = {{0, -2.0}, {8192, 0.0}, {16383, 2.0 * 8191 / 8192}};
    for (const auto& [bend, semitones] : cases) {
        const auto synth = SfizzSynth::fromFile(dir / "multi.sfz", kRate, 16);
        ASSERT_TRUE(synth);
        // Queued ahead of the note at the same delay, so the note begins already bent.
        synth->enqueue(PendingEvent::pitchBend(bend), 0);
        synth->enqueue(PendingEvent::noteOn(57, 100), 0);
        const StereoBlock block = renderSynth(*synth, 16384);
        EXPECT_NEAR(measuredFrequency(block.left, kRate, 2048), 220 * std::exp2(semitones / 12), 0.5) << bend;
    }
}

TEST_F(SfizzSourceTest, AnUnloadableFileGivesNoInstance) {
    // Three ways to fail: a region whose sample does not exist, a file that does not exist, and
    // text without any region.
    writeText(dir / "empty.sfz", "<region> sample=absent.wav\n");
    EXPECT_EQ(SfizzSynth::fromFile(dir / "empty.sfz", kRate, 16), nullptr);
    EXPECT_EQ(SfizzSynth::fromFile(dir / "nowhere.sfz", kRate, 16), nullptr);
    EXPECT_EQ(SfizzSynth::fromText("<group>", "gm-osc://none", kRate, 16), nullptr);
}

// --- The instance cache --------------------------------------------------------------------------

TEST_F(SfizzSourceTest, CacheHitsOnEqualOptionsOnly) {
    SfizzInstanceCache cache(32, kRate, 16);
    // Path, bend range and injection together decide a hit; a difference in one of them gives a
    // separate instance.
    const auto a = cache.load(dir / "multi.sfz", std::nullopt, {});
    ASSERT_TRUE(a);
    EXPECT_EQ(cache.load(dir / "multi.sfz", std::nullopt, {}), a);
    const auto bent = cache.load(dir / "multi.sfz", 12, {});
    const auto enveloped = cache.load(dir / "multi.sfz", std::nullopt, SoundLoadInjection{{10, std::nullopt}, false});
    ASSERT_TRUE(bent && enveloped);
    EXPECT_NE(bent, a);
    EXPECT_NE(enveloped, a);
    EXPECT_NE(enveloped, bent);
    // Four loads have made three entries, because the second was a hit.
    EXPECT_EQ(cache.count(), 3u);
    // Virtual paths keep their full text.
    const auto kit = cache.loadSynthesized("gm-osc://kit-0", GMFallbackOscillator::sfzText(0, true), {});
    const auto gm = cache.loadSynthesized("gm-osc://gm-24", GMFallbackOscillator::sfzText(24, false), {});
    ASSERT_TRUE(kit && gm);
    EXPECT_NE(kit, gm);
    EXPECT_EQ(cache.loadSynthesized("gm-osc://kit-0", GMFallbackOscillator::sfzText(0, true), {}), kit);
}

TEST_F(SfizzSourceTest, EvictionSparesActivePaths) {
    SfizzInstanceCache cache(2, kRate, 16);
    const auto a = cache.load(dir / "multi.sfz", std::nullopt, {});
    const auto b = cache.load(dir / "other.sfz", std::nullopt, {});
    // The path of a is marked as in use, which protects the oldest entry. Loading a third file
    // into a cache of two then has to remove b.
    cache.markActive({a->fileURL()});
    const auto c = cache.load(dir / "third.sfz", std::nullopt, {});
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(cache.count(), 2u);
    // The test still holds b, so its address stays valid for the comparison after the cache has
    // let go of it.
    EXPECT_EQ(countLines("evict file=other.sfz inst=" + PlaybackCrashDiagnostics::address(b.get())), 1u);
    EXPECT_EQ(cache.load(dir / "multi.sfz", std::nullopt, {}), a);

    SfizzInstanceCache both(2, kRate, 16);
    const auto x = both.load(dir / "multi.sfz", std::nullopt, {});
    const auto y = both.load(dir / "other.sfz", std::nullopt, {});
    both.markActive({x->fileURL(), y->fileURL()});
    both.load(dir / "third.sfz", std::nullopt, {});
    // With both older entries active nothing can be removed, so the cache grows past its limit of
    // 2 rather than dropping an instance in use.
    EXPECT_EQ(both.count(), 3u);
    // Still the one line from the first cache: the second one evicted nothing.
    EXPECT_EQ(countLines("evict "), 1u);
}

TEST_F(SfizzSourceTest, TextThatIsNotUtf8LoadsUnedited) {
    // A lone byte E9 followed by a line break is a Latin-1 letter and not valid UTF-8.
    writeText(dir / "latin.sfz", "<control> label_cc1=caf\xe9\n<region> sample=low.wav pitch_keycenter=57\n");
    SfizzInstanceCache cache(32, kRate, 16);
    const auto synth = cache.load(dir / "latin.sfz", std::nullopt, SoundLoadInjection{{500, std::nullopt}, false});
    ASSERT_TRUE(synth);
    // The requested attack of 500 ms was left out; an edited text would give 0.5 here. The
    // instance is loaded and cached all the same.
    EXPECT_EQ(synth->engine().regions().at(0).ampeg.attack, 0.0f);
    EXPECT_EQ(cache.count(), 1u);
}

// The bend block reaches every region whatever the file's headers, measured in the rendered pitch.
TEST_F(SfizzSourceTest, BendRangeReachesEveryRegion) {
    // The second layout opens another <global> further down. That header starts its settings
    // afresh, so a bend range written just once at the top would miss the last region.
    const char* layouts[] = {
        "<group> lovel=1\n<region> sample=low.wav pitch_keycenter=57 hikey=63\n"
        "<region> sample=high.wav pitch_keycenter=81 lokey=64\n",
        "<global> volume=-6\n<group> lovel=1\n<region> sample=low.wav pitch_keycenter=57 hikey=63\n"
        "<region> sample=high.wav pitch_keycenter=81 lokey=64\n<global>\n<region> sample=low.wav key=20\n",
    };
    for (const char* layout : layouts) {
        writeText(dir / "bend.sfz", layout);
        SfizzInstanceCache cache(32, kRate, 16);
        const auto synth = cache.load(dir / "bend.sfz", 12, {});
        ASSERT_TRUE(synth);
        // The range is passed in semitones and kept in cents: 12 becomes 1200.
        for (const auto& region : synth->engine().regions()) EXPECT_EQ(region.bendUp, 1200) << layout;
        synth->enqueue(PendingEvent::pitchBend(16383), 0);
        synth->enqueue(PendingEvent::noteOn(57, 100), 0);
        const StereoBlock block = renderSynth(*synth, 16384);
        // Almost one octave up, 220 * 2^(8191/8192), about 439.96 Hz.
        EXPECT_NEAR(measuredFrequency(block.left, kRate, 2048), 220 * std::exp2(8191.0 / 8192), 1.0) << layout;
    }
}

TEST_F(SfizzSourceTest, EnvelopeReachesIncludedRegions) {
    writeText(dir / "inc" / "regions.sfz", "<region> sample=low.wav pitch_keycenter=57\n");
    // The region sits in the included file, while the group and the definition it relies on are in
    // the main one; the edited text must still resolve both.
    writeText(dir / "main.sfz", "#define $REL 0.5\n<group> ampeg_release=$REL\n#include \"inc/regions.sfz\"\n");
    SfizzInstanceCache cache(32, kRate, 16);
    const auto plain = cache.load(dir / "main.sfz", std::nullopt, {});
    // The attack is given in milliseconds; the absent release leaves the file's own 0.5 s in
    // place.
    const auto slow = cache.load(dir / "main.sfz", std::nullopt, SoundLoadInjection{{2000, std::nullopt}, true});
    ASSERT_TRUE(plain && slow);
    ASSERT_EQ(slow->engine().regions().size(), 1u);
    EXPECT_FLOAT_EQ(slow->engine().regions()[0].ampeg.attack, 2.0f);
    EXPECT_FLOAT_EQ(slow->engine().regions()[0].ampeg.release, 0.5f);
    EXPECT_EQ(slow->engine().regions()[0].direction, sfz::Direction::reverse);
    plain->enqueue(PendingEvent::noteOn(57, 100), 0);
    slow->enqueue(PendingEvent::noteOn(57, 100), 0);
    const StereoBlock a = renderSynth(*plain, 4800), b = renderSynth(*slow, 4800);
    // 4800 frames cover a twentieth of the two-second attack, so the slow version must be far
    // quieter than the plain one.
    EXPECT_LT(rms(b.left, 0, 4800), 0.2 * rms(a.left, 0, 4800));
}

// --- The back-end ------------------------------------------------------------------------------

TEST_F(SfizzSourceTest, FallbackChain) {
    testing::SoundLibraryHome home;
    SfizzBackend backend(options());
    backend.setDebugLabel("t1");

    const Sound own = soundOf(dir / "multi.sfz");
    // The first number counts loaded layers; the second is 0 when the sound's own file was used
    // and 1 when a substitute had to stand in.
    EXPECT_EQ(backend.loadSound(own, resolver()), (SamplerBackend::LoadResult{1, 0}));
    EXPECT_TRUE(backend.hasLoadedSoundForDiagnostics());
    EXPECT_EQ(backend.currentSound()->id, own.id);
    EXPECT_EQ(backend.realAssetLayerCount(), 1);

    const Sound lost = soundOf(dir / "lost.sfz");
    const Sound substitute = TrackSoundResolver::gmFallbackSound(lost);
    // lost.sfz was never written, so the back-end asks for the substitute, whose built-in asset
    // this resolver maps to other.sfz.
    EXPECT_EQ(backend.loadSound(lost, resolver(dir / "other.sfz")), (SamplerBackend::LoadResult{1, 1}));
    EXPECT_EQ(backend.currentSound()->id, substitute.id);
    EXPECT_EQ(countLines("gmFallback t1 lost→" + substitute.name + "（资产缺失）"), 1u);
    // A substitute read from a file still counts as a real layer; the oscillators further down
    // give 0.
    EXPECT_EQ(backend.realAssetLayerCount(), 1);

    // No SFZ data at all (the built-in assets resolve through the empty library): the kit oscillators.
    const Sound kit = soundOf(dir / "kit.sfz", true, 0);
    // Resolves against the empty library and also checks that the file exists, so both the sound
    // and its substitute come up with nothing.
    const auto libraryResolver = [&](const SoundAssetRef& asset) -> std::optional<fs::path> {
        auto url = TrackSoundResolver::url(asset, home.library());
        return url && fs::exists(*url) ? url : std::nullopt;
    };
    EXPECT_EQ(backend.loadSound(kit, libraryResolver), (SamplerBackend::LoadResult{1, 1}));
    EXPECT_EQ(backend.realAssetLayerCount(), 0);
    EXPECT_EQ(countLines("gmFallback.osc t1 gm-osc://kit-0（零资产振荡器兜底）"), 1u);
    EXPECT_EQ(backend.publishedSynth()->fileURL(), fs::path("gm-osc://kit-0"));
    backend.noteOn(9, 36, 127, 0);
    const StereoBlock kick = renderBackend(backend, 6000);
    // Key 36 is 33 semitones below 69, about 65.4 Hz. Measuring starts at frame 480 to leave out
    // the onset.
    EXPECT_NEAR(measuredFrequency(kick.left, kRate, 480), 440 * std::exp2((36 - 69) / 12.0), 1.0);
    EXPECT_GT(rms(kick.left, 480, 6000), 0.05);
    // Keys 35 and 36 share one region of the kit while 37 has its own, so the table does not
    // simply give one region per key.
    EXPECT_EQ(backend.glideRegionTableForDiagnostics().region(36), backend.glideRegionTableForDiagnostics().region(35));
    EXPECT_NE(backend.glideRegionTableForDiagnostics().region(36), backend.glideRegionTableForDiagnostics().region(37));
}

TEST_F(SfizzSourceTest, MultiSampleInstrumentPlaysEndToEnd) {
    SfizzBackend backend(options());
    ASSERT_EQ(backend.loadSound(soundOf(dir / "multi.sfz"), resolver()), (SamplerBackend::LoadResult{1, 0}));
    backend.noteOn(0, 60, 100, 300);
    const StereoBlock low = renderBackend(backend, 12000);
    EXPECT_EQ(peakOf(low.left, 0, 300), 0.0f);
    EXPECT_GT(peakOf(low.left, 300, 340), 0.0f);
    // Note 60 is three semitones above the low sample's centre of 57, giving about 261.6 Hz.
    EXPECT_NEAR(measuredFrequency(low.left, kRate, 2000), 220 * std::exp2(3 / 12.0), 0.5);
    // The old note is released at 100 and the new one starts at 300. By frame 2000 the short
    // release is over, so the measurement hears the new note alone.
    backend.noteOff(0, 60, 100);
    backend.noteOn(0, 76, 100, 300);
    const StereoBlock high = renderBackend(backend, 12000);
    EXPECT_EQ(peakOf(high.left, 1000, 12000) > 0, true);
    // Note 76 is five semitones below the high sample's centre of 81, about 659.3 Hz.
    EXPECT_NEAR(measuredFrequency(high.left, kRate, 2000), 880 * std::exp2(-5 / 12.0), 1.0);
}

TEST_F(SfizzSourceTest, RepublishedInstancePlaysNoStaleNote) {
    SfizzBackend backend(options());
    const Sound a = soundOf(dir / "multi.sfz");
    ASSERT_EQ(backend.loadSound(a, resolver()).loadedLayers, 1);
    const auto first = backend.publishedSynth();
    backend.noteOn(0, 60, 100, 0);
    EXPECT_GT(peakOf(renderBackend(backend, 1024).left, 0, 1024), 0.01f);
    // This note waits in the instance's queue and note 60 is still sounding when the instance is
    // replaced; neither may come back with it.
    backend.noteOn(0, 70, 100, 0);  // queued, never rendered while published
    ASSERT_EQ(backend.loadSound(soundOf(dir / "other.sfz"), resolver()).loadedLayers, 1);
    ASSERT_EQ(backend.loadSound(a, resolver()).loadedLayers, 1);
    // The cache returns the very same instance, which is what makes left-over state possible and
    // gives the next check its meaning.
    ASSERT_EQ(backend.publishedSynth(), first);
    const StereoBlock after = renderBackend(backend, 8192);
    // The first 2048 frames are not checked; after them the output must be exactly zero.
    EXPECT_EQ(peakOf(after.left, 2048, 8192), 0.0f);
}

TEST_F(SfizzSourceTest, ControlsAndAllNotesOff) {
    SfizzBackend backend(options());
    backend.allNotesOff();  // nothing published: nothing happens
    // Without a published instance the event is lost rather than stored for the next sound.
    backend.noteOn(0, 60, 100, 0);
    EXPECT_EQ(peakOf(renderBackend(backend, 512).left, 0, 512), 0.0f);
    ASSERT_EQ(backend.loadSound(soundOf(dir / "multi.sfz"), resolver()).loadedLayers, 1);
    const auto synth = backend.publishedSynth();
    // Loading may itself leave events in the queue, so the next check counts from here and not
    // from zero.
    const std::size_t queued = synth->queuedEvents();
    backend.allNotesOff();
    // Silencing all notes is itself queued, as three events, and takes effect when the synth is
    // rendered.
    EXPECT_EQ(synth->queuedEvents(), queued + 3);

    backend.setGain(3);
    EXPECT_EQ(backend.gain(), 3.0f);
    // gain() returns the value as it was set, while the pipeline limits what it applies to 2.
    EXPECT_EQ(backend.pipeline().masterGain.value(), 2.0f);
    backend.setPan(-1);
    // Pan is limited to 0..1 as well, so -1 becomes fully left.
    EXPECT_EQ(backend.pipeline().panControl.value(), 0.0f);
    EXPECT_EQ(countLines("setGain 3"), 1u);
}

TEST_F(SfizzSourceTest, UnplayableAssetsFallToTheOscillators) {
    SfizzBackend backend(options());
    ASSERT_EQ(backend.loadSound(soundOf(dir / "multi.sfz"), resolver()).loadedLayers, 1);
    // Loaded straight from its file: no region layout for glides.
    EXPECT_FALSE(backend.glideRegionTableForDiagnostics().isKnown());
    // A published instance is what events reach; a sound that cannot load publishes nothing even
    // when its substitute is unreadable: the oscillators still play.
    writeText(dir / "broken.sfz", "<region> sample=absent.wav\n");
    // The resolver hands out the broken file for the substitute too, so both attempts fail and the
    // oscillators are the last resort. Program 0 of a non-drum sound gives gm-0.
    EXPECT_EQ(backend.loadSound(soundOf(dir / "broken.sfz"), resolver(dir / "broken.sfz")),
              (SamplerBackend::LoadResult{1, 1}));
    EXPECT_EQ(backend.publishedSynth()->fileURL(), fs::path("gm-osc://gm-0"));
}

// --- The render pipeline -----------------------------------------------------------------------

TEST_F(SfizzSourceTest, PipelineSilenceGainAndHeartbeat) {
    SfizzBackend backend(options());
    // Filled with 9 so that silence proves the buffers were overwritten and not merely left alone.
    std::vector<float> left(256, 9.0f), right(256, 9.0f);
    backend.renderQuantum(left.data(), right.data(), 256);
    EXPECT_EQ(peakOf(left, 0, 256), 0.0f);
    // With no instance to render, the heartbeat holds a null pointer and -1.
    EXPECT_EQ(PlaybackCrashDiagnostics::heartbeat(), (PlaybackCrashDiagnostics::Heartbeat{nullptr, -1}));
    backend.renderQuantum(left.data(), right.data(), 0);  // nothing to do

    // The instance as rendered, then the gain, then the pan law.
    ASSERT_EQ(backend.loadSound(soundOf(dir / "multi.sfz"), resolver()).loadedLayers, 1);
    // Built with the back-end's own voice count and driven with the same note, so its output is
    // the raw signal before gain and pan.
    const auto twin = SfizzSynth::fromFile(dir / "multi.sfz", kRate, 64);
    ASSERT_TRUE(twin);
    backend.noteOn(0, 60, 100, 0);
    twin->enqueue(PendingEvent::noteOn(60, 100), 0);
    backend.setGain(0.5f);
    backend.setPan(0.25f);
    const StereoBlock out = renderBackend(backend, 2048);
    // Rendered in the same blocks of 512 as the back-end, because the samples are compared
    // exactly.
    const StereoBlock raw = renderBackend(*twin, 2048);
    const EqualPowerPan law = EqualPowerPan::at(0.25f);
    // Rules out a comparison of silence with silence.
    ASSERT_GT(peakOf(raw.left, 0, 2048), 0.01f);
    for (std::size_t i = 0; i < 2048; ++i) {
        // The gain is multiplied in before the pan law; the other order could round differently
        // and fail the exact comparison. It must also hold from frame 0, so the new gain and pan
        // apply at once.
        ASSERT_EQ(out.left[i], raw.left[i] * 0.5f * law.left) << i;
        ASSERT_EQ(out.right[i], raw.right[i] * 0.5f * law.right) << i;
    }
}

TEST_F(SfizzSourceTest, RenderThreadAllocatesNothingWithTwoProducers) {
    SfizzBackend backend(options());
    ASSERT_EQ(backend.loadSound(soundOf(dir / "multi.sfz"), resolver()).loadedLayers, 1);
    std::atomic<int> producersDone{0};
    std::atomic<bool> stop{false};
    testing::AllocationProbe probe;
    std::thread render([&] {
        // Allocated before enter, so the probe does not count these buffers.
        std::vector<float> left(512), right(512);
        RenderThread::enter();
        while (!stop.load()) backend.renderQuantum(left.data(), right.data(), 512);
        // stop is set after both producers have finished, so this extra block picks up whatever
        // they queued after the last one in the loop.
        backend.renderQuantum(left.data(), right.data(), 512);
        RenderThread::leave();
    });
    // The bases 48 and 72 keep the two producers on different sides of the key split. Each note is
    // released one frame after it starts; with i % 512 = 511 the off gets delay 512, just past a
    // block, and is discarded.
    const auto produce = [&](std::uint8_t base) {
        for (int i = 0; i < 2000; ++i) {
            const auto note = static_cast<std::uint8_t>(base + i % 12);
            backend.noteOn(0, note, 90, static_cast<std::uint32_t>(i % 512));
            backend.pitchBend(0, static_cast<std::uint16_t>(i * 8 % 16384), static_cast<std::uint32_t>(i % 300));
            backend.noteOff(0, note, static_cast<std::uint32_t>(i % 512 + 1));
        }
        ++producersDone;
    };
    std::thread p1(produce, 48), p2(produce, 72);
    p1.join();
    p2.join();
    stop = true;
    render.join();
    // Just the render thread is held to zero; the producers are free to allocate.
    EXPECT_EQ(probe.renderThreadCounts().allocations, 0u);
    EXPECT_EQ(probe.renderThreadCounts().frees, 0u);
    EXPECT_EQ(probe.renderThreadCounts().blockingCalls, 0u);
    // Holds because a render empties the queue completely, including events whose delay lies
    // beyond the block.
    EXPECT_EQ(backend.publishedSynth()->queuedEvents(), 0u);
    EXPECT_EQ(producersDone.load(), 2);
}

// --- The pool ----------------------------------------------------------------------------------

TEST_F(SfizzSourceTest, PoolParksByRateVoicesAndCustomisation) {
    SfizzBackendPool pool;
    pool.store(std::make_shared<SfizzBackend>(options()), "t1", 44100);
    // The rate differs from the stored one. The refused entry is removed as well, so asking again
    // with the right rate finds nothing.
    EXPECT_EQ(pool.take("t1", 48000, 64), nullptr);
    EXPECT_EQ(pool.count(), 0u);
    EXPECT_EQ(pool.take("t1", 44100, 64), nullptr);  // dropped by the refused take

    const auto fits = std::make_shared<SfizzBackend>(options());
    pool.store(fits, "t2", 48000);
    // The back-end has 64 voices, so a request for 32 is refused; it must then be stored again
    // before the matching take.
    EXPECT_EQ(pool.take("t2", 48000, 32), nullptr);
    pool.store(fits, "t2", 48000);
    EXPECT_EQ(pool.take("t2", 48000, 64), fits);

    // Each entry changes a single option. A back-end with any of these settings is not accepted
    // for parking at all, so the count stays 0 after the store.
    for (const auto& customise : std::vector<std::function<void(SfizzBackend::Options&)>>{
             [](auto& o) { o.bendRangeSemitones = 12; }, [](auto& o) { o.soundLoadInjection.envelope.attackMs = 5; },
             [](auto& o) { o.soundLoadInjection.envelope.releaseMs = 5; },
             [](auto& o) { o.soundLoadInjection.reversesSamples = true; }}) {
        auto o = options();
        customise(o);
        pool.store(std::make_shared<SfizzBackend>(o), "custom", 48000);
        EXPECT_EQ(pool.count(), 0u);
    }
}

TEST(SfizzBackendPoolOrder, SeventeenthKeyEvictsTheOldest) {
    LRUKeys keys{{}, 16};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(keys.touch("k" + std::to_string(i)), std::nullopt);
    // Touching a known key refreshes it without evicting, which makes k1 the oldest.
    EXPECT_EQ(keys.touch("k0"), std::nullopt);  // moves to the end
    // The result names the key that had to go, so the caller can drop what belongs to it.
    EXPECT_EQ(keys.touch("k16"), "k1");
    EXPECT_EQ(keys.keys.back(), "k16");
    EXPECT_EQ(keys.keys.front(), "k2");
    keys.remove("k2");
    // Removing the front key moves the next oldest up and keeps the order of the rest.
    EXPECT_EQ(keys.keys.front(), "k3");
}

}  // namespace
}  // namespace qarn
