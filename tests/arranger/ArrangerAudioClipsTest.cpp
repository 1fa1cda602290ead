/*
 * Checks the Arranger calls that edit audio clips and rename audio tracks: gain and fades, trims,
 * pitch edits, waveform peaks, playback rate and names. The fixture loads one track with two clips
 * and one empty track, and the setters find a clip by its track and clip id strings. Where a
 * setter takes a bool after the ids, true records an undo step and false changes the clip without
 * one, which the depth checks rely on. Between calls, editClip puts a clip directly into the state
 * the next step needs.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "audio/sources/WaveformExtractor.h"

namespace qarn::audio_clips_test {
namespace {

using testing::PublicationProbe;
using testing::undoLabels;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

class ArrangerAudioClips : public ::testing::Test {
protected:
    testing::ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        AudioTrackItem track = testing::makeAudioTrack("Vox");
        // Both clips use the same asset. They start at ticks 0 and 1920 and last 10 and 3 seconds,
        // the limits that the trims and fades below are measured against.
        track.clips = {AudioClip(ClipAssetRef::project("a"), 0, 10), AudioClip(ClipAssetRef::project("a"), 1920, 3)};
        doc.audioTracks = {track, testing::makeAudioTrack("Empty")};
        arranger.setArrangement(doc);
    }
    std::string trackID() const { return arranger.arrangement().audioTracks[0].id.string(); }
    std::string clipID(size_t i = 0) const { return clip(i).id.string(); }
    const AudioClip& clip(size_t i = 0) const { return arranger.arrangement().audioTracks[0].clips[i]; }
    // Copies the document, changes one clip and sets it back. This goes around the setters'
    // limits, so states such as a zero duration can be built, and it adds no undo step.
    void editClip(const std::function<void(AudioClip&)>& change, size_t i = 0) {
        Arrangement doc = arranger.arrangement();
        change(doc.audioTracks[0].clips[i]);
        arranger.setArrangement(doc);
    }
    size_t depth() const { return arranger.undoStack().depth(); }
};

TEST_F(ArrangerAudioClips, ParamsClampGainAndCapEachFadeAlone) {
    // Gain 100 is cut to the upper limit of 15.8489 and a negative fade becomes 0.
    arranger.setAudioClipParams(trackID(), clipID(), true, 100, 20, -1);
    EXPECT_EQ(clip().gain, 15.8489f);
    EXPECT_EQ(clip().fadeInSec, 10);  // untrimmed: capped at the duration
    EXPECT_EQ(clip().fadeOutSec, 0);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"mutateAudioTrack(_:undo:_:)"});

    editClip([](AudioClip& c) { c.trimLength = 2; });
    // With a trim length of 2, the fade of 5 is capped at 2 instead of the 10 second duration.
    // Gain 0 is raised to the lower limit of 0.0631, and a NaN fade becomes 0 without the call
    // being refused.
    arranger.setAudioClipParams(trackID(), clipID(), false, 0, 5, nan);
    EXPECT_EQ(clip().gain, 0.0631f);
    EXPECT_EQ(clip().fadeInSec, 2);
    EXPECT_EQ(clip().fadeOutSec, 0);
    EXPECT_EQ(depth(), 1u);

    editClip([](AudioClip& c) {
        c.trimLength = 0;
        c.durationSec = 0;
    });
    arranger.setAudioClipParams(trackID(), clipID(), false, 1, 5, 7);
    EXPECT_EQ(clip().fadeInSec, 5);  // nothing to cap by
    EXPECT_EQ(clip().fadeOutSec, 7);

    // A gain that is not finite is refused outright.
    PublicationProbe probe(arranger);
    arranger.setAudioClipParams(trackID(), clipID(), true, std::numeric_limits<float>::quiet_NaN(), 1, 1);
    arranger.setAudioClipParams(trackID(), clipID(), true, std::numeric_limits<float>::infinity(), 1, 1);
    arranger.setAudioClipParams(trackID(), "nope", true, 1, 1, 1);
    arranger.setAudioClipParams("nope", clipID(), true, 1, 1, 1);
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(clip().gain, 1);
}

TEST_F(ArrangerAudioClips, HeadTrimKeepsATailAndUntrimsWhenBackAtTheStart) {
    // At least 0.05 seconds must remain, so the trim start of 12 becomes 10 - 0.05 = 9.95 and the
    // length 0.05. The start tick of -50 becomes 0.
    arranger.setAudioClipHeadTrim(trackID(), clipID(), true, -50, 12, 10);
    EXPECT_EQ(clip().startTick, 0);
    EXPECT_DOUBLE_EQ(clip().trimStart, 9.95);
    EXPECT_NEAR(clip().trimLength, 0.05, 1e-9);
    // Start 0 with length 10 covers the whole clip, which is stored as trimLength 0, the mark for
    // untrimmed.
    arranger.setAudioClipHeadTrim(trackID(), clipID(), false, 960, 0, 10);
    EXPECT_EQ(clip().startTick, 960);
    EXPECT_EQ(clip().trimStart, 0);
    EXPECT_EQ(clip().trimLength, 0);
    EXPECT_EQ(depth(), 1u);

    // An old trim start below the source start is the lower limit.
    editClip([](AudioClip& c) {
        c.trimStart = 1;
        c.sourceStartSec = 2;
    });
    // The requested 0.2 lies below both values, so it is raised to the old trim start of 1, not to
    // the source start of 2.
    arranger.setAudioClipHeadTrim(trackID(), clipID(), false, 0, 0.2, 4);
    EXPECT_EQ(clip().trimStart, 1);
    EXPECT_EQ(clip().trimLength, 4);
}

TEST_F(ArrangerAudioClips, TrimShiftsThePitchEdit) {
    arranger.setAudioClipTrim(trackID(), clipID(1), false, 5, 5);
    EXPECT_EQ(clip(1).trimStart, 2.95);
    EXPECT_NEAR(clip(1).trimLength, 0.05, 1e-9);
    // The clip is now shorter than the 0.05 second minimum, so the trim falls back to the full
    // 0.03 from the start.
    editClip([](AudioClip& c) { c.durationSec = 0.03; }, 1);
    arranger.setAudioClipTrim(trackID(), clipID(1), false, 1, 1);
    EXPECT_EQ(clip(1).trimStart, 0);
    EXPECT_EQ(clip(1).trimLength, 0.03);

    editClip([](AudioClip& c) {
        c.trimStart = 1;
        TunedNote early(0, 0.5, 1.5, 60);
        early.targetSemis = 1;
        TunedNote late(1, 3, 4, 62);
        late.targetSemis = -1;
        c.pitchEdit = AudioClipPitchEdit({early, late}, 0, true);
    });
    // Moving the trim start from 1 to 3 shifts the notes by -2 seconds. The late note goes from
    // 3-4 to 1-2, while the early one would end at -0.5 and is dropped. The survivor is renumbered
    // from index 1 to 0.
    arranger.setAudioClipTrim(trackID(), clipID(), true, 3, 0);
    ASSERT_TRUE(clip().pitchEdit);
    ASSERT_EQ(clip().pitchEdit->notes.size(), 1u);
    EXPECT_EQ(clip().pitchEdit->notes[0].startSec, 1);
    EXPECT_EQ(clip().pitchEdit->notes[0].endSec, 2);
    EXPECT_EQ(clip().pitchEdit->notes[0].index, 0);
}

TEST_F(ArrangerAudioClips, PitchEditWithoutCorrectionsIsNormalised) {
    AudioClipPitchEdit plain({TunedNote(0, 0, 1, 60)}, 0, true);
    // An unchanged note, key 0 and no asset key leave nothing worth keeping, so the clip stores no
    // pitch edit.
    arranger.setAudioClipPitchEdit(trackID(), clipID(), true, plain);
    EXPECT_FALSE(clip().pitchEdit);
    plain.key = 2;
    plain.assetKey = "asset";
    // Key and asset key now keep the edit alive, but its uncorrected notes are still emptied.
    arranger.setAudioClipPitchEdit(trackID(), clipID(), false, plain);
    ASSERT_TRUE(clip().pitchEdit);
    EXPECT_TRUE(clip().pitchEdit->notes.empty());
    EXPECT_EQ(clip().pitchEdit->key, 2);
    EXPECT_EQ(clip().pitchEdit->assetKey, "asset");
    // The local edit still has its note, as only the stored one was emptied. A muted note counts
    // as a correction, so this time the edit is stored whole.
    plain.notes[0].muted = true;
    arranger.setAudioClipPitchEdit(trackID(), clipID(), false, plain);
    EXPECT_EQ(clip().pitchEdit, plain);
    arranger.setAudioClipPitchEdit(trackID(), clipID(), false, std::nullopt);
    EXPECT_FALSE(clip().pitchEdit);
    // Only the first call asked for undo, and it counts although the clip had no pitch edit before
    // or after.
    EXPECT_EQ(depth(), 1u);
}

TEST_F(ArrangerAudioClips, WaveformSkipsEqualPeaksAndKeepsRightListsForMono) {
    WaveformExtractor::Peaks stereo;
    stereo.maxL = {0.5f};
    stereo.minL = {0.4f};
    stereo.maxR = {0.3f};
    stereo.minR = {0.2f};
    arranger.setAudioClipWaveform(trackID(), clipID(), stereo);
    EXPECT_EQ(clip().waveformRightMin.size(), 1u);
    const size_t logs = arranger.mutationLog().size();
    arranger.setAudioClipWaveform(trackID(), clipID(), stereo);
    EXPECT_EQ(arranger.mutationLog().size(), logs);

    WaveformExtractor::Peaks mono;
    mono.maxL = {0.9f, 0.8f};
    mono.minL = {0.7f, 0.6f};
    // Mono peaks have empty right lists. These do not overwrite the stored ones, so the right side
    // keeps the earlier stereo value of 0.3.
    arranger.setAudioClipWaveform(trackID(), clipID(), mono);
    EXPECT_EQ(clip().waveformMax.size(), 2u);
    EXPECT_EQ(clip().waveformRightMax[0], 0.3f);
    EXPECT_EQ(depth(), 0u);
}

TEST_F(ArrangerAudioClips, PlaybackRateClampsRefusesNaNAndSkipsTheStoredRate) {
    // The rate is held between 0.5 and 2. This setter has no undo switch, so both accepted changes
    // add a step.
    arranger.setAudioClipPlaybackRate(trackID(), clipID(), 0.2);
    EXPECT_EQ(clip().playbackRate, 0.5);
    arranger.setAudioClipPlaybackRate(trackID(), clipID(), 3);
    EXPECT_EQ(clip().playbackRate, 2);
    EXPECT_EQ(depth(), 2u);
    arranger.setAudioClipPlaybackRate(trackID(), clipID(), 2);
    arranger.setAudioClipPlaybackRate(trackID(), clipID(), nan);
    // The clip exists but on the other track, so the pair of ids matches nothing.
    arranger.setAudioClipPlaybackRate(arranger.arrangement().audioTracks[1].id.string(), clipID(), 1);
    EXPECT_EQ(depth(), 2u);
    EXPECT_EQ(clip().playbackRate, 2);
}

TEST_F(ArrangerAudioClips, RenamesTrimAndFollowTheirUndoRules) {
    EXPECT_TRUE(arranger.renameAudioClip(clipID(1), " Take 1 "));
    EXPECT_EQ(clip(1).name, "Take 1");
    // Setting a clip to the name it already has still succeeds and adds a step, unlike the track
    // rename below. A blank name is also accepted for a clip and removes its name.
    EXPECT_TRUE(arranger.renameAudioClip(clipID(1), "Take 1"));
    EXPECT_EQ(depth(), 2u);
    EXPECT_TRUE(arranger.renameAudioClip(clipID(1), "   "));
    EXPECT_FALSE(clip(1).name);
    EXPECT_FALSE(arranger.renameAudioClip(trackID(), "x"));

    // A track must keep a name, so blank is refused. The unchanged name "Vox" gives true but adds
    // no step, which is why the depth stays at the 3 clip renames.
    EXPECT_FALSE(arranger.renameAudioTrack(trackID(), "   "));
    EXPECT_TRUE(arranger.renameAudioTrack(trackID(), "Vox"));
    EXPECT_EQ(depth(), 3u);
    EXPECT_TRUE(arranger.renameAudioTrack(trackID(), " Lead Vox\n"));
    EXPECT_EQ(arranger.arrangement().audioTracks[0].name, "Lead Vox");
    EXPECT_EQ(depth(), 4u);
    EXPECT_EQ(undoLabels(arranger).back(), "mutateAudioTrack(_:undo:_:)");
}

}  // namespace
}  // namespace qarn::audio_clips_test
