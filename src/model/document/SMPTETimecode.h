/*
 * Names the supported frame rates and declares the conversions from seconds or frame counts to
 * display text.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// The order is tied to the rate table in the source file, so a new rate needs a row at the same
// position there.
enum class SMPTEFrameRate { fps24, fps25, fps2997df, fps2997ndf, fps30 };

const char* toString(SMPTEFrameRate rate);  // the stored text
std::optional<SMPTEFrameRate> smpteFrameRateFromString(std::string_view text);
const std::vector<SMPTEFrameRate>& allSMPTEFrameRates();
const char* displayName(SMPTEFrameRate rate);
int nominalFPS(SMPTEFrameRate rate);
double realFPS(SMPTEFrameRate rate);
bool isDropFrame(SMPTEFrameRate rate);

namespace SMPTETimecode {
std::string string(double seconds, SMPTEFrameRate rate);
std::string string(int64_t frameCount, SMPTEFrameRate rate);
}  // namespace SMPTETimecode

namespace SecondsLabel {
std::string string(double seconds);
}

}  // namespace qarn
