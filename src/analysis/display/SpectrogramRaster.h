#pragma once
// Draws a time-frequency matrix as RGBA pixels aligned with the timeline: one column per point of
// a tick range (through the tempo map), one row per band with the lowest at the bottom, each
// level coloured through a fixed 17-stop ramp. The shell makes its own image from the bytes.
// Pure; any thread.
#include <cstdint>
#include <optional>
#include <vector>

#include "analysis/TimeFrequencyMatrix.h"
#include "model/document/TempoSlot.h"

namespace qarn {

struct SpectrogramBitmap {
    std::int64_t width = 0;
    std::int64_t height = 0;
    // width × height × 4 bytes, rows from the top, each pixel red, green, blue, alpha.
    std::vector<std::uint8_t> pixels;
    bool operator==(const SpectrogramBitmap&) const = default;
};

namespace SpectrogramRaster {

inline constexpr std::int64_t columnCap = 8192;
inline constexpr float dbFloor = -90.0f;
inline constexpr float dbCeil = 0.0f;

struct RGB {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;
    bool operator==(const RGB&) const = default;
};

// [lower, upper) in ticks.
struct TickRange {
    double lower = 0;
    double upper = 0;
};

// The ramp's colour of a level: floor and below stop 0, ceiling and above stop 16, linear between
// stops; not a number gives the top.
RGB lutRGBA(float db);
// The tick of column i's centre; 0 for no columns or an empty range.
double columnTick(std::int64_t column, TickRange tickRange, std::int64_t columns);
// The matrix column at a time; nothing outside the matrix.
std::optional<std::int64_t> frameIndex(double atSec, const TimeFrequencyMatrix& matrix);
// `columns` clamped to 1 … columnCap; floor pixels transparent when `transparentFloor`.
SpectrogramBitmap rasterize(const TimeFrequencyMatrix& matrix, const std::vector<TempoSlot>& tempoSlots,
                            TickRange tickRange, std::int64_t columns, bool transparentFloor);

}  // namespace SpectrogramRaster

}  // namespace qarn
