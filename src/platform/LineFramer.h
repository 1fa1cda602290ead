#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace qarn {

// Cuts a byte stream into lines ending in a line feed, for line-delimited protocols read from an
// untrusted peer. A line longer than the limit is refused, and so is a stretch without a line
// feed that has already grown past it, so the buffer never holds much more than the limit plus
// one read.
class LineFramer {
public:
    enum class Status {
        line,         // `line` holds the next line, without its line feed
        needMore,     // no complete line is buffered
        lineTooLong,  // a complete line is longer than the limit
        overflow,     // more than the limit is buffered without a line feed
    };

    explicit LineFramer(std::size_t maxLineBytes) : maxLineBytes_(maxLineBytes) {}

    void append(std::string_view bytes) { pending_.append(bytes.data(), bytes.size()); }
    Status next(std::string& line);

    std::size_t maxLineBytes() const { return maxLineBytes_; }
    std::size_t pendingBytes() const { return pending_.size() - start_; }

private:
    std::size_t maxLineBytes_;
    std::string pending_;
    std::size_t start_ = 0;    // bytes before this offset were handed out already
    std::size_t scanned_ = 0;  // bytes from start_ known to hold no line feed
};

}  // namespace qarn
