/*
 * Checks three percent encoders and their shared decoder. `encodeQuery` leaves query delimiters
 * alone, `encodeFormValue` also escapes those that would break up a parameter list, and
 * `encodeUnreserved` escapes everything but letters, digits and "-._~". The encoder tables also
 * decode each result, so text must survive the round trip.
 */
#include <gtest/gtest.h>

#include "platform/PercentEncoding.h"

namespace qarn {
namespace {

TEST(PercentEncoding, QueryEncodingKeepsTheQueryCharacters) {
    struct Case {
        // `text` is a `std::string` so that one case can hold a NUL byte, given with an explicit
        // length of 3; a C string would end there.
        std::string text, query, formValue;
    };
    // The two encoded columns differ only for "&", "=" and "+".
    const Case cases[] = {
        {"plain-Text_1.2~", "plain-Text_1.2~", "plain-Text_1.2~"},
        {"a b", "a%20b", "a%20b"},
        {"k=v&x=y", "k=v&x=y", "k%3Dv%26x%3Dy"},
        {"1+1", "1+1", "1%2B1"},
        {"!$'()*,;:@/?", "!$'()*,;:@/?", "!$'()*,;:@/?"},
        {"#frag", "%23frag", "%23frag"},
        {"100%", "100%25", "100%25"},
        {"\"<>\\^`{|}[]", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D", "%22%3C%3E%5C%5E%60%7B%7C%7D%5B%5D"},
        {"caf\u00E9 \u4E2D", "caf%C3%A9%20%E4%B8%AD", "caf%C3%A9%20%E4%B8%AD"},
        {std::string("\0\n\x7F", 3), "%00%0A%7F", "%00%0A%7F"},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PercentEncoding::encodeQuery(c.text), c.query) << c.text;
        EXPECT_EQ(PercentEncoding::encodeFormValue(c.text), c.formValue) << c.text;
        EXPECT_EQ(PercentEncoding::decode(c.query), c.text) << c.query;
        EXPECT_EQ(PercentEncoding::decode(c.formValue), c.text) << c.formValue;
    }
}

TEST(PercentEncoding, FormValuesCannotSplitTheParameterList) {
    const std::string value = "a&b=c+d e";
    const std::string query = "q=" + PercentEncoding::encodeFormValue(value) + "&n=1";
    EXPECT_EQ(query, "q=a%26b%3Dc%2Bd%20e&n=1");
    // The first and last "&" being the same one means that the value added no separator of its
    // own.
    EXPECT_EQ(query.find('&'), query.rfind('&'));
}

TEST(PercentEncoding, UnreservedOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"rock & roll", "rock%20%26%20roll"}, {"c++ a=b", "c%2B%2B%20a%3Db"},
        {"AZaz09-._~", "AZaz09-._~"},         {"!$'()*,;:@/?#[]%", "%21%24%27%28%29%2A%2C%3B%3A%40%2F%3F%23%5B%5D%25"},
        {"钢琴", "%E9%92%A2%E7%90%B4"},
    };
    for (const auto& [text, encoded] : cases) {
        EXPECT_EQ(PercentEncoding::encodeUnreserved(text), encoded) << text;
        EXPECT_EQ(PercentEncoding::decode(encoded), text) << encoded;
    }
}

TEST(PercentEncoding, Decoding) {
    struct Case {
        const char* text;
        std::optional<std::string> decoded;
    };
    // Decoding is a single pass: "%2525" gives "%25", not "%". A "+" stays a plus. Escapes need
    // two hex digits, so the sign in "%-1" is refused, and the decoded bytes must form valid
    // UTF-8.
    const Case cases[] = {
        {"%41%42c", "ABc"},
        {"%c3%a9", "\u00E9"},
        {"%C3%A9", "\u00E9"},
        {"a+b", "a+b"},
        {"%2525", "%25"},
        {"\u00E9 raw", "\u00E9 raw"},
        {"%", std::nullopt},
        {"%4", std::nullopt},
        {"ab%", std::nullopt},
        {"%G1", std::nullopt},
        {"%1G", std::nullopt},
        {"%-1", std::nullopt},
        {"%FF", std::nullopt},        // not UTF-8
        {"%C3", std::nullopt},        // truncated sequence
        {"%ED%A0%80", std::nullopt},  // encoded surrogate
    };
    for (const Case& c : cases) EXPECT_EQ(PercentEncoding::decode(c.text), c.decoded) << c.text;
}

}  // namespace
}  // namespace qarn
