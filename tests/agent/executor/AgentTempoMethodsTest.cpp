/*
 * Checks how agent requests for tempo, time signature, key, undo and redo change a project, what
 * they answer and when they are refused. A request goes through the fixture's run (result and
 * audit text), call (result) or refusal (the error), and the checks then read the arrangement and
 * undo stack that the fixture's arranger holds. Expected values rest on the fixture's starting
 * project: C major, 120 bpm, and 4/4 bars of 1920 ticks. Tables of cases build a new fixture for
 * each row, so no edit or undo step carries over. The key, mode and position readers of
 * AgentCommandExecutor are also called directly.
 */
#include <gtest/gtest.h>

#include "agent/executor/AgentTrackTestFixture.h"
#include "model/document/AppConstants.h"

namespace qarn {
namespace {

using Value = AgentJSONValue;
using M = AgentAPIMethod;
using TempoFixture = testing::AgentTrackTestFixture;

// With neither 'bar' nor 'tick' the change lands on tick 0, where the project already has its
// opening tempo of 120. That slot is overwritten, so the list keeps one entry instead of gaining a
// second at the same tick.
TEST(AgentTempoMethodsTest, SetTempoWithoutPositionChangesTheStartingTempo) {
    TempoFixture f;
    const auto out = f.run(M::setTempo, Value::object({{"bpm", Value::number(96)}}));
    const Arrangement& a = f.arranger->arrangement();
    // An ASSERT, not an EXPECT: the next lines index the first slot, so the test must stop here if
    // the list is empty.
    ASSERT_EQ(a.tempos.size(), 1u);
    EXPECT_EQ(a.tempos[0].tick, 0);
    EXPECT_EQ(a.tempos[0].tempo, 96);
    // The audit text gives the position as a bar with three decimals, even where the request names
    // a tick.
    EXPECT_EQ(out.auditObject, "tempo@0.000");
    EXPECT_EQ(out.result, Value::object({{"bar", Value::number(0)},
                                         {"tick", Value::number(0)},
                                         {"bpm", Value::number(96)},
                                         {"tempo_map", Value::array({Value::object({{"tick", Value::number(0)},
                                                                                    {"bar", Value::number(0)},
                                                                                    {"bpm", Value::number(96)}})})}}));
    EXPECT_EQ(f.undoDepth(), 1u);
    EXPECT_EQ(f.topUndoLabel(), "set_tempo");
}

// An assistant reply that waits on the user keeps its undo unit open; agent edits made meanwhile
// are their own steps, and undoing the reply's step leaves them.
TEST(AgentTempoMethodsTest, AnAgentEditWhileAReplyIsOpenStaysItsOwnUndoStep) {
    using State = std::pair<std::string, double>;  // key, starting tempo
    // The row with A alone appears twice, once for each way a reply can end.
    struct Case {
        const char* edits;  // in order: R a reply's key change, A the agent's tempo change
        bool applied;
        std::vector<State> undos;  // the document after each undo
    };
    // RAR traced: the reply sets D, the agent sets 96, the reply sets E, which makes three steps.
    // Undoing removes E (D, 96), then the tempo (D, 120), then D (C, 120). If the agent's edit
    // were merged into the open reply there would be fewer steps. With A alone the reply changed
    // nothing, so ending it, applied or not, must leave just the agent's step.
    const Case cases[] = {
        {"AR", true, {{"C", 96}, {"C", 120}}},
        {"RA", true, {{"D", 120}, {"C", 120}}},
        {"RAR", true, {{"D", 96}, {"D", 120}, {"C", 120}}},
        {"A", true, {{"C", 120}}},
        {"A", false, {{"C", 120}}},
    };
    for (const Case& c : cases) {
        // The rows share the same check lines, so the trace tells which one failed; the suffix
        // separates the two rows that are both "A".
        SCOPED_TRACE(std::string(c.edits) + (c.applied ? " applied" : " unapplied"));
        TempoFixture f;
        // The expected states are written in terms of key C and 120 bpm. If the fixture's defaults
        // change, the test stops here instead of failing in each row with a confusing state.
        ASSERT_EQ(f.arranger->arrangement().keys[0].key, "C");
        ASSERT_EQ(f.arranger->arrangement().tempo(), 120);
        // The depth returned at the opening must be kept and handed back to finishAITurn when the
        // same reply ends.
        const int64_t preDepth = f.arranger->beginAITurn();
        // The values differ from the defaults and from each other, so that a repeated edit is a
        // real change and each undo can be told from the next.
        const char* keys[] = {"D", "E"};
        const double tempos[] = {96, 100};
        size_t reply = 0;
        size_t agent = 0;
        for (const char* edit = c.edits; *edit; ++edit) {
            // The reply's edit goes straight to the arranger and the agent's through the fixture's
            // run. Sending both the same way would remove the difference this test is about.
            if (*edit == 'R') f.arranger->setKey(keys[reply++]);
            else f.run(M::setTempo, Value::object({{"bpm", Value::number(tempos[agent++])}}));
        }
        f.arranger->finishAITurn(preDepth, c.applied);
        // The number of steps is checked before undoing, because an extra step left below the
        // expected ones would not show in the states that follow.
        EXPECT_EQ(f.undoDepth(), c.undos.size());
        for (const State& expected : c.undos) {
            f.arranger->undo();
            EXPECT_EQ(State(f.arranger->arrangement().keys[0].key, f.arranger->arrangement().tempo()), expected);
        }
    }
}

// While a reply is open the agent's undo and redo move only the agent's own steps; a step of the
// reply (its opening snapshot or its edits) is refused and nothing moves. Once the reply ends, the
// steps undo as usual.
TEST(AgentTempoMethodsTest, AnAgentUndoWhileAReplyIsOpenMovesOnlyTheAgentsOwnSteps) {
    using State = std::pair<std::string, double>;  // key, starting tempo
    // Capital U and D make the test expect a refusal, small u and r a success, so one string holds
    // both the actions and their outcome.
    struct Case {
        // In order: a the agent's tempo change, ( the reply opens, R the reply's key change, X the
        // reply's own undo, ) the reply ends (applied when it edited); u and r the agent's undo
        // and redo that succeed, U and D those that are refused. While the reply has changed
        // nothing, the agent's undo passes over its opening.
        const char* steps;
        // Key and tempo once the whole string has run. Refused steps are also checked on the spot,
        // since a later step could hide a wrong move.
        State after;
    };
    // "(RauU)ur" traced: the reply sets D, the agent sets 96 and undoes it, and a second undo is
    // refused because D is the reply's. After the reply ends, u takes back D (C, 120) and r
    // restores it (D, 120). In "a(u)r" the agent undoes its earlier tempo through the open reply,
    // and the redo still works once the reply has closed, giving 96.
    const Case cases[] = {
        {"a(u", {"C", 120}},   {"a(ur", {"C", 96}},      {"a(u)r", {"C", 96}}, {"(RU", {"D", 120}},
        {"(RauU", {"D", 120}}, {"(Raur", {"D", 96}},     {"(auU", {"C", 120}}, {"(RXD", {"C", 120}},
        {"(RU)u", {"C", 120}}, {"(RauU)ur", {"D", 120}},
    };
    // Both refusal texts are compared in full, so rewording one in the executor means changing it
    // here too.
    const std::string undoRefusal =
        "Undo is unavailable while an assistant reply is in progress: the newest step belongs to the reply.";
    const std::string redoRefusal =
        "Redo is unavailable while an assistant reply is in progress: the next step belongs to the reply.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.steps);
        TempoFixture f;
        const double tempos[] = {96, 100};
        size_t agent = 0;
        int64_t preDepth = 0;
        // Becomes the applied flag when the reply ends: false for "a(u)r", where the reply did
        // nothing, and true for "(RU)u".
        bool replyEdited = false;
        // Builds a new pair on each call, so a state taken before a request is a copy that the
        // request can't alter.
        auto state = [&] { return State(f.arranger->arrangement().keys[0].key, f.arranger->arrangement().tempo()); };
        for (const char* step = c.steps; *step; ++step) {
            switch (*step) {
                case 'a': f.run(M::setTempo, Value::object({{"bpm", Value::number(tempos[agent++])}})); break;
                case '(': preDepth = f.arranger->beginAITurn(); break;
                case 'R':
                    f.arranger->setKey("D");
                    replyEdited = true;
                    break;
                // Calls the arranger directly, so this undo counts as the reply's and is not
                // refused. It puts the reply's key change on the redo side, which the D in "(RXD"
                // then may not redo.
                case 'X': f.arranger->undo(); break;
                case ')': f.arranger->finishAITurn(preDepth, replyEdited); break;
                case 'u': f.call(M::undo); break;
                case 'r': f.call(M::redo); break;
                // Reached by U and D. Any letter without a case of its own would be treated as D,
                // so a new action needs its own case above.
                default: {
                    const State before = state();
                    const size_t undos = f.undoDepth();
                    const size_t redos = f.arranger->undoStack().redoDepth();
                    const AgentAPIError error = f.refusal(*step == 'U' ? M::undo : M::redo);
                    // The request itself is well formed and only the moment is wrong, hence
                    // appState where bad values elsewhere give an invalid-params error.
                    EXPECT_EQ(error.code(), AgentAPIErrorCode::appState);
                    EXPECT_EQ(error.message(), *step == 'U' ? undoRefusal : redoRefusal);
                    EXPECT_EQ(state(), before);
                    // Equal key and tempo are not enough: a step that changes neither could still
                    // have moved between the stacks, so both depths are compared as well.
                    EXPECT_EQ(f.undoDepth(), undos);
                    EXPECT_EQ(f.arranger->undoStack().redoDepth(), redos);
                }
            }
        }
        EXPECT_EQ(state(), c.after);
    }
}

// Params left out altogether, an empty object and a null 'bpm' all read as missing, while a string
// or a boolean is present but of the wrong type.
TEST(AgentTempoMethodsTest, SetTempoRefusesBadValuesBeforeAnythingChanges) {
    struct Case {
        std::optional<Value> params;
        AgentAPIError error;
    };
    const auto missing = AgentAPIError::invalidParams("Missing required number parameter 'bpm'.", "bpm");
    const auto range = AgentAPIError::invalidParams("'bpm' must be between 40 and 300.", "bpm");
    // The range applies to the number as sent: 39.9 is refused, though rounding first would make
    // it 40 and let it through. In the last row bar 4 and tick 7680 are the same place in 4/4 (4 x
    // 1920), and giving both is still refused.
    const Case cases[] = {
        {std::nullopt, missing},
        {Value::object({}), missing},
        {Value::object({{"bpm", Value::string("120")}}),
         AgentAPIError::invalidParams("'bpm' must be a number.", "bpm")},
        {Value::object({{"bpm", Value::null()}}), missing},
        {Value::object({{"bpm", Value::number(300.5)}}), range},
        {Value::object({{"bpm", Value::number(39.9)}}), range},
        {Value::object({{"bpm", Value::bool_(true)}}), AgentAPIError::invalidParams("'bpm' must be a number.", "bpm")},
        {Value::object({{"bpm", Value::number(120)}, {"bar", Value::number(-1)}}),
         AgentAPIError::invalidParams("'bar' must be a non-negative number.", "bar")},
        {Value::object({{"bpm", Value::number(120)}, {"tick", Value::number(-0.5)}}),
         AgentAPIError::invalidParams("'tick' must be a non-negative number.", "tick")},
        {Value::object({{"bpm", Value::number(120)}, {"bar", Value::number(4)}, {"tick", Value::number(7680)}}),
         AgentAPIError::invalidParams("Use either 'bar' or 'tick', not both.")},
    };
    for (const auto& c : cases) {
        TempoFixture f;
        // A copy, not a reference: a reference would follow the live arrangement and the
        // comparison below could never fail.
        const Arrangement before = f.arranger->arrangement();
        EXPECT_EQ(f.refusal(M::setTempo, c.params), c.error) << c.error.message();
        EXPECT_EQ(f.arranger->arrangement(), before);
        EXPECT_EQ(f.undoDepth(), 0u);
    }
    // Giving both positions is a fault of the pair, so the error names no single field. Here the
    // two disagree (bar 1 is tick 1920, not 1), and the answer is of the same kind.
    TempoFixture f;
    EXPECT_FALSE(testing::agentErrorField(
        f.refusal(M::setTempo,
                  Value::object({{"bpm", Value::number(90)}, {"bar", Value::number(1)}, {"tick", Value::number(1)}}))));
}

TEST(AgentTempoMethodsTest, SetTempoAcceptsBothEndsAndPositionsByBarOrTick) {
    TempoFixture f;
    // The limits are inclusive. Both calls write the slot at tick 0, so they add two undo steps
    // but one map entry.
    EXPECT_EQ(f.call(M::setTempo, Value::object({{"bpm", Value::number(300)}}))["bpm"]->doubleValue(), 300);
    EXPECT_EQ(f.call(M::setTempo, Value::object({{"bpm", Value::number(40)}}))["bpm"]->doubleValue(), 40);

    // Tick 960 is half of a 1920-tick bar, so the answer gives bar 0.5; the request below goes the
    // other way, from bar 2.5 to tick 4800.
    const auto byTick = f.run(M::setTempo, Value::object({{"bpm", Value::number(150)}, {"tick", Value::number(960)}}));
    EXPECT_EQ(byTick.result["bar"]->doubleValue(), 0.5);
    EXPECT_EQ(byTick.result["tick"]->doubleValue(), 960);
    EXPECT_EQ(byTick.auditObject, "tempo@0.500");

    const auto byBar = f.run(M::setTempo, Value::object({{"bpm", Value::number(100)}, {"bar", Value::number(2.5)}}));
    EXPECT_EQ(byBar.auditObject, "tempo@2.500");
    EXPECT_EQ(byBar.result["tick"]->doubleValue(), 4800);
    EXPECT_EQ(byBar.result["bpm"]->doubleValue(), 100);
    // A second change at the same bar replaces the first.
    f.call(M::setTempo, Value::object({{"bpm", Value::number(110)}, {"bar", Value::number(2.5)}}));
    // A position of another kind is refused; a null one counts as absent: bar 0.
    EXPECT_EQ(
        f.refusal(M::setTempo, Value::object({{"bpm", Value::number(90)}, {"bar", Value::string("4")}})).message(),
        "'bar' must be a number.");
    // Lands on tick 0 and replaces the 40 set earlier, which is why the map below opens with 90.
    f.call(M::setTempo, Value::object({{"bpm", Value::number(90)}, {"bar", Value::null()}}));

    // Bar 1 is set last but must be listed third, at tick 1920: the map is ordered by position,
    // not by time of entry.
    const Value result = f.call(M::setTempo, Value::object({{"bpm", Value::number(91)}, {"bar", Value::number(1)}}));
    const Value::Array& map = *result["tempo_map"]->arrayValue();
    ASSERT_EQ(map.size(), 4u);
    const double ticks[] = {0, 960, 1920, 4800};
    const double bars[] = {0, 0.5, 1, 2.5};
    const double bpms[] = {90, 150, 91, 110};
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i]["tick"]->doubleValue(), ticks[i]);
        EXPECT_EQ(map[i]["bar"]->doubleValue(), bars[i]);
        EXPECT_EQ(map[i]["bpm"]->doubleValue(), bpms[i]);
    }
    // Seven accepted requests make seven steps, including those that replaced a slot; the refused
    // one adds none.
    EXPECT_EQ(f.undoDepth(), 7u);
}

TEST(AgentTempoMethodsTest, SetTimeSignatureAnswersTheSignatureAndTheMap) {
    TempoFixture f;
    const auto out = f.run(M::setTimeSignature,
                           Value::object({{"beats", Value::number(7)}, {"unit", Value::number(8)}}));
    EXPECT_EQ(out.auditObject, "time-signature@0.000");
    EXPECT_EQ(out.result["time_signature"]->stringValue(), "7/8");
    EXPECT_EQ(out.result["beats_per_bar"]->intValue(), 7);
    EXPECT_EQ(out.result["beat_unit"]->intValue(), 8);
    EXPECT_EQ(out.result["bar"]->doubleValue(), 0);
    EXPECT_EQ(out.result["tick"]->doubleValue(), 0);
    // As with tempo, a change without a position replaces the opening slot and does not add one.
    ASSERT_EQ(f.arranger->arrangement().timeSignatures.size(), 1u);
    EXPECT_EQ(f.arranger->arrangement().timeSignatures[0].beatsPerBar, 7);
    EXPECT_EQ(f.topUndoLabel(), "set_time_signature");
    // 4.4 reads as 4; a boolean unit is no 1.
    const Value read = f.call(M::setTimeSignature,
                              Value::object({{"beats", Value::number(4.4)}, {"unit", Value::number(1)}}));
    EXPECT_EQ(read["time_signature"]->stringValue(), "4/1");
    EXPECT_EQ(f.refusal(M::setTimeSignature, Value::object({{"beats", Value::number(3)}, {"unit", Value::bool_(true)}}))
                  .message(),
              "'unit' must be a number.");
}

// A bar number has no fixed tick once signatures vary, so each request must be converted with the
// changes already stored. Reading bar 4 as plain 4/4 would give 7680 and put the change in the
// wrong place.
TEST(AgentTempoMethodsTest, SetTimeSignatureConvertsTheBarUnderTheEarlierChanges) {
    TempoFixture f;
    f.call(M::setTimeSignature,
           Value::object({{"beats", Value::number(3)}, {"unit", Value::number(4)}, {"bar", Value::number(2)}}));
    const auto out = f.run(
        M::setTimeSignature,
        Value::object({{"beats", Value::number(6)}, {"unit", Value::number(8)}, {"bar", Value::number(4)}}));
    // Two bars of 4/4 (3840 ticks), then two of 3/4 (2880).
    EXPECT_EQ(out.result["tick"]->doubleValue(), 6720);
    EXPECT_EQ(out.auditObject, "time-signature@4.000");
    const Value::Array& map = *out.result["time_signature_map"]->arrayValue();
    ASSERT_EQ(map.size(), 3u);
    // A 3/4 bar is 1440 ticks, so the third change sits at 3840 + 2 x 1440 = 6720. The bars are
    // worked out over the same signatures and must come back as the whole numbers that were sent.
    const double ticks[] = {0, 3840, 6720};
    const double bars[] = {0, 2, 4};
    const int64_t beats[] = {4, 3, 6};
    for (size_t i = 0; i < map.size(); ++i) {
        EXPECT_EQ(map[i]["tick"]->doubleValue(), ticks[i]);
        EXPECT_EQ(map[i]["bar"]->doubleValue(), bars[i]);
        EXPECT_EQ(map[i]["beats_per_bar"]->intValue(), beats[i]);
    }
    EXPECT_EQ(f.undoDepth(), 2u);
}

// When several values are wrong, the caller hears of one, and the rows fix which. Missing 'beats'
// is reported before a bad unit of 3, a missing 'unit' before 'beats' out of range, and 'beats'
// out of range before a bad unit.
TEST(AgentTempoMethodsTest, SetTimeSignatureChecksInOrder) {
    struct Case {
        Value params;
        AgentAPIError error;
    };
    // A null argument leaves its key out of the object, so a default Value() stands for a
    // parameter that was not sent.
    const auto ts = [](Value beats, Value unit) {
        Value::Object o;
        if (!beats.isNull()) o.emplace("beats", beats);
        if (!unit.isNull()) o.emplace("unit", unit);
        return Value::object(std::move(o));
    };
    const auto missingBeats = AgentAPIError::invalidParams("Missing required integer parameter 'beats'.", "beats");
    const auto missingUnit = AgentAPIError::invalidParams("Missing required integer parameter 'unit'.", "unit");
    const auto beatsRange = AgentAPIError::invalidParams("'beats' must be between 1 and 32.", "beats");
    const auto unitSet = AgentAPIError::invalidParams("'unit' must be one of 1/2/4/8/16/32.", "unit");
    // Fractions become whole numbers before the range check, so 0.4 counts as 0 and is refused. A
    // unit must be in the listed set, not just within its limits: 3 fails although it lies between
    // 1 and 32.
    const Case cases[] = {
        {ts(Value(), Value::number(3)), missingBeats},
        {ts(Value::string("4"), Value::number(4)), AgentAPIError::invalidParams("'beats' must be a number.", "beats")},
        {ts(Value::number(0), Value()), missingUnit},
        {ts(Value::number(4), Value::string("4")), AgentAPIError::invalidParams("'unit' must be a number.", "unit")},
        {ts(Value::number(0), Value::number(3)), beatsRange},
        {ts(Value::number(33), Value::number(4)), beatsRange},
        {ts(Value::number(0.4), Value::number(4)), beatsRange},
        {ts(Value::number(4), Value::number(3)), unitSet},
        {ts(Value::number(4), Value::number(64)), unitSet},
        {ts(Value::number(4), Value::number(0)), unitSet},
        {Value::object({{"beats", Value::number(4)}, {"unit", Value::number(4)}, {"tick", Value::number(-1)}}),
         AgentAPIError::invalidParams("'tick' must be a non-negative number.", "tick")},
    };
    for (const auto& c : cases) {
        TempoFixture f;
        const Arrangement before = f.arranger->arrangement();
        EXPECT_EQ(f.refusal(M::setTimeSignature, c.params), c.error) << c.error.message();
        EXPECT_EQ(f.arranger->arrangement(), before);
        EXPECT_EQ(f.undoDepth(), 0u);
    }
    // The largest beats and the largest unit are accepted together, so both limits are inclusive.
    TempoFixture f;
    EXPECT_EQ(f.call(M::setTimeSignature, ts(Value::number(32), Value::number(32)))["time_signature"]->stringValue(),
              "32/32");
}

// Surrounding white space is dropped, the letter is capitalised, and the musical sharp and flat
// signs become # and b. A lone "b" is the note B, while in "bb" or "DB" the second letter is a
// flat in either case. Valid-looking spellings such as "cb" and "E#" are refused, and so is
// anything after the note, as in "Cm".
TEST(AgentTempoMethodsTest, NormalizedKeySpellings) {
    struct Case {
        const char* text;
        const char* key;  // nullptr: refused
    };
    // clang-format off
    const Case cases[] = {
        {"c#", "C#"},      {"C\u266F", "C#"}, {"db", "Db"},   {"DB", "Db"},  {"D\u266D", "Db"},
        {"bb", "Bb"},      {"b", "B"},        {" \tf#\n", "F#"}, {"G", "G"}, {"a\u266D", "Ab"},
        {"cb", nullptr},   {"E#", nullptr},   {"H", nullptr}, {"C major", nullptr}, {"C##", nullptr},
        {"\u266F", nullptr}, {"Cm", nullptr},
    };
    // clang-format on
    for (const auto& c : cases) {
        // Rows with a key are done here; only the refused spellings go on to the try block.
        if (c.key) {
            EXPECT_EQ(AgentCommandExecutor::normalizedKey(c.text), c.key) << c.text;
            continue;
        }
        try {
            AgentCommandExecutor::normalizedKey(c.text);
            // Reached only if the call returns, so a spelling that is wrongly accepted fails the
            // test instead of passing unseen.
            ADD_FAILURE() << c.text;
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error, AgentAPIError::invalidParams("'key' must be a note name like C, C#, Db, F# or Bb.", "key"))
                << c.text;
        }
    }
    // White space alone has its own message, apart from the one for text that is not a note name.
    for (const char* blank : {"", "  ", "\n"}) {
        try {
            AgentCommandExecutor::normalizedKey(blank);
            ADD_FAILURE() << "blank";
        } catch (const AgentAPIError& error) {
            EXPECT_EQ(error, AgentAPIError::invalidParams("'key' must not be empty.", "key"));
        }
    }
}

// Case and outer spaces don't matter. A blank mode counts as none given, unlike a blank key, which
// is an error; setKey relies on this to leave the mode alone.
TEST(AgentTempoMethodsTest, NormalizedModeReadings) {
    EXPECT_EQ(AgentCommandExecutor::normalizedMode(std::nullopt), std::nullopt);
    EXPECT_EQ(AgentCommandExecutor::normalizedMode(" MINOR "), "minor");
    EXPECT_EQ(AgentCommandExecutor::normalizedMode("Major"), "major");
    EXPECT_EQ(AgentCommandExecutor::normalizedMode(" "), std::nullopt);
    try {
        AgentCommandExecutor::normalizedMode("dorian");
        ADD_FAILURE() << "dorian";
    } catch (const AgentAPIError& error) {
        EXPECT_EQ(error, AgentAPIError::invalidParams("'mode' must be 'major' or 'minor'.", "mode"));
    }
}

// Key and mode sent together are one undo step, so a single undo takes back both.
TEST(AgentTempoMethodsTest, SetKeySetsTheOpeningKeyAndOptionallyTheMode) {
    TempoFixture f;
    const auto out = f.run(M::setKey,
                           Value::object({{"key", Value::string("  f# ")}, {"mode", Value::string("MINOR")}}));
    EXPECT_EQ(out.auditObject, "key:F#");
    EXPECT_EQ(out.result, Value::object({{"key", Value::string("F#")},
                                         {"mode", Value::string("minor")},
                                         {"keys_map", Value::array({Value::object({{"tick", Value::number(0)},
                                                                                   {"bar", Value::number(0)},
                                                                                   {"key", Value::string("F#")}})})}}));
    EXPECT_EQ(f.arranger->arrangement().mode, "minor");
    EXPECT_EQ(f.topUndoLabel(), "set_key");

    // Without a mode (or with a blank one) the mode stays.
    EXPECT_EQ(f.call(M::setKey, Value::object({{"key", Value::string("Bb")}}))["mode"]->stringValue(), "minor");
    // The mode is present but blank, so it reads as not given, and the "minor" from the first call
    // survives.
    EXPECT_EQ(f.call(M::setKey, Value::object({{"key", Value::string("Eb")}, {"mode", Value::string(" ")}}))["mode"]
                  ->stringValue(),
              "minor");
    EXPECT_EQ(f.undoDepth(), 3u);
}

TEST(AgentTempoMethodsTest, SetKeyChangesOnlyTheFirstKeySlot) {
    TempoFixture f;
    // Gives the map a second slot, so a change that touched more than the opening key would show.
    f.arranger->addKeyChange(16, "G");
    // Taken after the key change is added, so that the comparison at the end counts setKey's step
    // alone.
    const size_t depth = f.undoDepth();
    const Value result = f.call(M::setKey, Value::object({{"key", Value::string("d")}}));
    const Value::Array& map = *result["keys_map"]->arrayValue();
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map[0]["key"]->stringValue(), "D");
    EXPECT_EQ(map[1]["key"]->stringValue(), "G");
    EXPECT_EQ(map[1]["bar"]->doubleValue(), 16);
    // The project is 4/4 throughout, so bar 16 starts at tick 16 x 1920 = 30720.
    EXPECT_EQ(map[1]["tick"]->doubleValue(), 16 * 1920);
    EXPECT_EQ(f.arranger->arrangement().mode, "major");
    EXPECT_EQ(f.undoDepth(), depth + 1);
}

// A number for 'key' is reported as missing, not as a wrong type the way 'bpm' is. A key of spaces
// does count as present and is refused later, with the message for an empty name.
TEST(AgentTempoMethodsTest, SetKeyRefusalsLeaveTheProjectAlone) {
    struct Case {
        std::optional<Value> params;
        AgentAPIError error;
    };
    const Case cases[] = {
        {std::nullopt, AgentAPIError::invalidParams("Missing required string parameter 'key'.", "key")},
        {Value::object({{"key", Value::string("")}}),
         AgentAPIError::invalidParams("Missing required string parameter 'key'.", "key")},
        {Value::object({{"key", Value::number(3)}}),
         AgentAPIError::invalidParams("Missing required string parameter 'key'.", "key")},
        {Value::object({{"key", Value::string("  ")}}),
         AgentAPIError::invalidParams("'key' must not be empty.", "key")},
        {Value::object({{"key", Value::string("H")}}),
         AgentAPIError::invalidParams("'key' must be a note name like C, C#, Db, F# or Bb.", "key")},
        {Value::object({{"key", Value::string("C")}, {"mode", Value::string("dorian")}}),
         AgentAPIError::invalidParams("'mode' must be 'major' or 'minor'.", "mode")},
    };
    for (const auto& c : cases) {
        TempoFixture f;
        const Arrangement before = f.arranger->arrangement();
        EXPECT_EQ(f.refusal(M::setKey, c.params), c.error) << c.error.message();
        EXPECT_EQ(f.arranger->arrangement(), before);
        // The row with a good key and a bad mode shows that the mode is checked before a step is
        // recorded: a refused request must not leave half of its change behind.
        EXPECT_EQ(f.undoDepth(), 0u);
    }
}

// No position at all, params that are not an object, and a null 'bar' all give nullopt, which
// leaves the default to the caller. A bar is returned as sent, 1.25 here, while a tick needs the
// signatures: 2880 / 1440 is bar 2 in 3/4 but would be 1.5 in 4/4.
TEST(AgentTempoMethodsTest, PositionBarReadsBarOrTickOverTheGivenSignatures) {
    const std::vector<TimeSignatureSlot> threeFour{TimeSignatureSlot(0, 3, 4)};
    EXPECT_EQ(AgentCommandExecutor::positionBar(AgentParams{}, threeFour), std::nullopt);
    EXPECT_EQ(AgentCommandExecutor::positionBar(AgentParams{Value::array({})}, threeFour), std::nullopt);
    EXPECT_EQ(AgentCommandExecutor::positionBar(AgentParams{Value::object({{"tick", Value::number(2880)}})}, threeFour),
              2.0);
    EXPECT_EQ(AgentCommandExecutor::positionBar(AgentParams{Value::object({{"bar", Value::number(1.25)}})}, threeFour),
              1.25);
    EXPECT_EQ(AgentCommandExecutor::positionBar(AgentParams{Value::object({{"bar", Value::null()}})}, threeFour),
              std::nullopt);
}

}  // namespace
}  // namespace qarn
