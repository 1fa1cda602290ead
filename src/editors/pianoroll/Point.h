#pragma once
// A point of the piano roll's drawing space, in points (64-bit floats).

namespace qarn {

struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};

}  // namespace qarn
