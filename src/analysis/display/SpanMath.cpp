/*
 * Maps changed samples to the matrix columns they affect and analyses chosen columns of a rendered
 * buffer. One function gives the columns, one the samples those columns need, and one cuts the
 * windows out of the buffer and transforms them. All three rest on the same column position and
 * length, so a change to that geometry must reach each of them.
 */
#include "analysis/display/SpanMath.h"

#include <algorithm>
#include <string>

#include "analysis/TimeFrequencyMatrix.h"
#include "audio/mix/MixdownRendererError.h"

namespace qarn::SpanMath {

namespace {

namespace TFM = TimeFrequencyMatrixAnalyzer;

// Integer division rounds toward zero, so an inexact negative quotient is one too high: −3 / 2
// gives −1, and the floor is −2.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) { return -floorDiv(-a, b); }

}  // namespace

std::optional<IndexRange> columnRange(const std::vector<IndexRange>& changedSamples) {
    std::optional<std::int64_t> start;
    std::optional<std::int64_t> end;
    for (const IndexRange& range : changedSamples) {
        // Without this an empty range's position would still widen the span.
        if (range.isEmpty()) continue;
        start = start ? std::min(*start, range.lower) : range.lower;
        end = end ? std::max(*end, range.upper) : range.upper;
    }
    if (!start) return std::nullopt;
    // Column i reaches the change when i·hop + window > start, so the first one is floor((start −
    // window) / hop) + 1. With window 8, hop 4 and samples 10..<11 changed, that is 1, and the
    // upper bound is ceil(11 / 4) = 3: columns 1 and 2.
    const std::int64_t lo = std::max<std::int64_t>(floorDiv(*start - TFM::windowSize, TFM::hop) + 1, 0);
    const std::int64_t up = ceilDiv(*end, TFM::hop);
    return IndexRange{lo, std::max(up, lo + 1)};
}

IndexRange analysisSampleWindow(IndexRange columns) {
    // Needs a non-empty range, since the end is taken from the last column, upper − 1.
    return {columns.lower * TFM::hop, (columns.upper - 1) * TFM::hop + TFM::windowSize};
}

std::vector<std::vector<float>> windowRows(const PCMSampleBuffer& buffer, IndexRange columns, double sampleRate) {
    if (columns.isEmpty()) return {};
    if (buffer.channelCount() < 2) throw MixdownRendererError::renderFailed("span 窗口分析：渲染输出缺声道数据");
    if (columns.lower < 0)
        throw MixdownRendererError::renderFailed("span 窗口越界：列 " + std::to_string(columns.lower) + " 为负");
    const std::int64_t end = (columns.upper - 1) * TFM::hop + TFM::windowSize;
    const auto leftLength = std::int64_t(buffer.channels[0].size());
    const auto rightLength = std::int64_t(buffer.channels[1].size());
    if (leftLength < end)
        throw MixdownRendererError::renderFailed("span 窗口越界：需 " + std::to_string(end) + " 帧，渲染只有 " +
                                                 std::to_string(leftLength) + " 帧");
    if (rightLength < end)
        throw MixdownRendererError::renderFailed("span 窗口右平面越界：需 " + std::to_string(end) + " 帧，右平面只有 " +
                                                 std::to_string(rightLength) + " 帧");
    const std::int64_t start = columns.lower * TFM::hop;
    const std::int64_t span = end - start;
    const auto setup = TFM::FrameSetup::make();
    // A transform that cannot be planned gives no rows rather than an exception.
    if (span < TFM::windowSize || !setup) return {};
    const auto ranges = TFM::bandRanges(TFM::standardBandEdges(), sampleRate);
    std::vector<std::vector<float>> rows;
    // Undoes the sum for `end`: columns 2..<5 with hop 4 and window 8 span samples 8..<24, and (16
    // − 8) / 4 + 1 = 3.
    const std::int64_t count = (span - TFM::windowSize) / TFM::hop + 1;
    rows.reserve(std::size_t(count));
    for (std::int64_t k = 0; k < count; ++k) {
        const std::int64_t at = start + k * TFM::hop;
        rows.push_back(TFM::frameRow(buffer.channels[0].data() + at, buffer.channels[1].data() + at, *setup, ranges));
    }
    rows.resize(std::size_t(std::min<std::int64_t>(count, columns.count())));
    return rows;
}

}  // namespace qarn::SpanMath
