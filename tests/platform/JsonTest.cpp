/*
 * Pins down how qarn writes, parses and reads JSON, down to exact bytes, error paths and numeric
 * limits. Writer tests compare json::write output with literal text and often feed it back through
 * json::parse, so the two halves check each other. Failing input goes through errorOf, which turns
 * a thrown JsonError into a value whose path and message can be compared. Reader tests start from
 * parsed text: expectRead drives the scalar conversions through four entry points, and readTracks
 * nests readers through callbacks to show how key paths grow. The last tests cover one-key case
 * objects and the text of JsonError itself. The tests share helpers but no mutable state, so they
 * do not depend on running order.
 */
#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/Json.h"
#include "platform/JsonStream.h"

namespace qarn {
namespace {

using json::Style;

// The error a call throws, or a failure when it throws none.
template <class Fn> JsonError errorOf(Fn&& fn) {
    try {
        // The result of fn is dropped. An exception of another type is not caught here and fails
        // the calling test.
        fn();
    } catch (const JsonError& e) {
        return e;
    }
    // ADD_FAILURE does not stop the test, so an empty error is returned to let the caller's checks
    // go on. A caller expecting the path "" would match it, but the test has already been marked
    // as failed.
    ADD_FAILURE() << "no JsonError thrown";
    return JsonError("", "");
}

// In C++20 a u8 literal is made of char8_t, which std::string does not accept, hence the cast to
// the same bytes as char. The length comes from the terminator, so text with an embedded NUL would
// be cut there.
std::string u8(const char8_t* text) { return std::string(reinterpret_cast<const char*>(text)); }

// Comparing bits tells -0.0 from 0.0, which == on doubles treats as equal.
uint64_t bitsOf(double d) { return std::bit_cast<uint64_t>(d); }

// ---------------------------------------------------------------------------------------------
// Writer

TEST(JsonWrite, KeysAreSortedByCodePoint) {
    // UTF-16 order would put U+1F600 before U+FFFF; code point order puts it last.
    Json object = Json::object();
    // The keys go in from highest to lowest code point, the reverse of the expected output, so
    // insertion order cannot make the test pass by accident.
    for (const std::string& key : {u8(u8"😀"), u8(u8"\uFFFF"), u8(u8"中"), u8(u8"é"), std::string("~"), std::string("b"),
                                   std::string("aa"), std::string("a"), std::string("Z"), std::string("")})
        object[key] = 1;
    EXPECT_EQ(json::write(object), u8(u8R"({"":1,"Z":1,"a":1,"aa":1,"b":1,"~":1,"é":1,"中":1,"￿":1,"😀":1})"));
}

// Each text is checked in three ways: written as a value, parsed back from its written form, and
// written as an object key.
TEST(JsonWrite, StringsAreEscapedMinimally) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"a/b", R"("a\/b")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"back\\slash", R"("back\\slash")"},
        {"\n\t\r\b\f", R"("\n\t\r\b\f")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f", "\"\x7f\""},
        {u8(u8"é中😀 ok"), u8(u8"\"é中😀 ok\"")},
        {"", R"("")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::write(Json(c.text)), c.written) << c.text;
        EXPECT_EQ(json::parse(c.written).get<std::string>(), c.text) << c.written;
        // Keys follow the same rules.
        EXPECT_EQ(json::write(Json{{c.text, 0}}), "{" + c.written + ":0}");
    }
}

TEST(JsonWrite, SlashesCanBeWrittenPlain) {
    // A braced list whose items are all pairs starting with a string becomes an object. The inner
    // {1.5, "/"} starts with a number, so it becomes an array.
    const Json value = {{"a/b", "c/d\"e/"}, {"n", {1.5, "/"}}};
    // The default keeps escaping them; the option changes the slashes and nothing else.
    EXPECT_EQ(json::write(value), R"({"a\/b":"c\/d\"e\/","n":[1.5,"\/"]})");
    // Passing the escaped option by hand must give the same text as leaving it out.
    EXPECT_EQ(json::write(value, Style::compact, json::Slashes::escaped), json::write(value));
    EXPECT_EQ(json::write(value, Style::compact, json::Slashes::plain), R"({"a/b":"c/d\"e/","n":[1.5,"/"]})");
    EXPECT_EQ(json::write(value, Style::pretty, json::Slashes::plain),
              "{\n  \"a/b\": \"c/d\\\"e/\",\n  \"n\": [\n    1.5,\n    \"/\"\n  ]\n}");
    // An escaped and a plain slash mean the same character to the parser, so the plain form loses
    // nothing.
    EXPECT_EQ(json::parse(json::write(value, Style::compact, json::Slashes::plain)), value);
    // The slash option must not bypass the check for numbers that JSON cannot express.
    EXPECT_THROW(json::write(Json{{"x/", NAN}}, Style::compact, json::Slashes::plain), JsonError);
}

TEST(JsonWrite, InvalidUtf8FailsWithThePath) {
    // Each entry breaks UTF-8 in its own way. Overlong forms, surrogates and values past U+10FFFF
    // have well-formed lead and continuation bytes, so a check of byte patterns alone would accept
    // them.
    const std::string bad[] = {
        "\xC3",              // truncated
        "ab\x80",            // lone continuation byte
        "\xC0\x80",          // overlong NUL
        "\xE0\x80\xAF",      // overlong slash
        "\xED\xA0\x80",      // surrogate
        "\xF4\x90\x80\x80",  // past U+10FFFF
        "\xF0\x9F\x98",      // truncated emoji
        "\xFF",
    };
    for (const auto& text : bad) {
        // The bad text sits in the second element behind a valid first one, so the path must carry
        // a counted index and not a constant 0.
        Json doc = {{"tracks", Json::array({Json::object(), Json{{"name", text}}})}};
        JsonError e = errorOf([&] { json::write(doc); });
        EXPECT_EQ(e.path(), "tracks[1].name");
        EXPECT_NE(std::string(e.what()).find("UTF-8"), std::string::npos);
        // Keys are validated as well as values. Only the throw is checked here, not the path.
        Json keyed = {{text, 1}};
        EXPECT_THROW(json::write(keyed, Style::pretty), JsonError);
    }
}

// The written form must keep the number's type: 2.0 keeps its fraction because a bare 2 would read
// back as an integer.
TEST(JsonWrite, IntegersAndRealsKeepTheirForms) {
    struct Case {
        Json value;
        std::string written;
    };
    // The table covers both ends of the 64-bit integers, both zeros, and the largest and smallest
    // positive doubles. Exponents carry a sign and at least two digits, as in 1e-07.
    const Case cases[] = {
        {Json(42), "42"},
        {Json(-7), "-7"},
        {Json(0), "0"},
        {Json(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {Json(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {Json(2.0), "2.0"},
        {Json(-6.0), "-6.0"},
        {Json(480.0), "480.0"},
        {Json(0.0), "0.0"},
        {Json(-0.0), "-0.0"},
        {Json(0.1), "0.1"},
        {Json(0.5), "0.5"},
        {Json(-2.25), "-2.25"},
        {Json(1e-7), "1e-07"},
        {Json(1.7976931348623157e308), "1.7976931348623157e+308"},
        {Json(5e-324), "5e-324"},
        {Json(1e21), "1e+21"},
        {Json(true), "true"},
        {Json(nullptr), "null"},
    };
    for (const auto& c : cases) {
        const std::string text = json::write(c.value);
        EXPECT_EQ(text, c.written);
        Json back = json::parse(text);
        // Json(2) and Json(2.0) compare equal in nlohmann, so the type needs a check of its own.
        EXPECT_EQ(back.is_number_float(), c.value.is_number_float()) << text;
        // Reals are compared by bits so that losing the sign of -0.0 would show.
        if (c.value.is_number_float()) EXPECT_EQ(bitsOf(back.get<double>()), bitsOf(c.value.get<double>())) << text;
        else EXPECT_EQ(back, c.value) << text;
    }
}

TEST(JsonWrite, EveryDoubleReadsBackExactly) {
    // A deterministic spread over all exponents, subnormals included.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    int checked = 0;
    for (int i = 0; i < 20000; ++i) {
        // Unsigned arithmetic wraps modulo 2^64, which makes this step well defined and the
        // sequence the same on every run.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        double d = std::bit_cast<double>(state);
        // Infinities and NaNs are the patterns with all 11 exponent bits set, about 1 in 2048, so
        // roughly 10 of the 20000 are skipped here.
        if (!std::isfinite(d)) continue;
        ++checked;
        const std::string text = json::write(Json(d));
        Json back = json::parse(text);
        // ASSERT stops at the first bad value, which keeps a systematic error from printing
        // thousands of failures.
        ASSERT_TRUE(back.is_number_float()) << text;
        ASSERT_EQ(bitsOf(back.get<double>()), bitsOf(d)) << text;
        // Shortest: the text is no longer than the shortest round-trip form (plus ".0" for whole numbers).
        char shortest[32];
        // Without a precision argument, to_chars gives the shortest text that reads back exactly.
        // It adds no terminator, so the length is taken from the returned pointer. A double needs
        // at most 24 characters, as in -2.2250738585072014e-308, so 32 are enough.
        auto r = std::to_chars(shortest, shortest + sizeof shortest, d);
        // For 2.0, to_chars gives "2" with length 1, and the written "2.0" has length 3, which is
        // just within 1 + 2.
        ASSERT_LE(text.size(), static_cast<size_t>(r.ptr - shortest) + 2) << text;
    }
    // Guards the loop itself: if nearly every value were skipped, the checks above would pass
    // without testing much.
    EXPECT_GT(checked, 19000);
}

TEST(JsonWrite, FloatsWriteTheirShortestTextAndReadBack) {
    // Widening 0.1f to double and writing that would give 0.10000000149011612. fromFloat has to
    // yield a value that writes as the float's own short text.
    EXPECT_EQ(json::write(json::fromFloat(0.1f)), "0.1");
    EXPECT_EQ(json::write(json::fromFloat(1.0f / 3.0f)), "0.33333334");
    EXPECT_EQ(json::write(json::fromFloat(2.0f)), "2.0");
    EXPECT_EQ(json::write(json::fromFloat(-0.0f)), "-0.0");
    EXPECT_EQ(json::write(json::fromFloat(std::numeric_limits<float>::max())), "3.4028235e+38");
    EXPECT_EQ(json::write(json::fromFloat(std::numeric_limits<float>::denorm_min())), "1e-45");

    // The nearest double to the shortest text of these rounds to the neighbouring float; they
    // still read back exactly, with one more digit.
    for (uint32_t bits : {0x15ae43fdu, 0x95ae43fdu}) {
        // The two patterns differ only in the sign bit, so they are the same magnitude with
        // opposite signs.
        float f = std::bit_cast<float>(bits);
        const std::string text = json::write(json::fromFloat(f));
        EXPECT_EQ(text, bits == 0x15ae43fdu ? "7.0385307e-26" : "-7.0385307e-26");
        EXPECT_EQ(std::bit_cast<uint32_t>(json::as<float>(json::parse(text), "")), bits) << text;
    }

    uint32_t state = 12345;
    for (int i = 0; i < 20000; ++i) {
        state = state * 1664525u + 1013904223u;
        // Each 32-bit state is taken as a float's bits, which reaches tiny, huge and negative
        // values alike.
        float f = std::bit_cast<float>(state);
        if (!std::isfinite(f)) continue;
        const std::string text = json::write(json::fromFloat(f));
        char expected[32];
        auto r = std::to_chars(expected, expected + sizeof expected, f);
        std::string shortest(expected, r.ptr);
        // to_chars writes whole floats without a point, such as "2", while the writer adds ".0".
        // Text with an exponent, such as "1e+10", already reads as a real and gets nothing added.
        if (shortest.find_first_of(".e") == std::string::npos) shortest += ".0";
        // This demands the exact shortest text, which is stricter than the length bound used for
        // doubles.
        ASSERT_EQ(text, shortest);
        float back = json::as<float>(json::parse(text), "");
        ASSERT_EQ(std::bit_cast<uint32_t>(back), std::bit_cast<uint32_t>(f)) << text;
    }
}

TEST(JsonWrite, NonFiniteNumbersFailWithThePath) {
    const double bad[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
    for (double d : bad) {
        Json doc = {{"tracks", Json::array({Json{{"gain", 1.0}}, Json{{"gain", d}}})}};
        // Both layouts must report the same failure with the same path.
        for (Style style : {Style::compact, Style::pretty}) {
            JsonError e = errorOf([&] { json::write(doc, style); });
            EXPECT_EQ(e.path(), "tracks[1].gain");
            // rfind with start position 0 can match only at the very beginning, so this checks
            // that the message starts with the path.
            EXPECT_EQ(std::string(e.what()).rfind("tracks[1].gain: ", 0), 0u) << e.what();
        }
        // A bad number at the root has no key or index above it, so its path is empty.
        EXPECT_EQ(errorOf([&] { json::write(Json(d)); }).path(), "");
        // The throw may come from fromFloat or from write; this check accepts either.
        EXPECT_THROW(json::write(json::fromFloat(static_cast<float>(d))), JsonError);
    }
}

TEST(JsonWrite, AppendingLeavesTheBufferAloneOnFailure) {
    std::string out = "prefix";
    // This overload appends to the string it is given and keeps what was there.
    json::write(Json{{"a", 1}}, out);
    EXPECT_EQ(out, R"(prefix{"a":1})");
    // The array starts with a valid 1, so a writer that appended as it went could leave "[1,"
    // behind. The next check requires the buffer to be exactly as it was before the call.
    EXPECT_THROW(json::write(Json::array({1, std::nan("")}), out), JsonError);
    EXPECT_EQ(out, R"(prefix{"a":1})");
}

TEST(JsonWrite, CompactAndPrettyLayouts) {
    // The keys are listed out of order on purpose; both layouts must print flags, name, tempo,
    // tracks. The empty array and the empty object check that pretty style keeps them on one line.
    Json doc = {
        {"name", "Song/1"},
        {"tempo", 120.0},
        {"tracks", Json::array({Json{{"id", 1}, {"notes", Json::array()}}, Json{{"id", 2}, {"tags", Json::object()}}})},
        {"flags", Json::array({true, nullptr})},
    };
    EXPECT_EQ(
        json::write(doc),
        R"({"flags":[true,null],"name":"Song\/1","tempo":120.0,"tracks":[{"id":1,"notes":[]},{"id":2,"tags":{}}]})");
    EXPECT_EQ(json::write(doc, Style::pretty),
              "{\n"
              "  \"flags\": [\n"
              "    true,\n"
              "    null\n"
              "  ],\n"
              "  \"name\": \"Song\\/1\",\n"
              "  \"tempo\": 120.0,\n"
              "  \"tracks\": [\n"
              "    {\n"
              "      \"id\": 1,\n"
              "      \"notes\": []\n"
              "    },\n"
              "    {\n"
              "      \"id\": 2,\n"
              "      \"tags\": {}\n"
              "    }\n"
              "  ]\n"
              "}");
    // Empty containers and scalars at the root look the same in both styles, with no line break
    // added.
    EXPECT_EQ(json::write(Json::object(), Style::pretty), "{}");
    EXPECT_EQ(json::write(Json::array(), Style::pretty), "[]");
    EXPECT_EQ(json::write(Json(3), Style::pretty), "3");
    // Both forms read back to the same value.
    EXPECT_EQ(json::parse(json::write(doc, Style::pretty)), doc);
    EXPECT_EQ(json::parse(json::write(doc)), doc);
}

TEST(JsonWrite, ExcessiveNestingFailsCleanly) {
    Json deep = Json::array();
    // Each round wraps the previous value in one more array, giving 5001 levels counting the
    // innermost empty one.
    for (int i = 0; i < 5000; ++i) deep = Json::array({std::move(deep)});
    EXPECT_THROW(json::write(deep), JsonError);
    Json fine = Json::array();
    // This gives 501 levels, which is below the 512 that json::parse accepts by default, so the
    // result can also be read back.
    for (int i = 0; i < 500; ++i) fine = Json::array({std::move(fine)});
    EXPECT_EQ(json::parse(json::write(fine)), fine);
}

TEST(JsonWrite, BinaryValuesHaveNoJsonForm) {
    // nlohmann's binary type exists only in memory and in its binary formats, so the writer has to
    // refuse it rather than invent a text form.
    EXPECT_THROW(json::write(Json{{"data", Json::binary({1, 2, 3})}}), JsonError);
}

// ---------------------------------------------------------------------------------------------
// Parser

TEST(JsonParse, MalformedTextFailsWithJsonError) {
    // The list covers empty input, broken structure, trailing text, malformed numbers, bad bytes
    // and bad escapes. Comments, NaN and single quotes are refused too, since some lenient parsers
    // accept them.
    const std::string bad[] = {
        "",
        "   ",
        "{",
        "[1,]",
        "{\"a\":}",
        "{\"a\" 1}",
        "{a:1}",
        "tru",
        "'a'",
        "NaN",
        "Infinity",
        "01",
        "1.",
        "[1] x",
        "{} {}",
        "[1]]",
        "\"a\nb\"",          // raw control character
        "\"\xC3\"",          // invalid UTF-8 in a string
        "\"\xED\xA0\x80\"",  // encoded surrogate
        "[\xC3\xA9]",        // UTF-8 outside a string
        "\"\\ud800\"",       // lone surrogate escape
        "\"\\x41\"",         // unknown escape
        "[1e400]",           // beyond double
        "-1e400",
        "/* comment */ 1",
    };
    for (const auto& text : bad) {
        JsonError e = errorOf([&] { json::parse(text); });
        // A syntax error belongs to the text and not to a key, so the path stays empty and the
        // message has to say what is wrong.
        EXPECT_EQ(e.path(), "") << text;
        EXPECT_FALSE(e.message().empty()) << text;
    }
    // A number that overflows double is named in the message, so it can be found in the input.
    EXPECT_NE(std::string(errorOf([] { json::parse("[1e400]"); }).what()).find("1e400"), std::string::npos);
}

TEST(JsonParse, WellFormedEdges) {
    EXPECT_EQ(json::parse("  \n{\"a\" : [1, 2.5, \"x\"]}\t\r\n "), (Json{{"a", Json::array({1, 2.5, "x"})}}));
    EXPECT_EQ(json::parse("\"\\u00e9\\ud83d\\ude00\\/\""), Json(u8(u8"é😀/")));
    EXPECT_EQ(json::parse("-0").get<int>(), 0);
    // Too small is not an error: the value underflows to zero, unlike 1e400, which overflows and
    // is refused above.
    EXPECT_EQ(json::parse("1e-400").get<double>(), 0.0);
    // Integers too large for 64 bits become reals rather than failing.
    Json huge = json::parse("123456789012345678901234567890");
    EXPECT_TRUE(huge.is_number_float());
    // The largest uint64_t and the smallest int64_t are the last values on each side that stay
    // integers.
    EXPECT_TRUE(json::parse("18446744073709551615").is_number_unsigned());
    EXPECT_TRUE(json::parse("-9223372036854775808").is_number_integer());
    // A repeated key keeps the last value.
    EXPECT_EQ(json::parse(R"({"a":1,"a":2})")["a"], 2);
}

TEST(JsonParse, NestingIsBounded) {
    // The limit has to act while reading: this text has no closing bracket at all, and the next
    // one is balanced. Both would go 100000 levels deep.
    EXPECT_THROW(json::parse(std::string(100000, '[')), JsonError);
    EXPECT_THROW(json::parse(std::string(100000, '[') + std::string(100000, ']')), JsonError);
    std::string objects;
    for (int i = 0; i < 100000; ++i) objects += "{\"a\":";
    JsonError e = errorOf([&] { json::parse(objects); });
    // The text is also incomplete, so the word "nesting" shows that the depth limit ended the
    // parse and not the missing end.
    EXPECT_NE(std::string(e.what()).find("nesting"), std::string::npos) << e.what();

    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // The default limit is inclusive: 512 levels pass and 513 fail.
    EXPECT_NO_THROW(json::parse(nested(512)));
    EXPECT_THROW(json::parse(nested(513)), JsonError);
    // The second argument replaces the default limit and is inclusive as well.
    EXPECT_NO_THROW(json::parse(nested(3), 3));
    EXPECT_THROW(json::parse(nested(4), 3), JsonError);
    // Depth counts containers only, so a limit of 0 still admits a scalar but not an empty array.
    EXPECT_NO_THROW(json::parse("1", 0));
    EXPECT_THROW(json::parse("[]", 0), JsonError);
}

TEST(JsonParse, ErrorMessagesStayShortAndValidUtf8) {
    // A megabyte of valid text comes before the bad byte, so a message quoting all the input read
    // so far would be huge and would contain invalid UTF-8.
    std::string text = "\"" + std::string(1 << 20, 'a') + "\xFF\"";
    JsonError e = errorOf([&] { json::parse(text); });
    EXPECT_LT(std::string(e.what()).size(), 400u);
    // The writer rejects invalid UTF-8, so writing the message without an error shows that it is
    // valid.
    EXPECT_NO_THROW(json::write(Json(std::string(e.what()))));
}

// ---------------------------------------------------------------------------------------------
// Reader: conversions

// Reads `text` as T through every entry point and checks they agree: the value, or a JsonError
// naming the key.
template <class T> void expectRead(const std::string& text, std::optional<T> expected) {
    // Adds the JSON text to every failure reported below, since all callers share these lines.
    SCOPED_TRACE(text);
    Json doc = {{"v", json::parse(text)}};
    JsonReader reader(doc, "rec");
    if (expected) {
        EXPECT_EQ(reader.require<T>("v"), *expected);
        // T{} is only a fallback for a missing key. The value is present, so it must win here, and
        // in the failing branch a wrong type must throw rather than fall back.
        EXPECT_EQ(reader.get<T>("v", T{}), *expected);
        EXPECT_EQ(reader.optional<T>("v"), expected);
        EXPECT_EQ(json::as<T>(doc["v"], "x"), *expected);
    } else {
        // The reader joins its own path "rec" with the key. json::as has no key to add, so it
        // reports the path it was given unchanged.
        EXPECT_EQ(errorOf([&] { reader.require<T>("v"); }).path(), "rec.v");
        EXPECT_EQ(errorOf([&] { reader.get<T>("v", T{}); }).path(), "rec.v");
        EXPECT_EQ(errorOf([&] { reader.optional<T>("v"); }).path(), "rec.v");
        EXPECT_EQ(errorOf([&] { json::as<T>(doc["v"], "x"); }).path(), "x");
    }
}

TEST(JsonReader, IntegersMustBeExactAndInRange) {
    // An empty optional<int>, meaning that the read must fail with a JsonError.
    const std::optional<int> no;
    expectRead<int>("4", 4);
    // A real is accepted where an integer is wanted if it has no fraction, so 4.0 and 1e2 pass
    // while 4.5 is refused rather than rounded.
    expectRead<int>("4.0", 4);
    expectRead<int>("-0.0", 0);
    expectRead<int>("1e2", 100);
    expectRead<int>("-2147483648", std::numeric_limits<int>::min());
    expectRead<int>("2147483647", std::numeric_limits<int>::max());
    expectRead<int>("4.5", no);
    expectRead<int>("-0.5", no);
    expectRead<int>("2147483648", no);
    expectRead<int>("-2147483649", no);
    // Whole reals go through the same range check as integers; this one is 2^31, one past the
    // largest int.
    expectRead<int>("2147483648.0", no);
    expectRead<int>("1e300", no);
    expectRead<int>("true", no);
    expectRead<int>("\"4\"", no);
    expectRead<int>("[4]", no);
    expectRead<int>("{}", no);

    // Narrow types must be checked against their own range: 300 cast to uint8_t would silently
    // become 44.
    expectRead<uint8_t>("255", 255);
    expectRead<uint8_t>("255.0", 255);
    expectRead<uint8_t>("300", std::nullopt);
    expectRead<uint8_t>("256.0", std::nullopt);
    expectRead<uint8_t>("-1", std::nullopt);
    expectRead<int8_t>("-128", -128);
    expectRead<int8_t>("128", std::nullopt);
    expectRead<int16_t>("-32769", std::nullopt);
    expectRead<uint16_t>("65535", 65535);

    expectRead<unsigned>("4294967295", 4294967295u);
    expectRead<unsigned>("-1", std::nullopt);
    expectRead<unsigned>("-0", 0u);

    expectRead<int64_t>("9223372036854775807", std::numeric_limits<int64_t>::max());
    expectRead<int64_t>("-9223372036854775808", std::numeric_limits<int64_t>::min());
    // This real is exactly -2^63, which a double can hold, so the lowest int64_t is reachable from
    // either form.
    expectRead<int64_t>("-9.223372036854775808e18", std::numeric_limits<int64_t>::min());
    expectRead<int64_t>("9223372036854775808", std::nullopt);
    // This is exactly 2^63, one past the maximum. Converted to double, the int64_t maximum rounds
    // up to that same number, so a plain "<= max" comparison in doubles would wrongly accept it.
    expectRead<int64_t>("9.223372036854775808e18", std::nullopt);
    expectRead<int64_t>("1e19", std::nullopt);
    expectRead<int64_t>("-1e19", std::nullopt);
    expectRead<int64_t>("1e300", std::nullopt);

    expectRead<uint64_t>("18446744073709551615", std::numeric_limits<uint64_t>::max());
    // The exponent makes this a real. It is above the int64_t range but below 2^64, and a double
    // holds 10^19 exactly, so the conversion loses nothing.
    expectRead<uint64_t>("1e19", 10000000000000000000ull);
    // Exactly 2^64, one past the maximum, with the same rounding trap as for int64_t.
    expectRead<uint64_t>("1.8446744073709551616e19", std::nullopt);
    expectRead<uint64_t>("-1", std::nullopt);
    expectRead<uint64_t>("-1.0", std::nullopt);
}

TEST(JsonReader, BooleansAndNumbersNeverMix) {
    expectRead<bool>("true", true);
    expectRead<bool>("false", false);
    expectRead<bool>("1", std::nullopt);
    expectRead<bool>("0", std::nullopt);
    expectRead<bool>("0.0", std::nullopt);
    expectRead<bool>("\"true\"", std::nullopt);
    expectRead<double>("true", std::nullopt);
    expectRead<float>("false", std::nullopt);
    // nlohmann's own get<int> would turn false into 0, so the reader has to refuse booleans
    // itself.
    expectRead<int>("false", std::nullopt);
}

TEST(JsonReader, RealsAcceptAnyNumber) {
    expectRead<double>("1", 1.0);
    expectRead<double>("-3", -3.0);
    expectRead<double>("4.5", 4.5);
    expectRead<double>("1e-7", 1e-7);
    // A double cannot hold 2^64 - 1 and rounds it to 2^64. The expected literal rounds the same
    // way, so reals may lose digits where integers may not.
    expectRead<double>("18446744073709551615", 18446744073709551615.0);
    expectRead<double>("\"1\"", std::nullopt);
    expectRead<double>("[]", std::nullopt);

    expectRead<float>("0.1", 0.1f);
    expectRead<float>("5", 5.0f);
    // Underflow to zero is accepted for floats, while overflow is refused below.
    expectRead<float>("1e-50", 0.0f);
    expectRead<float>("3.4028235e38", std::numeric_limits<float>::max());
    expectRead<float>("-3.4028235e38", -std::numeric_limits<float>::max());
    // Just below the midpoint to the next power of two still rounds to the largest float.
    expectRead<float>("3.4028235677973362e38", std::numeric_limits<float>::max());
    // This lies above the midpoint between the largest float and 2^128, so it would round to
    // infinity and has to fail.
    expectRead<float>("3.4028236e38", std::nullopt);
    expectRead<float>("1e39", std::nullopt);
    expectRead<float>("-1e39", std::nullopt);
    expectRead<float>("1e300", std::nullopt);
}

TEST(JsonReader, TextsAndAnyValue) {
    expectRead<std::string>("\"x\"", std::string("x"));
    expectRead<std::string>("\"\"", std::string());
    expectRead<std::string>("1", std::nullopt);
    expectRead<std::string>("[\"x\"]", std::nullopt);
    // Reading as Json takes the value as it is, whatever its type.
    expectRead<Json>("[1,{\"a\":2}]", json::parse("[1,{\"a\":2}]"));
    expectRead<Json>("false", Json(false));
}

TEST(JsonReader, MissingAndNullTakeTheDefault) {
    Json doc = json::parse(R"({"present": 3, "nothing": null, "empty": [], "extra": {"x": 1}})");
    JsonReader r(doc, "song");
    // An absent key and a key set to null must behave alike, so every check runs for both.
    for (const char* key : {"absent", "nothing"}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(r.has(key));
        EXPECT_EQ(r.find(key), nullptr);
        EXPECT_EQ(r.get<int>(key, 7), 7);
        EXPECT_EQ(r.get(key, "fallback"), "fallback");
        EXPECT_EQ(r.optional<double>(key), std::nullopt);
        EXPECT_TRUE(r.list<int>(key).empty());
        // The result is the default 5 and not the callback's 6, so the callback has no say when
        // the key is missing.
        EXPECT_EQ(r.object(key, 5, [](const JsonReader&) { return 6; }), 5);
        EXPECT_EQ(r.optionalObject(key, [](const JsonReader&) { return 6; }), std::nullopt);
        // std::function gives these lambdas of different types one common type, so a single loop
        // can check them all.
        for (auto fn : std::initializer_list<std::function<void()>>{
                 [&] { r.require<int>(key); },
                 [&] { r.list<int>(key, true); },
                 [&] {
                     r.objects(
                         key, [](const JsonReader&) { return 0; }, true);
                 },
                 [&] { r.object(key, [](const JsonReader&) { return 0; }); },
             }) {
            JsonError e = errorOf(fn);
            EXPECT_EQ(e.path(), std::string("song.") + key);
            EXPECT_EQ(e.message(), "missing key");
        }
    }
    EXPECT_TRUE(r.has("present"));
    EXPECT_EQ(r.get(std::string_view("present"), 0), 3);
    // A present empty list stays empty, and a required one is satisfied by it.
    EXPECT_TRUE(r.list<int>("empty", true).empty());
}

// ---------------------------------------------------------------------------------------------
// Reader: nested records and paths

struct Note {
    // Required by readTracks, so this initial value does not stand in for a missing key.
    int pitch = 0;
    // Optional in the input; readTracks supplies 0 when the key is missing.
    double start = 0;
};

struct Block {
    // The key must be present in the input, but the list may be empty.
    std::vector<Note> notes;
};

struct Track {
    std::string name;
    std::vector<Block> blocks;
};

// Turns a document into tracks through three nested callbacks. Each callback gets a reader that
// already carries its own path, such as tracks[0].blocks[1], so this code does not build paths
// itself.
std::vector<Track> readTracks(const Json& doc) {
    // Without a path argument the root adds no prefix, so error paths begin directly with
    // "tracks".
    JsonReader root(doc);
    return root.objects("tracks", [](const JsonReader& t) {
        Track track;
        track.name = t.get("name", "");
        track.blocks = t.objects("blocks", [](const JsonReader& b) {
            // The true after the inner callback makes "notes" required, while "tracks" and
            // "blocks" are read as optional.
            return Block{b.objects(
                "notes",
                [](const JsonReader& n) {
                    return Note{n.require<int>("pitch"), n.get<double>("start", 0)};
                },
                true)};
        });
        return track;
    });
}

TEST(JsonReader, NestedRecordsReadAndIgnoreUnknownKeys) {
    // The keys "future" and "extra" are not read by readTracks and must not cause an error. The
    // second track has no name, which is allowed.
    Json doc = json::parse(R"({"tracks": [
        {"name": "Bass", "future": {"x": 1}, "blocks": [{"notes": [{"pitch": 40, "start": 1.5, "extra": true}]}]},
        {"blocks": [{"notes": []}]}
    ]})");
    auto tracks = readTracks(doc);
    ASSERT_EQ(tracks.size(), 2u);
    EXPECT_EQ(tracks[0].name, "Bass");
    ASSERT_EQ(tracks[0].blocks.size(), 1u);
    ASSERT_EQ(tracks[0].blocks[0].notes.size(), 1u);
    EXPECT_EQ(tracks[0].blocks[0].notes[0].pitch, 40);
    EXPECT_EQ(tracks[0].blocks[0].notes[0].start, 1.5);
    EXPECT_TRUE(tracks[1].blocks[0].notes.empty());
}

TEST(JsonReader, ErrorsNameTheFullKeyPath) {
    struct Case {
        const char* doc;
        const char* path;
        const char* what;
    };
    // The three empty tracks in the first entry must read without error, since the failure is
    // expected at index 3. The later entries move the fault up one level at a time, to the root
    // itself.
    const Case cases[] = {
        {R"({"tracks": [{}, {}, {}, {"blocks": [{"notes": [{"pitch": true}]}]}]})",
         "tracks[3].blocks[0].notes[0].pitch", "tracks[3].blocks[0].notes[0].pitch: expected an integer, got true"},
        {R"({"tracks": [{"blocks": [{"notes": [{"pitch": 60}, {"start": 1}]}]}]})",
         "tracks[0].blocks[0].notes[1].pitch", "tracks[0].blocks[0].notes[1].pitch: missing key"},
        {R"({"tracks": [{"blocks": [{"notes": [{"pitch": 4.5}]}]}]})", "tracks[0].blocks[0].notes[0].pitch",
         "tracks[0].blocks[0].notes[0].pitch: expected a whole number, got 4.5"},
        {R"({"tracks": [{"blocks": [{}]}]})", "tracks[0].blocks[0].notes", "tracks[0].blocks[0].notes: missing key"},
        {R"({"tracks": [{"blocks": "none"}]})", "tracks[0].blocks", "tracks[0].blocks: expected a list, got a string"},
        {R"({"tracks": [{"name": 3}]})", "tracks[0].name", "tracks[0].name: expected a string, got 3"},
        {R"({"tracks": [3]})", "tracks[0]", "tracks[0]: expected an object, got 3"},
        {R"({"tracks": {}})", "tracks", "tracks: expected a list, got an object"},
        {R"([])", "", "expected an object, got a list"},
    };
    for (const auto& c : cases) {
        JsonError e = errorOf([&] { readTracks(json::parse(c.doc)); });
        EXPECT_EQ(e.path(), c.path) << c.doc;
        // The full text is the path, a colon and the message; for the root, only the message
        // remains.
        EXPECT_STREQ(e.what(), c.what) << c.doc;
    }
}

TEST(JsonReader, ListsOfScalarsAndCustomElements) {
    Json doc = json::parse(R"({"tags": ["a", "b"], "mixed": ["a", 2], "ids": [1, 2.0, 3], "big": [1, 300]})");
    JsonReader r(doc, "clip");
    EXPECT_EQ(r.list<std::string>("tags"), (std::vector<std::string>{"a", "b"}));
    // The 2.0 in the list follows the rule for single integers and reads as 2.
    EXPECT_EQ(r.list<int>("ids"), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(errorOf([&] { r.list<std::string>("mixed"); }).path(), "clip.mixed[1]");
    // The first element fits and 300 does not fit uint8_t, so the error names index 1 and not the
    // list as a whole.
    EXPECT_EQ(errorOf([&] { r.list<uint8_t>("big"); }).path(), "clip.big[1]");
    EXPECT_EQ(errorOf([&] { r.list<int>("tags", true); }).path(), "clip.tags[0]");

    std::vector<std::string> paths;
    // listOf hands over the raw element with its full path, so a custom conversion can name the
    // element in its own errors.
    auto sizes = r.listOf("tags", [&](const Json& item, const std::string& path) {
        paths.push_back(path);
        return item.get<std::string>().size();
    });
    EXPECT_EQ(sizes, (std::vector<size_t>{1, 1}));
    EXPECT_EQ(paths, (std::vector<std::string>{"clip.tags[0]", "clip.tags[1]"}));
}

TEST(JsonReader, NestedObjectsByKey) {
    Json doc = json::parse(R"({"brief": {"mood": "calm"}, "bad": 4})");
    JsonReader r(doc);
    auto mood = [](const JsonReader& b) { return b.get("mood", ""); };
    EXPECT_EQ(r.object("brief", mood), "calm");
    // With a default given, a present object is still read through the callback.
    EXPECT_EQ(r.object("brief", std::string("x"), mood), "calm");
    EXPECT_EQ(r.optionalObject("brief", mood), std::optional<std::string>("calm"));
    // A default or an optional result covers only a missing key. A value of the wrong type fails
    // in all three forms.
    for (auto fn : std::initializer_list<std::function<void()>>{
             [&] { r.object("bad", mood); },
             [&] { r.object("bad", std::string("x"), mood); },
             [&] { r.optionalObject("bad", mood); },
         })
        EXPECT_STREQ(errorOf(fn).what(), "bad: expected an object, got 4");
    // fail lets the caller report its own objection to a key through the same kind of error and
    // path.
    EXPECT_EQ(errorOf([&] { r.fail("brief", "is wrong"); }).path(), "brief");
}

enum class Kind { audio, midi };
// Returns nothing for an unknown name and does not throw; the reader turns that into a JsonError
// with the key's path. The match is exact, so "Audio" would be unknown.
std::optional<Kind> kindFromString(const std::string& text) {
    if (text == "audio") return Kind::audio;
    if (text == "midi") return Kind::midi;
    return std::nullopt;
}

TEST(JsonReader, Enumerations) {
    Json doc = json::parse(R"({"kind": "midi", "unknown": "video", "number": 1, "none": null})");
    JsonReader r(doc, "track");
    // The default differs from the stored value, so this shows that the key was really read.
    EXPECT_EQ(r.enumeration("kind", Kind::audio, kindFromString), Kind::midi);
    EXPECT_EQ(r.enumeration("none", Kind::audio, kindFromString), Kind::audio);
    EXPECT_EQ(r.enumeration("absent", Kind::audio, kindFromString), Kind::audio);
    EXPECT_EQ(r.requireEnum<Kind>("kind", kindFromString), Kind::midi);
    EXPECT_EQ(r.optionalEnum<Kind>("kind", kindFromString), Kind::midi);
    EXPECT_EQ(r.optionalEnum<Kind>("absent", kindFromString), std::nullopt);

    // An unknown name is an error even though a default was given, so a misspelled kind does not
    // silently turn into audio.
    EXPECT_STREQ(errorOf([&] { r.enumeration("unknown", Kind::audio, kindFromString); }).what(),
                 "track.unknown: unknown value \"video\"");
    EXPECT_EQ(errorOf([&] { r.optionalEnum<Kind>("unknown", kindFromString); }).path(), "track.unknown");
    // The value's type is checked before its name, so a number gets the usual message about
    // strings.
    EXPECT_EQ(errorOf([&] { r.requireEnum<Kind>("number", kindFromString); }).message(), "expected a string, got 1");
    EXPECT_EQ(errorOf([&] { r.requireEnum<Kind>("none", kindFromString); }).message(), "missing key");
}

TEST(JsonReader, ConstructingOverANonObjectFails) {
    // Null is refused here as well. Only a null stored under a key counts as missing; a reader
    // needs an actual object.
    for (const char* text : {"[]", "1", "\"a\"", "null", "true"}) {
        JsonError e = errorOf([&] { JsonReader(json::parse(text), "a.b"); });
        EXPECT_EQ(e.path(), "a.b") << text;
    }
}

// ---------------------------------------------------------------------------------------------
// Enumerations with payloads

TEST(JsonCase, CaseObjectsRoundTrip) {
    // A case is an object with a single key: the key is the case name and its value holds the
    // payload.
    Json withPayload = json::caseObject("asset", Json{{"id", "A"}});
    EXPECT_EQ(json::write(withPayload), R"({"asset":{"id":"A"}})");
    // A case without a payload is written with an empty object, which keeps the shape the same for
    // all cases.
    Json bare = json::caseObject("none", nullptr);
    EXPECT_EQ(json::write(bare), R"({"none":{}})");

    Json reread = json::parse(json::write(withPayload));
    // The payload comes back as a pointer, and reread stays alive for as long as it is used.
    auto [name, payload] = json::readCase(reread);
    EXPECT_EQ(name, "asset");
    ASSERT_NE(payload, nullptr);
    EXPECT_EQ(JsonReader(*payload).require<std::string>("id"), "A");
    auto [bareName, barePayload] = json::readCase(bare);
    EXPECT_EQ(bareName, "none");
    // A bare case gives a pointer to an empty object and not a null pointer.
    EXPECT_TRUE(barePayload->empty());
}

TEST(JsonCase, AnyOtherShapeFails) {
    struct Case {
        const char* text;
        const char* path;
    };
    // A fault in the outer shape, such as no key or two keys, is reported at "source". A payload
    // that is not an object is reported at "source.a", and that includes null, even though
    // caseObject accepts nullptr and writes {} for it.
    const Case cases[] = {
        {"{}", "source"},
        {R"({"a": {}, "b": {}})", "source"},
        {R"({"a": 1})", "source.a"},
        {R"({"a": null})", "source.a"},
        {R"({"a": []})", "source.a"},
        {R"({"a": "b"})", "source.a"},
        {"[]", "source"},
        {"\"a\"", "source"},
        {"null", "source"},
    };
    for (const auto& c : cases) {
        Json value = json::parse(c.text);
        EXPECT_EQ(errorOf([&] { json::readCase(value, "source"); }).path(), c.path) << c.text;
    }
    Json unnamed = json::parse(R"({"a": 1})");
    // Without a given path the case name stands alone, with no leading dot.
    EXPECT_EQ(errorOf([&] { json::readCase(unnamed); }).path(), "a");
}

TEST(JsonError, DescribesPathAndMessage) {
    JsonError e("a.b", "missing key");
    EXPECT_STREQ(e.what(), "a.b: missing key");
    // describe shows both parts in quotes with labels, while what() joins them into one sentence.
    EXPECT_EQ(e.describe(), "jsonError(path: \"a.b\", message: \"missing key\")");
    // With an empty path the colon is dropped too, leaving only the message.
    EXPECT_STREQ(JsonError("", "bad").what(), "bad");
}

}  // namespace
}  // namespace qarn
