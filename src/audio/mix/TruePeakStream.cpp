#include "audio/mix/TruePeakStream.h"

#include <algorithm>
#include <cmath>

#include "audio/mix/TruePeakScanner.h"
#include "audio/mix/TruePeakWalk.h"

namespace qarn {

namespace {

constexpr std::int64_t streamBlock = TruePeakScanner::blockSize;
constexpr std::int64_t streamGuard = TruePeakScanner::guard;

}  // namespace

TruePeakStream::TruePeakStream(float scannedFrom)
    : quietBelow_(scannedFrom / 16.0f), scanner_(TruePeakScanner::create()),
      left_(static_cast<std::size_t>(streamBlock), 0.0f), right_(static_cast<std::size_t>(streamBlock), 0.0f),
      // The first block starts before the signal: its guard reads as silence.
      held_(streamGuard) {}

TruePeakStream::~TruePeakStream() = default;

void TruePeakStream::scanBlock() {
    float loudest = 0.0f;
    for (std::size_t i = 0; i < left_.size(); ++i) {
        // The scanner reads what is not a number as silence.
        const float l = std::fabs(left_[i]), r = std::fabs(right_[i]);
        if (std::isfinite(l)) loudest = std::max(loudest, l);
        if (std::isfinite(r)) loudest = std::max(loudest, r);
    }
    if (loudest >= quietBelow_) {
        scanner_->scan(left_.data());
        scanner_->scan(right_.data());
    }
    next_ += TruePeakWalk::hop;
    // The next block starts one hop on: what it shares with this one moves to the front.
    const std::int64_t kept = std::max<std::int64_t>(held_ - TruePeakWalk::hop, 0);
    std::copy(left_.begin() + (held_ - kept), left_.begin() + held_, left_.begin());
    std::copy(right_.begin() + (held_ - kept), right_.begin() + held_, right_.begin());
    held_ = kept;
}

void TruePeakStream::push(const float* left, const float* right, std::int64_t frames) {
    pushed_ += frames;
    if (!scanner_) return;
    while (frames > 0) {
        const std::int64_t n = std::min(frames, streamBlock - held_);
        std::copy_n(left, n, left_.begin() + held_);
        std::copy_n(right, n, right_.begin() + held_);
        held_ += n;
        left += n;
        right += n;
        frames -= n;
        if (held_ == streamBlock) scanBlock();
    }
}

float TruePeakStream::finish() {
    if (!scanner_) return 0.0f;
    const std::int64_t blocks = TruePeakWalk::blockCount(pushed_);
    while (next_ < blocks * TruePeakWalk::hop) {
        // Past the signal's end every sample reads as silence.
        std::fill(left_.begin() + held_, left_.end(), 0.0f);
        std::fill(right_.begin() + held_, right_.end(), 0.0f);
        held_ = streamBlock;
        scanBlock();
        held_ = std::max<std::int64_t>(held_, 0);
    }
    return scanner_->peak();
}

}  // namespace qarn
