#pragma once
// A rectangle of the piano roll's drawing space, in points (64-bit floats).
#include <algorithm>

namespace qarn {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    // The same area with a width and height of at least 0 (a drag from bottom right to top left
    // gives a negative size).
    Rect standardized() const {
        Rect r = *this;
        if (r.width < 0) {
            r.x += r.width;
            r.width = -r.width;
        }
        if (r.height < 0) {
            r.y += r.height;
            r.height = -r.height;
        }
        return r;
    }
    double minX() const { return std::min(x, x + width); }
    double maxX() const { return std::max(x, x + width); }
    double minY() const { return std::min(y, y + height); }
    double maxY() const { return std::max(y, y + height); }

    // Whether the two areas overlap. Rectangles that only share an edge do not.
    bool intersects(const Rect& other) const {
        return minX() < other.maxX() && other.minX() < maxX() && minY() < other.maxY() && other.minY() < maxY();
    }

    bool operator==(const Rect&) const = default;
};

}  // namespace qarn
