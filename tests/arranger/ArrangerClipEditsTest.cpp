/*
 * Checks removing, moving and reprocessing audio clips through the arranger's public calls, and
 * what each edit leaves behind: undo labels, log entries, publications and the modification time.
 * The fixture loads one small arrangement, the tests address clips by track and clip identifier,
 * and the results are read back from the arranger's current arrangement. Accepted edits are
 * expected to record an undo step, while refused or pointless ones must leave the undo stack as it
 * was. Preparation goes through setArrangement, which adds no undo step, so the labels and depths
 * seen later come from the edit under test.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "audio/sources/AudioFileProcessor.h"

namespace qarn::clip_edits_test {
namespace {

using testing::PublicationProbe;
using testing::undoLabels;

// Two audio tracks and one MIDI track, so that a clip identifier can be paired with the wrong
// track. Clip "b" starts at tick 3840, which is bar 2 at 1920 ticks a bar.
class ArrangerClipEdits : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        AudioTrackItem vox = testing::makeAudioTrack("Vox");
        vox.clips = {AudioClip(ClipAssetRef::project("a"), 0, 10), AudioClip(ClipAssetRef::project("b"), 3840, 3)};
        AudioTrackItem other = testing::makeAudioTrack("Other");
        other.clips = {AudioClip(ClipAssetRef::project("c"), 0, 2)};
        doc.audioTracks = {vox, other};
        doc.tracks = {Track("gm-0")};
        arranger.setArrangement(doc);
    }
    std::string trackID(size_t t = 0) const { return arranger.arrangement().audioTracks[t].id.string(); }
    // Refers into the arranger's own arrangement, so a test that needs the earlier state must take
    // a copy before it edits.
    const AudioClip& clip(size_t i = 0, size_t t = 0) const { return arranger.arrangement().audioTracks[t].clips[i]; }
    std::string clipID(size_t i = 0, size_t t = 0) const { return clip(i, t).id.string(); }
    size_t clipCount() const { return arranger.arrangement().audioTracks[0].clips.size(); }
    // Changes a copy of the first clip on the first track and publishes the whole arrangement
    // again, which leaves the undo stack empty for the call under test.
    void editClip(const std::function<void(AudioClip&)>& change) {
        Arrangement doc = arranger.arrangement();
        change(doc.audioTracks[0].clips[0]);
        arranger.setArrangement(doc);
    }
    size_t depth() const { return arranger.undoStack().depth(); }

    static AudioFileProcessor::Result result(bool stereo) {
        AudioFileProcessor::Result r;
        r.url = "/tmp/q-proc/clip-norm.wav";
        r.durationSec = 4.5;
        r.peaks.maxL = {0.5f, 0.25f};
        r.peaks.minL = {0.4f, 0.2f};
        // A mono result leaves both right-channel lists empty.
        if (stereo) {
            r.peaks.maxR = {0.7f, 0.1f};
            r.peaks.minR = {0.6f, 0.05f};
        }
        return r;
    }
};

TEST_F(ArrangerClipEdits, RemovingAClipKeepsTheOthersInOrder) {
    // Copied before the removal, because the second clip moves down to index 0 afterwards.
    const AudioClip second = clip(1);
    // Moves the time on, so that the comparison with clock.now() below tells a fresh modification
    // time from one set earlier.
    clock.advance(1);
    arranger.removeAudioClip(trackID(), clipID(0));
    ASSERT_EQ(clipCount(), 1u);
    EXPECT_EQ(clip(0), second);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"removeAudioClip(trackID:clipID:)"});
    EXPECT_EQ(arranger.mutationLog().back().name, "removeAudioClip(trackID:clipID:)");
}

// Clip "c" exists, but on the second track, so asking for it on the first must fail just like an
// unknown identifier. A MIDI track's identifier does not resolve either. The refusals leave no
// publication, undo step or log entry.
TEST_F(ArrangerClipEdits, ClipsAreOnlyFoundOnTheirOwnAudioTrack) {
    PublicationProbe probe(arranger);
    const std::string midi = arranger.arrangement().tracks[0].id.string();
    arranger.removeAudioClip(trackID(), clipID(0, 1));
    arranger.removeAudioClip(midi, clipID(0));
    arranger.moveAudioClip(trackID(), clipID(0, 1), 2);
    arranger.moveAudioClip("nope", clipID(0), 2);
    EXPECT_FALSE(arranger.applyAudioFileProcessing(trackID(), clipID(0, 1), result(false)));
    EXPECT_FALSE(arranger.applyAudioFileProcessing(trackID(1), "nope", result(false)));
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST_F(ArrangerClipEdits, MovingSetsOnlyTheStartAndKeepsListPositions) {
    arranger.moveAudioClip(trackID(), clipID(1), -1);
    EXPECT_EQ(clip(1).startTick, 0);  // bar -1 counts as bar 0
    // Both clips now start at tick 0, and "b" stays at index 1: the list is not sorted again by
    // start.
    EXPECT_EQ(clip(1).asset().value, "b");
    EXPECT_EQ(clip(0).asset().value, "a");
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"moveAudioClip(trackID:clipID:toBar:)"});

    // Fractions of a bar are kept: 2.5 * 1920 = 4800 ticks.
    arranger.moveAudioClip(trackID(), clipID(0), 2.5);
    EXPECT_EQ(clip(0).startTick, 4800);
    EXPECT_EQ(clip(0).durationSec, 10);

    const size_t before = depth();
    PublicationProbe probe(arranger);
    arranger.moveAudioClip(trackID(), clipID(0), 2.5);  // already there
    // A bar that is not finite gives no usable tick, so the move is dropped before anything is
    // recorded.
    arranger.moveAudioClip(trackID(), clipID(0), std::numeric_limits<double>::quiet_NaN());
    arranger.moveAudioClip(trackID(), clipID(0), std::numeric_limits<double>::infinity());
    EXPECT_EQ(depth(), before);
    EXPECT_EQ(probe.count(), 0u);
}

TEST_F(ArrangerClipEdits, ProcessingPointsTheClipAtTheNewFileAndResetsTrims) {
    // Gives the clip values that differ from those processing writes, so that both a missed reset
    // and an unwanted one show up.
    editClip([](AudioClip& c) {
        c.trimStart = 1;
        c.trimLength = 3;
        c.gain = 0.5f;
        c.fadeInSec = 0.2;
        c.fadeOutSec = 0.3;
        c.playbackRate = 1.5;
        c.startTick = 960;
        c.name = "take";
        c.lapIndex = 2;
    });
    const AudioClip before = clip();
    clock.advance(1);
    EXPECT_TRUE(arranger.applyAudioFileProcessing(trackID(), clipID(), result(true)));
    EXPECT_EQ(clip().asset(), ClipAssetRef::external("/tmp/q-proc/clip-norm.wav"));
    EXPECT_EQ(clip().durationSec, 4.5);
    EXPECT_EQ(clip().trimStart, 0);
    EXPECT_EQ(clip().trimLength, 0);
    EXPECT_EQ(clip().waveformMax, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_EQ(clip().waveformMin, (std::vector<float>{0.4f, 0.2f}));
    EXPECT_EQ(clip().waveformRightMax, (std::vector<float>{0.7f, 0.1f}));
    EXPECT_EQ(clip().waveformRightMin, (std::vector<float>{0.6f, 0.05f}));
    // Starts from the processed clip and puts back the old value of each field that processing may
    // write. If the outcome equals the clip from before, then gain, fades, playback rate, start,
    // name and lap index were left alone.
    AudioClip expectedRest = clip();
    expectedRest.setAsset(before.asset());
    expectedRest.durationSec = before.durationSec;
    expectedRest.trimStart = before.trimStart;
    expectedRest.trimLength = before.trimLength;
    expectedRest.waveformMax = before.waveformMax;
    expectedRest.waveformMin = before.waveformMin;
    expectedRest.waveformRightMax = before.waveformRightMax;
    expectedRest.waveformRightMin = before.waveformRightMin;
    EXPECT_EQ(expectedRest, before);
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"applyAudioFileProcessing(trackID:clipID:result:)"});
}

// Right-channel peaks of the old file must not outlive it, or the clip would still report itself
// as stereo.
TEST_F(ArrangerClipEdits, AMonoResultClearsTheOldRightChannel) {
    editClip([](AudioClip& c) {
        c.waveformRightMax = std::vector<float>{0.9f};
        c.waveformRightMin = std::vector<float>{0.9f};
    });
    EXPECT_TRUE(arranger.applyAudioFileProcessing(trackID(), clipID(), result(false)));
    EXPECT_TRUE(clip().waveformRightMax.empty());
    EXPECT_TRUE(clip().waveformRightMin.empty());
    EXPECT_EQ(clip().waveformMax, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_FALSE(clip().isStereo());
}

// Tuned notes belong to the old audio and are dropped, while the chosen key survives. Key 0 in
// major counts as the default, so nothing is left worth keeping and the whole edit goes; key 7
// major and key 0 minor both stay.
TEST_F(ArrangerClipEdits, ProcessingDropsTunedNotesAndADefaultPitchEdit) {
    struct Case {
        int64_t key;
        bool isMajor;
        bool kept;
    };
    for (const Case c : {Case{0, true, false}, Case{7, true, true}, Case{0, false, true}}) {
        editClip([&](AudioClip& clip) { clip.pitchEdit = AudioClipPitchEdit({TunedNote{}}, c.key, c.isMajor, "p:a"); });
        EXPECT_TRUE(arranger.applyAudioFileProcessing(trackID(), clipID(), result(false)));
        ASSERT_EQ(clip().pitchEdit.has_value(), c.kept) << c.key;
        // Without a pitch edit there is nothing to dereference below.
        if (!c.kept) continue;
        EXPECT_TRUE(clip().pitchEdit->notes.empty());
        EXPECT_EQ(clip().pitchEdit->key, c.key);
        EXPECT_EQ(clip().pitchEdit->isMajor, c.isMajor);
        // The edit was tied to "p:a" and must now name the new file, with "e:" in front of the
        // external path.
        EXPECT_EQ(clip().pitchEdit->assetKey, std::optional<std::string>("e:/tmp/q-proc/clip-norm.wav"));
    }
    // A clip without a pitch edit must not gain one through processing.
    editClip([](AudioClip& clip) { clip.pitchEdit = std::nullopt; });
    EXPECT_TRUE(arranger.applyAudioFileProcessing(trackID(), clipID(), result(false)));
    EXPECT_FALSE(clip().pitchEdit);
}

// The NaN length is rejected before the undo step is taken, so the call returns false and the
// depth stays 0.
TEST_F(ArrangerClipEdits, ProcessingRefusesALengthThatIsNotFinite) {
    auto bad = result(false);
    bad.durationSec = std::numeric_limits<double>::quiet_NaN();
    EXPECT_FALSE(arranger.applyAudioFileProcessing(trackID(), clipID(), bad));
    EXPECT_EQ(depth(), 0u);
}

}  // namespace
}  // namespace qarn::clip_edits_test
