/*
 * Checks the conversion of frame counts and seconds to SMPTE labels, and of seconds to clock
 * labels. Seconds are first turned into whole frames at the real rate, and the frames are then
 * labelled, so 29.97 labels can drift from clock time. Negative and NaN input gives the zero
 * label.
 */
#include <gtest/gtest.h>

#include "model/document/SMPTETimecode.h"

namespace qarn {
namespace {

// Drop-frame skips labels 00 and 01 at the start of each minute except every tenth, so frame 1800
// reads ;02. Ten minutes hold 18000 - 18 = 17982 frames. Non-drop labels simply count 30 to the
// second: 17982 is 599 * 30 + 12, or 9:59:12.
TEST(SMPTETimecode, FrameCounts) {
    struct Case {
        int64_t frames;
        const char* dropFrame;
        const char* nonDrop;
    };
    const std::vector<Case> cases = {{0, "00:00:00;00", "00:00:00:00"},     {-5, "00:00:00;00", "00:00:00:00"},
                                     {1799, "00:00:59;29", "00:00:59:29"},  {1800, "00:01:00;02", "00:01:00:00"},
                                     {17981, "00:09:59;29", "00:09:59:11"}, {17982, "00:10:00;00", "00:09:59:12"},
                                     {107892, "01:00:00;00", "00:59:56:12"}};
    for (const auto& c : cases) {
        EXPECT_EQ(SMPTETimecode::string(c.frames, SMPTEFrameRate::fps2997df), c.dropFrame);
        EXPECT_EQ(SMPTETimecode::string(c.frames, SMPTEFrameRate::fps2997ndf), c.nonDrop);
    }
}

// The exact rate 30000/1001 matters: 90000 seconds give 2697302 whole frames, two past 25 hours,
// where a rounded 29.97 would give 2697300. Hours do not wrap at 24. The product 4.1 * 30 falls
// just below 123 in floating point, so plain truncation would show frame 02 instead of 03.
TEST(SMPTETimecode, Seconds) {
    using R = SMPTEFrameRate;
    struct Case {
        double seconds;
        R rate;
        const char* text;
    };
    const std::vector<Case> cases = {{1.0, R::fps24, "00:00:01:00"},         {1.0, R::fps2997df, "00:00:00;29"},
                                     {60.0, R::fps2997ndf, "00:00:59:28"},   {3600.0, R::fps2997df, "01:00:00;00"},
                                     {3600.0, R::fps2997ndf, "00:59:56:12"}, {90000.0, R::fps25, "25:00:00:00"},
                                     {90000.0, R::fps2997df, "25:00:00;02"}, {90000.0, R::fps2997ndf, "24:58:30:02"},
                                     {4.1, R::fps30, "00:00:04:03"},         {-1, R::fps30, "00:00:00:00"},
                                     {std::nan(""), R::fps30, "00:00:00:00"}};
    for (const auto& c : cases) EXPECT_EQ(SMPTETimecode::string(c.seconds, c.rate), c.text) << c.seconds;
    EXPECT_FALSE(SMPTETimecode::string(1e300, R::fps30).empty());  // no crash far outside the domain
}

TEST(SMPTETimecode, RatesAndClockLabels) {
    EXPECT_EQ(smpteFrameRateFromString("fps2997df"), SMPTEFrameRate::fps2997df);
    EXPECT_FALSE(smpteFrameRateFromString("FPS30"));
    EXPECT_EQ(allSMPTEFrameRates().size(), 5u);
    EXPECT_STREQ(displayName(SMPTEFrameRate::fps2997ndf), "29.97 NDF");
    struct Case {
        double seconds;
        const char* text;
    };
    // Rounding to milliseconds comes before the split into units, so 59.9996 carries into the
    // minute instead of showing 60.000. The hour field appears only once an hour is reached.
    for (const auto& c : std::vector<Case>{{0, "0:00.000"},
                                           {75.5, "1:15.500"},
                                           {59.9996, "1:00.000"},
                                           {3599.9996, "1:00:00.000"},
                                           {3725.25, "1:02:05.250"},
                                           {-3, "0:00.000"}})
        EXPECT_EQ(SecondsLabel::string(c.seconds), c.text);
}

}  // namespace
}  // namespace qarn
