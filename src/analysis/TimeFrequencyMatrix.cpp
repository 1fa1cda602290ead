/*
 * Turns audio samples into columns of band levels in dB, and converts the finished matrix to and
 * from JSON. For each column, a stretch of samples is windowed and transformed, the bin powers are
 * summed into bands, and the sums become decibels clamped at the floor. `analyze` sizes the matrix
 * with `unfilled` and computes it with `fillColumns`, while StreamingMatrixAccumulator buffers
 * blocks until a window is complete. Both go through `frameRow` with ranges from `bandRanges`,
 * which keeps their results identical. The buffers in FrameSetup are overwritten for each column,
 * so concurrent work needs one setup per thread.
 */
#include "analysis/TimeFrequencyMatrix.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "foundation/FatalError.h"
#include "platform/Json.h"

namespace qarn {

nlohmann::json TimeFrequencyMatrix::toJson() const {
    Json rows = Json::array();
    for (const auto& column : frames) {
        Json values = Json::array();
        for (float v : column) values.push_back(json::fromFloat(v));
        rows.push_back(std::move(values));
    }
    Json j = Json::object();
    j["frames"] = std::move(rows);
    j["bandEdges"] = bandEdges;
    j["windowSize"] = windowSize;
    j["hop"] = hop;
    j["sampleRate"] = sampleRate;
    j["durationSec"] = durationSec;
    return j;
}

TimeFrequencyMatrix TimeFrequencyMatrix::fromJson(const nlohmann::json& j) {
    JsonReader r(j);
    TimeFrequencyMatrix m;
    m.frames = r.listOf(
        "frames",
        [](const Json& item, const std::string& path) {
            // Checked before the loop below indexes the item. The index is added to the path, so
            // an error names the exact cell, ending in "[5]" for the sixth band.
            if (!item.is_array()) throw JsonError(path, "expected an array");
            std::vector<float> column;
            column.reserve(item.size());
            for (std::size_t i = 0; i < item.size(); ++i)
                column.push_back(json::as<float>(item[i], path + "[" + std::to_string(i) + "]"));
            return column;
        },
        true);
    m.bandEdges = r.list<double>("bandEdges", true);
    m.windowSize = r.require<int>("windowSize");
    m.hop = r.require<int>("hop");
    m.sampleRate = r.require<double>("sampleRate");
    m.durationSec = r.require<double>("durationSec");
    return m;
}

namespace TimeFrequencyMatrixAnalyzer {

namespace {
constexpr int tfmHalf = windowSize / 2;
constexpr int tfmLog2 = 11;
// Stops the build when windowSize becomes anything but 2^11 = 2048.
static_assert(1 << tfmLog2 == windowSize);
}  // namespace

const std::string& cacheVersion() {
    // Reads "a2.w2048.h1024.b64.lo20.hi20000.nf-120". A change to the arithmetic, or to
    // referenceLevelDb, leaves this text as it is, so the prefix has to be changed by hand to keep
    // older cached results apart.
    static const std::string version = "a2.w" + std::to_string(windowSize) + ".h" + std::to_string(hop) + ".b" +
                                       std::to_string(bandCount) + ".lo" + std::to_string(int(bandLowHz)) + ".hi" +
                                       std::to_string(int(bandHighHz)) + ".nf" + std::to_string(int(noiseFloorDb));
    return version;
}

// Dividing by windowSize rather than windowSize - 1 gives w[0] = 0, w[512] = 0.5 and w[1024] = 1.
// Two windows half a length apart then add up to 1 at every sample, which matches a hop of 1024.
const std::vector<float>& hannWindow() {
    static const std::vector<float> window = [] {
        std::vector<float> w(windowSize);
        for (int i = 0; i < windowSize; ++i)
            w[i] = float((1.0 - std::cos(2.0 * M_PI * double(i) / double(windowSize))) * 0.5);
        return w;
    }();
    return window;
}

FrameSetup::FrameSetup(std::unique_ptr<FFT> fft)
    : fft_(std::move(fft)), windowedL_(windowSize), windowedR_(windowSize), bins_(tfmHalf), powersL_(bandCount),
      powersR_(bandCount) {}

std::unique_ptr<FrameSetup> FrameSetup::make() {
    // Built here, where allocating is allowed: a render thread's first column must not build it.
    (void)hannWindow();
    auto fft = FFT::make(windowSize);
    if (!fft) return nullptr;
    // Plain `new`, because the constructor is private and std::make_unique could not reach it.
    return std::unique_ptr<FrameSetup>(new FrameSetup(std::move(fft)));
}

std::vector<double> standardBandEdges() {
    std::vector<double> edges(bandCount + 1);
    edges[0] = bandLowHz;
    // The factor 0.015625 is 1/64, so edge 32 is 20 · 1000^0.5, about 632.5 Hz. The literals 1000,
    // 20 and 0.015625 restate bandLowHz, bandHighHz and bandCount and must change together with
    // them.
    for (int k = 1; k <= bandCount; ++k) edges[k] = std::pow(1000.0, double(k) * 0.015625) * 20.0;
    return edges;
}

// Walks the bins once, upwards, handing each band the bins whose centre lies in [edges[b], edges[b
// + 1]). This relies on ascending edges. At 48000 Hz the bins are 23.4375 Hz apart: band 0 (20 to
// 22.28 Hz) gets the empty range {1, 1}, and band 1 (22.28 to 24.82 Hz) gets {1, 2}, which is bin
// 1 alone.
std::vector<BandRange> bandRanges(const std::vector<double>& edges, double sampleRate) {
    std::vector<BandRange> ranges(bandCount);
    // With too few edges every band keeps the default empty range.
    if (edges.size() < std::size_t(bandCount) + 1) return ranges;
    const double binHz = sampleRate * (1.0 / double(windowSize));
    auto centre = [binHz](int k) { return binHz * double(k); };
    int cursor = 1;
    for (int b = 0; b < bandCount; ++b) {
        // The bins have run out, as happens at low sample rates: at 16000 Hz the last bin lies
        // near 7992 Hz, so the bands above it are empty. Their start of 1024 is one past the last
        // bin, still a valid pointer for `tfmBandSums` to form.
        if (cursor > tfmHalf - 1) {
            ranges[b] = {cursor, cursor};
            continue;
        }
        int start = cursor;
        while (start <= tfmHalf - 1 && centre(start) < edges[b]) ++start;
        if (start > tfmHalf - 1) {
            ranges[b] = {tfmHalf, tfmHalf};
            cursor = tfmHalf;
            continue;
        }
        // A bin exactly on the upper edge is left for the next band, whose start test accepts
        // equality.
        int end = start;
        while (end <= tfmHalf - 1 && centre(end) < edges[b + 1]) ++end;
        ranges[b] = {start, end};
        cursor = end;
    }
    return ranges;
}

namespace {

// Each band's sum in bin order, as one loop per band makes it, four bands at a time: the sum of
// a band is a chain of dependent additions, and four chains overlap where one would wait.
void tfmBandSums(const float* bins, const BandRange* ranges, float* out) {
    // The loop takes four bands per pass and has no remainder step.
    static_assert(bandCount % 4 == 0);
    for (int b = 0; b < bandCount; b += 4) {
        const float* q0 = bins + ranges[b].start;
        const float* q1 = bins + ranges[b + 1].start;
        const float* q2 = bins + ranges[b + 2].start;
        const float* q3 = bins + ranges[b + 3].start;
        const int n0 = std::max(0, ranges[b].end - ranges[b].start);
        const int n1 = std::max(0, ranges[b + 1].end - ranges[b + 1].start);
        const int n2 = std::max(0, ranges[b + 2].end - ranges[b + 2].start);
        const int n3 = std::max(0, ranges[b + 3].end - ranges[b + 3].start);
        float s0 = 0.0f, s1 = 0.0f, s2 = 0.0f, s3 = 0.0f;
        // The four chains run together for as long as the shortest band lasts, then each finishes
        // alone. With 3, 5, 4 and 6 bins, three steps are shared and 0, 2, 1 and 3 remain. The
        // order of additions within a band must stay ascending, since float sums depend on it.
        const int common = std::min(std::min(n0, n1), std::min(n2, n3));
        for (int i = 0; i < common; ++i) {
            s0 += q0[i];
            s1 += q1[i];
            s2 += q2[i];
            s3 += q3[i];
        }
        for (int i = common; i < n0; ++i) s0 += q0[i];
        for (int i = common; i < n1; ++i) s1 += q1[i];
        for (int i = common; i < n2; ++i) s2 += q2[i];
        for (int i = common; i < n3; ++i) s3 += q3[i];
        out[b] = s0;
        out[b + 1] = s1;
        out[b + 2] = s2;
        out[b + 3] = s3;
    }
}

// Four lanes of the compiler's vector extension: plain SSE2 or NEON code, lane by lane the same
// arithmetic as scalar code.
using Floats4 = float __attribute__((vector_size(16)));
using Bits4 = std::uint32_t __attribute__((vector_size(16)));

// Windows `windowSize` samples into `out`; non-finite samples count as silence, so one bad sample
// cannot turn a column into NaN. False when every windowed value is zero: the transform of such a
// frame is zero, and so is every band power.
bool tfmWindow(const float* samples, float* out) {
    static_assert(windowSize % 4 == 0);
    const float* w = hannWindow().data();
    // A float with all exponent bits set is an infinity or a NaN.
    const Bits4 exponent = {0x7f800000u, 0x7f800000u, 0x7f800000u, 0x7f800000u};
    // Leaves out the sign bit, so that -0.0 counts as zero in the silence test.
    const Bits4 magnitude = {0x7fffffffu, 0x7fffffffu, 0x7fffffffu, 0x7fffffffu};
    Bits4 nonZero = {0, 0, 0, 0};
    for (int i = 0; i < windowSize; i += 4) {
        Floats4 x, weight;
        // Copied with memcpy because the samples need not be aligned to 16 bytes.
        std::memcpy(&x, samples + i, sizeof x);
        std::memcpy(&weight, w + i, sizeof weight);
        // The comparison gives all ones in a finite lane and zero in any other, so the AND below
        // turns a bad product into +0.0. The sample is tested rather than the product. Weights lie
        // between 0 and 1, so a finite sample cannot overflow here.
        const Bits4 finite = Bits4((Bits4(x) & exponent) != exponent);
        const Bits4 windowed = Bits4(x * weight) & finite;
        std::memcpy(out + i, &windowed, sizeof windowed);
        nonZero |= windowed & magnitude;
    }
    return (nonZero[0] | nonZero[1] | nonZero[2] | nonZero[3]) != 0;
}

}  // namespace

void bandPowers(const float* windowed, FrameSetup& setup, const std::vector<BandRange>& ranges, float* out) {
    // Bins 1…1023: the packed DC/Nyquist pair at 0 is in no band.
    setup.fft_->forwardPowers(windowed, setup.bins_.data());
    // The sums are taken before returning because `bins_` is shared: the right channel's transform
    // overwrites the left channel's bins.
    tfmBandSums(setup.bins_.data(), ranges.data(), out);
}

void frameRowInto(const float* left, const float* right, FrameSetup& setup, const std::vector<BandRange>& ranges,
                  float* out) {
    // The floor goes in first, so every `continue` or early return below leaves a finite value
    // behind.
    std::fill(out, out + bandCount, noiseFloorDb);
    // A frame that windows to zero skips its transform: every band power is zero, exactly what
    // the transform would give.
    const bool leftSounds = tfmWindow(left, setup.windowedL_.data());
    if (leftSounds) bandPowers(setup.windowedL_.data(), setup, ranges, setup.powersL_.data());
    else std::fill_n(setup.powersL_.data(), bandCount, 0.0f);
    bool sounds = leftSounds;
    if (right) {
        const bool rightSounds = tfmWindow(right, setup.windowedR_.data());
        if (rightSounds) bandPowers(setup.windowedR_.data(), setup, ranges, setup.powersR_.data());
        else std::fill_n(setup.powersR_.data(), bandCount, 0.0f);
        sounds = sounds || rightSounds;
    }
    // All silent: every band reads the floor, which `out` holds already.
    if (!sounds) return;
    for (int b = 0; b < bandCount; ++b) {
        const BandRange& r = ranges[std::size_t(b)];
        if (r.start >= r.end) continue;
        // Averaging powers makes a sound present in one channel only read about 3 dB lower than
        // the same sound in both: powers 8 and 0 give 4, half of 8.
        const float p = right ? (setup.powersL_[b] + setup.powersR_[b]) * 0.5f : setup.powersL_[b];
        // Written as a negated comparison so that NaN is skipped too. A power of 1e-30 is -300 dB
        // before the reference is subtracted, far below the floor, so nothing audible is lost and
        // log10 never sees zero.
        if (!(p > 1e-30f)) continue;
        const float db = float(10.0 * std::log10(double(p)) - referenceLevelDb);
        // Huge finite samples can overflow the power; such a cell is not a measurement either.
        if (std::isfinite(db)) out[b] = std::max(noiseFloorDb, db);
    }
}

std::vector<float> frameRow(const float* left, const float* right, FrameSetup& setup,
                            const std::vector<BandRange>& ranges) {
    std::vector<float> row(bandCount);
    frameRowInto(left, right, setup, ranges, row.data());
    return row;
}

int64_t frameCount(int64_t sampleCount) {
    // Needed because integer division truncates toward zero: 1500 samples would otherwise give
    // -548 / 1024 + 1 = 1 column.
    if (sampleCount < windowSize) return 0;
    // 3071 samples give 1 column, 3072 give 2, and 5000 give 2952 / 1024 + 1 = 3.
    return (sampleCount - windowSize) / hop + 1;
}

namespace {
TimeFrequencyMatrix tfmEmpty(double sampleRate, double durationSec) {
    TimeFrequencyMatrix m;
    m.bandEdges = standardBandEdges();
    m.windowSize = windowSize;
    m.hop = hop;
    m.sampleRate = sampleRate;
    m.durationSec = durationSec;
    return m;
}
}  // namespace

// Edges, sizes and duration are set even when there are no columns. A negative n counts as a
// duration of zero.
TimeFrequencyMatrix unfilled(const float* left, int64_t n, double sampleRate) {
    TimeFrequencyMatrix m = tfmEmpty(sampleRate, double(std::max<int64_t>(n, 0)) / sampleRate);
    if (n >= windowSize && left) m.frames.resize(std::size_t(frameCount(n)));
    return m;
}

// Calls on separate threads need disjoint ranges: each writes only its own elements of `frames`,
// never resizes it, and makes its own FrameSetup. The samples must be as long as the n given to
// `unfilled`, since the column count comes from there.
bool fillColumns(TimeFrequencyMatrix& m, const float* left, const float* right, int64_t first, int64_t last) {
    first = std::max<int64_t>(first, 0);
    last = std::min(last, int64_t(m.frames.size()));
    // An empty range succeeds without planning a transform.
    if (first >= last) return true;
    auto setup = FrameSetup::make();
    if (!setup) return false;
    const auto ranges = bandRanges(m.bandEdges, m.sampleRate);
    for (int64_t i = first; i < last; ++i) {
        const int64_t at = i * hop;
        m.frames[std::size_t(i)] = frameRow(left + at, right ? right + at : nullptr, *setup, ranges);
    }
    return true;
}

TimeFrequencyMatrix analyze(const float* left, const float* right, int64_t n, double sampleRate) {
    TimeFrequencyMatrix m = unfilled(left, n, sampleRate);
    if (!fillColumns(m, left, right, 0, int64_t(m.frames.size()))) m.frames.clear();
    return m;
}

TimeFrequencyMatrix analyze(const std::vector<float>& left, const std::vector<float>* right, double sampleRate) {
    // A longer right channel is accepted, but only as many of its samples as the left has are
    // covered.
    const bool stereo = right && right->size() >= left.size();
    return analyze(left.data(), stereo ? right->data() : nullptr, int64_t(left.size()), sampleRate);
}

}  // namespace TimeFrequencyMatrixAnalyzer

// The sample rate given here fixes which bins belong to which band for the whole stream.
StreamingMatrixAccumulator::StreamingMatrixAccumulator(double sampleRate)
    : setup_(TimeFrequencyMatrixAnalyzer::FrameSetup::make()),
      ranges_(TimeFrequencyMatrixAnalyzer::bandRanges(TimeFrequencyMatrixAnalyzer::standardBandEdges(), sampleRate)) {
    if (!setup_) fatalError("StreamingMatrixAccumulator: FFT setup failed");
}

void StreamingMatrixAccumulator::append(const float* left, const float* right, int64_t frames) {
    namespace tfa = TimeFrequencyMatrixAnalyzer;
    // Returning before the layout is decided keeps an empty first block from fixing the stream as
    // mono.
    if (frames <= 0 || !left) return;
    if (!stereoDecided_) {
        isStereo_ = right != nullptr;
        stereoDecided_ = true;
    }
    pendingL_.insert(pendingL_.end(), left, left + frames);
    // In a stereo stream both buffers grow and shrink by the same amounts, so one read offset
    // serves both.
    if (isStereo_) {
        if (right) pendingR_.insert(pendingR_.end(), right, right + frames);
        else pendingR_.insert(pendingR_.end(), std::size_t(frames), 0.0f);
    }
    sampleCount_ += frames;
    // Consume from a read offset and compact once, rather than shifting per column.
    std::size_t at = 0;
    // A first block of 5000 samples gives columns at 0, 1024 and 2048 and leaves the offset at
    // 3072. The remaining 1928 samples, fewer than a window, wait for the next block.
    while (pendingL_.size() - at >= std::size_t(tfa::windowSize)) {
        rows_.push_back(
            tfa::frameRow(pendingL_.data() + at, isStereo_ ? pendingR_.data() + at : nullptr, *setup_, ranges_));
        at += std::size_t(tfa::hop);
    }
    if (at > 0) {
        pendingL_.erase(pendingL_.begin(), pendingL_.begin() + std::ptrdiff_t(at));
        if (isStereo_) pendingR_.erase(pendingR_.begin(), pendingR_.begin() + std::ptrdiff_t(at));
    }
}

// Copies the finished columns. Samples still waiting for a full window count in the duration but
// have no column. The rate given here only labels the matrix and scales the duration, so it should
// be the constructor's rate.
TimeFrequencyMatrix StreamingMatrixAccumulator::snapshotPrefix(double sampleRate) const {
    TimeFrequencyMatrix m;
    m.frames = rows_;
    m.bandEdges = TimeFrequencyMatrixAnalyzer::standardBandEdges();
    m.windowSize = TimeFrequencyMatrixAnalyzer::windowSize;
    m.hop = TimeFrequencyMatrixAnalyzer::hop;
    m.sampleRate = sampleRate;
    m.durationSec = double(sampleCount_) / sampleRate;
    return m;
}

}  // namespace qarn
