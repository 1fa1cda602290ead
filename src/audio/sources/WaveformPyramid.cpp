/*
 * Builds peak lists at three resolutions from one walk over the samples and picks the one that
 * suits a zoom. Each group of four samples becomes a finest bucket, which is folded into a running
 * 32-sample bucket, and that in turn into a running 256-sample one, so the coarser levels never
 * read the samples again. The builder first decides which levels the source is short enough for,
 * then walks each of up to two channels and moves the lists into tiers. Lookup relies on the tiers
 * being stored finest first.
 */
#include "audio/sources/WaveformPyramid.h"

#include <algorithm>
#include <cmath>

#include "foundation/AudioFileFace.h"

namespace qarn {

std::int64_t WaveformPyramid::Tier::byteCount() const {
    // Only the stored floats are counted, at 4 bytes each; the vectors' own bookkeeping and spare
    // capacity are left out.
    const std::size_t values = peaks.maxL.size() + peaks.minL.size() + peaks.maxR.size() + peaks.minR.size() +
                               peaks.rmsL.size() + peaks.rmsR.size();
    return 4 * static_cast<std::int64_t>(values);
}

std::int64_t WaveformPyramid::byteCount() const {
    std::int64_t total = 0;
    for (const Tier& each : tiers) total += each.byteCount();
    return total;
}

const WaveformPyramid::Tier* WaveformPyramid::tier(double samplesPerPixel) const {
    // Written as a negated comparison so that NaN is refused along with zero and negative values.
    if (tiers.empty() || !(samplesPerPixel > 0)) return nullptr;
    const Tier* chosen = nullptr;
    for (const Tier& each : tiers) {
        // The last match wins, which is the coarsest only because tiers ascend. The thresholds are
        // 64, 512 and 4096 samples per pixel, so 600 picks the 32-sample tier, and 10 matches none
        // and falls back to the finest tier held.
        if (static_cast<double>(each.samplesPerBucket * minBucketsPerPixel) <= samplesPerPixel) chosen = &each;
    }
    return chosen ? chosen : &tiers.front();
}

const WaveformPyramid::Tier* WaveformPyramid::tierForWholeClipPixels(double width) const {
    // For example, 480000 frames over 1000 pixels are 480 samples per pixel, which is below 512
    // and so takes the 4-sample tier if it was built.
    if (width > 0) return tier(static_cast<double>(frameCount) / width);
    return tiers.empty() ? nullptr : &tiers.front();
}

namespace WaveformPyramidBuilder {

namespace {

// One channel's values of one tier.
struct ChannelTier {
    std::vector<float> pos, neg, rms;
};

// A bucket being filled: peak, depth below zero, sum of squares and sample count.
struct RunningBucket {
    float hi = 0;
    float lo = 0;
    double sum = 0;
    std::int64_t count = 0;

    // Carries the sum of squares and the count rather than a finished RMS, so a coarser bucket's
    // RMS is exact even when the finer ones hold different numbers of samples.
    void fold(const RunningBucket& finer) {
        hi = std::max(hi, finer.hi);
        lo = std::max(lo, finer.lo);
        sum += finer.sum;
        count += finer.count;
    }
};

// Walks one channel once and appends to the lists of all built levels. The running buckets are not
// reset at the end of `run`, so an instance serves a single run.
class ChannelPass {
public:
    ChannelPass(std::array<ChannelTier, 3>& out, const std::array<bool, 3>& built, bool includeRMS)
        : out_(out), built_(built), includeRMS_(includeRMS) {}

    void run(const std::vector<float>& samples, std::int64_t frames) {
        // A plane shorter than the first (a producer that broke the equal-planes rule) reads as silence.
        const auto available = std::min(static_cast<std::int64_t>(samples.size()), frames);
        const float* x = samples.data();
        std::int64_t i = 0;
        // The bulk goes through in whole groups of four, without a check per sample for missing
        // data; the loop below handles the rest and any silent padding.
        for (; i + 4 <= available; i += 4) {
            RunningBucket four;
            for (int k = 0; k < 4; ++k) add(four, x[i + k]);
            closeFour(four);
        }
        RunningBucket four;
        for (; i < frames; ++i) {
            add(four, i < available ? x[i] : 0.0f);
            if (four.count == 4) {
                closeFour(four);
                four = RunningBucket();
            }
        }
        // The partial buckets, finest first, each folded into the next coarser level.
        if (four.count > 0) {
            // With 70 frames, 17 groups of four leave 2 samples. They form the 18th fine bucket,
            // then join the 4 waiting in the 32-sample level to make its third bucket of 6, and
            // all 70 end up in one coarse bucket. Going coarse first would lose these remainders.
            emit(0, four);
            levels_[0].fold(four);
        }
        if (levels_[0].count > 0) {
            emit(1, levels_[0]);
            levels_[1].fold(levels_[0]);
        }
        if (levels_[1].count > 0) emit(2, levels_[1]);
    }

private:
    static void add(RunningBucket& bucket, float sample) {
        // One NaN or infinity would otherwise spoil the sum of squares of its bucket and of every
        // coarser bucket it is folded into.
        const float v = std::isfinite(sample) ? sample : 0.0f;
        // Both start at 0, so a positive sample never lowers `lo` and a negative one never `hi`.
        bucket.hi = std::max(bucket.hi, v);
        bucket.lo = std::max(bucket.lo, -v);
        bucket.sum += static_cast<double>(v) * static_cast<double>(v);
        ++bucket.count;
    }

    void closeFour(const RunningBucket& four) {
        emit(0, four);
        levels_[0].fold(four);
        // Testing for equality works because only full groups of four arrive here, so the count
        // steps through 4, 8 and so on to 32. The next level likewise grows by 32 until it reaches
        // 256.
        if (levels_[0].count == 32) {
            emit(1, levels_[0]);
            levels_[1].fold(levels_[0]);
            levels_[0] = RunningBucket();
            if (levels_[1].count == 256) {
                emit(2, levels_[1]);
                levels_[1] = RunningBucket();
            }
        }
    }

    void emit(std::size_t tier, const RunningBucket& bucket) {
        // A level that is not built is skipped here only; its folding still happens, since the
        // coarser levels are fed through it.
        if (!built_[tier]) return;
        ChannelTier& values = out_[tier];
        values.pos.push_back(bucket.hi);
        values.neg.push_back(bucket.lo);
        if (includeRMS_)
            values.rms.push_back(static_cast<float>(std::sqrt(bucket.sum / static_cast<double>(bucket.count))));
    }

    // Both are references, so the caller's arrays must outlive the pass.
    std::array<ChannelTier, 3>& out_;
    const std::array<bool, 3>& built_;
    bool includeRMS_;
    // The running 32- and 256-sample buckets.
    std::array<RunningBucket, 2> levels_;
};

std::array<ChannelTier, 3> channelTiers(const std::vector<float>& samples, std::int64_t frames,
                                        const std::array<bool, 3>& built, bool includeRMS) {
    std::array<ChannelTier, 3> tiers;
    for (std::size_t i = 0; i < tiers.size(); ++i) {
        if (!built[i]) continue;
        const std::int64_t spb = WaveformPyramid::tierSamplesPerBucket[i];
        const auto n = static_cast<std::size_t>((frames + spb - 1) / spb);
        tiers[i].pos.reserve(n);
        tiers[i].neg.reserve(n);
        if (includeRMS) tiers[i].rms.reserve(n);
    }
    ChannelPass(tiers, built, includeRMS).run(samples, frames);
    return tiers;
}

}  // namespace

std::optional<WaveformPyramid> build(const PCMSampleBuffer& buffer, bool includeRMS) {
    if (buffer.channels.empty() || buffer.channels.front().empty()) return std::nullopt;
    const auto frames = static_cast<std::int64_t>(buffer.channels.front().size());

    std::array<bool, 3> built{};
    bool any = false;
    for (std::size_t i = 0; i < built.size(); ++i) {
        const std::int64_t spb = WaveformPyramid::tierSamplesPerBucket[i];
        // The limits work out to 3200000, 16000000 and 24576000 frames. A source of 10000000
        // frames needs 2500000 fine buckets and loses that tier, but keeps the other two.
        built[i] = (frames + spb - 1) / spb <= WaveformPyramid::tierMaxBuckets[i];
        any = any || built[i];
    }

    WaveformPyramid pyramid;
    pyramid.frameCount = frames;
    pyramid.sampleRate = buffer.sampleRate();
    // Too long for every tier is still a success: the result has its length and sample rate but no
    // tiers, and tier lookups on it give null.
    if (!any) return pyramid;

    auto left = channelTiers(buffer.channels[0], frames, built, includeRMS);
    std::array<ChannelTier, 3> right;
    const bool stereo = buffer.channels.size() >= 2;
    // Uses the first channel's frame count, so both channels get equally many buckets even if
    // their planes differ in length.
    if (stereo) right = channelTiers(buffer.channels[1], frames, built, includeRMS);

    for (std::size_t i = 0; i < built.size(); ++i) {
        if (!built[i]) continue;
        WaveformPyramid::Tier tier;
        tier.samplesPerBucket = WaveformPyramid::tierSamplesPerBucket[i];
        tier.peaks.maxL = std::move(left[i].pos);
        tier.peaks.minL = std::move(left[i].neg);
        tier.peaks.rmsL = std::move(left[i].rms);
        if (stereo) {
            tier.peaks.maxR = std::move(right[i].pos);
            tier.peaks.minR = std::move(right[i].neg);
            tier.peaks.rmsR = std::move(right[i].rms);
        }
        pyramid.tiers.push_back(std::move(tier));
    }
    return pyramid;
}

std::optional<WaveformPyramid> build(const std::filesystem::path& url, bool includeRMS, std::string* refusal) {
    std::string reason;
    auto buffer = AudioFileFace::readWholeFile(url, AudioFileFace::waveformDecodeBytes, &reason);
    std::optional<WaveformPyramid> pyramid;
    if (buffer) pyramid = build(*buffer, includeRMS);
    // The fallback text covers a refusal without a stated reason, such as a decoded buffer whose
    // first channel is empty.
    if (!pyramid && refusal) *refusal = reason.empty() ? "the file cannot be read or holds no samples" : reason;
    return pyramid;
}

}  // namespace WaveformPyramidBuilder

}  // namespace qarn
