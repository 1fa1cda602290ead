/*
 * Exercises the arranger's core: the default document, the mutation log, publication of a changed
 * document, undo bookkeeping, identifier lookups, automatic colours and the links to editor and
 * player. A typical test installs a document through setArrangement, which adds neither an undo
 * step nor a log entry, then calls one operation and reads back document, log and undo stack.
 * PublicationProbe captures each published value together with the log size at that moment, which
 * lets a test check order as well as outcome. Tests that compare time stamps create an
 * ArrangerClock first, so that time moves only when they advance it.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "model/settings/AutoColorPalette.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

using testing::ArrangerClock;
using testing::PublicationProbe;

TEST(Arranger, StartsWithTheDefaultProject) {
    Arranger arranger;
    const auto& doc = arranger.arrangement();
    EXPECT_EQ(doc.name, "New Arrangement");
    EXPECT_EQ(doc.mode, "major");
    ASSERT_EQ(doc.keys.size(), 1u);
    EXPECT_EQ(doc.keys[0].key, "C");
    EXPECT_EQ(doc.keys[0].tick, 0);
    ASSERT_EQ(doc.tempos.size(), 1u);
    EXPECT_EQ(doc.tempos[0].tempo, 120);
    ASSERT_EQ(doc.timeSignatures.size(), 1u);
    EXPECT_EQ(doc.timeSignatures[0].beatsPerBar, 4);
    EXPECT_EQ(doc.timeSignatures[0].beatUnit, 4);
    EXPECT_EQ(doc.timeSignatures[0].tick, 0);
    EXPECT_EQ(doc.frameRate, SMPTEFrameRate::fps30);
    EXPECT_TRUE(doc.tracks.empty());
    EXPECT_TRUE(doc.audioTracks.empty());
    EXPECT_EQ(doc.chordProgram, 94);
    EXPECT_FALSE(doc.loopEnabled);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_FALSE(arranger.canRedo());
    // Building the default document does not count as an edit, so the stack and the log both start
    // empty.
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_FALSE(arranger.undoStack().commandLabel);
    EXPECT_TRUE(arranger.mutationLog().empty());
    EXPECT_EQ(arranger.aiTurnDepth(), 0);
    EXPECT_EQ(arranger.autoColorScheme, AutoColorScheme::off);
    EXPECT_FALSE(arranger.auditionBlocksOverride);
    EXPECT_FALSE(arranger.mixPlayer());
}

TEST(Arranger, MutationLogKeepsTheLast64AndReportsDistinctLabelsInFirstOrder) {
    ArrangerClock clock;
    Arranger arranger;
    // Taken before any entry exists, and the clock then moves on, because mutations() leaves out
    // entries stamped exactly at the time it is given.
    const Date before = clock.now();
    clock.advance(1);
    // One entry more than the log holds: of edit0 to edit64 the oldest, edit0, falls out and edit1
    // becomes the front.
    for (int i = 0; i < 65; ++i) {
        arranger.notifyMutation("edit" + std::to_string(i));
        clock.advance(1);
    }
    ASSERT_EQ(arranger.mutationLog().size(), 64u);
    EXPECT_EQ(arranger.mutationLog().front().name, "edit1");
    EXPECT_EQ(arranger.mutationLog().back().name, "edit64");

    Arranger repeated;
    // The clock stands still here, so all five entries share one time stamp. Their order in the
    // log decides the result: b, a, b, c, a shrinks to b, a, c, each label staying where it first
    // appeared.
    for (const char* label : {"b", "a", "b", "c", "a"}) repeated.notifyMutation(label);
    EXPECT_EQ(repeated.mutations(before), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(Arranger, MutationsSinceAnEntrysOwnTimeLeaveThatEntryOut) {
    ArrangerClock clock;
    Arranger arranger;
    EXPECT_TRUE(arranger.mutations(clock.now()).empty());
    arranger.notifyMutation("first");
    // Equal to the stamp of "first", since the clock has not moved since that entry was logged.
    const Date firstAt = clock.now();
    clock.advance(0.5);
    arranger.notifyMutation("second");
    EXPECT_EQ(arranger.mutations(firstAt), std::vector<std::string>{"second"});
    // The clock now stands at the stamp of "second", and the comparison is strict, so even the
    // newest entry is left out.
    EXPECT_TRUE(arranger.mutations(clock.now()).empty());
}

// notifyMutation covers just the log entry and the will-change signal. An edit has to push its
// undo step, publish its value and set modifiedAt separately.
TEST(Arranger, NotifyMutationTellsObserversButNeitherPublishesNorPushes) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    int willChange = 0;
    auto sub = arranger.objectWillChange().subscribe([&] { ++willChange; });
    const Date stamp = arranger.arrangement().modifiedAt;
    arranger.notifyMutation("anything");
    EXPECT_EQ(willChange, 1);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_EQ(arranger.arrangement().modifiedAt, stamp);
}

TEST(Arranger, PublicationTellsObserversBeforeStoringAndCallsTheSoundHook) {
    Arranger arranger;
    std::vector<std::string> events;
    auto willChange = arranger.objectWillChange().subscribe([&] { events.push_back("will"); });
    // The callback reads the arranger while it is being handed the next value, which shows that
    // the old document is still the stored one at that point.
    auto stream = arranger.subscribeArrangement([&](const Arrangement& next) {
        events.push_back("value " + next.name + " while " + arranger.arrangement().name);
    });
    // Starts at a value the hook cannot report for a document without sounds, so the 0 checked
    // below proves that the hook ran.
    size_t adopted = 99;
    arranger.embeddedSoundAdopter = [&](const std::vector<Sound>& sounds) {
        adopted = sounds.size();
        events.push_back("adopt " + arranger.arrangement().name);
    };
    Arrangement next("Other");
    arranger.setArrangement(next);
    // The order is a contract for observers: signal first, then the new value while the old one is
    // still stored, and the sound hook last, when arrangement() already returns the new document.
    EXPECT_EQ(events, (std::vector<std::string>{"will", "value Other while New Arrangement", "adopt Other"}));
    EXPECT_EQ(adopted, 0u);
    EXPECT_EQ(arranger.arrangement().name, "Other");
    EXPECT_FALSE(arranger.canUndo());
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST(Arranger, EditsWithoutValueObserversStillSignalAndAdopt) {
    // Without a value observer the arranger changes the document in place; observers of the
    // will-change signal must still see the old value.
    Arranger arranger;
    std::vector<double> tempoSeen;
    // Reads the tempo inside the signal, so each element is the value held just before the change
    // that the signal announces.
    auto sub = arranger.objectWillChange().subscribe([&] { tempoSeen.push_back(arranger.arrangement().tempo()); });
    int adoptions = 0;
    arranger.embeddedSoundAdopter = [&](const std::vector<Sound>&) { ++adoptions; };
    ASSERT_TRUE(arranger.setTempo(90));
    EXPECT_EQ(arranger.arrangement().tempo(), 90);
    // notifyMutation, the tempo write, the stamp.
    EXPECT_EQ(tempoSeen, (std::vector<double>{120, 120, 90}));
    // Two rather than three: notifyMutation signals without publishing, so the hook runs for the
    // tempo write and for the stamp.
    EXPECT_EQ(adoptions, 2);
}

TEST(Arranger, PushUndoSnapshotRecordsOnlyTheStep) {
    Arranger arranger;
    PublicationProbe probe(arranger);
    const uint64_t mark = arranger.undoPushCount();
    arranger.pushUndoSnapshot();
    EXPECT_EQ(arranger.undoPushCount(), mark + 1);
    EXPECT_TRUE(arranger.canUndo());
    // With no command label set, the step carries the name of the method that pushed it.
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST(Arranger, LookupsCompareIdentifiersExactly) {
    Arranger arranger;
    Arrangement doc;
    Track first;
    Track second;
    Block block = testing::blockAt(0);
    // The wanted block sits second in the second track, so its location {1, 1} cannot be mistaken
    // for a zero default or for swapped indices.
    second.blocks = {testing::blockAt(1920), block};
    doc.tracks = {first, second};
    AudioTrackItem audio = testing::makeAudioTrack();
    doc.audioTracks = {audio};
    arranger.setArrangement(doc);

    EXPECT_EQ(arranger.trackIndex(second.id.string()), 1u);
    // Identifiers are compared as text. The lower-case spelling stands for the same UUID but is
    // not found, so callers must pass the string exactly as string() gives it.
    EXPECT_FALSE(arranger.trackIndex(unicode::lowercased(second.id.string())));
    // Audio and MIDI tracks have separate lookups, and neither finds an identifier of the other
    // kind.
    EXPECT_FALSE(arranger.trackIndex(audio.id.string()));
    EXPECT_EQ(arranger.audioTrackIndex(audio.id.string()), 0u);
    EXPECT_FALSE(arranger.audioTrackIndex(first.id.string()));

    auto location = arranger.locateBlock(block.id.string());
    ASSERT_TRUE(location);
    EXPECT_EQ(*location, (Arranger::BlockLocation{1, 1}));
    EXPECT_EQ(arranger.ownerTrackID(block.id.string()), second.id.string());
    EXPECT_FALSE(arranger.ownerTrackID(unicode::lowercased(block.id.string())));
    EXPECT_FALSE(arranger.locateBlock(UUID::random().string()));
}

TEST(Arranger, AutomaticColourIndices) {
    Arranger arranger;
    Arrangement doc;
    doc.tracks.resize(3);
    doc.sections.resize(9);
    arranger.setArrangement(doc);

    // With the scheme off a new track gets no colour, while a section still gets one.
    EXPECT_FALSE(arranger.autoTrackColorIndex());
    EXPECT_EQ(arranger.autoSectionColorIndex(), 2);

    arranger.autoColorScheme = AutoColorScheme::gradient;
    // The gradient index equals the number of items already present: 3 for three tracks, 9 for
    // nine sections.
    EXPECT_EQ(arranger.autoTrackColorIndex(), 3);
    EXPECT_EQ(arranger.autoSectionColorIndex(), 9);

    // Random draws avoid the last item's colour.
    arranger.autoColorScheme = AutoColorScheme::random;
    doc.tracks.back().colorIndex = 0;
    doc.sections.back().colorIndex = 1;
    arranger.setArrangement(doc);
    // Fixes each draw at zero to make the result predictable. The last track has colour 0, so the
    // new one moves on to 1; the last section has colour 1, so 0 is free to use.
    AutoColorPalette::setRandomForTesting([](uint64_t) { return uint64_t{0}; });
    EXPECT_EQ(arranger.autoTrackColorIndex(), 1);
    EXPECT_EQ(arranger.autoSectionColorIndex(), 0);
    // The replacement is set on the class, not on this arranger, so it must be removed or later
    // tests in the same process would keep drawing zeros.
    AutoColorPalette::setRandomForTesting(nullptr);
}

TEST(Arranger, AuditionOverrideInvalidationOnlyWhileAnOverrideIsPresent) {
    Arranger arranger;
    Arrangement doc;
    Track track;
    Block block = testing::blockAt(0);
    track.blocks = {block};
    doc.tracks = {track};
    arranger.setArrangement(doc);

    // The block exists, but without an override there is nothing to invalidate and no track is
    // marked.
    arranger.invalidateAuditionOverride(block.id.string());
    EXPECT_TRUE(arranger.auditionInvalidatedTrackIDs.empty());

    // A default-built override is enough, because its presence counts and not its content.
    arranger.auditionBlocksOverride.emplace();
    arranger.invalidateAuditionOverride(UUID::random().string());
    EXPECT_TRUE(arranger.auditionInvalidatedTrackIDs.empty());
    arranger.invalidateAuditionOverride(block.id.string());
    // What gets recorded is the identifier of the track that owns the block, not that of the
    // block. An unknown block has no owner and therefore marks nothing.
    EXPECT_EQ(arranger.auditionInvalidatedTrackIDs, std::set<std::string>{track.id.string()});
}

TEST(Arranger, AddAudioTrackIsOneUndoableEdit) {
    ArrangerClock clock;
    Arranger arranger;
    PublicationProbe probe(arranger);
    // Moves time past the arranger's construction, so the stamp checked below must come from the
    // edit.
    clock.advance(5);
    const AudioTrackItem item = testing::makeAudioTrack("Vocals");
    ASSERT_TRUE(arranger.addAudioTrack(item));

    const auto& doc = arranger.arrangement();
    ASSERT_EQ(doc.audioTracks.size(), 1u);
    EXPECT_EQ(doc.audioTracks[0], item);
    EXPECT_EQ(doc.trackOrder, std::vector<std::string>{item.id.string()});
    EXPECT_EQ(doc.modifiedAt, clock.now());
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"addAudioTrack(_:)"});
    ASSERT_EQ(arranger.mutationLog().size(), 1u);
    EXPECT_EQ(arranger.mutationLog()[0].name, "addAudioTrack(_:)");
    // Audio list, track order, stamp; the log entry comes before the changes.
    EXPECT_EQ(probe.logSizes, (std::vector<size_t>{1, 1, 1}));

    // The edit reached observers as three publications, yet a single undo takes back the audio
    // list and the track order together.
    arranger.undo();
    EXPECT_TRUE(arranger.arrangement().audioTracks.empty());
    EXPECT_TRUE(arranger.arrangement().trackOrder.empty());
}

TEST(Arranger, AddAudioTrackRefusesAnIdentifierAlreadyInUse) {
    Arranger arranger;
    Arrangement doc;
    Track midi;
    doc.tracks = {midi};
    arranger.setArrangement(doc);
    const AudioTrackItem item = testing::makeAudioTrack();
    ASSERT_TRUE(arranger.addAudioTrack(item));

    // Created after the accepted track was added, so it counts publications from the refused calls
    // alone.
    PublicationProbe probe(arranger);
    const size_t depth = arranger.undoStack().depth();
    AudioTrackItem sameAsAudio = testing::makeAudioTrack("Again");
    sameAsAudio.id = item.id;
    AudioTrackItem sameAsMidi = testing::makeAudioTrack("Clash");
    // Identifiers must be unique across both kinds of track, so a clash with a MIDI track is
    // refused just like one with an audio track.
    sameAsMidi.id = midi.id;
    for (const auto& refused : {sameAsAudio, sameAsMidi}) {
        EXPECT_FALSE(arranger.addAudioTrack(refused));
    }
    EXPECT_EQ(arranger.arrangement().audioTracks.size(), 1u);
    // The MIDI track came in through setArrangement, which added no order entry for it. The single
    // entry belongs to the accepted audio track.
    EXPECT_EQ(arranger.arrangement().trackOrder.size(), 1u);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(arranger.mutationLog().size(), 1u);
    EXPECT_EQ(probe.count(), 0u);
}

TEST(Arranger, EditorHookPushesInitAndHonoursTheCommandLabel) {
    Arranger arranger;
    ASSERT_TRUE(arranger.arrangementEditor().pushUndo);
    arranger.arrangementEditor().pushUndo();
    // A command label set on the undo stack replaces the step's own name, here "init()", for the
    // pushes that follow.
    arranger.undoStack().commandLabel = "assistant turn";
    arranger.arrangementEditor().pushUndo();
    EXPECT_EQ(testing::undoLabels(arranger), (std::vector<std::string>{"init()", "assistant turn"}));
}

TEST(Arranger, EditorHookDoesNothingOnceTheArrangerIsGone) {
    auto arranger = std::make_unique<Arranger>();
    // A copy of the hook, which outlives the arranger it was taken from.
    auto hook = arranger->arrangementEditor().pushUndo;
    arranger.reset();
    ASSERT_TRUE(hook);
    // A successor, likely where the old one lived: the old hook must not reach it either.
    auto successor = std::make_unique<Arranger>();
    hook();  // must neither crash nor touch freed memory
    EXPECT_EQ(successor->undoStack().depth(), 0u);
    EXPECT_TRUE(successor->mutationLog().empty());
    // The successor's own hook does push, so the zero depth above comes from the old hook being
    // detached and not from hooks that never work.
    successor->arrangementEditor().pushUndo();
    EXPECT_EQ(successor->undoStack().depth(), 1u);
}

TEST(Arranger, HoldsTheEngineWithoutOwningIt) {
    Arranger arranger;
    auto player = std::make_shared<testing::RecordingPlayer>();
    arranger.setMixPlayer(player);
    EXPECT_EQ(arranger.mixPlayer(), player);
    // This was the last owning reference. The arranger does not keep the player alive, so
    // mixPlayer() turns null and callers must check it before each use.
    player.reset();
    EXPECT_FALSE(arranger.mixPlayer());
    // A publication without an engine still works.
    arranger.setArrangement(Arrangement("After"));
    EXPECT_EQ(arranger.arrangement().name, "After");
    arranger.setMixPlayer(nullptr);
    EXPECT_FALSE(arranger.mixPlayer());
}

}  // namespace
}  // namespace qarn
