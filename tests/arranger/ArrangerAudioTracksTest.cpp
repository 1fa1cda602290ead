/*
 * Checks the arranger's edits on audio tracks: adding, recording, relinking and duplicating clips,
 * and storing a track's monitor mode. The tests share a fixture document of two empty audio tracks
 * and one MIDI track, edit it through the arranger and read the result back from its arrangement.
 * Beside the data they look at what an edit leaves behind: undo depth and labels, the mutation
 * log, the modification stamp and, through a probe, the publications. Refused calls are expected
 * to leave the traces they are checked against as they were.
 */
#include <gtest/gtest.h>

#include <algorithm>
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

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which a plain char can hold.
std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

AudioClip clipAt(double startTick, double durationSec, std::string asset = "a") {
    return AudioClip(ClipAssetRef::project(std::move(asset)), startTick, durationSec);
}

class ArrangerAudioTracks : public ::testing::Test {
protected:
    // Declared ahead of the arranger, so it is constructed before it and destroyed after it.
    testing::ArrangerClock clock;
    Arranger arranger;

    void SetUp() override {
        Arrangement doc;
        doc.audioTracks = {testing::makeAudioTrack("Vox"), testing::makeAudioTrack("Gtr")};
        Track midi;
        doc.tracks = {midi};
        // Loading a document adds no undo step and no log entry, so the tests can count both from
        // zero.
        arranger.setArrangement(doc);
    }
    std::string audioID(size_t i = 0) const { return arranger.arrangement().audioTracks[i].id.string(); }
    std::string midiID() const { return arranger.arrangement().tracks[0].id.string(); }
    // Refers into the arranger's own document, so the tests call it again after an edit instead of
    // keeping the reference across one.
    const std::vector<AudioClip>& clips(size_t i = 0) const { return arranger.arrangement().audioTracks[i].clips; }
    size_t depth() const { return arranger.undoStack().depth(); }
    size_t logSize() const { return arranger.mutationLog().size(); }
};

TEST_F(ArrangerAudioTracks, NewTrackWithClipHoldsTheClipAsGivenAndStaysOutOfTheOrder) {
    AudioClip clip = clipAt(960, 4);
    // Gain and name are set so that the whole-clip comparison below covers more than position and
    // length.
    clip.gain = 0.5f;
    clip.name = "take";
    const auto orderBefore = arranger.arrangement().trackOrder;
    // Moves the time on before the edit, so the stamp checked below can come from this edit but
    // not from the set-up.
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
    // The stored order is left alone; the new track gets its place when the display order is
    // worked out.
    EXPECT_EQ(arranger.arrangement().trackOrder, orderBefore);
    // Among the audio tracks missing from the order, before the unordered MIDI tracks.
    EXPECT_EQ(arranger.arrangement().userTrackDisplayOrder(),
              (std::vector<std::string>{audioID(0), audioID(1), made.id.string(), midiID()}));
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"addAudioTrackWithClip(name:clip:)"});
    ASSERT_EQ(logSize(), 1u);
    EXPECT_EQ(arranger.mutationLog()[0].name, "addAudioTrackWithClip(name:clip:)");

    // One undo step covers both the track and its clip, so a single undo goes from three tracks
    // back to two.
    arranger.undo();
    EXPECT_EQ(arranger.arrangement().audioTracks.size(), 2u);
}

TEST_F(ArrangerAudioTracks, NewTrackPublishesTheTrackBeforeTheLogEntryAndTheStamp) {
    PublicationProbe probe(arranger);
    arranger.addAudioTrackWithClip("Import", clipAt(0, 1));
    ASSERT_EQ(probe.count(), 2u);
    // The third track is already there at the first publication.
    EXPECT_EQ(probe.values[0].audioTracks.size(), 3u);
    // Log length seen at each publication: still 0 when the track appears, 1 at the second.
    EXPECT_EQ(probe.logSizes, (std::vector<size_t>{0, 1}));
}

// Adding keeps the order of the calls, so the clip at 3840 stays ahead of the one at 0. Placing a
// recording differs: it sorts the track's clips by start.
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
    // Three ways to miss: an id that exists nowhere, the id of a track of the wrong kind, and a
    // real audio id in lower case, since ids are compared with regard to case.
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
    // Each pass starts from a good clip and spoils one field, so a refusal can be put down to that
    // field. Both ways of adding a clip must refuse it, or the probe would have counted a
    // publication.
    for (const auto& spoil : spoilers) {
        AudioClip clip = clipAt(0, 1);
        spoil(clip);
        arranger.addAudioClipToTrack(audioID(), clip);
        arranger.addAudioTrackWithClip("Bad", clip);
    }
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);

    // A finite negative start is corrected, not refused: -100 and -5 both end up at 0.
    arranger.addAudioClipToTrack(audioID(), clipAt(-100, 1));
    arranger.addAudioTrackWithClip("Early", clipAt(-5, 1));
    EXPECT_EQ(clips(0).at(0).startTick, 0);
    EXPECT_EQ(arranger.arrangement().audioTracks.back().clips.at(0).startTick, 0);
}

// A recording asks for a start and gets the first free one from there on. With clips on 0 to 1920
// and 1920 to 3840, a request for 0 ends at 3840; with the second clip at 3840 instead, the gap at
// 1920 is taken. A request for -500 is raised to 0.
TEST_F(ArrangerAudioTracks, RecordingGoesToTheFirstFreeStartAndTheClipsAreSorted) {
    struct Case {
        std::vector<std::pair<double, double>> existing;  // start tick, seconds (2 s = 1920 ticks at 120 BPM)
        double desired;
        double expected;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {{{0, 2}, {1920, 2}}, 0, 3840},
        {{{0, 2}, {3840, 2}}, 0, 1920},
        {{}, -500, 0},
        {{{1920, 2}, {0, 2}}, 100, 3840},  // list order does not matter
        {{{0, 0}}, 0, 0},                  // a clip of no length holds nothing
    };
    // clang-format on
    for (const auto& c : cases) {
        // A copy is edited and loaded again for each case. The undo steps of earlier cases survive
        // the loading, which is why five labels are found at the end.
        Arrangement doc = arranger.arrangement();
        doc.audioTracks[1].clips.clear();
        for (auto [start, seconds] : c.existing) doc.audioTracks[1].clips.push_back(clipAt(start, seconds));
        arranger.setArrangement(doc);
        // The clip's own start of 99999 must play no part; the requested start decides.
        AudioClip recorded = clipAt(99999, 1, "rec");
        ASSERT_TRUE(arranger.placeRecordedAudioClip(audioID(1), recorded, c.desired));
        const auto& placed = clips(1);
        // Looked up by id because sorting may put the recording anywhere in the list.
        const auto it = std::find_if(placed.begin(), placed.end(),
                                     [&](const AudioClip& x) { return x.id == recorded.id; });
        ASSERT_NE(it, placed.end());
        EXPECT_EQ(it->startTick, c.expected);
        EXPECT_TRUE(std::is_sorted(placed.begin(), placed.end(),
                                   [](const AudioClip& x, const AudioClip& y) { return x.startTick < y.startTick; }));
    }
    EXPECT_EQ(undoLabels(arranger),
              std::vector<std::string>(5, "placeRecordedAudioClip(trackID:clip:desiredStartTick:)"));
}

TEST_F(ArrangerAudioTracks, OccupiedSpanUsesTrimAndRate) {
    Arrangement doc = arranger.arrangement();
    AudioClip trimmed = clipAt(0, 10);
    trimmed.trimLength = 2;
    // The trimmed length counts, not the full 10 seconds: 2 seconds at double rate last 1 second.
    trimmed.playbackRate = 2;  // one second of playing time: 960 ticks
    doc.audioTracks[1].clips = {trimmed};
    arranger.setArrangement(doc);
    EXPECT_EQ(arranger.occupiedClipSpans(clips(1)), (std::vector<std::pair<double, double>>{{0, 960}}));
    ASSERT_TRUE(arranger.placeRecordedAudioClip(audioID(1), clipAt(0, 1), 0));
    // The recording may start exactly where the span ends, so the end tick itself is free.
    EXPECT_EQ(clips(1)[1].startTick, 960);
}

// The clip of no length does not block tick 960, so both clips start there. Sorting must then keep
// the existing one first.
TEST_F(ArrangerAudioTracks, EqualStartsKeepTheRecordingAfterTheClipsAlreadyThere) {
    Arrangement doc = arranger.arrangement();
    doc.audioTracks[1].clips = {clipAt(960, 0, "zero")};
    arranger.setArrangement(doc);
    ASSERT_TRUE(arranger.placeRecordedAudioClip(audioID(1), clipAt(0, 1, "rec"), 960));
    EXPECT_EQ(clips(1)[0].asset().value, "zero");
    EXPECT_EQ(clips(1)[1].asset().value, "rec");
}

TEST_F(ArrangerAudioTracks, RecordingRefusalsLeaveNoTrace) {
    PublicationProbe probe(arranger);
    EXPECT_FALSE(arranger.placeRecordedAudioClip("nope", clipAt(0, 1), 0));
    EXPECT_FALSE(arranger.placeRecordedAudioClip(midiID(), clipAt(0, 1), 0));
    // A requested start that is not finite is refused, whereas a finite negative one is raised to
    // 0.
    EXPECT_FALSE(arranger.placeRecordedAudioClip(audioID(), clipAt(0, 1), nan));
    EXPECT_FALSE(arranger.placeRecordedAudioClip(audioID(), clipAt(0, 1), inf));
    AudioClip bad = clipAt(0, nan);
    EXPECT_FALSE(arranger.placeRecordedAudioClip(audioID(), bad, 0));
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(depth(), 0u);
}

TEST_F(ArrangerAudioTracks, RelinkingMovesATunedClipsPitchEditAlong) {
    AudioClip tuned = clipAt(0, 3, "old");
    // The pitch edit carries a key naming the asset it belongs to. It has to follow the relinking,
    // or the edit would still point at the old asset.
    tuned.pitchEdit = AudioClipPitchEdit({}, 5, false, "p:old");
    arranger.addAudioClipToTrack(audioID(), tuned);
    clock.advance(1);
    EXPECT_TRUE(
        arranger.relinkAudioClipAsset(audioID(), tuned.id.string(), ClipAssetRef::external("/tmp/q-x/new.wav")));
    EXPECT_EQ(clips()[0].asset(), ClipAssetRef::external("/tmp/q-x/new.wav"));
    // The key is a prefix and the asset's value: "p:" for the project asset before, "e:" for the
    // external path now.
    EXPECT_EQ(clips()[0].pitchEdit->assetKey, std::optional<std::string>("e:/tmp/q-x/new.wav"));
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    EXPECT_EQ(undoLabels(arranger).back(), "relinkAudioClipAsset(trackID:clipID:to:)");

    const size_t before = depth();
    EXPECT_FALSE(arranger.relinkAudioClipAsset(audioID(), "nope", ClipAssetRef::project("x")));
    // The clip exists, but on the other track: the search stays within the track that is named.
    EXPECT_FALSE(arranger.relinkAudioClipAsset(audioID(1), tuned.id.string(), ClipAssetRef::project("x")));
    EXPECT_EQ(depth(), before);
}

TEST_F(ArrangerAudioTracks, DuplicateCopiesEverythingButIdentifierAndStart) {
    AudioClip source = clipAt(3840, 3, "src");
    source.gain = 2;
    source.fadeInSec = 0.1;
    source.lapIndex = 1;
    source.lapGroupID = "G";
    source.waveformMax = std::vector<float>{0.3f};
    arranger.addAudioClipToTrack(audioID(), source);
    // Puts another clip after the source, so that appending a copy at the end differs from
    // inserting it next to its source.
    arranger.addAudioClipToTrack(audioID(), clipAt(0, 1, "other"));

    struct Case {
        double bar;
        double tick;
    };
    // Bars count from zero and may be fractional: 1.5 bars of 1920 ticks give 2880. Negative bars,
    // NaN and minus infinity all become 0.
    for (const Case c : {Case{-3, 0}, Case{nan, 0}, Case{1.5, 2880}, Case{-inf, 0}}) {
        EXPECT_TRUE(arranger.duplicateAudioClip(audioID(), source.id.string(), c.bar));
        AudioClip copy = clips().back();  // appended last whatever its start
        EXPECT_NE(copy.id, source.id);
        EXPECT_EQ(copy.startTick, c.tick);
        // With id and start set back to the source's, the comparison covers all the remaining
        // fields at once.
        copy.id = source.id;
        copy.startTick = source.startTick;
        EXPECT_EQ(copy, source);
    }
    EXPECT_EQ(undoLabels(arranger).back(), "duplicateAudioClip(trackID:clipID:toBar:)");

    const size_t before = depth();
    // Plus infinity is refused, unlike NaN and minus infinity, which land at 0.
    EXPECT_FALSE(arranger.duplicateAudioClip(audioID(), source.id.string(), inf));
    EXPECT_FALSE(arranger.duplicateAudioClip(audioID(), "nope", 1));
    EXPECT_FALSE(arranger.duplicateAudioClip("nope", source.id.string(), 1));
    EXPECT_EQ(depth(), before);
}

TEST_F(ArrangerAudioTracks, MonitorModeIsStoredWithoutUndoOrStamp) {
    const Date stamp = arranger.arrangement().modifiedAt;
    clock.advance(5);
    // The mode is stored as given, without a check against known names.
    arranger.setAudioTrackMonitorMode(audioID(1), "whatever");
    EXPECT_EQ(arranger.arrangement().audioTracks[1].monitorMode, "whatever");
    arranger.setAudioTrackMonitorMode(audioID(1), "in");
    EXPECT_EQ(arranger.arrangement().audioTracks[1].monitorMode, "in");
    EXPECT_EQ(depth(), 0u);
    // The clock has moved on, so an edit that stamped the document would show here.
    EXPECT_EQ(arranger.arrangement().modifiedAt, stamp);
    EXPECT_EQ(logSize(), 2u);
    EXPECT_EQ(arranger.mutationLog().back().name, "setAudioTrackMonitorMode(trackID:mode:)");
    // An unknown track adds no log entry, so the count stays at the two real changes.
    arranger.setAudioTrackMonitorMode("nope", "in");
    EXPECT_EQ(logSize(), 2u);
}

}  // namespace
}  // namespace qarn::audio_tracks_test
