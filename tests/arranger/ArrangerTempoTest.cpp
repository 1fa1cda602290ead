/*
 * Checks edits to three lists of timed changes: tempo, key and time signature. Callers give a bar,
 * which becomes a tick at 1920 per bar in these tests, so bar 2 is tick 3840. After that a slot is
 * addressed by its identifier, which the tests read from the document and pass to the update, move
 * and remove calls. Slots at tick 0 open the song and cannot be removed. Refused edits are
 * recognised by an unchanged undo depth, and in places by an empty log or no publications.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn {
namespace arranger_tempo_test {

using testing::ArrangerClock;
using testing::PublicationProbe;
using testing::undoLabels;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Keeps the stored order, so comparing the result also checks that the list is sorted.
std::vector<double> tempoTicks(const Arranger& arranger) {
    std::vector<double> ticks;
    for (const auto& slot : arranger.arrangement().tempos) ticks.push_back(slot.tick);
    return ticks;
}

TEST(ArrangerTempo, AddingAtAnOccupiedTickOverwritesAndClamps) {
    ArrangerClock clock;
    Arranger arranger;
    PublicationProbe probe(arranger);
    // Bar 2 becomes 2 * 1920 = 3840, and 500 is cut to the upper limit of 300.
    arranger.addTempoChange(2, 500);
    ASSERT_EQ(arranger.arrangement().tempos.size(), 2u);
    const auto& added = arranger.arrangement().tempos[1];
    EXPECT_EQ(added.tick, 3840);
    EXPECT_EQ(added.tempo, 300);
    // Copied, because added refers into the tempo list and may dangle after the next edit.
    const UUID id = added.id;
    // Logged before the first publication; then the change, the sort and the stamp.
    EXPECT_EQ(probe.count(), 3u);
    EXPECT_EQ(probe.logSizes.front(), 1u);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"addTempoChange(atBar:tempo:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "addTempoChange(atBar:tempo:)");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    // The tick is taken, so the slot there gets the new tempo and keeps its id, which callers may
    // still hold; no third slot appears.
    arranger.addTempoChange(2, 90);
    ASSERT_EQ(arranger.arrangement().tempos.size(), 2u);
    EXPECT_EQ(arranger.arrangement().tempos[1].id, id);
    EXPECT_EQ(arranger.arrangement().tempos[1].tempo, 90);

    const UUID opening = arranger.arrangement().tempos[0].id;
    // Bar 0 is the opening slot, and 20 is raised to the lower limit of 40.
    arranger.addTempoChange(0, 20);
    EXPECT_EQ(arranger.arrangement().tempos[0].id, opening);
    EXPECT_EQ(arranger.arrangement().tempos[0].tempo, 40);

    // A later bar added first still ends up sorted.
    arranger.addTempoChange(1, 100);
    EXPECT_EQ(tempoTicks(arranger), (std::vector<double>{0, 1920, 3840}));
}

TEST(ArrangerTempo, NonFiniteBarsAndTemposAreRefused) {
    Arranger arranger;
    // A real id, so the update and move below are refused for their values and not for an unknown
    // slot.
    const auto id = arranger.arrangement().tempos[0].id.string();
    PublicationProbe probe(arranger);
    arranger.addTempoChange(nan, 100);
    arranger.addTempoChange(inf, 100);
    // The bar itself is finite, but 1e308 * 1920 exceeds the largest double, so checking the bar
    // alone would not be enough.
    arranger.addTempoChange(1e308, 100);  // the tick overflows
    arranger.addTempoChange(2, nan);
    arranger.addTempoChange(2, -inf);
    arranger.updateTempoChange(id, nan);
    arranger.moveTempoChange(id, inf);
    arranger.addKeyChange(nan, "D");
    arranger.addTimeSignatureChange(-inf, 3, 4);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
    EXPECT_FALSE(arranger.tempoChangeID(nan));
}

TEST(ArrangerTempo, IdentifierAtABarNeedsTheExactTick) {
    Arranger arranger;
    arranger.addTempoChange(2, 100);
    const std::string second = arranger.arrangement().tempos[1].id.string();
    EXPECT_EQ(arranger.tempoChangeID(2), second);
    // Bar 2.5 is tick 4800, where no slot starts; the tempo already in force there is not returned
    // instead.
    EXPECT_FALSE(arranger.tempoChangeID(2.5));
    EXPECT_EQ(arranger.tempoChangeID(0), arranger.arrangement().tempos[0].id.string());
    EXPECT_EQ(arranger.keyChangeID(0), arranger.arrangement().keys[0].id.string());
    EXPECT_EQ(arranger.timeSignatureChangeID(0), arranger.arrangement().timeSignatures[0].id.string());
    EXPECT_FALSE(arranger.keyChangeID(1));
}

TEST(ArrangerTempo, TheOpeningSlotsCannotBeRemoved) {
    Arranger arranger;
    arranger.addTempoChange(2, 100);
    arranger.addKeyChange(2, "G");
    arranger.addTimeSignatureChange(2, 3, 4);
    // Read after the three additions, so the comparison below covers the refused removals alone.
    const size_t depth = arranger.undoStack().depth();
    PublicationProbe probe(arranger);
    arranger.removeTempoChange(arranger.arrangement().tempos[0].id.string());
    arranger.removeKeyChange(arranger.arrangement().keys[0].id.string());
    arranger.removeTimeSignatureChange(arranger.arrangement().timeSignatures[0].id.string());
    arranger.removeTempoChange("unknown");
    // Identifiers are compared as upper-case text, exactly.
    std::string lower = arranger.arrangement().tempos[1].id.string();
    // std::tolower needs a value that fits unsigned char, and a plain char may be negative, hence
    // the cast.
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    arranger.removeTempoChange(lower);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.undoStack().depth(), depth);

    arranger.removeTempoChange(arranger.arrangement().tempos[1].id.string());
    arranger.removeKeyChange(arranger.arrangement().keys[1].id.string());
    arranger.removeTimeSignatureChange(arranger.arrangement().timeSignatures[1].id.string());
    EXPECT_EQ(arranger.arrangement().tempos.size(), 1u);
    EXPECT_EQ(arranger.arrangement().keys.size(), 1u);
    EXPECT_EQ(arranger.arrangement().timeSignatures.size(), 1u);
    // Held in a local so that both iterators come from the same vector. Three additions and three
    // removals give at least six labels, so end() - 3 is in range.
    const auto labels = undoLabels(arranger);
    EXPECT_EQ(
        std::vector<std::string>(labels.end() - 3, labels.end()),
        (std::vector<std::string>{"removeTempoChange(id:)", "removeKeyChange(id:)", "removeTimeSignatureChange(id:)"}));
}

TEST(ArrangerTempo, UpdatesKeepTheTickAndAlwaysMakeAStep) {
    ArrangerClock clock;
    Arranger arranger;
    arranger.addTimeSignatureChange(4, 3, 4);
    ASSERT_EQ(arranger.arrangement().timeSignatures.size(), 2u);
    EXPECT_EQ(arranger.arrangement().timeSignatures[1].tick, 7680);
    const std::string ts = arranger.arrangement().timeSignatures[1].id.string();
    {
        // Kept in its own block so that it counts this one update.
        PublicationProbe probe(arranger);
        arranger.updateTimeSignatureChange(ts, 6, 8);
        EXPECT_EQ(probe.count(), 3u);  // beats, unit, stamp
        ASSERT_EQ(probe.values.size(), 3u);
        // Beats go out before the unit, so observers see 6/4 on the way from 3/4 to 6/8.
        EXPECT_EQ(probe.values[0].timeSignatures[1].beatsPerBar, 6);
        EXPECT_EQ(probe.values[0].timeSignatures[1].beatUnit, 4);
    }
    EXPECT_EQ(arranger.arrangement().timeSignatures[1].beatUnit, 8);
    EXPECT_EQ(arranger.arrangement().timeSignatures[1].tick, 7680);

    const std::string tempo = arranger.arrangement().tempos[0].id.string();
    // 1000 is cut to 300. The next update passes that same 300 and must still add a step and a new
    // stamp.
    arranger.updateTempoChange(tempo, 1000);
    EXPECT_EQ(arranger.arrangement().tempos[0].tempo, 300);
    const size_t depth = arranger.undoStack().depth();
    clock.advance(1);
    arranger.updateTempoChange(tempo, 300);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    arranger.updateKeyChange(arranger.arrangement().keys[0].id.string(), "F#");
    EXPECT_EQ(arranger.arrangement().keys[0].key, "F#");
    EXPECT_EQ(undoLabels(arranger).back(), "updateKeyChange(id:key:)");
    arranger.updateKeyChange("unknown", "A");
    EXPECT_EQ(undoLabels(arranger).back(), "updateKeyChange(id:key:)");
    EXPECT_EQ(arranger.arrangement().keys[0].key, "F#");
}

TEST(ArrangerTempo, MovesLandNoEarlierThanBarOneAndNeverOnAnotherSlot) {
    Arranger arranger;
    arranger.addTempoChange(4, 100);
    const std::string id = arranger.arrangement().tempos[1].id.string();
    // Bars before 1 are moved up to it: 0.5 would be tick 960 and is stored as 1920.
    for (double bar : {0.0, -3.0, 0.5}) {
        arranger.moveTempoChange(id, bar);
        EXPECT_EQ(arranger.arrangement().tempos[1].tick, 1920);
    }
    arranger.addTempoChange(3, 110);  // tick 5760
    // The slot passes the one at 5760 and ends at index 2. Positions in the list change with a
    // move, so hold on to the id and not the index.
    arranger.moveTempoChange(id, 5);
    EXPECT_EQ(tempoTicks(arranger), (std::vector<double>{0, 5760, 9600}));
    EXPECT_EQ(arranger.arrangement().tempos[2].id.string(), id);
    EXPECT_EQ(undoLabels(arranger).back(), "moveTempoChange(id:toBar:)");

    arranger.addKeyChange(2, "D");
    arranger.addKeyChange(4, "E");
    const std::string d = arranger.arrangement().keys[1].id.string();
    const size_t depth = arranger.undoStack().depth();
    // Tick 7680 holds E. Adding a tempo at a taken tick overwrites that slot, but a move there is
    // dropped without an undo step.
    arranger.moveKeyChange(d, 4);  // occupied
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(arranger.arrangement().keys[1].tick, 3840);
    // The slot's own tick does not count as occupied, and the move takes a step although the
    // position stays the same.
    arranger.moveKeyChange(d, 2);  // onto its own tick
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);

    // The opening slot is not protected from a move.
    const std::string opening = arranger.arrangement().timeSignatures[0].id.string();
    arranger.moveTimeSignatureChange(opening, 2);
    // No time signature is left at tick 0 now, so code reading the list cannot assume that its
    // first slot starts there.
    EXPECT_EQ(arranger.arrangement().timeSignatures[0].tick, 3840);
    EXPECT_EQ(undoLabels(arranger).back(), "moveTimeSignatureChange(id:toBar:)");
}

TEST(ArrangerTempo, TimeSignaturesAreStoredAsGiven) {
    Arranger arranger;
    // 0/3 goes in unchecked, whereas setTimeSignature refuses parts of zero or below. Code that
    // divides by these values has to allow for zero.
    arranger.addTimeSignatureChange(2, 0, 3);
    ASSERT_EQ(arranger.arrangement().timeSignatures.size(), 2u);
    EXPECT_EQ(arranger.arrangement().timeSignatures[1].beatsPerBar, 0);
    EXPECT_EQ(arranger.arrangement().timeSignatures[1].beatUnit, 3);
    // Overwriting at the opening tick keeps its identifier.
    const UUID opening = arranger.arrangement().timeSignatures[0].id;
    arranger.addTimeSignatureChange(0, 7, 8);
    EXPECT_EQ(arranger.arrangement().timeSignatures[0].id, opening);
    EXPECT_EQ(arranger.arrangement().timeSignatures[0].beatsPerBar, 7);
    EXPECT_EQ(arranger.arrangement().timeSignatures[0].beatUnit, 8);
}

TEST(ArrangerTempo, SetKeyAndModeWritesTheOpeningKey) {
    Arranger arranger;
    arranger.addKeyChange(2, "A");
    const UUID opening = arranger.arrangement().keys[0].id;
    // An empty mode keeps the current one, here the major of a new document. The key goes to the
    // opening slot, so the A at bar 2 stays.
    arranger.setKeyAndMode("D", std::nullopt);
    EXPECT_EQ(arranger.arrangement().keys[0].key, "D");
    EXPECT_EQ(arranger.arrangement().keys[0].id, opening);
    EXPECT_EQ(arranger.arrangement().keys[1].key, "A");
    EXPECT_EQ(arranger.arrangement().mode, "major");
    arranger.setKeyAndMode("E", std::string("minor"));
    EXPECT_EQ(arranger.arrangement().mode, "minor");
    EXPECT_EQ(undoLabels(arranger).back(), "setKeyAndMode(key:mode:)");

    Arrangement empty;
    empty.keys.clear();
    arranger.setArrangement(empty);
    PublicationProbe probe(arranger);
    // With no key slot to write, one is made at tick 0, as setKey does.
    arranger.setKeyAndMode("Bb", std::nullopt);
    ASSERT_EQ(arranger.arrangement().keys.size(), 1u);
    EXPECT_EQ(arranger.arrangement().keys[0].tick, 0);
    EXPECT_EQ(arranger.arrangement().keys[0].key, "Bb");
    EXPECT_EQ(probe.count(), 2u);
    // The undo step holds the document as it was.
    arranger.undo();
    // A single undo removes the new slot together with its key, so creating the slot is not a step
    // of its own.
    EXPECT_TRUE(arranger.arrangement().keys.empty());
}

}  // namespace arranger_tempo_test
}  // namespace qarn
