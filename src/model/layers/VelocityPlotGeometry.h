#pragma once
// Geometry of the velocity-curve plot: 127 columns, value 127 at the minimum-y edge.
#include <cstdint>
#include <utility>

namespace qarn {

class VelocityPlotGeometry {
public:
    struct Point {
        double x = 0;
        double y = 0;
        friend bool operator==(const Point&, const Point&) = default;
    };
    struct Size {
        double width = 0;
        double height = 0;
    };
    // Origin and size; a negative size extends to the left or upwards.
    struct Rect {
        Point origin;
        Size size;
        double minX() const { return size.width < 0 ? origin.x + size.width : origin.x; }
        double minY() const { return size.height < 0 ? origin.y + size.height : origin.y; }
        double maxY() const { return size.height < 0 ? origin.y : origin.y + size.height; }
        double width() const { return size.width < 0 ? -size.width : size.width; }
        double height() const { return size.height < 0 ? -size.height : size.height; }
    };

    // The curve cell (column 0...126, value 1...127) under a point relative to the plot's origin.
    static std::pair<std::int64_t, std::int64_t> columnValue(Point at, Size size);
    // The same for a point in view coordinates and the plot's rectangle.
    static std::pair<std::int64_t, std::int64_t> columnValue(const Rect& plot, Point at);
    // Where a curve cell is drawn: the column's centre, the value's height.
    static Point point(std::int64_t column, std::int64_t value, const Rect& plot);
};

}  // namespace qarn
