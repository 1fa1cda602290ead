#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace qarn {

// Decoded audio as planar 32-bit float channels with a sample rate. Every producer builds planes
// of equal length; the accessors stay in bounds even when a caller breaks that.
class PCMSampleBuffer {
public:
    using Plane = std::vector<float>;

    PCMSampleBuffer(std::vector<Plane> channels, double sampleRate);
    // `channelCount` empty planes (none when below 1), each with room for `frameCapacity` samples.
    PCMSampleBuffer(int channelCount, std::size_t frameCapacity, double sampleRate);

    std::vector<Plane> channels;

    double sampleRate() const { return sampleRate_; }
    std::size_t channelCount() const { return channels.size(); }
    std::size_t frameCount() const { return channels.empty() ? 0 : channels.front().size(); }
    bool isStereo() const { return channels.size() > 1; }

    // Mean of channels 0 and 1 (a single plane as it is); later channels take no part.
    std::vector<float> monoMix() const;
    // Frame by frame, channel by channel.
    std::vector<float> interleaved() const;

    // Nothing when there is no plane or all planes have the first one's length; otherwise the
    // lengths of all planes in channel order.
    static std::optional<std::vector<std::size_t>> unequalPlaneLengths(const std::vector<Plane>& planes);

    // Called with the plane lengths whenever a buffer is built from planes of unequal length.
    // A plain process-wide variable: set it before buffers are built on other threads.
    static std::function<void(const std::vector<std::size_t>&)> unequalPlaneGuardProbe;

    // Runs the plane check on planes about to form a buffer.
    static void checkPlanes(const std::vector<Plane>& planes);

private:
    double sampleRate_;
};

// Moves every value n places towards the front and zero-fills the tail; n <= 0 or n >= size leave
// the list as it is.
void shiftLeftZeroFill(std::vector<float>& values, std::int64_t n);

}  // namespace qarn
