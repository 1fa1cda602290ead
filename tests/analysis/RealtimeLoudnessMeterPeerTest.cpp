// The live loudness meter, fed block by block as the master tap feeds it, against libebur128 fed
// the same samples. The meter bins its gating blocks 0.1 dB wide, so it agrees within that width.
#include <gtest/gtest.h>

#include <cmath>

#include "EburPeer.h"
#include "LoudnessSignals.h"
#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/RealtimeLoudnessMeter.h"
#include "support/ManualClock.h"

namespace qarn::testing::loudness {
namespace {

RealtimeLoudnessMeter::Figures meterFigures(const Signal& signal) {
    ManualClock clock(1.0);
    RealtimeLoudnessMeter meter(clock.function());
    meter.beginSession(signal.sampleRate);
    const float* right = signal.stereo() ? signal.right.data() : signal.left.data();
    for (int64_t at = 0; at < signal.frames(); at += 512) {
        const int64_t n = std::min<int64_t>(512, signal.frames() - at);
        meter.box()->feed(signal.left.data() + at, right + at, n);
        clock.advance(double(n) / signal.sampleRate);
        meter.publishIfDue();
    }
    meter.endSession();
    EXPECT_TRUE(meter.readout.get().isHeld());
    return meter.readout.get().figures();
}

TEST(RealtimeLoudnessMeterPeer, ASineAtMinus20DbfsReadsMinus20LufsAsThePeerDoes) {
    for (const double rate : {48000.0, 44100.0}) {
        // Short fades: a tone cut off abruptly rings past its own peak when band-limited.
        const Signal signal = faded(tone("997 Hz", rate, 997.0, 10.0, -20.0), 0.01);
        SCOPED_TRACE(rate);
        const auto ours = meterFigures(signal);
        const auto peer = measureWithPeer(signal, *LoudnessAnalyzer::subblockLength(rate));
        EXPECT_NEAR(ours.integratedLUFS, -20.0, 0.1);
        EXPECT_NEAR(ours.shortTerm, -20.0, 0.1);
        EXPECT_NEAR(ours.integratedLUFS, peer.integrated, 0.1);
        EXPECT_NEAR(ours.truePeakDb, 20.0 * std::log10(peer.truePeak), 0.2);
        EXPECT_NEAR(
            ours.truePeakDb,
            20.0 * std::log10(LoudnessAnalyzer::truePeak(signal.left.data(), signal.right.data(), signal.frames())),
            0.01);
    }
}

TEST(RealtimeLoudnessMeterPeer, GatedSequencesAgreeWithThePeer) {
    std::vector<EbuToneCase> cases = tech3341IntegratedCases();
    // A quiet passage under the relative gate, one above it, silence under the absolute gate.
    cases.push_back(
        {"bursts", {{3.0, -20.0}, {2.0, -36.0}, {3.0, -18.0}, {2.0, -26.0}, {1.5, -300.0}, {2.5, -22.0}}, 0.0});
    for (const EbuToneCase& c : cases) {
        for (const double rate : {48000.0, 44100.0}) {
            SCOPED_TRACE(c.name + " at " + std::to_string(int(rate)));
            const Signal signal = toneSequence(c.name, rate, 1000.0, c.segments);
            const auto ours = meterFigures(signal);
            const auto peer = measureWithPeer(signal, *LoudnessAnalyzer::subblockLength(rate));
            EXPECT_NEAR(ours.integratedLUFS, peer.integrated, 0.1);
            if (c.stated != 0.0) {
                EXPECT_NEAR(ours.integratedLUFS, c.stated, 0.1);
            }
        }
    }
    // Music-like material and noise: levels spread over many bins.
    for (const Signal& signal : {musicLike("music", 48000.0, 20.0, 7), noise("noise", 44100.0, 6.0, 0.3, 3)}) {
        SCOPED_TRACE(signal.name);
        EXPECT_NEAR(meterFigures(signal).integratedLUFS,
                    measureWithPeer(signal, *LoudnessAnalyzer::subblockLength(signal.sampleRate)).integrated, 0.1);
    }
}

}  // namespace
}  // namespace qarn::testing::loudness
