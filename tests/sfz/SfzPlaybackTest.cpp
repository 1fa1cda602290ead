// What a voice plays beyond pitch and level: loops, direction, triggers, round robins, key
// switches, chokes, polyphony, velocity curves, crossfades and controllers. Instruments are made
// of libsndfile-written ramps and constants, so each frame's value says which sample frame sounds.
#include <gtest/gtest.h>

#include "SfzTestSupport.h"
#include "sfz/SamplePool.h"
#include "sfz/Synth.h"
#include "support/TempDir.h"

namespace qarn::sfz {
namespace {

using testing::decibels;
using testing::measuredFrequency;
using testing::render;
using testing::rms;
using testing::writeSound;

// The sounds are written at the rate the synth runs at, so a note at its pitch centre advances one
// sample frame per output frame, and output frame t can be compared directly with a sample frame.
constexpr int playRate = 48000;
constexpr int rampFrames = 4800;

// Frame 2400 gives 0.5. The values rise strictly, so an output value names one frame, but frame 0
// looks the same as silence.
float rampAt(std::int64_t frame) { return float(frame) / float(rampFrames); }

// Each test gets its own fixture object, hence a new folder with freshly written sounds. A test
// calls make with instrument text, sends events and then renders; event times are frames counted
// from the start of the next render.
class SfzPlayback : public ::testing::Test {
protected:
    void SetUp() override {
        std::vector<float> ramp(rampFrames);
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = rampAt(std::int64_t(i));
        ASSERT_TRUE(writeSound(dir / "ramp.wav", ramp, 1, playRate));
        ASSERT_TRUE(writeSound(dir / "looped ramp.wav", ramp, 1, playRate, SF_FORMAT_WAV | SF_FORMAT_FLOAT,
                               std::pair{1000, 2000}));
        // A constant 1 makes the output equal to the voice's gain, and the levels of voices
        // sounding together simply add up.
        ASSERT_TRUE(writeSound(dir / "one.wav", testing::constantFrames(1.0f, playRate, 2.0), 1, playRate));
        ASSERT_TRUE(writeSound(dir / "short.wav", testing::constantFrames(1.0f, playRate, 0.1), 1, playRate));
        ASSERT_TRUE(writeSound(dir / "sine 440.wav", testing::sineFrames(440, playRate, 3.0), 1, playRate));
        std::vector<float> leftOnly;
        for (int i = 0; i < playRate; ++i) {
            leftOnly.push_back(1.0f);
            leftOnly.push_back(0.0f);
        }
        ASSERT_TRUE(writeSound(dir / "left only.wav", leftOnly, 2, playRate));
    }

    // The text comes from memory and virtual.sfz is not written; its path tells the loader which
    // folder the sample names belong to. Loading is checked with EXPECT because the ASSERT macros
    // return without a value, which a function returning a synth cannot do.
    std::unique_ptr<Synth> make(const std::string& text, int voices = 64) {
        auto synth = std::make_unique<Synth>();
        synth->setSampleRate(playRate);
        synth->setSamplesPerBlock(512);
        synth->setNumVoices(voices);
        EXPECT_TRUE(synth->loadString((dir / "virtual.sfz").string(), text)) << synth->loadReport().describe();
        return synth;
    }

    // The level of one new note after the frames a voice start needs to settle.
    static float levelOf(Synth& synth, int key, int velocity = 127) {
        // Whatever else still sounds is part of this level, so a test that wants one note alone
        // must silence the synth first. At velocity 127 the default gain is 1, so amplitude=50
        // reads as 0.5.
        synth.noteOn(0, key, velocity);
        return render(synth, 64).left.back();
    }

    qarn::testing::TempDir dir;
};

TEST_F(SfzPlayback, LoopsFollowTheSampleOrTheText) {
    // The loop points are read back from the decoded file, so the expectations follow what the
    // decoder reports and not the pair given to the writer.
    const auto sample = SampleData::decode(dir / "looped ramp.wav");
    ASSERT_TRUE(sample && sample->loopStart && sample->loopEnd);
    const std::int64_t fileStart = *sample->loopStart, fileEnd = *sample->loopEnd;
    struct Case {
        const char* opcodes;
        std::int64_t loopStart, loopEnd;  // end exclusive; 0 for no loop
    };
    // loop_end in the text names the last frame played, so 199 becomes the exclusive end 200. Loop
    // points in the text also replace those stored in the file.
    const Case cases[] = {
        {"sample=looped ramp.wav", fileStart, fileEnd},  // the smpl loop plays by default
        {"sample=looped ramp.wav loop_mode=loop_continuous", fileStart, fileEnd},
        {"sample=ramp.wav loop_mode=loop_continuous loop_start=100 loop_end=199", 100, 200},
        {"sample=looped ramp.wav loop_start=3000 loop_end=3999", 3000, 4000},
        {"sample=looped ramp.wav loop_mode=no_loop", 0, 0},
        {"sample=ramp.wav", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes);
        auto synth = make(std::string("<region> ") + c.opcodes + "\n");
        synth->noteOn(0, 60, 127);
        const auto out = render(*synth, 3 * rampFrames);
        for (std::int64_t t : {std::int64_t(0), std::int64_t(500), std::int64_t(2500), std::int64_t(4799),
                               std::int64_t(4800), std::int64_t(9000), std::int64_t(14000)}) {
            float expected = 0;
            if (c.loopEnd > 0 && t >= c.loopEnd) {
                // Past the loop end the position wraps by the loop length. With a loop from 3000
                // to 4000, t = 4800 gives 3000 + 1800 % 1000 = 3800.
                expected = rampAt(c.loopStart + (t - c.loopStart) % (c.loopEnd - c.loopStart));
            } else if (t < rampFrames) {
                expected = rampAt(t);
            }
            EXPECT_NEAR(out.left[std::size_t(t)], expected, 1e-6) << "frame " << t;
        }
        // After three ramp lengths an unlooped voice has reached its end and been freed, while a
        // looped one holds on because no note-off was sent.
        EXPECT_EQ(synth->activeVoices(), c.loopEnd > 0 ? 1 : 0);
    }
}

TEST_F(SfzPlayback, LoopSustainLeavesItsLoopAtTheNoteOff) {
    // A long release, so the level after the note-off shows where the sample plays.
    for (const char* mode : {"loop_sustain", "loop_continuous"}) {
        SCOPED_TRACE(mode);
        auto synth = make(std::string("<region> sample=looped ramp.wav ampeg_release=20 loop_mode=") + mode + "\n");
        synth->noteOn(0, 60, 127);
        auto out = render(*synth, 6000);
        EXPECT_LT(*std::max_element(out.left.begin() + 2100, out.left.end()), rampAt(2001));
        synth->noteOff(0, 60, 0);
        // From the loop start near frame 1000 at most about 3800 frames remain to the end of the
        // ramp, so 6000 are enough for a voice that has left its loop to finish.
        out = render(*synth, 6000);
        const float highest = *std::max_element(out.left.begin(), out.left.end());
        if (std::string(mode) == "loop_sustain") {
            EXPECT_GT(highest, rampAt(4000));  // played on past the loop to the sample's end
            EXPECT_EQ(synth->activeVoices(), 0);
        } else {
            EXPECT_LT(highest, rampAt(2001));
            EXPECT_EQ(synth->activeVoices(), 1);
        }
    }
}

TEST_F(SfzPlayback, OffsetEndAndReversePlayTheirSpan) {
    struct Case {
        const char* opcodes;
        std::int64_t first;
        int frames;
        int direction;
    };
    // Both ends are inclusive, so offset=100 end=199 is 100 frames. In reverse the note starts at
    // end and runs down to offset, and the last row shows that loop opcodes do not hold a reversed
    // voice.
    const Case cases[] = {
        {"offset=100 end=199", 100, 100, 1},
        {"offset=4000", 4000, 800, 1},
        {"direction=reverse", rampFrames - 1, rampFrames, -1},
        {"direction=reverse offset=1000 end=1999", 1999, 1000, -1},
        {"direction=reverse loop_mode=loop_continuous loop_start=10 loop_end=20", rampFrames - 1, rampFrames, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes);
        auto synth = make(std::string("<region> sample=ramp.wav ") + c.opcodes + "\n");
        synth->noteOn(0, 60, 127);
        const auto out = render(*synth, rampFrames + 512);
        for (int i = 0; i < c.frames; ++i) {
            ASSERT_NEAR(out.left[std::size_t(i)], rampAt(c.first + c.direction * i), 1e-6) << "frame " << i;
        }
        // The frame after the span must be exactly 0: the voice stops there with no tail.
        EXPECT_EQ(out.left[std::size_t(c.frames)], 0.0f);
        EXPECT_EQ(synth->activeVoices(), 0);
    }
}

TEST_F(SfzPlayback, OneShotIgnoresTheNoteOff) {
    // The release lasts 0.001 s, or 48 frames, so a note-off obeyed at frame 100 would have
    // silenced the voice long before the level is read near frame 2400.
    auto synth = make("<region> sample=short.wav loop_mode=one_shot ampeg_release=0.001\n");
    synth->noteOn(0, 60, 127);
    synth->noteOff(100, 60, 0);
    auto out = render(*synth, playRate / 20);
    EXPECT_NEAR(out.left.back(), 1.0, 1e-6);
    // With 2400 frames already played, 4800 more run past the 4800 frames of short.wav, so the
    // voice ends by itself.
    render(*synth, playRate / 10);
    EXPECT_EQ(synth->activeVoices(), 0);
    // All-notes-off still silences it.
    synth->noteOn(0, 60, 127);
    synth->cc(100, 123, 0);
    render(*synth, 400);
    EXPECT_EQ(synth->activeVoices(), 0);
}

TEST_F(SfzPlayback, RoundRobinsAlternatePerKey) {
    auto synth = make(
        "<group> seq_length=2 lokey=60 hikey=61\n<region> sample=one.wav seq_position=1 amplitude=50\n"
        "<region> sample=one.wav seq_position=2 amplitude=25\n");
    std::vector<float> levels;
    // Each key keeps its own place in the sequence. The first 61 plays position 1 although 60 has
    // had three notes, and the next 60 goes on with position 2.
    for (int key : {60, 60, 60, 61, 60, 61}) {
        // The previous note has to be gone before the next is measured, or the two levels would
        // add up.
        synth->cc(0, 123, 0);
        render(*synth, 512);
        levels.push_back(levelOf(*synth, key));
    }
    const std::vector<float> expected{0.5f, 0.25f, 0.5f, 0.5f, 0.25f, 0.25f};
    for (std::size_t i = 0; i < levels.size(); ++i) EXPECT_NEAR(levels[i], expected[i], 1e-5) << "note " << i;
}

TEST_F(SfzPlayback, RandomLayersRepeatWithTheSeed) {
    const std::string text =
        "<region> sample=one.wav lorand=0 hirand=0.5 amplitude=50 ampeg_release=0.001\n"
        "<region> sample=one.wav lorand=0.5 hirand=1 amplitude=25 ampeg_release=0.001\n";
    // A new synth for each run leaves the seed as the one thing that differs between runs.
    const auto play = [&](std::uint64_t seed) {
        auto synth = make(text);
        synth->setRandomSeed(seed);
        std::vector<float> all;
        for (int n = 0; n < 40; ++n) {
            synth->noteOn(0, 60, 127);
            // The note-off at frame 200 plus a 48-frame release ends at 248, inside the 256 frames
            // rendered, so the next note starts from silence.
            synth->noteOff(200, 60, 0);
            const auto out = render(*synth, 256);
            all.insert(all.end(), out.left.begin(), out.left.end());
        }
        return all;
    };
    const auto first = play(7), second = play(7), other = play(8);
    EXPECT_EQ(first, second);
    EXPECT_NE(first, other);
    // Both layers sound, and exactly one at a time.
    int high = 0, low = 0;
    for (std::size_t n = 0; n < 40; ++n) {
        // Frame 100 of a note lies before its note-off. Both layers together would give 0.75 and
        // no layer 0, so 40 matches mean one layer per note.
        const float level = first[n * 256 + 100];
        high += std::abs(level - 0.5f) < 1e-5f;
        low += std::abs(level - 0.25f) < 1e-5f;
    }
    EXPECT_EQ(high + low, 40);
    EXPECT_GT(high, 5);
    EXPECT_GT(low, 5);
}

TEST_F(SfzPlayback, KeySwitchesSelectTheArticulation) {
    auto synth = make(
        "<group> sw_lokey=24 sw_hikey=26 sw_default=24 key=60\n"
        "<region> sample=one.wav sw_last=24 amplitude=50\n<region> sample=one.wav sw_last=25 amplitude=25\n"
        "<group> key=62\n<region> sample=one.wav sw_down=30 amplitude=50\n"
        "<region> sample=one.wav sw_up=30 amplitude=25\n");
    // Silencing must change neither the selected switch nor the record of held keys. The sw_down
    // check below relies on key 30 still counting as down after controller 123.
    const auto fresh = [&](int key) {
        synth->cc(0, 123, 0);
        render(*synth, 512);
        return levelOf(*synth, key);
    };
    EXPECT_NEAR(fresh(60), 0.5, 1e-5);  // sw_default before any switch
    // The regions sit on keys 60 and 62, so key 25 makes no sound of its own and just changes the
    // articulation.
    synth->noteOn(0, 25, 127);
    EXPECT_NEAR(fresh(60), 0.25, 1e-5);
    synth->noteOn(0, 26, 127);  // a switch no region names: nothing plays
    EXPECT_NEAR(fresh(60), 0.0, 1e-5);
    synth->noteOn(0, 24, 127);
    EXPECT_NEAR(fresh(60), 0.5, 1e-5);

    EXPECT_NEAR(fresh(62), 0.25, 1e-5);
    synth->noteOn(0, 30, 127);
    EXPECT_NEAR(fresh(62), 0.5, 1e-5);
    synth->noteOff(0, 30, 0);
    EXPECT_NEAR(fresh(62), 0.25, 1e-5);

    // Without a switch range only the keys named by sw_last switch: playing notes keeps the articulation.
    auto named = make(
        "<region> sample=one.wav key=60 sw_last=36 sw_default=36 amplitude=50\n"
        "<region> sample=one.wav key=60 sw_last=37 amplitude=25\n");
    // If a played key counted as a switch, the first note on 60 would deselect both regions and
    // the second would be silent. Two equal levels rule that out.
    for (float expected : {0.5f, 0.5f}) {
        named->cc(0, 123, 0);
        render(*named, 512);
        EXPECT_NEAR(levelOf(*named, 60), expected, 1e-5);
    }
    named->noteOn(0, 37, 127);
    named->cc(0, 123, 0);
    render(*named, 512);
    EXPECT_NEAR(levelOf(*named, 60), 0.25, 1e-5);
}

TEST_F(SfzPlayback, OffByChokesTheOpenHiHat) {
    struct Case {
        const char* mode;
        int framesToSilence;
    };
    // The fast mode fades over the synth's steal time; the normal mode runs the voice's own 0.1 s
    // release, which is playRate / 10 = 4800 frames.
    for (const Case c : {Case{"fast", int(Synth::stealFadeSeconds * playRate)}, Case{"normal", playRate / 10}}) {
        SCOPED_TRACE(c.mode);
        auto synth = make(std::string("<region> sample=one.wav key=42 group=1 amplitude=25\n"
                                      "<region> sample=one.wav key=46 group=2 off_by=1 ampeg_release=0.1 off_mode=") +
                          c.mode + "\n");
        synth->noteOn(0, 46, 127);
        EXPECT_NEAR(render(*synth, 512).left.back(), 1.0, 1e-5);
        synth->noteOn(0, 46, 127);  // the open hat does not choke itself
        EXPECT_NEAR(render(*synth, 512).left.back(), 2.0, 1e-5);
        synth->noteOn(0, 42, 127);
        const auto out = render(*synth, std::size_t(c.framesToSilence) + 10);
        // The choke is a fade and not a cut, so the first frame is still loud. By the last frame
        // both open hats are gone and the closed hat's 0.25 remains.
        EXPECT_GT(out.left[0], 0.5f);
        EXPECT_NEAR(out.left.back(), 0.25, 0.01);
        synth->noteOn(0, 42, 127);  // the closed hat chokes nothing of its own group
        render(*synth, 512);
        EXPECT_NEAR(render(*synth, 64).left.back(), 0.5, 1e-5);
    }
}

TEST_F(SfzPlayback, PolyphonyLimitsTheGroupAndTheNote) {
    auto synth = make(
        "<group> group=5 polyphony=2\n<region> sample=one.wav lokey=60 hikey=70 ampeg_release=0.5\n"
        "<group> note_polyphony=1\n<region> sample=one.wav key=80 ampeg_release=0.01\n");
    for (int key : {60, 61, 62, 63}) synth->noteOn(0, key, 127);
    // 512 frames are far fewer than the 24000 of the 0.5 s release, so the two voices over the
    // limit must go by a quicker fade to leave a count of 2.
    render(*synth, 512);
    EXPECT_EQ(synth->activeVoices(), 2);
    EXPECT_NEAR(render(*synth, 64).left.back(), 2.0, 1e-5);
    synth->cc(0, 123, 0);
    render(*synth, playRate);
    // The new group header dropped group=5 and polyphony=2, so it is note_polyphony=1 that reduces
    // three strikes of one key to one voice.
    for (int n = 0; n < 3; ++n) synth->noteOn(0, 80, 127);
    render(*synth, playRate / 10);
    EXPECT_EQ(synth->activeVoices(), 1);
}

TEST_F(SfzPlayback, FirstAndLegatoTriggersFollowTheHeldKeys) {
    auto synth = make(
        "<region> sample=one.wav trigger=first amplitude=50\n<region> sample=one.wav trigger=legato amplitude=25\n");
    EXPECT_NEAR(levelOf(*synth, 60), 0.5, 1e-5);
    // Key 60 is still held, so this note takes the legato layer: 0.5 from the first note plus
    // 0.25. Once both keys are up, the next note is a first note again.
    EXPECT_NEAR(levelOf(*synth, 62), 0.75, 1e-5);
    synth->noteOff(0, 60, 0);
    synth->noteOff(0, 62, 0);
    render(*synth, playRate / 10);
    EXPECT_NEAR(levelOf(*synth, 64), 0.5, 1e-5);
}

TEST_F(SfzPlayback, ReleaseTriggersSoundAtTheNoteOffWithRtDecay) {
    // amp_veltrack=0 takes velocity out of the release region, leaving rt_decay to set its level.
    // The quiet attack layer fades in 48 frames, so it is gone when the release sample is
    // measured.
    auto synth = make(
        "<region> sample=one.wav key=60 amplitude=10 ampeg_release=0.001\n"
        "<region> sample=one.wav key=60 trigger=release rt_decay=6 amp_veltrack=0 ampeg_release=0.001\n");
    synth->noteOn(0, 60, 127);
    // One second is half of one.wav, so the attack layer still sounds when the key goes up.
    auto out = render(*synth, playRate);
    EXPECT_NEAR(out.left.back(), 0.1, 1e-5);
    EXPECT_EQ(synth->activeVoices(), 1);
    synth->noteOff(0, 60, 0);
    out = render(*synth, 512);
    EXPECT_NEAR(decibels(out.left.back()), -6, 0.01);  // one second held: 6 dB down
    EXPECT_EQ(synth->activeVoices(), 1);

    // A velocity-0 note-on or a note-off for a key not sounding starts nothing.
    synth->cc(0, 123, 0);
    render(*synth, 512);
    synth->noteOn(0, 60, 0);
    synth->noteOff(10, 60, 0);
    render(*synth, 512);
    EXPECT_EQ(synth->activeVoices(), 0);
    // A velocity-0 note-on ends a held note like a note-off, release sample included.
    synth->noteOn(0, 60, 100);
    synth->noteOn(1000, 60, 0);
    out = render(*synth, 1512, 1512);
    // The key was held for 1000 frames, so the loss is 6 * 1000 / 48000 = 0.125 dB, a level of
    // about 0.986.
    EXPECT_NEAR(out.left.back(), std::pow(10.0, -6 * 1000.0 / playRate / 20), 1e-4);
}

TEST_F(SfzPlayback, SustainPedalHoldsNotesAndTheirReleaseSamples) {
    auto synth = make(
        "<region> sample=one.wav key=60 ampeg_release=0.01\n"
        "<region> sample=one.wav key=60 trigger=release amplitude=25 amp_veltrack=0 ampeg_release=0.001\n");
    synth->cc(0, 64, 127);
    synth->noteOn(0, 60, 127);
    // The pedal postpones this note-off. Without it the 0.01 s release would be over after 480
    // frames, well before the level is read near frame 4800.
    synth->noteOff(100, 60, 0);
    auto out = render(*synth, playRate / 10);
    EXPECT_NEAR(out.left.back(), 1.0, 1e-5);  // held, and no release sample yet
    EXPECT_EQ(synth->activeVoices(), 1);
    // Raising the pedal carries out the waiting note-off, which both ends the note and starts the
    // release region.
    synth->cc(0, 64, 0);
    out = render(*synth, playRate / 10);
    EXPECT_NEAR(out.left.back(), 0.25, 1e-5);  // only the release sample is left
    EXPECT_EQ(synth->activeVoices(), 1);

    // Controller 121 puts the pedal up and the bend back to centre.
    auto bent = make("<region> sample=sine 440.wav pitch_keycenter=60 ampeg_release=0.01\n");
    bent->pitchWheel(0, 8191);
    bent->cc(0, 64, 100);
    bent->noteOn(0, 60, 127);
    bent->noteOff(0, 60, 0);
    out = render(*bent, playRate / 4);
    // A full wheel bends by 2 semitones unless the region says otherwise, so 440 Hz becomes about
    // 494 Hz.
    EXPECT_NEAR(measuredFrequency(out.left, playRate, 10) / (440 * std::exp2(2 / 12.0)), 1.0, 0.002);
    bent->noteOn(0, 62, 127);
    bent->cc(0, 121, 0);
    out = render(*bent, playRate / 4);
    EXPECT_EQ(bent->activeVoices(), 1);  // 60 released, 62 still held
    // Key 62 without bend sounds at the same 494 Hz as 60 bent up. A bend that survived controller
    // 121 would give about 554 Hz.
    EXPECT_NEAR(measuredFrequency(out.left, playRate, playRate / 20) / (440 * std::exp2(2 / 12.0)), 1.0, 0.002);
}

TEST_F(SfzPlayback, AllNotesOffSilencesWithinTheReleaseTime) {
    auto synth = make(
        "<region> sample=one.wav lokey=40 hikey=59 ampeg_release=0.05\n"
        "<region> sample=one.wav lokey=60 hikey=79 loop_mode=one_shot ampeg_release=0.05\n"
        "<region> sample=one.wav lokey=80 hikey=90 trigger=release ampeg_release=0.05\n");
    synth->cc(0, 64, 127);
    // Three kinds of notes are waiting when controller 123 comes: 40 to 58 are released but held
    // by the pedal, 61 to 79 are one-shots, and 82 to 88 are held keys whose region would start at
    // a note-off.
    for (int key = 40; key < 90; key += 3) synth->noteOn(0, key, 100);
    for (int key = 40; key < 60; key += 3) synth->noteOff(0, key, 0);
    render(*synth, 512);
    synth->cc(0, 123, 0);
    auto out = render(*synth, std::size_t(0.05 * playRate));
    // A count of 0 also shows that controller 123 does not start the release regions, since
    // one.wav would go on sounding for two seconds.
    EXPECT_EQ(synth->activeVoices(), 0);
    EXPECT_EQ(render(*synth, 64).left.back(), 0.0f);
}

TEST_F(SfzPlayback, VelocityCurvesAndCrossfades) {
    struct Case {
        const char* opcodes;
        int velocity;
        double decibels;
    };
    const double half = decibels(std::sqrt(0.5));
    // amp_velcurve_64=0.25 draws a line from 0 at velocity 0 through 0.25 at 64 up to 1 at 127, so
    // velocity 32 gives 0.125. Halfway through a fade the power curve gives sqrt(0.5) and the gain
    // curve 0.5. A value of -999 stands for exact silence.
    const Case cases[] = {
        {"amp_velcurve_64=0.25", 64, decibels(0.25)},
        {"amp_velcurve_64=0.25", 32, decibels(0.125)},
        {"amp_velcurve_64=0.25", 127, 0},
        {"amp_velcurve_0=0.5 amp_velcurve_127=0.5", 90, decibels(0.5)},
        {"amp_veltrack=0 xfin_lovel=0 xfin_hivel=100", 50, half},  // -3 dB
        {"amp_veltrack=0 xfout_lovel=0 xfout_hivel=100", 50, half},
        {"amp_veltrack=0 xfin_lovel=0 xfin_hivel=100 xf_velcurve=gain", 50, decibels(0.5)},
        {"amp_veltrack=0 xfin_lovel=20 xfin_hivel=100", 10, -999},
        {"amp_veltrack=0 xfout_lovel=20 xfout_hivel=100", 110, -999},
        {"amp_veltrack=0 xfin_lovel=20 xfin_hivel=100", 100, 0},
        {"amp_veltrack=0 xfin_lovel=60 xfin_hivel=60", 60, 0},  // where the points meet, the full side wins
        {"amp_veltrack=0 xfout_lovel=60 xfout_hivel=60", 60, 0},
        {"amp_veltrack=0 xfout_lovel=60 xfout_hivel=60", 61, -999},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes + std::string(" velocity ") + std::to_string(c.velocity));
        auto synth = make(std::string("<region> sample=one.wav ") + c.opcodes + "\n");
        const float level = levelOf(*synth, 60, c.velocity);
        if (c.decibels < -900) {
            EXPECT_EQ(level, 0.0f);
        } else {
            EXPECT_NEAR(decibels(level), c.decibels, 0.01);
        }
    }
    // Two layers crossfading on velocity sum to constant power.
    auto layers = make(
        "<global> amp_veltrack=0\n<region> sample=one.wav xfin_lovel=0 xfin_hivel=100 pan=-100\n"
        "<region> sample=one.wav xfout_lovel=0 xfout_hivel=100 pan=100\n");
    layers->noteOn(0, 60, 50);
    const auto out = render(*layers, 64);
    // Hard panning raises its side by a factor of root 2, about 3 dB, which cancels the 3 dB lost
    // at the middle of the fade, so both channels come to 0 dB.
    EXPECT_NEAR(decibels(out.left.back()), half + decibels(std::sqrt(2.0)), 0.01);
    EXPECT_NEAR(decibels(out.right.back()), half + decibels(std::sqrt(2.0)), 0.01);
}

TEST_F(SfzPlayback, ControllersMoveGainsPanAndCrossfades) {
    struct Case {
        const char* opcodes;
        int controller, value;
        double leftDb, rightDb;
    };
    // The amount is scaled by value / 127 and added to the opcode it moves: amplitude 50 + 50
    // gives full level, and -12 dB at 64 gives about -6.05 dB. Pan -100 + 50 = -50 lies a quarter
    // of the way from left to right, hence the angle pi / 8.
    const Case cases[] = {
        {"amplitude=50 amplitude_oncc11=50", 11, 127, 0, 0},
        {"amplitude=50 amplitude_oncc11=50", 11, 0, decibels(0.5), decibels(0.5)},
        {"volume_oncc7=-12", 7, 127, -12, -12},
        {"volume_oncc7=-12", 7, 64, -12 * 64 / 127.0, -12 * 64 / 127.0},
        {"pan_oncc10=100", 10, 127, -999, decibels(std::sqrt(2.0))},
        {"pan=-100 pan_oncc10=50", 10, 127, decibels(std::sqrt(2.0) * std::cos(M_PI / 8)),
         decibels(std::sqrt(2.0) * std::sin(M_PI / 8))},
        {"xfin_locc1=0 xfin_hicc1=100", 1, 50, decibels(std::sqrt(0.5)), decibels(std::sqrt(0.5))},
        {"xfout_locc1=0 xfout_hicc1=100 xf_cccurve=gain", 1, 50, decibels(0.5), decibels(0.5)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes + std::string(" value ") + std::to_string(c.value));
        auto synth = make(std::string("<region> sample=one.wav ") + c.opcodes + "\n");
        // Set before the note and moved while it sounds: both reach the same level.
        for (bool during : {false, true}) {
            synth->cc(0, 123, 0);
            // The moving case starts from 0, and the render after it lets the previous note fade
            // out before the new one begins.
            synth->cc(0, c.controller, during ? 0 : c.value);
            render(*synth, playRate / 10);
            synth->noteOn(0, 60, 127);
            if (during) synth->cc(100, c.controller, c.value);
            const auto out = render(*synth, 512);
            const double left = out.left.back(), right = out.right.back();
            if (c.leftDb < -900) {
                EXPECT_LT(std::abs(left), 1e-6);
            } else {
                EXPECT_NEAR(decibels(left), c.leftDb, 0.01);
            }
            // No row silences the right channel, so it has no branch for -999; a row that did
            // would need one.
            EXPECT_NEAR(decibels(right), c.rightDb, 0.01);
        }
    }

    // A controller moves the gain over a short ramp, not in a step.
    auto synth = make("<region> sample=one.wav volume_oncc7=-20\n");
    synth->noteOn(0, 60, 127);
    synth->cc(100, 7, 127);
    const auto out = render(*synth, 512);
    float largestStep = 0;
    for (std::size_t i = 1; i < out.left.size(); ++i) {
        largestStep = std::max(largestStep, std::abs(out.left[i] - out.left[i - 1]));
    }
    // The controller arrives at frame 100, and that frame still has the old gain, so the ramp
    // starts without a jump.
    EXPECT_EQ(out.left[100], 1.0f);
    // The gain falls by 0.9 in total, so steps below 0.9 / 40 mean the change is spread over more
    // than 40 frames.
    EXPECT_LT(largestStep, 0.9f / 40);
    EXPECT_NEAR(out.left.back(), 0.1, 1e-4);
}

TEST_F(SfzPlayback, ControllerRangesSelectLayers) {
    auto synth = make(
        "<region> sample=one.wav hicc64=63 amplitude=50\n<region> sample=one.wav locc64=64 amplitude=25\n"
        "<region> sample=one.wav locc1=10 hicc1=20 locc2=100 amplitude=10\n");
    // Controllers 1, 2 and 64 start at 0, so the hicc64=63 layer matches. The third layer needs
    // controllers 1 and 2 both in range and stays out.
    EXPECT_NEAR(levelOf(*synth, 60), 0.5, 1e-5);
    synth->cc(0, 123, 0);
    synth->cc(0, 64, 127);
    render(*synth, playRate / 10);
    EXPECT_NEAR(levelOf(*synth, 60), 0.25, 1e-5);
    synth->cc(0, 123, 0);
    synth->cc(0, 1, 15);
    synth->cc(0, 2, 127);
    render(*synth, playRate / 10);
    // Controller 123 ends notes but leaves controller 64 at 127, so the second layer's 0.25 and
    // the third layer's 0.1 add up.
    EXPECT_NEAR(levelOf(*synth, 60), 0.35, 1e-5);
}

TEST_F(SfzPlayback, WidthAndPositionPlaceAStereoSample) {
    struct Case {
        const char* opcodes;
        double left, right;
    };
    const double root2 = std::sqrt(2.0);
    // Width scales the difference between the channels around their mean. Left 1 and right 0 have
    // a mean of 0.5, so width=50 gives 0.5 + 0.25 and 0.5 - 0.25, and -100 swaps the sides. Moving
    // the narrowed sound fully to one side multiplies it by root 2.
    const Case cases[] = {
        {"", 1, 0},
        {"width=0", 0.5, 0.5},
        {"width=-100", 0, 1},
        {"width=50", 0.75, 0.25},
        {"width=0 position=100", 0, 0.5 * root2},
        {"width=0 position=-100", 0.5 * root2, 0},
        {"width=0 pan=100", 0, 0.5 * root2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes);
        auto synth = make(std::string("<region> sample=left only.wav ") + c.opcodes + "\n");
        synth->noteOn(0, 60, 127);
        const auto out = render(*synth, 64);
        EXPECT_NEAR(out.left.back(), c.left, 1e-5);
        EXPECT_NEAR(out.right.back(), c.right, 1e-5);
    }
}

TEST_F(SfzPlayback, BendSmoothGlidesAndZeroBendsAtTheEventFrame) {
    // bend_smooth=0: the bend takes effect at its frame; a wheel glide made of such events follows it.
    auto instant = make("<region> sample=sine 440.wav pitch_keycenter=60 bend_up=1200\n");
    auto smooth = make("<region> sample=sine 440.wav pitch_keycenter=60 bend_up=1200 bend_smooth=100\n");
    for (Synth* synth : {instant.get(), smooth.get()}) {
        synth->noteOn(0, 60, 127);
        render(*synth, playRate / 10);
        synth->pitchWheel(0, 8191);
    }
    const auto soon = render(*instant, playRate / 20), soonSmooth = render(*smooth, playRate / 20);
    EXPECT_NEAR(measuredFrequency(soon.left, playRate) / 880, 1.0, 0.002);
    EXPECT_LT(measuredFrequency(soonSmooth.left, playRate) / 880, 0.9);
    // This second lets the glide finish. At up to double speed the note uses at most about 2.4 s
    // of the 3 s sine before its note-off, so much longer renders here would run off its end.
    render(*smooth, playRate);
    EXPECT_NEAR(measuredFrequency(render(*smooth, playRate / 10).left, playRate) / 880, 1.0, 0.002);
    // A note started while the wheel is up starts bent.
    smooth->noteOff(0, 60, 0);
    render(*smooth, playRate / 10);
    smooth->noteOn(0, 60, 127);
    // Smoothing applies to wheel moves during a note; a new note takes the current bend at once.
    EXPECT_NEAR(measuredFrequency(render(*smooth, playRate / 20).left, playRate) / 880, 1.0, 0.002);
}

TEST_F(SfzPlayback, CubicInterpolationStaysCloserToAPitchedDownSine) {
    // A sine played a fifth down: the four-point read leaves less error than the linear one.
    ASSERT_TRUE(writeSound(dir / "fast sine.wav", testing::sineFrames(6000, playRate, 1.0), 1, playRate));
    // The bool of the loop is the index: 0 holds the linear error and 1 the cubic one.
    double error[2] = {};
    for (bool cubic : {false, true}) {
        auto synth = make("<region> sample=fast sine.wav pitch_keycenter=67\n");
        synth->setCubicInterpolation(cubic);
        synth->noteOn(0, 60, 127);
        const auto out = render(*synth, 4096);
        // Key 60 is 7 semitones below the centre 67, which gives about 4004 Hz. The read position
        // advances about two thirds of a frame at a time, so it mostly falls between sample
        // frames, where interpolation matters.
        const double hz = 6000 * std::exp2(-7 / 12.0);
        double sum = 0;
        for (std::size_t i = 1; i < out.left.size(); ++i) {
            const double expected = 0.5 * std::sin(2 * M_PI * hz * double(i) / playRate);
            sum += (out.left[i] - expected) * (out.left[i] - expected);
        }
        error[cubic] = std::sqrt(sum / double(out.left.size()));
    }
    // A quarter of the error is 12 dB less. The second bound compares with the sine's own rms of
    // about 0.354, so -40 dB allows an error of about 0.0035.
    EXPECT_LT(error[1], error[0] / 4);
    EXPECT_LT(decibels(error[1] / (0.5 / std::sqrt(2.0))), -40);
}

}  // namespace
}  // namespace qarn::sfz
