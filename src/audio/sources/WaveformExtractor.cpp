/*
 * Reduces a sample buffer to short lists of peak values, and RMS if asked, for drawing. The path
 * overload decodes the file and hands the buffer to the buffer overload, which picks one bucket
 * size for the whole buffer and runs the same summarising loop over the first channel and, if
 * present, the second. Because both runs share frame count and step, their lists line up bucket
 * for bucket. The result is a plain value that can then be copied into a clip.
 */
#include "audio/sources/WaveformExtractor.h"

#include <algorithm>
#include <cmath>

#include "foundation/AudioFileFace.h"

namespace qarn::WaveformExtractor {

namespace {

struct ChannelValues {
    std::vector<float>& max;
    std::vector<float>& min;
    std::vector<float>* rms;
};

// `samples` may be shorter than `frames` when a producer broke the equal-planes rule: missing
// samples count as silence, so no read leaves the plane.
void summarise(const std::vector<float>& samples, std::size_t frames, std::size_t step, ChannelValues out) {
    const std::size_t available = std::min(samples.size(), frames);
    for (std::size_t start = 0; start < frames; start += step) {
        const std::size_t end = std::min(start + step, frames);
        float hi = 0, lo = 0;
        double sumSquares = 0;
        for (std::size_t i = start; i < std::min(end, available); ++i) {
            const float x = samples[i];
            if (x > 0) {
                hi = std::max(hi, x);
            } else {
                lo = std::max(lo, -x);
            }
            sumSquares += static_cast<double>(x) * static_cast<double>(x);
        }
        out.max.push_back(hi);
        out.min.push_back(lo);
        // Divides by the bucket's full length, not by the samples found, so missing samples pull
        // the RMS down as silence would. The last bucket uses its own shorter length.
        if (out.rms) out.rms->push_back(static_cast<float>(std::sqrt(sumSquares / static_cast<double>(end - start))));
    }
}

}  // namespace

Peaks peaks(const PCMSampleBuffer& buffer, int buckets, bool includeRMS) {
    Peaks result;
    const std::size_t frames = buffer.frameCount();
    if (buffer.channels.empty() || frames == 0) return result;

    std::size_t step;
    if (buckets < 1) {
        step = frames;
    } else if (static_cast<std::size_t>(buckets) > frames) {
        step = 1;
    } else {
        // Whole-number division rounds the step down, which can yield more buckets than asked:
        // 2000 frames for 800 buckets give step 2 and 1000 buckets.
        step = frames / static_cast<std::size_t>(buckets);
    }
    // Rounded up to count a partial last bucket: 10 frames at step 4 make 3, as many as the loop
    // in `summarise` appends.
    const std::size_t count = (frames + step - 1) / step;

    result.maxL.reserve(count);
    result.minL.reserve(count);
    if (includeRMS) result.rmsL.reserve(count);
    summarise(buffer.channels[0], frames, step, {result.maxL, result.minL, includeRMS ? &result.rmsL : nullptr});

    if (buffer.channels.size() >= 2) {
        result.maxR.reserve(count);
        result.minR.reserve(count);
        if (includeRMS) result.rmsR.reserve(count);
        summarise(buffer.channels[1], frames, step, {result.maxR, result.minR, includeRMS ? &result.rmsR : nullptr});
    }
    return result;
}

std::optional<Peaks> peaks(const std::filesystem::path& url, int buckets, bool includeRMS) {
    std::optional<PCMSampleBuffer> buffer = AudioFileFace::readWholeFile(url);
    if (!buffer || buffer->channels.empty() || buffer->channels.front().empty()) return std::nullopt;
    return peaks(*buffer, buckets, includeRMS);
}

void apply(const Peaks& peaks, AudioClip& clip) {
    clip.waveformMax = peaks.maxL;
    clip.waveformMin = peaks.minL;
    if (peaks.isStereo()) {
        clip.waveformRightMax = peaks.maxR;
        clip.waveformRightMin = peaks.minR;
    }
}

}  // namespace qarn::WaveformExtractor
