/*
 * Tests the editing of audio clips in Arranger: splitting one or several, moving and duplicating.
 * splitAudioClipCore works on track and clip indices and a tick and records nothing, while the
 * public calls take ids and bars and add the undo step and log entry. Documents are built from
 * plain lists of clips, one list for each track. The expected numbers rest on the default tempo,
 * where seconds of source, ticks and bars convert by fixed factors.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "arranger/BlockEditTestSupport.h"

namespace qarn {
namespace {

using testing::ArrangerClock;

// At the default 120 BPM a second is 960 ticks and a bar 1920.
AudioClip batchClip(double startTick, double durationSec) {
    return AudioClip(ClipAssetRef::project("take"), startTick, durationSec);
}

Arrangement audioSong(std::vector<std::vector<AudioClip>> tracks) {
    Arrangement doc;
    for (auto& clips : tracks) {
        // An empty list still makes a track, which gives the move and duplicate tests a free row
        // to land on.
        AudioTrackItem item = testing::makeAudioTrack();
        item.clips = std::move(clips);
        // The id has to be read before the item is moved into the document on the next line.
        doc.trackOrder.push_back(item.id.string());
        doc.audioTracks.push_back(std::move(item));
    }
    return doc;
}

std::vector<double> clipStarts(const AudioTrackItem& track) {
    std::vector<double> starts;
    for (const auto& clip : track.clips) starts.push_back(clip.startTick);
    return starts;
}

TEST(ArrangerClipBatch, SplitCoreDividesMaterialFadesAndWaveforms) {
    AudioClip clip = batchClip(0, 4);
    clip.trimStart = 0.5;
    clip.sourceStartSec = 0.25;
    clip.fadeInSec = 0.1;
    clip.fadeOutSec = 0.2;
    clip.gain = 0.5f;
    clip.name = "vox";
    clip.lapIndex = 2;
    clip.lapGroupID = "G";
    clip.pitchEdit = AudioClipPitchEdit{};
    // Eight values over four seconds make two per second, so a cut after one second leaves two on
    // the left and six on the right.
    clip.waveformMax = std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8};
    clip.waveformMin = std::vector<float>{-1, -2, -3, -4, -5, -6, -7, -8};
    AudioClip same = batchClip(960, 1);
    Arranger arranger;
    arranger.setArrangement(audioSong({{clip, same}}));

    // Tick 960 is one second into the clip, so the left part keeps 1 s and the right part gets the
    // other 3 s.
    const auto right = arranger.splitAudioClipCore(0, 0, 960);
    ASSERT_TRUE(right);
    const auto& clips = arranger.arrangement().audioTracks[0].clips;
    ASSERT_EQ(clips.size(), 3u);
    // The new part comes after the clip already starting at the split tick.
    EXPECT_EQ(clips[1].id, same.id);
    EXPECT_EQ(clips[2].id, *right);
    const AudioClip& left = clips[0];
    EXPECT_EQ(left.id, clip.id);
    EXPECT_EQ(left.durationSec, 1);
    EXPECT_EQ(left.trimLength, 1);
    EXPECT_EQ(left.fadeInSec, 0.1);
    // The cut edge gets no fade: the left part keeps only the fade-in and the right part only the
    // fade-out.
    EXPECT_EQ(left.fadeOutSec, 0);
    EXPECT_EQ(left.trimStart, 0.5);
    EXPECT_EQ(left.lapIndex, 2);
    EXPECT_TRUE(left.pitchEdit.has_value());
    EXPECT_EQ(left.waveformMax, (std::vector<float>{1, 2}));
    EXPECT_TRUE(left.waveformRightMax.empty());
    const AudioClip& r = clips[2];
    EXPECT_EQ(r.startTick, 960);
    EXPECT_EQ(r.durationSec, 3);
    EXPECT_EQ(r.trimStart, 1.5);
    // Set to the same value as the new trimStart, 0.5 + 1 = 1.5, and not worked out from the old
    // 0.25.
    EXPECT_EQ(r.sourceStartSec, 1.5);
    EXPECT_EQ(r.trimLength, 3);
    EXPECT_EQ(r.fadeInSec, 0);
    EXPECT_EQ(r.fadeOutSec, 0.2);
    EXPECT_EQ(r.gain, 0.5f);
    EXPECT_EQ(r.name, std::optional<std::string>("vox"));
    // Pitch edits and lap details stay with the left part, which also keeps the original id.
    EXPECT_FALSE(r.pitchEdit || r.lapIndex || r.lapGroupID);
    EXPECT_EQ(r.waveformMin, (std::vector<float>{-3, -4, -5, -6, -7, -8}));
    EXPECT_TRUE(r.waveformRightMin.empty());
    // The core records nothing itself.
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());
}

TEST(ArrangerClipBatch, SplitCoreRefusesOutsideTheAudibleMaterial) {
    struct Case {
        const char* name;
        double durationSec;
        double trimLength;
        double rate;
        double splitTick;
    };
    // The ends of the clip are excluded: 4 s end at tick 3840, and a cut there would leave an
    // empty part. In the slowed case 2 s of material at half speed last 4 s, so tick 4800 is too
    // late although the untrimmed clip would play until 7680.
    const Case cases[] = {
        {"at the start", 4, 0, 1, 0},
        {"at the end", 4, 0, 1, 3840},
        {"no material", 0, 0, 1, 10},
        {"past the trimmed length", 4, 0.5, 1, 960},
        {"past the trimmed length when slowed", 4, 2, 0.5, 4800},
        {"rate of zero", 4, 0, 0, 960},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioClip clip = batchClip(0, c.durationSec);
        clip.trimLength = c.trimLength;
        clip.playbackRate = c.rate;
        Arranger arranger;
        arranger.setArrangement(audioSong({{clip}}));
        const Arrangement before = arranger.arrangement();
        EXPECT_FALSE(arranger.splitAudioClipCore(0, 0, c.splitTick));
        // Compares the whole document, so a refused split must not have changed anything on the
        // way.
        EXPECT_EQ(arranger.arrangement(), before);
    }
}

TEST(ArrangerClipBatch, SplitCoreKeepsASlowedRateAndScalesTheOffset) {
    AudioClip clip = batchClip(0, 4);
    clip.playbackRate = 0.5;  // plays 8 s
    Arranger arranger;
    arranger.setArrangement(audioSong({{clip}}));
    // Two timeline seconds in are one second of the source.
    ASSERT_TRUE(arranger.splitAudioClipCore(0, 0, 1920));
    const auto& clips = arranger.arrangement().audioTracks[0].clips;
    ASSERT_EQ(clips.size(), 2u);
    // Durations are in source seconds: two seconds on the timeline at rate 0.5 use up one second
    // of material.
    EXPECT_EQ(clips[0].durationSec, 1);
    EXPECT_EQ(clips[0].playbackRate, 0.5);
    EXPECT_EQ(arranger.arrangement().clipEndTick(clips[0]), 1920);
    EXPECT_EQ(clips[1].trimStart, 1);
    EXPECT_EQ(clips[1].durationSec, 3);
    EXPECT_EQ(clips[1].trimLength, 3);
    EXPECT_EQ(clips[1].playbackRate, 0.5);
    // Together the parts still end where the whole clip did.
    EXPECT_EQ(arranger.arrangement().clipEndTick(clips[1]), 7680);
}

TEST(ArrangerClipBatch, SplitOneClipReturnsTheClipAtTheSplitTick) {
    ArrangerClock clock;
    AudioClip clip = batchClip(0, 4);
    AudioClip already = batchClip(960, 0.5);
    Arrangement doc = audioSong({{clip, already}});
    const std::string trackID = doc.audioTracks[0].id.string();
    Arranger arranger;
    arranger.setArrangement(doc);
    const Arrangement before = arranger.arrangement();
    clock.advance(1);
    EXPECT_FALSE(arranger.splitAudioClip(trackID, clip.id.string(), -0.5));
    // Bar 2 is tick 3840, exactly the end of the clip, so there is nothing to cut. The call above
    // asks for a place before the clip.
    EXPECT_FALSE(arranger.splitAudioClip(trackID, clip.id.string(), 2));
    EXPECT_FALSE(arranger.splitAudioClip(UUID::random().string(), clip.id.string(), 1));
    EXPECT_FALSE(arranger.splitAudioClip(trackID, UUID::random().string(), 1));
    testing::expectUntouched(arranger, before);

    // The clip already starting at the split tick is answered, not the new part.
    EXPECT_EQ(arranger.splitAudioClip(trackID, clip.id.string(), 0.5), already.id);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 3u);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"splitAudioClip(trackID:clipID:atBar:)"});
    EXPECT_EQ(testing::logNames(arranger), std::vector<std::string>{"splitAudioClip(trackID:clipID:atBar:)"});
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());

    const auto right = arranger.splitAudioClip(trackID, clip.id.string(), 0.25);
    ASSERT_TRUE(right);
    EXPECT_NE(*right, clip.id);
    // A quarter bar is tick 480, so the new part sorts between the left part at 0 and the clip at
    // 960.
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips[1].id, *right);
}

TEST(ArrangerClipBatch, SplitSeveralCountsAttempts) {
    AudioClip clip = batchClip(0, 4);
    AudioClip elsewhere = batchClip(0, 4);
    Arranger arranger;
    arranger.setArrangement(audioSong({{clip}, {elsewhere}}));
    // Bar 3 is tick 5760, past the end of the clip, so no clip qualifies and no undo step is
    // pushed.
    EXPECT_EQ(arranger.splitAudioClips({clip.id.string()}, 3), 0);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);

    // The result counts ids tried, not cuts made. The repeated id is counted again although its
    // clip now ends at the split tick and cannot be cut, so the answer is 3 while each track holds
    // two clips.
    EXPECT_EQ(arranger.splitAudioClips({clip.id.string(), clip.id.string(), elsewhere.id.string()}, 1), 3);
    EXPECT_EQ(arranger.arrangement().audioTracks[0].clips.size(), 2u);
    EXPECT_EQ(arranger.arrangement().audioTracks[1].clips.size(), 2u);
    EXPECT_EQ(testing::undoLabels(arranger), std::vector<std::string>{"splitAudioClips(clipIDs:atBar:)"});
}

TEST(ArrangerClipBatch, MoveShiftsBarsAndClampsRows) {
    AudioClip clip = batchClip(3840, 1);
    AudioClip stay = batchClip(0, 1);
    Arranger arranger;
    arranger.setArrangement(audioSong({{stay, clip}, {}, {}}));
    const Arrangement before = arranger.arrangement();
    // A move by zero in both directions and a move without ids are dropped before anything is
    // recorded.
    arranger.moveAudioClips({clip.id.string()}, 0, 0);
    arranger.moveAudioClips({}, 1, 1);
    testing::expectUntouched(arranger, before);

    // Four bars back from tick 3840 would be -3840, which becomes 0, and nine rows down stops at
    // the last track, index 2.
    arranger.moveAudioClips({clip.id.string()}, -4, 9);
    const auto& tracks = arranger.arrangement().audioTracks;
    EXPECT_EQ(clipStarts(tracks[0]), std::vector<double>{0});
    ASSERT_EQ(tracks[2].clips.size(), 1u);
    EXPECT_EQ(tracks[2].clips[0].id, clip.id);
    EXPECT_EQ(tracks[2].clips[0].startTick, 0);

    // An unknown id moves nothing but still pushes an undo step, hence the second label below.
    arranger.moveAudioClips({UUID::random().string()}, 1, 0);
    EXPECT_EQ(testing::undoLabels(arranger),
              (std::vector<std::string>{"moveAudioClips(ids:byDeltaBars:deltaTrackIndices:)",
                                        "moveAudioClips(ids:byDeltaBars:deltaTrackIndices:)"}));
}

TEST(ArrangerClipBatch, DuplicateMakesCopiesWithNewIdentifiers) {
    AudioClip clip = batchClip(960, 1);
    clip.lapGroupID = "G";
    clip.lapIndex = 1;
    Arranger arranger;
    arranger.setArrangement(audioSong({{clip}, {}}));
    EXPECT_TRUE(arranger.duplicateAudioClips({}, 0, 0).empty());
    EXPECT_EQ(arranger.undoStack().depth(), 0u);

    // Unlike a move, a duplicate with zero shift is carried out, and the copy lies on top of its
    // source.
    const auto stacked = arranger.duplicateAudioClips({clip.id.string()}, 0, 0);
    ASSERT_EQ(stacked.size(), 1u);
    const auto& first = arranger.arrangement().audioTracks[0].clips;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].id.string(), stacked[0]);
    // Apart from the id, the copy must match the source in full, including the lap fields that a
    // split would drop.
    AudioClip expected = clip;
    expected.id = first[1].id;
    EXPECT_EQ(first[1], expected);

    const auto shifted = arranger.duplicateAudioClips({clip.id.string()}, 1, 1);
    ASSERT_EQ(shifted.size(), 1u);
    // The source starts at 960 and one bar adds 1920, which makes 2880.
    EXPECT_EQ(clipStarts(arranger.arrangement().audioTracks[1]), std::vector<double>{2880});

    EXPECT_TRUE(arranger.duplicateAudioClips({UUID::random().string()}, 0, 0).empty());
    // The third step comes from the unknown id: no copy was made, yet a step was pushed.
    EXPECT_EQ(arranger.undoStack().depth(), 3u);
}

}  // namespace
}  // namespace qarn
