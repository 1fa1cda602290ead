/*
 * Holds planar audio and derives mono and interleaved copies from it. The plane check only
 * reports, through an optional process-wide callback: a buffer with unequal planes is still built.
 * Both conversions therefore take the first plane's length as the frame count and bound their
 * reads by each plane's own size.
 */
#include "foundation/PCMSampleBuffer.h"

#include <algorithm>

namespace qarn {

std::function<void(const std::vector<std::size_t>&)> PCMSampleBuffer::unequalPlaneGuardProbe;

PCMSampleBuffer::PCMSampleBuffer(std::vector<Plane> planes, double sampleRate)
    : channels(std::move(planes)), sampleRate_(sampleRate) {
    // Checks the member, because the parameter `planes` has already been moved from.
    checkPlanes(channels);
}

PCMSampleBuffer::PCMSampleBuffer(int channelCount, std::size_t frameCapacity, double sampleRate)
    : sampleRate_(sampleRate) {
    if (channelCount < 1) return;
    channels.resize(static_cast<std::size_t>(channelCount));
    for (auto& plane : channels) plane.reserve(frameCapacity);
}

void PCMSampleBuffer::checkPlanes(const std::vector<Plane>& planes) {
    if (auto lengths = unequalPlaneLengths(planes); lengths && unequalPlaneGuardProbe) unequalPlaneGuardProbe(*lengths);
}

std::optional<std::vector<std::size_t>> PCMSampleBuffer::unequalPlaneLengths(const std::vector<Plane>& planes) {
    if (planes.empty()) return std::nullopt;
    const std::size_t first = planes.front().size();
    bool equal = std::all_of(planes.begin(), planes.end(), [&](const Plane& p) { return p.size() == first; });
    if (equal) return std::nullopt;
    std::vector<std::size_t> lengths;
    lengths.reserve(planes.size());
    for (const auto& p : planes) lengths.push_back(p.size());
    return lengths;
}

std::vector<float> PCMSampleBuffer::monoMix() const {
    if (channels.empty()) return {};
    if (channels.size() == 1) return channels.front();
    const Plane& left = channels[0];
    const Plane& right = channels[1];
    std::vector<float> out(left.size());
    const std::size_t shared = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < shared; ++i) out[i] = (left[i] + right[i]) * 0.5f;
    // Past the end of a shorter right plane that side counts as silence, so a left 0.8 gives 0.4.
    // A longer right plane is cut at the left one's length.
    for (std::size_t i = shared; i < left.size(); ++i) out[i] = left[i] * 0.5f;
    return out;
}

std::vector<float> PCMSampleBuffer::interleaved() const {
    if (channels.empty()) return {};
    if (channels.size() == 1) return channels.front();
    const std::size_t count = channels.size();
    const std::size_t frames = frameCount();
    std::vector<float> out(count * frames, 0.0f);
    for (std::size_t c = 0; c < count; ++c) {
        const Plane& plane = channels[c];
        const std::size_t n = std::min(frames, plane.size());
        // Sample j of channel c lands at c + j * count: with two channels, frame 3 of channel 1
        // goes to index 7. Slots a short plane does not reach keep their zero.
        float* dst = out.data() + c;
        for (std::size_t j = 0; j < n; ++j) dst[j * count] = plane[j];
    }
    return out;
}

void shiftLeftZeroFill(std::vector<float>& values, std::int64_t n) {
    // The sign is tested first, so the unsigned cast only sees positive values.
    if (n <= 0 || static_cast<std::uint64_t>(n) >= values.size()) return;
    const auto shift = static_cast<std::size_t>(n);
    // A forward move suits this overlap because the destination starts before the source:
    // {1,2,3,4} shifted by 1 becomes {2,3,4,4}, and the fill then clears the last place.
    std::move(values.begin() + static_cast<std::ptrdiff_t>(shift), values.end(), values.begin());
    std::fill(values.end() - static_cast<std::ptrdiff_t>(shift), values.end(), 0.0f);
}

}  // namespace qarn
