/*
 * Pins down the JSON value type: decoding from text, encoding in compact and pretty form, the
 * typed accessors, equality, and conversion to and from nlohmann::json. Many tests are tables that
 * run a value through encoding and decoding again, so the two directions must agree. The hard part
 * is numbers: integers written as digits keep those digits even where a double cannot hold them,
 * while reals must come back as the same real. Failures surface as AgentJSONError, with one kind
 * for text that cannot be read and another for values that cannot be written.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "agent/protocol/AgentJSONEncoding.h"
#include "agent/protocol/AgentJSONValue.h"

namespace qarn {
namespace {

using V = AgentJSONValue;
using K = AgentJSONValue::Kind;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Returns the description of the expected failure. If the text decodes after all, the test is
// marked as failed and an empty string is returned, so the caller's own checks still run.
std::string decodeError(std::string_view text) {
    try {
        V::decode(text);
    } catch (const AgentJSONError& e) {
        EXPECT_EQ(e.kind(), AgentJSONError::Kind::dataCorrupted);
        return e.description();
    }
    ADD_FAILURE() << "decoded: " << text;
    return {};
}

TEST(AgentJSONValue, DecodingClassifiesEachKind) {
    struct Case {
        const char* text;
        V expected;
    };
    const Case cases[] = {
        {"42", V::number(42)},
        {"-0.5", V::number(-0.5)},
        {"1e-400", V::number(0)},  // underflow rounds to the nearest double
        {"\"hi\"", V::string("hi")},
        {"true", V::bool_(true)},
        {"false", V::bool_(false)},
        {"null", V::null()},
        {" [ ] ", V::array({})},
        {"{}", V::object(V::Object{})},
        {R"({"a":[1,"2",null]})", V::object({{"a", V::array({V::number(1), V::string("2"), V::null()})}})},
        {R"("caf\u00e9 \/ \"q\"")", V::string("caf\u00e9 / \"q\"")},
        {R"({"k":1,"k":2})", V::object({{"k", V::number(2)}})},  // a repeated key: the last wins
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        V value = V::decode(c.text);
        EXPECT_EQ(value.kind(), c.expected.kind());
        EXPECT_EQ(value, c.expected);
    }
    // The overload for raw bytes takes a span with its own length, so the array needs no
    // terminating NUL.
    const uint8_t bytes[] = {'[', 't', 'r', 'u', 'e', ']'};
    EXPECT_EQ(V::decode(std::span<const uint8_t>(bytes)), V::array({V::bool_(true)}));
}

TEST(AgentJSONValue, DecodingFailsCleanly) {
    // Empty and blank input, cut-off or trailing text, single quotes, comments, an invalid UTF-8
    // byte and a raw line break in a string all fail, and the message begins the same way for
    // each.
    for (const char* text :
         {"", "   ", "{\"a\":", "[1,]", "{'a':1}", "// c\n1", "1 2", "nul", "[1] x", "\"\xff\"", "\"a\nb\""}) {
        SCOPED_TRACE(text);
        std::string message = decodeError(text);
        EXPECT_EQ(message.rfind("invalid JSON", 0), 0u) << message;
    }
}

TEST(AgentJSONValue, NumbersBeyondDoubleAreUnsupported) {
    // These texts are valid JSON whose value is too large for a double, so the message differs
    // from that of a syntax error. The opposite case, 1e-400, is accepted and becomes 0.
    for (const char* text : {"1e400", "-1e400", "[1, {\"a\": 1e400}]"})
        EXPECT_EQ(decodeError(text), "unsupported JSON value");
}

TEST(AgentJSONValue, DeepNestingFailsWithoutExhaustingTheStack) {
    // Index 14 fixes the wording before the word as well, so a change to the start of the message
    // breaks this check.
    EXPECT_EQ(decodeError(std::string(100000, '[')).find("nesting"), 14u);
    // Objects are tried as well as arrays, because the limit has to hold on both ways into a
    // nested value.
    std::string deepObjects;
    for (int i = 0; i < 100000; ++i) deepObjects += "{\"a\":";
    EXPECT_NE(decodeError(deepObjects).find("nesting"), std::string::npos);

    // The deepest accepted nesting still decodes and writes back.
    const int depth = V::maxDecodeDepth;
    // Exactly maxDecodeDepth brackets are accepted; the extra pair added below takes the text one
    // level over the limit.
    std::string deepest = std::string(depth, '[') + std::string(depth, ']');
    EXPECT_EQ(V::decode(deepest).encodedString(), deepest);
    std::string tooDeep = "[" + deepest + "]";
    EXPECT_NE(decodeError(tooDeep).find("nesting"), std::string::npos);
}

TEST(AgentJSONValue, NulCharacterIsKeptInStrings) {
    V value = V::decode(R"({"path":"/tmp/a\u0000.mid"})");
    std::optional<std::string> path = (*value["path"]).stringValue();
    ASSERT_TRUE(path);
    // The escape becomes one real character: 6 before it, the NUL and 4 after it make 11.
    EXPECT_EQ(path->size(), 11u);
    EXPECT_EQ(*path, std::string("/tmp/a\0.mid", 11));
    EXPECT_EQ(value.encodedString(), R"({"path":"\/tmp\/a\u0000.mid"})");
    // A comparison that stopped at the NUL would take these two paths for the same.
    EXPECT_NE(value, V::object({{"path", V::string("/tmp/a")}}));
}

TEST(AgentJSONValue, LargeIntegersReadAsTheNearestDoubleAndKeepTheirDigits) {
    struct Case {
        const char* text;
        double nearest;
        // The exact integer, or empty where the number does not fit a signed 64-bit integer.
        std::optional<int64_t> whole;
    };
    // 9007199254740993 is 2^53 + 1, which no double can hold: doubleValue gives 9007199254740992,
    // while intValue and the encoded text still end in 3. From 18446744073709551615 on there is no
    // intValue, yet the digits are written back unchanged.
    const Case cases[] = {
        {"9007199254740991", 9007199254740991.0, 9007199254740991},
        {"9007199254740993", 9007199254740992.0, 9007199254740993},
        {"-9007199254740993", -9007199254740992.0, -9007199254740993},
        {"9223372036854775807", 9223372036854775808.0, INT64_MAX},
        {"-9223372036854775808", -9223372036854775808.0, INT64_MIN},
        {"18446744073709551615", 18446744073709551616.0, std::nullopt},
        {"123456789012345678901234567890", 123456789012345678901234567890.0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const V value = V::decode(c.text);
        EXPECT_EQ(value.kind(), K::number);
        EXPECT_EQ(value.doubleValue(), c.nearest);
        EXPECT_EQ(value.intValue(), c.whole);
        EXPECT_EQ(value.encodedString(), c.text);
        EXPECT_EQ(V::decode(std::string("{\"id\":") + c.text + "}").encodedString(true),
                  std::string("{\n  \"id\": ") + c.text + "\n}");
        EXPECT_EQ(V::decode(value.encodedString()), value);
        // As a member of a larger record, held exactly where a 64-bit integer can.
        if (std::string_view(c.text).size() < 21) {
            EXPECT_EQ(value.toJson().dump(), c.text);
        }
    }
    // Digits make numbers differ that the nearest double would merge; exact ones stay equal.
    EXPECT_NE(V::decode("9007199254740993"), V::decode("9007199254740992"));
    EXPECT_NE(V::decode("9007199254740993"), V::number(9007199254740992.0));
    EXPECT_EQ(V::decode("9007199254740992"), V::number(9007199254740992.0));
    // Digits are kept for integers written in full; a number with an exponent is a real and is
    // written in the encoder's own form.
    EXPECT_EQ(V::decode("1e30").encodedString(), "1e+30");
    // int_ goes through a double, so its argument loses the last digit here, unlike the same
    // digits when decoded.
    EXPECT_EQ(V::int_(9007199254740993), V::number(9007199254740992.0));
    EXPECT_EQ(V::int64(-7), V::number(-7));
}

TEST(AgentJSONValue, WholeRealsBeyond2To53ReadBackAsTheSameReal) {
    // Written without a fraction they would read back as integers keeping their digits.
    struct Case {
        V value;
        const char* compact;
    };
    // Beyond 2^53 neighbouring doubles are 2 apart, so 9007992544092544.9 reads as ...544. It is
    // written with ".0" to be read as a real again. At 2^53 no mark is needed, and 1e+20 is
    // already a real through its exponent.
    const Case cases[] = {
        {V::decode("9007992544092544.9"), "9007992544092544.0"},
        {V::decode("9007199254740993.0"), "9007199254740992"},  // 2^53 itself is held exactly
        {V::number(9007199254740994.0), "9007199254740994.0"},
        {V::number(-18014398509481984.0), "-18014398509481984.0"},
        {V::number(9223372036854775808.0), "9223372036854775808.0"},
        {V::number(1e20), "1e+20"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compact);
        EXPECT_EQ(c.value.encodedString(), c.compact);
        const V back = V::decode(c.value.encodedString());
        EXPECT_EQ(back, c.value);
        EXPECT_EQ(back.encodedString(), c.compact);
        EXPECT_EQ(V::decode(c.value.encodedString(true)), c.value);
        // The nlohmann form must keep the difference between real and integer too, or this value
        // would come back as digits.
        EXPECT_EQ(V::fromJson(c.value.toJson()), c.value);
    }
}

TEST(AgentJSONValue, TextForm) {
    struct Case {
        V value;
        const char* compact;
    };
    // Members are written in byte order of their keys, so "B" comes before "a". Whole numbers lose
    // their fraction, and -0.0 loses its sign.
    const Case cases[] = {
        {V::object({{"b", V::number(1)}, {"a", V::array({V::bool_(true), V::null()})}}), R"({"a":[true,null],"b":1})"},
        {V::number(0.5), "0.5"},
        {V::number(3.0), "3"},
        {V::number(-0.0), "0"},
        {V::number(-42), "-42"},
        {V::number(9007199254740991.0), "9007199254740991"},
        {V::number(9007199254740992.0), "9007199254740992"},
        {V::number(1e300), "1e+300"},
        {V::number(0.1), "0.1"},
        {V::number(1.0 / 3.0), "0.3333333333333333"},
        {V::number(-2.5e-8), "-2.5e-08"},
        {V::string("a/b"), R"("a\/b")"},
        {V::string("q\"\\\b\f\n\r\t\x01\x1f"), R"("q\"\\\b\f\n\r\t\u0001\u001f")"},
        {V::string("caf\u00e9 \u4e2d"), "\"caf\u00e9 \u4e2d\""},
        {V::string("bad\xff"), "\"bad\xef\xbf\xbd\""},  // stray bytes leave the text as U+FFFD
        // Runs of plain text between escapes, well-formed sequences and stray bytes.
        {V::string("plain run\"then/escapes\\and \u4e2d\u6587 mixed\x01 with \xc3 stray\x80\x80 end"),
         "\"plain run\\\"then\\/escapes\\\\and \u4e2d\u6587 mixed\\u0001 with \xef\xbf\xbd stray"
         "\xef\xbf\xbd\xef\xbf\xbd end\""},
        {V::string(std::string("\0a\x7f", 3)), "\"\\u0000a\x7f\""},
        {V::strings({}), "[]"},
        {V::strings({"x", "y"}), R"(["x","y"])"},
        {V::object(V::Object{}), "{}"},
        {V::object({{"z", V::object({{"y", V::number(2)}, {"x", V::number(1)}})}, {"B", V::null()}, {"a", V::null()}}),
         R"({"B":null,"a":null,"z":{"x":1,"y":2}})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.value.encodedString(), c.compact);
        V back = V::decode(c.value.encodedString());
        // Only numbers are compared after reading back, since a string with a stray byte returns
        // with U+FFFD in its place. The -0.0 case passes because the doubles 0 and -0.0 are equal.
        if (c.value.kind() == K::number) {
            EXPECT_EQ(back.doubleValue(), c.value.doubleValue()) << c.compact;
        }
    }
}

TEST(AgentJSONValue, EncodingAppendsToTheCallersBuffer) {
    const V value = V::object({{"b", V::array({V::number(1), V::string("x/y")})}, {"a", V::null()}});
    std::string out = "line:";
    // Text already in the buffer stays in front, so a caller can build a line piece by piece
    // without copying.
    appendEncodedJSON(value, out);
    EXPECT_EQ(out, "line:" + value.encodedString());
    out.clear();
    appendEncodedJSON(value, out, true);
    EXPECT_EQ(out, value.encodedString(true));
}

TEST(AgentJSONValue, ShortestNumbersReadBackExactly) {
    // Takes in the hard ends of the range: the neighbour of 1, the smallest positive double and
    // the largest ones. The text must bring back the identical double, not merely a close one.
    for (double x : {0.1, 1e-7, 123456.789, 1e21, 9007199254740993.0 * 2, std::nextafter(1.0, 2.0), 5e-324,
                     std::numeric_limits<double>::max(), -1.7976931348623157e308}) {
        std::string text = V::number(x).encodedString();
        EXPECT_EQ(V::decode(text).doubleValue(), x) << text;
    }
}

TEST(AgentJSONValue, PrettyForm) {
    V value = V::object({{"b", V::number(1)}, {"a", V::array({V::bool_(true), V::null()})}, {"c", V::array({})}});
    // Two spaces per level and sorted keys; an empty array stays on one line as [].
    EXPECT_EQ(value.encodedString(true),
              "{\n"
              "  \"a\": [\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"b\": 1,\n"
              "  \"c\": []\n"
              "}");
    EXPECT_EQ(V::decode(value.encodedString(true)), value);
}

TEST(AgentJSONValue, NonFiniteNumbersFailTheWrite) {
    // JSON has no text for NaN or infinity. The last case buries the NaN several levels down, and
    // the whole write must still fail.
    const V cases[] = {
        V::number(nan),
        V::number(inf),
        V::number(-inf),
        V::array({V::number(1), V::array({V::object({{"x", V::number(nan)}})})}),
    };
    for (const V& value : cases) {
        for (bool pretty : {false, true}) {
            try {
                value.encodedString(pretty);
                ADD_FAILURE() << "written";
            } catch (const AgentJSONError& e) {
                EXPECT_EQ(e.kind(), AgentJSONError::Kind::invalidValue);
            }
        }
        EXPECT_THROW(value.toJson(), AgentJSONError);
    }
}

TEST(AgentJSONValue, AccessorsFollowTheirRules) {
    V t = V::bool_(true);
    // A boolean can be read as the number 1 or 0, but not the other way round, and strings are
    // never converted, even when they spell a number or a boolean.
    EXPECT_EQ(t.doubleValue(), 1.0);
    EXPECT_EQ(t.intValue(), 1);
    EXPECT_EQ(V::bool_(false).intValue(), 0);
    EXPECT_EQ(t.boolValue(), true);
    EXPECT_EQ(t.stringValue(), std::nullopt);
    EXPECT_EQ(V::number(1).boolValue(), std::nullopt);
    EXPECT_EQ(V::number(1).stringValue(), std::nullopt);
    EXPECT_EQ(V::string("2").intValue(), std::nullopt);
    EXPECT_EQ(V::string("2").doubleValue(), std::nullopt);
    EXPECT_EQ(V::string("true").boolValue(), std::nullopt);
    EXPECT_EQ(V::null().intValue(), std::nullopt);
    EXPECT_EQ(V::array({}).doubleValue(), std::nullopt);
    EXPECT_TRUE(V::null().isNull());
    EXPECT_FALSE(V::number(0).isNull());
    EXPECT_FALSE(V::string("").isNull());
    EXPECT_EQ(V().kind(), K::null);

    V decoded = V::decode(R"({"a":[1,"2",null]})");
    // The accessors for arrays and objects give a pointer, which is null when the value is of
    // another kind.
    const V::Array* a = decoded["a"]->arrayValue();
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->size(), 3u);
    EXPECT_EQ((*a)[1].intValue(), std::nullopt);
    EXPECT_EQ((*a)[1].stringValue(), "2");
    EXPECT_EQ(decoded.objectValue()->size(), 1u);
    EXPECT_EQ(decoded.arrayValue(), nullptr);
    EXPECT_EQ(V::number(1).objectValue(), nullptr);
}

TEST(AgentJSONValue, MemberSubscriptOnlyOnObjects) {
    V object = V::object({{"a", V::null()}});
    // A null pointer means there is no such member, so a member that is present and holds null has
    // to be told apart through isNull.
    ASSERT_NE(object["a"], nullptr);
    EXPECT_TRUE(object["a"]->isNull());  // present, holding null
    EXPECT_EQ(object["b"], nullptr);
    // On a value that is not an object the subscript finds nothing and does not throw.
    EXPECT_EQ(V::array({V::number(1)})["a"], nullptr);
    EXPECT_EQ(V::string("a")["a"], nullptr);
    EXPECT_EQ(V::null()["a"], nullptr);
}

TEST(AgentJSONValue, IntValueRoundsHalfAwayAndBoundsAtTwoTo63) {
    // 2^63 is exact as a double but one more than the largest int64_t, so the upper bound is
    // excluded while -2^63 is still allowed.
    const double twoTo63 = 9223372036854775808.0;
    struct Case {
        double input;
        std::optional<int64_t> expected;
    };
    // Halves move away from zero: 2.5 gives 3 and -0.5 gives -1. The largest double below 2^63 is
    // 1024 less, hence 9223372036854774784. The next double below -2^63 is out of range, as are
    // NaN and the infinities.
    const Case cases[] = {
        {2.5, 3},
        {-2.5, -3},
        {0.4999, 0},
        {-0.4999, 0},
        {1.5, 2},
        {-0.5, -1},
        {1e300, std::nullopt},
        {-1e300, std::nullopt},
        {inf, std::nullopt},
        {-inf, std::nullopt},
        {nan, std::nullopt},
        {-twoTo63, std::numeric_limits<int64_t>::min()},
        {twoTo63, std::nullopt},
        {std::nextafter(twoTo63, 0.0), 9223372036854774784},
        {std::nextafter(-twoTo63, -inf), std::nullopt},
        {9007199254740993.0, 9007199254740992},
    };
    for (const Case& c : cases) EXPECT_EQ(V::number(c.input).intValue(), c.expected) << c.input;
}

TEST(AgentJSONValue, Equality) {
    // Canonically equivalent strings are equal: precomposed and combining forms, and a singleton.
    EXPECT_EQ(V::string("caf\u00e9"), V::string("cafe\u0301"));
    // The ohm sign and the Greek capital omega are separate code points with the same canonical
    // decomposition.
    EXPECT_EQ(V::string("\u2126"), V::string("\u03a9"));
    EXPECT_EQ(V::string("\u1e69"), V::string("s\u0323\u0307"));
    EXPECT_EQ(V::string("s\u0307\u0323"), V::string("s\u0323\u0307"));  // reordered combining marks
    // Equivalence does not go as far as ignoring accents or letter case.
    EXPECT_NE(V::string("e"), V::string("\u00e9"));
    EXPECT_NE(V::string("ABC"), V::string("abc"));
    EXPECT_NE(V::string("\xff"), V::string("\xfe"));  // stray bytes compare as bytes
    EXPECT_EQ(V::object({{"k", V::string("caf\u00e9")}}), V::object({{"k", V::string("cafe\u0301")}}));

    EXPECT_EQ(V::number(0), V::number(-0.0));
    // NaN differs from itself, and that carries over to an array holding it.
    EXPECT_NE(V::number(nan), V::number(nan));
    EXPECT_NE(V::array({V::number(nan)}), V::array({V::number(nan)}));
    // Values of different kinds are unequal even where an accessor would give the same number for
    // both.
    EXPECT_NE(V::number(1), V::bool_(true));
    EXPECT_NE(V::number(0), V::null());
    EXPECT_NE(V::string(""), V::null());
    EXPECT_EQ(V::null(), V());

    EXPECT_NE(V::array({V::number(1), V::number(2)}), V::array({V::number(2), V::number(1)}));
    EXPECT_NE(V::array({V::number(1)}), V::array({V::number(1), V::null()}));

    // The members are added in opposite orders; neither equality nor the encoded text may depend
    // on that.
    V::Object first, second;
    first.emplace("b", V::number(1));
    first.emplace("a", V::array({V::bool_(true)}));
    second.emplace("a", V::array({V::bool_(true)}));
    second.emplace("b", V::number(1));
    EXPECT_EQ(V::object(first), V::object(second));
    EXPECT_EQ(V::object(first).encodedString(), V::object(second).encodedString());
    EXPECT_NE(V::object({{"a", V::null()}}), V::object({{"b", V::null()}}));
    // A member holding null is not the same as a missing member, so the counts differ and so do
    // the objects.
    EXPECT_NE(V::object({{"a", V::null()}}), V::object({{"a", V::null()}, {"b", V::null()}}));
}

TEST(AgentJSONValue, CopiesAreIndependentValues) {
    V original = V::object({{"list", V::strings({"a", "b"})}});
    V copy = original;
    // Replacing the original must leave the copy with its nested list intact.
    original = V::number(1);
    EXPECT_EQ(copy.encodedString(), R"({"list":["a","b"]})");
}

TEST(AgentJSONValue, JsonMemberForm) {
    V value = V::object({{"i", V::number(7)},
                         {"f", V::number(0.25)},
                         {"s", V::string("x")},
                         {"n", V::null()},
                         {"a", V::array({V::bool_(false)})}});
    nlohmann::json json = value.toJson();
    // A whole number held as a double goes out as a JSON integer, and 0.25 stays a float.
    EXPECT_TRUE(json["i"].is_number_integer());
    EXPECT_TRUE(json["f"].is_number_float());
    EXPECT_EQ(json.dump(), R"({"a":[false],"f":0.25,"i":7,"n":null,"s":"x"})");
    EXPECT_EQ(V::fromJson(json), value);
    // The largest unsigned 64-bit integer is beyond int64_t; its nearest double is 2^64.
    EXPECT_EQ(V::fromJson(nlohmann::json(18446744073709551615ull)).doubleValue(), 18446744073709551616.0);

    // nlohmann has a binary type that JSON text cannot express, so converting it fails.
    nlohmann::json binary = nlohmann::json::binary({1, 2});
    EXPECT_THROW(V::fromJson(binary), AgentJSONError);
    EXPECT_THROW(V::fromJson(nlohmann::json(nan)), AgentJSONError);
    nlohmann::json deep = nlohmann::json::array();
    // Each pass wraps the array so far in a new one, which ends at 1001 levels; the nesting limit
    // thus applies to converted values as well as to decoded text.
    for (int i = 0; i < 1000; ++i) deep = nlohmann::json::array({std::move(deep)});
    EXPECT_THROW(V::fromJson(deep), AgentJSONError);
}

TEST(AgentJSONValue, ErrorDescriptions) {
    AgentJSONError error(AgentJSONError::Kind::dataCorrupted, "unsupported JSON value");
    EXPECT_STREQ(error.what(), "unsupported JSON value");
    // describe puts the name of the kind around the quoted message, while what returns the message
    // alone.
    EXPECT_EQ(error.describe(), "dataCorrupted(\"unsupported JSON value\")");
}

}  // namespace
}  // namespace qarn
