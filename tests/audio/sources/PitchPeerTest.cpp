// Pitch shifting and the tuning report measured against numpy: signals of known pitch in, numpy's
// own pitch measure of what comes out.
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "audio/sources/PitchAnalyzer.h"
#include "audio/sources/PitchPSOLA.h"
#include "audio/sources/PitchTuningService.h"
#include "support/PitchSignalPeer.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::PitchSignalPeer;
constexpr double rate = PitchSignalPeer::rate;

// Signed distance between two pitches: 1200 cents to the octave, 100 to the semitone, negative
// when hz is below the reference. Both values must be positive.
double cents(double hz, double reference) { return 1200 * std::log2(hz / reference); }

TEST(PitchPeer, PulseTrainUpAnOctaveMeasuresDoubleAndKeepsItsLength) {
    testing::TempDir dir;
    const PitchSignalPeer& peer = PitchSignalPeer::shared();
    const std::vector<float> pulses = peer.pulseTrain(dir.path(), 200, 1.0);
    // The measuring side is checked on the untouched signal first, so that a later miss points to
    // the shift and not to the input.
    ASSERT_NEAR(peer.measure(pulses, dir.path()), 200, 0.5);

    const auto analysis = PitchAnalyzer::analyze(pulses, rate, PitchAnalyzer::editorConfig);
    ASSERT_EQ(analysis.notes.size(), 1u);
    const TunedNote& note = analysis.notes[0];
    // The plan spans the whole signal. With straighten at 0 the centre cancels out of the target,
    // so the shifts below depend only on the transposition.
    const auto plan = PitchPSOLA::plan({0, int64_t(pulses.size())}, analysis.frames, rate, note.centerMidi);
    const auto shifted = PitchPSOLA::render(plan, pulses, PitchPSOLA::Overlay(12, 0, {}));
    EXPECT_EQ(shifted.size(), pulses.size());
    // 10 cents at 400 Hz is about 2.3 Hz.
    EXPECT_LT(std::fabs(cents(peer.measure(shifted, dir.path()), 400)), 10);

    const auto down = PitchPSOLA::render(plan, pulses, PitchPSOLA::Overlay(-5, 0, {}));
    // Five semitones down from 200 Hz is about 149.8 Hz.
    EXPECT_LT(std::fabs(cents(peer.measure(down, dir.path()), 200 * std::pow(2.0, -5.0 / 12))), 10);
}

TEST(PitchPeer, StraightenOneFlattensVibratoOntoTheCentre) {
    testing::TempDir dir;
    const PitchSignalPeer& peer = PitchSignalPeer::shared();
    // This has to come before the read below, which expects vibrato.f32 in the directory.
    peer.makeSignals(dir.path());
    const std::vector<float> voice = testing::readFloats(dir.path() / "vibrato.f32");
    const auto analysis = PitchAnalyzer::analyze(voice, rate, PitchAnalyzer::editorConfig);
    ASSERT_EQ(analysis.notes.size(), 1u);
    const double centre = analysis.notes[0].centerMidi;
    // 300 Hz is about 62.37, and the tolerance is 15 cents: the centre must sit in the middle of
    // the vibrato, not at one of its extremes.
    EXPECT_NEAR(centre, 69 + 12 * std::log2(300.0 / 440), 0.15);

    const auto plan = PitchPSOLA::plan({0, int64_t(voice.size())}, analysis.frames, rate, centre);
    // Straighten 1 removes the source's own movement, leaving the centre as the target throughout.
    const auto flat = PitchPSOLA::render(plan, voice, PitchPSOLA::Overlay(0, 1, {}));
    ASSERT_EQ(flat.size(), voice.size());

    // Spread of numpy's pitch track inside the note, before and after.
    auto spread = [&](const std::vector<float>& x, double& meanMidi) {
        const std::vector<double> track = peer.track(x, dir.path());
        std::vector<double> midis;
        // Leave out the ends, where the note starts and stops.
        for (std::size_t i = 10; i + 10 < track.size(); ++i)
            if (track[i] > 0) midis.push_back(69 + 12 * std::log2(track[i] / 440));
        double sum = 0, squares = 0;
        for (double m : midis) sum += m;
        meanMidi = sum / double(midis.size());
        for (double m : midis) squares += (m - meanMidi) * (m - meanMidi);
        // The result is a standard deviation in cents, with the mean handed back through meanMidi.
        // If no pitched entry is left, both are NaN and the comparisons below fail.
        return 100 * std::sqrt(squares / double(midis.size()));
    };
    double before = 0, after = 0;
    const double spreadBefore = spread(voice, before);
    const double spreadAfter = spread(flat, after);
    // A sine swing of ±50 cents has a standard deviation of 50 / √2, about 35. This confirms that
    // there was vibrato to remove.
    EXPECT_GT(spreadBefore, 30);  // ±50 cents of vibrato
    EXPECT_LT(spreadAfter, 10);
    // The mean is in semitones, hence the factor of 100. A flat result at the wrong pitch would
    // pass the spread check but not this one.
    EXPECT_LT(std::fabs(after - centre) * 100, 10);
}

TEST(PitchPeer, TuningReportFindsTheFlatNotes) {
    testing::TempDir dir;
    const nlohmann::json signals = PitchSignalPeer::shared().makeSignals(dir.path());
    const std::vector<float> voice = testing::readFloats(dir.path() / "sung-flat.f32");
    const auto analysis = PitchAnalyzer::analyze(voice, rate, PitchAnalyzer::editorConfig);
    // The loop below relies on the positions of the notes, so a missed or split note must stop the
    // test here.
    ASSERT_EQ(analysis.notes.size(), 5u);

    const auto deviations = PitchTuningService::deviations(analysis.notes, analysis.frames, 0, true);
    ASSERT_EQ(deviations.size(), 5u);
    for (std::size_t i = 0; i < deviations.size(); ++i) {
        const bool flat = i == 1 || i == 3;  // sung 40 cents flat
        EXPECT_EQ(deviations[i].needsCorrection(), flat) << i << ": " << deviations[i].deviationCents;
        // The tolerance of 8 keeps the two groups, near -40 and near 0, well apart.
        EXPECT_NEAR(deviations[i].deviationCents, flat ? -40 : 0, 8) << i;
        EXPECT_EQ(deviations[i].snapOffset, 0) << i;  // C major melody
    }
    const std::string report = PitchTuningService::reportText(deviations, "C 大调");
    // rfind from position 0 can match only at the start, so this is a prefix test. The text says
    // that 5 segments were found, the key is C major and 2 notes need fixing; it stops at the
    // minus sign because the exact largest deviation is a measured value.
    EXPECT_EQ(report.rfind("共检出 5 个音符段，调性 C 大调；2 个音需修（最大偏差 -", 0), 0u) << report;
    // The phrase for notes outside the key must be absent, as no note had a snap offset.
    EXPECT_EQ(report.find("调外音"), std::string::npos) << report;
}

}  // namespace
}  // namespace qarn
