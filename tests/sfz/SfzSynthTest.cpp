// The playing voice, checked analytically on instruments of libsndfile-written sines, ramps and
// constants: pitch, levels, envelope timing, stealing, events and the generators.
#include <gtest/gtest.h>

#include <complex>

#include "SfzTestSupport.h"
#include "platform/FFT.h"
#include "sfz/Synth.h"
#include "support/TempDir.h"

namespace qarn::sfz {
namespace {

using testing::decibels;
using testing::measuredFrequency;
using testing::render;
using testing::rms;
using testing::writeSound;

// Serves as the synths' output rate, as the rate of two recordings and as the number of frames in
// one second.
constexpr int rate = 48000;

// Every test gets its own folder with three recordings, and make builds a synth that finds them by
// name. Notes and controllers are only queued by their calls, so the tests render before they look
// at voices or levels.
class SfzSynth : public ::testing::Test {
protected:
    void SetUp() override {
        // A 440 Hz sine recorded at 44.1 kHz (so the rate ratio counts), a constant and a ramp.
        ASSERT_TRUE(writeSound(dir / "sine 440.wav", testing::sineFrames(440, 44100, 3.0), 1, 44100,
                               SF_FORMAT_WAV | SF_FORMAT_PCM_24));
        // With a constant of 1 each output value is the voice's gain itself, so levels and
        // envelopes can be read straight from the samples.
        ASSERT_TRUE(writeSound(dir / "one.wav", testing::constantFrames(1.0f, rate, 3.0), 1, rate));
        std::vector<float> ramp(rate);
        // The value tells the position: 0.5 stands at frame 24000.
        for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i) / float(ramp.size());
        ASSERT_TRUE(writeSound(dir / "ramp.wav", ramp, 1, rate));
    }

    // Sets the volume to 0 dB so that the instrument alone decides the level. A failed load is
    // reported with EXPECT because ASSERT cannot be used in a function that returns a value; the
    // synth is returned either way. virtual.sfz is never written and only names the folder.
    std::unique_ptr<Synth> make(const std::string& text, int voices = 64) {
        auto synth = std::make_unique<Synth>();
        synth->setSampleRate(rate);
        synth->setSamplesPerBlock(512);
        synth->setNumVoices(voices);
        synth->setVolume(0);
        EXPECT_TRUE(synth->loadString((dir / "virtual.sfz").string(), text)) << synth->loadReport().describe();
        return synth;
    }

    qarn::testing::TempDir dir;
};

TEST_F(SfzSynth, PitchFollowsKeyTuneTransposeAndTheRateRatio) {
    struct Case {
        const char* opcodes;
        int key;
        double hz;
    };
    // Key 72 lies 12 semitones above the centre and doubles 440 to 880 Hz. With pitch_keytrack=50
    // the same key counts as 6 semitones, which gives about 622 Hz.
    const Case cases[] = {
        {"pitch_keycenter=60", 60, 440},
        {"pitch_keycenter=60", 72, 880},
        {"pitch_keycenter=60", 48, 220},
        {"pitch_keycenter=60 tune=100", 60, 440 * std::exp2(1 / 12.0)},
        {"pitch_keycenter=60 transpose=-12", 60, 220},
        {"pitch_keycenter=60 pitch_keytrack=50", 72, 440 * std::exp2(0.5)},
        {"pitch_keycenter=60 pitch_keytrack=0", 67, 440},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes + std::string(" key ") + std::to_string(c.key));
        auto synth = make(std::string("<region> sample=sine 440.wav ") + c.opcodes + "\n");
        synth->noteOn(0, c.key, 127);
        const auto out = render(*synth, rate);
        // The ratio may be off by 0.1 percent, under 2 cents. Playing the 44.1 kHz recording
        // without the rate ratio would read about 479 Hz instead of 440 and fail.
        EXPECT_NEAR(measuredFrequency(out.left, rate, 100) / c.hz, 1.0, 0.001);
    }
}

TEST_F(SfzSynth, PitchWheelBendsByBendUpAndBendDown) {
    struct Case {
        const char* opcodes;
        int wheel;
        double semitones;
    };
    // The full bend is reached at 8191 upwards, so 4096 gives 2 * 4096 / 8191, just over one
    // semitone. With bend_down=-700 the wheel at its low end lowers the pitch by 7 semitones, to
    // about 294 Hz.
    const Case cases[] = {
        {"", 8191, 2},
        {"", -8192, -2},
        {"", 4096, 2 * 4096 / 8191.0},
        {"bend_up=1200 bend_down=-700", 8191, 12},
        {"bend_up=1200 bend_down=-700", -8191, -7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes + std::string(" wheel ") + std::to_string(c.wheel));
        auto synth = make(std::string("<region> sample=sine 440.wav pitch_keycenter=60 ") + c.opcodes + "\n");
        // Queued ahead of the note at the same frame, so the note starts already bent.
        synth->pitchWheel(0, c.wheel);
        synth->noteOn(0, 60, 127);
        const auto out = render(*synth, rate / 2);
        EXPECT_NEAR(measuredFrequency(out.left, rate, 100) / (440 * std::exp2(c.semitones / 12)), 1.0, 0.001);
    }
    // A bend reaches sounding voices at its frame.
    auto synth = make("<region> sample=sine 440.wav pitch_keycenter=60\n");
    synth->noteOn(0, 60, 127);
    auto before = render(*synth, rate / 4 - 12).left;
    synth->pitchWheel(100, 8191);
    const auto rest = render(*synth, rate / 4, 400).left;
    // The wheel moves 100 frames into the second rendering, so those frames still belong to the
    // unbent part. What follows should read two semitones higher, about 494 Hz.
    before.insert(before.end(), rest.begin(), rest.begin() + 100);
    const std::vector<float> after(rest.begin() + 100, rest.end());
    EXPECT_NEAR(measuredFrequency(before, rate) / 440, 1.0, 0.002);
    EXPECT_NEAR(measuredFrequency(after, rate) / (440 * std::exp2(2 / 12.0)), 1.0, 0.002);
}

TEST_F(SfzSynth, LevelsFollowVolumeAmplitudePanAndVelocity) {
    struct Case {
        const char* opcodes;
        int velocity;
        // A value of -999 stands for a silent channel, which has no finite level in decibels and
        // is tested against a small absolute limit instead.
        double leftDb, rightDb;
    };
    // The gain grows with the square of the velocity: 64 / 127 squared is about 0.254, or -11.9
    // dB.
    const double vel64 = decibels((64 / 127.0) * (64 / 127.0));
    // Pan turns an angle from 0 to 90 degrees, with the gains sqrt(2) times its cosine and sine,
    // so the centre gives 1 on both sides. pan=50 is 67.5 degrees: left about 0.54 and right about
    // 1.31. amp_veltrack=50 takes half of the velocity's loss, 1 - 0.5 * 0.746, which is about
    // 0.63.
    const Case cases[] = {
        {"", 127, 0, 0},
        {"volume=-6", 127, -6, -6},
        {"volume=4.5", 127, 4.5, 4.5},
        {"amplitude=50", 127, decibels(0.5), decibels(0.5)},
        {"", 64, vel64, vel64},  // amp_veltrack 100 is the default
        {"amp_veltrack=0", 1, 0, 0},
        {"amp_veltrack=50", 64, decibels(1 - 0.5 * (1 - std::pow(64 / 127.0, 2))), 0},
        {"pan=100", 127, -999, decibels(std::sqrt(2.0))},
        {"pan=-100", 127, decibels(std::sqrt(2.0)), -999},
        {"pan=50", 127, decibels(std::sqrt(2.0) * std::cos(0.375 * M_PI)),
         decibels(std::sqrt(2.0) * std::sin(0.375 * M_PI))},
        {"", 255, 0, 0},  // velocity above 127 counts as 127
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.opcodes + std::string(" velocity ") + std::to_string(c.velocity));
        auto synth = make(std::string("<region> sample=one.wav ") + c.opcodes + "\n");
        synth->noteOn(0, 60, c.velocity);
        const auto out = render(*synth, 4800);
        // Measures from frame 1000, so the start of the note does not enter the level.
        const double left = rms(out.left, 1000, 4800), right = rms(out.right, 1000, 4800);
        if (c.leftDb < -900) {
            EXPECT_LT(left, 1e-6);
        } else {
            EXPECT_NEAR(decibels(left), c.leftDb, 0.01);
        }
        // amp_veltrack=50's right-hand value is checked through the left one.
        if (c.rightDb < -900) {
            EXPECT_LT(right, 1e-6);
        } else if (std::string(c.opcodes) != "amp_veltrack=50") {
            EXPECT_NEAR(decibels(right), c.rightDb, 0.01);
        }
    }
    // The engine's volume applies on top.
    auto synth = make("<region> sample=one.wav\n");
    // Replaces the 0 dB that make has set, after the instrument was loaded.
    synth->setVolume(-12);
    synth->noteOn(0, 60, 127);
    EXPECT_NEAR(decibels(rms(render(*synth, 4800).left, 1000, 4800)), -12, 0.01);
}

TEST_F(SfzSynth, EnvelopeStagesKeepTheirTimes) {
    auto synth = make(
        "<region> sample=one.wav ampeg_delay=0.1 ampeg_attack=0.5 ampeg_hold=0.2 ampeg_decay=0.3 "
        "ampeg_sustain=50 ampeg_release=0.25\n");
    synth->noteOn(0, 60, 127);
    const auto out = render(*synth, std::size_t(rate * 1.5));
    // Reads the last frame before the given time, so a stage is judged by where it ends and not by
    // the first frame of the next. The time must be at least one frame, or the index would wrap
    // around.
    const auto at = [&](double seconds) { return out.left[std::size_t(seconds * rate) - 1]; };
    EXPECT_EQ(at(0.05), 0.0f);
    EXPECT_NEAR(at(0.1 + 0.25), 0.5, 0.001);  // halfway up the linear attack
    EXPECT_NEAR(at(0.6), 1.0, 1e-4);          // the attack of 0.5 s reaches full level at 0.5 s
    EXPECT_LT(at(0.6 - 0.01), 0.99);
    EXPECT_NEAR(at(0.8), 1.0, 1e-4);   // hold
    EXPECT_NEAR(at(1.1), 0.5, 0.001);  // decay lands on the sustain level
    EXPECT_NEAR(at(1.4), 0.5, 1e-4);
    EXPECT_EQ(synth->activeVoices(), 1);

    // The release ends the voice after its time, not before.
    synth->noteOff(0, 60, 0);
    // Stops 0.01 s short of the release time, so the voice must still count as active.
    const auto released = render(*synth, std::size_t(rate * 0.24));
    EXPECT_EQ(synth->activeVoices(), 1);
    // The limit is 2 percent of the sustain level. A straight line down would still stand at 4
    // percent here, so the release has to fall faster than that.
    EXPECT_LT(released.left.back(), 0.5f * 0.02f);
    // Brings the total to 0.26 s, just past the release of 0.25 s.
    render(*synth, std::size_t(rate * 0.02));
    EXPECT_EQ(synth->activeVoices(), 0);
}

TEST_F(SfzSynth, EventsAreSampleAccurateAndKeepTheirArrivalOrder) {
    auto synth = make("<region> sample=one.wav ampeg_release=0.5\n");
    synth->noteOn(100, 60, 127);
    const auto out = render(*synth, 512);
    // The frame before the event must be exactly silent, and the event's own frame already at full
    // level.
    EXPECT_EQ(out.left[99], 0.0f);
    EXPECT_NEAR(out.left[100], 1.0, 1e-6);

    // Off then on at one delay leaves the note held; on then off releases it.
    auto held = make("<region> sample=one.wav ampeg_release=0.01\n");
    held->noteOn(0, 60, 127);
    held->noteOff(10, 60, 0);
    held->noteOn(10, 60, 127);
    // Ten times the release, so the first voice is gone and the one that counts is the note struck
    // again at frame 10.
    render(*held, rate / 10);
    EXPECT_EQ(held->activeVoices(), 1);
    auto gone = make("<region> sample=one.wav ampeg_release=0.01\n");
    gone->noteOn(20, 60, 127);  // queued out of order: still sent before the note-off at 30
    gone->noteOff(30, 60, 0);
    // Queued last but due first, at frame 10. Both notes must have started by the time their
    // note-offs arrive at frame 30, otherwise a voice would be left.
    gone->noteOn(10, 62, 127);
    gone->noteOff(30, 62, 0);
    render(*gone, rate / 10);
    EXPECT_EQ(gone->activeVoices(), 0);
}

TEST_F(SfzSynth, NotesStartOnlyInsideTheirKeyAndVelocityRanges) {
    auto synth = make(
        "<region> sample=one.wav lokey=60 hikey=64 lovel=1 hivel=63 volume=-6\n"
        "<region> sample=one.wav lokey=60 hikey=64 lovel=64 hivel=127\n"
        "<region> sample=one.wav key=70 hikey=-1\n");
    // The expected count is for this one note alone. The 70/100 case checks that hikey=-1 keeps a
    // region from starting even though key=70 set its range before.
    struct Case {
        int key, velocity, voices;
    };
    for (const Case c : {Case{60, 10, 1}, Case{64, 127, 1}, Case{65, 100, 0}, Case{70, 100, 0}, Case{62, 0, 0}}) {
        SCOPED_TRACE(std::to_string(c.key) + "/" + std::to_string(c.velocity));
        // Releases what the previous case started, and a tenth of a second lets it fade out. Left
        // sounding, those voices would add to the count below.
        synth->cc(0, 123, 0);
        render(*synth, rate / 10);
        synth->noteOn(0, c.key, c.velocity);
        render(*synth, 64);
        EXPECT_EQ(synth->activeVoices(), c.voices);
    }
}

// The levels 0.1, 0.2, 0.4 and 0.8 give a different sum for each pair, so the last frame tells
// which two voices remain. The release of 20 s keeps a released voice from dying by itself during
// the test.
TEST_F(SfzSynth, StealingTakesTheOldestReleasingVoiceThenTheOldest) {
    // Each key's level tells which voices still sound.
    auto synth = make(
        "<region> sample=one.wav key=60 amplitude=10 ampeg_release=20\n"
        "<region> sample=one.wav key=62 amplitude=20 ampeg_release=20\n"
        "<region> sample=one.wav key=64 amplitude=40 ampeg_release=20\n"
        "<region> sample=one.wav key=65 amplitude=80 ampeg_release=20\n",
        2);
    synth->noteOn(0, 60, 127);
    synth->noteOn(0, 62, 127);
    render(*synth, 512);
    synth->noteOff(0, 60, 0);
    synth->noteOn(0, 64, 127);  // steals 60, releasing though older voices... the only older one
    // The rendering must last longer than the fade of the stolen voice, or its rest would be part
    // of the sum. 62 and 64 remain: 0.2 + 0.4 = 0.6.
    auto out = render(*synth, 1024);
    EXPECT_EQ(synth->activeVoices(), 2);
    EXPECT_NEAR(out.left.back(), 0.6, 0.002);
    synth->noteOff(0, 64, 0);
    synth->noteOn(0, 65, 127);  // 64 is releasing: it goes although 62 is older
    out = render(*synth, 1024);
    // 62 and 65 remain: 0.2 + 0.8. Had age alone decided, 64 and 65 would give 1.2.
    EXPECT_NEAR(out.left.back(), 1.0, 0.002);
    synth->noteOn(0, 60, 127);  // none releasing: the oldest (62) goes
    out = render(*synth, 1024);
    // 65 and the new 60 remain: 0.8 + 0.1.
    EXPECT_NEAR(out.left.back(), 0.9, 0.002);
    EXPECT_EQ(synth->activeVoices(), 2);
}

TEST_F(SfzSynth, StealingFadesWithoutAClick) {
    auto synth = make("<region> sample=sine 440.wav pitch_keycenter=60\n", 1);
    std::vector<float> left, right;
    float largestStep = 0;
    // Carried over from one rendering to the next, so a jump at the border between two of them is
    // caught as well.
    float previous = 0;
    // Notes every 250 frames: each steals the one before at some point of its wave.
    for (int n = 0; n < 40; ++n) {
        // The start moves through 0, 30 and on to 180 frames and the key through 60 to 64, so the
        // voice before is cut at varied points of its wave.
        synth->noteOn(n % 7 * 30, 60 + n % 5, 127);
        const auto out = render(*synth, 480);
        for (float x : out.left) {
            largestStep = std::max(largestStep, std::abs(x - previous));
            previous = x;
        }
        EXPECT_LE(synth->activeVoices(), 1);
    }
    // While one voice fades and the next starts, the step is at most the steepest either sine
    // moves per frame, plus the fade's own step; a cut would jump by up to the amplitude, 0.5.
    const double sineStep = 0.5 * 2 * M_PI * 440 * std::exp2(4 / 12.0) / rate;
    // The most a full amplitude of 0.5 can drop in one frame when the fade is spread evenly over
    // its whole length.
    const double fadeStep = 0.5 / (Synth::stealFadeSeconds * rate);
    EXPECT_LT(largestStep, 2 * sineStep + fadeStep);
    // A 440 Hz sine of this amplitude moves about 0.029 per frame at its steepest, so a smaller
    // maximum would mean that nothing had played.
    EXPECT_GT(largestStep, 0.01f);
}

TEST_F(SfzSynth, ControllerAllNotesOffReleasesEveryVoice) {
    auto synth = make("<region> sample=one.wav ampeg_release=0.01\n");
    for (int key = 50; key < 60; ++key) synth->noteOn(0, key, 100);
    render(*synth, 64);
    EXPECT_EQ(synth->activeVoices(), 10);
    synth->cc(0, 7, 0);  // no implicit volume controller
    auto out = render(*synth, 64);
    // Velocity 100 gives each voice about 0.62, so ten add up to about 6.2. Had controller 7
    // turned the volume down, the sum would be near 0.
    EXPECT_GT(out.left.back(), 1.0f);
    synth->cc(0, 123, 0);
    // 0.02 s is twice the release, enough for all ten voices to end.
    render(*synth, rate / 50);
    EXPECT_EQ(synth->activeVoices(), 0);
}

TEST_F(SfzSynth, SampleVoicesEndWithTheirSample) {
    auto synth = make("<region> sample=ramp.wav\n");
    synth->noteOn(0, 60, 127);
    // Renders 512 frames beyond the one-second recording. No note-off is sent, so the end of the
    // sample alone has to free the voice.
    const auto out = render(*synth, rate + 512);
    EXPECT_NEAR(out.left[rate / 2], 0.5, 1e-4);
    EXPECT_EQ(out.left[rate + 10], 0.0f);
    EXPECT_EQ(synth->activeVoices(), 0);
}

TEST_F(SfzSynth, MissingSamplesAreSkippedAndCounted) {
    auto synth = std::make_unique<Synth>();
    synth->setSampleRate(rate);
    // Included files name samples from the instrument's folder, as the engine reads the whole text.
    testing::writeText(dir / "inst/part.sfz", "<region> sample=sine 440.wav key=61\n");
    // Of four regions two can play: ONE.WAV is found ignoring case, and the included part names a
    // file that lies beside inst.sfz and not in its own folder.
    ASSERT_TRUE(synth->loadString((dir / "inst.sfz").string(),
                                  "<region> sample=gone.wav key=60\n<region> sample=ONE.WAV key=62\n"
                                  "#include \"inst/part.sfz\"\n<region> sample=also gone.wav\n"));
    const auto& report = synth->loadReport();
    EXPECT_EQ(report.regions, 2u);
    EXPECT_EQ(report.missingSamples, 2u);
    // The names come in the order of the text, which the description repeats.
    EXPECT_EQ(report.missingSampleNames, (std::vector<std::string>{"gone.wav", "also gone.wav"}));
    EXPECT_NE(report.describe().find("missingSamples=2 (gone.wav, also gone.wav)"), std::string::npos);
    for (int key : {60, 61, 62}) synth->noteOn(0, key, 100);
    render(*synth, 64);
    // Three notes but two voices, as the region for key 60 was dropped with its sample.
    EXPECT_EQ(synth->activeVoices(), 2);

    // Nothing to play, nothing to read: the load fails.
    EXPECT_FALSE(synth->loadString((dir / "x.sfz").string(), "<region> sample=gone.wav\n"));
    // Both a file that cannot be read and, in the next line, a relative sample name under a path
    // that is no folder on disk must make the load fail.
    EXPECT_FALSE(synth->loadFile(dir / "absent.sfz"));
    EXPECT_FALSE(synth->loadString("gm-osc://gm-0", "<region> sample=relative.wav\n"));
}

TEST_F(SfzSynth, SampleNamesHoldingANulAreMissingAndEscapedSlashesAreSeparators) {
    struct Case {
        std::string text;
        std::size_t missing;
    };
    // The lengths are given because a plain literal would end at the first NUL: 1 + 23 + 1 + 1 =
    // 26 characters, and 23 + 1 + 8 = 32.
    const std::vector<Case> cases = {
        {std::string("\0<region> sample=one.wav\0\n", 26), 1},
        {std::string("<region> sample=one.wav\0 key=60\n", 32), 1},
        // What a rewrite writes for ".//one.wav": a backslash, not a comment.
        {"<region> sample=.\\/one.wav key=60\n", 0},
        {"<region> sample=one.wav key=60\n", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto synth = std::make_unique<Synth>();
        synth->setSampleRate(rate);
        // The added region can be played in every case. Without it, a case whose only sample is
        // missing would fail to load and leave no report to compare.
        ASSERT_TRUE(synth->loadString((dir / "inst.sfz").string(), c.text + "<region> sample=ONE.WAV key=70\n"));
        EXPECT_EQ(synth->loadReport().missingSamples, c.missing);
        EXPECT_EQ(synth->loadReport().regions, 2u - c.missing);
    }
}

TEST_F(SfzSynth, GeneratorsPlayAtTheirPitchWithoutAliasing) {
    for (const char* wave : {"*sine", "*saw", "*triangle", "*square"}) {
        SCOPED_TRACE(wave);
        auto synth = std::make_unique<Synth>();
        synth->setSampleRate(rate);
        // The instrument's path is no folder, which is enough as generators need no file.
        ASSERT_TRUE(synth->loadString("gm-osc://gm-0", std::string("<region> sample=") + wave + " oscillator=on\n"));
        synth->noteOn(0, 69, 127);
        const auto out = render(*synth, rate / 2);
        EXPECT_NEAR(measuredFrequency(out.left, rate, 10) / 440, 1.0, 0.001);
    }

    // A saw at key 96: everything but its harmonics lies 70 dB down.
    auto synth = std::make_unique<Synth>();
    synth->setSampleRate(rate);
    ASSERT_TRUE(synth->loadString("gm-osc://gm-0", "<region> sample=*saw\n"));
    synth->noteOn(0, 96, 127);
    // Makes each bin 48000 / 16384, about 2.93 Hz wide.
    constexpr std::size_t n = 16384;
    auto out = render(*synth, n);
    std::vector<float> windowed(n), real(n / 2), imag(n / 2);
    // Blackman-Harris: its side lobes lie 92 dB down, below what is measured.
    for (std::size_t i = 0; i < n; ++i) {
        const double x = 2 * M_PI * double(i) / n;
        windowed[i] = out.left[i] *
                      float(0.35875 - 0.48829 * std::cos(x) + 0.14128 * std::cos(2 * x) - 0.01168 * std::cos(3 * x));
    }
    auto fft = FFT::make(n);
    ASSERT_TRUE(fft);
    fft->forward(windowed.data(), real.data(), imag.data());
    // Key 96 lies 27 semitones above 440 Hz, about 2093 Hz. Its 12th harmonic, 25116 Hz, is above
    // half the rate and would fold back to 22884 Hz, 139 Hz from the 11th, where the search below
    // can tell it apart.
    const double f0 = 440 * std::exp2(27 / 12.0);
    double fundamental = 0, worstOther = 0;
    for (std::size_t bin = 1; bin < n / 2; ++bin) {
        const double magnitude = std::abs(std::complex<double>(real[bin], imag[bin]));
        const double hz = double(bin) * rate / n;
        const double harmonic = hz / f0;
        // Bins within six of a harmonic, about 17.6 Hz, are left out because the window widens
        // each peak. Those next to 0 Hz round to harmonic 0 and are skipped too.
        if (std::abs(harmonic - std::round(harmonic)) * f0 < 6.0 * rate / n) {
            if (std::round(harmonic) == 1) fundamental = std::max(fundamental, magnitude);
            continue;
        }
        worstOther = std::max(worstOther, magnitude);
    }
    // As a ratio of two bins the result does not depend on how the transform or the window scales
    // its values.
    EXPECT_LT(decibels(worstOther / fundamental), -70);
}

TEST_F(SfzSynth, NoiseAndSilenceGenerators) {
    auto synth = std::make_unique<Synth>();
    synth->setSampleRate(rate);
    ASSERT_TRUE(
        synth->loadString("gm-osc://kit-0", "<region> sample=*noise key=40\n<region> sample=*silence key=41\n"));
    synth->noteOn(0, 40, 127);
    auto out = render(*synth, rate / 10);
    // Noise spread evenly between -1 and 1 has an rms of 1 / sqrt(3), about 0.577.
    EXPECT_NEAR(rms(out.left, 0, out.left.size()), 1 / std::sqrt(3.0), 0.02);
    synth->noteOff(0, 40, 0);
    // The noise must have died away first, since the next checks expect exact silence and a single
    // voice.
    render(*synth, rate / 10);
    synth->noteOn(0, 41, 127);
    out = render(*synth, rate / 10);
    EXPECT_EQ(rms(out.left, 0, out.left.size()), 0.0);
    // The silent generator still occupies a voice, so silence in the output does not mean that the
    // note has ended.
    EXPECT_EQ(synth->activeVoices(), 1);
}

}  // namespace
}  // namespace qarn::sfz
