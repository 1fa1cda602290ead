#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "audio/mix/StemExportWriter.h"

namespace qarn {

// Passes on to a stem writer only the frames of each track that fall inside an optional export
// region. Frames are counted per track from its first block, so every track must be fed from
// the same start of the render. Not thread-safe.
class StemExportSession {
public:
    // Frames [lower, upper) of the rendered stream; an inverted range keeps nothing.
    struct FrameRange {
        std::int64_t lower = 0;
        std::int64_t upper = 0;
    };

    StemExportSession(std::shared_ptr<StemExportWriter> writer, std::optional<FrameRange> region);

    void write(const std::string& trackID, const float* left, const float* right, std::size_t frames);
    void close() { writer_->close(); }
    void discardProducts() { writer_->discardProducts(); }

    const std::shared_ptr<StemExportWriter>& writer() const { return writer_; }
    const std::optional<FrameRange>& region() const { return region_; }

private:
    std::shared_ptr<StemExportWriter> writer_;
    std::optional<FrameRange> region_;
    std::map<std::string, std::int64_t> cursors_;
};

}  // namespace qarn
