/*
 * Tests Base64 in its standard and URL-safe forms, in both directions. Known vectors fix the exact
 * text, round trips cover many lengths, and lists of malformed input show what decoding refuses.
 * Standard decoding demands full padding; the URL-safe form writes none and accepts it when it is
 * exact. Refusal is an empty optional, which differs from the empty vector that an empty string
 * decodes to.
 */
#include <gtest/gtest.h>

#include "platform/Base64.h"

namespace qarn {
namespace {

std::vector<uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

TEST(Base64, KnownVectors) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
    };
    for (auto [plain, encoded] : vectors) {
        EXPECT_EQ(Base64::encode(std::string_view(plain)), encoded);
        EXPECT_EQ(Base64::decode(encoded), bytesOf(plain)) << encoded;
    }
    // These 24 bits split into the values 62, 63, 62 and 63, the two alphabet places where the
    // standard and URL-safe forms differ.
    EXPECT_EQ(Base64::encode(std::vector<uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
}

TEST(Base64, EveryByteValueRoundTrips) {
    std::vector<uint8_t> all(256);
    for (int i = 0; i < 256; ++i) all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
    // Lengths run 0, 37, 74 and so on up to 222. As 37 leaves 1 when divided by 3, they go through
    // all three padding situations in turn.
    for (size_t length = 0; length <= all.size(); length += 37) {
        std::vector<uint8_t> part(all.begin(), all.begin() + static_cast<long>(length));
        EXPECT_EQ(Base64::decode(Base64::encode(part)), part) << length;
        EXPECT_EQ(Base64::decodeURLSafe(Base64::encodeURLSafe(part.data(), part.size())), part) << length;
    }
}

TEST(Base64, StrictDecodingRefusesEachFault) {
    struct Case {
        const char* text;
        const char* fault;
    };
    // The unused-bits cases have a valid shape. In "Zh==" the h is 33, or 100001, and one byte
    // uses just its top two bits, so the trailing 0001 must be refused; otherwise several texts
    // would decode to the same bytes.
    const Case cases[] = {
        {"Zm9v!A==", "character outside the alphabet"},
        {"Zm9-", "URL-safe character in standard text"},
        {"Zm9v Zg==", "space"},
        {"Zm9v\nZg==", "line break"},
        {"Zm9vYg==\n", "trailing line break"},
        {"Zm9", "length not a multiple of four"},
        {"Zm9vY", "length not a multiple of four"},
        {"Zg", "padding missing"},
        {"Zg=", "padding short"},
        {"Zg===", "padding too long"},
        {"Z===", "three padding characters"},
        {"====", "padding only"},
        {"=Zg=", "padding first"},
        {"Zg=a", "character after padding"},
        {"Zm=v", "padding inside"},
        {"Zg==Zg==", "padding before more data"},
        {"Zh==", "non-zero unused bits"},
        {"Zm9=", "non-zero unused bits"},
        {"Zm9vYh==", "non-zero unused bits"},
        {"\xC3\xA9\xC3\xA9", "non-ASCII"},
    };
    for (const Case& c : cases) EXPECT_FALSE(Base64::decode(c.text)) << c.text << ": " << c.fault;
    EXPECT_EQ(Base64::decode(""), std::vector<uint8_t>{});
}

TEST(Base64, URLSafeVariant) {
    const std::vector<uint8_t> bytes{0xFB, 0xFF};
    EXPECT_EQ(Base64::encode(bytes), "+/8=");
    // Two bytes fill 16 of 18 bits, giving 62, 63 and 60. The standard text needs one padding
    // character, which this form omits.
    EXPECT_EQ(Base64::encodeURLSafe(bytes.data(), bytes.size()), "-_8");
    EXPECT_EQ(Base64::decodeURLSafe("-_8"), bytes);
    EXPECT_EQ(Base64::decodeURLSafe("-_8="), bytes);
    EXPECT_EQ(Base64::encodeURLSafe("f"), "Zg");
    EXPECT_EQ(Base64::decodeURLSafe("Zg=="), bytesOf("f"));
    // Padding is optional here but not loose: "Zg=" has too little, "-_8==" too much, and "Zm9v="
    // has some where none is due. "-_9" leaves unused bits set, and "+/8=" uses the standard
    // alphabet.
    for (const char* bad : {"+/8=", "-_8==", "-_8A=", "Zg=", "Z", "-_9", "Zm9v=", "=", "-_ 8"})
        EXPECT_FALSE(Base64::decodeURLSafe(bad)) << bad;
}

}  // namespace
}  // namespace qarn
