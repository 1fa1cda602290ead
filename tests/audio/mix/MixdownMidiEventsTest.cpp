/*
 * Checks that MixdownRenderer::midiEvents turns notes and controls into one list per track, timed
 * in seconds and ordered for playback. It takes either a PlaybackTimeline or a map of MIDI file
 * bytes, each with the tempo list of the request, and both forms also report the latest event
 * time. The tests build small inputs by hand and compare whole events, including the rank in their
 * last member that orders events at the same instant.
 */
#include <gtest/gtest.h>

#include "audio/mix/MixdownMidiEvents.h"
#include "midi/MIDIWriter.h"

namespace qarn {
namespace {

using MixdownRenderer::MidiEvent;

PlaybackTimeline::TimedControl ccAt(std::uint32_t tick, std::uint8_t controller, std::uint8_t value) {
    return {tick, PlaybackTimeline::CC{controller, value}};
}

// Each case has one controller and no notes, so the same number checks the event's time and shows
// that a control alone sets maxEndSec.
TEST(MixdownMidiEventsTest, TicksBecomeSecondsUnderTheRequestTempoList) {
    struct Case {
        const char* name;
        std::vector<TempoSlot> tempos;
        std::uint32_t tick;
        double seconds;
    };
    // 480 ticks make a quarter note: 0.5 s at 120 BPM, 1.0 s at 60. In the case with two slots,
    // which are given out of order, ticks 0 to 960 take 1.0 s at 120 BPM and 960 to 1440 another
    // 1.0 s at 60, so 2.0 s in all.
    const std::vector<Case> cases = {
        {"empty list is 120 BPM", {}, 480, 0.5},
        {"empty list, one bar", {}, 960, 1.0},
        {"a single slot's own tick is ignored", {TempoSlot(960, 60)}, 480, 1.0},
        {"several slots integrate segment by segment", {TempoSlot(960, 60), TempoSlot(0, 120)}, 1440, 2.0},
        {"a control at tick 1920 ends the content", {}, 1920, 2.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlaybackTimeline timeline;
        // At 30 BPM a quarter note would last 2 s, so using this list would turn the first case's
        // 0.5 into 2.0.
        timeline.tempoSlots = {TempoSlot(0, 30)};  // the timeline's own list is not used
        timeline.tracks["T"].controls = {ccAt(c.tick, 7, 100)};
        const auto lists = MixdownRenderer::midiEvents(timeline, c.tempos);
        ASSERT_EQ(lists.events.at("T").size(), 1u);
        EXPECT_DOUBLE_EQ(lists.events.at("T")[0].time, c.seconds);
        EXPECT_DOUBLE_EQ(lists.maxEndSec, c.seconds);
    }
}

TEST(MixdownMidiEventsTest, OneInstantPlaysControlsThenNoteOffsThenNoteOns) {
    PlaybackTimeline timeline;
    auto& track = timeline.tracks["T"];
    // Start tick, end tick, pitch, velocity. Pitch 60 ends and starts again at tick 480; if the
    // note-on came first, the note-off of the old note would cut the new one.
    track.notes = {{0, 480, 60, 90}, {480, 960, 60, 80}, {480, 720, 64, 70}, {0, 480, 67, 50}};
    track.controls = {
        ccAt(480, 64, 127), {480, PlaybackTimeline::PitchBend{9000}}, {0, PlaybackTimeline::ProgramChange{5}}};
    // Indexing creates a track without notes or controls, which must keep an empty list in the
    // result.
    timeline.tracks["empty"];
    const auto lists = MixdownRenderer::midiEvents(timeline, {});

    // Ranks are 0 for controls, 1 for note-offs and 2 for note-ons. Events equal in time and rank
    // stay in input order, such as the controller before the pitch bend at 0.5 s.
    const std::vector<MidiEvent> expected = {
        {0.0, MidiEvent::ProgramChange{5}, 0}, {0.0, MidiEvent::NoteOn{60, 90}, 2},
        {0.0, MidiEvent::NoteOn{67, 50}, 2},   {0.5, MidiEvent::CC{64, 127}, 0},
        {0.5, MidiEvent::PitchBend{9000}, 0},  {0.5, MidiEvent::NoteOff{60}, 1},
        {0.5, MidiEvent::NoteOff{67}, 1},      {0.5, MidiEvent::NoteOn{60, 80}, 2},
        {0.5, MidiEvent::NoteOn{64, 70}, 2},   {0.75, MidiEvent::NoteOff{64}, 1},
        {1.0, MidiEvent::NoteOff{60}, 1},
    };
    EXPECT_EQ(lists.events.at("T"), expected);
    ASSERT_EQ(lists.events.count("empty"), 1u);
    EXPECT_TRUE(lists.events.at("empty").empty());
    EXPECT_DOUBLE_EQ(lists.maxEndSec, 1.0);

    EXPECT_EQ(MixdownRenderer::midiEvents(PlaybackTimeline{}, {}), MixdownRenderer::MidiEventLists{});
}

// Builds a standard MIDI file around raw track bytes, for inputs the writer is not asked to
// produce here. The caller supplies the end-of-track event of each track.
std::vector<std::uint8_t> withHeader(std::uint16_t format, std::uint16_t division,
                                     const std::vector<std::vector<std::uint8_t>>& tracks) {
    std::vector<std::uint8_t> file = {'M', 'T', 'h', 'd', 0, 0, 0, 6};
    // The three header fields in file order: format, track count, division. Each is written high
    // byte first.
    for (const std::uint16_t value : {format, static_cast<std::uint16_t>(tracks.size()), division}) {
        file.push_back(static_cast<std::uint8_t>(value >> 8));
        file.push_back(static_cast<std::uint8_t>(value & 0xFF));
    }
    for (const auto& track : tracks) {
        file.insert(file.end(), {'M', 'T', 'r', 'k'});
        const std::uint32_t length = MIDIWriter::chunkLength(track.size());
        // The 32-bit chunk length, high byte first: 12 bytes become 0, 0, 0, 12.
        for (int shift = 24; shift >= 0; shift -= 8) file.push_back(static_cast<std::uint8_t>(length >> shift));
        file.insert(file.end(), track.begin(), track.end());
    }
    return file;
}

TEST(MixdownMidiEventsTest, MidiFilesMergeTheirTracksAtTheirOwnDivision) {
    MIDINote note;
    note.note = 62;
    note.velocity = 100;
    // The note runs from tick 96 to 192 and the controller sits at 288. At 96 ticks per quarter
    // that is 0.5, 1.0 and 1.5 s.
    note.startTick = 96;
    note.durationTicks = 96;
    MIDICCEvent cc;
    cc.controller = 10;
    cc.value = 20;
    cc.startTick = 288;
    // Division 96 with no tempo in the request: a quarter note is 0.5 s.
    const auto single = MIDIWriter::encode(std::vector{note}, std::vector{cc}, 0, 3, 0, std::nullopt, 96);

    // Two tracks: a note-on and its note-off at the same tick, then a controller at that tick.
    const std::vector<std::uint8_t> zeroLength = {0x00, 0x90, 60, 100, 0x00, 0x80, 60, 64, 0x00, 0xFF, 0x2F, 0x00};
    const std::vector<std::uint8_t> controller = {0x00, 0xB0, 7, 99, 0x00, 0xFF, 0x2F, 0x00};
    const auto merged = withHeader(1, 0, {zeroLength, controller});  // division 0 reads as 480

    const std::map<std::string, std::vector<std::uint8_t>> data = {
        {"single", single}, {"merged", merged}, {"garbage", {'n', 'o', 't', ' ', 'm', 'i', 'd', 'i'}}, {"empty", {}}};
    // Data that cannot be read as MIDI, and empty data, leave no key in the result. A timeline
    // track without events does keep one.
    const auto lists = MixdownRenderer::midiEvents(data, {});

    EXPECT_EQ(lists.events.count("garbage"), 0u);
    EXPECT_EQ(lists.events.count("empty"), 0u);
    const std::vector<MidiEvent> singleExpected = {
        {0.0, MidiEvent::ProgramChange{3}, 0},
        {0.5, MidiEvent::NoteOn{62, 100}, 2},
        {1.0, MidiEvent::NoteOff{62}, 1},
        {1.5, MidiEvent::CC{10, 20}, 0},
    };
    EXPECT_EQ(lists.events.at("single"), singleExpected);

    const auto& mergedEvents = lists.events.at("merged");
    ASSERT_EQ(mergedEvents.size(), 3u);
    // The controller comes from the second track yet leads the note-on of the first, because the
    // merged events are ordered by rank and not by track.
    EXPECT_EQ(mergedEvents[0], (MidiEvent{0.0, MidiEvent::CC{7, 99}, 0}));
    EXPECT_EQ(mergedEvents[1], (MidiEvent{0.0, MidiEvent::NoteOn{60, 100}, 2}));
    // A note of no length ends one file tick later.
    EXPECT_EQ(mergedEvents[2], (MidiEvent{0.5 / 480, MidiEvent::NoteOff{60}, 1}));
    // The maximum over all files: the controller at 1.5 s in "single" is later than everything in
    // "merged".
    EXPECT_DOUBLE_EQ(lists.maxEndSec, 1.5);
}

}  // namespace
}  // namespace qarn
