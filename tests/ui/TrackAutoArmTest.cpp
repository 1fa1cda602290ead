/*
 * Passes pairs of previous and current selections to TrackAutoArm and checks which tracks the
 * playback engine then has armed, pending or monitored. The arranger supplies the document that
 * tells audio, MIDI and layer identifiers apart, and the engine holds the arm state that carries
 * over from one call to the next. Permission answers are kept back by the fixture, so a test
 * decides when a grant arrives, and the device loop has to be drained before its effect is
 * checked.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "arranger/Arranger.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "platform/Unicode.h"
#include "ui/TrackAutoArm.h"

namespace qarn {
namespace track_auto_arm_test {

using Set = std::set<std::string>;
using List = std::vector<std::string>;

// A plain MIDI track M, a layered parent P with layers L1 and L2, a layer O whose parent is gone,
// and audio tracks A1 and A2 monitored "auto", against an engine on the stepped null device whose
// microphone permission the test answers.
class TrackAutoArmTest : public ::testing::Test {
protected:
    void SetUp() override {
        Track plain("gm-0"), parent("gm-0"), layer1("gm-48"), layer2("gm-49"), orphan("gm-50");
        parent.isAggregate = true;
        layer1.aggregateID = parent.id;
        layer2.aggregateID = parent.id;
        parent.layerIDs = {layer1.id, layer2.id};
        orphan.aggregateID = UUID::random();
        AudioTrackItem audio1("A1"), audio2("A2");
        audio1.monitorMode = "auto";
        audio2.monitorMode = "auto";
        Arrangement doc;
        doc.tracks = {plain, parent, layer1, layer2, orphan};
        doc.audioTracks = {audio1, audio2};
        arranger.setArrangement(doc);
        M = plain.id.string();
        P = parent.id.string();
        L1 = layer1.id.string();
        L2 = layer2.id.string();
        O = orphan.id.string();
        A1 = audio1.id.string();
        A2 = audio2.id.string();

        // The status is read from the field at the time of each call, so a test can change it
        // midway. Requests are stored unanswered, in the order in which they were made.
        engine.capturePermissionStatus = [this] { return permission; };
        engine.capturePermissionRequest = [this](std::function<void(bool)> answer) {
            asked.push_back(std::move(answer));
        };
        // Gives the engine the "auto" modes on which the expected monitoring sets depend.
        engine.syncMonitorModes(doc.audioTracks);
    }
    // Runs what is still queued on the device loop while the engine and arranger exist; the
    // members are destroyed after this.
    void TearDown() override { device.loop.drain(); }

    // Returns the number of arm requests made, which is not the number of armed tracks: a request
    // may still wait for permission or be replaced by a later one.
    std::int64_t sync(const Set& previous, const Set& current) {
        return TrackAutoArm::sync(previous, current, arranger, engine);
    }

    testing::SteppedDevice device{48000};
    // Built from the device's services, so the device must be declared first; it is then also
    // destroyed after the engine.
    PlaybackEngine engine{device.services()};
    Arranger arranger;
    PlaybackEngine::CapturePermission permission = PlaybackEngine::CapturePermission::authorized;
    std::vector<std::function<void(bool)>> asked;
    std::string M, P, L1, L2, O, A1, A2;
};

TEST_F(TrackAutoArmTest, SplitSortsMapsAndDropsUnknownIdentifiers) {
    const Arrangement& doc = arranger.arrangement();
    // Maps both layers to the parent and gives no answer for other identifiers, so M has to stand
    // for itself.
    const TrackAutoArm::RecordingTarget toP = [this](const std::string& id) -> std::optional<std::string> {
        if (id == L1 || id == L2) return P;
        return std::nullopt;
    };
    const auto targets = TrackAutoArm::split({A2, A1, L2, L1, M, "nope", unicode::lowercased(M)}, doc, toP);
    EXPECT_EQ(targets.audio, (List{std::min(A1, A2), std::max(A1, A2)}));
    // The identifiers are random, so the expected order is worked out here. The set walks them
    // ascending and a target is taken at its first appearance: with L2 < M < L1 the result is P,
    // M, even if M sorts before P.
    List midi;
    for (const std::string& id : Set{L1, L2, M}) {
        const std::string target = (id == M) ? M : P;
        if (std::find(midi.begin(), midi.end(), target) == midi.end()) midi.push_back(target);
    }
    EXPECT_EQ(targets.midi, midi) << "ascending by the selected identifier, each target once";
    EXPECT_EQ(TrackAutoArm::split({O}, doc, {}).midi, List{O});
    EXPECT_EQ(TrackAutoArm::split({}, doc, toP), TrackAutoArm::Targets{});
}

TEST_F(TrackAutoArmTest, SelectionChangesArmAndDisarmInTheEngine) {
    // The steps share one engine, and the previous selection of a step is the current one of the
    // step before. The last three sets are the engine's state after the call.
    struct Step {
        const char* what;
        Set previous, current;
        std::int64_t requests;
        Set audio, midi, monitored;
    };
    // Arming MIDI clears the audio arm. In the fifth step the one request is for M, and A1 loses
    // its arm although it stays selected; in the seventh, A2 and M make 2 requests and M is left.
    const std::vector<Step> steps{
        {"two layers arm their parent once", {}, {L1, L2}, 1, {}, {P}, {}},
        {"moving within the group changes nothing", {L1, L2}, {L2}, 0, {}, {P}, {}},
        {"a layer without its parent arms itself", {L2}, {O}, 1, {}, {O}, {}},
        {"an audio track", {O}, {A1}, 1, {A1}, {}, {A1}},
        {"kept selected, not re-armed", {A1}, {A1, M}, 1, {}, {M}, {}},
        {"deselected", {A1, M}, {}, 0, {}, {}, {}},
        {"audio and MIDI together end with MIDI", {}, {A2, M}, 2, {}, {M}, {}},
        {"unknown and lower-case identifiers are ignored", {A2, M}, {"x", unicode::lowercased(A1)}, 0, {}, {}, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        EXPECT_EQ(sync(step.previous, step.current), step.requests);
        EXPECT_EQ(engine.armedAudioTrackIDs.get(), step.audio);
        EXPECT_EQ(engine.armedMIDITrackIDs.get(), step.midi);
        EXPECT_EQ(engine.monitoringTrackIDs(), step.monitored) << "monitoring follows every change of the audio arms";
    }
    // With permission granted from the start, no arm had to ask.
    EXPECT_TRUE(asked.empty());
}

TEST_F(TrackAutoArmTest, ArmedTracksAreNotArmedAgainAndDeletedTracksAreLeftAlone) {
    // Armed directly in the engine, so sync meets a newly selected track that is armed already.
    engine.armAudioTrack(A1);
    EXPECT_EQ(sync({}, {A1}), 0) << "still armed: no second request";
    EXPECT_EQ(engine.armedAudioTrackIDs.get(), Set{A1});

    // A track deleted before the call is no longer a track: neither disarmed nor armed.
    const std::string gone = A1;
    Arrangement doc = arranger.arrangement();
    // The first audio track is A1, as SetUp lists it before A2.
    doc.audioTracks.erase(doc.audioTracks.begin());
    arranger.setArrangement(doc);
    EXPECT_EQ(sync({gone}, {}), 0);
    EXPECT_EQ(engine.armedAudioTrackIDs.get(), Set{gone});
}

TEST_F(TrackAutoArmTest, APendingPermissionIsDroppedWithTheSelectionAndOnlyTheLastAskArms) {
    permission = PlaybackEngine::CapturePermission::undetermined;
    // The request counts although nothing is armed yet; the track waits as pending until the
    // answer comes.
    EXPECT_EQ(sync({}, {A1}), 1);
    EXPECT_EQ(engine.pendingAudioArmTrackID(), A1);
    EXPECT_EQ(sync({A1}, {}), 0);
    EXPECT_EQ(engine.pendingAudioArmTrackID(), std::nullopt);
    ASSERT_EQ(asked.size(), 1u);
    asked[0](true);
    device.loop.drain();
    EXPECT_TRUE(engine.armedAudioTrackIDs.get().empty()) << "a late grant arms nothing";

    // Audio targets are requested in ascending order and a new request takes over the single
    // pending place, so the greater identifier remains. The stored answers are now three: the
    // stale one from above and two from this call.
    EXPECT_EQ(sync({}, {A1, A2}), 2);
    ASSERT_EQ(asked.size(), 3u);
    const std::string last = std::max(A1, A2);
    EXPECT_EQ(engine.pendingAudioArmTrackID(), last);
    asked[1](true);
    asked[2](true);
    device.loop.drain();
    EXPECT_EQ(engine.armedAudioTrackIDs.get(), Set{last}) << "the later ask replaced the earlier one";
    EXPECT_EQ(engine.monitoringTrackIDs(), Set{last});
}

}  // namespace track_auto_arm_test
}  // namespace qarn
