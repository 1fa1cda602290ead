#pragma once
// Turns the curve editor's pointer strokes into curve edits. Column c is input velocity c + 1.
#include <cstdint>
#include <vector>

#include "model/layers/VelocityResponse.h"

namespace qarn {

class VelocityCurvePainter {
public:
    // Draws a straight segment into a 127-entry curve (any other length is left alone); columns
    // are clamped to 0...126 and values to 1...127. True when any entry changed.
    static bool apply(std::int64_t fromColumn, std::int64_t fromValue, std::int64_t toColumn, std::int64_t toValue,
                      std::vector<std::uint8_t>& curve);
    // Paints one point into the response's effective curve; the tilt is kept.
    static VelocityResponse paint(const VelocityResponse& response, std::int64_t column, std::int64_t value);
    static VelocityResponse paint(const VelocityResponse& response, std::int64_t fromColumn, std::int64_t fromValue,
                                  std::int64_t toColumn, std::int64_t toValue);
};

}  // namespace qarn
