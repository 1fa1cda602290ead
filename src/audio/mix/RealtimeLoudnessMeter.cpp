#include "audio/mix/RealtimeLoudnessMeter.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/TruePeakScanner.h"
#include "foundation/MediaClock.h"

namespace qarn {

namespace {

// A sample that is not a finite number would poison the filters for the rest of the session.
inline float finiteOrSilence(float sample) { return std::isfinite(sample) ? sample : 0.0f; }

// The power of −70 LUFS, 10^(−6.9309): a gating block must lie above it to count.
constexpr double absoluteGatePower = 1.1724653045822981e-7;
constexpr double loudnessOffset = -0.691;
constexpr double binWidthDb = 0.1;
constexpr double binFloorDb = -80.0;
constexpr std::int64_t regionAdvance = TruePeakScanner::blockSize - 2 * TruePeakScanner::guard;

}  // namespace

void FeedBox::State::reset(double rate) {
    sampleRate = rate;
    const LoudnessAnalyzer::KWeighting weighting = LoudnessAnalyzer::kWeightCoefficients(rate);
    shelfL = shelfR = LoudnessAnalyzer::biquad(weighting.shelf);
    hpL = hpR = LoudnessAnalyzer::biquad(weighting.highpass);
    step = LoudnessAnalyzer::subblockLength(rate).value_or(1);
    blockSize = 4 * step;
    blockSums.fill(0.0);
    samplesProcessed = 0;
    histogram.fill(0);
    lastBlockPower = 0;
    ringWrite = 0;
    ringCount = 0;
    live = true;
}

namespace {

// K-weights frames [begin, end) and returns their energy; with `raw`, also keeps the samples
// there (index by index), in the same pass while the values are at hand.
template <bool keepRaw> double weighFrames(KWeightBiquad (&filters)[4], const float* left, const float* right,
                                           std::int64_t begin, std::int64_t end, float* rawL, float* rawR) noexcept {
    KWeightBiquad sl = filters[0], hl = filters[1], sr = filters[2], hr = filters[3];
    double energy = 0.0;
    for (std::int64_t i = begin; i < end; ++i) {
        const float l = finiteOrSilence(left[i]);
        const float r = finiteOrSilence(right[i]);
        if constexpr (keepRaw) {
            rawL[i] = l;
            rawR[i] = r;
        }
        const double yl = hl.process(sl.process(l));
        const double yr = hr.process(sr.process(r));
        energy += yl * yl + yr * yr;
    }
    filters[0] = sl;
    filters[1] = hl;
    filters[2] = sr;
    filters[3] = hr;
    return energy;
}

}  // namespace

void FeedBox::State::process(const float* left, const float* right, std::int64_t frameCount) noexcept {
    // Raw samples for the true-peak scan; what does not fit waits for no one. Usually the whole
    // block fits without wrapping and is stored while it is weighted.
    const std::int64_t keep = std::min(frameCount, ringCapacity - ringCount);
    const bool keepWhileWeighing = keep == frameCount && ringWrite + frameCount <= ringCapacity;
    float* rawL = ringL.data() + ringWrite;
    float* rawR = ringR.data() + ringWrite;

    // The frames of one sub-block add the same energy to the same gating blocks, so the energy is
    // summed per run of frames up to the next sub-block boundary and then added to those blocks.
    KWeightBiquad filters[4] = {shelfL, hpL, shelfR, hpR};
    std::int64_t done = 0;
    while (done < frameCount) {
        const std::int64_t subblock = samplesProcessed / step;
        const std::int64_t toBoundary = step - samplesProcessed % step;
        const std::int64_t run = std::min(frameCount - done, toBoundary);
        const double energy = keepWhileWeighing
                                  ? weighFrames<true>(filters, left, right, done, done + run, rawL, rawR)
                                  : weighFrames<false>(filters, left, right, done, done + run, nullptr, nullptr);
        for (std::int64_t j = std::max<std::int64_t>(0, subblock - 3); j <= subblock; ++j)
            blockSums[static_cast<std::size_t>(j % 4)] += energy;
        samplesProcessed += run;
        done += run;
        if (run == toBoundary && samplesProcessed >= blockSize) {
            const auto slot = static_cast<std::size_t>((samplesProcessed / step - 4) % 4);
            completeBlock(blockSums[slot] / double(blockSize), slot);
        }
    }
    shelfL = filters[0];
    hpL = filters[1];
    shelfR = filters[2];
    hpR = filters[3];

    if (!keepWhileWeighing) {
        for (std::int64_t i = 0; i < keep;) {
            const std::int64_t chunk = std::min(keep - i, ringCapacity - ringWrite);
            float* outL = ringL.data() + ringWrite;
            float* outR = ringR.data() + ringWrite;
            for (std::int64_t k = 0; k < chunk; ++k) {
                outL[k] = finiteOrSilence(left[i + k]);
                outR[k] = finiteOrSilence(right[i + k]);
            }
            i += chunk;
            ringWrite = (ringWrite + chunk) % ringCapacity;
        }
    } else {
        ringWrite = (ringWrite + keep) % ringCapacity;
    }
    ringCount += keep;
}

void FeedBox::State::completeBlock(double power, std::size_t slot) noexcept {
    lastBlockPower = power;
    const double level = power > 0.0 ? 10.0 * std::log10(power) - binFloorDb : 0.0;
    // Limited before the conversion, so an infinite or huge level stays defined.
    const double bin = std::clamp(std::trunc(level / binWidthDb), 0.0, double(binCount - 1));
    histogram[static_cast<std::size_t>(bin)] += 1;
    blockSums[slot % 4] = 0.0;
}

void FeedBox::feed(const float* left, const float* right, std::int64_t frameCount) noexcept {
    if (!left || !right || frameCount <= 0) return;
    box_.withLock([&](State& state) {
        if (state.live) state.process(left, right, frameCount);
    });
}

void FeedBox::reset(double sampleRate) {
    box_.withLock([sampleRate](State& state) { state.reset(sampleRate); });
}

void FeedBox::stop() {
    box_.withLock([](State& state) { state.live = false; });
}

std::int64_t FeedBox::drainRing(float* intoL, float* intoR) {
    return box_.withLock([&](State& state) {
        const std::int64_t count = state.ringCount;
        std::int64_t from = (state.ringWrite - count + ringCapacity) % ringCapacity;
        for (std::int64_t copied = 0; copied < count;) {
            const std::int64_t chunk = std::min(count - copied, ringCapacity - from);
            std::copy_n(state.ringL.data() + from, chunk, intoL + copied);
            std::copy_n(state.ringR.data() + from, chunk, intoR + copied);
            copied += chunk;
            from = (from + chunk) % ringCapacity;
        }
        state.ringWrite = 0;
        state.ringCount = 0;
        return count;
    });
}

void FeedBox::read(Reading& into) {
    // The main thread copies here, so the render thread never has to copy before it counts a block.
    box_.withLock([&into](const State& state) {
        into.lastBlockPower = state.lastBlockPower;
        into.histogram = state.histogram;
    });
}

RealtimeLoudnessMeter::Figures RealtimeLoudnessMeter::Readout::figures() const {
    if (const auto* live = std::get_if<Live>(&value)) return *live;
    if (const auto* held = std::get_if<Held>(&value)) return *held;
    return {};
}

RealtimeLoudnessMeter::RealtimeLoudnessMeter(Clock clock)
    : clock_(clock ? std::move(clock) : Clock(MediaClock::now)), scanner_(TruePeakScanner::create()),
      drainL_(FeedBox::ringCapacity, 0.0f), drainR_(FeedBox::ringCapacity, 0.0f),
      regionL_(TruePeakScanner::blockSize, 0.0f), regionR_(TruePeakScanner::blockSize, 0.0f) {
    carryL_.reserve(FeedBox::ringCapacity + TruePeakScanner::blockSize);
    carryR_.reserve(FeedBox::ringCapacity + TruePeakScanner::blockSize);
}

RealtimeLoudnessMeter::~RealtimeLoudnessMeter() = default;

void RealtimeLoudnessMeter::setClock(Clock clock) { clock_ = clock ? std::move(clock) : Clock(MediaClock::now); }

void RealtimeLoudnessMeter::beginSession(double sampleRate) {
    box_->reset(sampleRate);
    truePeakAcc_ = 0;
    carryL_.clear();
    carryR_.clear();
    carryStart_ = 0;
    sessionActive_ = true;
    readout.set(Readout::live(floorValue, floorValue, floorValue));
    lastPublishAt_ = clock_();
}

void RealtimeLoudnessMeter::publishIfDue() {
    if (!sessionActive_) return;
    const double now = clock_();
    if (!(now - lastPublishAt_ >= publishInterval)) return;
    lastPublishAt_ = now;
    publishNow(false, false);
}

void RealtimeLoudnessMeter::endSession() {
    if (!sessionActive_) return;
    sessionActive_ = false;
    box_->stop();
    publishNow(true, true);
}

void RealtimeLoudnessMeter::publishNow(bool held, bool flush) {
    const std::int64_t drained = box_->drainRing(drainL_.data(), drainR_.data());
    consumeTruePeak(drained, flush);
    box_->read(reading_);

    const double integrated = gatedIntegratedLUFS(reading_.histogram);
    const double power = reading_.lastBlockPower;
    const double shortTerm = power > 0.0 ? 10.0 * std::log10(power) + loudnessOffset : floorValue;
    const double truePeakDb = truePeakAcc_ > 0.0f ? 20.0 * std::log10(double(truePeakAcc_)) : floorValue;
    readout.set(held ? Readout::held(integrated, shortTerm, truePeakDb)
                     : Readout::live(integrated, shortTerm, truePeakDb));
}

float RealtimeLoudnessMeter::scanRegion(const float* left, const float* right) {
    const float l = scanner_->scan(left, TruePeakScanner::blockSize);
    const float r = scanner_->scan(right, TruePeakScanner::blockSize);
    return std::max(l, r);
}

void RealtimeLoudnessMeter::consumeTruePeak(std::int64_t count, bool finalFlush) {
    if (count > 0) {
        carryL_.insert(carryL_.end(), drainL_.begin(), drainL_.begin() + count);
        carryR_.insert(carryR_.end(), drainR_.begin(), drainR_.begin() + count);
    } else if (!finalFlush) {
        return;
    }
    if (!scanner_) {
        carryL_.clear();
        carryR_.clear();
        return;
    }
    float largest = 0.0f;
    // Successive regions overlap by the two guard bands, so every sample is measured once.
    std::int64_t offset = 0;
    const auto available = static_cast<std::int64_t>(carryL_.size());
    while (available - offset >= TruePeakScanner::blockSize) {
        largest = std::max(largest, scanRegion(carryL_.data() + offset, carryR_.data() + offset));
        offset += regionAdvance;
        carryStart_ += regionAdvance;
    }
    carryL_.erase(carryL_.begin(), carryL_.begin() + offset);
    carryR_.erase(carryR_.begin(), carryR_.begin() + offset);
    if (finalFlush) {
        // The rest goes through zero-padded regions on the same grid. After a full region the
        // carry's first 64 samples were measured already and serve as the guard band before the
        // rest, as in every region; put behind 64 zeros instead, they would make a step in the
        // measured middle whose ringing reads up to 1 dB above a steady tone's peak. With no full
        // region yet, nothing precedes the carry and it starts at offset 64.
        const auto size = static_cast<std::int64_t>(carryL_.size());
        std::int64_t start = carryStart_ > 0 ? 0 : -TruePeakScanner::guard;
        while (start + TruePeakScanner::guard < size) {
            const std::int64_t from = std::max<std::int64_t>(start, 0);
            const std::int64_t to = std::min<std::int64_t>(start + TruePeakScanner::blockSize, size);
            std::fill(regionL_.begin(), regionL_.end(), 0.0f);
            std::fill(regionR_.begin(), regionR_.end(), 0.0f);
            std::copy(carryL_.begin() + from, carryL_.begin() + to, regionL_.begin() + (from - start));
            std::copy(carryR_.begin() + from, carryR_.begin() + to, regionR_.begin() + (from - start));
            largest = std::max(largest, scanRegion(regionL_.data(), regionR_.data()));
            start += regionAdvance;
        }
        carryL_.clear();
        carryR_.clear();
    }
    truePeakAcc_ = std::max(truePeakAcc_, largest);
}

const std::array<double, FeedBox::binCount>& RealtimeLoudnessMeter::binPowers() {
    static const std::array<double, FeedBox::binCount> table = [] {
        std::array<double, FeedBox::binCount> powers{};
        for (std::size_t i = 0; i < powers.size(); ++i)
            powers[i] = std::pow(10.0, ((double(i) + 0.5) * binWidthDb + binFloorDb) / 10.0);
        return powers;
    }();
    return table;
}

double RealtimeLoudnessMeter::gatedIntegratedLUFS(const FeedBox::Histogram& histogram) {
    const auto& powers = binPowers();
    auto gatedMean = [&](double threshold) -> std::optional<double> {
        std::int64_t count = 0;
        double energy = 0.0;
        for (std::size_t i = 0; i < histogram.size(); ++i) {
            if (histogram[i] <= 0 || !(powers[i] > threshold)) continue;
            count += histogram[i];
            energy += double(histogram[i]) * powers[i];
        }
        if (count == 0) return std::nullopt;
        return energy / double(count);
    };
    const auto absolute = gatedMean(absoluteGatePower);
    if (!absolute) return floorValue;
    const double mean = gatedMean(*absolute / 10.0).value_or(*absolute);
    return mean > 0.0 ? 10.0 * std::log10(mean) + loudnessOffset : floorValue;
}

}  // namespace qarn
