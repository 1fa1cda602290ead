// The waveform pyramid built from arbitrary bytes read as an audio file through the bounded
// decode: a refusal is the only failure; a pyramid has the file's rate, no more frames than the
// file declares (plus the read's slack), every tier the length its frame count gives, and only
// finite, non-negative values.
#include <cmath>
#include <cstdint>

#include "FuzzSupport.h"
#include "audio/sources/WaveformPyramid.h"
#include "foundation/AudioFileFace.h"

namespace {

void requireValues(const std::vector<float>& values, std::int64_t count, bool present) {
    QARN_FUZZ_REQUIRE(static_cast<std::int64_t>(values.size()) == (present ? count : 0));
    for (float v : values) QARN_FUZZ_REQUIRE(std::isfinite(v) && v >= 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const auto path = qarn::fuzz::scratch() / "pyramid" / "input.wav";
    qarn::fuzz::writeFile(path, qarn::fuzz::text(data, size));

    std::string refusal;
    const auto pyramid = qarn::WaveformPyramidBuilder::build(path, true, &refusal);
    const auto meta = qarn::AudioFileFace::readMetadata(path);
    if (!pyramid) {
        QARN_FUZZ_REQUIRE(!refusal.empty());
    } else {
        QARN_FUZZ_REQUIRE(meta);
        QARN_FUZZ_REQUIRE(pyramid->sampleRate == meta->sampleRate);
        QARN_FUZZ_REQUIRE(pyramid->frameCount >= 1 && pyramid->frameCount <= meta->frameCount + 1024);
        // Bounded: what was decoded fits the waveform bound.
        QARN_FUZZ_REQUIRE(pyramid->frameCount * std::max<std::int64_t>(meta->channelCount, 1) * 4 <=
                          qarn::AudioFileFace::waveformDecodeBytes);
        std::size_t next = 0;
        for (std::size_t i = 0; i < qarn::WaveformPyramid::tierSamplesPerBucket.size(); ++i) {
            const std::int64_t spb = qarn::WaveformPyramid::tierSamplesPerBucket[i];
            const std::int64_t buckets = (pyramid->frameCount + spb - 1) / spb;
            if (buckets > qarn::WaveformPyramid::tierMaxBuckets[i]) continue;
            QARN_FUZZ_REQUIRE(next < pyramid->tiers.size());
            const auto& tier = pyramid->tiers[next++];
            QARN_FUZZ_REQUIRE(tier.samplesPerBucket == spb);
            const bool stereo = meta->channelCount >= 2;
            requireValues(tier.peaks.maxL, buckets, true);
            requireValues(tier.peaks.minL, buckets, true);
            requireValues(tier.peaks.rmsL, buckets, true);
            requireValues(tier.peaks.maxR, buckets, stereo);
            requireValues(tier.peaks.minR, buckets, stereo);
            requireValues(tier.peaks.rmsR, buckets, stereo);
        }
        QARN_FUZZ_REQUIRE(next == pyramid->tiers.size());
    }
    qarn::fuzz::empty(qarn::fuzz::scratch());
    return 0;
}
