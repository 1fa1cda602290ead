/*
 * Checks the filter that limits a layer to a range of keys and velocities and shifts its notes,
 * along with its JSON form and its short label. The constructor and the JSON reader both clamp and
 * order the limits, whereas direct assignment to a field does not, so several tests assign odd
 * values to see how the other functions cope. An absent filter and one that passes everything are
 * different values, but normalized turns both into absent.
 */
#include <gtest/gtest.h>

#include "model/layers/LayerFilter.h"
#include "model/layers/LayerFilterSummary.h"
#include "platform/Json.h"

namespace qarn {
namespace {

TEST(LayerFilterTest, InitialiserClampsAndOrders) {
    // The key limits 90 and 30 are swapped, velocities 0 and 200 become 1 and 127, and -60 stops
    // at -48.
    const LayerFilter f(90, 30, 0, 200, -60);
    EXPECT_EQ(f, (LayerFilter{30, 90, 1, 127, -48}));
    EXPECT_EQ(f.keyLow, 30);
    EXPECT_EQ(f.velHigh, 127);
    EXPECT_EQ(f.transpose, -48);
    // The velocity limits clamp to 127 and 1 and are then swapped, so clamping the extremes leaves
    // a valid range.
    EXPECT_EQ(LayerFilter(INT64_MIN, INT64_MAX, INT64_MAX, INT64_MIN, INT64_MAX), (LayerFilter{0, 127, 1, 127, 48}));
    EXPECT_TRUE(LayerFilter().isPassThrough());
    EXPECT_FALSE(LayerFilter(0, 127, 1, 127, 1).isPassThrough());
}

TEST(LayerFilterTest, NormalizedDropsPassThrough) {
    EXPECT_EQ(LayerFilter::normalized(std::nullopt), std::nullopt);
    EXPECT_EQ(LayerFilter::normalized(LayerFilter(0, 127, 1, 127, 0)), std::nullopt);
    LayerFilter wide;
    wide.keyLow = -5;
    wide.keyHigh = 300;
    wide.velLow = 0;
    // After clamping, the limits are 0 to 127 and 1 to 127 with no shift, so nothing is left to
    // filter.
    EXPECT_EQ(LayerFilter::normalized(wide), std::nullopt);
    EXPECT_EQ(LayerFilter::normalized(LayerFilter(0, 127, 1, 127, 1)), LayerFilter(0, 127, 1, 127, 1));
    LayerFilter swapped;
    swapped.keyLow = 80;
    swapped.keyHigh = 20;
    EXPECT_EQ(LayerFilter::normalized(swapped), LayerFilter(20, 80, 1, 127, 0));
}

TEST(LayerFilterTest, LiveNotes) {
    struct Case {
        std::optional<LayerFilter> filter;
        std::uint8_t key;
        std::uint8_t velocity;
        std::optional<std::uint8_t> sounded;
    };
    // The window tests the incoming key before the shift: 72 is inside 48 to 72 and sounds as 84,
    // while 40 is refused even though it would become 52. The shifted key is held between 0 and
    // 127, so 120 + 24 gives 127. Without a filter the key passes whatever its velocity.
    const Case cases[] = {
        {std::nullopt, 61, 0, 61},
        {LayerFilter(0, 127, 1, 127, 0), 61, 0, 61},  // velocity 0 is tested as 1
        {LayerFilter(0, 127, 2, 127, 0), 61, 0, std::nullopt},
        {LayerFilter(0, 127, 2, 127, 0), 61, 1, std::nullopt},
        {LayerFilter(0, 127, 2, 127, 0), 61, 2, 61},
        {LayerFilter(0, 127, 1, 127, 24), 120, 100, 127},
        {LayerFilter(0, 127, 1, 127, -12), 5, 100, 0},
        {LayerFilter(48, 72, 1, 127, 12), 40, 100, std::nullopt},
        {LayerFilter(48, 72, 1, 127, 12), 72, 100, 84},
        {LayerFilter(48, 72, 1, 100, 0), 60, 101, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LayerFilter::liveNoteOn(c.filter, c.key, c.velocity), c.sounded)
            << int(c.key) << " velocity " << int(c.velocity);

    // The release applies the transpose without a window test.
    EXPECT_EQ(LayerFilter::liveNoteOff(LayerFilter(48, 72, 1, 127, 12), 20), 32);
    EXPECT_EQ(LayerFilter::liveNoteOff(std::nullopt, 20), 20);
    // 20 - 48 is -28, held at 0.
    EXPECT_EQ(LayerFilter::liveNoteOff(LayerFilter(0, 127, 1, 127, -48), 20), 0);
    // Fields assigned out of range are used as they stand, without overflow.
    LayerFilter broken;
    broken.transpose = INT64_MAX;
    // Adding 1 to INT64_MAX would overflow a signed integer, which is undefined, so the result has
    // to be capped without forming that sum.
    EXPECT_EQ(LayerFilter::liveNoteOff(broken, 1), 127);
    EXPECT_EQ(LayerFilter::liveNoteOn(broken, 1, 1), 127);
    broken.transpose = INT64_MIN;
    EXPECT_EQ(LayerFilter::liveNoteOff(broken, 127), 0);
}

TEST(LayerFilterTest, JsonForm) {
    auto read = [](std::string_view text) { return LayerFilter::fromJson(json::parse(text)); };
    // Missing and null keys take their defaults; the result is pass-through, not absent.
    EXPECT_EQ(read("{}"), LayerFilter());
    EXPECT_EQ(read(R"({"keyLow":null,"velHigh":null,"other":"ignored"})"), LayerFilter());
    EXPECT_EQ(read(R"({"keyLow":100,"keyHigh":20})"), LayerFilter(20, 100, 1, 127, 0));
    // Values out of range are clamped, and 90.0 is accepted because it is a whole number.
    EXPECT_EQ(read(R"({"keyLow":-4,"keyHigh":400,"velLow":0,"velHigh":90.0,"transpose":-100})"),
              (LayerFilter{0, 127, 1, 90, -48}));
    // A value of another type, or not a whole number, fails the read with the key path.
    EXPECT_THROW(read(R"({"transpose":"12"})"), JsonError);
    EXPECT_THROW(read(R"({"keyLow":4.5})"), JsonError);
    EXPECT_THROW(read(R"({"velLow":true})"), JsonError);
    EXPECT_THROW(read("[1,2]"), JsonError);
    // The error is caught by hand to look at its path, which joins the caller's prefix to the
    // failing key. FAIL covers the case where nothing is thrown.
    try {
        LayerFilter::fromJson(json::parse(R"({"transpose":"12"})"), "layers[2].filter");
        FAIL() << "decoded a text transpose";
    } catch (const JsonError& error) {
        EXPECT_EQ(error.path(), "layers[2].filter.transpose");
    }

    const LayerFilter filter(36, 59, 1, 100, -12);
    EXPECT_EQ(json::write(filter.toJson()), R"({"keyHigh":59,"keyLow":36,"transpose":-12,"velHigh":100,"velLow":1})");
    EXPECT_EQ(LayerFilter::fromJson(filter.toJson()), filter);
    // Even a filter that does nothing writes all its keys, so it does not read back as absent.
    EXPECT_EQ(json::write(LayerFilter().toJson()),
              R"({"keyHigh":127,"keyLow":0,"transpose":0,"velHigh":127,"velLow":1})");
}

TEST(LayerFilterSummaryTest, Labels) {
    struct Case {
        LayerFilter filter;
        const char* label;
    };
    // Parts that filter nothing are left out, and a range of one value shows that value once. The
    // literals are split after an escape where the next character is a hex digit, such as B or 1,
    // because it would otherwise be read as part of the escape.
    const Case cases[] = {
        {LayerFilter(36, 59, 1, 100, -12),
         "C1\xE2\x80\x93"
         "B2 \xC2\xB7 v1\xE2\x80\x93"
         "100 \xC2\xB7 \xE2\x88\x92"
         "12"},
        {LayerFilter(60, 60, 1, 127, 0), "C3"},
        {LayerFilter(0, 127, 64, 64, 0), "v64"},
        {LayerFilter(0, 127, 1, 127, 5), "+5"},
        {LayerFilter(61, 127, 1, 127, 0), "C#3\xE2\x80\x93G8"},
    };
    for (const auto& c : cases) EXPECT_EQ(LayerFilterSummary::text(c.filter, std::nullopt), c.label);

    EXPECT_EQ(LayerFilterSummary::text(std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(LayerFilterSummary::text(LayerFilter(), std::nullopt), std::nullopt);
    // A script text replaces the whole label, and even an empty one wins over having no filter.
    EXPECT_EQ(LayerFilterSummary::text(LayerFilter(36, 59, 1, 100, -12), "Script"), "Script");
    EXPECT_EQ(LayerFilterSummary::text(std::nullopt, ""), "");
    // A filter assigned out of range is normalised first.
    LayerFilter raw;
    raw.keyLow = 200;
    raw.keyHigh = 100;
    // 200 is clamped to 127 and swapped with 100, giving 100 to 127.
    EXPECT_EQ(LayerFilterSummary::text(raw, std::nullopt), "E6\xE2\x80\x93G8");
}

TEST(LayerFilterSummaryTest, KeyNamesAndTransposeText) {
    EXPECT_EQ(LayerFilterSummary::keyName(0), "C-2");
    // Octaves start at -2: 60 / 12 is 5, so the name is C3. Keys outside 0 to 127 are clamped
    // first.
    EXPECT_EQ(LayerFilterSummary::keyName(60), "C3");
    EXPECT_EQ(LayerFilterSummary::keyName(127), "G8");
    EXPECT_EQ(LayerFilterSummary::keyName(-20), "C-2");
    EXPECT_EQ(LayerFilterSummary::keyName(1000), "G8");
    EXPECT_EQ(LayerFilterSummary::keyName(23), "B-1");
    EXPECT_EQ(LayerFilterSummary::transposeText(0), "0");
    EXPECT_EQ(LayerFilterSummary::transposeText(7), "+7");
    EXPECT_EQ(LayerFilterSummary::transposeText(-3),
              "\xE2\x88\x92"
              "3");
    // Unlike key names, the shift is not clamped. The magnitude of INT64_MIN does not fit int64,
    // so plain negation would overflow.
    EXPECT_EQ(LayerFilterSummary::transposeText(INT64_MIN),
              "\xE2\x88\x92"
              "9223372036854775808");
    EXPECT_STREQ(LayerFilterSummary::separator, " \xC2\xB7 ");
}

}  // namespace
}  // namespace qarn
