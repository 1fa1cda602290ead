// Drum patterns played through the SFZ sampler and the offline renderer, on a standard kit the
// test writes (libsndfile samples), and the mono WAV writer read back with soxi.
#include "audio/sources/synth/SFZPatternRenderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "audio/mix/MixdownRenderer.h"
#include "library/SFZAssetStore.h"
#include "platform/MainLoop.h"
#include "sfz/SfzTestSupport.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"
#include "support/Soxi.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using SFZPatternRenderer::SFZPatternRenderError;
using testing::soxi;

SynthSpec drumPattern(std::vector<SynthSpec::DrumVoiceSpec> voices) {
    SynthSpec pattern;
    pattern.style = SynthStyle::drums;
    pattern.renderSource = SynthRenderSource::sfz;
    pattern.voices = std::move(voices);
    return pattern;
}

// Beats count from 0 within a bar, and the default velocity of 1 becomes note velocity 127.
SynthSpec::DrumVoiceSpec voice(DrumKind kind, std::vector<int64_t> beats, float velocity = 1.0f) {
    SynthSpec::DrumVoiceSpec v;
    v.kind = kind;
    v.beats = std::move(beats);
    v.velocity = velocity;
    return v;
}

// At 120 BPM a quarter note lasts 0.5 s and has 480 ticks, so 960 ticks pass per second. The tick
// and sample positions below follow from this.
const std::vector<TempoSlot> kTempo{TempoSlot(0, 120)};
const std::vector<TimeSignatureSlot> k44{TimeSignatureSlot(0, 4, 4)};

// Keeps the stored order, voice by voice and not by time. The arrangement must have a track with a
// block, as front() on an empty list is undefined; the notes themselves may be empty.
std::vector<std::pair<std::uint8_t, std::uint32_t>> notesOf(const Arrangement& arrangement) {
    std::vector<std::pair<std::uint8_t, std::uint32_t>> out;
    for (const MIDINote& n : arrangement.tracks.front().blocks.front().notes) out.emplace_back(n.note, n.startTick);
    return out;
}

TEST(SFZPatternArrangement, VelocitiesScaleIntoTheNoteByteBeforeTheSamplerClamps) {
    // The values fit 127 * (0.25 + 0.75 * velocity), cut to a whole number and held in 0 to 255.
    // 0.5 gives 79.375, so 79; 10 gives 984.25, so 255; -1 gives -63.5, so 0. Velocities above 1
    // pass MIDI's 127 at this stage.
    const std::pair<float, int> cases[] = {{1.0f, 127}, {0.0f, 31}, {2.0f, 222}, {0.5f, 79}, {10.0f, 255}, {-1.0f, 0}};
    for (const auto& [velocity, expected] : cases) {
        EXPECT_EQ(SFZPatternRenderer::velocityFor(velocity), expected) << velocity;
        const Arrangement a = SFZPatternRenderer::makeArrangement(drumPattern({voice(DrumKind::kick, {0}, velocity)}),
                                                                  1920, 4, kTempo, k44);
        EXPECT_EQ(a.tracks.front().blocks.front().notes.front().velocity, expected) << velocity;
    }
}

TEST(SFZPatternArrangement, BeatsBecomeNotesOfTheKitPerBar) {
    // Beats outside 0 to 3 are skipped, not wrapped into the next bar, so 4 and -1 add nothing to
    // the snare.
    const SynthSpec pattern = drumPattern(
        {voice(DrumKind::kick, {0, 2}), voice(DrumKind::snare, {1, 4, -1}), voice(DrumKind::hihat, {3})});
    const Arrangement a = SFZPatternRenderer::makeArrangement(pattern, 3840, 4, kTempo, k44);
    // 3840 ticks are two bars of 1920, and each voice repeats in both. The kick's beat 2 in the
    // second bar lands at 1920 + 2 * 480 = 2880.
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> expected{{36, 0},   {36, 960},  {36, 1920}, {36, 2880},
                                                                       {38, 480}, {38, 2400}, {42, 1440}, {42, 3360}};
    EXPECT_EQ(notesOf(a), expected);
    const Track& track = a.tracks.front();
    EXPECT_EQ(track.soundID, "drumkit-0");
    EXPECT_EQ(track.customName, std::optional<std::string>("drum"));
    EXPECT_TRUE(track.isDrumTrack);
    EXPECT_EQ(track.blocks.front().notes.front().durationTicks, 120u);
    EXPECT_EQ(a.name, "SFZ Pattern");

    // 3/4 with four beats a bar: 360 ticks apart; shorter than a bar still plays one bar.
    const Arrangement threeFour = SFZPatternRenderer::makeArrangement(drumPattern({voice(DrumKind::tom, {0, 1, 2, 3})}),
                                                                      100, 4, kTempo, {TimeSignatureSlot(0, 3, 4)});
    // A 3/4 bar has 3 * 480 = 1440 ticks, and four beats share it evenly: 1440 / 4 = 360.
    const std::vector<std::pair<std::uint8_t, std::uint32_t>> tom{{45, 0}, {45, 360}, {45, 720}, {45, 1080}};
    EXPECT_EQ(notesOf(threeFour), tom);
    // The block keeps the requested length although notes start as late as tick 1080, so its
    // length does not bound the note positions.
    EXPECT_EQ(threeFour.tracks.front().blocks.front().lengthTicks, 100);
    // Zero beats per bar is accepted and gives a block without notes, not an exception. Rendering
    // such an arrangement is what fails later.
    EXPECT_TRUE(
        notesOf(SFZPatternRenderer::makeArrangement(drumPattern({voice(DrumKind::kick, {0})}), 1920, 0, kTempo, k44))
            .empty());
}

TEST(SFZPatternArrangement, OnlyDrumSpecsWithVoicesAreRendered) {
    // Starts from a spec that is accepted elsewhere and changes just the style, so the refusal can
    // come from nothing else.
    SynthSpec synth = drumPattern({voice(DrumKind::kick, {0})});
    synth.style = SynthStyle::synth;
    try {
        SFZPatternRenderer::makeArrangement(synth, 1920, 4, kTempo, k44);
        FAIL();
    } catch (const SFZPatternRenderError& e) {
        EXPECT_EQ(e.kind(), SFZPatternRenderError::Kind::notDrumSpec);
    }
    try {
        SFZPatternRenderer::makeArrangement(drumPattern({}), 1920, 4, kTempo, k44);
        FAIL();
    } catch (const SFZPatternRenderError& e) {
        EXPECT_EQ(e.kind(), SFZPatternRenderError::Kind::noVoices);
    }
}

TEST(SFZPatternRequest, TheRequestTable) {
    const Arrangement a = SFZPatternRenderer::makeArrangement(drumPattern({voice(DrumKind::kick, {0})}), 1920, 4,
                                                              kTempo, k44);
    const MixdownRequest r = SFZPatternRenderer::makeRequest(a, 44100, {});
    // The per-track maps and the timeline share this one key, the track's id as a string.
    const std::string key = a.tracks.front().id.string();
    EXPECT_EQ(r.trackVolumes.at(key), 1.0f);
    EXPECT_EQ(r.trackPans.at(key), 64.0f);
    EXPECT_EQ(r.trackPrograms.at(key), 0);
    EXPECT_TRUE(r.trackDrumFlags.at(key));
    EXPECT_EQ(r.trackInstruments.at(key), "drum");
    // This tail is added after the last note's end and so enters the sample count expected in the
    // render test.
    EXPECT_EQ(r.tailSec, 0.2);
    EXPECT_EQ(r.blockSize, 512);
    EXPECT_EQ(r.voiceLimit, 256);
    ASSERT_TRUE(r.timeline);
    EXPECT_EQ(r.timeline->tracks.count(key), 1u);
    // The track carries the sound ID "drumkit-0", but the request does not pass it on; the
    // instrument name, program and drum flag describe the sound instead.
    EXPECT_TRUE(r.trackSoundIDs.empty());
}

// Puts a small kit into the sound library's directory before each test. The home member is
// constructed before SetUp runs and destroyed after TearDown, so it covers the whole use of the
// store.
class SFZPatternRenderTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        const fs::path kit = SFZAssetStore::shared().baseDirectory() / "drum" / "128";
        fs::create_directories(kit);
        // one_shot plays a sample to its end whatever the note's length, so the 0.3 s sounds
        // outlast notes of 0.125 s.
        std::string text = "<group> loop_mode=one_shot ampeg_release=0.05\n";
        // The keys are the notes the arrangement gives kick, snare, hihat and tom. A key missing
        // here would leave that drum without a sound.
        const std::pair<int, double> pieces[] = {{36, 60}, {38, 200}, {42, 2500}, {45, 110}};
        for (const auto& [key, hz] : pieces) {
            const std::string name = "k" + std::to_string(key) + ".wav";
            ASSERT_TRUE(sfz::testing::writeSound(kit / name, sfz::testing::sineFrames(hz, 44100, 0.3), 1, 44100));
            text += "<region> sample=" + name + " key=" + std::to_string(key) + "\n";
        }
        sfz::testing::writeText(kit / "000_Standard.sfz", text);
        // The scan comes last, once the samples and the SFZ text are on disk, so that it can find
        // the finished kit.
        SFZAssetStore::shared().scan();
    }
    void TearDown() override { MainLoop::resetForTesting(); }

    // Turns the callback interface into a plain call: the main loop runs until the callback has
    // stored an outcome or the patience is used up. The pattern is one bar of 1920 ticks.
    SFZPatternRenderer::Outcome render(const SynthSpec& pattern, std::int64_t beatsPerBar = 4) {
        std::optional<SFZPatternRenderer::Outcome> outcome;
        SFZPatternRenderer::render(pattern, 1920, beatsPerBar, kTempo, k44, 44100, {},
                                   [&](SFZPatternRenderer::Outcome o) { outcome = std::move(o); });
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return outcome.has_value(); }, testing::kPatience));
        // After a timeout the failure is already recorded; an empty sample list is returned so
        // that the empty optional is not dereferenced.
        return outcome ? std::move(*outcome) : SFZPatternRenderer::Outcome(std::vector<float>{});
    }

    testing::SoundLibraryHome home;
    testing::TempDir dir;
};

TEST_F(SFZPatternRenderTest, APatternRendersThroughTheEngineAndWritesAMonoFloatWAV) {
    const SFZPatternRenderer::Outcome outcome = render(
        drumPattern({voice(DrumKind::kick, {0, 2}), voice(DrumKind::hihat, {0, 1, 2, 3}, 0.5f)}));
    ASSERT_TRUE(std::holds_alternative<std::vector<float>>(outcome));
    const std::vector<float>& mono = std::get<std::vector<float>>(outcome);
    // The last note ends at beat 3 plus a sixteenth (1560 ticks, 1.625 s at 120 BPM); the tail is 0.2 s.
    EXPECT_EQ(mono.size(), std::size_t(std::ceil(44100 * (1.625 + 0.2))));
    float beatTwo = 0;
    // Sample 22050 is 0.5 s, the second beat, where the hihat alone strikes. The 0.3 s sounds of
    // the first beat are over by then, so a level here shows that a later note was played.
    for (std::size_t i = 22050; i < 22050 + 2000; ++i) beatTwo = std::max(beatTwo, std::fabs(mono[i]));
    EXPECT_GT(beatTwo, 0.01f);

    const fs::path file = dir.path() / "pattern.wav";
    SynthWAV::writeMono(mono, 44100, file);
    EXPECT_EQ(soxi(file, "-c"), "1");
    EXPECT_EQ(soxi(file, "-r"), "44100");
    EXPECT_EQ(soxi(file, "-b"), "32");
    EXPECT_EQ(soxi(file, "-e"), "Floating Point PCM");
    // The count soxi reports is per channel, which for a mono file equals the length of the list.
    EXPECT_EQ(soxi(file, "-s"), std::to_string(mono.size()));
}

TEST_F(SFZPatternRenderTest, APatternWithoutNotesIsSilentOutput) {
    // Zero beats per bar leaves no notes. The error arrives through the callback as an
    // exception_ptr in the outcome, so render itself does not throw.
    const SFZPatternRenderer::Outcome outcome = render(drumPattern({voice(DrumKind::kick, {0})}), 0);
    ASSERT_TRUE(std::holds_alternative<std::exception_ptr>(outcome));
    try {
        // Rethrowing is how the stored error's kind becomes readable. The call never returns, so
        // no FAIL is needed after it.
        std::rethrow_exception(std::get<std::exception_ptr>(outcome));
    } catch (const SFZPatternRenderError& e) {
        EXPECT_EQ(e.kind(), SFZPatternRenderError::Kind::silentOutput) << e.describe();
    }
}

TEST(SynthWAVTest, EmptySamplesOrNoRateWriteNothing) {
    testing::TempDir dir;
    const fs::path file = dir.path() / "x.wav";
    EXPECT_THROW(SynthWAV::writeMono({}, 44100, file), SynthWAVError);
    EXPECT_THROW(SynthWAV::writeMono({0.5f}, 0, file), SynthWAVError);
    // Neither refused call may leave a file behind, not even an empty one.
    EXPECT_FALSE(fs::exists(file));
    // For empty samples buffer returns no value, where writeMono throws.
    EXPECT_FALSE(SynthWAV::buffer({}, 44100));
    ASSERT_TRUE(SynthWAV::buffer({0.25f, 0.5f}, 8000));
    EXPECT_EQ(SynthWAV::buffer({0.25f, 0.5f}, 8000)->channelCount(), 1u);
    // The downmix averages the channels and does not sum them: (1 + 0) / 2 = 0.5 in each frame.
    EXPECT_EQ(SynthWAV::downmix(PCMSampleBuffer({{1.0f, 0.0f}, {0.0f, 1.0f}}, 8000)), (std::vector<float>{0.5f, 0.5f}));
}

}  // namespace
}  // namespace qarn
