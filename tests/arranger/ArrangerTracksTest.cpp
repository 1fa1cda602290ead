/*
 * Checks the Arranger's edits on single tracks, from mixer values and names to sounds and newly
 * added tracks, and its test for drum sounds. The fixture holds two MIDI tracks and one audio
 * track. Mixer setters and renaming find their track by ID and run through mutateTrack or
 * mutateAudioTrack, which is why those labels appear in the undo stack and log instead of the
 * setter's name. Adding a track and setting an instrument log under their own names. The calls
 * differ in whether they push an undo step, which tests read from the stack depth.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/RecordingPlayer.h"
#include "plugins/InstalledPluginList.h"
#include "support/SoundLibraryHome.h"

namespace qarn::tracks_test {
namespace {

using testing::ArrangerClock;
using testing::PublicationProbe;
using testing::RecordingPlayer;
using testing::undoLabels;

// A clamp built on comparisons hands a NaN straight through, because each comparison with it is
// false. The mixer test feeds it to the setters and expects the lower bound.
constexpr float fnan = std::numeric_limits<float>::quiet_NaN();

class ArrangerTracks : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        doc.tracks = {Track("gm-0"), Track("gm-48")};
        doc.audioTracks = {testing::makeAudioTrack("Vox")};
        for (const auto& t : doc.tracks) doc.trackOrder.push_back(t.id.string());
        doc.trackOrder.push_back(doc.audioTracks[0].id.string());
        arranger.setArrangement(doc);
        // Moves time on once the document is loaded, so a modifiedAt equal to clock.now() points
        // to an edit made by the test.
        clock.advance(5);
    }
    // The plugin list is set through a static call and outlives the fixture. Clearing it here,
    // which also happens after a failed assertion, keeps one test's plugins out of the next.
    void TearDown() override { InstalledPluginList::setShared(nullptr); }

    std::string midiID(size_t i) const { return arranger.arrangement().tracks[i].id.string(); }
    std::string audioID() const { return arranger.arrangement().audioTracks[0].id.string(); }
    const Track& midi(size_t i) const { return arranger.arrangement().tracks[i]; }
    const AudioTrackItem& audio() const { return arranger.arrangement().audioTracks[0]; }
};

// With undo requested, one edit gives one undo step and two publications. The probe notes the log
// length at each: 0 when the change goes out, 1 when the stamp follows the log entry.
TEST_F(ArrangerTracks, WrapperPushesPublishesLogsAndStampsInOrder) {
    PublicationProbe probe(arranger);
    arranger.mutateTrack(midiID(0), true, [](Track& t) { t.volumeDb = -3; });
    EXPECT_EQ(midi(0).volumeDb, -3);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"mutateTrack(_:undo:_:)"});
    // The change is published before it is logged; the stamp after.
    ASSERT_EQ(probe.count(), 2u);
    EXPECT_EQ(probe.logSizes[0], 0u);
    EXPECT_EQ(probe.logSizes[1], 1u);
    EXPECT_EQ(arranger.mutationLog().back().name, "mutateTrack(_:undo:_:)");
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    // No match: nothing at all.
    arranger.mutateTrack(audioID(), true, [](Track& t) { t.volumeDb = 1; });
    // Each wrapper searches its own kind of track, so an ID of the other kind finds nothing.
    arranger.mutateAudioTrack(midiID(0), true, [](AudioTrackItem& t) { t.volumeDb = 1; });
    EXPECT_EQ(probe.count(), 2u);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(arranger.mutationLog().size(), 1u);

    arranger.mutateAudioTrack(audioID(), false, [](AudioTrackItem& t) { t.name = "B"; });
    EXPECT_EQ(audio().name, "B");
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    EXPECT_EQ(arranger.mutationLog().back().name, "mutateAudioTrack(_:undo:_:)");
}

TEST_F(ArrangerTracks, MixerSettersClampAndFollowTheirUndoRules) {
    struct Case {
        float given;
        float volume;
        float pan;
    };
    // Volume is held to -120 through 6 and pan to -100 through 100. An input of 10 therefore gives
    // volume 6 but pan 10, and 250 gives 6 and 100.
    for (const Case& c : {Case{10, 6, 10}, Case{-500, -120, -100}, Case{fnan, -120, -100}, Case{250, 6, 100}}) {
        SCOPED_TRACE(c.given);
        const size_t depth = arranger.undoStack().depth();
        arranger.setTrackVolume(midiID(0), c.given);
        arranger.setTrackPan(midiID(0), c.given);
        arranger.setAudioTrackVolume(audioID(), c.given);
        arranger.setAudioTrackPan(audioID(), c.given);
        EXPECT_EQ(midi(0).volumeDb, c.volume);
        EXPECT_EQ(midi(0).panPos, c.pan);
        EXPECT_EQ(audio().volumeDb, c.volume);
        EXPECT_EQ(audio().panPos, c.pan);
        // One step for each of the four setters. The NaN row sets the same values the row before
        // it left behind, and its steps are still pushed.
        EXPECT_EQ(arranger.undoStack().depth(), depth + 4);
    }
    // The same value again still pushes and logs.
    const size_t depth = arranger.undoStack().depth();
    const size_t logs = arranger.mutationLog().size();
    arranger.setTrackVolume(midiID(0), 6);
    EXPECT_EQ(arranger.undoStack().depth(), depth + 1);
    EXPECT_EQ(arranger.mutationLog().size(), logs + 1);
    EXPECT_EQ(undoLabels(arranger).back(), "mutateTrack(_:undo:_:)");
}

TEST_F(ArrangerTracks, EnabledAndSoloPushNothingButReachAPlayingEngine) {
    auto player = std::make_shared<RecordingPlayer>();
    arranger.setMixPlayer(player);
    // Drops anything recorded while the player was attached, so the four states counted below
    // belong to the four switches.
    player->soloMuteStates.clear();
    const size_t depth = arranger.undoStack().depth();

    arranger.setTrackEnabled(midiID(0), false);
    arranger.setTrackSolo(midiID(1), true);
    arranger.setAudioTrackEnabled(audioID(), false);
    arranger.setAudioTrackSolo(audioID(), true);
    EXPECT_FALSE(midi(0).isEnabled);
    EXPECT_TRUE(midi(1).isSolo);
    EXPECT_FALSE(audio().isEnabled);
    EXPECT_TRUE(audio().isSolo);
    EXPECT_EQ(arranger.undoStack().depth(), depth);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    const std::vector<std::string> labels = {"mutateTrack(_:undo:_:)", "mutateTrack(_:undo:_:)",
                                             "mutateAudioTrack(_:undo:_:)", "mutateAudioTrack(_:undo:_:)"};
    // Must be a fatal check: with fewer than four entries the unsigned subtraction in the loop
    // would wrap around and index far outside the log.
    ASSERT_GE(arranger.mutationLog().size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(arranger.mutationLog()[arranger.mutationLog().size() - 4 + i].name, labels[i]);
    }
    // The engine's sets follow every switch.
    ASSERT_EQ(player->soloMuteStates.size(), 4u);
    const auto& last = player->soloMuteStates.back();
    EXPECT_FALSE(last.at(midiID(0)).isEnabled);
    EXPECT_TRUE(last.at(midiID(1)).solo);
    // The first value is solo and the second is enabled, so this is the audio track soloed and
    // switched off.
    EXPECT_EQ(last.at(audioID()), (SoloMuteState{true, false}));

    // An unknown track reaches nothing.
    arranger.setTrackSolo("nope", true);
    EXPECT_EQ(player->soloMuteStates.size(), 4u);
}

TEST_F(ArrangerTracks, RenameTrackTrimsRefusesBlanksAndSkipsTheSameName) {
    EXPECT_TRUE(arranger.renameTrack(midiID(0), "  Lead \n"));
    EXPECT_EQ(midi(0).customName, "Lead");
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"mutateTrack(_:undo:_:)"});

    // Setting the current name counts as success but pushes nothing. Blank names and audio track
    // IDs are refused, so the depth stays at the one step from the first rename.
    EXPECT_TRUE(arranger.renameTrack(midiID(0), "Lead"));
    EXPECT_FALSE(arranger.renameTrack(midiID(0), "   "));
    EXPECT_FALSE(arranger.renameTrack(audioID(), "X"));
    EXPECT_EQ(arranger.undoStack().depth(), 1u);

    // A present empty name is not the trimmed name: renamed.
    arranger.mutateTrack(midiID(1), false, [](Track& t) { t.customName = ""; });
    EXPECT_TRUE(arranger.renameTrack(midiID(1), "Pad"));
    EXPECT_EQ(midi(1).customName, "Pad");
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
}

TEST_F(ArrangerTracks, AddTrackWithSoundAppendsAFreshTrackLast) {
    arranger.autoColorScheme = AutoColorScheme::gradient;
    const Track made = arranger.addTrackWithSound("drumkit-0", " Kit ");
    const auto& doc = arranger.arrangement();
    ASSERT_EQ(doc.tracks.size(), 3u);
    EXPECT_EQ(doc.tracks.back(), made);
    EXPECT_EQ(doc.trackOrder.back(), made.id.string());
    EXPECT_EQ(made.soundID, "drumkit-0");
    EXPECT_EQ(made.customName, " Kit ");
    EXPECT_TRUE(made.isDrumTrack);
    EXPECT_FALSE(made.colorIndex);
    // Builds a default track and copies over the four values an added track may set. The
    // comparison then fails if addTrackWithSound touches another compared field, such as the
    // colour under the gradient scheme.
    Track defaults;
    defaults.id = made.id;
    defaults.soundID = made.soundID;
    defaults.customName = made.customName;
    defaults.isDrumTrack = true;
    EXPECT_EQ(made, defaults);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"pushUndoSnapshot()"});
    EXPECT_EQ(arranger.mutationLog().back().name, "addTrackWithSound(soundID:name:)");

    // An unknown identifier is stored as given.
    EXPECT_EQ(arranger.addTrackWithSound("nowhere-1", "N").soundID, "nowhere-1");
}

TEST_F(ArrangerTracks, SetTrackInstrumentByPositionSetsTheDrumFlag) {
    // With two MIDI tracks the valid positions are 0 and 1, so these are the nearest values
    // outside on either side. Neither reaches the undo stack or the log.
    for (int64_t bad : {int64_t{-1}, int64_t{2}}) arranger.setTrackInstrument(bad, "drumkit-0");
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());

    arranger.setTrackInstrument(1, "drumkit-0");
    EXPECT_EQ(midi(1).soundID, "drumkit-0");
    EXPECT_TRUE(midi(1).isDrumTrack);
    arranger.setTrackInstrument(1, "gm-5");
    EXPECT_FALSE(midi(1).isDrumTrack);
    EXPECT_EQ(undoLabels(arranger), (std::vector<std::string>{"pushUndoSnapshot()", "pushUndoSnapshot()"}));
    EXPECT_EQ(arranger.mutationLog().back().name, "setTrackInstrument(trackIndex:soundID:)");
}

// Adds the track to both the track list and the order list and does nothing else. The clock moves
// first so that an unwanted stamp would differ from the old one.
TEST_F(ArrangerTracks, AppendRegisteredLeavesUndoLogAndStampToTheCaller) {
    const Date before = arranger.arrangement().modifiedAt;
    clock.advance(1);
    Track track("gm-3");
    arranger.appendRegistered(track);
    EXPECT_EQ(arranger.arrangement().tracks.back(), track);
    EXPECT_EQ(arranger.arrangement().trackOrder.back(), track.id.string());
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
    EXPECT_EQ(arranger.arrangement().modifiedAt, before);
}

TEST_F(ArrangerTracks, IsDrumSoundAsksPluginsAndTheLibrary) {
    PluginDescriptor drums;
    drums.id = "vst3:ABC";
    // The word is in capitals inside a longer category, and the sound still has to count as a drum
    // sound.
    drums.category = "Instrument|DRUM Machine";
    PluginDescriptor synth;
    synth.id = "vst3:SYN";
    synth.category = "Instrument|Synth";
    InstalledPluginList::setShared(std::make_shared<FixedPluginList>(std::vector<PluginDescriptor>{drums, synth}));

    EXPECT_TRUE(Arranger::isDrumSound("ext:vst3:ABC"));
    EXPECT_FALSE(Arranger::isDrumSound("ext:vst3:SYN"));
    EXPECT_FALSE(Arranger::isDrumSound("ext:vst3:missing"));
    EXPECT_TRUE(Arranger::isDrumSound("drumkit-0"));
    // The drumkit prefix alone is not enough; an identifier with no kit behind it is not a drum
    // sound.
    EXPECT_FALSE(Arranger::isDrumSound("drumkit-9999"));
    EXPECT_FALSE(Arranger::isDrumSound("gm-0"));

    InstalledPluginList::setShared(nullptr);
    EXPECT_FALSE(Arranger::isDrumSound("ext:vst3:ABC"));
}

}  // namespace
}  // namespace qarn::tracks_test
