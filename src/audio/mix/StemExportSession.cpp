/*
 * Clips each block to the export region before it reaches the writer, so a stem's time starts at
 * the region and not at the render's start.
 */
#include "audio/mix/StemExportSession.h"

#include <algorithm>

namespace qarn {

StemExportSession::StemExportSession(std::shared_ptr<StemExportWriter> writer, std::optional<FrameRange> region)
    : writer_(std::move(writer)), region_(region) {}

void StemExportSession::write(const std::string& trackID, const float* left, const float* right, std::size_t frames) {
    if (!region_) {
        writer_->write(trackID, left, right, frames);
        return;
    }
    std::int64_t& cursor = cursors_[trackID];
    const std::int64_t seen = cursor;
    const auto count = static_cast<std::int64_t>(frames);
    cursor += count;
    // Both bounds are relative to this block: with region [100, 200) and 64 frames seen, a block
    // of 64 gives 36 and 64, so 28 frames pass.
    const std::int64_t from = std::max<std::int64_t>(region_->lower - seen, 0);
    const std::int64_t to = std::min<std::int64_t>(count, region_->upper - seen);
    if (to <= from) return;
    const auto offset = static_cast<std::size_t>(from);
    writer_->write(trackID, left ? left + offset : nullptr, right ? right + offset : nullptr,
                   static_cast<std::size_t>(to - from));
}

}  // namespace qarn
