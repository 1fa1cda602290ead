/*
 * Checks audio clips, the pitch edits attached to them and the creative brief, mostly by building
 * a value and comparing what is derived or read back. A clip has two time scales, seconds of its
 * file and seconds as heard, related by the playback rate. Its waveform lists are shared between
 * copies until one is written. A pitch edit carries a key naming the asset it was made for, so
 * replacing the asset has to update the edit too.
 */
#include <gtest/gtest.h>

#include "model/document/AudioClip.h"
#include "model/document/CreativeBrief.h"
#include "support/TestJson.h"

namespace qarn {
namespace {

using testing::keysOf;
using testing::readRecord;

// Notes are built with index 0, so any other index in a result comes from renumbering. A corrected
// note is one with a target, and that decides whether normalising keeps it.
TunedNote note(double start, double end, bool corrected) {
    TunedNote n(0, start, end, 60);
    if (corrected) n.targetSemis = 2;
    return n;
}

TEST(AudioClip, DerivedLengthsAndGain) {
    AudioClip clip(ClipAssetRef::project("a1b2"), 0, 10);
    // At double rate the 10 seconds of file are heard in 5. The trim is in file seconds, so 4 of
    // them are heard in 2.
    clip.playbackRate = 2;
    EXPECT_EQ(clip.audibleFileSec(), 10);
    EXPECT_EQ(clip.effectiveAudibleSec(), 5);
    clip.trimLength = 4;
    EXPECT_EQ(clip.effectiveAudibleSec(), 2);
    EXPECT_EQ(AudioClip::linearGain(0), 1.0f);
    // -24 dB is the lower limit and anything below gives the same gain. In between it is
    // 10^(dB/20), so 6 dB gives 1.9953.
    EXPECT_EQ(AudioClip::linearGain(-24), AudioClip::gainMinLinear);
    EXPECT_EQ(AudioClip::linearGain(-30), AudioClip::gainMinLinear);
    EXPECT_EQ(AudioClip::linearGain(30), AudioClip::gainMaxLinear);
    EXPECT_NEAR(AudioClip::linearGain(6), 1.9953f, 1e-4);
    // Silence has no finite level in decibels, so -96 stands in for it.
    EXPECT_EQ(AudioClip::decibels(0), -96);
    EXPECT_EQ(AudioClip::decibels(1), 0);
}

// Covers the keys a clip accepts, the limits put on its rate and what it writes.
TEST(AudioClip, JsonForm) {
    auto clip = readRecord<AudioClip>(
        R"({"asset": {"kind": "project", "assetID": "A1"}, "trimStart": 2.5, "playbackRate": 3})");
    EXPECT_EQ(clip.gain, 1.0f);
    // The offset is read from trimStart when the text has that key. The rate of 3 is cut to 2, and
    // 0.1 below is raised to 0.5.
    EXPECT_EQ(clip.sourceStartSec, 2.5);
    EXPECT_EQ(clip.playbackRate, 2);
    EXPECT_EQ(
        readRecord<AudioClip>(R"({"asset": {"kind": "external", "path": "/x"}, "playbackRate": 0.1})").playbackRate,
        0.5);
    // The asset is the one thing a clip cannot do without.
    EXPECT_THROW(readRecord<AudioClip>("{}"), JsonError);
    // Caught by hand because the message is checked too; FAIL() reports the case where nothing is
    // thrown.
    try {
        readRecord<AudioClip>(R"({"asset": {"kind": "cloud"}})");
        FAIL();
    } catch (const JsonError& e) {
        EXPECT_EQ(e.message(), "未知资产引用 kind: cloud");
    }
    auto keys = keysOf(clip.toJson());
    for (const char* key : {"name", "lapIndex", "lapGroupID", "pitchEdit"})
        EXPECT_EQ(std::count(keys.begin(), keys.end(), key), 0);
    // Empty waveforms are written as empty lists, unlike the absent optional values above.
    EXPECT_EQ(clip.toJson()["waveformRightMin"], Json::array());

    clip.waveformMax = {0.1f, 0.5f};
    clip.pitchEdit = AudioClipPitchEdit({note(0, 1, true)}, 7, false, "p:A1");
    clip.name = "take";
    EXPECT_EQ(AudioClip::fromJson(json::parse(json::write(clip.toJson()))), clip);
    // The peaks are written as short floats, so 0.1f does not appear with the digits it would have
    // as a double.
    EXPECT_NE(json::write(clip.toJson()).find("[0.1,0.5]"), std::string::npos);
}

// Each of the waveform lists has its own storage, so writing one separates that list alone.
TEST(AudioClip, CopiesShareWaveformsUntilOneWrites) {
    AudioClip original(ClipAssetRef::project("A1"), 0, 2);
    original.waveformMax = {0.5f, 0.25f};
    original.waveformMin = {-0.5f, -0.25f};
    AudioClip copy = original;
    EXPECT_TRUE(copy.waveformMax.sharesStorageWith(original.waveformMax));
    // mutate() gives the copy its own list first, which is why the original keeps 0.5.
    copy.waveformMax.mutate()[0] = 1;
    // Data for the right channel is what makes a clip stereo.
    copy.waveformRightMax = {0.1f};
    EXPECT_EQ(original.waveformMax, (std::vector<float>{0.5f, 0.25f}));
    EXPECT_FALSE(original.isStereo());
    EXPECT_TRUE(copy.isStereo());
    EXPECT_TRUE(copy.waveformMin.sharesStorageWith(original.waveformMin));
    EXPECT_NE(copy, original);
}

TEST(AudioClip, ReplacingTheAssetKeepsThePitchEditInStep) {
    struct Case {
        std::optional<std::string> before;
        std::optional<std::string> after;
    };
    // A key that names the old asset follows the clip to the new one, from "p:a1b2" to
    // "e:/x/take.wav". A key for another asset is left alone, and an absent one stays absent.
    for (const auto& c :
         std::vector<Case>{{"p:a1b2", "e:/x/take.wav"}, {"p:zz99", "p:zz99"}, {std::nullopt, std::nullopt}}) {
        AudioClip clip(ClipAssetRef::project("a1b2"), 0, 1);
        clip.pitchEdit = AudioClipPitchEdit({}, 3, true, c.before);
        clip.setAsset(ClipAssetRef::external("/x/take.wav"));
        EXPECT_EQ(clip.pitchEdit->assetKey, c.after);
    }
}

TEST(AudioClipPitchEdit, NormaliseAndShift) {
    // Uncorrected notes are dropped. If nothing is left and the key is 0 the edit vanishes,
    // whereas a key of 7 is enough to keep it without notes.
    EXPECT_FALSE(AudioClipPitchEdit({note(0, 1, false)}, 0, true).normalized());
    auto g = AudioClipPitchEdit({note(0, 1, false)}, 7, true).normalized();
    ASSERT_TRUE(g);
    EXPECT_TRUE(g->notes.empty());
    EXPECT_EQ(g->key, 7);

    auto one = AudioClipPitchEdit({note(1, 3, true)}, 0, true);
    // Moves the notes earlier by the first argument and cuts them to 0 up to the second. Here 1 to
    // 3 becomes -1 to 1 and is cut to 0 to 1; shifted by 4 it ends before 0 and nothing remains.
    auto moved = one.shifted(2, 5.0);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->notes[0].startSec, 0);
    EXPECT_EQ(moved->notes[0].endSec, 1);
    EXPECT_FALSE(one.shifted(4, 5.0));

    // The second note is cut from 8 to 7 and gets index 1 from its place in the list.
    auto two = AudioClipPitchEdit({note(1, 2, true), note(6, 8, true)}, 0, true).shifted(0, 7.0);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->notes[1].endSec, 7);
    EXPECT_EQ(two->notes[1].index, 1);
    // A note starting right at the end has no length left inside and is dropped.
    EXPECT_FALSE(AudioClipPitchEdit({note(4, 4.5, true)}, 0, true).shifted(0, 4.0));

    auto read = readRecord<AudioClipPitchEdit>(R"({"notes": [], "key": 0, "isMajor": true})");
    EXPECT_FALSE(read.assetKey);
    EXPECT_THROW(readRecord<AudioClipPitchEdit>(R"({"notes": [], "key": 0})"), JsonError);
}

// The key count stays at six even for an empty brief, since empty texts are written.
TEST(CreativeBrief, JsonAndEmptiness) {
    auto brief = readRecord<CreativeBrief>(R"({"intent": {"harmony": "modal"}})");
    EXPECT_EQ(brief.intent.harmony, "modal");
    EXPECT_EQ(brief.intent.rhythm, "");
    EXPECT_FALSE(brief.isEmpty());
    auto empty = readRecord<CreativeBrief>("{}");
    EXPECT_TRUE(empty.isEmpty());
    EXPECT_EQ(keysOf(empty.toJson()).size(), 6u);
    // A single space counts as content, because the texts are not trimmed before the check.
    empty.mix = " ";
    EXPECT_FALSE(empty.isEmpty());
    EXPECT_THROW(readRecord<CreativeBrief>(R"({"vibe": 3})"), JsonError);
    CreativeBrief a = empty, b = empty;
    // The time of the update is part of equality, down to a millisecond, and must survive a round
    // trip.
    b.updatedAt = a.updatedAt.addingTimeInterval(0.001);
    EXPECT_NE(a, b);
    EXPECT_EQ(CreativeBrief::fromJson(a.toJson()), a);
}

}  // namespace
}  // namespace qarn
