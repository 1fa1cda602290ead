#include "analysis/TimeFrequencyMatrix.h"

#include <algorithm>
#include <cmath>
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
static_assert(1 << tfmLog2 == windowSize);
}  // namespace

const std::string& cacheVersion() {
    static const std::string version = "a2.w" + std::to_string(windowSize) + ".h" + std::to_string(hop) + ".b" +
                                       std::to_string(bandCount) + ".lo" + std::to_string(int(bandLowHz)) + ".hi" +
                                       std::to_string(int(bandHighHz)) + ".nf" + std::to_string(int(noiseFloorDb));
    return version;
}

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
    : fft_(std::move(fft)), windowedL_(windowSize), windowedR_(windowSize), real_(tfmHalf), imag_(tfmHalf),
      powersL_(bandCount), powersR_(bandCount) {}

std::unique_ptr<FrameSetup> FrameSetup::make() {
    // Built here, where allocating is allowed: a render thread's first column must not build it.
    (void)hannWindow();
    auto fft = FFT::make(windowSize);
    if (!fft) return nullptr;
    return std::unique_ptr<FrameSetup>(new FrameSetup(std::move(fft)));
}

std::vector<double> standardBandEdges() {
    std::vector<double> edges(bandCount + 1);
    edges[0] = bandLowHz;
    for (int k = 1; k <= bandCount; ++k) edges[k] = std::pow(1000.0, double(k) * 0.015625) * 20.0;
    return edges;
}

std::vector<BandRange> bandRanges(const std::vector<double>& edges, double sampleRate) {
    std::vector<BandRange> ranges(bandCount);
    if (edges.size() < std::size_t(bandCount) + 1) return ranges;
    const double binHz = sampleRate * (1.0 / double(windowSize));
    auto centre = [binHz](int k) { return binHz * double(k); };
    int cursor = 1;
    for (int b = 0; b < bandCount; ++b) {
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
        int end = start;
        while (end <= tfmHalf - 1 && centre(end) < edges[b + 1]) ++end;
        ranges[b] = {start, end};
        cursor = end;
    }
    return ranges;
}

void bandPowers(const float* windowed, FrameSetup& setup, const std::vector<BandRange>& ranges, float* out) {
    float* re = setup.real_.data();
    float* im = setup.imag_.data();
    setup.fft_->forward(windowed, re, im);
    // Squared magnitudes of bins 1…1023 in place; the packed DC/Nyquist pair at 0 is never read.
    for (int k = 1; k < tfmHalf; ++k) re[k] = re[k] * re[k] + im[k] * im[k];
    for (int b = 0; b < bandCount; ++b) {
        const BandRange& r = ranges[std::size_t(b)];
        float sum = 0.0f;
        for (int k = r.start; k < r.end; ++k) sum += re[k];
        out[b] = sum;
    }
}

namespace {
// Non-finite samples count as silence, so one bad sample cannot turn a column into NaN.
void tfmWindow(const float* samples, float* out) {
    const float* w = hannWindow().data();
    for (int i = 0; i < windowSize; ++i) {
        const float x = samples[i];
        out[i] = std::isfinite(x) ? x * w[i] : 0.0f;
    }
}
}  // namespace

void frameRowInto(const float* left, const float* right, FrameSetup& setup, const std::vector<BandRange>& ranges,
                  float* out) {
    std::fill(out, out + bandCount, noiseFloorDb);
    tfmWindow(left, setup.windowedL_.data());
    bandPowers(setup.windowedL_.data(), setup, ranges, setup.powersL_.data());
    if (right) {
        tfmWindow(right, setup.windowedR_.data());
        bandPowers(setup.windowedR_.data(), setup, ranges, setup.powersR_.data());
    }
    for (int b = 0; b < bandCount; ++b) {
        const BandRange& r = ranges[std::size_t(b)];
        if (r.start >= r.end) continue;
        const float p = right ? (setup.powersL_[b] + setup.powersR_[b]) * 0.5f : setup.powersL_[b];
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
    if (sampleCount < windowSize) return 0;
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

TimeFrequencyMatrix unfilled(const float* left, int64_t n, double sampleRate) {
    TimeFrequencyMatrix m = tfmEmpty(sampleRate, double(std::max<int64_t>(n, 0)) / sampleRate);
    if (n >= windowSize && left) m.frames.resize(std::size_t(frameCount(n)));
    return m;
}

bool fillColumns(TimeFrequencyMatrix& m, const float* left, const float* right, int64_t first, int64_t last) {
    first = std::max<int64_t>(first, 0);
    last = std::min(last, int64_t(m.frames.size()));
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
    const bool stereo = right && right->size() >= left.size();
    return analyze(left.data(), stereo ? right->data() : nullptr, int64_t(left.size()), sampleRate);
}

}  // namespace TimeFrequencyMatrixAnalyzer

StreamingMatrixAccumulator::StreamingMatrixAccumulator(double sampleRate)
    : setup_(TimeFrequencyMatrixAnalyzer::FrameSetup::make()),
      ranges_(TimeFrequencyMatrixAnalyzer::bandRanges(TimeFrequencyMatrixAnalyzer::standardBandEdges(), sampleRate)) {
    if (!setup_) fatalError("StreamingMatrixAccumulator: FFT setup failed");
}

void StreamingMatrixAccumulator::append(const float* left, const float* right, int64_t frames) {
    namespace tfa = TimeFrequencyMatrixAnalyzer;
    if (frames <= 0 || !left) return;
    if (!stereoDecided_) {
        isStereo_ = right != nullptr;
        stereoDecided_ = true;
    }
    pendingL_.insert(pendingL_.end(), left, left + frames);
    if (isStereo_) {
        if (right) pendingR_.insert(pendingR_.end(), right, right + frames);
        else pendingR_.insert(pendingR_.end(), std::size_t(frames), 0.0f);
    }
    sampleCount_ += frames;
    // Consume from a read offset and compact once, rather than shifting per column.
    std::size_t at = 0;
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
