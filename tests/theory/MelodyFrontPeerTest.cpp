// Hummed takes at 44.1 kHz made by sox (and, for pitch that moves, by the test itself), transcribed
// end to end; aubio's note and onset tools on the same files as an independent peer.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/PitchSignalPeer.h"
#include "support/PythonPeer.h"
#include "support/TempDir.h"
#include "theory/HumPitchTracker.h"
#include "theory/HumSegmenter.h"
#include "theory/MelodyFront.h"
#include "theory/OnsetRefiner.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
constexpr double takeRate = 44100;

// A piece of a take: a sine of `hz` (0: digital silence) at `amplitude` for `seconds`, rising
// linearly over its first `fadeIn` seconds.
struct Piece {
    double seconds, hz, amplitude, fadeIn = 0;
};

class MelodyTake : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder_ = new testing::TempDir(); }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    static fs::path program(const std::string& name, const std::string& package) {
        const fs::path path = fs::path("/usr/bin") / name;
        if (!fs::exists(path)) throw std::runtime_error(name + " not found; scripts/install-deps installs " + package);
        return path;
    }

    static void sox(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), program("sox", "sox").string());
        if (testing::runProgram(arguments) != 0) throw std::runtime_error("sox failed");
    }

    // `name`.wav (32-bit float) made by sox from the pieces, and its samples.
    static std::vector<float> take(const std::string& name, const std::vector<Piece>& pieces) {
        std::vector<std::string> parts;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            const std::string part = (folder_->path() / (name + "-" + std::to_string(i) + ".wav")).string();
            std::vector<std::string> args{"-n", "-r", "44100", "-c", "1", "-b", "32", "-e", "floating-point", part};
            if (pieces[i].hz > 0) {
                for (const std::string& a :
                     {std::string("synth"), std::to_string(pieces[i].seconds), std::string("sine"),
                      std::to_string(pieces[i].hz), std::string("vol"), std::to_string(pieces[i].amplitude)})
                    args.push_back(a);
                if (pieces[i].fadeIn > 0)
                    for (const std::string& a :
                         {std::string("fade"), std::string("t"), std::to_string(pieces[i].fadeIn)})
                        args.push_back(a);
            } else {
                for (const std::string& a : {std::string("trim"), std::string("0"), std::to_string(pieces[i].seconds)})
                    args.push_back(a);
            }
            sox(args);
            parts.push_back(part);
        }
        parts.push_back(wav(name).string());
        sox(parts);
        const fs::path raw = folder_->path() / (name + ".f32");
        sox({wav(name).string(), "-t", "raw", "-e", "floating-point", "-b", "32", raw.string()});
        return testing::readFloats(raw);
    }

    // A take written by the test (for pitch that moves), saved for the peers as well.
    static std::vector<float> written(const std::string& name, const std::vector<float>& samples) {
        const fs::path raw = folder_->path() / (name + ".f32");
        testing::writeFloats(raw, samples);
        sox({"-t", "raw", "-r", "44100", "-c", "1", "-e", "floating-point", "-b", "32", raw.string(),
             wav(name).string()});
        return samples;
    }

    static fs::path wav(const std::string& name) { return folder_->path() / (name + ".wav"); }

    // The numbers an aubio tool prints for a take, one line each.
    static std::vector<std::vector<double>> aubio(const std::string& tool, const std::string& name) {
        const fs::path out = folder_->path() / (name + "." + tool + ".txt");
        const std::string command = program(tool, "aubio-tools").string() + " -i '" + wav(name).string() + "' > '" +
                                    out.string() + "'";
        if (testing::runProgram({"/bin/sh", "-c", command}, true) != 0) throw std::runtime_error(tool + " failed");
        std::ifstream in(out);
        std::vector<std::vector<double>> lines;
        for (std::string line; std::getline(in, line);) {
            std::istringstream fields(line);
            std::vector<double> values;
            for (double v; fields >> v;) values.push_back(v);
            if (!values.empty()) lines.push_back(values);
        }
        return lines;
    }

    static std::vector<OnsetRefiner::RefinedOnset> onsetsOf(const std::vector<float>& samples,
                                                            const HumAnalysisConfig& config = {}) {
        const auto frames = HumPitchTracker::frames(samples, takeRate, config);
        return OnsetRefiner::refine(HumSegmenter::segments(frames, config), samples, takeRate, config);
    }

    static std::vector<HumNoteSegment> segmentsOf(const std::vector<float>& samples) {
        const HumAnalysisConfig config;
        return HumSegmenter::segments(HumPitchTracker::frames(samples, takeRate, config), config);
    }

    // A sine whose pitch follows `midiAt(t)`, after `leadIn` seconds of digital silence.
    template <class F> static std::vector<float> moving(double leadIn, double seconds, F midiAt) {
        std::vector<float> out(static_cast<std::size_t>((leadIn + seconds + 0.1) * takeRate), 0.0f);
        double phase = 0;
        const auto first = static_cast<std::size_t>(leadIn * takeRate);
        for (std::size_t i = first; i < first + static_cast<std::size_t>(seconds * takeRate); ++i) {
            const double t = double(i - first) / takeRate;
            phase += 2 * std::numbers::pi * 440 * std::pow(2.0, (midiAt(t) - 69) / 12) / takeRate;
            out[i] = 0.5f * float(std::sin(phase));
        }
        return out;
    }

    static testing::TempDir* folder_;
};

testing::TempDir* MelodyTake::folder_ = nullptr;

// 0.5 s of silence, then A3, C4, E4 and G4 for 0.4 s each with 0.1 s gaps.
const std::vector<Piece> melodyPieces{{0.5, 0, 0},          {0.4, 220, 0.5},      {0.1, 0, 0},
                                      {0.4, 261.6256, 0.5}, {0.1, 0, 0},          {0.4, 329.6276, 0.5},
                                      {0.1, 0, 0},          {0.4, 391.9954, 0.5}, {0.1, 0, 0}};
const double toneStarts[] = {0.5, 1.0, 1.5, 2.0};

TEST_F(MelodyTake, FourTonesOnTheGrid) {
    const auto samples = take("melody", melodyPieces);
    const HumAnalysisConfig config;
    for (const GridPolicy policy : {GridPolicy::strictEighth, GridPolicy::strictSixteenth, GridPolicy::natural}) {
        const auto t = MelodyFront::transcribe(samples, takeRate, 120, 4, policy, config);
        ASSERT_EQ(t.noteCount(), 4) << int(policy);
        const uint8_t pitches[] = {57, 60, 64, 67};
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_EQ(t.notes[i].startTick, 480 * (i + 1)) << int(policy) << " note " << i;
            EXPECT_EQ(t.notes[i].note, pitches[i]) << int(policy) << " note " << i;
            EXPECT_NEAR(double(t.notes[i].durationTicks), 384, 8) << int(policy) << " note " << i;
            EXPECT_EQ(t.notes[i].velocity, 80);
        }
        ASSERT_EQ(t.segments.size(), 4u);
        EXPECT_EQ(t.durationSec, t.segments.back().endSec);
        EXPECT_EQ(t.minNote(), 57);
        EXPECT_EQ(t.maxNote(), 67);
        EXPECT_GT(t.voicedFrames, t.totalFrames / 2);
        EXPECT_NEAR(t.maxFrameRms, 0.5 / std::sqrt(2.0), 0.01);
        EXPECT_NEAR(t.rmsGrowth, 1, 0.05);
    }
    // Each onset: the tone's start, plus the 5 ms window's rise to 70 % (about 2.5 ms), less the
    // 10 ms latency compensation.
    const auto onsets = onsetsOf(samples);
    ASSERT_EQ(onsets.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_NEAR(onsets[i].timeSec, toneStarts[i] + 0.0025 - 0.01, 0.003) << i;
        EXPECT_FALSE(onsets[i].isReAttack);
    }
}

TEST_F(MelodyTake, AubioHearsTheSameNotesAndOnsets) {
    const auto samples = take("melody-peer", melodyPieces);
    const auto t = MelodyFront::transcribe(samples, takeRate, 120, 4, GridPolicy::strictEighth, HumAnalysisConfig());
    std::vector<double> theirPitches;
    for (const auto& line : aubio("aubionotes", "melody-peer"))
        if (line.size() == 3) theirPitches.push_back(line[0]);
    ASSERT_EQ(theirPitches.size(), t.notes.size());
    for (std::size_t i = 0; i < theirPitches.size(); ++i) EXPECT_EQ(theirPitches[i], t.notes[i].note) << i;

    const auto ours = onsetsOf(samples);
    const auto theirs = aubio("aubioonset", "melody-peer");
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) EXPECT_NEAR(theirs[i][0], ours[i].timeSec, 0.010) << i;
}

TEST_F(MelodyTake, GapsSplitOnlyWhenLongEnough) {
    struct Case {
        double gap;
        std::size_t segments;
    };
    for (const Case c : {Case{0.04, 1}, Case{0.1, 2}}) {
        const std::string name = "gap-" + std::to_string(int(c.gap * 1000));
        const auto samples = take(name, {{0.3, 0, 0}, {0.4, 220, 0.5}, {c.gap, 0, 0}, {0.4, 220, 0.5}, {0.1, 0, 0}});
        EXPECT_EQ(segmentsOf(samples).size(), c.segments) << c.gap;
    }
}

TEST_F(MelodyTake, ReAttackOnOnePitch) {
    // Two 300 ms notes of one pitch joined by a 120 ms dip to a third of the level; the first
    // rises over 10 ms, as a hummed onset does.
    const auto samples = take("reattack",
                              {{0.5, 0, 0}, {0.3, 220, 0.5, 0.01}, {0.12, 220, 0.5 / 3}, {0.3, 220, 0.5}, {0.1, 0, 0}});
    ASSERT_EQ(segmentsOf(samples).size(), 1u);
    const auto onsets = onsetsOf(samples);
    ASSERT_EQ(onsets.size(), 2u);
    EXPECT_FALSE(onsets[0].isReAttack);
    // The 5 ms level reaches 70 % of the plateau about 10 ms after the fade begins.
    EXPECT_NEAR(onsets[0].timeSec, 0.4998, 0.003);
    EXPECT_TRUE(onsets[1].isReAttack);
    // The rise past twice the dip's level comes a few milliseconds after the dip ends at 0.92 s.
    EXPECT_NEAR(onsets[1].timeSec, 0.9139, 0.003);

    const auto t = MelodyFront::transcribe(samples, takeRate, 120, 4, GridPolicy::strictEighth, HumAnalysisConfig());
    ASSERT_EQ(t.noteCount(), 2);
    EXPECT_EQ(t.notes[0].note, t.notes[1].note);
}

TEST_F(MelodyTake, CrescendoGrows) {
    // Levels 1, 2, 3 and 4: the last third of the voiced frames (tone 4 and a third of tone 3)
    // over the first (tone 1 and a third of tone 2) is about (4 + 1) / (1 + 2 / 3) = 3.
    const auto samples = take("crescendo", {{0.3, 0, 0},
                                            {0.4, 220, 0.1},
                                            {0.1, 0, 0},
                                            {0.4, 247, 0.2},
                                            {0.1, 0, 0},
                                            {0.4, 262, 0.3},
                                            {0.1, 0, 0},
                                            {0.4, 294, 0.4},
                                            {0.1, 0, 0}});
    const auto t = MelodyFront::transcribe(samples, takeRate, 120, 4, GridPolicy::strictEighth, HumAnalysisConfig());
    EXPECT_EQ(t.noteCount(), 4);
    EXPECT_GT(t.rmsGrowth, 2.5f);
    EXPECT_LT(t.rmsGrowth, 3.5f);
}

TEST_F(MelodyTake, VibratoStaysOneNote) {
    // ±30 cents at 5.5 Hz around A3.
    const auto samples = written(
        "vibrato", moving(0.3, 1.5, [](double t) { return 57 + 0.3 * std::sin(2 * std::numbers::pi * 5.5 * t); }));
    const auto t = MelodyFront::transcribe(samples, takeRate, 120, 4, GridPolicy::strictEighth, HumAnalysisConfig());
    ASSERT_EQ(t.segments.size(), 1u);
    ASSERT_EQ(t.noteCount(), 1);
    EXPECT_EQ(t.notes[0].note, 57);
}

TEST_F(MelodyTake, GlideRisesStepByStep) {
    // An octave up over two seconds, evenly in pitch.
    const auto samples = written("glide", moving(0.3, 2.0, [](double t) { return 57 + 6 * t; }));
    const auto t = MelodyFront::transcribe(samples, takeRate, 120, 4, GridPolicy::natural, HumAnalysisConfig());
    ASSERT_GE(t.segments.size(), 6u);
    for (std::size_t i = 1; i < t.segments.size(); ++i) {
        EXPECT_GT(t.segments[i].midi, t.segments[i - 1].midi) << i;
        EXPECT_GT(t.segments[i].startSec, t.segments[i - 1].endSec) << i;
    }
    ASSERT_FALSE(t.notes.empty());
    for (std::size_t i = 1; i < t.notes.size(); ++i) EXPECT_GE(t.notes[i].note, t.notes[i - 1].note) << i;
}

}  // namespace
}  // namespace qarn
