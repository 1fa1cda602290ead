/*
 * Formats times as SMPTE timecode or as minutes, seconds and milliseconds. Facts about each frame
 * rate come from one table indexed by the enum value. Seconds are first turned into a frame count
 * with the real rate, and that count is then split with the nominal rate. Negative and NaN seconds
 * read as zero.
 */
#include "model/document/SMPTETimecode.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

namespace qarn {

namespace {
struct RateInfo {
    const char* text;
    const char* display;
    int nominal;
    double real;
    bool drop;
};
// Rows must stand in the order of the SMPTEFrameRate enumerators, because info and
// smpteFrameRateFromString convert between index and enum by a plain cast.
constexpr RateInfo rates[] = {
    {"fps24", "24 fps", 24, 24.0, false},
    {"fps25", "25 fps", 25, 25.0, false},
    {"fps2997df", "29.97 DF", 30, 30000.0 / 1001.0, true},
    {"fps2997ndf", "29.97 NDF", 30, 30000.0 / 1001.0, false},
    {"fps30", "30 fps", 30, 30.0, false},
};
const RateInfo& info(SMPTEFrameRate rate) { return rates[static_cast<int>(rate)]; }

// Times beyond what 64-bit counts hold are pinned to the largest count rather than overflowing.
int64_t saturatingFloor(double value) {
    // Written as a negation so that NaN also gives 0.
    if (!(value > 0)) return 0;
    // Half the maximum leaves room for the frame numbers the drop-frame step adds.
    if (value >= 9.2e18) return INT64_MAX / 2;
    return static_cast<int64_t>(std::floor(value));
}
}  // namespace

const char* toString(SMPTEFrameRate rate) { return info(rate).text; }

std::optional<SMPTEFrameRate> smpteFrameRateFromString(std::string_view text) {
    for (int i = 0; i < 5; ++i)
        if (text == rates[i].text) return static_cast<SMPTEFrameRate>(i);
    return std::nullopt;
}

const std::vector<SMPTEFrameRate>& allSMPTEFrameRates() {
    static const std::vector<SMPTEFrameRate> all = {SMPTEFrameRate::fps24, SMPTEFrameRate::fps25,
                                                    SMPTEFrameRate::fps2997df, SMPTEFrameRate::fps2997ndf,
                                                    SMPTEFrameRate::fps30};
    return all;
}

const char* displayName(SMPTEFrameRate rate) { return info(rate).display; }
int nominalFPS(SMPTEFrameRate rate) { return info(rate).nominal; }
double realFPS(SMPTEFrameRate rate) { return info(rate).real; }
bool isDropFrame(SMPTEFrameRate rate) { return info(rate).drop; }

std::string SMPTETimecode::string(double seconds, SMPTEFrameRate rate) {
    double s = seconds > 0 ? seconds : 0;
    // The small addend keeps a product that rounding left just short of a whole frame from being
    // floored to the frame before.
    return string(saturatingFloor(s * realFPS(rate) + 0.000000001), rate);
}

std::string SMPTETimecode::string(int64_t frameCount, SMPTEFrameRate rate) {
    int64_t n = frameCount > 0 ? frameCount : 0;
    const char* separator = ":";
    if (rate == SMPTEFrameRate::fps2997df) {
        // Drop-frame skips the numbers 0 and 1 at the start of each minute except every tenth,
        // leaving 17982 frames in ten minutes. Frame 1799 stays 1799 and reads 00:00:59;29; frame
        // 1800 becomes 1802 and reads 00:01:00;02; frame 17982 becomes 18000 and reads
        // 00:10:00;00. For m below 2 the division truncates to 0, so nothing is added.
        int64_t d = n / 17982, m = n % 17982;
        n = n + 18 * d + 2 * ((m - 2) / 1798);
        separator = ";";
    }
    int64_t fps = nominalFPS(rate);
    int64_t total = n / fps, frames = n % fps;
    char text[64];
    // Hours are not wrapped at 24 and may grow past two digits.
    std::snprintf(text, sizeof text, "%02" PRId64 ":%02" PRId64 ":%02" PRId64 "%s%02" PRId64, total / 3600,
                  (total / 60) % 60, total % 60, separator, frames);
    return text;
}

std::string SecondsLabel::string(double seconds) {
    double s = seconds > 0 ? seconds : 0;
    // Rounding before the split lets the carry reach the minutes: 59.9996 seconds becomes 60000 ms
    // and reads 1:00.000.
    double rounded = std::round(s * 1000);
    int64_t ms = rounded >= 9.2e18 ? INT64_MAX / 2 : static_cast<int64_t>(rounded);
    char text[64];
    if (ms < 3600000)
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 60000, (ms / 1000) % 60,
                      ms % 1000);
    else
        std::snprintf(text, sizeof text, "%" PRId64 ":%02" PRId64 ":%02" PRId64 ".%03" PRId64, ms / 3600000,
                      (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
    return text;
}

}  // namespace qarn
