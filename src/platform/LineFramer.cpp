/*
 * Searches buffered bytes for a line feed and hands out one line per call, keeping offsets into
 * one buffer instead of erasing after every line.
 */
#include "platform/LineFramer.h"

#include <cstring>

namespace qarn {

LineFramer::Status LineFramer::next(std::string& line) {
    const std::size_t available = pending_.size() - start_;
    const char* base = pending_.data() + start_;
    const void* found = scanned_ < available ? std::memchr(base + scanned_, '\n', available - scanned_) : nullptr;
    if (!found) {
        // Counted from start_, so it stays right when the prefix is erased below; the next search
        // covers new bytes only.
        scanned_ = available;
        // Compact only once the handed-out prefix dominates, so each byte moves a bounded number of times.
        if (start_ > 0 && start_ >= pending_.size() / 2) {
            pending_.erase(0, start_);
            start_ = 0;
        }
        return available > maxLineBytes_ ? Status::overflow : Status::needMore;
    }
    const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(found) - base);
    // Nothing is consumed here, so calling again gives the same status.
    if (length > maxLineBytes_) return Status::lineTooLong;
    line.assign(base, length);
    start_ += length + 1;
    scanned_ = 0;
    if (start_ == pending_.size()) {
        pending_.clear();
        start_ = 0;
    }
    return Status::line;
}

}  // namespace qarn
