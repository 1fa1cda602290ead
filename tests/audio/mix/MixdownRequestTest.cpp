/*
 * Checks which tracks a mixdown request lets be heard, how a finished result is cut down by
 * seconds or by bars, and how the errors read. The request tests set solos, mutes, buses and
 * routes by hand, then ask the audibility methods about them. The slice tests build their results
 * through one helper, so nothing is rendered and the samples are known exactly. Slicing by seconds
 * reports a bad range as an empty optional, while slicing by bars throws.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "audio/mix/MixdownRendererError.h"
#include "audio/mix/MixdownRequest.h"
#include "audio/mix/MixdownResult.h"

namespace qarn {
namespace {

AudioTrackItem audioTrack(bool enabled, bool solo) {
    AudioTrackItem item;
    item.isEnabled = enabled;
    item.isSolo = solo;
    return item;
}

TEST(MixdownRequestTest, Defaults) {
    const MixdownRequest request;
    // Asserted, because the next lines index into the list and must not run when it is empty.
    ASSERT_EQ(request.tempoSlots.size(), 1u);
    EXPECT_EQ(request.tempoSlots[0].tick, 0);
    EXPECT_EQ(request.tempoSlots[0].tempo, 120);
    ASSERT_EQ(request.timeSignatures.size(), 1u);
    EXPECT_EQ(request.timeSignatures[0].beatsPerBar, 4);
    EXPECT_EQ(request.voiceLimit, 256);
    EXPECT_EQ(request.sampleRate, 44100);
    EXPECT_EQ(request.blockSize, 512);
    EXPECT_EQ(request.tailSec, 1.0);
    EXPECT_EQ(request.sfizzGain, 1.0f);
    EXPECT_TRUE(request.loudnessStats);
    EXPECT_FALSE(request.respectSolo);
    EXPECT_FALSE(request.timeline);
    EXPECT_FALSE(request.anySoloActive());
    // A track ID the request has never heard of counts as audible as long as no solo is in force.
    EXPECT_TRUE(request.isMIDITrackAudible("any"));
    EXPECT_TRUE(request.isAudioTrackAudible(audioTrack(true, false)));
    EXPECT_FALSE(request.isAudioTrackAudible(audioTrack(false, false)));
}

TEST(MixdownRequestTest, SoloIsIgnoredUnlessRespected) {
    MixdownRequest request;
    // Solos sit on a MIDI track, a bus and a vocal track at once, so the checks below show that
    // each is ignored while respectSolo is off.
    request.trackSolos = {{"a", true}, {"b", false}};
    request.trackMutes = {{"m", true}};
    MixBus bus;
    bus.isSolo = true;
    request.buses = {bus};
    Track vocal = Track::vocalSynth("V");
    vocal.isSolo = true;
    request.vocalSynthTracks = {vocal};

    EXPECT_FALSE(request.anySoloActive());
    EXPECT_TRUE(request.isMIDITrackAudible("b"));
    EXPECT_TRUE(request.isMIDITrackAudible("no routes"));
    EXPECT_FALSE(request.isMIDITrackAudible("m"));  // a mute always holds
    // Being soloed does not bring back a disabled audio track.
    EXPECT_FALSE(request.isAudioTrackAudible(audioTrack(false, true)));
    EXPECT_TRUE(request.isVocalSynthTrackAudible(vocal));

    request.respectSolo = true;
    // Without the bus, the solos of "a" and the vocal track decide alone. Both stay audible, while
    // "b" and an enabled audio track without solo fall silent.
    request.buses.clear();
    EXPECT_TRUE(request.anySoloActive());
    EXPECT_TRUE(request.isMIDITrackAudible("a"));
    EXPECT_FALSE(request.isMIDITrackAudible("b"));
    EXPECT_FALSE(request.isAudioTrackAudible(audioTrack(true, false)));
    EXPECT_TRUE(request.isVocalSynthTrackAudible(vocal));
}

// Solo works across track kinds: "a" has neither a solo nor a mute entry, yet the soloed audio
// track silences it.
TEST(MixdownRequestTest, AnAudioSoloSilencesUnsoloedMIDITracks) {
    MixdownRequest request;
    request.respectSolo = true;
    request.audioTracks = {audioTrack(true, true)};
    EXPECT_TRUE(request.anySoloActive());
    EXPECT_FALSE(request.isMIDITrackAudible("a"));
    EXPECT_TRUE(request.isAudioTrackAudible(request.audioTracks[0]));
}

TEST(MixdownRequestTest, BusSolo) {
    MixdownRequest request;
    request.respectSolo = true;
    MixBus soloed;
    soloed.isSolo = true;
    MixBus other;
    request.buses = {soloed, other};
    const std::string soloID = soloed.id.string();
    BusSend send;
    send.busID = soloID;
    BusSend elsewhere;
    elsewhere.busID = other.id.string();
    // Each route holds an optional output bus and a list of sends. Either one leading to the
    // soloed bus keeps the track audible. "master" has no output bus and sends only to the
    // unsoloed one, and "lower" holds just the first 8 characters of the soloed ID, which must not
    // match.
    request.trackRoutes = {{"sends", {std::nullopt, {send}}},
                           {"outputs", {soloID, {}}},
                           {"master", {std::nullopt, {elsewhere}}},
                           {"lower", {soloed.id.string().substr(0, 8), {}}}};
    EXPECT_FALSE(request.anySoloActive());  // soloed buses do not count there
    EXPECT_FALSE(request.isMIDITrackAudible("no routes"));
    EXPECT_TRUE(request.isMIDITrackAudible("sends"));
    EXPECT_TRUE(request.isMIDITrackAudible("outputs"));
    EXPECT_FALSE(request.isMIDITrackAudible("master"));
    EXPECT_FALSE(request.isMIDITrackAudible("lower"));
    // A bus solo silences this track too, although anySoloActive() is false, so that method alone
    // does not tell whether a solo affects the mix.
    EXPECT_FALSE(request.isAudioTrackAudible(audioTrack(true, false)));
}

MixdownResult resultOf(std::vector<std::vector<float>> channels, double rate) {
    return MixdownResult{
        PCMSampleBuffer(std::move(channels), rate), 0, 0, 0, -70, -70, 12, 0.5f, {1.0f}, {{"t", 64}}, std::nullopt};
}

TEST(MixdownResultTest, SliceBounds) {
    std::vector<float> ramp(size_t{44100} * 2);
    // Neighbouring samples differ, so a slice that starts one frame off shows up in its first
    // value: frame 66150 holds 0.05 and frame 11025 holds 0.025.
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i % 100) / 1000.0f;
    const auto stereo = resultOf({ramp, ramp}, 44100);

    struct Case {
        double start, end;
        size_t first, frames;
    };
    // The buffer is 2 s, or 88200 frames. In the second row 1.5 s is frame 66150, which leaves
    // 22050 frames. In the third, 1.00001 s is frame 44100.441, rounded up to 44101, so one frame
    // remains. The last row ends one frame after its start, and floating-point rounding must not
    // let the ceiling add a second.
    const Case cases[] = {
        {-1, 0.5, 0, 22050},       // a start before 0 starts at frame 0
        {1.5, 9, 66150, 22050},    // an end past the buffer stops at its end
        {1.0, 1.00001, 44100, 1},  // the end index is the ceiling
        {0.25, 0.25 + 1 / 44100.0, 11025, 1},
    };
    for (const auto& c : cases) {
        const auto slice = stereo.slice(c.start, c.end);
        ASSERT_TRUE(slice) << c.start;
        ASSERT_EQ(slice->buffer.channelCount(), 2u);
        ASSERT_EQ(slice->buffer.frameCount(), c.frames) << c.start;
        EXPECT_EQ(slice->buffer.channels[1][0], ramp[c.first]);
        // The duration follows the frames really held, not the seconds asked for: the third case
        // asks for 0.00001 s and gets 1/44100 s.
        EXPECT_DOUBLE_EQ(slice->durationSec, static_cast<double>(c.frames) / 44100);
        EXPECT_EQ(slice->masterChainLatencySamples, 0);
        EXPECT_EQ(slice->ceilingGain, 1.0f);
        // The source was built with a filled histogram and a voice limit, so empty ones here show
        // that a slice does not inherit them.
        EXPECT_TRUE(slice->truePeakHistogram.empty());
        EXPECT_TRUE(slice->voiceLimits.empty());
    }
    // In turn: past the end, empty, reversed, NaN at either bound, and wholly before the start,
    // where clamping leaves nothing.
    for (auto [start, end] : std::vector<std::pair<double, double>>{
             {3, 4}, {1, 1}, {1, 0.5}, {std::nan(""), 1}, {0, std::nan("")}, {-3, -1}}) {
        EXPECT_FALSE(stereo.slice(start, end)) << start << " " << end;
    }
    EXPECT_FALSE(resultOf({ramp}, 0).slice(0, 1));
    EXPECT_FALSE(resultOf({}, 44100).slice(0, 1));
}

TEST(MixdownResultTest, SliceMeasuresAgain) {
    const double rate = 48000;
    std::vector<float> left(static_cast<size_t>(rate) * 4);
    for (size_t i = 0; i < left.size(); ++i) left[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * 997 * i / rate));
    std::vector<float> silent(left.size(), 0.0f);
    // A NaN that entered a sum would make the whole sum NaN, so the finite figures below show that
    // one bad sample does not spoil the measurement.
    left[0] = std::nanf("");  // where the wave crosses zero, so no step is made

    const auto stereo = resultOf({left, silent}, rate).slice(0, 4);
    ASSERT_TRUE(stereo);
    EXPECT_NEAR(stereo->peak, 0.5f, 1e-4);
    // A sine of peak 0.5 has an RMS of about 0.354. Averaged over two channels, one of them
    // silent, it drops to 0.25.
    EXPECT_NEAR(stereo->rms, 0.5 / std::sqrt(2.0) / std::sqrt(2.0), 1e-3);  // a silent right halves the energy
    EXPECT_NEAR(stereo->truePeakDb, 20 * std::log10(0.5), 0.05);
    EXPECT_TRUE(std::isfinite(stereo->lufs));

    // One channel stays one channel and is measured alone, as loud as beside a silent partner.
    const auto mono = resultOf({left}, rate).slice(0, 4);
    ASSERT_TRUE(mono);
    EXPECT_EQ(mono->buffer.channelCount(), 1u);
    // Loudness adds up channel energy, so a silent channel changes nothing, whereas the RMS below
    // averages over channels and rises from 0.25 to 0.354.
    EXPECT_NEAR(mono->lufs, stereo->lufs, 0.01);
    EXPECT_NEAR(mono->rms, 0.5 / std::sqrt(2.0), 1e-3);
}

TEST(MixdownResultTest, SlicedRegions) {
    // 120 BPM in 4/4: a bar is 2 s.
    const std::vector<TempoSlot> tempos{TempoSlot(0, 120)};
    const std::vector<TimeSignatureSlot> meters{TimeSignatureSlot(0, 4, 4)};
    std::vector<float> samples(size_t{1000} * 5, 0.25f);
    const auto result = resultOf({samples, samples}, 1000);
    // Region bounds are bars counted from 0: bars 0.5 to 2 are seconds 1 to 4, which is 3000
    // frames at 1000 per second. Bars 3 to 4 would be seconds 6 to 8, beyond the 5 s of samples,
    // so that call throws.
    const auto slice = result.sliced(ExportRegion{0.5, 2}, tempos, meters);
    EXPECT_EQ(slice.buffer.frameCount(), 3000u);
    try {
        (void)result.sliced(ExportRegion{3, 4}, tempos, meters);
        FAIL() << "no content expected";
    } catch (const MixdownRendererError& error) {
        EXPECT_EQ(error.kind(), MixdownRendererError::Kind::noContent);
        EXPECT_STREQ(error.what(), "没有可渲染的内容（无 MIDI 音符/控制器事件，也无音频片段）");
    }
}

TEST(MixdownResultTest, ErrorTexts) {
    struct Case {
        MixdownRendererError error;
        const char* message;
        const char* description;
    };
    const Case cases[] = {
        {MixdownRendererError::renderFailed("boom"), "离线渲染失败：boom", "renderFailed(\"boom\")"},
        {MixdownRendererError::noContent(), "没有可渲染的内容（无 MIDI 音符/控制器事件，也无音频片段）", "noContent"},
        {MixdownRendererError::bufferAllocationFailed(), "渲染缓冲分配失败", "bufferAllocationFailed"},
    };
    for (const auto& c : cases) {
        // what() gives the message with the detail filled in, while describe() gives the case name
        // with the detail in quotes. Both are compared in full, punctuation included.
        EXPECT_STREQ(c.error.what(), c.message);
        EXPECT_EQ(c.error.describe(), c.description);
    }
}

}  // namespace
}  // namespace qarn
