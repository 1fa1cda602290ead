#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/mix/ExportRegion.h"
#include "foundation/PCMSampleBuffer.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"

namespace qarn {

// A rendered mix and its measurements. `peak`, `rms`, `lufs` and `truePeakDb` describe the
// delivered buffer (after `ceilingGain`); the histogram is measured before the gain.
struct MixdownResult {
    PCMSampleBuffer buffer;  // planar left and right at the request's rate
    double durationSec = 0;
    float peak = 0;  // largest absolute sample, linear
    float rms = 0;
    double lufs = -70;
    double truePeakDb = -70;
    int64_t masterChainLatencySamples = 0;
    float ceilingGain = 1;
    std::vector<float> truePeakHistogram;        // linear, one per chunk of 65536 frames
    std::map<std::string, int64_t> voiceLimits;  // by SFZ track
    // The true-peak walk's linear peak of `buffer` exactly as delivered: set only when no gain
    // changed the samples after the walk, so a later measurement of the whole buffer may take it
    // instead of walking again.
    std::optional<float> finalTruePeak;

    // The frames from floor(startSec·rate) up to ceil(endSec·rate), inside the buffer, with every
    // figure measured again; nothing when that span is empty, the rate is not positive or a bound
    // is not finite.
    std::optional<MixdownResult> slice(double startSec, double endSec) const;
    // floor(startSec·rate) and ceil(endSec·rate), the span `slice` cuts before it is limited to the
    // buffer; nothing when a bound is NaN.
    static std::optional<std::pair<double, double>> frameSpan(double startSec, double endSec, double rate);
    // The region's bars as seconds over the given maps; throws MixdownRendererError(noContent)
    // when no slice results.
    MixdownResult sliced(const ExportRegion& region, const std::vector<TempoSlot>& tempoSlots,
                         const std::vector<TimeSignatureSlot>& timeSignatures) const;
};

}  // namespace qarn
