/*
 * Follows add_notes from the JSON request to the notes stored in the arrangement. Requests are
 * built as JSON values and sent through the shared track fixture, which hands back the full
 * outcome, the bare result or the refusal, depending on what a test looks at. Accepted calls are
 * checked by reading the track's blocks again, refused ones by comparing the arrangement and undo
 * depth with copies taken beforehand. Adding the track is itself an undo step, so depths are
 * measured after it.
 */
#include <gtest/gtest.h>

#include "agent/executor/AgentTrackTestFixture.h"
#include "platform/Unicode.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;
using NoteFixture = testing::AgentTrackTestFixture;

// The elements are not checked here, which lets tests pass plain numbers or incomplete objects as
// notes.
Value addNotesParams(const std::string& track, Value::Array notes) {
    return Value::object({{"track", Value::string(track)}, {"notes", Value::array(std::move(notes))}});
}

// Flattens the blocks in stored order. The ticks stay relative to their block, so a caller that
// needs a position in the song has to add the block's startTick, which is lost here.
std::vector<MIDINote> storedNotesOf(const Track& track) {
    std::vector<MIDINote> out;
    for (const auto& block : track.blocks)
        for (const auto& note : block.notes) out.push_back(note);
    return out;
}

TEST(AgentNoteMethodsTest, OneNoteWithDefaultsIsOneUndoStepLabelledWithTheMethod) {
    NoteFixture f;
    const std::string id = f.addPlainTrack();
    const size_t depth = f.undoDepth();
    // With just tick and note given, velocity falls back to 80 and duration to 480 ticks, as
    // checked further down.
    const auto out = f.run(
        M::addNotes, addNotesParams(id, {Value::object({{"tick", Value::number(0)}, {"note", Value::number(60)}})}));
    EXPECT_EQ(out.auditObject, "track:" + id);
    // The whole object is compared, so an added, renamed or missing key fails here as well as a
    // wrong value.
    EXPECT_EQ(out.result, Value::object({{"id", Value::string(id)},
                                         {"track_id", Value::string(id)},
                                         {"requested", Value::number(1)},
                                         {"changed", Value::number(1)},
                                         {"created_blocks", Value::number(1)},
                                         {"removed_blocks", Value::number(0)},
                                         {"error", Value::null()}}));
    const auto notes = storedNotesOf(f.arranger->arrangement().tracks[0]);
    // ASSERT, because the lines below index the first note.
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(notes[0].note, 60);
    EXPECT_EQ(notes[0].velocity, 80);
    EXPECT_EQ(notes[0].durationTicks, 480u);
    EXPECT_FALSE(notes[0].lyrics);
    EXPECT_EQ(f.undoDepth(), depth + 1);
    EXPECT_EQ(f.topUndoLabel(), "add_notes");
}

TEST(AgentNoteMethodsTest, ReadsAliasesRoundingLyricsAndTicksUpToTheFurthestBar) {
    NoteFixture f;
    const std::string id = f.addPlainTrack();
    // Fractions are rounded before the range checks: 960.4 becomes 960, 127.4 becomes a valid 127
    // and -0.4 becomes pitch 0. The last note has no duration and takes the default 480; 10000
    // bars of 1920 ticks are 19200000, so it ends exactly on the limit and is accepted.
    const Value result = f.call(
        M::addNotes,
        addNotesParams(id, {
                               Value::object({{"tick", Value::number(960.4)},
                                              {"note", Value::number(64)},
                                              {"velocity", Value::number(127.4)},
                                              {"duration", Value::number(240)},
                                              {"lyrics", Value::string("la")}}),
                               // A null duration gives way to "dur"; "vel" stands in too.
                               Value::object({{"tick", Value::number(1920)},
                                              {"note", Value::number(67)},
                                              {"duration", Value::null()},
                                              {"dur", Value::number(120)},
                                              {"vel", Value::number(0)},
                                              {"lyrics", Value::null()}}),
                               // Ending on bar 10000 (4/4) exactly.
                               Value::object({{"tick", Value::number(19200000 - 480)}, {"note", Value::number(-0.4)}}),
                           }));
    EXPECT_EQ(result["requested"]->intValue(), 3);
    EXPECT_TRUE(result["error"]->isNull());
    const auto notes = storedNotesOf(f.arranger->arrangement().tracks[0]);
    ASSERT_EQ(notes.size(), 3u);
    const Track& track = f.arranger->arrangement().tracks[0];
    // How the notes are spread over blocks is not assumed, so they are recognised by pitch
    // wherever they lie. The flags prove that each branch ran; without them a missing note would
    // go unnoticed.
    bool sawFirst = false, sawSecond = false, sawFar = false;
    for (const auto& block : track.blocks)
        for (const auto& note : block.notes) {
            // Adding the block's start gives the position in the song, which is what the request's
            // tick means.
            const double start = block.startTick + note.startTick;
            if (note.note == 64) {
                sawFirst = true;
                EXPECT_EQ(start, 960);
                EXPECT_EQ(note.velocity, 127);
                EXPECT_EQ(note.durationTicks, 240u);
                EXPECT_EQ(note.lyrics, "la");
            } else if (note.note == 67) {
                sawSecond = true;
                EXPECT_EQ(start, 1920);
                EXPECT_EQ(note.velocity, 0);
                EXPECT_EQ(note.durationTicks, 120u);
                EXPECT_FALSE(note.lyrics);
            } else {
                sawFar = true;
                EXPECT_EQ(note.note, 0);
                EXPECT_EQ(start, 19200000 - 480);
            }
        }
    EXPECT_TRUE(sawFirst && sawSecond && sawFar);
}

TEST(AgentNoteMethodsTest, RefusesBeforeAnythingChanges) {
    struct Case {
        // A function and not a value, because the track identifier exists only once the loop has
        // built that case's fixture. Returning nullopt stands for a call with no parameters at
        // all.
        std::function<std::optional<Value>(const std::string& track)> params;
        AgentAPIError error;
    };
    // Puts the note under test second, which is why the expected paths say notes[1]. The lambda it
    // returns holds its own copy of the note, since it runs long after this call has ended.
    const auto one = [](Value note) {
        return [note](const std::string& track) -> std::optional<Value> {
            // A good note first: a later bad one still stops the whole call.
            return addNotesParams(track,
                                  {Value::object({{"tick", Value::number(0)}, {"note", Value::number(60)}}), note});
        };
    };
    // Each names its field: the element, or the element's key.
    const auto bad = [](const std::string& message) {
        // Takes the field from the message up to the first space: "notes[1].tick must be…" gives
        // "notes[1].tick". Messages that open with a quotation mark would give a quoted field, so
        // those rows spell out both parts.
        const std::string field = message.substr(0, message.find_first_of(" "));
        return AgentAPIError::invalidParams(message, field);
    };
    const auto notesNotArray = AgentAPIError::invalidParams("'notes' must be an array.", "notes");
    // The fractional rows sit just past the rounding point: -0.6 becomes -1, 127.6 becomes 128 and
    // 0.4 becomes 0. Errors on "dur" and "vel" are reported under "duration" and "velocity". 5e9
    // is more than 32 unsigned bits hold, yet must come back as a position error and not wrap
    // round. In the last row 19199520 + 481 = 19200001 ends one tick beyond bar 10000.
    const Case cases[] = {
        {[](const std::string&) { return std::nullopt; },
         AgentAPIError::invalidParams("Missing required string parameter 'track'.", "track")},
        {[](const std::string&) {
             return Value::object({{"track", Value::string("")}});
         },
         AgentAPIError::invalidParams("Missing required string parameter 'track'.", "track")},
        {[](const std::string&) {
             return Value::object({{"track", Value::string("NO-SUCH-TRACK")}});
         },
         AgentAPIError::notFound("Unknown track id 'NO-SUCH-TRACK'.")},
        {[](const std::string& t) {
             return Value::object({{"track", Value::string(t)}});
         },
         notesNotArray},
        {[](const std::string& t) {
             return Value::object({{"track", Value::string(t)}, {"notes", Value::object({})}});
         },
         notesNotArray},
        {one(Value::number(1)), bad("notes[1] must be an object.")},
        {one(Value::object({{"note", Value::number(60)}})), bad("notes[1].tick must be a non-negative integer.")},
        {one(Value::object({{"tick", Value::string("0")}, {"note", Value::number(60)}})),
         bad("notes[1].tick must be a non-negative integer.")},
        {one(Value::object({{"tick", Value::number(-0.6)}, {"note", Value::number(60)}})),
         bad("notes[1].tick must be a non-negative integer.")},
        {one(Value::object({{"tick", Value::number(0)}})), bad("notes[1].note must be 0\u2026127.")},
        {one(Value::object({{"tick", Value::number(0)}, {"note", Value::number(127.6)}})),
         bad("notes[1].note must be 0\u2026127.")},
        {one(Value::object({{"tick", Value::number(0)}, {"note", Value::string("C4")}})),
         bad("notes[1].note must be 0\u2026127.")},
        {one(Value::object({{"tick", Value::number(0)}, {"note", Value::number(60)}, {"duration", Value::number(0)}})),
         bad("notes[1].duration must be >= 1.")},
        {one(Value::object({{"tick", Value::number(0)}, {"note", Value::number(60)}, {"dur", Value::number(0.4)}})),
         bad("notes[1].duration must be >= 1.")},
        {one(Value::object({{"tick", Value::number(0)}, {"note", Value::number(60)}, {"velocity", Value::number(-1)}})),
         bad("notes[1].velocity must be 0\u2026127.")},
        {one(Value::object({{"tick", Value::number(0)}, {"note", Value::number(60)}, {"vel", Value::number(128)}})),
         bad("notes[1].velocity must be 0\u2026127.")},
        {one(Value::object(
             {{"tick", Value::number(0)}, {"note", Value::number(60)}, {"duration", Value::string("10")}})),
         AgentAPIError::invalidParams("'notes[1].duration' must be a number.", "notes[1].duration")},
        {one(Value::object({{"tick", Value::number(0)}, {"note", Value::number(60)}, {"lyrics", Value::number(5)}})),
         AgentAPIError::invalidParams("'notes[1].lyrics' must be a string.", "notes[1].lyrics")},
        {one(Value::object({{"tick", Value::number(5e9)}, {"note", Value::number(60)}})),
         AgentAPIError::invalidParams("'notes[1].tick' lies beyond bar 10000, the furthest position a method takes.",
                                      "notes[1].tick")},
        {one(Value::object(
             {{"tick", Value::number(19200000 - 480)}, {"note", Value::number(60)}, {"dur", Value::number(481)}})),
         AgentAPIError::invalidParams(
             "'notes[1].duration' lies beyond bar 10000, the furthest position a method takes.", "notes[1].duration")},
    };
    for (const auto& c : cases) {
        // A new project per case keeps a wrongly accepted call from upsetting the cases after it.
        NoteFixture f;
        const std::string id = f.addPlainTrack();
        // A copy and not a reference, since a reference would follow the change it is meant to
        // detect.
        const Arrangement before = f.arranger->arrangement();
        const size_t depth = f.undoDepth();
        EXPECT_EQ(f.refusal(M::addNotes, c.params(id)), c.error) << c.error.message();
        EXPECT_EQ(f.arranger->arrangement(), before) << c.error.message();
        EXPECT_EQ(f.undoDepth(), depth) << c.error.message();
    }
}

TEST(AgentNoteMethodsTest, TrackIdentifiersAreExactText) {
    NoteFixture f;
    const std::string id = f.addPlainTrack();
    const std::string lower = unicode::lowercased(id);
    // The notes list is empty here, which is reported differently for a known track, so this also
    // shows that the track lookup comes first.
    EXPECT_EQ(f.refusal(M::addNotes, addNotesParams(lower, {})),
              AgentAPIError::notFound("Unknown track id '" + lower + "'."));
    // The track is checked before the notes.
    EXPECT_EQ(f.refusal(M::addNotes, Value::object({{"track", Value::string(lower)}})).code(),
              AgentAPIErrorCode::notFound);
    // The single step is the one addPlainTrack made; the two refusals added none.
    EXPECT_EQ(f.undoDepth(), 1u);
}

TEST(AgentNoteMethodsTest, CountCapIsCheckedBeforeAnyElement) {
    NoteFixture f;
    const std::string id = f.addPlainTrack();
    // The elements are plain numbers, which would be refused as "must be an object" if they were
    // read. Getting the count message instead shows that the size is checked first.
    Value::Array tooMany(20001, Value::number(1));
    EXPECT_EQ(f.refusal(M::addNotes, addNotesParams(id, std::move(tooMany))),
              AgentAPIError::invalidParams("'notes' exceeds 20000 items in one request.", "notes"));

    // Exactly 20000 notes must pass. They follow one another at 120 ticks and end at 2400000, bar
    // 1250, so the position limit does not interfere.
    Value::Array atCap;
    atCap.reserve(20000);
    for (int i = 0; i < 20000; ++i)
        atCap.push_back(Value::object({{"tick", Value::number(i * 120)},
                                       {"note", Value::number(36 + i % 48)},
                                       {"duration", Value::number(120)}}));
    const Value result = f.call(M::addNotes, addNotesParams(id, std::move(atCap)));
    EXPECT_EQ(result["requested"]->intValue(), 20000);
    EXPECT_TRUE(result["error"]->isNull());
    // The stored count shows that no notes were merged or dropped on the way in.
    EXPECT_EQ(storedNotesOf(f.arranger->arrangement().tracks[0]).size(), 20000u);
}

// The arranger refuses an empty list; that refusal comes back in the result, and the history
// gains no step that changed nothing.
TEST(AgentNoteMethodsTest, EmptyListIsReportedWithoutAnUndoStep) {
    NoteFixture f;
    const std::string id = f.addPlainTrack();
    const Arrangement before = f.arranger->arrangement();
    const size_t depth = f.undoDepth();
    // Depth alone would miss a step that was pushed and taken off again, so the number of pushes
    // is compared as well.
    const uint64_t pushes = f.arranger->undoPushCount();
    const Value result = f.call(M::addNotes, addNotesParams(id, {}));
    // ASSERT, because the next line dereferences the optional text; a null error would leave it
    // empty.
    ASSERT_TRUE(result["error"]->stringValue());
    EXPECT_FALSE(result["error"]->stringValue()->empty());
    EXPECT_EQ(result["requested"]->intValue(), 0);
    EXPECT_EQ(result["changed"]->intValue(), 0);
    EXPECT_EQ(result["track_id"]->stringValue(), id);
    EXPECT_EQ(f.undoDepth(), depth);
    EXPECT_EQ(f.arranger->undoPushCount(), pushes);
    EXPECT_EQ(f.arranger->arrangement(), before);
}

TEST(AgentNoteMethodsTest, NotesLandOnLayerTracksByTheirOwnIdentifier) {
    NoteFixture f;
    f.addPlainTrack();
    const std::string second = f.addPlainTrack("gm-40", "Violin");
    f.call(M::addNotes,
           addNotesParams(second, {Value::object({{"tick", Value::number(480)}, {"note", Value::number(72)}})}));
    // The first track has to stay empty: a lookup that fell back to the first track would still
    // report success.
    EXPECT_TRUE(f.arranger->arrangement().tracks[0].blocks.empty());
    EXPECT_EQ(storedNotesOf(f.arranger->arrangement().tracks[1]).size(), 1u);
}

}  // namespace
}  // namespace qarn
