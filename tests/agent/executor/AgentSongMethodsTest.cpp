/*
 * Runs agent API calls through a real AgentCommandExecutor and a real Arranger and checks the JSON
 * result, the audit object, the undo depth and the exact wording of refusals. SongFixture owns
 * these objects and has to build the executor with make() before a call can run. Playback is faked
 * twice, by a bridge that keeps a bar position and by an engine that logs its calls, so a test
 * chooses which one the executor finds. Many tests follow one pattern: successful calls build up
 * state, a table of bad requests is refused, and later checks rely on the state still being there.
 * Positions sent as bars count from zero, and at 4/4 one bar is 1920 ticks.
 */
#include <gtest/gtest.h>

#include <memory>

#include "agent/executor/AgentCommandExecutor.h"
#include "arranger/Arranger.h"
#include "foundation/L10n.h"
#include "model/document/Chord.h"
#include "model/settings/SettingsStore.h"
#include "platform/Unicode.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;

// Fake app transport whose position is a plain field. Tests read `bar` to see where the executor
// sent it, or write it to pretend that the playhead moved without a call.
class SongBridge : public AgentTransportBridge {
public:
    bool playing = false;
    double bar = 0;
    bool isPlaying() const override { return playing; }
    double playheadBar() const override { return bar; }
    void play(double fromBar) override { playing = true, bar = fromBar; }
    void pause() override { playing = false; }
    void stop() override { playing = false, bar = 0; }
    void seek(double toBar) override { bar = toBar; }
};

// Fake engine for the path without a bridge. It has no clock: `second` stays where the test puts
// it, and play() does not move it.
class SongEngine : public AgentPlaybackEngine {
public:
    bool playing = false;
    // Result of the next play(). With false the engine stays stopped and reports the failure,
    // which is how a test reaches the "could not start" refusal.
    bool starts = true;
    double second = 0;
    // Log of play, pause, stop and seek in call order. Positions go through std::to_string, which
    // writes six decimals, so bar 1 is logged as "play 1.000000". Queries such as isPlaying() are
    // not logged.
    std::vector<std::string> calls;
    bool isPlaying() const override { return playing; }
    double currentSecond() const override { return second; }
    double sampleRate() const override { return 48000; }
    bool play(double fromBar) override {
        calls.push_back("play " + std::to_string(fromBar));
        playing = starts;
        return starts;
    }
    void pause() override { calls.push_back("pause"), playing = false; }
    void stop() override { calls.push_back("stop"), playing = false; }
    void seekWhilePlaying(double toBar) override { calls.push_back("seek " + std::to_string(toBar)); }
};

// Runs the call and hands back the AgentAPIError it throws. Other exception types pass through to
// the test. ADD_FAILURE marks the test as failed but does not leave the function, so a call that
// wrongly succeeds still needs some error to return; the "none" error is only that filler.
AgentAPIError songErrorOf(const std::function<void()>& call) {
    try {
        call();
    } catch (const AgentAPIError& error) {
        return error;
    }
    ADD_FAILURE() << "no AgentAPIError";
    return AgentAPIError::appState("none");
}

// Reads the parameter name that a refusal blames. An error without a "field" entry gives nullopt,
// so the tables can also demand that no field is named.
std::optional<std::string> fieldOf(const AgentAPIError& error) {
    const Value* field = error.data()["field"];
    return field ? field->stringValue() : std::nullopt;
}

// State shared by one test. Members are built in declaration order and destroyed in reverse, so
// `home` exists before the arranger and the executor and outlives both. `bridge`, `engine` and
// `settings` start out null, which is the "not configured" case until a test fills them.
struct SongFixture {
    testing::SoundLibraryHome home;
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::shared_ptr<SongBridge> bridge;
    std::shared_ptr<SongEngine> engine;
    std::shared_ptr<SettingsStore> settings;
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;

    // The same client goes along with each call made through the helpers, so this permission also
    // covers the remove, delete and clear methods.
    SongFixture() { client.allowsDestructive = true; }
    // Builds a new executor and drops the old one, so a reference from an earlier make() no longer
    // holds and the playhead memory starts afresh, while the arranger and its content stay.
    // `engine` and `settings` are handed over at this moment: set them first, or call make()
    // again. The bridge is looked up through the lambda at the time the executor asks. The lambda
    // holds `this`, so the fixture must not be moved or copied afterwards. The clock and the
    // number source return constants, which keeps runs repeatable.
    AgentCommandExecutor& make() {
        executor = std::make_unique<AgentCommandExecutor>(
            arranger, engine, [] { return std::optional<std::filesystem::path>(); }, [] { return Date(760000000); },
            [] { return uint64_t{42}; }, [this]() -> std::shared_ptr<AgentTransportBridge> { return bridge; }, nullptr,
            settings);
        return *executor;
    }
    // Needs make() to have run. Left-out params become an empty object, not an absent value; a
    // test that wants no params at all calls execute() itself with nullopt.
    Value call(M method, Value params = Value::object({})) {
        return executor->execute(method, std::optional<Value>(std::move(params)), client).result;
    }
    // Really executes the method, so the arrangement changes just as with call(); only the part of
    // the outcome that is returned differs.
    std::optional<std::string> audit(M method, Value params = Value::object({})) {
        return executor->execute(method, std::optional<Value>(std::move(params)), client).auditObject;
    }
    // Goes through call(), so a request that is accepted by mistake both changes the state and
    // fails the test in songErrorOf().
    AgentAPIError refusal(M method, Value params = Value::object({})) {
        return songErrorOf([&] { call(method, std::move(params)); });
    }
    // A MIDI track with one block that ends at `endTick`.
    void addContent(double endTick) {
        const Track track = arranger->addTrackWithSound("gm-0", "Piano");
        arranger->mutateTrack(track.id.string(), false, [&](Track& t) {
            Block block;
            // With a start of 0 the length is also the end tick. The single note is just 480 ticks
            // long, so the block and not the note sets where the content ends: 1920 * 8 gives
            // eight bars.
            block.startTick = 0;
            block.lengthTicks = endTick;
            block.notes = std::vector<MIDINote>{MIDINote(60, 100, 0, 480)};
            t.blocks = {block};
        });
    }
};

// The table fixes the edges of the grammar. Spaces and tabs around a name are dropped, a newline
// is not. "CMAJ" is major and "CM" is minor, yet "CMaj7" and "CM7" are refused, so ignoring case
// does not extend to the seventh types. A slash can belong to the type, as in "C6/9", or introduce
// a bass note, as in "Am7/G". "Bb" is a root while "Cb" and "E#" are not.
TEST(AgentChordNameTest, ReadsNamesAsTheChordTrackStoresThem) {
    struct Case {
        const char* text;
        std::optional<Chord> chord;
    };
    // clang-format off
    const Case cases[] = {
        {"C", Chord("C", "maj")},            {"Cmaj", Chord("C", "maj")},   {"CMAJ", Chord("C", "maj")},
        {"Cm", Chord("C", "min")},           {"CM", Chord("C", "min")},     {"Cmin", Chord("C", "min")},
        {"Am7", Chord("A", "m7")},           {"Amin7", Chord("A", "m7")},   {"Cmaj7", Chord("C", "maj7")},
        {"C6/9", Chord("C", "6/9")},         {"Am7/G", Chord("A", "m7", "G")},
        {" \tF#m ", Chord("F#", "min")},     {"Bbsus4/Ab", Chord("Bb", "sus4", "Ab")},
        {"CMaj7", std::nullopt},             {"CM7", std::nullopt},         {"c", std::nullopt},
        {"H7", std::nullopt},                {"Cb", std::nullopt},          {"E#m", std::nullopt},
        {"", std::nullopt},                  {"C\n", std::nullopt},         {"/G", std::nullopt},
    };
    // clang-format on
    for (const auto& c : cases) {
        const auto read = AgentCommandExecutor::parseChordName(c.text);
        EXPECT_EQ(read.has_value(), c.chord.has_value()) << c.text;
        // A mismatch in has_value() is already reported above. This guard keeps the field checks
        // from reading an empty optional in that case.
        if (read && c.chord) {
            EXPECT_EQ(read->root, c.chord->root) << c.text;
            EXPECT_EQ(read->type, c.chord->type) << c.text;
            EXPECT_EQ(read->bass, c.chord->bass) << c.text;
        }
    }
}

// Follows two sections through their whole life. The steps build on each other: Verse is added,
// undone and redone, chorus follows, Verse becomes Intro, chorus is removed, and the final clear
// finds one section left.
TEST(AgentSectionMethodsTest, AddUpdateRemoveAndClear) {
    SongFixture f;
    f.make();
    // The bar keys are sent in camelCase here and in snake_case further down; both spellings have
    // to work. The name comes back trimmed.
    const Value added = f.call(M::addSection, Value::object({{"name", Value::string("  Verse ")},
                                                             {"startBar", Value::number(1)},
                                                             {"lengthBars", Value::number(4)}}));
    EXPECT_EQ(added["section_count"]->intValue(), 1);
    const Value& section = *added["section"];
    EXPECT_EQ(section["name"]->stringValue(), "Verse");
    EXPECT_EQ(section["start_bar"]->doubleValue(), 1.0);
    EXPECT_EQ(section["end_bar"]->doubleValue(), 5.0);
    EXPECT_EQ(section["length_bars"]->doubleValue(), 4.0);
    // Bar 1 starts at tick 1 * 1920 = 1920, four bars last 4 * 1920 = 7680 ticks, and the end bar
    // is 1 + 4 = 5.
    EXPECT_EQ(section["start_tick"]->doubleValue(), 1920.0);
    EXPECT_EQ(section["length_ticks"]->doubleValue(), 7680.0);
    EXPECT_EQ(f.arranger->undoStack().depth(), 1u);
    // Undoing is the way to read the label of the newest step, so this line also takes the section
    // away. The redo() below brings Verse back; without it the later updates would find no such
    // section.
    EXPECT_EQ(AgentCommandExecutor::actionLabel(*f.arranger->undoReportingAction()), "add_section");
    f.arranger->redo();

    f.call(M::addSection, Value::object({{"name", Value::string("chorus")},
                                         {"start_bar", Value::number(5)},
                                         {"length_bars", Value::number(4)}}));
    struct Refusal {
        M method;
        Value params;
        AgentAPIErrorCode code;
        const char* message;
        std::optional<std::string> field;
    };
    // The rows also fix the order of the checks and how names match. A blank name is refused
    // before the missing bars are noticed. The range check covers both numbers with one message
    // and blames start_bar even if length_bars is the bad one. A new name clashes regardless of
    // case, so "Chorus" collides with "chorus", but update looks a section up by exact case, so
    // "verse" is unknown.
    const Refusal refusals[] = {
        {M::addSection, Value::object({{"name", Value::string("   ")}}), AgentAPIErrorCode::invalidParams,
         "'name' must not be empty.", "name"},
        {M::addSection, Value::object({{"name", Value::string("X")}, {"start_bar", Value::string("1")}}),
         AgentAPIErrorCode::invalidParams, "'start_bar' must be a number.", "start_bar"},
        {M::addSection, Value::object({{"name", Value::string("X")}, {"start_bar", Value::number(1)}}),
         AgentAPIErrorCode::invalidParams, "Missing required number parameter 'length_bars'.", "length_bars"},
        {M::addSection,
         Value::object(
             {{"name", Value::string("X")}, {"start_bar", Value::number(-1)}, {"length_bars", Value::number(2)}}),
         AgentAPIErrorCode::invalidParams, "'start_bar' must be >= 0 and 'length_bars' > 0.", "start_bar"},
        {M::addSection,
         Value::object(
             {{"name", Value::string("X")}, {"start_bar", Value::number(1)}, {"length_bars", Value::number(0)}}),
         AgentAPIErrorCode::invalidParams, "'start_bar' must be >= 0 and 'length_bars' > 0.", "start_bar"},
        {M::addSection,
         Value::object(
             {{"name", Value::string("Chorus")}, {"start_bar", Value::number(9)}, {"length_bars", Value::number(2)}}),
         AgentAPIErrorCode::invalidParams, "Section name 'Chorus' already exists (names are unique, case-insensitive).",
         "name"},
        {M::updateSection, Value::object({{"name", Value::string("Verse")}}), AgentAPIErrorCode::invalidParams,
         "Provide at least one of new_name/start_bar/length_bars.", "new_name"},
        {M::updateSection, Value::object({{"name", Value::string("verse")}, {"start_bar", Value::number(2)}}),
         AgentAPIErrorCode::notFound, "Unknown section name 'verse'.", std::nullopt},
        {M::updateSection, Value::object({{"name", Value::string("Verse")}, {"new_name", Value::string("CHORUS")}}),
         AgentAPIErrorCode::invalidParams, "Section name 'CHORUS' already exists.", "new_name"},
        {M::removeSection, Value::object({{"name", Value::string("Bridge")}}), AgentAPIErrorCode::notFound,
         "Unknown section name 'Bridge'.", std::nullopt},
    };
    // Taken after both sections are in place. The comparison after the loop shows that the refused
    // requests left no undo step behind.
    const size_t depth = f.arranger->undoStack().depth();
    for (const auto& r : refusals) {
        const auto error = f.refusal(r.method, r.params);
        EXPECT_EQ(error.code(), r.code) << r.message;
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(fieldOf(error), r.field) << r.message;
    }
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);

    const Value updated = f.call(M::updateSection, Value::object({{"name", Value::string("Verse")},
                                                                  {"newName", Value::string("  Intro  ")},
                                                                  {"length_bars", Value::number(2)}}));
    EXPECT_EQ((*updated["section"])["name"]->stringValue(), "Intro");
    EXPECT_EQ((*updated["section"])["length_bars"]->doubleValue(), 2.0);
    // The request moves the section to bar 0 as well as returning its audit object. It finds the
    // section only because the rename above stored the trimmed "Intro".
    EXPECT_EQ(
        f.audit(M::updateSection, Value::object({{"name", Value::string("Intro")}, {"start_bar", Value::number(0)}})),
        "section:Intro");

    // Unlike update, remove ignores case and surrounding spaces. The reply gives the stored
    // spelling, "chorus", not the one that was asked for.
    const Value removed = f.call(M::removeSection, Value::object({{"name", Value::string(" CHORUS ")}}));
    EXPECT_EQ(removed["name"]->stringValue(), "chorus");
    EXPECT_EQ(removed["removed"]->boolValue(), true);
    EXPECT_EQ(removed["section_count"]->intValue(), 1);

    const Value cleared = f.call(M::clearSections);
    EXPECT_EQ(cleared["removed_sections"]->intValue(), 1);
    EXPECT_EQ(cleared["section_count"]->intValue(), 0);
    const size_t afterClear = f.arranger->undoStack().depth();
    // Clearing an empty list is a success that reports 0. Nothing changed, so it must not add an
    // undo step.
    EXPECT_EQ(f.call(M::clearSections)["removed_sections"]->intValue(), 0);
    EXPECT_EQ(f.arranger->undoStack().depth(), afterClear);
}

// setChords replaces the whole chord list in one step. The test covers sorting, derived lengths,
// given lengths, refusals that change nothing, and the empty list as a way to clear.
TEST(AgentSectionMethodsTest, SetChordsPlacesSortsAndValidatesFirst) {
    SongFixture f;
    f.make();
    // Builds one slot object. Without a length the "length_bars" key is left out altogether, which
    // makes the executor derive the length. `bar` is a Value, not a number, so that a row can send
    // a wrong type.
    auto slot = [](Value bar, const char* chord, std::optional<double> length = std::nullopt) {
        Value::Object o{{"bar", std::move(bar)}, {"chord", Value::string(chord)}};
        if (length) o.emplace("length_bars", Value::number(*length));
        return Value::object(std::move(o));
    };
    const Value written = f.call(
        M::setChords,
        Value::object({{"slots", Value::array({slot(Value::number(4), "Am7"), slot(Value::number(0), "C/G"),
                                               slot(Value::number(4), "Cmaj7")})}}));
    EXPECT_EQ(written["requested"]->intValue(), 3);
    EXPECT_EQ(written["chord_count"]->intValue(), 3);
    EXPECT_EQ(written["previous_chord_count"]->intValue(), 0);
    // The slots were sent as bars 4, 0, 4 and come back sorted, with the two at bar 4 in the order
    // given. C/G lasts until the next chord, 4 - 0 = 4 bars. Am7 has a gap of 0 to its neighbour
    // and gets 0.5 instead. Cmaj7 has no successor and gets 1 bar. The encoder writes the slash as
    // \/.
    EXPECT_EQ(written["chords"]->encodedString(),
              R"([{"bar":0,"chord":"C\/G","length_bars":4},{"bar":4,"chord":"Am7","length_bars":0.5},)"
              R"({"bar":4,"chord":"Cmaj7","length_bars":1}])");
    EXPECT_EQ(f.arranger->undoStack().depth(), 1u);

    // A given length is kept even when a gap follows.
    f.call(M::setChords,
           Value::object({{"slots", Value::array({slot(Value::number(2), "Dm", 1), slot(Value::number(8), "G")})}}));
    // Dm was given 1 bar, so it lasts 1920 ticks although G starts six bars later. Its start is 2
    // * 1920 = 3840. That it sits at index 0 shows the earlier three chords are gone.
    EXPECT_EQ(f.arranger->arrangement().chords[0].lengthTicks, 1920.0);
    EXPECT_EQ(f.arranger->arrangement().chords[0].startTick, 3840.0);

    Value::Array many;
    // One item over the limit of 2000. The items are plain numbers, which would be refused as
    // slots too, so the row also proves that the count is checked before the items.
    for (int i = 0; i < 2001; ++i) many.push_back(Value::number(i));
    struct Refusal {
        Value slots;
        const char* message;
        std::optional<std::string> field;
    };
    // Errors inside the array name the slot by its index from zero, both in the message and in the
    // field. In the rows with two slots the first is valid and the second is not, so a method that
    // wrote while it was still checking would show up in the comparison after the loop.
    const Refusal refusals[] = {
        {Value::null(), "'slots' must be an array of chord slots.", "slots"},
        {Value::array(std::move(many)), "'slots' exceeds 2000 items in one request.", "slots"},
        {Value::array({slot(Value::number(0), "C"), Value::number(1)}), "slots[1] must be an object.", "slots[1]"},
        {Value::array({slot(Value::string("1"), "C")}), "'slots[0].bar' must be a number.", "slots[0].bar"},
        {Value::array({slot(Value::number(-1), "C")}), "slots[0].bar must be >= 0.", "slots[0].bar"},
        {Value::array({slot(Value::number(0), "C", 0)}), "slots[0].length_bars must be > 0.", "slots[0].length_bars"},
        {Value::array({slot(Value::number(0), "")}), "slots[0].chord must be a chord name like \"Am7\" or \"C/G\".",
         "slots[0].chord"},
        {Value::array({slot(Value::number(0), "C"), slot(Value::number(1), "CMaj7")}),
         "slots[1].chord 'CMaj7' is not a usable chord (root A…G with optional #/b, type e.g. m/7/maj7/sus4, "
         "optional /bass).",
         "slots[1].chord"},
    };
    const auto before = f.arranger->arrangement().chords;
    for (const auto& r : refusals) {
        const auto error = f.refusal(M::setChords, Value::object({{"slots", r.slots}}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams);
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(fieldOf(error), r.field) << r.message;
    }
    EXPECT_EQ(f.arranger->arrangement().chords, before);

    // An empty array is a valid request that clears the chords. The previous count of 2 is the Dm
    // and G pair, still there after all the refusals.
    const auto cleared = f.executor->execute(M::setChords, Value::object({{"slots", Value::array({})}}), f.client);
    EXPECT_EQ(cleared.result["chord_count"]->intValue(), 0);
    EXPECT_EQ(cleared.result["previous_chord_count"]->intValue(), 2);
    EXPECT_EQ(cleared.auditObject, "chords:0");
}

// A lone chord has no following slot to end at, so its length depends on the tempo: 2 bars at 170
// BPM, 1 at 120 and 0.5 at 90. Each tempo gets its own fixture, and the tempo is set before the
// write because the length is worked out then.
TEST(AgentSectionMethodsTest, LastChordLengthFollowsTheOpeningTempo) {
    for (const auto& [bpm, bars] : std::vector<std::pair<double, double>>{{170, 2}, {120, 1}, {90, 0.5}}) {
        SongFixture f;
        f.make();
        f.arranger->setTempo(bpm);
        const Value written = f.call(
            M::setChords, Value::object({{"slots", Value::array({Value::object({{"bar", Value::number(0)},
                                                                                {"chord", Value::string("C")}})})}}));
        EXPECT_EQ((*written["chords"]->arrayValue())[0]["length_bars"]->doubleValue(), bars) << bpm;
    }
}

// Markers are added by bar, by tick and at the playhead. Each addition raises the count that later
// default names and totals depend on, so inserting a step here shifts the expected numbers below.
TEST(AgentMarkerMethodsTest, AddRenameDeleteAndList) {
    SongFixture f;
    f.make();
    EXPECT_EQ(f.call(M::listMarkers)["total"]->intValue(), 0);
    const Value atBar = f.call(M::addMarker,
                               Value::object({{"bar", Value::number(2)}, {"name", Value::string(" A ")}}));
    EXPECT_EQ(atBar["tick"]->doubleValue(), 3840.0);
    EXPECT_EQ(atBar["bar"]->doubleValue(), 2.0);
    EXPECT_EQ(atBar["name"]->stringValue(), "A");
    const std::string id = *atBar["id"]->stringValue();
    // The same id is returned under two keys. It is kept for the rename and delete further down.
    EXPECT_EQ(atBar["marker_id"]->stringValue(), id);

    // Two at the same tick: the one just added is reported.
    const Value twin = f.call(M::addMarker, Value::object({{"tick", Value::number(3840)}}));
    EXPECT_NE(twin["id"]->stringValue(), id);
    // The default name is the language pack's text, never the raw key.
    const std::string markerName = L10n::shared().t("ruler.markerDefaultName");
    EXPECT_NE(markerName, "ruler.markerDefaultName");
    // The number is the count of existing markers plus one, whatever they are called: only "A"
    // exists, so this one gets 2.
    EXPECT_EQ(twin["name"]->stringValue(), markerName + " 2");

    // A tick sent as a string is refused; a null one counts as absent: the playhead, here the
    // stopped engine's memory.
    EXPECT_EQ(f.refusal(M::addMarker, Value::object({{"tick", Value::string("5")}})).message(),
              "'tick' must be a number.");
    // Set directly on the executor, because this fixture has neither a bridge nor an engine that
    // could supply a position.
    f.executor->frozenPlayheadTick = 960;
    const Value atPlayhead = f.call(M::addMarker, Value::object({{"tick", Value::null()}}));
    EXPECT_EQ(atPlayhead["tick"]->doubleValue(), 960.0);
    // The suffix is 3, not 4, because the refused string tick above created no marker.
    EXPECT_EQ(atPlayhead["name"]->stringValue(), markerName + " 3");

    std::string sixty(60, 'x');
    // The padded name has 64 characters but only 60 after trimming, so it passes only if the
    // length is measured on the trimmed text. Exactly 60 is allowed; the table below refuses 61.
    const Value long60 = f.call(
        M::addMarker, Value::object({{"tick", Value::number(0)}, {"name", Value::string("  " + sixty + "  ")}}));
    EXPECT_EQ(long60["name"]->stringValue(), sixty);
    const Value list = f.call(M::listMarkers);
    EXPECT_EQ(list["total"]->intValue(), 4);
    // The marker at tick 0 was added last but is listed first, so the list follows the timeline
    // and not the order of adding.
    EXPECT_EQ((*list["markers"]->arrayValue())[0]["tick"]->doubleValue(), 0.0);

    struct Refusal {
        M method;
        Value params;
        AgentAPIErrorCode code;
        // A std::string, not a const char* as in the other tables, because the last row builds its
        // message from the id at run time.
        std::string message;
        std::optional<std::string> field;
    };
    // Several rows carry two mistakes to fix which one is reported. Tick -1 together with a bar
    // complains about the pair, not the range. Renaming an unknown marker without a name complains
    // about the id. Ids match by exact case, so the lowercased id is unknown. A blank name on add
    // is called empty, while an empty one on rename is called missing.
    const Refusal refusals[] = {
        {M::addMarker, Value::object({{"tick", Value::number(-1)}, {"bar", Value::number(1)}}),
         AgentAPIErrorCode::invalidParams, "Pass either 'tick' or 'bar', not both.", "tick"},
        {M::addMarker, Value::object({{"tick", Value::number(-1)}}), AgentAPIErrorCode::invalidParams,
         "'tick' must be >= 0.", "tick"},
        {M::addMarker, Value::object({{"bar", Value::number(-0.5)}}), AgentAPIErrorCode::invalidParams,
         "'bar' must be >= 0.", "bar"},
        {M::addMarker, Value::object({{"name", Value::number(5)}}), AgentAPIErrorCode::invalidParams,
         "Missing required string parameter 'name'.", "name"},
        {M::addMarker, Value::object({{"name", Value::string(" \n ")}}), AgentAPIErrorCode::invalidParams,
         "'name' must not be empty.", "name"},
        {M::addMarker, Value::object({{"name", Value::string(sixty + "y")}}), AgentAPIErrorCode::invalidParams,
         "'name' must be at most 60 characters.", "name"},
        {M::renameMarker, Value::object({{"marker", Value::string("nope")}}), AgentAPIErrorCode::notFound,
         "Unknown marker id 'nope'.", std::nullopt},
        {M::renameMarker, Value::object({{"marker", Value::string(id)}, {"name", Value::string("")}}),
         AgentAPIErrorCode::invalidParams, "Missing required string parameter 'name'.", "name"},
        {M::deleteMarker, Value::object({{"marker", Value::string(unicode::lowercased(id))}}),
         AgentAPIErrorCode::notFound, "Unknown marker id '" + unicode::lowercased(id) + "'.", std::nullopt},
    };
    for (const auto& r : refusals) {
        const auto error = f.refusal(r.method, r.params);
        EXPECT_EQ(error.code(), r.code) << r.message;
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(fieldOf(error), r.field) << r.message;
    }

    const Value renamed = f.call(M::renameMarker,
                                 Value::object({{"marker", Value::string(id)}, {"name", Value::string("Drop")}}));
    EXPECT_EQ(renamed["name"]->stringValue(), "Drop");
    EXPECT_EQ(renamed["tick"]->doubleValue(), 3840.0);
    const auto deleted = f.executor->execute(M::deleteMarker, Value::object({{"marker", Value::string(id)}}), f.client);
    EXPECT_EQ(deleted.result["deleted"]->boolValue(), true);
    // Four markers were listed before the table and none of its rows added or removed one, so 4 -
    // 1 = 3 remain.
    EXPECT_EQ(deleted.result["remaining"]->intValue(), 3);
    EXPECT_EQ(deleted.auditObject, "marker:" + id);
}

// At the limit a new step no longer makes the undo stack deeper. A write therefore must not be
// judged by whether the depth grew, and both add and delete have to succeed here.
TEST(AgentMarkerMethodsTest, WritesSucceedAtTheUndoLimit) {
    SongFixture f;
    f.make();
    for (int i = 0; i < 205; ++i) f.arranger->pushUndoSnapshot();
    // The depth is read back after 205 pushes instead of being written as a number, so the test
    // does not depend on the exact limit.
    const size_t full = f.arranger->undoStack().depth();
    const Value added = f.call(M::addMarker, Value::object({{"tick", Value::number(10)}}));
    EXPECT_EQ(f.arranger->undoStack().depth(), full);
    f.call(M::deleteMarker, Value::object({{"marker", *added["id"]}}));
    EXPECT_EQ(f.call(M::listMarkers)["total"]->intValue(), 0);
}

TEST(AgentMarkerMethodsTest, PlayheadWithoutBridgeOrEngineIsZero) {
    SongFixture f;
    f.make();
    EXPECT_EQ(f.call(M::addMarker)["tick"]->doubleValue(), 0.0);
}

// With a bridge present the executor sends play, pause and seek to it and answers with positions
// derived from its bar.
TEST(AgentTransportMethodsTest, BridgeActionsAndPositions) {
    SongFixture f;
    f.bridge = std::make_shared<SongBridge>();
    f.make();
    f.addContent(1920 * 8);  // 8 bars
    // Tick 1920 is bar 1 counted from zero. The reply gives that as bar_index 1 and as bar 2 for
    // display, on beat 1. The action is accepted in capitals and reported in lower case.
    const auto played = f.executor->execute(
        M::transport, Value::object({{"action", Value::string("PLAY")}, {"tick", Value::number(1920)}}), f.client);
    EXPECT_EQ(played.auditObject, "transport:play");
    EXPECT_EQ(played.result["action"]->stringValue(), "play");
    EXPECT_EQ(played.result["playing"]->boolValue(), true);
    EXPECT_EQ(played.result["bar"]->doubleValue(), 2.0);
    EXPECT_EQ(played.result["bar_index"]->doubleValue(), 1.0);
    EXPECT_EQ(played.result["beat"]->doubleValue(), 1.0);
    EXPECT_EQ(played.result["time_signature"]->stringValue(), "4/4");
    EXPECT_FALSE(f.executor->frozenPlayheadTick);

    const Value seek = f.call(M::transport,
                              Value::object({{"action", Value::string("seek")}, {"bar", Value::number(50)}}));
    EXPECT_EQ(f.bridge->bar, 8.0);  // clamped to the song's end
    EXPECT_EQ(seek["playhead_ticks"]->doubleValue(), 8 * 1920.0);
    const Value paused = f.call(M::transport, Value::object({{"action", Value::string("pause")}}));
    EXPECT_EQ(paused["playing"]->boolValue(), false);
    // Pausing stores the position in ticks, 8 * 1920 = 15360. A successful play clears it again,
    // as checked after the first play above.
    EXPECT_EQ(f.executor->frozenPlayheadTick, 8 * 1920.0);
    // Play without a position resumes at the playhead.
    f.bridge->bar = 20;
    f.call(M::transport, Value::object({{"action", Value::string("play")}}));
    EXPECT_EQ(f.bridge->bar, 8.0);

    struct Refusal {
        Value params;
        const char* message;
        std::optional<std::string> field;
    };
    // A position is validated even for an action like pause that does not require one. Where the
    // fault lies in the combination or in a missing choice between bar and tick, no single field
    // is blamed.
    const Refusal refusals[] = {
        {Value::object({}), "Missing required string parameter 'action'.", "action"},
        {Value::object({{"action", Value::string("pause")}, {"bar", Value::number(-1)}}),
         "'bar' must be a non-negative number.", "bar"},
        {Value::object({{"action", Value::string("seek")}, {"bar", Value::number(1)}, {"tick", Value::number(1)}}),
         "Use either 'bar' or 'tick', not both.", std::nullopt},
        {Value::object({{"action", Value::string("seek")}}), "'seek' requires 'bar' or 'tick'.", std::nullopt},
        {Value::object({{"action", Value::string("rewind")}}), "'action' must be play, pause, stop or seek.", "action"},
    };
    for (const auto& r : refusals) {
        const auto error = f.refusal(M::transport, r.params);
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams) << r.message;
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(fieldOf(error), r.field) << r.message;
    }
}

// Without a bridge the executor turns to the engine, and without an engine it refuses. The first
// half runs with neither, the second with an engine only.
TEST(AgentTransportMethodsTest, EngineFallbackAndNoEngine) {
    SongFixture f;
    f.make();
    for (const char* action : {"play", "pause", "stop"}) {
        const auto error = f.refusal(M::transport, Value::object({{"action", Value::string(action)}}));
        EXPECT_EQ(error.code(), AgentAPIErrorCode::appState);
        EXPECT_EQ(error.message(), "No playback engine available.");
    }
    EXPECT_EQ(f.refusal(M::transport, Value::object({{"action", Value::string("seek")}, {"bar", Value::number(0)}}))
                  .message(),
              "Seeking while stopped requires the app transport (no playback engine).");

    f.engine = std::make_shared<SongEngine>();
    // The first executor was built with a null engine, so a new one is needed before the fake is
    // seen.
    f.make();
    f.addContent(1920 * 4);
    // Pause reports the requested position and remembers it.
    const Value paused = f.call(M::transport,
                                Value::object({{"action", Value::string("pause")}, {"bar", Value::number(2)}}));
    EXPECT_EQ(paused["playhead_ticks"]->doubleValue(), 3840.0);
    EXPECT_EQ(f.executor->frozenPlayheadTick, 3840.0);
    // Having an engine is not enough to seek: it is stopped here, so the request is refused. The
    // same action succeeds below once play has started.
    EXPECT_EQ(
        f.refusal(M::transport, Value::object({{"action", Value::string("seek")}, {"bar", Value::number(1)}})).code(),
        AgentAPIErrorCode::appState);
    // Two seconds at 120 BPM are four beats, one bar of 4/4. The pause above remembered bar 2, yet
    // play starts at bar 1, so the engine's own position wins over the remembered one.
    f.engine->second = 2;  // 120 BPM: bar 1
    const Value played = f.call(M::transport, Value::object({{"action", Value::string("play")}}));
    EXPECT_EQ(played["playing"]->boolValue(), true);
    EXPECT_EQ(played["playhead_ticks"]->doubleValue(), 1920.0);
    EXPECT_FALSE(f.executor->frozenPlayheadTick);
    f.call(M::transport, Value::object({{"action", Value::string("seek")}, {"bar", Value::number(3)}}));
    // The refused seek is missing from the log, which shows that it never reached the engine.
    EXPECT_EQ(f.engine->calls, (std::vector<std::string>{"pause", "play 1.000000", "seek 3.000000"}));
    f.engine->starts = false;
    f.engine->playing = false;
    EXPECT_EQ(f.refusal(M::transport, Value::object({{"action", Value::string("play")}})).message(),
              "Playback could not start.");
}

// Two markers give two undo steps. Undo leaves 1 and redo brings back 2. The last undo before
// clearing leaves one step on each side, so that clearHistory has something to count in both
// directions.
TEST(AgentTransportMethodsTest, UndoRedoAndClearHistory) {
    SongFixture f;
    f.make();
    EXPECT_EQ(f.refusal(M::undo).message(), "Nothing to undo.");
    EXPECT_EQ(f.refusal(M::redo).message(), "Nothing to redo.");
    f.call(M::addMarker, Value::object({{"tick", Value::number(0)}}));
    f.call(M::addMarker, Value::object({{"tick", Value::number(10)}}));
    // Called without any params, which undo has to accept. The reported action is the step that
    // was undone, not "undo"; that word goes into the audit object.
    const auto undone = f.executor->execute(M::undo, std::nullopt, f.client);
    EXPECT_EQ(undone.auditObject, "undo");
    EXPECT_EQ(undone.result["action"]->stringValue(), "add_marker");
    EXPECT_EQ(undone.result["remaining_depth"]->intValue(), 1);
    EXPECT_EQ(undone.result["can_redo"]->boolValue(), true);
    EXPECT_EQ(f.arranger->arrangement().markers.size(), 1u);
    const Value redone = f.call(M::redo);
    EXPECT_EQ(redone["remaining_depth"]->intValue(), 2);
    EXPECT_EQ(f.arranger->arrangement().markers.size(), 2u);
    f.call(M::undo);

    const Value cleared = f.call(M::clearHistory);
    EXPECT_EQ(cleared["cleared_undo"]->intValue(), 1);
    EXPECT_EQ(cleared["cleared_redo"]->intValue(), 1);
    EXPECT_EQ(cleared["undo_depth"]->intValue(), 0);
    EXPECT_EQ(cleared["can_undo"]->boolValue(), false);
    EXPECT_EQ(cleared["can_redo"]->boolValue(), false);
}

// Checks how an undo label becomes an action name. In "((setKey(a)" the leading brackets are
// skipped, the text is cut at the next one, and setKey turns into set_key. A "Preview" ending is
// dropped, and singular and plural removals share one name. A label of nothing but brackets is
// returned unchanged, and so is an empty one.
TEST(AgentTransportMethodsTest, ActionLabels) {
    // clang-format off
    const std::pair<const char*, const char*> cases[] = {
        {"removeTracks(ids:)", "delete_track"}, {"removeTrack", "delete_track"}, {"setTempo(_:)", "set_tempo"},
        {"addNotesPreview(x)", "add_notes"},    {"((setKey(a)", "set_key"},      {"set_tempo", "set_tempo"},
        {"", ""},                                {"(((", "((("},                  {"writeCCEvents()", "write_cc"},
    };
    // clang-format on
    for (const auto& [label, action] : cases) EXPECT_EQ(AgentCommandExecutor::actionLabel(label), action) << label;
}

// The loop end is limited to the end of the content, here bar 6. The reply has to say when that
// happened, because the caller gets a shorter loop than it asked for.
TEST(AgentTransportMethodsTest, SetLoopClampsToTheTail) {
    SongFixture f;
    f.make();
    f.addContent(1920 * 6);  // tail at bar 6
    auto loop = [](std::initializer_list<std::pair<const std::string, Value>> members) {
        return Value::object(members);
    };
    const auto set = f.executor->execute(
        M::setLoop,
        loop({{"start_bar", Value::number(2)}, {"endBar", Value::number(40)}, {"enabled", Value::bool_(true)}}),
        f.client);
    EXPECT_EQ(set.result["enabled"]->boolValue(), true);
    EXPECT_EQ(set.result["start_bar"]->doubleValue(), 2.0);
    EXPECT_EQ(set.result["end_bar"]->doubleValue(), 6.0);
    EXPECT_EQ(set.result["clamped_to_project_tail"]->boolValue(), true);
    EXPECT_EQ(set.auditObject, "loop:2.0-6.0");

    // Only the switch, unchanged: no step, still a success.
    const size_t depth = f.arranger->undoStack().depth();
    EXPECT_EQ(f.call(M::setLoop, loop({{"enabled", Value::bool_(true)}}))["start_bar"]->doubleValue(), 2.0);
    EXPECT_EQ(f.arranger->undoStack().depth(), depth);

    struct Refusal {
        Value params;
        std::string message;
        const char* field;
    };
    const Refusal refusals[] = {
        {loop({{"start_bar", Value::number(-1)}}), "'start_bar' must be >= 0.", "start_bar"},
        {loop({{"end_bar", Value::number(-1)}}), "'end_bar' must be >= 0.", "end_bar"},
        {loop({{"start_bar", Value::number(3)}, {"end_bar", Value::number(3)}}),
         "'end_bar' must differ from 'start_bar' (loop needs a range).", "end_bar"},
        {loop({{"start_bar", Value::number(5)}, {"end_bar", Value::number(4.5)}}),
         "Loop range 5.0\u20264.5 is empty after clamping to the project tail (bar 6.0).", "end_bar"},
        {loop({{"start_bar", Value::number(7)}, {"end_bar", Value::number(9)}}),
         "Loop range 6.0\u20266.0 is empty after clamping to the project tail (bar 6.0).", "end_bar"},
    };
    for (const auto& r : refusals) {
        const auto error = f.refusal(M::setLoop, r.params);
        EXPECT_EQ(error.code(), AgentAPIErrorCode::invalidParams) << r.message;
        EXPECT_EQ(error.message(), r.message);
        EXPECT_EQ(fieldOf(error), r.field) << r.message;
    }
}

// Bars in the refusal and the audit object read as plain decimals at any size, never "1e+01".
TEST(AgentTransportMethodsTest, SetLoopWritesBarsAsPlainDecimals) {
    SongFixture f;
    f.make();
    f.addContent(1920 * 20);  // tail at bar 20
    // End bar 40 is cut to 20. Whole bars keep one decimal, and the next request shows that
    // fractions appear as given, 10.1 and 12.25, without padding zeros.
    const auto set = f.executor->execute(
        M::setLoop, Value::object({{"start_bar", Value::number(2)}, {"end_bar", Value::number(40)}}), f.client);
    EXPECT_EQ(set.auditObject, "loop:2.0-20.0");
    const auto fine = f.executor->execute(
        M::setLoop, Value::object({{"start_bar", Value::number(10.1)}, {"end_bar", Value::number(12.25)}}), f.client);
    EXPECT_EQ(fine.auditObject, "loop:10.1-12.25");
    // Both bars lie before the tail, so clamping leaves them alone and the message shows them as
    // requested.
    const auto error = f.refusal(M::setLoop,
                                 Value::object({{"start_bar", Value::number(10)}, {"end_bar", Value::number(5)}}));
    EXPECT_EQ(error.message(), "Loop range 10.0\u20265.0 is empty after clamping to the project tail (bar 20.0).");
    EXPECT_EQ(fieldOf(error), "end_bar");
}

// Works on a bare Arrangement, since projectTailBar needs no executor. The furthest end wins and
// is rounded up to a whole bar: a marker at 2.5 gives 3, and a section ending exactly at 4 stays
// 4. An empty arrangement still counts as one bar.
TEST(AgentTransportMethodsTest, ProjectTailBarCountsEveryKindOfContent) {
    Arrangement arrangement;
    EXPECT_EQ(AgentCommandExecutor::projectTailBar(arrangement), 1.0);
    arrangement.markers.push_back(TimelineMarker(UUID::random(), 1920 * 2.5, "m"));
    EXPECT_EQ(AgentCommandExecutor::projectTailBar(arrangement), 3.0);
    SectionMarker section;
    section.startTick = 0;
    section.lengthTicks = 1920 * 4;
    arrangement.sections.push_back(section);
    EXPECT_EQ(AgentCommandExecutor::projectTailBar(arrangement), 4.0);
    AudioTrackItem audio;
    AudioClip clip(ClipAssetRef::project("A"), 1920, 20);  // 10 bars at 120 BPM, trimmed below
    clip.trimLength = 8;
    clip.playbackRate = 2;  // 4 seconds: 2 bars
    audio.clips.push_back(clip);
    arrangement.audioTracks.push_back(audio);
    // The clip starts at bar 1 and lasts 8 / 2 = 4 seconds, two bars, so it ends at bar 3 and the
    // section still decides. Counting the untrimmed 20 seconds, or ignoring the rate, would give a
    // larger number.
    EXPECT_EQ(AgentCommandExecutor::projectTailBar(arrangement), 4.0);
    arrangement.audioTracks[0].clips[0].playbackRate = 0.5;  // 16 seconds: 8 bars after bar 1
    EXPECT_EQ(AgentCommandExecutor::projectTailBar(arrangement), 9.0);
}

// The switch lives in the settings store, so without one the method refuses. As with the engine,
// the store only reaches the executor through another make().
TEST(AgentTransportMethodsTest, Metronome) {
    SongFixture f;
    f.make();
    EXPECT_EQ(f.refusal(M::setMetronome, Value::object({{"enabled", Value::bool_(true)}})).message(),
              "Settings store is not configured.");
    f.settings = std::make_shared<SettingsStore>();
    f.make();
    // The string "true" is not converted; only a real boolean is accepted.
    const auto error = f.refusal(M::setMetronome, Value::object({{"enabled", Value::string("true")}}));
    EXPECT_EQ(error.message(), "'enabled' must be a boolean.");
    EXPECT_EQ(fieldOf(error), "enabled");
    const auto set = f.executor->execute(M::setMetronome, Value::object({{"enabled", Value::bool_(true)}}), f.client);
    EXPECT_EQ(set.result["enabled"]->boolValue(), true);
    // The request sends just the switch, but the reply also carries the current volume.
    EXPECT_EQ(set.result["volume"]->doubleValue(), 0.5);
    EXPECT_EQ(set.auditObject, "metronome:true");
    EXPECT_TRUE(f.settings->settings().metronomeEnabled);
    EXPECT_TRUE(std::filesystem::exists(f.settings->fileURL()));
}

}  // namespace
}  // namespace qarn
