/*
 * Builds the image by walking from pixel to sound: each pixel column is turned into a tick, the
 * tick into seconds through the tempo map, the seconds into one analysis frame, and that frame's
 * levels into colours. The whole bitmap is first filled with the floor colour, so a column that
 * has no matching frame can simply be skipped. No state is kept between calls.
 */
#include "analysis/display/SpectrogramRaster.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "model/document/AppConstants.h"

namespace qarn::SpectrogramRaster {

namespace {

// 17 evenly spaced samples of the inferno colour map.
constexpr std::array<std::array<float, 3>, 17> rampStops{{
    {0.001462f, 0.000466f, 0.013866f},
    {0.042253f, 0.028139f, 0.141141f},
    {0.129285f, 0.047293f, 0.290788f},
    {0.238273f, 0.036621f, 0.396353f},
    {0.341500f, 0.062325f, 0.429425f},
    {0.441207f, 0.099338f, 0.431594f},
    {0.540920f, 0.134729f, 0.415123f},
    {0.640135f, 0.171438f, 0.381065f},
    {0.735683f, 0.215906f, 0.330245f},
    {0.822386f, 0.275197f, 0.266085f},
    {0.894305f, 0.353399f, 0.193584f},
    {0.946965f, 0.449191f, 0.115272f},
    {0.978422f, 0.557937f, 0.034931f},
    {0.987874f, 0.675267f, 0.065257f},
    {0.974638f, 0.797692f, 0.206332f},
    {0.947594f, 0.917399f, 0.410665f},
    {0.988362f, 0.998364f, 0.644924f},
}};

// Rounds rather than truncates: 0.5 gives 127.5 and so 128. Inputs outside 0 to 1 are clamped.
std::uint8_t toByte(float unit) {
    const float scaled = std::round(std::clamp(unit, 0.0f, 1.0f) * 255.0f);
    return std::uint8_t(std::clamp(scaled, 0.0f, 255.0f));
}

}  // namespace

// Places the level on a scale of 0 to 16 and blends the two neighbouring stops. For example, -45
// dB is halfway up the range and gives exactly stop 8, while -22.5 dB gives stop 12.
RGB lutRGBA(float db) {
    float t = 16.0f;
    // A NaN would pass through the clamp and make the conversion to int undefined, so it keeps the
    // preset top value instead.
    if (!std::isnan(db)) t = std::clamp((db - dbFloor) / (dbCeil - dbFloor), 0.0f, 1.0f) * 16.0f;
    const int i = int(t);
    const int lo = std::min(i, 16);
    // At t = 16 both lo and hi are 16, so the lookup stays inside the table and the fraction is 0.
    const int hi = std::min(i, 15) + 1;
    const float f = t - float(lo);
    const auto channel = [&](int c) { return toByte(rampStops[lo][c] + f * (rampStops[hi][c] - rampStops[lo][c])); };
    return {channel(0), channel(1), channel(2)};
}

double columnTick(std::int64_t column, TickRange tickRange, std::int64_t columns) {
    if (columns < 1 || tickRange.lower == tickRange.upper) return 0;
    // With ticks 0 to 1920 over 4 columns, column 0 gives 240 and column 3 gives 1680.
    return tickRange.lower + (tickRange.upper - tickRange.lower) * ((double(column) + 0.5) / double(columns));
}

std::optional<std::int64_t> frameIndex(double atSec, const TimeFrequencyMatrix& matrix) {
    const double hopSec = double(matrix.hop) / matrix.sampleRate;
    // The negated comparisons also reject NaN, which a plain "less than" test would let through.
    if (matrix.frames.empty() || !(atSec >= 0) || atSec > matrix.durationSec || !(hopSec > 0)) return std::nullopt;
    const double index = std::floor(atSec / hopSec);
    const auto last = std::int64_t(matrix.frames.size()) - 1;
    // Times after the last frame's start, up to the duration, hold the last frame. Comparing as
    // doubles first also keeps a huge index out of the integer cast.
    if (!(index < double(last))) return last;
    return std::max<std::int64_t>(std::int64_t(index), 0);
}

SpectrogramBitmap rasterize(const TimeFrequencyMatrix& matrix, const std::vector<TempoSlot>& tempoSlots,
                            TickRange tickRange, std::int64_t columns, bool transparentFloor) {
    SpectrogramBitmap bitmap;
    bitmap.width = std::clamp<std::int64_t>(columns, 1, columnCap);
    // n edges bound n - 1 bands; without edges one row remains, so the bitmap is never empty.
    const std::int64_t bands = std::max<std::int64_t>(std::int64_t(matrix.bandEdges.size()) - 1, 1);
    bitmap.height = bands;
    const RGB floorColour = lutRGBA(dbFloor);
    const std::uint8_t floorAlpha = transparentFloor ? 0 : 255;
    bitmap.pixels.resize(std::size_t(bitmap.width * bitmap.height * 4));
    for (std::size_t p = 0; p < bitmap.pixels.size(); p += 4) {
        bitmap.pixels[p] = floorColour.r;
        bitmap.pixels[p + 1] = floorColour.g;
        bitmap.pixels[p + 2] = floorColour.b;
        bitmap.pixels[p + 3] = floorAlpha;
    }
    if (matrix.frames.empty()) return bitmap;

    // Bands narrower than one bin cannot be resolved: they show the first band that is wide enough.
    const double binHz = matrix.sampleRate / double(matrix.windowSize);
    // If no band reaches one bin, every row shows the top band. With a bin of 11.7 Hz and edges
    // 20, 25, 32 and 45, the widths are 5, 7 and 13, so bands 0 and 1 show band 2.
    std::int64_t firstBand = bands - 1;
    for (std::int64_t k = 0; k + 1 < std::int64_t(matrix.bandEdges.size()); ++k) {
        if (matrix.bandEdges[std::size_t(k + 1)] - matrix.bandEdges[std::size_t(k)] >= binHz) {
            firstBand = k;
            break;
        }
    }
    const double hopSec = double(matrix.hop) / matrix.sampleRate;
    for (std::int64_t x = 0; x < bitmap.width; ++x) {
        // Uses the clamped width, so a request above the cap still covers the whole tick range,
        // with coarser columns.
        const double sec = AppConstants::tickToSec(columnTick(x, tickRange, bitmap.width), tempoSlots, 480);
        if (sec < 0 || sec > matrix.durationSec || !(hopSec > 0)) continue;
        const std::optional<std::int64_t> frame = frameIndex(sec, matrix);
        if (!frame) continue;
        const std::vector<float>& column = matrix.frames[std::size_t(*frame)];
        for (std::int64_t k = 0; k < bands; ++k) {
            const auto index = std::size_t(std::max(k, firstBand));
            const float v = index < column.size() ? column[index] : dbFloor;
            // Leaves the transparent fill in place. Without transparentFloor a NaN level is drawn
            // in the top colour instead.
            if (transparentFloor && (v <= dbFloor || std::isnan(v))) continue;
            const RGB colour = lutRGBA(v);
            // Rows are stored from the top, so band 0 goes to the last row: with 3 bands, width 4
            // and x = 1 its pixel starts at byte 36.
            const std::size_t at = std::size_t(((bands - 1 - k) * bitmap.width + x) * 4);
            bitmap.pixels[at] = colour.r;
            bitmap.pixels[at + 1] = colour.g;
            bitmap.pixels[at + 2] = colour.b;
            bitmap.pixels[at + 3] = 255;
        }
    }
    return bitmap;
}

}  // namespace qarn::SpectrogramRaster
