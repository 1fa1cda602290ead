/*
 * Checks the song-wide settings of an Arranger: tempo, key, mode, time signature, loop, name and
 * frame rate. A test calls a setter, then reads back the document, the undo stack, the mutation
 * log and a PublicationProbe that counts what was published. The probe has to be made after the
 * set-up, because it counts from then on. Where the modification stamp is compared, the clock is
 * moved forward before the edit, so an old stamp cannot match.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn {
namespace {

using testing::ArrangerClock;
using testing::PublicationProbe;

// NaN makes both bpm <= 0 and bpm > 300 false, so a plain range check would not stop it.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Nothing at all happened since the probe was made.
void expectUntouched(const Arranger& arranger, const PublicationProbe& probe, size_t depth, size_t logSize) {
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
}

TEST(ArrangerSongSettings, SetTempoClampsWritesTheFirstSlotAndAlwaysPushes) {
    ArrangerClock clock;
    Arranger arranger;
    Arrangement doc;
    // Becomes index 1, behind the slot a new document already has, so a write to the wrong slot
    // shows up as a changed 90.
    doc.tempos.push_back(TempoSlot(7680, 90));
    arranger.setArrangement(doc);

    struct Case {
        double bpm;
        double stored;
    };
    // Tempos are held to 40 to 300, so 500 is stored as 300 and 10 as 40. The second 96.5 repeats
    // the stored value and must still add an undo step and a new stamp.
    for (const Case& c : {Case{500, 300}, Case{10, 40}, Case{96.5, 96.5}, Case{96.5, 96.5}}) {
        SCOPED_TRACE(c.bpm);
        clock.advance(1);
        PublicationProbe probe(arranger);
        const size_t depth = arranger.undoStack().depth();
        ASSERT_TRUE(arranger.setTempo(c.bpm));
        EXPECT_EQ(arranger.arrangement().tempos[0].tempo, c.stored);
        EXPECT_EQ(arranger.arrangement().tempos[1].tempo, 90);
        EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
        EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
        // Logged first, then the tempo and the stamp are published.
        EXPECT_EQ(probe.count(), 2u);
        // The log has its final size at the first publication, so an observer that reads it on a
        // tempo change finds the entry.
        EXPECT_EQ(probe.logSizes.front(), arranger.mutationLog().size());
    }
    // This takes back the repeated 96.5 call; the step before it stored the same value, hence 96.5
    // below and not 40.
    EXPECT_EQ(arranger.undoReportingAction(), "setTempo(_:)");
    EXPECT_EQ(arranger.arrangement().tempos[0].tempo, 96.5);
}

TEST(ArrangerSongSettings, SetTempoOnAnEmptyListCreatesASlotAtZero) {
    Arranger arranger;
    Arrangement doc;
    doc.tempos.clear();
    arranger.setArrangement(doc);
    // Unlike setTimeSignature, which leaves an empty list empty, setTempo makes the slot it needs.
    ASSERT_TRUE(arranger.setTempo(100));
    ASSERT_EQ(arranger.arrangement().tempos.size(), 1u);
    EXPECT_EQ(arranger.arrangement().tempos[0].tick, 0);
    EXPECT_EQ(arranger.arrangement().tempos[0].tempo, 100);
}

TEST(ArrangerSongSettings, SetTempoRefusesTemposThatAreNotFiniteOrNotPositive) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    // Zero and -20 are refused, not raised to the lower limit of 40, so the tempo stays at the 120
    // of a new document.
    for (double bpm : {nan, inf, -inf, 0.0, -20.0}) {
        SCOPED_TRACE(bpm);
        EXPECT_FALSE(arranger.setTempo(bpm));
    }
    EXPECT_EQ(arranger.arrangement().tempos[0].tempo, 120);
    expectUntouched(arranger, probe, 0, 0);
}

TEST(ArrangerSongSettings, KeyAndModeAreWrittenUnchecked) {
    Arranger arranger;
    arranger.setKey("F#");
    arranger.setMode("dorian-ish");
    arranger.setMode("dorian-ish");
    EXPECT_EQ(arranger.arrangement().keys[0].key, "F#");
    EXPECT_EQ(arranger.arrangement().mode, "dorian-ish");
    // The undo stack keeps a label for each of the three calls, the repeated mode included,
    // whereas mutations() returns the setMode name once.
    EXPECT_EQ(testing::undoLabels(arranger), (std::vector<std::string>{"setKey(_:)", "setMode(_:)", "setMode(_:)"}));
    EXPECT_EQ(arranger.mutations(Date(-1e9)), (std::vector<std::string>{"setKey(_:)", "setMode(_:)"}));

    Arrangement doc;
    doc.keys.clear();
    arranger.setArrangement(doc);
    arranger.setKey("Bb");
    ASSERT_EQ(arranger.arrangement().keys.size(), 1u);
    EXPECT_EQ(arranger.arrangement().keys[0].key, "Bb");
    EXPECT_EQ(arranger.arrangement().keys[0].tick, 0);
}

TEST(ArrangerSongSettings, SetTimeSignatureWritesBeatsThenUnit) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    ASSERT_TRUE(arranger.setTimeSignature(7, 8));
    const auto& slot = arranger.arrangement().timeSignatures[0];
    EXPECT_EQ(slot.beatsPerBar, 7);
    EXPECT_EQ(slot.beatUnit, 8);
    // Beats, unit and stamp are published separately, so the first snapshot reads 7/4 and
    // observers must cope with that half-written state.
    ASSERT_EQ(probe.count(), 3u);
    EXPECT_EQ(probe.values[0].timeSignatures[0].beatsPerBar, 7);
    EXPECT_EQ(probe.values[0].timeSignatures[0].beatUnit, 4);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"setTimeSignature(beatsPerBar:beatUnit:)"});
}

TEST(ArrangerSongSettings, SetTimeSignatureWithoutSlotsOnlyPushesLogsAndStamps) {
    ArrangerClock clock;
    Arranger arranger;
    Arrangement doc;
    doc.timeSignatures.clear();
    arranger.setArrangement(doc);
    clock.advance(3);
    PublicationProbe probe(arranger);
    ASSERT_TRUE(arranger.setTimeSignature(3, 4));
    EXPECT_TRUE(arranger.arrangement().timeSignatures.empty());
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(arranger.mutationLog().size(), 1u);
    EXPECT_EQ(probe.count(), 1u);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
}

TEST(ArrangerSongSettings, SetTimeSignatureRefusesBarsWithoutBeats) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    // One part at zero or below is enough to refuse the pair: {4, 0} fails although its beats are
    // fine.
    for (auto [beats, unit] : std::vector<std::pair<int64_t, int64_t>>{{0, 4}, {4, 0}, {-3, 4}, {4, -8}}) {
        SCOPED_TRACE(std::to_string(beats) + "/" + std::to_string(unit));
        EXPECT_FALSE(arranger.setTimeSignature(beats, unit));
    }
    EXPECT_EQ(arranger.arrangement().timeSignatures[0].beatsPerBar, 4);
    EXPECT_EQ(arranger.arrangement().timeSignatures[0].beatUnit, 4);
    expectUntouched(arranger, probe, 0, 0);
}

TEST(ArrangerSongSettings, SetLoopResolvesAbsentArgumentsFromTheCurrentRange) {
    struct Case {
        const char* name;
        // An empty optional keeps the current value, and the two ends are then put in order. With
        // 2 to 6 loaded, an end of 1 gives 2 and 1, stored as 1 to 2; a start of 9 gives 9 and 6,
        // stored as 6 to 9.
        std::optional<bool> enabled;
        std::optional<double> start;
        std::optional<double> end;
        // True means the request was acceptable, not that something changed: giving the current
        // values again returns true and pushes nothing.
        bool result;
        double newStart;
        double newEnd;
        // A refused range also drops the flag that came with it, so the empty-range row asks for
        // true and stays off.
        bool newEnabled;
        bool pushed;
    };
    // Current loop: 2 to 6, off.
    const Case cases[] = {
        {"both given, reversed", std::nullopt, 8.0, 4.0, true, 4, 8, false, true},
        {"empty range", true, 4.0, 4.0, false, 2, 6, false, false},
        {"only an end before the start", std::nullopt, std::nullopt, 1.0, true, 1, 2, false, true},
        {"only a start after the end", std::nullopt, 9.0, std::nullopt, true, 6, 9, false, true},
        {"only the flag", true, std::nullopt, std::nullopt, true, 2, 6, true, true},
        {"current values again", false, 2.0, 6.0, true, 2, 6, false, false},
        {"nothing given", std::nullopt, std::nullopt, std::nullopt, true, 2, 6, false, false},
        {"end not finite", true, 0.0, inf, false, 2, 6, false, false},
        {"start not a number", true, nan, 3.0, false, 2, 6, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Arranger arranger;
        Arrangement doc;
        doc.loopStartBar = 2;
        doc.loopEndBar = 6;
        arranger.setArrangement(doc);
        PublicationProbe probe(arranger);
        EXPECT_EQ(arranger.setLoop(c.enabled, c.start, c.end), c.result);
        EXPECT_EQ(arranger.arrangement().loopStartBar, c.newStart);
        EXPECT_EQ(arranger.arrangement().loopEndBar, c.newEnd);
        EXPECT_EQ(arranger.arrangement().loopEnabled, c.newEnabled);
        EXPECT_EQ(arranger.canUndo(), c.pushed);
        if (c.pushed) {
            // Start, end and flag, then the stamp; the log entry comes after the three writes.
            EXPECT_EQ(probe.logSizes, (std::vector<size_t>{0, 0, 0, 1}));
            // setTempo logs before it publishes and setLoop after its three writes, so an observer
            // cannot rely on one order for both.
            EXPECT_EQ(arranger.mutationLog()[0].name, "setLoop(enabled:startBar:endBar:)");
            EXPECT_EQ(arranger.undoReportingAction(), "setLoop(enabled:startBar:endBar:)");
        } else {
            EXPECT_EQ(probe.count(), 0u);
            EXPECT_TRUE(arranger.mutationLog().empty());
        }
    }
}

TEST(ArrangerSongSettings, SetLoopRangeOrdersAndRefuses) {
    Arranger arranger;
    arranger.setLoopRange(8, 3);
    EXPECT_EQ(arranger.arrangement().loopStartBar, 3);
    EXPECT_EQ(arranger.arrangement().loopEndBar, 8);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"setLoopRange(start:end:)"});

    // Made after the first call, so the swap of 8 and 3 is not counted. The depth and log size of
    // 1 expected below come from that call.
    PublicationProbe probe(arranger);
    arranger.setLoopRange(3, 8);    // unchanged
    arranger.setLoopRange(5, 5);    // empty
    arranger.setLoopRange(0, inf);  // not storable
    arranger.setLoopRange(nan, 2);
    expectUntouched(arranger, probe, 1, 1);
}

TEST(ArrangerSongSettings, SetLoopEnabledNeedsARangeAndAChange) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    arranger.setLoopEnabled(true);   // loop 0 to 0
    arranger.setLoopEnabled(false);  // already off
    expectUntouched(arranger, probe, 0, 0);

    // The flag needs a range of some length first, so the order of these two calls matters.
    arranger.setLoopRange(1, 2);
    arranger.setLoopEnabled(true);
    EXPECT_TRUE(arranger.arrangement().loopEnabled);
    // The call performs the undo as well as returning the label, so it must run before the flag is
    // read back.
    EXPECT_EQ(arranger.undoReportingAction(), "setLoopEnabled(_:)");
    EXPECT_FALSE(arranger.arrangement().loopEnabled);
}

TEST(ArrangerSongSettings, ProjectNameIsTrimmedAndTakesNoUndoStep) {
    ArrangerClock clock;
    Arranger arranger;
    clock.advance(2);
    EXPECT_TRUE(arranger.setProjectName(" \t My Song\n\u3000"));
    EXPECT_EQ(arranger.arrangement().name, "My Song");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // The comparison uses the trimmed text, so a trailing space counts as no change.
    EXPECT_FALSE(arranger.setProjectName("My Song "));
    EXPECT_FALSE(arranger.setProjectName(" \n\t "));
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_EQ(arranger.mutations(Date(-1e9)), std::vector<std::string>{"setProjectName(_:)"});
}

TEST(ArrangerSongSettings, FrameRateChangesOnlyWhenDifferent) {
    Arranger arranger;
    // A new document already runs at 30 fps, so this returns false and logs nothing.
    EXPECT_FALSE(arranger.setFrameRate(SMPTEFrameRate::fps30));
    EXPECT_TRUE(arranger.mutationLog().empty());
    EXPECT_TRUE(arranger.setFrameRate(SMPTEFrameRate::fps25));
    EXPECT_EQ(arranger.arrangement().frameRate, SMPTEFrameRate::fps25);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_EQ(arranger.mutations(Date(-1e9)), std::vector<std::string>{"setFrameRate(_:)"});
}

}  // namespace
}  // namespace qarn
