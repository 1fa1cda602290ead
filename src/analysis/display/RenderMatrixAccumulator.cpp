/*
 * Cuts a stream of blocks of any size into overlapping windows and turns each full window into one
 * column of band values. Appending fills the window buffers; whenever they are full, the column
 * goes to the end of one flat array and the overlap stays for the next window. The snapshot
 * methods read that array and the sample count without changing them, so they can be called
 * between appends.
 */
#include "analysis/display/RenderMatrixAccumulator.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qarn {

namespace TFM = TimeFrequencyMatrixAnalyzer;

RenderMatrixAccumulator::RenderMatrixAccumulator(double sampleRate, std::int64_t capacityFrames)
    : setup_(TFM::FrameSetup::make()), ranges_(TFM::bandRanges(TFM::standardBandEdges(), sampleRate)),
      windowL_(TFM::windowSize, 0.0f), windowR_(TFM::windowSize, 0.0f) {
    if (!setup_) {
        std::fputs("RenderMatrixAccumulator: the transform cannot be planned\n", stderr);
        std::abort();
    }
    // Reserved, not filled: zeroing the whole matrix up front would delay the render's start.
    cells_.reserve(std::size_t(TFM::frameCount(std::max<std::int64_t>(capacityFrames, 0))) * TFM::bandCount);
}

void RenderMatrixAccumulator::append(const float* left, const float* right, std::int64_t frames) noexcept {
    if (frames <= 0 || !left) return;
    if (!stereoDecided_) {
        isStereo_ = right != nullptr;
        stereoDecided_ = true;
    }
    // Counts samples still waiting in an unfinished window too, so a snapshot's duration can reach
    // past its last column.
    sampleCount_ += frames;
    std::int64_t offset = 0;
    while (offset < frames) {
        // Takes no more than the window still lacks, so one block may finish several windows or
        // none.
        const std::int64_t take = std::min(frames - offset, std::int64_t(TFM::windowSize) - filled_);
        std::copy_n(left + offset, take, windowL_.data() + filled_);
        // Missing right samples are written as zeros, because after a column these positions still
        // hold the previous window's samples.
        if (isStereo_) {
            if (right) std::copy_n(right + offset, take, windowR_.data() + filled_);
            else std::fill_n(windowR_.data() + filled_, take, 0.0f);
        }
        filled_ += take;
        offset += take;
        if (filled_ < TFM::windowSize) break;
        float column[TFM::bandCount];
        TFM::frameRowInto(windowL_.data(), isStereo_ ? windowR_.data() : nullptr, *setup_, ranges_, column);
        // Allocates only past the announced length; a render never delivers more than it said.
        cells_.insert(cells_.end(), column, column + TFM::bandCount);
        ++columns_;
        // Keep the second half: it opens the next window.
        std::memmove(windowL_.data(), windowL_.data() + TFM::hop, TFM::hop * sizeof(float));
        if (isStereo_) std::memmove(windowR_.data(), windowR_.data() + TFM::hop, TFM::hop * sizeof(float));
        // The moves above copy `hop` samples while this counts windowSize − hop, so both agree
        // only as long as the hop is half the window.
        filled_ = TFM::windowSize - TFM::hop;
    }
}

TimeFrequencyMatrix RenderMatrixAccumulator::standardMatrix(double sampleRate, double durationSec) {
    TimeFrequencyMatrix matrix;
    matrix.bandEdges = TFM::standardBandEdges();
    matrix.windowSize = TFM::windowSize;
    matrix.hop = TFM::hop;
    matrix.sampleRate = sampleRate;
    matrix.durationSec = durationSec;
    return matrix;
}

TimeFrequencyMatrix RenderMatrixAccumulator::snapshotPrefix(double sampleRate) const {
    TimeFrequencyMatrix matrix = standardMatrix(sampleRate, double(sampleCount_) / sampleRate);
    matrix.frames.reserve(std::size_t(columns_));
    for (std::int64_t c = 0; c < columns_; ++c) {
        const float* column = cells_.data() + std::size_t(c) * TFM::bandCount;
        matrix.frames.emplace_back(column, column + TFM::bandCount);
    }
    return matrix;
}

void RenderMatrixAccumulator::extendSnapshot(TimeFrequencyMatrix& matrix, double sampleRate) const {
    // A matrix without edges counts as not started: it is replaced whole, and the loop below then
    // copies from column 0.
    if (matrix.bandEdges.empty()) matrix = standardMatrix(sampleRate, 0);
    matrix.sampleRate = sampleRate;
    matrix.durationSec = double(sampleCount_) / sampleRate;
    matrix.frames.reserve(std::size_t(columns_));
    // Goes by the number of columns alone: with 10 present and 14 finished, columns 10 to 13 are
    // added. The present ones are not compared, so a matrix from another accumulator would end up
    // mixed.
    for (std::int64_t c = std::int64_t(matrix.frames.size()); c < columns_; ++c) {
        const float* column = cells_.data() + std::size_t(c) * TFM::bandCount;
        matrix.frames.emplace_back(column, column + TFM::bandCount);
    }
}

}  // namespace qarn
