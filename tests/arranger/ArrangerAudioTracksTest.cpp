#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"

namespace qarn::audio_tracks_test {
namespace {

using testing::PublicationProbe;
using testing::undoLabels;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

AudioClip clipAt(double startTick, double durationSec, std::string asset = "a") {
    return AudioClip(ClipAssetRef::project(std::move(asset)), startTick, durationSec);
}

class ArrangerAudioTracks : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        doc.audioTracks = {testing::makeAudioTrack("Vox"), testing::makeAudioTrack("Gtr")};
        Track midi;
        doc.tracks = {midi};
        arranger.setArrangement(doc);
    }
    std::string audioID(size_t i = 0) const { return arranger.arrangement().audioTracks[i].id.string(); }
    std::string midiID() const { return arranger.arrangement().tracks[0].id.string(); }
    const std::vector<AudioClip>& clips(size_t i = 0) const { return arranger.arrangement().audioTracks[i].clips; }
    size_t depth() const { return arranger.undoStack().depth(); }
    size_t logSize() const { return arranger.mutationLog().size(); }
};

TEST_F(ArrangerAudioTracks, NewTrackWithClipHoldsTheClipAsGivenAndStaysOutOfTheOrder) {
    AudioClip clip = clipAt(960, 4);
    clip.gain = 0.5f;
    clip.name = "take";
    const auto orderBefore = arranger.arrangement().trackOrder;
    clock.advance(5);

    arranger.addAudioTrackWithClip("Import", clip);

    const auto& tracks = arranger.arrangement().audioTracks;
    ASSERT_EQ(tracks.size(), 3u);
    const AudioTrackItem& made = tracks.back();
    EXPECT_EQ(made.name, "Import");
    EXPECT_EQ(made.clips, std::vector<AudioClip>{clip});
    EXPECT_NE(made.id, tracks[0].id);
    EXPECT_TRUE(made.isEnabled);
    EXPECT_FALSE(made.isSolo);
    EXPECT_EQ(made.volumeDb, 0);
    EXPECT_EQ(made.panPos, 0);
    EXPECT_FALSE(made.outputBusID);
    EXPECT_TRUE(made.sends.empty());
    EXPECT_TRUE(made.effects.empty());
    EXPECT_FALSE(made.isMono);
    EXPECT_FALSE(made.inputDeviceUID);
    EXPECT_EQ(made.inputChannel, 0);
    EXPECT_EQ(made.monitorMode, "off");
    EXPECT_FALSE(made.height);
    EXPECT_EQ(arranger.arrangement().trackOrder, orderBefore);
    // Among the audio tracks missing from the order, before the unordered MIDI tracks.
    EXPECT_EQ(arranger.arrangement().userTrackDisplayOrder(),
              (std::vector<std::string>{audioID(0), audioID(1), made.id.string(), midiID()}));
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"addAudioTrackWithClip(name:clip:)"});
    ASSERT_EQ(logSize(), 1u);
    EXPECT_EQ(arranger.mutationLog()[0].name, "addAudioTrackWithClip(name:clip:)");

    arranger.undo();
    EXPECT_EQ(arranger.arrangement().audioTracks.size(), 2u);
}

TEST_F(ArrangerAudioTracks, NewTrackPublishesTheTrackBeforeTheLogEntryAndTheStamp) {
    PublicationProbe probe(arranger);
    arranger.addAudioTrackWithClip("Import", clipAt(0, 1));
    ASSERT_EQ(probe.count(), 2u);
    EXPECT_EQ(probe.values[0].audioTracks.size(), 3u);
    EXPECT_EQ(probe.logSizes, (std::vector<size_t>{0, 1}));
}

TEST_F(ArrangerAudioTracks, AddedClipIsAppendedLastWhateverItsStart) {
    arranger.addAudioClipToTrack(audioID(1), clipAt(3840, 1, "late"));
    arranger.addAudioClipToTrack(audioID(1), clipAt(0, 1, "early"));
    ASSERT_EQ(clips(1).size(), 2u);
    EXPECT_EQ(clips(1)[0].asset().value, "late");
    EXPECT_EQ(clips(1)[1].asset().value, "early");
    EXPECT_TRUE(clips(0).empty());
    EXPECT_EQ(undoLabels(arranger),
              (std::vector<std::string>{"addAudioClipToTrack(trackID:clip:)", "addAudioClipToTrack(trackID:clip:)"}));
    EXPECT_EQ(logSize(), 2u);
}

TEST_F(ArrangerAudioTracks, AddingToAnUnknownOrMIDITrackChangesNothing) {
    PublicationProbe probe(arranger);
    for (const std::string& id : {std::string("nope"), midiID(), lowered(audioID())}) {
        arranger.addAudioClipToTrack(id, clipAt(0, 1));
    }
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);
    EXPECT_EQ(logSize(), 0u);
}

TEST_F(ArrangerAudioTracks, ClipsWithNumbersThatAreNotFiniteAreRefusedAndNegativeStartsBecomeZero) {
    // clang-format off
    const std::vector<std::function<void(AudioClip&)>> spoilers = {
        [](AudioClip& c) { c.startTick = nan; },     [](AudioClip& c) { c.startTick = inf; },
        [](AudioClip& c) { c.durationSec = nan; },   [](AudioClip& c) { c.trimStart = -inf; },
        [](AudioClip& c) { c.trimLength = nan; },    [](AudioClip& c) { c.playbackRate = inf; },
        [](AudioClip& c) { c.fadeInSec = nan; },     [](AudioClip& c) { c.fadeOutSec = nan; },
        [](AudioClip& c) { c.sourceStartSec = nan; },
        [](AudioClip& c) { c.gain = std::numeric_limits<float>::quiet_NaN(); },
    };
    // clang-format on
    PublicationProbe probe(arranger);
    for (const auto& spoil : spoilers) {
        AudioClip clip = clipAt(0, 1);
        spoil(clip);
        arranger.addAudioClipToTrack(audioID(), clip);
        arranger.addAudioTrackWithClip("Bad", clip);
    }
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);

    arranger.addAudioClipToTrack(audioID(), clipAt(-100, 1));
    arranger.addAudioTrackWithClip("Early", clipAt(-5, 1));
    EXPECT_EQ(clips(0).at(0).startTick, 0);
    EXPECT_EQ(arranger.arrangement().audioTracks.back().clips.at(0).startTick, 0);
}

}  // namespace
}  // namespace qarn::audio_tracks_test
