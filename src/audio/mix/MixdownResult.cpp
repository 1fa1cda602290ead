/*
 * Cuts a span out of a finished mix and measures the piece as a mix of its own. `sliced` turns a
 * region into seconds and calls `slice`, which takes its frame bounds from `frameSpan`, limits
 * them to the buffer, copies and measures. The source result is left unchanged.
 */
#include "audio/mix/MixdownResult.h"

#include <algorithm>
#include <cmath>

#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/MixdownRendererError.h"

namespace qarn {

std::optional<std::pair<double, double>> MixdownResult::frameSpan(double startSec, double endSec, double rate) {
    // Rounding outwards keeps partly covered frames: at 44100 Hz, 0.10001 s to 0.20001 s gives
    // 4410.441 and 8820.441, so frames 4410 up to 8821, 4411 in all.
    const double firstFrame = std::floor(startSec * rate);
    const double endFrame = std::ceil(endSec * rate);
    if (std::isnan(firstFrame) || std::isnan(endFrame)) return std::nullopt;
    return std::pair{firstFrame, endFrame};
}

std::optional<MixdownResult> MixdownResult::slice(double startSec, double endSec) const {
    const double rate = buffer.sampleRate();
    if (!(rate > 0) || !std::isfinite(rate)) return std::nullopt;
    // Bounds that no frame index can hold have no span to cut.
    const auto span = frameSpan(startSec, endSec, rate);
    if (!span) return std::nullopt;
    const auto frames = static_cast<double>(buffer.frameCount());
    // Limited while still double, because converting a negative or oversized double to `size_t` is
    // undefined. The check below also guarantees a length of at least 1, which the RMS division
    // relies on.
    const double lower = std::max(0.0, span->first);
    const double upper = std::min(frames, span->second);
    if (!(lower < upper)) return std::nullopt;
    const auto from = static_cast<size_t>(lower);
    const auto to = static_cast<size_t>(upper);
    const size_t length = to - from;

    std::vector<PCMSampleBuffer::Plane> planes;
    planes.reserve(buffer.channelCount());
    float peak = 0;
    double sumSquares = 0;
    for (const auto& channel : buffer.channels) {
        // Planes shorter than the first are cut within their own length and padded with silence.
        PCMSampleBuffer::Plane plane(length, 0.0f);
        // With `from` 100 and `to` 200, a plane of 150 samples yields 50 and keeps 50 zeros; one
        // of 80 yields none, and the `min` below stops its iterator at the end.
        const size_t available = channel.size() > from ? std::min(channel.size(), to) - from : 0;
        std::copy_n(channel.begin() + static_cast<std::ptrdiff_t>(std::min(from, channel.size())), available,
                    plane.begin());
        for (float sample : plane) {
            if (!std::isfinite(sample)) continue;  // silence, so no figure turns non-finite
            peak = std::max(peak, std::fabs(sample));
            sumSquares += static_cast<double>(sample) * static_cast<double>(sample);
        }
        planes.push_back(std::move(plane));
    }

    const float* right = planes.size() > 1 ? planes[1].data() : nullptr;
    // Has to run before the planes are moved into the result, since `planes[0]` no longer exists
    // afterwards.
    const auto loudness = LoudnessAnalyzer::analyze(planes[0].data(), right, static_cast<int64_t>(length), rate);

    // Histogram, voice limits and final true peak stay empty: the source's values belong to the
    // whole mix, not to this cut.
    MixdownResult result{PCMSampleBuffer(std::move(planes), rate), 0, 0, 0, -70, -70, 0, 1, {}, {}, std::nullopt};
    result.durationSec = static_cast<double>(length) / rate;
    result.peak = peak;
    result.rms = static_cast<float>(
        std::sqrt(sumSquares / (static_cast<double>(length) * static_cast<double>(result.buffer.channelCount()))));
    result.lufs = loudness.integratedLUFS;
    // Silence takes the -70 floor, as the logarithm of 0 is minus infinity; a peak of 0.5 gives
    // about -6.02.
    result.truePeakDb = loudness.truePeak > 0 ? 20.0 * std::log10(static_cast<double>(loudness.truePeak)) : -70.0;
    result.masterChainLatencySamples = 0;
    result.ceilingGain = 1;
    return result;
}

MixdownResult MixdownResult::sliced(const ExportRegion& region, const std::vector<TempoSlot>& tempoSlots,
                                    const std::vector<TimeSignatureSlot>& timeSignatures) const {
    auto result = slice(region.startSec(tempoSlots, timeSignatures), region.endSec(tempoSlots, timeSignatures));
    if (!result) throw MixdownRendererError::noContent();
    return std::move(*result);
}

}  // namespace qarn
