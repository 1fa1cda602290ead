/*
 * Pins how a tool call is held and how its parameters are read. fromJson splits an edit record
 * into the action and the remaining parameters, and json puts them together again. The typed
 * readers then coerce loosely between numbers and booleans, but never turn a string into either. A
 * value that does not fit reads as absent, not as an error, so callers cannot tell a wrong type
 * from a missing key by the result alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "ai/tools/AICommand.h"

namespace qarn {
namespace {

TEST(AICommand, FromEditRecordTakesActionOutAndKeepsTheRest) {
    auto command = AICommand::fromJson(Json::parse(R"({"action": "setTempo", "tempo": 120, "x": null})"));
    ASSERT_TRUE(command);
    EXPECT_EQ(command->action(), "setTempo");
    // The null parameter stays in the map, so a key that was sent as null can still be told from
    // one that was not sent.
    EXPECT_EQ(command->params(), Json::parse(R"({"tempo": 120, "x": null})"));

    EXPECT_FALSE(AICommand::fromJson(Json::object()));
    EXPECT_FALSE(AICommand::fromJson(Json::parse(R"({"action": 5})")));
    EXPECT_FALSE(AICommand::fromJson(Json::parse(R"({"tempo": 5})")));
    EXPECT_FALSE(AICommand::fromJson(Json::parse(R"([{"action": "undo"}])")));
    // An action only has to be a string; an empty one is still a command.
    auto empty = AICommand::fromJson(Json::parse(R"({"action": ""})"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->action(), "");
    EXPECT_TRUE(empty->params().empty());
}

TEST(AICommand, JsonCarriesItsOwnActionAndRoundTrips) {
    // The parameters carry an "action" of their own here. The command's own action has to win when
    // the record is written, or reading it back would give a redo.
    AICommand command("undo", Json::parse(R"({"action": "redo", "n": 1})"));
    EXPECT_EQ(command.json(), Json::parse(R"({"action": "undo", "n": 1})"));

    auto read = AICommand::fromJson(Json::parse(R"({"action": "addNotes", "notes": [{"tick": 0}]})"));
    ASSERT_TRUE(read);
    auto again = AICommand::fromJson(read->json());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *read);
    // A value that is no object counts as no parameters.
    EXPECT_TRUE(AICommand("undo", Json(3)).params().empty());
}

TEST(AICommand, ValueClassesCoerceAsDocumented) {
    const AICommand command("t", Json::parse(R"({
        "i7": 7, "f7": 7.0, "f79": 7.9, "n79": -7.9, "yes": true, "no": false, "s7": "7", "null": null,
        "three": 3, "zero": 0, "zerof": 0.0, "two": 2, "s35": "3.5", "sy": "yes",
        "empty": [], "mixed": [{}, 1], "objs": [{}, {"a": 1}], "strs": ["a", "b"], "strmix": ["a", 1],
        "obj": {"k": 1}, "track": "3", "big": 1e30, "huge": 18446744073709551615, "max": 9223372036854775807
    })"));
    struct IntCase {
        const char* key;
        std::optional<int64_t> value;
    };
    // Fractions are cut towards zero, so 7.9 gives 7 and -7.9 gives -7. Booleans count as 1 and 0,
    // and the string "7" is not parsed.
    for (const IntCase& c :
         std::initializer_list<IntCase>{{"i7", 7},
                                        {"f7", 7},
                                        {"f79", 7},
                                        {"n79", -7},
                                        {"yes", 1},
                                        {"no", 0},
                                        {"s7", std::nullopt},
                                        {"null", std::nullopt},
                                        {"missing", std::nullopt},
                                        {"max", INT64_MAX},
                                        // Values beyond 64 bits read as absent, never through an undefined conversion.
                                        {"big", std::nullopt},
                                        {"huge", std::nullopt}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(command.integer(c.key), c.value);
    }
    EXPECT_EQ(command.real("three"), 3.0);
    EXPECT_EQ(command.real("no"), 0.0);
    EXPECT_EQ(command.real("s35"), std::nullopt);
    // The value that was too large for a signed 64-bit integer can still be read as a real,
    // rounded to the nearest double.
    EXPECT_EQ(command.real("huge"), 18446744073709551615.0);

    struct BoolCase {
        const char* key;
        std::optional<bool> value;
    };
    // Any number other than zero is true, so 2 and 7 are as well; a word such as "yes" is not
    // understood.
    for (const BoolCase& c : std::initializer_list<BoolCase>{{"yes", true},
                                                             {"i7", true},
                                                             {"two", true},
                                                             {"no", false},
                                                             {"zero", false},
                                                             {"zerof", false},
                                                             {"sy", std::nullopt},
                                                             {"null", std::nullopt}}) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(command.boolean(c.key), c.value);
    }

    // The result is a pointer, so an empty array can be told from an unusable one: "empty" gives
    // an array of size 0, while "mixed" gives null because one of its elements is no object.
    ASSERT_NE(command.array("empty"), nullptr);
    EXPECT_TRUE(command.array("empty")->empty());
    EXPECT_EQ(command.array("mixed"), nullptr);
    ASSERT_NE(command.array("objs"), nullptr);
    EXPECT_EQ(command.array("objs")->size(), 2u);
    EXPECT_EQ(command.stringArray("strs"), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(command.stringArray("strmix"), std::nullopt);
    // An empty array also passes as a list of strings, since no element breaks the rule.
    EXPECT_EQ(command.stringArray("empty"), std::vector<std::string>{});
    ASSERT_NE(command.dict("obj"), nullptr);
    EXPECT_EQ(command.dict("objs"), nullptr);
    EXPECT_EQ(command.string("s7"), "7");
    EXPECT_EQ(command.string("i7"), std::nullopt);
    EXPECT_EQ(command.track(), "3");
    // A track is read as a string only. The number 3 is not turned into "3", unlike in the change
    // summary.
    EXPECT_EQ(AICommand("t", Json::parse(R"({"track": 3})")).track(), std::nullopt);
}

TEST(AICommand, NonFiniteRealsReadAsAbsent) {
    Json params = Json::object();
    // These values are set in code because JSON text has no way to write them.
    params["nan"] = std::numeric_limits<double>::quiet_NaN();
    params["inf"] = std::numeric_limits<double>::infinity();
    const AICommand command("t", params);
    for (const char* key : {"nan", "inf"}) {
        SCOPED_TRACE(key);
        EXPECT_EQ(command.integer(key), std::nullopt);
        EXPECT_EQ(command.real(key), std::nullopt);
        EXPECT_EQ(command.boolean(key), std::nullopt);
    }
    // Quoting turns a value into text for messages. Numbers are cut to whole ones, so -0.5 becomes
    // "0" without a sign, while 1e30 fits no 64-bit integer and keeps its exponent form.
    EXPECT_EQ(ai_value::quoted(params["nan"]), "nan");
    EXPECT_EQ(ai_value::quoted(Json(1e30)), "1e+30");
    EXPECT_EQ(ai_value::quoted(Json(-0.5)), "0");
}

TEST(AICommand, CopiesShareOneImmutableMap) {
    const AICommand a("t", Json::parse(R"({"k": [1, 2, 3]})"));
    const AICommand b = a;
    // The addresses are compared, not the contents: a copy must refer to the same parameters
    // instead of duplicating them.
    EXPECT_EQ(&a.params(), &b.params());
    EXPECT_EQ(a, b);
    EXPECT_FALSE(a == AICommand("u", Json::parse(R"({"k": [1, 2, 3]})")));
    EXPECT_FALSE(a == AICommand("t", Json::parse(R"({"k": [1, 2]})")));
}

}  // namespace
}  // namespace qarn
