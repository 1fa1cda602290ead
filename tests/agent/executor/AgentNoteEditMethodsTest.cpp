/*
 * Exercises clear_notes, delete_notes and update_notes on a MIDI track whose five notes sit on or
 * near bar edges. SetUp builds that track and an audio track; a test then adds the track id to its
 * parameters with on(), runs the method, and checks the counts in the answer against the notes
 * left in the arranger and the undo steps made. Notes are recognised by pitch, through pitches(),
 * or by identifier, through noteIDs and note(). SetUp leaves no undo step behind, so tests can
 * compare depth() and the step labels with absolute values.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "AgentTrackEditTestSupport.h"

namespace qarn::agent_note_edit_test {
namespace {

using testing::undoLabels;
using Code = AgentAPIErrorCode;

// Ticks in one bar. Bars count from 0, so bar 4 starts at tick 7680.
constexpr double bar = 1920;

// Holds the shared five-note track. The starting pitches all differ, so a list of the pitches left
// tells exactly which notes a call removed.
class AgentNoteEditMethods : public testing::AgentTrackEditFixture {
protected:
    std::string id;
    std::string audio;
    std::vector<std::string> noteIDs;  // in the order of `pitchesBefore`
    const std::vector<int64_t> pitchesBefore{60, 62, 64, 65, 67};

    void SetUp() override {
        // Pitch 60 ends exactly at bar 4, 62 starts there, 64 is in bar 6, 65 sounds into bar 8
        // and 67 starts at bar 8. The second block starts at bar 6.
        Block first(0, 6 * bar, {MIDINote(60, 90, 3 * bar, bar), MIDINote(62, 91, 4 * bar, 100)});
        // Note starts are relative to their block. This block begins at tick 11520, so 15000 -
        // 11520 puts pitch 65 at 3480 within it; it sounds from 15000 to 16000, across the start
        // of bar 8 at 15360.
        Block second(
            6 * bar, 3 * bar,
            {MIDINote(64, 93, 0, 100), MIDINote(65, 92, 15000 - 6 * bar, 1000), MIDINote(67, 94, 2 * bar, 100)});
        // Collects the ids pitch by pitch, so noteIDs[i] belongs to pitchesBefore[i]. The ids are
        // read from the local blocks, which relies on the track keeping them when it is added.
        for (int64_t pitch : pitchesBefore)
            for (const Block* block : {&first, &second})
                for (const auto& note : block->notes)
                    if (note.note == pitch) noteIDs.push_back(note.id.string());
        id = addTrack(Track("gm-0", {first, second}));
        audio = addAudio();
    }

    // Sorted, so the result does not depend on which block holds a note or on the order within it.
    std::vector<int64_t> pitches() const {
        std::vector<int64_t> out;
        for (const auto& block : track(id).blocks)
            for (const auto& note : block.notes) out.push_back(note.note);
        std::sort(out.begin(), out.end());
        return out;
    }
    // Gives null once the note is gone. The pointer leads into the track's own blocks, so look the
    // note up again after an edit.
    const MIDINote* note(const std::string& noteID) const {
        for (const auto& block : track(id).blocks)
            for (const auto& n : block.notes)
                if (n.id.string() == noteID) return &n;
        return nullptr;
    }
    // emplace leaves an existing "track" in place, so a test could pass its own id; otherwise the
    // fixture's track is used.
    Value::Object on(Value::Object extra) const {
        extra.emplace("track", Value::string(id));
        return extra;
    }
};

TEST_F(AgentNoteEditMethods, ClearNotesRemovesEveryBlockInOneStep) {
    const auto outcome = run(M::clearNotes, Value::object(on({})));
    const Value& result = outcome.result;
    EXPECT_EQ(result["id"]->stringValue(), id);
    EXPECT_EQ(result["track_id"]->stringValue(), id);
    EXPECT_EQ(result["removed_notes"]->intValue(), 5);
    EXPECT_EQ(result["removed_blocks"]->intValue(), 2);
    EXPECT_EQ(result["remaining_notes"]->intValue(), 0);
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    EXPECT_TRUE(track(id).blocks.empty());
    // The list holds one label: removing both blocks is a single step to undo.
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"clear_notes"});

    // A track without blocks answers zeros.
    const Value again = call(M::clearNotes, Value::object(on({})));
    EXPECT_EQ(again["removed_notes"]->intValue(), 0);
    EXPECT_EQ(again["removed_blocks"]->intValue(), 0);
}

// The audio track's real id and a lower-cased MIDI id get the same answer, so a caller cannot tell
// from the message that the first one exists. Neither error names a field, unlike a missing
// 'track'.
TEST_F(AgentNoteEditMethods, EveryNoteMethodNamesAudioAndUnknownTracksAlike) {
    std::string lower = id;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const Value set = Value::object({{"vel", Value::number(1)}});
    for (const M method : {M::clearNotes, M::deleteNotes, M::updateNotes}) {
        for (const std::string& given : {audio, lower}) {
            SCOPED_TRACE(std::string(toString(method)) + " " + given);
            // Each method is given only the keys it takes.
            Value::Object params{{"track", Value::string(given)}};
            // An empty id list is a valid selection, so the refusal can come from the track alone.
            if (method != M::clearNotes) params.emplace("ids", Value::array({}));
            if (method == M::updateNotes) params.emplace("set", set);
            const auto error = refusal(method, Value::object(std::move(params)));
            EXPECT_EQ(error.code(), Code::notFound);
            EXPECT_EQ(error.message(), "Unknown MIDI track id '" + given + "'.");
            EXPECT_EQ(fieldOf(error), std::nullopt);
        }
        const auto missing = refusalWithoutParams(method);
        EXPECT_EQ(missing.message(), "Missing required string parameter 'track'.");
        EXPECT_EQ(fieldOf(missing), "track");
    }
    EXPECT_EQ(depth(), 0u);
}

TEST_F(AgentNoteEditMethods, DeleteNotesByIdentifiersReportsTheUnknownInOrder) {
    // Two ids name notes, at pitches 62 and 67. The other four entries are three distinct unknown
    // names, with "zz" given twice. The null filter counts as absent, so this is not a call with
    // both selectors.
    const std::vector<std::string> ids{"zz", noteIDs[1], "AA", noteIDs[4], "zz", "M"};
    const auto outcome = run(M::deleteNotes, Value::object(on({{"ids", strings(ids)}, {"filter", Value::null()}})));
    const Value& result = outcome.result;
    EXPECT_EQ(pitches(), (std::vector<int64_t>{60, 64, 65}));
    // Unknown ids come back sorted and without repeats.
    EXPECT_EQ(texts(result["not_found"]), (std::vector<std::string>{"AA", "M", "zz"}));
    EXPECT_EQ(result["id"]->stringValue(), id);
    EXPECT_EQ(result["track_id"]->stringValue(), id);
    // Counts the distinct ids that name a note: the six entries above leave 2.
    EXPECT_EQ(result["requested"]->intValue(), 2);
    EXPECT_EQ(result["matched"]->intValue(), 2);
    EXPECT_EQ(result["changed"]->intValue(), 2);
    EXPECT_EQ(result["created_blocks"]->intValue(), 0);
    // Pitch 60 keeps the first block alive and 64 and 65 the second, so no block is dropped.
    EXPECT_EQ(result["removed_blocks"]->intValue(), 0);
    EXPECT_EQ(result["error"], nullptr);
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"delete_notes"});

    // An empty list selects nothing and, changing nothing, makes no step.
    const Value none = call(M::deleteNotes, Value::object(on({{"ids", Value::array({})}})));
    EXPECT_EQ(none["matched"]->intValue(), 0);
    EXPECT_EQ(texts(none["not_found"]), std::vector<std::string>{});
    EXPECT_EQ(pitches(), (std::vector<int64_t>{60, 64, 65}));
    // Still the one step of the first call.
    EXPECT_EQ(depth(), 1u);

    // A lower-case note identifier names nothing.
    std::string lower = noteIDs[0];
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    EXPECT_EQ(texts(call(M::deleteNotes, Value::object(on({{"ids", strings({lower})}})))["not_found"]),
              std::vector<std::string>{lower});
    EXPECT_EQ(pitches(), (std::vector<int64_t>{60, 64, 65}));
}

TEST_F(AgentNoteEditMethods, DeleteNotesRemovesTheBlocksItEmpties) {
    // Pitches 60 and 62 are all the first block holds, so the block goes with them and the one
    // starting at bar 6 is left. One undo restores notes and block together.
    const Value result = call(M::deleteNotes, Value::object(on({{"ids", strings({noteIDs[0], noteIDs[1]})}})));
    EXPECT_EQ(result["matched"]->intValue(), 2);
    EXPECT_EQ(result["removed_blocks"]->intValue(), 1);
    ASSERT_EQ(track(id).blocks.size(), 1u);
    EXPECT_EQ(track(id).blocks[0].startTick, 6 * bar);
    arranger->undo();
    EXPECT_EQ(track(id).blocks.size(), 2u);
}

TEST_F(AgentNoteEditMethods, FilterPairsReadAsRanges) {
    struct Case {
        const char* what;
        Value filter;
        std::vector<int64_t> left;
    };
    // Bar and tick pairs leave out their end, while a pitch pair includes it. Bars 4 to 8 spare
    // 67, which starts right at bar 8, and ticks 0 to 7680 spare 62, which starts at 7680; pitches
    // 62 to 64 remove both 62 and 64. A note ending where the range begins is outside it, so bar 4
    // does not select 60. The name C4 reads as pitch 60.
    const std::vector<Case> cases{
        {"bars 4 to 8 as a pair",
         Value::object({{"bar", Value::array({Value::number(4), Value::number(8)})}}),
         {60, 67}},
        {"bar 4 alone", Value::object({{"bar", Value::number(4)}}), {60, 64, 65, 67}},
        {"a pitch pair", Value::object({{"note", Value::array({Value::number(62), Value::number(64)})}}), {60, 65, 67}},
        {"a velocity pair",
         Value::object({{"vel", Value::array({Value::number(93), Value::number(127)})}}),
         {60, 62, 65}},
        {"a tick pair",
         Value::object({{"tick", Value::array({Value::number(0), Value::number(4 * bar)})}}),
         {62, 64, 65, 67}},
        {"a pitch name", Value::object({{"note", Value::string("C4")}}), {62, 64, 65, 67}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t before = depth();
        call(M::deleteNotes, Value::object(on({{"filter", c.filter}})));
        EXPECT_EQ(pitches(), c.left);
        EXPECT_EQ(depth(), before + 1);
        arranger->undo();
        // Each case needs the full set of notes, so the loop stops if the undo did not bring them
        // back.
        ASSERT_EQ(pitches(), pitchesBefore);
    }
}

// A key nothing reads beside ones that select would widen the selection or drop the change
// unseen: the call is refused naming it and nothing changes. Null still counts as not given.
TEST_F(AgentNoteEditMethods, AKeyNothingReadsIsRefusedBeforeAnythingChanges) {
    // Both ends are included, so this pair selects pitch 60 alone.
    const Value pair = Value::array({Value::number(60), Value::number(60)});
    // Covers bars 0 to 5: pitches 60 and 62 start inside it, and 64 starts at bar 6, just outside.
    // Had the misspelled key been ignored, the first call would have deleted both 60 and 62.
    const Value bars = Value::array({Value::number(0), Value::number(6)});
    const auto error = refusal(M::deleteNotes,
                               Value::object(on({{"filter", Value::object({{"bar", bars}, {"pitchh", pair}})}})));
    EXPECT_EQ(error.code(), Code::invalidParams);
    EXPECT_EQ(fieldOf(error), "filter.pitchh");
    EXPECT_NE(error.message().find("'filter.pitchh'"), std::string::npos) << error.message();
    // The same rule holds inside 'set', even with a valid change beside the unknown key.
    EXPECT_EQ(
        fieldOf(refusal(
            M::updateNotes,
            Value::object(on({{"filter", Value::object({{"bar", bars}})},
                              {"set", Value::object({{"vel", Value::number(1)}, {"velocityy", Value::number(2)}})}})))),
        "set.velocityy");
    EXPECT_EQ(pitches(), pitchesBefore);
    EXPECT_EQ(depth(), 0u);

    // Filter keys combine, so a note must meet all of them: 62 lies in the bars but not in the
    // pitch pair, and it stays.
    call(M::deleteNotes,
         Value::object(on({{"filter", Value::object({{"bar", bars}, {"note", pair}, {"pitchh", Value::null()}})}})));
    EXPECT_EQ(pitches(), (std::vector<int64_t>{62, 64, 65, 67}));
    const Value changed = call(
        M::updateNotes, Value::object(on({{"ids", strings({noteIDs[1]})},
                                          {"set", Value::object({{"vel", Value::number(1)}, {"x", Value::null()}})}})));
    EXPECT_EQ(changed["changed"]->intValue(), 1);
}

// Both methods read their selection by the same rules and are run against one table of messages.
// The order matters: a badly typed 'ids' is reported even when a filter is present, and 'ids'
// together with 'filter' is refused before either is found empty. An empty string inside 'ids' is
// treated like a value that is not a string.
TEST_F(AgentNoteEditMethods, SelectionRefusals) {
    struct Case {
        const char* what;
        Value::Object params;
        std::string message;
        std::optional<std::string> field;
    };
    const std::string hint = "Provide 'ids' (array) or 'filter' (object) to select notes.";
    const std::string emptyFilter = "'filter' is empty or has no recognizable keys (bar/tick/note/vel).";
    const std::vector<Case> cases{
        {"nothing", {}, hint, std::nullopt},
        {"ids not an array, no filter", {{"ids", Value::string(noteIDs[0])}}, "'ids' must be an array.", "ids"},
        {"ids not an array, with a filter",
         {{"ids", Value::string(noteIDs[0])}, {"filter", Value::object({{"bar", Value::number(0)}})}},
         "'ids' must be an array.",
         "ids"},
        {"an empty filter", {{"filter", Value::object({})}}, emptyFilter, "filter"},
        // A key it does not read is named, alone too.
        {"a filter of unknown keys",
         {{"filter", Value::object({{"pitch", Value::number(60)}})}},
         "Unknown key 'filter.pitch'; a filter takes: bar, bars, barFrom, fromBar, barTo, toBar, tick, ticks, "
         "tickFrom, fromTick, tickTo, toTick, note, noteFrom, noteLow, noteMin, noteTo, noteHigh, noteMax, vel, "
         "velFrom, velLow, velMin, velTo, velHigh, velMax.",
         "filter.pitch"},
        {"a filter that is text", {{"filter", Value::string("bar 4")}}, emptyFilter, "filter"},
        // Null is not given: as if there were no filter at all.
        {"a null filter without ids", {{"filter", Value::null()}}, hint, std::nullopt},
        {"empty ids with an empty filter",
         {{"ids", Value::array({})}, {"filter", Value::object({})}},
         "Use either 'ids' or 'filter', not both.",
         std::nullopt},
        {"too many ids",
         {{"ids", Value::array(Value::Array(20001, Value::string(noteIDs[0])))}},
         "'ids' exceeds 20000 items in one request.",
         "ids"},
        {"an empty id",
         {{"ids", Value::array({Value::string(noteIDs[0]), Value::string("")})}},
         "ids[1] must be a string.",
         "ids[1]"},
        {"a number id", {{"ids", Value::array({Value::number(7)})}}, "ids[0] must be a string.", "ids[0]"},
    };
    for (const auto& c : cases) {
        for (const M method : {M::deleteNotes, M::updateNotes}) {
            SCOPED_TRACE(std::string(c.what) + " " + std::string(toString(method)));
            Value::Object params = on(c.params);
            // A valid change is needed here, because update_notes checks 'set' before the
            // selection and would otherwise complain about that.
            if (method == M::updateNotes) params.emplace("set", Value::object({{"note", Value::number(1)}}));
            const auto error = refusal(method, Value::object(std::move(params)));
            EXPECT_EQ(error.code(), Code::invalidParams);
            EXPECT_EQ(error.message(), c.message);
            EXPECT_EQ(fieldOf(error), c.field);
        }
    }
    // 20000 identifiers are accepted; repeats collapse.
    const Value many = call(M::deleteNotes,
                            Value::object(on({{"ids", Value::array(Value::Array(20000, Value::string(noteIDs[0])))}})));
    // The same id 20000 times counts once, so the limit applies to the list as sent and
    // `requested` to distinct notes.
    EXPECT_EQ(many["requested"]->intValue(), 1);
    EXPECT_EQ(pitches(), (std::vector<int64_t>{62, 64, 65, 67}));
    // This deletion is the single step; none of the refusals above made one.
    EXPECT_EQ(depth(), 1u);
}

TEST_F(AgentNoteEditMethods, UpdateNotesReadsItsChangesWithTheShortKeysWinning) {
    // 'duration' and 'dur' are both given, 240 against 120, and the short one is stored.
    // 'velocity' has no short rival here and is read as it is. The unknown "X" is reported without
    // holding back the change to the other note.
    const auto outcome = run(M::updateNotes,
                             Value::object(on({{"ids", strings({noteIDs[1], "X"})},
                                               {"set", Value::object({{"duration", Value::number(240)},
                                                                      {"dur", Value::number(120)},
                                                                      {"velocity", Value::number(50)},
                                                                      {"note", Value::number(127)},
                                                                      {"lyrics", Value::string("la")}})}})));
    const Value& result = outcome.result;
    EXPECT_EQ(result["matched"]->intValue(), 1);
    EXPECT_EQ(result["changed"]->intValue(), 1);
    EXPECT_EQ(texts(result["not_found"]), std::vector<std::string>{"X"});
    EXPECT_EQ(outcome.auditObject, "track:" + id);
    EXPECT_EQ(undoLabels(*arranger), std::vector<std::string>{"update_notes"});
    const MIDINote* changed = note(noteIDs[1]);
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->durationTicks, 120u);
    EXPECT_EQ(changed->velocity, 50);
    // 127 is the highest pitch allowed; 128 is refused in the test of bad changes below.
    EXPECT_EQ(changed->note, 127);
    EXPECT_EQ(changed->lyrics, std::optional<std::string>("la"));

    // The long keys alone are read too; a filter selects instead of identifiers.
    const Value byFilter = call(
        M::updateNotes,
        Value::object(on({{"filter", Value::object({{"bar", Value::number(6)}})},
                          {"set", Value::object({{"duration", Value::number(33)}, {"velocity", Value::number(7)}})}})));
    EXPECT_EQ(byFilter["matched"]->intValue(), 1);
    EXPECT_EQ(note(noteIDs[2])->durationTicks, 33u);
    EXPECT_EQ(note(noteIDs[2])->velocity, 7);

    // Matching nothing changes nothing and makes no step.
    EXPECT_EQ(call(M::updateNotes, Value::object(on({{"ids", Value::array({})},
                                                     {"set", Value::object({{"vel", Value::number(1)}})}})))["matched"]
                  ->intValue(),
              0);
    // One step each for the two calls that changed a note.
    EXPECT_EQ(depth(), 2u);
}

// A shift before the song's start lands at tick 0: a note already there stays where it is, and
// the answer counts no change, no block and makes no step.
TEST_F(AgentNoteEditMethods, UpdateNotesCountsOnlyWhatAShiftBeforeTheStartMoved) {
    // 'tick' in 'set' moves a note by that amount. From 60, a shift of -120 would give -60 and is
    // held at 0, so the note moved; from 0 it ends where it began, so nothing changed.
    const struct {
        double at;
        int64_t changed;
        size_t steps;
    } cases[] = {{0, 0, 0}, {60, 1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // Each case works on a track of its own, and the depth is read after it is added.
        const std::string onTrack = addTrack(Track("gm-0", {Block(0, bar, {MIDINote(60, 90, c.at, 100)})}));
        const size_t before = depth();
        const std::string noteID = track(onTrack).blocks[0].notes[0].id.string();
        const Value result = call(M::updateNotes,
                                  Value::object({{"track", Value::string(onTrack)},
                                                 {"ids", strings({noteID})},
                                                 {"set", Value::object({{"tick", Value::number(-120)}})}}));
        EXPECT_EQ(result["changed"]->intValue(), c.changed);
        if (c.changed == 0) {
            EXPECT_EQ(result["created_blocks"]->intValue(), 0);
            EXPECT_EQ(result["removed_blocks"]->intValue(), 0);
        }
        EXPECT_EQ(depth(), before + c.steps);
        ASSERT_EQ(track(onTrack).blocks.size(), 1u);
        ASSERT_EQ(track(onTrack).blocks[0].notes.size(), 1u);
        // A note's position in the song is its block's start plus its own, so this holds whichever
        // of the two the method adjusted.
        EXPECT_EQ(track(onTrack).blocks[0].startTick + track(onTrack).blocks[0].notes[0].startTick, 0);
    }
}

// A change that is the wrong kind or out of range is named by the key the caller wrote, "set.dur"
// or "set.duration", while a missing or empty 'set' is reported as "set" itself.
TEST_F(AgentNoteEditMethods, UpdateNotesRefusesChangesThatSetNothing) {
    struct Case {
        const char* what;
        std::optional<Value> set;
        std::string message;
        // Used by the cases that give no field: those where 'set' as a whole is at fault.
        std::string field = "set";
    };
    const std::string notObject = "'set' must be an object of changes.";
    const std::string nothing = "'set' must contain at least one of tick/duration/note/velocity/lyrics.";
    const std::vector<Case> cases{
        {"absent", std::nullopt, notObject},
        {"an array", Value::array({Value::number(1)}), notObject},
        {"empty", Value::object({}), nothing},
        // A change alone that is of the wrong kind or out of range is named, as add_notes names it.
        {"a zero duration", Value::object({{"dur", Value::number(0)}}), "set.dur must be >= 1.", "set.dur"},
        {"a duration too long", Value::object({{"duration", Value::number(4294967296.0)}}),
         "'set.duration' lies beyond bar 10000, the furthest position a method takes.", "set.duration"},
        {"a pitch as text", Value::object({{"note", Value::string("60")}}), "'set.note' must be a number.", "set.note"},
        {"a pitch too high", Value::object({{"note", Value::number(128)}}), "set.note must be 0\u2026127.", "set.note"},
        {"a velocity as a flag", Value::object({{"velocity", Value::bool_(true)}}), "'set.velocity' must be a number.",
         "set.velocity"},
        {"lyrics as a number", Value::object({{"lyrics", Value::number(1)}}), "'set.lyrics' must be a string.",
         "set.lyrics"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Checked before the selection, which is missing here.
        Value::Object params = on({});
        if (c.set) params.emplace("set", *c.set);
        const auto error = refusal(M::updateNotes, Value::object(std::move(params)));
        EXPECT_EQ(error.code(), Code::invalidParams);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(fieldOf(error), c.field);
    }
    // No refused call made a step. The lyrics calls below do, so this must stay ahead of them.
    EXPECT_EQ(depth(), 0u);
    // Null lyrics clear them, and count as a change where there were lyrics to clear: a note the
    // changes leave as it is counts as none.
    const auto setLyrics = [&](Value lyrics) {
        return call(M::updateNotes, Value::object(on({{"ids", strings({noteIDs[0]})},
                                                      {"set", Value::object({{"lyrics", lyrics}})}})))["changed"]
            ->intValue();
    };
    // The order of these three calls matters: the first gives the note lyrics, the second has
    // something to clear, and the third finds nothing left and counts 0.
    EXPECT_EQ(setLyrics(Value::string("la")), 1);
    EXPECT_EQ(setLyrics(Value::null()), 1);
    EXPECT_EQ(setLyrics(Value::null()), 0);
}

}  // namespace
}  // namespace qarn::agent_note_edit_test
