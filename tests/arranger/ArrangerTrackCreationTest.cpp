/*
 * Covers how tracks enter the arrangement and are filled in: custom and vocal tracks, provisional
 * tracks that are later adopted, imports, and vocal lyrics and renders. The tests call one
 * arranger method, look at the newest track through last(), and then compare the mutation log with
 * the undo stack. That comparison separates two groups: custom and vocal creation, lyrics and
 * renders leave an undo step, while provisional tracks, adoption and imports are logged without
 * one. The lyrics tests extend the common fixture with helpers that lay out blocks and notes on a
 * vocal track.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "arranger/Arranger.h"
#include "arranger/ArrangerTestSupport.h"
#include "support/SoundLibraryHome.h"

namespace qarn::track_creation_test {
namespace {

using testing::PublicationProbe;
using testing::undoLabels;

// Members are constructed in declaration order and destroyed in reverse, so the sound library home
// and the fixed clock are in place before the arranger exists and outlast it. Keep the arranger
// last.
class ArrangerTrackCreation : public ::testing::Test {
protected:
    testing::SoundLibraryHome home;
    testing::ArrangerClock clock;
    Arranger arranger;

    // Needs at least one track, since size() - 1 would wrap around on an empty list. The reference
    // points into the arranger's document, so fetch it again after an edit instead of keeping it.
    const Track& last() const { return arranger.arrangement().tracks[arranger.arrangement().tracks.size() - 1]; }
    size_t trackCount() const { return arranger.arrangement().tracks.size(); }
    std::vector<std::string> logNames() const {
        std::vector<std::string> names;
        for (const auto& entry : arranger.mutationLog()) names.push_back(entry.name);
        return names;
    }
    // Goes through setArrangement, so the tracks arrive without undo steps or log entries and a
    // test can count both from zero afterwards.
    void addPlainTracks(size_t count) {
        Arrangement doc = arranger.arrangement();
        for (size_t i = 0; i < count; ++i) doc.tracks.push_back(Track("gm-0"));
        arranger.setArrangement(doc);
    }
};

// A drum word may stand anywhere in the name and in any case, as in "My drums" or "PERCUSSION". A
// part of a word is not enough: "打" alone fails while "打击乐" matches, and an empty name is not a
// drum name.
TEST(ArrangerDrumName, FindsDrumWordsInAnyLetterCase) {
    struct Case {
        const char* name;
        bool drum;
    };
    // clang-format off
    const Case cases[] = {
        {"Drum Kit", true}, {"PERCUSSION", true}, {"架子鼓", true}, {"打击乐", true}, {"My drums", true},
        {"Kick", false}, {"", false}, {"Piano", false}, {"打", false},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(Arranger::isDrumName(c.name), c.drum) << c.name;
}

TEST_F(ArrangerTrackCreation, ProgramTrackDecidesDrumsFromFlagBankOrProgramZeroName) {
    struct Case {
        const char* name;
        uint8_t program;
        bool isDrum;
        uint16_t bank;
        const char* sound;
        bool drum;
    };
    // clang-format off
    const Case cases[] = {
        {"Drums", 0, false, 0, "drumkit-0", true},
        {"Drums", 1, false, 0, "gm-1", false},
        {"Piano", 5, false, 128, "drumkit-5", true},
        {"Bass", 33, false, 0, "gm-33", false},
        {"Kit", 200, true, 0, "drumkit-200", true},
        {"Lead", 255, false, 0, "gm-255", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // The flag or bank 128 makes a drum track whatever the program is. The name counts with
        // program 0 alone: "Drums" gives drumkit-0 there, but gm-1 with program 1. Program numbers
        // such as 200 and 255 go into the sound identifier unchanged.
        arranger.addCustomTrack(c.name, c.program, c.isDrum, c.bank);
        EXPECT_EQ(last().soundID, c.sound) << c.name;
        EXPECT_EQ(last().isDrumTrack, c.drum) << c.name;
        EXPECT_EQ(last().customName, std::optional<std::string>(c.name));
        // Each new track is also appended to trackOrder, unlike an imported one.
        EXPECT_EQ(arranger.arrangement().trackOrder.back(), last().id.string());
    }
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>(6, "addCustomTrack(name:program:isDrum:bank:)"));
}

TEST_F(ArrangerTrackCreation, CreatorsPushThenLogBeforeAndAfterAndStamp) {
    clock.advance(3);
    PublicationProbe probe(arranger);
    arranger.addCustomTrack("", 0, false, 0);
    // An empty name is stored as an empty custom name and is not turned into a missing one.
    EXPECT_EQ(last().customName, std::optional<std::string>(""));
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // One call logs the same name twice, before and after the change, so counts of log entries in
    // these tests are twice the number of calls.
    EXPECT_EQ(logNames(), (std::vector<std::string>(2, "addCustomTrack(name:program:isDrum:bank:)")));
    // The track, its order entry, then the stamp; all after the first log entry.
    EXPECT_EQ(probe.logSizes, (std::vector<size_t>{1, 1, 1}));

    arranger.addVocalSynthTrack("Aria");
    EXPECT_TRUE(last().isVocalSynth);
    EXPECT_EQ(last().soundID, "gm-0");
    EXPECT_EQ(last().customName, std::optional<std::string>("Aria"));
    EXPECT_EQ(undoLabels(arranger).back(), "addVocalSynthTrack(name:)");
    // Two creators with two entries each.
    EXPECT_EQ(logNames().size(), 4u);

    // Each creator pushed exactly one step, so two undos remove both tracks.
    arranger.undo();
    arranger.undo();
    EXPECT_EQ(trackCount(), 0u);
}

TEST_F(ArrangerTrackCreation, SoundTrackKeepsAnUnknownSoundAndTakesTheDrumFlagOfTheSoundFound) {
    // A sound that cannot be found does not stop the track from being created: the identifier is
    // kept as given and the drum flag stays false.
    arranger.addCustomTrack("Mystery", "no-such-sound");
    EXPECT_EQ(last().soundID, "no-such-sound");
    EXPECT_FALSE(last().isDrumTrack);
    arranger.addCustomTrack("Kit", "drumkit-0");
    EXPECT_TRUE(last().isDrumTrack);
    arranger.addCustomTrack("Piano", "gm-0");
    EXPECT_FALSE(last().isDrumTrack);
    // The label spells out the parameters, which tells this overload apart from the one that takes
    // a program and bank.
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>(3, "addCustomTrack(name:soundID:)"));
}

TEST_F(ArrangerTrackCreation, NewTracksTakeTheAutomaticColourSeenBeforeTheyAreAdded) {
    arranger.addCustomTrack("Off", 0, false, 0);
    EXPECT_FALSE(last().colorIndex);

    arranger.autoColorScheme = AutoColorScheme::gradient;
    // Must be read before the track is added, because the gradient index depends on how many
    // tracks exist. Asked afterwards, the arranger would already answer for the next track.
    const auto expected = arranger.autoTrackColorIndex();
    ASSERT_TRUE(expected);
    arranger.addVocalSynthTrack("Voice");
    EXPECT_EQ(last().colorIndex, expected);
    const auto next = arranger.autoTrackColorIndex();
    arranger.ensureProvisionalTrack(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(last().colorIndex, next);
}

TEST_F(ArrangerTrackCreation, ProvisionalTracksAreNumberedAndNeverUndoable) {
    addPlainTracks(3);
    const std::string first = arranger.ensureProvisionalTrack(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_EQ(first, last().id.string());
    // The number is the count of existing tracks plus one, so three plain tracks give 4 and the
    // next provisional track gets 5.
    EXPECT_EQ(last().customName, std::optional<std::string>("待定轨道 4"));
    EXPECT_EQ(last().soundID, "gm-0");
    EXPECT_FALSE(last().isDrumTrack);
    // The same arguments again produce another track with its own identifier; a provisional track
    // is not reused.
    const std::string second = arranger.ensureProvisionalTrack(std::nullopt, std::nullopt, std::nullopt, false);
    EXPECT_NE(first, second);
    EXPECT_EQ(last().customName, std::optional<std::string>("待定轨道 5"));
    EXPECT_EQ(arranger.arrangement().trackOrder.back(), second);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
    // Two calls with two log entries each, although neither call left an undo step.
    EXPECT_EQ(logNames(), std::vector<std::string>(4, "ensureProvisionalTrack(name:program:isDrum:isVocal:)"));
}

TEST_F(ArrangerTrackCreation, AProvisionalTracksNumberSkipsLayers) {
    // Adds three tracks: the stack itself and its two layers.
    ASSERT_TRUE(arranger.createAggregate("Stack", {Track("gm-0"), Track("gm-1")}));
    ASSERT_EQ(arranger.arrangement().tracks.size(), 3u);
    arranger.ensureProvisionalTrack(std::nullopt, std::nullopt, std::nullopt, false);
    // The layers are not counted, so the stack is track 1 and the provisional track gets 2 instead
    // of 4.
    EXPECT_EQ(last().customName, std::optional<std::string>("待定轨道 2"));
}

TEST_F(ArrangerTrackCreation, ProvisionalDrumDecision) {
    struct Case {
        std::optional<std::string> name;
        std::optional<uint8_t> program;
        std::optional<bool> isDrum;
        const char* sound;
        bool drum;
    };
    // clang-format off
    const std::vector<Case> cases = {
        {"鼓", std::nullopt, std::nullopt, "gm-0", false},
        {"鼓", 0, std::nullopt, "drumkit-0", true},
        {"鼓", 3, std::nullopt, "gm-3", false},
        {std::nullopt, 0, std::nullopt, "gm-0", false},
        {"Piano", 7, true, "drumkit-7", true},
        {"Drums", 0, false, "gm-0", false},
    };
    // clang-format on
    for (const auto& c : cases) {
        // A given flag wins over the name: "Piano" with true becomes drumkit-7, and "Drums" with
        // false stays gm-0. Without a flag, a drum name needs program 0 to be passed explicitly; a
        // missing program also ends in gm-0 but does not make "鼓" a drum track.
        arranger.ensureProvisionalTrack(c.name, c.program, c.isDrum, false);
        EXPECT_EQ(last().soundID, c.sound) << c.name.value_or("-");
        EXPECT_EQ(last().isDrumTrack, c.drum) << c.name.value_or("-");
    }
}

TEST_F(ArrangerTrackCreation, ProvisionalVocalTrackIgnoresTheDrumDecision) {
    // For a vocal track the program and the drum flag are ignored, and a missing name is replaced
    // by the default vocal name.
    arranger.ensureProvisionalTrack(std::nullopt, 0, true, true);
    EXPECT_TRUE(last().isVocalSynth);
    EXPECT_EQ(last().customName, std::optional<std::string>("虚拟歌手"));
    EXPECT_EQ(last().soundID, "gm-0");
    EXPECT_FALSE(last().isDrumTrack);
    arranger.ensureProvisionalTrack("Alto", std::nullopt, std::nullopt, true);
    EXPECT_EQ(last().customName, std::optional<std::string>("Alto"));
}

TEST_F(ArrangerTrackCreation, AdoptionChangesOnlyWhatIsGiven) {
    const std::string id = arranger.ensureProvisionalTrack("Temp", 5, std::nullopt, false);
    clock.advance(2);
    const size_t logBefore = arranger.mutationLog().size();

    // A missing argument means "leave as it is". Here the drum flag alone changes, so the track
    // keeps gm-5 while being marked as a drum track.
    EXPECT_TRUE(arranger.adoptProvisionalTrack(id, std::nullopt, std::nullopt, true, false));
    EXPECT_TRUE(last().isDrumTrack);
    EXPECT_EQ(last().soundID, "gm-5");  // no program: the sound stays
    EXPECT_EQ(last().customName, std::optional<std::string>("Temp"));
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // Adoption also logs before and after the change.
    EXPECT_EQ(arranger.mutationLog().size(), logBefore + 2);
    EXPECT_EQ(arranger.mutationLog().back().name, "adoptProvisionalTrack(id:name:program:isDrum:isVocal:)");

    // With a program but no drum flag, the flag set by the previous call chooses the sound family,
    // which gives drumkit-9 and not gm-9.
    EXPECT_TRUE(arranger.adoptProvisionalTrack(id, "Kit", 9, std::nullopt, false));
    EXPECT_EQ(last().soundID, "drumkit-9");  // by the drum flag now held
    EXPECT_EQ(last().customName, std::optional<std::string>("Kit"));

    // With the vocal flag set, the default vocal name replaces "Kit" although no name was given,
    // while program 1 and the false drum flag are not applied.
    EXPECT_TRUE(arranger.adoptProvisionalTrack(id, std::nullopt, 1, false, true));
    EXPECT_EQ(last().customName, std::optional<std::string>("虚拟歌手"));
    EXPECT_EQ(last().soundID, "drumkit-9");
    EXPECT_TRUE(last().isDrumTrack);
    EXPECT_FALSE(last().isVocalSynth);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
}

TEST_F(ArrangerTrackCreation, AdoptingAnUnknownTrackChangesNothing) {
    arranger.ensureProvisionalTrack(std::nullopt, std::nullopt, std::nullopt, false);
    const size_t logBefore = arranger.mutationLog().size();
    PublicationProbe probe(arranger);
    // The track is looked up first, so an unknown identifier returns false before anything is
    // logged or published.
    EXPECT_FALSE(arranger.adoptProvisionalTrack("nope", "X", 1, true, false));
    EXPECT_EQ(arranger.mutationLog().size(), logBefore);
    EXPECT_EQ(probe.count(), 0u);
}

TEST_F(ArrangerTrackCreation, ImportsKeepTracksWholeAndLeaveTheOrderAlone) {
    addPlainTracks(1);
    const auto orderBefore = arranger.arrangement().trackOrder;
    PublicationProbe probe(arranger);
    // An empty import returns early and leaves neither a log entry nor a publication.
    arranger.importAppendTracks({});
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_TRUE(arranger.mutationLog().empty());

    Track a("gm-4");
    a.customName = "A";
    Track b("drumkit-0");
    arranger.importAppendTracks({a, b});
    ASSERT_EQ(trackCount(), 3u);
    // Whole-track comparison: the import keeps identifier, name and sound exactly as they were
    // passed in.
    EXPECT_EQ(arranger.arrangement().tracks[1], a);
    EXPECT_EQ(arranger.arrangement().tracks[2], b);
    // Imported tracks get no entry in trackOrder; a caller that needs one has to add it.
    EXPECT_EQ(arranger.arrangement().trackOrder, orderBefore);
    EXPECT_EQ(arranger.mutationLog().back().name, "importAppendTracks(_:)");

    Track replacement("gm-9");
    // The replacement takes over the position but brings its own identifier, so the old one no
    // longer finds a track.
    arranger.importReplaceTrack(a.id.string(), replacement);
    EXPECT_EQ(arranger.arrangement().tracks[1], replacement);
    EXPECT_EQ(arranger.mutationLog().back().name, "importReplaceTrack(trackID:track:)");
    const size_t logSize = arranger.mutationLog().size();
    arranger.importReplaceTrack(a.id.string(), b);  // a's identifier is gone now
    EXPECT_EQ(arranger.mutationLog().size(), logSize);
    EXPECT_EQ(arranger.undoStack().depth(), 0u);
}

class ArrangerVocalLyrics : public ArrangerTrackCreation {
protected:
    // Each note starts with the lyric "x", so a lyric that was cleared can be told from one that
    // was never touched.
    static MIDINote noteAt(uint32_t tick, uint8_t pitch = 60) {
        MIDINote note;
        note.startTick = tick;
        note.note = pitch;
        note.durationTicks = 100;
        note.lyrics = "x";
        return note;
    }
    // The lyrics in time order (the document is laid out so that order is known).
    std::vector<std::optional<std::string>> lyricsOf(const std::vector<std::pair<size_t, size_t>>& places) const {
        std::vector<std::optional<std::string>> out;
        // Each place is a pair of block index and note index, in storage order and not in time
        // order.
        for (auto [b, n] : places) out.push_back(last().blocks[b].notes[n].lyrics);
        return out;
    }
    // Appends a new vocal track holding the blocks, so last() and id() refer to it. No undo step
    // is recorded, which leaves the first one to the lyrics call.
    void setBlocks(std::vector<Block> blocks) {
        Arrangement doc = arranger.arrangement();
        Track track = Track::vocalSynth("V");
        track.blocks = std::move(blocks);
        doc.tracks.push_back(track);
        arranger.setArrangement(doc);
    }
    std::string id() const { return last().id.string(); }
};

TEST_F(ArrangerVocalLyrics, CharactersFollowTheNotesInTimeOrder) {
    // Second block first in time; inside the first block the notes are stored out of order.
    setBlocks({Block(1920.7, 1920, {noteAt(200), noteAt(0)}), Block(0, 1920, {noteAt(0), noteAt(960), noteAt(1500)})});
    // The comma is skipped, leaving four characters for five notes. The last note in time gets
    // none and loses its "x" instead of keeping it.
    arranger.setVocalLyricsBulk(id(), "你好，世界");
    // Time order: b1n0 (0), b1n1 (960), b1n2 (1500), b0n1 (1920), b0n0 (2120).
    EXPECT_EQ(lyricsOf({{1, 0}, {1, 1}, {1, 2}, {0, 1}, {0, 0}}),
              (std::vector<std::optional<std::string>>{"你", "好", "世", "界", std::nullopt}));
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>{"setVocalLyricsBulk(trackID:lyrics:)"});
    EXPECT_EQ(arranger.mutationLog().size(), 2u);
}

TEST_F(ArrangerVocalLyrics, SurplusCharactersAreDroppedAndTiesKeepBlockOrder) {
    setBlocks({Block(0, 1920, {noteAt(480)}), Block(240, 1920, {noteAt(240)}), Block(0, 1920, {noteAt(0)})});
    // Absolute starts are 0 + 480, 240 + 240 and 0 + 0, so the third block's note comes first and
    // takes "你". Three notes use up three characters and "界" is left over.
    arranger.setVocalLyricsBulk(id(), "你好，世界");
    // Block 0's note and block 1's note both start at 480: block order decides.
    EXPECT_EQ(lyricsOf({{2, 0}, {0, 0}, {1, 0}}), (std::vector<std::optional<std::string>>{"你", "好", "世"}));
}

TEST_F(ArrangerVocalLyrics, RecordsEvenWithoutNotesButNotForAnUnknownTrack) {
    setBlocks({});
    arranger.setVocalLyricsBulk(id(), "la");
    // The step is recorded once the track is found, even if there is no note to change.
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
    PublicationProbe probe(arranger);
    arranger.setVocalLyricsBulk("nope", "la");
    EXPECT_EQ(probe.count(), 0u);
    EXPECT_EQ(arranger.undoStack().depth(), 1u);
}

TEST_F(ArrangerTrackCreation, VocalRenderIsSetAndClearedUndoably) {
    addPlainTracks(1);
    const std::string id = last().id.string();
    clock.advance(1);
    arranger.setVocalRender(id, ClipAssetRef::project("render"));
    EXPECT_EQ(last().vocalRender, std::optional<ClipAssetRef>(ClipAssetRef::project("render")));
    EXPECT_EQ(arranger.arrangement().modifiedAt, clock.now());
    // Passing no reference clears the render, and this counts as an edit of its own with its own
    // undo step.
    arranger.setVocalRender(id, std::nullopt);
    EXPECT_FALSE(last().vocalRender);
    EXPECT_EQ(undoLabels(arranger), std::vector<std::string>(2, "setVocalRender(trackID:ref:)"));
    EXPECT_EQ(logNames(), std::vector<std::string>(4, "setVocalRender(trackID:ref:)"));
    arranger.setVocalRender("nope", ClipAssetRef::project("x"));
    // Still the two steps from setting and clearing; the unknown track added none.
    EXPECT_EQ(arranger.undoStack().depth(), 2u);
}

}  // namespace
}  // namespace qarn::track_creation_test
