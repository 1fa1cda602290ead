/*
 * Fixes the exact output of a 128-bit FNV-1a digest and of the canonical JSON text that can be fed
 * to it. Values go in as bytes with a set width and order, and framed fields also carry their
 * length, so the expected hex strings act as a format contract: any change in layout gives another
 * string. DeterministicJSON sorts keys, which makes equal data give equal bytes and so equal
 * digests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/DeterministicDigest.h"
#include "storage/DeterministicJSON.h"

namespace qarn {
namespace {

// The state before any input, as 32 hex digits, and so also the digest of empty input.
const std::string offsetBasis = "6c62272e07bb014262b821756295c58d";

TEST(DeterministicDigest, StartsAtTheOffsetBasis) {
    DeterministicDigest digest;
    EXPECT_EQ(digest.finalizeHex(), offsetBasis);
    EXPECT_EQ(DeterministicDigest::hex(std::vector<uint8_t>{}), offsetBasis);
    EXPECT_EQ(DeterministicDigest::hex(std::string_view{}), offsetBasis);
    EXPECT_EQ(DeterministicDigest::hexLength, 32);
    digest.feed(nullptr, 0);
    // A null pointer is ignored even with a length of 5, so nothing is read and the state stays as
    // it was.
    digest.feed(static_cast<const void*>(nullptr), 5);
    EXPECT_EQ(digest.finalizeHex(), offsetBasis);
}

TEST(DeterministicDigest, MatchesFnv1a128Vectors) {
    struct Case {
        std::string input;
        std::string expected;
    };
    // The last input is two bytes in UTF-8, which shows that bytes are hashed and not characters.
    // The text and byte overloads must agree on each input.
    for (const Case& c :
         {Case{"a", "d228cb696f1a8caf78912b704e4a8964"}, Case{"foobar", "343e1662793c64bf6f0d3597ba446f18"},
          Case{"é", "088093bf9eab1be95aa0733054c70821"}}) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(DeterministicDigest::hex(c.input), c.expected);
        EXPECT_EQ(DeterministicDigest::hex(std::vector<uint8_t>(c.input.begin(), c.input.end())), c.expected);
    }
}

TEST(DeterministicDigest, FramedFieldsCarryTheirLength) {
    DeterministicDigest abc;
    abc.feedField(std::string_view("abc"));
    EXPECT_EQ(abc.finalizeHex(), "92b9111cc84ff78c17b02657e867adda");
    // Framing adds the length to the input, so the field "abc" differs from the bare text.
    EXPECT_NE(abc.finalizeHex(), DeterministicDigest::hex("abc"));

    DeterministicDigest empty;
    // An empty field still feeds its length and so moves the state, unlike an empty plain feed.
    empty.feedField(std::string_view());
    EXPECT_EQ(empty.finalizeHex(), "66ad387c16757277b806e89d2e80f03d");
    DeterministicDigest emptyBytes;
    emptyBytes.feedField(std::vector<uint8_t>{});
    EXPECT_EQ(emptyBytes, empty);

    // Both feed the letters a, b, c in that order; only the lengths, 2 and 1 against 1 and 2, keep
    // them apart.
    DeterministicDigest ab_c, a_bc;
    ab_c.feedField(std::string_view("ab"));
    ab_c.feedField(std::string_view("c"));
    a_bc.feedField(std::string_view("a"));
    a_bc.feedField(std::string_view("bc"));
    EXPECT_NE(ab_c.finalizeHex(), a_bc.finalizeHex());
}

TEST(DeterministicDigest, TypedValuesGoInLittleEndian) {
    // Feeds one value of each supported kind into a single digest, so a change in the width or
    // byte order of any of them alters the result.
    DeterministicDigest digest;
    digest.feed(static_cast<uint8_t>(7));
    digest.feed(true);
    digest.feed(static_cast<uint32_t>(0x01020304));
    digest.feed(static_cast<int64_t>(-2));
    digest.feed(0.1f);
    digest.feed(-0.0);
    digest.feedField(std::string_view("a/b"));
    digest.feed(std::vector<uint8_t>{0xc3, 0xa9});
    EXPECT_EQ(digest.finalizeHex(), "f829aec18b5d8da37910c2340d8d2f41");

    DeterministicDigest bytes;
    // The bytes of 0x01020304 with the lowest first.
    const uint8_t raw[] = {0x04, 0x03, 0x02, 0x01};
    bytes.feed(raw, sizeof raw);
    DeterministicDigest word;
    word.feed(static_cast<uint32_t>(0x01020304));
    EXPECT_EQ(bytes, word);
}

TEST(DeterministicDigest, EqualAndUnequalFeeds) {
    DeterministicDigest t, one;
    t.feed(true);
    // A bool goes in as one byte, so true matches the number 1.
    one.feed(static_cast<uint8_t>(1));
    EXPECT_EQ(t, one);
    // A word below 0x10000000 keeps its leading zero.
    EXPECT_EQ(t.finalizeHex(), "d228cb690f1a8caf78912b704e4a1344");

    DeterministicDigest f;
    f.feed(false);
    EXPECT_NE(f, t);

    // Zero and negative zero compare equal in C++ but differ in the sign bit. The digest works on
    // the bits, so they count as different.
    DeterministicDigest plus, minus;
    plus.feed(0.0);
    minus.feed(-0.0);
    EXPECT_NE(plus, minus);
    DeterministicDigest fplus, fminus;
    fplus.feed(0.0f);
    fminus.feed(-0.0f);
    EXPECT_NE(fplus, fminus);

    // NaNs go in with their payload.
    DeterministicDigest nanA, nanB;
    nanA.feed(std::numeric_limits<double>::quiet_NaN());
    // Negation flips the sign bit of the NaN, so the two differ in bits although both are NaN.
    nanB.feed(-std::numeric_limits<double>::quiet_NaN());
    EXPECT_NE(nanA, nanB);
}

TEST(DeterministicDigest, FinalizeLeavesTheStateAndCopiesAreIndependent) {
    DeterministicDigest digest;
    digest.feedField(std::string_view("x"));
    const std::string first = digest.finalizeHex();
    // Reading the digest twice gives the same text, so finalizing works on the state without
    // changing it.
    EXPECT_EQ(digest.finalizeHex(), first);
    EXPECT_EQ(first.size(), 32u);
    DeterministicDigest copy = digest;
    copy.feed(static_cast<uint8_t>(0));
    EXPECT_EQ(digest.finalizeHex(), first);
    EXPECT_NE(copy.finalizeHex(), first);
    // Feeding may go on after reading, as if the read never happened.
    DeterministicDigest straight;
    straight.feedField(std::string_view("x"));
    straight.feed(static_cast<uint8_t>(0));
    EXPECT_EQ(straight, copy);
}

// A record with its own toJson, to show that bytes accepts such types. It inserts "b" before "a",
// so sorted output cannot come from insertion order.
struct Pair {
    std::string b, a;
    Json toJson() const {
        Json out = Json::object();
        out["b"] = b;
        out["a"] = a;
        return out;
    }
};

TEST(DeterministicJSON, KeyOrderDoesNotMatter) {
    // The two objects insert their keys in opposite order on both levels. Array elements keep
    // their order, since there it carries meaning.
    Json first = Json::object();
    first["zeta"] = 1;
    first["alpha"] = Json::object({{"y", 2}, {"x", Json::array({3, "q"})}});
    Json second = Json::object();
    second["alpha"] = Json::object({{"x", Json::array({3, "q"})}, {"y", 2}});
    second["zeta"] = 1;
    EXPECT_EQ(DeterministicJSON::bytes(first), DeterministicJSON::bytes(second));
    EXPECT_EQ(DeterministicJSON::bytes(first), R"({"alpha":{"x":[3,"q"],"y":2},"zeta":1})");
    EXPECT_EQ(DeterministicDigest::hex(DeterministicJSON::bytes(first)),
              DeterministicDigest::hex(DeterministicJSON::bytes(second)));
}

TEST(DeterministicJSON, RecordsAreCanonical) {
    // The initialiser fills b first: b is "2" and a is "a/b". The output puts a first and escapes
    // the slash.
    EXPECT_EQ(DeterministicJSON::bytes(Pair{"2", "a/b"}), R"({"a":"a\/b","b":"2"})");
    EXPECT_EQ(DeterministicJSON::bytes(Json(1.5)), "1.5");
    // NaN and infinity have no JSON form and are refused, not written as null.
    EXPECT_THROW(DeterministicJSON::bytes(Json(std::nan(""))), JsonError);
    EXPECT_THROW(DeterministicJSON::bytes(Json(std::numeric_limits<double>::infinity())), JsonError);
}

}  // namespace
}  // namespace qarn
