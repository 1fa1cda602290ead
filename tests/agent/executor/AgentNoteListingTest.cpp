/*
 * Exercises listNotes on the command executor against a real Arranger held in memory. The fixture
 * puts one MIDI track, built from the blocks a test passes in, and one audio track into an
 * arrangement, gives that to the arranger and then builds the executor over it. Tests either read
 * the JSON result back, checking bar window, order, limits and pitch bounds, or catch the thrown
 * AgentAPIError and compare its code, message and field. Track identifiers come from the objects
 * the fixture creates, so expected texts that name them are put together at run time.
 */
#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;

// Members are destroyed in reverse order: the executor goes before the arranger it was given, and
// home, declared ahead of both, outlives them.
struct ListingFixture {
    testing::SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::unique_ptr<AgentCommandExecutor> executor;
    std::string trackID;
    std::string audioID;

    // Both identifiers are read here so that a test can name the tracks without searching the
    // arrangement. The audio track is there to be refused: its identifier exists, so naming it
    // gives invalidParams, where an unknown one gives notFound.
    explicit ListingFixture(std::vector<Block> blocks) {
        Arrangement arrangement;
        Track track("gm-0", std::move(blocks));
        trackID = track.id.string();
        arrangement.tracks.push_back(track);
        AudioTrackItem audio;
        audioID = audio.id.string();
        arrangement.audioTracks.push_back(audio);
        arranger->setArrangement(arrangement);
        executor = std::make_unique<AgentCommandExecutor>(arranger, nullptr, [] { return std::nullopt; });
    }

    Value list(Value::Object extra = {}) {
        // emplace leaves an entry that is already present, so a "track" passed in extra wins over
        // this default.
        extra.emplace("track", Value::string(trackID));
        return executor->listNotes(AgentParams{Value::object(std::move(extra))}).result;
    }

    // Sends the members as given, without filling in the track as list does, so that a missing or
    // malformed track can be tested. If nothing is thrown, the test is marked failed and a dummy
    // appState error goes back, which lets the caller's comparisons still run.
    AgentAPIError failure(Value::Object members) {
        try {
            executor->listNotes(AgentParams{Value::object(std::move(members))});
        } catch (const AgentAPIError& error) {
            return error;
        }
        ADD_FAILURE() << "no error";
        return AgentAPIError::appState("none");
    }
};

// Keeps the order of the result, so one comparison covers both which notes came back and how they
// were sorted. The array and the pitches are dereferenced unchecked, which suits successful
// results only.
std::vector<int64_t> pitches(const Value& result) {
    std::vector<int64_t> out;
    for (const auto& note : *result["notes"]->arrayValue()) out.push_back(*note["note"]->intValue());
    return out;
}

TEST(AgentNoteListingTest, WindowAndOrder) {
    // Bar 1 starts at tick 1920.
    ListingFixture f({Block(0, 3840,
                            {MIDINote(64, 90, 1900, 20),   // ends exactly at bar 1: out
                             MIDINote(65, 90, 1800, 200),  // still sounding at bar 1: in
                             MIDINote(67, 90, 1920, 10), MIDINote(62, 90, 1920, 10), MIDINote(70, 90, 3840 - 1, 1)}),
                      Block(3840, 1920, {MIDINote(72, 90, 0, 10)})});  // starts at to_bar 2: out
    // The window runs from tick 1920 up to, but not including, 3840. The note at 1800 sounds until
    // 2000 and stays in; the two at 1920 come back as 62 then 67 though stored the other way
    // round, because equal ticks sort by pitch; 3839 is the last tick inside.
    const auto result = f.list({{"from_bar", Value::number(1)}, {"to_bar", Value::number(2)}});
    EXPECT_EQ(pitches(result), (std::vector<int64_t>{65, 62, 67, 70}));
    EXPECT_EQ(result["total"]->intValue(), 4);
    EXPECT_EQ(result["truncated"]->boolValue(), false);
    EXPECT_EQ(result["limit"]->intValue(), 500);
    // Index 1 is pitch 62, the first note that starts inside the window. Pitch 65 sorts ahead of
    // it because it began earlier, at tick 1800.
    const auto& first = (*result["notes"]->arrayValue())[1];
    EXPECT_EQ(first["tick"]->doubleValue(), 1920);
    EXPECT_EQ(first["bar"]->doubleValue(), 1);
    EXPECT_EQ(first["duration"]->intValue(), 10);
    EXPECT_EQ(first["block_start_tick"]->doubleValue(), 0);
    EXPECT_EQ(first["muted"]->boolValue(), false);
    // A note without lyrics lacks the key altogether, so the lookup gives a null pointer and not a
    // JSON null.
    EXPECT_EQ(first["lyrics"], nullptr);
    // Called directly because list passes on the result alone and drops auditObject.
    const auto outcome = f.executor->listNotes(AgentParams{Value::object({{"track", Value::string(f.trackID)}})});
    EXPECT_EQ(outcome.auditObject, "track:" + f.trackID);
    // camelCase aliases are read when the snake_case key is absent.
    EXPECT_EQ(pitches(f.list({{"fromBar", Value::number(1)}, {"toBar", Value::number(2)}})), pitches(result));
}

TEST(AgentNoteListingTest, TiesBreakByBlockStartThenIdentifier) {
    MIDINote a(60, 90, 0, 10), b(60, 90, 0, 10), c(60, 90, 480, 10, std::string("la"), true);
    // Notes a and b agree in tick, pitch and length and share a block, so the smaller identifier
    // text has to decide. It is worked out here because the test does not choose the identifiers.
    const std::string lower = std::min(a.id.string(), b.id.string());
    ListingFixture f({Block(480, 960, {c}), Block(0, 1920, {b, a})});
    const auto result = f.list();
    const auto& notes = *result["notes"]->arrayValue();
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0]["id"]->stringValue(), lower);
    // Same tick and pitch in two blocks: the earlier block first.
    EXPECT_EQ(notes[2]["id"]->stringValue(), c.id.string());
    EXPECT_EQ(notes[2]["lyrics"]->stringValue(), "la");
    EXPECT_EQ(notes[2]["muted"]->boolValue(), true);
    // Identifiers are stable across calls.
    EXPECT_EQ(f.list()["notes"]->encodedString(), result["notes"]->encodedString());
}

TEST(AgentNoteListingTest, LimitsAndPitchRange) {
    std::vector<MIDINote> notes;
    // One note per tick from 0 to 599, with pitches cycling through 0 to 127: four full cycles,
    // then 88 more notes with pitches 0 to 87.
    for (int i = 0; i < 600; ++i)
        notes.push_back(MIDINote(static_cast<uint8_t>(i % 128), 90, static_cast<uint32_t>(i), 1));
    ListingFixture f({Block(0, 1920, notes)});
    auto result = f.list();
    EXPECT_EQ(result["returned"]->intValue(), 500);
    EXPECT_EQ(result["total"]->intValue(), 600);
    EXPECT_EQ(result["truncated"]->boolValue(), true);
    // A limit above the ceiling is lowered to 5000 and reported that way, not refused.
    result = f.list({{"limit", Value::number(9000)}});
    EXPECT_EQ(result["limit"]->intValue(), 5000);
    EXPECT_EQ(result["returned"]->intValue(), 600);
    result = f.list({{"limit", Value::number(1)}});
    EXPECT_EQ(result["returned"]->intValue(), 1);
    result = f.list({{"pitch_low", Value::number(120)}});
    for (const auto pitch : pitches(result)) EXPECT_GE(pitch, 120);
    // Pitches 120 to 127 occur in the four full cycles but not among the last 88 notes: 8 × 4 =
    // 32.
    EXPECT_EQ(result["total"]->intValue(), 32);
    result = f.list({{"pitch_low", Value::number(10)}, {"pitch_high", Value::number(10.4)}});
    // 10.4 rounds to 10, which leaves pitch 10 alone, found at i = 10, 138, 266, 394 and 522.
    EXPECT_EQ(result["total"]->intValue(), 5);
}

TEST(AgentNoteListingTest, Refusals) {
    ListingFixture f({});
    const auto track = Value::string(f.trackID);
    // A row whose field is nullopt leaves that part of the error unchecked, as the notFound rows
    // do.
    const struct {
        Value::Object params;
        AgentAPIErrorCode code;
        std::string message;
        std::optional<std::string> field;
    } cases[] = {
        {{}, AgentAPIErrorCode::invalidParams, "Missing required string parameter 'track'.", "track"},
        {{{"track", Value::number(1)}},
         AgentAPIErrorCode::invalidParams,
         "Missing required string parameter 'track'.",
         "track"},
        // clang-format off
        {{{"track", Value::string(f.audioID)}}, AgentAPIErrorCode::invalidParams,
         "Track '" + f.audioID + "' is an audio track; list_notes takes a MIDI track.", "track"},
        {{{"track", Value::string("NOPE")}}, AgentAPIErrorCode::notFound, "Unknown MIDI track id 'NOPE'.", std::nullopt},
        {{{"track", Value::string(UUID::fromString(f.trackID)->string().substr(0, 8) + "x")}}, AgentAPIErrorCode::notFound,
         "Unknown MIDI track id '" + f.trackID.substr(0, 8) + "x'.", std::nullopt},
        {{{"track", track}, {"from_bar", Value::number(-1)}}, AgentAPIErrorCode::invalidParams, "'from_bar' must be >= 0.",
         "from_bar"},
        {{{"track", track}, {"from_bar", Value::number(2)}, {"to_bar", Value::number(2)}}, AgentAPIErrorCode::invalidParams,
         "'to_bar' must be greater than 'from_bar'.", "to_bar"},
        {{{"track", track}, {"pitch_low", Value::number(-1)}}, AgentAPIErrorCode::invalidParams, "'pitch_low' must be 0…127.",
         // clang-format on
         "pitch_low"},
        {{{"track", track}, {"pitch_high", Value::number(128)}},
         AgentAPIErrorCode::invalidParams,
         "'pitch_high' must be 0…127.",
         "pitch_high"},
        {{{"track", track}, {"pitch_low", Value::number(60)}, {"pitch_high", Value::number(50)}},
         // clang-format off
         AgentAPIErrorCode::invalidParams, "'pitch_low' must be <= 'pitch_high'.", "pitch_low"},
        {{{"track", track}, {"limit", Value::number(0)}}, AgentAPIErrorCode::invalidParams, "'limit' must be >= 1.", "limit"},
        {{{"track", track}, {"limit", Value::bool_(false)}}, AgentAPIErrorCode::invalidParams, "'limit' must be a number.",
         // clang-format on
         "limit"},
    };
    for (const auto& c : cases) {
        const auto error = f.failure(c.params);
        EXPECT_EQ(error.code(), c.code) << c.message;
        EXPECT_EQ(error.message(), c.message);
        if (c.field) {
            // ASSERT leaves the whole test, so a missing field also skips the remaining rows;
            // going on would dereference a null pointer.
            ASSERT_NE(error.data()["field"], nullptr) << c.message;
            EXPECT_EQ(error.data()["field"]->stringValue(), c.field);
        }
    }
    // The lower-case form of an identifier names nothing.
    std::string lower = f.trackID;
    // std::tolower is undefined for negative values other than EOF, hence the cast to unsigned
    // char first.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(f.failure({{"track", Value::string(lower)}}).code(), AgentAPIErrorCode::notFound);
    // A numeric string is not a number: refused; null is the default.
    EXPECT_EQ(f.failure({{"track", Value::string(f.trackID)}, {"limit", Value::string("0")}}).message(),
              "'limit' must be a number.");
    EXPECT_EQ(f.list({{"limit", Value::null()}})["limit"]->intValue(), 500);
}

}  // namespace
}  // namespace qarn
