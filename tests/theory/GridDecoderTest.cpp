#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "theory/GridDecoder.h"

namespace qarn {
namespace {

constexpr double unreachable = std::numeric_limits<double>::infinity();
const RulePrior rules;

// A prior that counts its calls and scores every interval 0.
class CountingPrior final : public RhythmPrior {
public:
    double score(std::span<const double> intervals) const override {
        ++calls;
        EXPECT_EQ(intervals.size(), 1u);
        return 0;
    }
    mutable int calls = 0;
};

TEST(GridDecoder, BeatPenaltyByMetricPosition) {
    struct Case {
        double cand, penalty;
    };
    const Case cases[] = {{0, 0}, {1920, 0}, {480, 0.12}, {240, 0.3}, {120, 0.45}, {40, 0.51}, {3840 + 1440, 0.12}};
    for (const Case& c : cases) EXPECT_NEAR(GridDecoder::beatPenalty(c.cand, 1920, 0.6), c.penalty, 1e-12) << c.cand;
    // 3/4: beat 3 at 960, the next bar at 1440.
    EXPECT_NEAR(GridDecoder::beatPenalty(1440, 1440, 0.6), 0, 1e-12);
    EXPECT_NEAR(GridDecoder::beatPenalty(960, 1440, 0.6), 0.12, 1e-12);
    // No usable bar: positions within one tick; whole ticks count as bar starts.
    EXPECT_EQ(GridDecoder::beatPenalty(480, 0, 0.6), 0);
    EXPECT_NEAR(GridDecoder::beatPenalty(480.5, 0, 0.6), 0.51, 1e-12);
}

TEST(GridDecoder, OnsetsOnTheGridDecodeExactly) {
    const std::vector<double> onsets{1440, 0, 960, 480};  // any order
    const auto decoded = GridDecoder::decode(onsets, 120, 4, GridPolicy::strictSixteenth, rules, 60);
    ASSERT_EQ(decoded.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(decoded[i], (GridDecodedNote{480.0 * double(i), 1.0})) << i;
    EXPECT_NEAR(GridDecoder::decodeCost(onsets, 120, 4, GridPolicy::strictSixteenth, rules, 60), 3 * 0.12, 1e-12);
}

TEST(GridDecoder, CandidatesNearEachOnset) {
    // Onset 120 with eighths: candidates 0 and 240, the same distance away; 240 is a weaker position.
    const auto between = GridDecoder::decode(std::vector{120.0}, 120, 4, GridPolicy::strictEighth, rules, 60);
    ASSERT_EQ(between.size(), 1u);
    EXPECT_EQ(between[0].onsetTick, 0);
    EXPECT_NEAR(between[0].confidence, 0.6, 1e-12);  // 2 × the 0.3 beat penalty of 240
    // A lone candidate is certain.
    EXPECT_EQ(GridDecoder::decode(std::vector{30.0}, 120, 4, GridPolicy::strictEighth, rules, 60),
              std::vector{(GridDecodedNote{0, 1})});
    // A window entirely before tick 0 keeps the nearest grid line, negative as it is.
    EXPECT_EQ(GridDecoder::decode(std::vector{-200.0}, 120, 4, GridPolicy::strictEighth, rules, 60)[0].onsetTick, -240);
    // The prior is asked once per allowed transition (80 ticks or more): onset 420 has the
    // natural candidates 240...600, onset 900 has 720...1080, onset 500 has 320...680.
    CountingPrior apart, close;
    GridDecoder::decode(std::vector{420.0, 900.0}, 120, 4, GridPolicy::natural, apart, 60);
    EXPECT_EQ(apart.calls, 10 * 10);
    GridDecoder::decode(std::vector{420.0, 500.0}, 120, 4, GridPolicy::natural, close, 60);
    EXPECT_EQ(close.calls, 55);  // 1 + 2 + ... + 10
}

TEST(GridDecoder, TwoOnsetsInOneCellFallBack) {
    const std::vector<double> onsets{960, 980};
    const auto decoded = GridDecoder::decode(onsets, 120, 4, GridPolicy::strictEighth, rules, 60);
    ASSERT_EQ(decoded.size(), 2u);
    EXPECT_EQ(decoded[0].onsetTick, 960);
    EXPECT_EQ(decoded[1].onsetTick, 960);
    // No beat penalty and no prior on the fallback step.
    EXPECT_NEAR(GridDecoder::decodeCost(onsets, 120, 4, GridPolicy::strictEighth, rules, 60), 0.12 + 20 / 57.6, 1e-12);
}

TEST(GridDecoder, NothingToDecode) {
    for (const double tempo : {0.0, -120.0, double(NAN)}) {
        EXPECT_TRUE(GridDecoder::decode(std::vector{480.0}, tempo, 4, GridPolicy::strictEighth, rules, 60).empty());
        EXPECT_EQ(GridDecoder::decodeCost(std::vector{480.0}, tempo, 4, GridPolicy::strictEighth, rules, 60),
                  unreachable);
    }
    EXPECT_EQ(GridDecoder::decodeCost({}, 120, 4, GridPolicy::strictEighth, rules, 60), unreachable);
}

TEST(GridDecoder, WholeBarsShiftTheResultOnly) {
    const std::vector<double> onsets{200, 700, 1000, 1500, 1700};
    std::vector<double> later;
    for (double t : onsets) later.push_back(t + 2 * 1920);
    for (const GridPolicy policy : {GridPolicy::strictEighth, GridPolicy::strictSixteenth, GridPolicy::natural}) {
        const auto a = GridDecoder::viterbi(onsets, 100, 4, policy, rules, 60);
        const auto b = GridDecoder::viterbi(later, 100, 4, policy, rules, 60);
        ASSERT_EQ(a.decoded.size(), b.decoded.size());
        for (std::size_t i = 0; i < a.decoded.size(); ++i) {
            EXPECT_EQ(b.decoded[i].onsetTick, a.decoded[i].onsetTick + 3840);
            EXPECT_EQ(b.decoded[i].confidence, a.decoded[i].confidence);
        }
        EXPECT_NEAR(a.cost, b.cost, 1e-9);
    }
}

MIDINote spanNote(uint32_t start, uint32_t duration) { return MIDINote(60, 80, start, duration); }

TEST(GridDecoder, CleanOverlapsKeepsEnds) {
    auto starts = [](const std::vector<MIDINote>& notes) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const MIDINote& n : notes) out.emplace_back(n.startTick, n.durationTicks);
        return out;
    };
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    EXPECT_EQ(starts(GridDecoder::cleanOverlaps({spanNote(480, 100), spanNote(0, 500)})), (Spans{{0, 500}, {500, 80}}));
    EXPECT_EQ(starts(GridDecoder::cleanOverlaps({spanNote(0, 500), spanNote(480, 10)})), (Spans{{0, 500}, {500, 1}}));
    // A note swallowed whole keeps one tick and moves the next start on.
    EXPECT_EQ(starts(GridDecoder::cleanOverlaps({spanNote(0, 500), spanNote(100, 10), spanNote(500, 20)})),
              (Spans{{0, 500}, {500, 1}, {501, 19}}));
    EXPECT_TRUE(GridDecoder::cleanOverlaps({}).empty());
}

TEST(GridDecoder, QuantizeToTheGrid) {
    const GridDecoder::NoteEvent event{0.5, 0.9, 64, 90};
    const auto notes = GridDecoder::quantize(std::vector{event}, 120, 0.0, 4, GridPolicy::strictEighth, rules);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].startTick, 480u);
    EXPECT_EQ(notes[0].durationTicks, 384u);
    EXPECT_EQ(notes[0].note, 64);
    EXPECT_EQ(notes[0].velocity, 90);
    EXPECT_FALSE(notes[0].lyrics);
    EXPECT_FALSE(notes[0].isMuted);
    EXPECT_FALSE(notes[0].lapIndex);
    for (const double tempo : {0.0, -1.0, double(NAN)})
        EXPECT_TRUE(GridDecoder::quantize(std::vector{event}, tempo, 0.0, 4, GridPolicy::strictEighth, rules).empty());
    EXPECT_TRUE(GridDecoder::quantize({}, 120, std::nullopt, 4, GridPolicy::strictEighth, rules).empty());
}

TEST(GridDecoder, QuantizeSearchesThePhase) {
    // Onsets 30 ticks after the eighths (at 120 BPM, 960 ticks a second), ending on the next one.
    std::vector<GridDecoder::NoteEvent> events;
    for (const double tick : {30.0, 270.0, 510.0}) events.push_back({tick / 960, (tick + 210) / 960, 60, 80});
    auto spans = [](const std::vector<MIDINote>& notes) {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (const MIDINote& n : notes) out.emplace_back(n.startTick, n.durationTicks);
        return out;
    };
    using Spans = std::vector<std::pair<uint32_t, uint32_t>>;
    // The phase of 30 ticks costs least: the grid starts at the first onset.
    EXPECT_EQ(spans(GridDecoder::quantize(events, 120, std::nullopt, 4, GridPolicy::strictEighth, rules)),
              (Spans{{0, 210}, {240, 210}, {480, 210}}));
    // With phase 0 the same grid positions, but the ends stay where the events end.
    EXPECT_EQ(spans(GridDecoder::quantize(events, 120, 0.0, 4, GridPolicy::strictEighth, rules)),
              (Spans{{0, 240}, {240, 240}, {480, 240}}));
}

TEST(GridDecoder, QuantizeKeepsTheEndOfANoteBeforeTheGrid) {
    // Decoded at -240 (the window lies before tick 0): the note starts at 0 and still ends at 360,
    // not 240 ticks later.
    const GridDecoder::NoteEvent early{-0.25, 0.375, 60, 80};
    const auto notes = GridDecoder::quantize(std::vector{early}, 120, 0.0, 4, GridPolicy::strictEighth, rules);
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].startTick, 0u);
    EXPECT_EQ(notes[0].durationTicks, 360u);
    // An end before the start still lasts one tick.
    const GridDecoder::NoteEvent backwards{0.5, 0.4, 60, 80};
    EXPECT_EQ(
        GridDecoder::quantize(std::vector{backwards}, 120, 0.0, 4, GridPolicy::strictEighth, rules)[0].durationTicks,
        1u);
}

}  // namespace
}  // namespace qarn
