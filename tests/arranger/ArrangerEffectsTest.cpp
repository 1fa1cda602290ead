/*
 * Tests effect chain edits on MIDI tracks, audio tracks, the master and buses. Structural edits
 * (add, insert, move, remove, replace) take an undo step, while realtime edits of one slot change
 * the value and the modification time without one. Tracks are addressed by index and buses by
 * identifier, and a target that does not resolve is refused without a trace. Chains are compared
 * by slot identifiers, so order and membership are checked apart from the effect settings.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::effects_test {
namespace {

using testing::ArrangerClock;
using testing::PublicationProbe;

std::vector<UUID> ids(const std::vector<EffectSlot>& chain) {
    std::vector<UUID> out;
    for (const auto& slot : chain) out.push_back(slot.id);
    return out;
}

// Track 0 is plain and track 1 is an aggregate parent, which may not receive effects. The chains
// start out empty, and the undo stack too.
class ArrangerEffects : public ::testing::Test {
protected:
    ArrangerClock clock;
    Arranger arranger;
    EffectSlot a{EffectType::eq};
    EffectSlot b{EffectType::reverb};
    EffectSlot c{EffectType::delay};

    void SetUp() override {
        Arrangement doc;
        Track plain("gm-0");
        Track parent("gm-0");
        parent.isAggregate = true;
        doc.tracks = {plain, parent};
        doc.audioTracks = {testing::makeAudioTrack()};
        doc.buses = {MixBus("Bus")};
        arranger.setArrangement(doc);
    }
    const Arrangement& doc() const { return arranger.arrangement(); }
    std::string busID() const { return doc().buses[0].id.string(); }
    size_t depth() const { return arranger.undoStack().depth(); }
};

// Runs one script against four chains: 0 is a MIDI track, 1 an audio track, 2 the master and 3 a
// bus. The lambdas pick the matching call, so the four families of methods are held to the same
// behaviour.
TEST_F(ArrangerEffects, StructuralEditsOnEveryKindOfChain) {
    for (int kind = 0; kind < 4; ++kind) {
        SCOPED_TRACE(kind);
        // The return type is spelled out so that a reference comes back instead of a copy of the
        // chain. It is fetched again for each check, because an edit may replace the arrangement
        // behind it.
        const auto chain = [&]() -> const std::vector<EffectSlot>& {
            switch (kind) {
                case 0: return doc().tracks[0].effects;
                case 1: return doc().audioTracks[0].effects;
                case 2: return doc().masterEffects;
                default: return doc().buses[0].effects;
            }
        };
        const auto add = [&](const EffectSlot& slot) {
            switch (kind) {
                case 0: return arranger.addEffect(0, slot);
                case 1: return arranger.addAudioEffect(0, slot);
                case 2: return arranger.addMasterEffect(slot);
                default: return arranger.addBusEffect(busID(), slot);
            }
        };
        const auto move = [&](int64_t from, int64_t to) {
            switch (kind) {
                case 0: return arranger.moveEffect(0, from, to);
                case 1: return arranger.moveAudioEffect(0, from, to);
                case 2: return arranger.moveMasterEffect(from, to);
                default: return arranger.moveBusEffect(busID(), from, to);
            }
        };
        const auto remove = [&](int64_t at) {
            switch (kind) {
                case 0: return arranger.removeEffect(0, at);
                case 1: return arranger.removeAudioEffect(0, at);
                case 2: return arranger.removeMasterEffect(at);
                default: return arranger.removeBusEffect(busID(), at);
            }
        };
        // The arranger is shared by the four rounds, so depths are measured from here and not from
        // zero.
        const size_t start = depth();
        clock.advance(1);
        EXPECT_EQ(add(a), a.id);
        add(b);
        add(c);
        EXPECT_EQ(ids(chain()), (std::vector<UUID>{a.id, b.id, c.id}));
        EXPECT_EQ(depth(), start + 3);
        EXPECT_EQ(arranger.mutationLog().back().name, "effectsStructural(_:_:)");
        EXPECT_EQ(doc().modifiedAt, clock.now());

        // The target is the slot's index after the move: from a, b, c, moving 0 to 2 gives b, c,
        // a. Read as "insert before index 2" it would have given b, a, c.
        move(0, 2);
        EXPECT_EQ(ids(chain()), (std::vector<UUID>{b.id, c.id, a.id}));
        move(2, 0);
        EXPECT_EQ(ids(chain()), (std::vector<UUID>{a.id, b.id, c.id}));
        const size_t before = depth();
        // None of these five calls changes the chain: one moves a slot onto itself, and the others
        // use -1 or 3, outside the indices 0 to 2. They must not leave empty undo steps.
        move(1, 1);
        move(0, 3);
        move(-1, 0);
        remove(3);
        remove(-1);
        EXPECT_EQ(depth(), before);
        remove(1);
        EXPECT_EQ(ids(chain()), (std::vector<UUID>{a.id, c.id}));
        EXPECT_EQ(depth(), before + 1);
    }
}

TEST_F(ArrangerEffects, InsertClampsThePositionAndReplaceAlwaysPushes) {
    arranger.setTrackEffects(0, {a});
    // Insertion clamps where move and remove refuse: -4 becomes the front, giving b, a, and 99
    // becomes the end, giving b, a, c.
    arranger.insertEffect(0, -4, b);
    arranger.insertEffect(0, 99, c);
    EXPECT_EQ(ids(doc().tracks[0].effects), (std::vector<UUID>{b.id, a.id, c.id}));
    arranger.insertAudioEffect(0, 0, a);
    arranger.insertAudioEffect(0, 1, b);
    EXPECT_EQ(ids(doc().audioTracks[0].effects), (std::vector<UUID>{a.id, b.id}));

    const size_t before = depth();
    // Replacing a chain takes an undo step even if the new chain equals the old one, as here and
    // with the empty master chain, so the four calls add four steps.
    arranger.setTrackEffects(0, doc().tracks[0].effects);
    arranger.setMasterEffects({});
    arranger.setBusEffects(busID(), {c});
    arranger.setAudioEffects(0, {});
    EXPECT_EQ(depth(), before + 4);
    EXPECT_EQ(ids(doc().buses[0].effects), std::vector<UUID>{c.id});
    EXPECT_TRUE(doc().audioTracks[0].effects.empty());
}

// A refused add or insert still returns the identifier of the slot it was given, so the return
// value does not tell a caller whether the slot was added.
TEST_F(ArrangerEffects, UnresolvedTargetsAndAggregateParentsRefuseSilently) {
    PublicationProbe probe(arranger);
    EXPECT_EQ(arranger.addEffect(1, a), a.id);  // aggregate parent
    EXPECT_EQ(arranger.insertEffect(1, 0, a), a.id);
    arranger.setTrackEffects(1, {a});
    EXPECT_EQ(arranger.addEffect(2, a), a.id);
    EXPECT_EQ(arranger.addEffect(-1, a), a.id);
    EXPECT_EQ(arranger.addAudioEffect(1, a), a.id);
    EXPECT_EQ(arranger.addBusEffect(UUID::random().string(), a), a.id);
    arranger.setBusEffects("", {a});
    // The bus exists, but its chain is empty, so there is no slot 0 to update.
    arranger.updateBusEffect(busID(), 0, [](EffectSlot& s) { s.mix = 0; });
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());

    // A parent's chain may be cleared, with an undo step.
    Arrangement withChain = doc();
    withChain.tracks[1].effects = {a};
    arranger.setArrangement(withChain);
    // The parent refused a chain with a slot above, but an empty one is accepted, so effects
    // already stored on it can be removed.
    arranger.setTrackEffects(1, {});
    EXPECT_TRUE(doc().tracks[1].effects.empty());
    EXPECT_EQ(depth(), 1u);
}

TEST_F(ArrangerEffects, RealtimeEditsPushNothingAndUndoTogetherWithTheStructuralStep) {
    arranger.addBusEffect(busID(), a);
    ASSERT_EQ(depth(), 1u);
    clock.advance(1);
    // The chain has one slot, so index 1 is out of range; the last log entry must still be the
    // structural add.
    arranger.updateBusEffect(busID(), 1, [](EffectSlot& s) { s.mix = 0.1f; });
    EXPECT_EQ(arranger.mutationLog().back().name, "effectsStructural(_:_:)");
    arranger.updateBusEffect(busID(), 0, [](EffectSlot& s) { s.mix = 0.25f; });
    arranger.updateMasterEffect(0, [](EffectSlot& s) { s.mix = 0; });  // empty chain: refused
    arranger.updateEffect(0, 0, [](EffectSlot& s) { s.mix = 0; });
    arranger.updateAudioEffect(0, 0, [](EffectSlot& s) { s.mix = 0; });
    EXPECT_EQ(doc().buses[0].effects[0].mix, 0.25f);
    EXPECT_EQ(doc().modifiedAt, clock.now());
    EXPECT_EQ(arranger.mutationLog().back().name, "effectsRealtime(_:_:)");
    // The realtime edit added no step, so the only snapshot is the one taken before the slot was
    // added. Undo therefore removes the slot together with its changed mix.
    EXPECT_EQ(depth(), 1u);

    arranger.undo();
    EXPECT_TRUE(doc().buses[0].effects.empty());
}

}  // namespace
}  // namespace qarn::effects_test
