/*
 * Builds small MIDI files byte by byte, writes them to a temporary directory and runs
 * AgentMIDIImport::apply on them against a fresh arranger. The event helpers return byte strings
 * that are joined with + into tracks and wrapped by m::smf with a format and a tick division. The
 * tests then compare the returned Result with what really landed in the arrangement: tracks,
 * blocks, tempo and meter maps, and undo steps. Delta times count from the previous event in the
 * same track, so the order of the joined pieces sets the timing.
 */
#include <fstream>
#include <memory>

#include "agent/executor/AgentMIDIImport.h"
#include "agent/protocol/AgentAPIError.h"
#include "arranger/Arranger.h"
#include "midi/MIDIFileBuilder.h"
#include "model/document/AppConstants.h"
#include "support/SoundLibraryHome.h"
#include "support/TempDir.h"

namespace qarn {
namespace midi_import_test {

namespace m = testing::midi;
using m::operator+;
using m::Bytes;
using Options = AgentMIDIImport::Options;

// Channels are zero-based and share the status byte with the event type: channel 9 gives 0x99. A
// channel above 15 would spill into the type bits.
Bytes noteOn(uint32_t delta, uint8_t channel, uint8_t note, uint8_t vel = 100) {
    return m::event(delta, {uint8_t(0x90 | channel), note, vel});
}
Bytes noteOff(uint32_t delta, uint8_t channel, uint8_t note) {
    return m::event(delta, {uint8_t(0x80 | channel), note, 0});
}
Bytes cc(uint32_t delta, uint8_t channel, uint8_t controller, uint8_t value) {
    return m::event(delta, {uint8_t(0xB0 | channel), controller, value});
}
// A program change carries a single data byte, unlike the note and controller events.
Bytes program(uint32_t delta, uint8_t channel, uint8_t number) {
    return m::event(delta, {uint8_t(0xC0 | channel), number});
}
Bytes name(const std::string& text) { return m::meta(0x03, m::text(text)); }
// The denominator is stored as a power of two: meter(6, 3) means 6/8. The last two bytes are 24
// MIDI clocks per metronome click and 8 thirty-second notes per quarter.
Bytes meter(uint8_t numerator, uint8_t exponent, uint32_t delta = 0) {
    return m::meta(0x58, {numerator, exponent, 24, 8}, delta);
}
// One note of a quarter at 480 ticks per quarter.
Bytes quarter(uint8_t channel, uint8_t note, uint32_t delta = 0) {
    // `delta` delays only the note-on; the note-off always follows 480 ticks later. In a file of
    // another division this is no longer a quarter.
    return noteOn(delta, channel, note) + noteOff(480, channel, note);
}

struct ImportFixture {
    testing::SoundLibraryHome home;
    testing::TempDir dir;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();

    std::filesystem::path write(const Bytes& bytes, const std::string& fileName = "song.mid") {
        auto path = dir / fileName;
        // The stream is a temporary, so it is closed and flushed at the end of this statement,
        // before the importer opens the path. A second write under the same name replaces the
        // first.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    // With default options the import makes one track per channel; tests of the
    // one-per-source-track mode pass channelPerTrack = false.
    AgentMIDIImport::Result import(const Bytes& bytes, Options options = {}) {
        return AgentMIDIImport::apply(write(bytes), options, *arranger);
    }
    // Needs the identifier of an existing track, because the looked-up index is dereferenced
    // without a check.
    const Track& track(const std::string& id) const {
        return arranger->arrangement().tracks[*arranger->trackIndex(id)];
    }
};

std::vector<std::string> namesOf(const AgentMIDIImport::Result& result) {
    std::vector<std::string> names;
    for (const auto& track : result.tracks) names.push_back(track.name);
    return names;
}

TEST(AgentMIDIImportTest, SoundIDsPickTheNearestDrumKit) {
    struct Case {
        uint8_t program;
        bool drum;
        const char* expected;
    };
    // Melodic programs above 127 are clamped, so 200 becomes gm-127. Drum programs go to the
    // closest kit: 4 lies midway between 0 and 8 and takes 0, 28 is three away from 25, and 127
    // falls back to 56.
    for (const Case& c : std::vector<Case>{{0, false, "gm-0"},
                                           {5, false, "gm-5"},
                                           {200, false, "gm-127"},
                                           {4, true, "drumkit-0"},
                                           {12, true, "drumkit-8"},
                                           {20, true, "drumkit-16"},  // a tie goes to the earlier kit
                                           {28, true, "drumkit-25"},
                                           {127, true, "drumkit-56"}})
        EXPECT_EQ(AgentMIDIImport::soundID(c.program, c.drum), c.expected) << int(c.program) << c.drum;
}

TEST(AgentMIDIImportTest, TrackModeSkipsTheConductorTrackAndNamesByFilePosition) {
    ImportFixture f;
    // The first source track holds only a tempo and yields no track, yet it still counts for the
    // numbering, so the names start at "Track 2".
    const auto result = f.import(m::smf(1, 480,
                                        {m::tempo(500000) + m::endOfTrack(), quarter(0, 60) + m::endOfTrack(),
                                         program(0, 3, 40) + quarter(3, 64) + m::endOfTrack()}),
                                 {.channelPerTrack = false});
    EXPECT_EQ(namesOf(result), (std::vector<std::string>{"Track 2", "Track 3"}));
    ASSERT_EQ(result.tracks.size(), 2u);
    EXPECT_EQ(result.tracks[1].soundID, "gm-40");
    EXPECT_EQ(result.tracks[1].program, 40);
    // A source track may mix channels, so no channel is reported in this mode.
    EXPECT_FALSE(result.tracks[1].channel);
    EXPECT_EQ(result.noteCount, 2);
    const auto& arrangement = f.arranger->arrangement();
    ASSERT_EQ(arrangement.tracks.size(), 2u);
    EXPECT_EQ(arrangement.trackOrder, result.trackIDs());
    EXPECT_EQ(*arrangement.tracks[0].customName, "Track 2");
    // Without a program change the track gets program 0.
    EXPECT_EQ(arrangement.tracks[0].soundID, "gm-0");
}

TEST(AgentMIDIImportTest, ChannelModeGroupsByChannelWithDrumsOnTheTenth) {
    ImportFixture f;
    // Two source tracks; the second one plays on two channels. The channel of the drums takes its
    // first program change; a later one on the same channel does not count.
    const auto result = f.import(m::smf(
        1, 480,
        {name("Lead") + program(0, 2, 81) + quarter(2, 72) + m::endOfTrack(),
         name("Kit") + program(0, 9, 26) + quarter(9, 36) + program(0, 9, 0) + quarter(1, 40) + m::endOfTrack()}));
    ASSERT_EQ(result.tracks.size(), 3u);
    // Ascending channels: 1, 2, 9.
    EXPECT_EQ(result.tracks[0].channel, 1);
    // Channel 1 is played only inside the "Kit" source track and so inherits its name, although it
    // is not a drum channel.
    EXPECT_EQ(result.tracks[0].name, "Kit");
    EXPECT_EQ(result.tracks[1].name, "Lead");
    EXPECT_EQ(result.tracks[1].soundID, "gm-81");
    EXPECT_EQ(result.tracks[2].channel, 9);
    EXPECT_TRUE(result.tracks[2].isDrum);
    // Program 26 is nearest to kit 25. Had the later program 0 won, this would be drumkit-0.
    EXPECT_EQ(result.tracks[2].soundID, "drumkit-25");
    EXPECT_TRUE(f.track(result.tracks[2].id).isDrumTrack);
    EXPECT_EQ(f.track(result.tracks[2].id).soundID, "drumkit-25");
}

TEST(AgentMIDIImportTest, ChannelNamesComeFromTheFirstNamingTrackOrTheNumber) {
    ImportFixture f;
    // The first source track playing a channel decides its name, even when it has none. Channel 4
    // keeps its one-based number although "Late" plays it too, while channel 5 first appears in
    // "Late".
    const auto result = f.import(m::smf(1, 480,
                                        {quarter(4, 60) + m::endOfTrack(),  // unnamed: "Channel 5"
                                         name("Late") + quarter(4, 62) + quarter(5, 64) + m::endOfTrack()}));
    EXPECT_EQ(namesOf(result), (std::vector<std::string>{"Channel 5", "Late"}));
}

TEST(AgentMIDIImportTest, TrackModeDrumsNeedAHighBankSelect) {
    ImportFixture f;
    // Both tracks play on channel 9, which alone does not make drums in this mode. The second
    // sends bank select 120 (controller 0, with 32 as the low byte) before its program change, and
    // that turns program 8 into drumkit-8.
    const auto result = f.import(
        m::smf(1, 480,
               {quarter(9, 36) + m::endOfTrack(),
                cc(0, 9, 0, 120) + cc(0, 9, 32, 0) + program(0, 9, 8) + quarter(9, 38) + m::endOfTrack()}),
        {.channelPerTrack = false});
    ASSERT_EQ(result.tracks.size(), 2u);
    EXPECT_FALSE(result.tracks[0].isDrum);
    EXPECT_EQ(result.tracks[0].soundID, "gm-0");
    EXPECT_TRUE(result.tracks[1].isDrum);
    EXPECT_EQ(result.tracks[1].soundID, "drumkit-8");
    // Bank selects are never written as controller data.
    EXPECT_EQ(result.ccCount, 0);
    for (const auto& block : f.track(result.tracks[1].id).blocks) EXPECT_TRUE(block.ccEvents.empty());
}

TEST(AgentMIDIImportTest, DuplicateNamesGetChannelOrPositionSuffixes) {
    const Bytes twoPianos = m::smf(
        1, 480, {name("Piano") + quarter(0, 60) + m::endOfTrack(), name("Piano") + quarter(1, 62) + m::endOfTrack()});
    {
        ImportFixture f;
        // The second name is a duplicate on channel 1, and the suffix shows the one-based number,
        // hence "Ch 2".
        EXPECT_EQ(namesOf(f.import(twoPianos)), (std::vector<std::string>{"Piano", "Piano \u00B7 Ch 2"}));
    }
    {
        ImportFixture f;
        // The same file in track mode takes the suffix from the position in the file instead.
        EXPECT_EQ(namesOf(f.import(twoPianos, {.channelPerTrack = false})),
                  (std::vector<std::string>{"Piano", "Piano \u00B7 2"}));
    }
    {
        // The positional suffix is taken already: counting goes on from 2.
        ImportFixture f;
        // The third track would become "Piano · 3" by position, but the second already bears that
        // name.
        const Bytes clash = m::smf(1, 480,
                                   {name("Piano") + quarter(0, 60) + m::endOfTrack(),
                                    name("Piano \u00B7 3") + quarter(0, 60) + m::endOfTrack(),
                                    name("Piano") + quarter(0, 60) + m::endOfTrack()});
        EXPECT_EQ(namesOf(f.import(clash, {.channelPerTrack = false})),
                  (std::vector<std::string>{"Piano", "Piano \u00B7 3", "Piano \u00B7 2"}));
    }
}

TEST(AgentMIDIImportTest, TicksAreScaledToTheProjectTimeBase) {
    ImportFixture f;
    // 96 ticks per quarter: a note at 96 for 48 ticks, and a note of no length.
    const auto result = f.import(m::smf(
        0, 96, {noteOn(96, 0, 60) + noteOff(48, 0, 60) + noteOn(0, 0, 62) + noteOff(0, 0, 62) + m::endOfTrack()}));
    ASSERT_EQ(result.tracks.size(), 1u);
    const Track& track = f.track(result.tracks[0].id);
    std::vector<std::pair<double, uint32_t>> notes;
    // Note ticks are relative to their block, so the block start is added. Sorting afterwards
    // keeps the check independent of how the notes are split into blocks.
    for (const auto& block : track.blocks)
        for (const auto& note : block.notes) notes.emplace_back(block.startTick + note.startTick, note.durationTicks);
    std::sort(notes.begin(), notes.end());
    // The factor is 480 / 96 = 5: the first note moves from 96 to 480 and lasts 48 * 5 = 240. The
    // second starts at 144 * 5 = 720, and its zero length is raised to one tick.
    EXPECT_EQ(notes, (std::vector<std::pair<double, uint32_t>>{{480, 240}, {720, 1}}));
}

TEST(AgentMIDIImportTest, AnOffsetShiftsNotesAndSkipsTheMaps) {
    ImportFixture f;
    const auto tempoBefore = f.arranger->arrangement().tempos;
    const auto result = f.import(m::smf(0, 480, {m::tempo(400000) + quarter(0, 60) + m::endOfTrack()}),
                                 {.atBar = 4, .importTempo = true, .importTimeSignature = true});
    const Track& track = f.track(result.tracks.at(0).id);
    // Four bars of 4 * 480 = 1920 ticks make 7680.
    EXPECT_EQ(track.blocks.at(0).startTick + track.blocks.at(0).notes.at(0).startTick, 7680);
    EXPECT_EQ(f.arranger->arrangement().tempos, tempoBefore);
    EXPECT_EQ(result.tempoChanges, 0);
    EXPECT_EQ(result.warnings, std::vector<std::string>{
                                   "Tempo/time-signature maps are applied only at bar 0; skipped because at_bar > 0."});
    // Bars count from the project start, offset included: the note sits in the fifth bar.
    EXPECT_DOUBLE_EQ(result.bars, 5);
}

TEST(AgentMIDIImportTest, ControllersGoIntoCoveringBlocksOnly) {
    ImportFixture f;
    // One bar of rest, then a note: the block starts at bar 1, so the controller at tick 0 has no
    // block; the one at the note's start goes in, relative to the block.
    const auto result = f.import(
        m::smf(0, 480, {cc(0, 0, 7, 90) + cc(1920, 0, 11, 64) + quarter(0, 60) + cc(0, 0, 10, 5) + m::endOfTrack()}));
    ASSERT_EQ(result.tracks.size(), 1u);
    // Only written controllers are counted; the skipped one shows up in the warning instead.
    EXPECT_EQ(result.tracks[0].ccCount, 2);
    EXPECT_EQ(result.ccCount, 2);
    EXPECT_EQ(result.warnings,
              std::vector<std::string>{"1 CC event(s) of 'Channel 1' had no covering block and were skipped."});
    const Track& track = f.track(result.tracks[0].id);
    ASSERT_EQ(track.blocks.size(), 1u);
    const Block& block = track.blocks[0];
    EXPECT_EQ(block.startTick, 1920);
    ASSERT_EQ(block.ccEvents.size(), 2u);
    EXPECT_EQ(block.ccEvents[0].controller, 11);
    EXPECT_EQ(block.ccEvents[0].startTick, 0u);
    EXPECT_EQ(block.ccEvents[1].controller, 10);
    // The controller comes after the note-off, at 1920 + 480 = 2400. It is still covered, so the
    // block reaches past the end of its note.
    EXPECT_EQ(block.ccEvents[1].startTick, 480u);
}

TEST(AgentMIDIImportTest, MetaOnlyFilesReplaceTheMapsAndPushOneStep) {
    ImportFixture f;
    const auto depth = f.arranger->undoStack().depth();
    // Deltas add up within the track: the second tempo is at tick 240, the second meter at 480. No
    // notes means no tracks, but the maps still change.
    const auto result = f.import(
        m::smf(0, 240, {m::tempo(500000) + meter(3, 2) + m::tempo(600000, 240) + meter(6, 3, 240) + m::endOfTrack()}),
        {.importTempo = true, .importTimeSignature = true});
    EXPECT_TRUE(result.tracks.empty());
    // Both maps are replaced under a single undo step.
    EXPECT_EQ(f.arranger->undoStack().depth(), depth + 1);
    EXPECT_EQ(result.tempoChanges, 2);
    EXPECT_EQ(result.timeSignatureChanges, 2);
    const auto& arrangement = f.arranger->arrangement();
    ASSERT_EQ(arrangement.tempos.size(), 2u);
    EXPECT_EQ(arrangement.tempos[1].tick, 480);  // scaled, 240 -> 480 per quarter
    // 60,000,000 / 600,000 microseconds per quarter is 100 BPM.
    EXPECT_DOUBLE_EQ(arrangement.tempos[1].tempo, 100);
    ASSERT_EQ(arrangement.timeSignatures.size(), 2u);
    EXPECT_EQ(arrangement.timeSignatures[0].beatsPerBar, 3);
    EXPECT_EQ(arrangement.timeSignatures[0].beatUnit, 4);
    EXPECT_EQ(arrangement.timeSignatures[1].beatUnit, 8);
    EXPECT_EQ(result.bars, 0);
}

TEST(AgentMIDIImportTest, ImportedTempiAndMetersStayUsable) {
    ImportFixture f;
    // 100,000 us is 600 BPM, 3,000,000 us is 20 BPM, 0 us would be infinite; a meter of 4/128.
    f.import(
        m::smf(0, 480, {m::tempo(100000) + m::tempo(3000000, 480) + m::tempo(0, 480) + meter(4, 7) + m::endOfTrack()}),
        {.importTempo = true, .importTimeSignature = true});
    const auto& arrangement = f.arranger->arrangement();
    // Three tempo events leave two entries: the out-of-range ones are clamped, while the one of 0
    // us is dropped, having no finite tempo.
    ASSERT_EQ(arrangement.tempos.size(), 2u);
    EXPECT_EQ(arrangement.tempos[0].tempo, AgentMIDIImport::maxTempo);
    EXPECT_EQ(arrangement.tempos[1].tempo, AgentMIDIImport::minTempo);
    ASSERT_EQ(arrangement.timeSignatures.size(), 1u);
    // The exponent 7 gives 2^7 = 128, which is cut to the largest allowed beat unit.
    EXPECT_EQ(arrangement.timeSignatures[0].beatUnit, AgentMIDIImport::maxBeatUnit);
    EXPECT_NO_THROW(arrangement.toJson());
}

TEST(AgentMIDIImportTest, UndoRestoresTheWholeDocument) {
    ImportFixture f;
    f.arranger->addTrackWithSound("gm-0", "Mine");
    // This must be a copy, since the import changes the arranger's own arrangement.
    const Arrangement before = f.arranger->arrangement();
    f.import(m::smf(0, 480, {m::tempo(400000) + quarter(0, 60) + m::endOfTrack()}), {.importTempo = true});
    ASSERT_EQ(f.arranger->arrangement().tracks.size(), 2u);
    ASSERT_EQ(f.arranger->arrangement().tempos.size(), 1u);
    // One undo has to take back both the new track and the tempo map, leaving the earlier "Mine"
    // track in place.
    EXPECT_EQ(f.arranger->undoReportingAction(), std::optional<std::string>("pushUndoSnapshot()"));
    EXPECT_EQ(f.arranger->arrangement(), before);
}

TEST(AgentMIDIImportTest, UnreadableDataFailsWithoutAnUndoStep) {
    ImportFixture f;
    const auto depth = f.arranger->undoStack().depth();
    // Text with a foreign header and an empty file both have to end in the same parse error, not
    // in an empty import.
    for (const Bytes& bytes : {m::text("RIFF....not midi at all"), Bytes{}}) {
        try {
            f.import(bytes);
            ADD_FAILURE() << "no error";
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error.code(), AgentAPIErrorCode::ioFailure);
            EXPECT_TRUE(error.message().starts_with("Cannot parse MIDI file: ")) << error.message();
        }
    }
    try {
        // Calls apply directly, because the fixture's import() would first create the file.
        AgentMIDIImport::apply(f.dir / "missing.mid", {}, *f.arranger);
        ADD_FAILURE() << "no error";
    } catch (const AgentAPIError& error) {
        EXPECT_EQ(error.code(), AgentAPIErrorCode::ioFailure);
    }
    // Checked after all three failures: the snapshot may be pushed only once the file has been
    // read and parsed, or a failed import would leave an undo step that changes nothing.
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);
    EXPECT_TRUE(f.arranger->arrangement().tracks.empty());
}

}  // namespace midi_import_test
}  // namespace qarn
