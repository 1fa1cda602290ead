/*
 * Checks how a time-frequency matrix becomes an RGBA bitmap. Each bitmap column takes the tick at
 * its centre, turns it into seconds through the tempo slots and picks the matrix frame at that
 * time; each row shows one band, coloured by its level. Small synthetic matrices with a known
 * level per frame and band make it possible to tell from a pixel which frame and band were read.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/display/SpectrogramRaster.h"

namespace qarn {
namespace {

using SpectrogramRaster::RGB;

struct Pixel {
    std::uint8_t r, g, b, a;
    bool operator==(const Pixel&) const = default;
};

// Pixels are stored row by row from the top, four bytes each with no padding. There is no bounds
// check, so x and y must lie inside the bitmap.
Pixel pixelAt(const SpectrogramBitmap& bitmap, std::int64_t x, std::int64_t y) {
    const auto at = std::size_t((y * bitmap.width + x) * 4);
    return {bitmap.pixels[at], bitmap.pixels[at + 1], bitmap.pixels[at + 2], bitmap.pixels[at + 3]};
}

Pixel opaque(RGB c) { return {c.r, c.g, c.b, 255}; }

// One column per second (hop 1024 at 1024 Hz), two wide bands; column c reads −80 + 10c in the
// low band and −85 + 10c in the high one.
TimeFrequencyMatrix secondsMatrix(int columns) {
    TimeFrequencyMatrix m;
    m.bandEdges = {20, 200, 400};
    m.sampleRate = 1024;
    m.windowSize = 2048;
    m.hop = 1024;
    m.durationSec = columns;
    for (int c = 0; c < columns; ++c) m.frames.push_back({-80.0f + 10.0f * float(c), -85.0f + 10.0f * float(c)});
    return m;
}

// The ramp spans -90 to 0 dB in steps of 5.625 dB: -84.375 is stop 1 and -45 is stop 8. Levels
// outside are clamped to the end colours, and NaN takes the top one.
TEST(SpectrogramRasterTest, ColourRamp) {
    const struct {
        float db;
        RGB expected;
    } cases[] = {
        {-45, {188, 55, 84}}, {10, {252, 255, 164}},   {-120, {0, 0, 4}},      {-90, {0, 0, 4}},
        {0, {252, 255, 164}}, {-84.375f, {11, 7, 36}}, {NAN, {252, 255, 164}},
    };
    for (const auto& c : cases) EXPECT_EQ(SpectrogramRaster::lutRGBA(c.db), c.expected) << c.db;
    // Halfway between stops 8 and 9, interpolated before rounding.
    const RGB half = SpectrogramRaster::lutRGBA(-42.1875f);
    EXPECT_EQ(half, (RGB{199, 63, 76}));
}

TEST(SpectrogramRasterTest, SizesAndEmptyMatrices) {
    const TimeFrequencyMatrix m = secondsMatrix(4);
    // Width is held between 1 and 8192, so zero and negative requests still give one column.
    // Height is the number of bands, one less than the number of edges.
    EXPECT_EQ(SpectrogramRaster::rasterize(m, {}, {0, 960}, 0, false).width, 1);
    EXPECT_EQ(SpectrogramRaster::rasterize(m, {}, {0, 960}, -5, false).width, 1);
    EXPECT_EQ(SpectrogramRaster::rasterize(m, {}, {0, 960}, 10000, false).width, 8192);
    EXPECT_EQ(SpectrogramRaster::rasterize(m, {}, {0, 960}, 3, false).height, 2);
    TimeFrequencyMatrix standard;
    standard.bandEdges = TimeFrequencyMatrixAnalyzer::standardBandEdges();
    EXPECT_EQ(SpectrogramRaster::rasterize(standard, {}, {0, 960}, 3, false).height, 64);

    const SpectrogramBitmap empty = SpectrogramRaster::rasterize(standard, {}, {0, 960}, 5, true);
    ASSERT_EQ(empty.pixels.size(), std::size_t(5 * 64 * 4));
    // With no frames to read, every pixel keeps the floor colour, and the transparent option sets
    // its alpha to 0.
    for (std::int64_t y = 0; y < 64; ++y)
        for (std::int64_t x = 0; x < 5; ++x) ASSERT_EQ(pixelAt(empty, x, y), (Pixel{0, 0, 4, 0}));
    // An empty tick range gives 0, not its start. Otherwise the tick is the column's centre: (1 +
    // 0.5) * 400 / 4 = 150.
    EXPECT_EQ(SpectrogramRaster::columnTick(3, {100, 100}, 8), 0);
    EXPECT_EQ(SpectrogramRaster::columnTick(1, {0, 400}, 4), 150);
    EXPECT_FALSE(SpectrogramRaster::frameIndex(5, secondsMatrix(4)));
    EXPECT_FALSE(SpectrogramRaster::frameIndex(-0.1, secondsMatrix(4)));
    // A time exactly at the end belongs to the last frame, 3; times beyond it or below zero have
    // no frame.
    EXPECT_EQ(SpectrogramRaster::frameIndex(4, secondsMatrix(4)), 3);
}

TEST(SpectrogramRasterTest, ColumnsFollowTheTempoMapAndTheLowestBandIsAtTheBottom) {
    const TimeFrequencyMatrix m = secondsMatrix(8);
    // 120 BPM for the first two seconds (1920 ticks), then 60 BPM: a beat of 480 ticks lasts 1 s.
    const std::vector<TempoSlot> tempi = {TempoSlot(0, 120), TempoSlot(1920, 60)};
    // Column centres at ticks 480, 1440, 2400, 3360, 4320: 0.5 s, 1.5 s, 3 s, 5 s and 7 s.
    const SpectrogramBitmap bitmap = SpectrogramRaster::rasterize(m, tempi, {0, 4800}, 5, false);
    // Frames 2, 4 and 6 are skipped because at 60 BPM a 960 tick column lasts two seconds, against
    // one second at 120 BPM.
    const int frames[] = {0, 1, 3, 5, 7};
    for (std::int64_t x = 0; x < 5; ++x) {
        const float low = -80.0f + 10.0f * float(frames[x]);
        EXPECT_EQ(pixelAt(bitmap, x, 1), opaque(SpectrogramRaster::lutRGBA(low))) << x;
        EXPECT_EQ(pixelAt(bitmap, x, 0), opaque(SpectrogramRaster::lutRGBA(low - 5))) << x;
    }
    // Past the matrix's duration a column stays filled; with a transparent floor, −90 stays clear.
    const SpectrogramBitmap beyond = SpectrogramRaster::rasterize(m, {}, {0, 96000}, 2, true);
    EXPECT_EQ(pixelAt(beyond, 1, 1), (Pixel{0, 0, 4, 0}));
    TimeFrequencyMatrix floor = secondsMatrix(2);
    // The low band sits exactly on the floor and turns clear, while 1 dB above it is already
    // opaque. Without the option the floor is painted with full alpha.
    floor.frames[0] = {-90.0f, -89.0f};
    const SpectrogramBitmap clear = SpectrogramRaster::rasterize(floor, {}, {0, 480}, 1, true);
    EXPECT_EQ(pixelAt(clear, 0, 1), (Pixel{0, 0, 4, 0}));
    EXPECT_EQ(pixelAt(clear, 0, 0).a, 255);
    EXPECT_EQ(pixelAt(SpectrogramRaster::rasterize(floor, {}, {0, 480}, 1, false), 0, 1), (Pixel{0, 0, 4, 255}));
}

TEST(SpectrogramRasterTest, BandsNarrowerThanABinShowTheFirstWideEnoughBand) {
    TimeFrequencyMatrix m;
    m.bandEdges = TimeFrequencyMatrixAnalyzer::standardBandEdges();
    m.sampleRate = 44100;
    m.durationSec = 1;
    std::vector<float> column(64);
    for (int b = 0; b < 64; ++b) column[std::size_t(b)] = -89.0f + float(b);
    // Both frames are equal, so the result does not depend on which one the column picks.
    m.frames = {column, column};
    const SpectrogramBitmap bitmap = SpectrogramRaster::rasterize(m, {}, {0, 480}, 1, false);
    // 21.53 Hz per bin: band 21 (about 215 Hz, 24.5 Hz wide) is the first that wide.
    EXPECT_LT(m.bandEdges[21] - m.bandEdges[20], 44100.0 / 2048);
    EXPECT_GE(m.bandEdges[22] - m.bandEdges[21], 44100.0 / 2048);
    // Band b reads -89 + b, so -68 identifies band 21 as the source for the narrower bands 0 and
    // 10 too. Band 22 is wide enough to show its own -67.
    for (int band : {0, 10, 21})
        EXPECT_EQ(pixelAt(bitmap, 0, 63 - band), opaque(SpectrogramRaster::lutRGBA(-68))) << band;
    EXPECT_EQ(pixelAt(bitmap, 0, 63 - 22), opaque(SpectrogramRaster::lutRGBA(-67)));
}

}  // namespace
}  // namespace qarn
