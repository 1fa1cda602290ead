/*
 * Converts between pointer positions in the plot and curve columns and values. Values grow upwards
 * while y grows downwards, so both directions flip the vertical axis.
 */
#include "model/layers/VelocityPlotGeometry.h"

#include <algorithm>
#include <cmath>

namespace qarn {

namespace {

// NaN gives the low end; everything else is clamped before it becomes an integer.
std::int64_t clampedInteger(double value, std::int64_t lower, std::int64_t upper) {
    if (std::isnan(value)) return lower;
    return static_cast<std::int64_t>(std::clamp(value, static_cast<double>(lower), static_cast<double>(upper)));
}

}  // namespace

std::pair<std::int64_t, std::int64_t> VelocityPlotGeometry::columnValue(Point at, Size size) {
    // The minimum width of 1 keeps the division below valid for an empty plot.
    const double columnWidth = std::max(size.width / 127.0, 1.0);
    const std::int64_t column = clampedInteger(std::floor(at.x / columnWidth), 0, 126);
    // With height 254, y = 54 gives 200 / 254 * 127 = 100. The bottom edge gives 0, which is
    // raised to 1.
    const double value = ((size.height - at.y) / std::max(size.height, 1.0)) * 127.0;
    return {column, clampedInteger(std::round(value), 1, 127)};
}

std::pair<std::int64_t, std::int64_t> VelocityPlotGeometry::columnValue(const Rect& plot, Point at) {
    return columnValue(Point{at.x - plot.minX(), at.y - plot.minY()}, plot.size);
}

VelocityPlotGeometry::Point VelocityPlotGeometry::point(std::int64_t column, std::int64_t value, const Rect& plot) {
    // The added 0.5 centres the point in its column: at width 254, column 0 lies 1 unit from the
    // left edge.
    return Point{plot.minX() + (plot.width() / 127.0) * (static_cast<double>(column) + 0.5),
                 plot.maxY() - (static_cast<double>(value) / 127.0) * plot.height()};
}

}  // namespace qarn
