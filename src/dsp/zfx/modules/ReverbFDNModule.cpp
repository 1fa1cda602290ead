/*
 * Builds a reverb from a pre-delay, early reflection taps, a chain of diffusers and a tank of
 * eight modulated delay lines that feed each other. The input is averaged to mono and pre-delayed,
 * then goes both to the early taps and through the diffusers into tankStep, which returns a left
 * and a right signal. process works sample by sample while levels or pre-delay are still gliding
 * and in runs once they rest. Both paths share the same rings and filter states, so they must keep
 * the same order of reads and writes.
 */
#include "dsp/zfx/modules/ReverbFDNModule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "dsp/zfx/primitives/Finite.h"
#include "dsp/zfx/primitives/FloatLanes.h"

namespace qarn::zfx::dsp {
namespace reverb_detail {

constexpr int kTaps = 8;
constexpr float kTwoPi = 6.2831855f;

// clang-format off
constexpr float kPrimeBaseMs[ReverbFDNModule::kLines] = {29.7f, 37.1f, 41.2f, 43.7f, 47.3f, 53.1f, 59.4f, 61.5f};
constexpr float kTankLfoHz[ReverbFDNModule::kLines] = {0.13f, 0.21f, 0.34f, 0.47f, 0.59f, 0.71f, 0.83f, 0.91f};
// Starting phases in radians, different for each line so that the lines do not stretch and shrink
// together.
constexpr float kTankLfoPhase0[ReverbFDNModule::kLines] = {0.0f, 2.39f, 4.71f, 1.05f, 3.66f, 5.34f, 0.84f, 2.92f};
// Modulation depth as a fraction of the line's length: the first line at room size 1 and 44100 Hz
// is about 1310 samples long and sways by about 1.4 samples either way.
constexpr float kTankLfoDepthScale[ReverbFDNModule::kLines] = {0.0011f, 0.0008f, 0.0012f, 0.0009f,
                                                               0.0013f, 0.0008f, 0.0010f, 0.0012f};
// Tap times at room size 1. The largest room stretches the last one to 79.35 ms, which fits the 90
// ms prepared for early_.
constexpr float kErTapMs[kTaps] = {7.3f, 11.9f, 16.7f, 22.3f, 28.9f, 34.7f, 43.1f, 52.9f};
constexpr float kErTapGain[kTaps] = {0.62f, 0.48f, 0.39f, 0.32f, 0.26f, 0.21f, 0.17f, 0.14f};
// The squares of each left and right pair add up to about 1, so a tap keeps its loudness wherever
// it is panned. Neighbouring taps swap the two values and so alternate sides.
constexpr float kErPanL[kTaps] = {0.91f, 0.42f, 0.82f, 0.57f, 0.87f, 0.50f, 0.77f, 0.64f};
constexpr float kErPanR[kTaps] = {0.42f, 0.91f, 0.57f, 0.82f, 0.50f, 0.87f, 0.64f, 0.77f};
constexpr float kDiffuserMs[ReverbFDNModule::kDiffusers] = {13.28f, 28.23f, 37.92f, 52.11f};
// clang-format on

typedef int32_t ReverbIntLanes __attribute__((vector_size(16)));

inline FloatLanes splat(float v) { return FloatLanes{v, v, v, v}; }
// Copies the bits unchanged, so masks can work on the sign and on whole lanes; a value cast would
// convert the numbers instead.
inline ReverbIntLanes bitsOf(FloatLanes v) {
    ReverbIntLanes bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits;
}
inline FloatLanes lanesOf(ReverbIntLanes v) {
    FloatLanes lanes;
    std::memcpy(&lanes, &v, sizeof lanes);
    return lanes;
}
// Lane by lane: `a` where the mask is set, else `b`.
inline FloatLanes select(ReverbIntLanes mask, FloatLanes a, FloatLanes b) {
    return lanesOf((bitsOf(a) & mask) | (bitsOf(b) & ~mask));
}

// sin(x) for 0 ≤ x < 2π within about 1e-7, four at a time: folded onto [-π/2, π/2] and a Taylor
// polynomial of degree 11. Eight of these run per sample, where the library sine would dominate.
inline FloatLanes sineOfWrapped(FloatLanes x) {
    const ReverbIntLanes magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    const FloatLanes t = x - splat(3.1415927f);  // sin(x) = -sin(x - π), and t lies in [-π, π)
    // sin(π - |t|) = sin(|t|): fold by π/2 - |π/2 - |t||, then give back the sign of t.
    const FloatLanes folded = splat(1.5707964f) -
                              lanesOf(bitsOf(splat(1.5707964f) - lanesOf(bitsOf(t) & magnitude)) & magnitude);
    // Takes the size from the folded value and the sign from t. For x = π/2, t is -π/2, the fold
    // leaves π/2, u becomes -π/2, and the final negation gives 1.
    const FloatLanes u = lanesOf((bitsOf(folded) & magnitude) | (bitsOf(t) & ~magnitude));
    const FloatLanes u2 = u * u;
    const FloatLanes poly =
        splat(1.0f) +
        u2 * (splat(-1.0f / 6.0f) +
              u2 * (splat(1.0f / 120.0f) +
                    u2 * (splat(-1.0f / 5040.0f) + u2 * (splat(1.0f / 362880.0f) + u2 * splat(-1.0f / 39916800.0f)))));
    return -u * poly;
}

}  // namespace reverb_detail

ReverbFDNModule::ReverbFDNModule() {
    for (const ParamDescriptor& p : params()) {
        // Mix gets no slot of its own, because getMix and setMix work on the wet level.
        if (p.id <= kDry) values_[p.id].store(p.defaultValue, std::memory_order_relaxed);
    }
    values_[0].store(0.0f, std::memory_order_relaxed);
    // The base version is called by name because this class's setMix would also overwrite the dry
    // level with 1 - mix.
    IEffectModule::setMix(values_[kWet].load(std::memory_order_relaxed));
    prepare(context());
}

const std::vector<ParamDescriptor>& ReverbFDNModule::params() const {
    static const std::vector<ParamDescriptor> descriptors{
        {1, "room_size", "Room Size", "%", 0.3f, 1.5f, 1, {}, {}},
        {2, "decay", "Decay", "s", 0.1f, 10, 2, {false, true, false}, {}},
        {3, "predelay", "Pre-Delay", "ms", 0, 200, 20, {}, {}},
        {4, "damp_high", "High Damp", "Hz", 1000, 16000, 5000, {false, true, false}, {}},
        {5, "width", "Width", "%", 0, 1, 1, {}, {}},
        {6, "wet", "Wet", "", 0, 1, 0.35f, {}, {}},
        {7, "dry", "Dry", "", 0, 1, 0.65f, {}, {}},
        {8, "mix", "Mix", "", 0, 1, 0.35f, {}, {}},
    };
    return descriptors;
}

float ReverbFDNModule::predelaySamples() const {
    return values_[kPredelay].load(std::memory_order_relaxed) * 0.001f * static_cast<float>(context().sampleRate);
}

// Derives everything that depends on the room size: line lengths, modulation depths, early taps
// with their weights, diffusion and feedback gains. Only targets are set for the tank lines, and
// tankStep glides to them. early_ must have been prepared first, since its size limits the taps.
void ReverbFDNModule::updateDelays() {
    const float room = values_[kRoomSize].load(std::memory_order_relaxed);
    const auto fs = static_cast<float>(context().sampleRate);
    for (int i = 0; i < kLines; ++i) {
        targetLength_[i] = reverb_detail::kPrimeBaseMs[i] * room * 0.001f * fs;
        depth_[i] = reverb_detail::kTankLfoDepthScale[i] * targetLength_[i];
    }
    const auto farthest = static_cast<float>(early_.size() - 4);
    for (int j = 0; j < reverb_detail::kTaps; ++j) {
        // The cubic read reaches two samples past its base and one before it. A delay of at least
        // 4 keeps it behind the newest sample, and the upper limit keeps it inside the ring.
        const float delay = std::min(std::max(reverb_detail::kErTapMs[j] * room * 0.001f * fs, 4.0f), farthest);
        const float whole = std::floor(delay);
        // The base sample is the delay rounded up, and the fraction counts forward from there. A
        // delay of 321.93 samples gives a base 322 back and u = 0.07; a whole delay gives u = 0
        // and weights 0, 1, 0, 0.
        earlyBack_[j] = static_cast<uint32_t>(whole) + (delay > whole ? 1u : 0u);
        // The cubic read's four weights at the tap's fixed fraction, with its gain and pan.
        const double u = delay > whole ? 1.0 - (double(delay) - double(whole)) : 0.0;
        const double weights[4] = {0.5 * (-u * u * u + 2 * u * u - u), 0.5 * (3 * u * u * u - 5 * u * u + 2),
                                   0.5 * (-3 * u * u * u + 4 * u * u + u), 0.5 * (u * u * u - u * u)};
        const double gain = reverb_detail::kErTapGain[j];
        for (int m = 0; m < 4; ++m) {
            earlyWeightLeft_[j][m] = static_cast<float>(weights[m] * gain * reverb_detail::kErPanL[j]);
            earlyWeightRight_[j][m] = static_cast<float>(weights[m] * gain * reverb_detail::kErPanR[j]);
        }
    }
    // Runs from 0.55 in the smallest room to 0.725 in the largest; room size 1 gives about 0.65.
    diffusion_ = 0.55f + 0.175f * std::clamp((room - 0.3f) / 1.2f, 0.0f, 1.0f);
    updateFeedbackGains();
}

// A 60 dB decay in the current decay time per pass through each line.
void ReverbFDNModule::updateFeedbackGains() {
    const float room = values_[kRoomSize].load(std::memory_order_relaxed);
    for (int i = 0; i < kLines; ++i) {
        // A line of 29.7 ms with a 2 s decay gets 10^-0.04455, about 0.90 per pass; some 67 passes
        // fit into 2 s and together make 60 dB. The parameter ranges lead to at most about 0.994,
        // so 0.999 is only a backstop that keeps the loop below unity. A decay of zero would
        // divide by zero and gives silence instead.
        feedbackGain_[i] = currentDecay_ <= 0.0f ? 0.0f
                                                 : std::min(std::pow(10.0f, -3.0f * reverb_detail::kPrimeBaseMs[i] *
                                                                                room * 0.001f / currentDecay_),
                                                            0.999f);
    }
}

void ReverbFDNModule::updateDamping() {
    damping_.setTargets(designBiquad(BiquadType::LowPass, values_[kDampHigh].load(std::memory_order_relaxed), 0.0f,
                                     0.7f, static_cast<float>(context().sampleRate)));
}

// Rebuilds all buffers and states for a sample rate while keeping the parameter values. The order
// matters near the end: updateDelays reads the size of early_ and, through updateFeedbackGains,
// currentDecay_, so both have to be set before it runs.
void ReverbFDNModule::prepare(const ProcessContext& context) {
    storeContext(context);
    const auto fs = static_cast<float>(context.sampleRate);
    // Sized as a delay line of 0.225 s would be: a power of two at least 8 samples beyond.
    const auto needed = static_cast<uint32_t>(0.225f * fs) + 8u;
    uint32_t size = 8;
    while (size < needed) size <<= 1;
    // One row per sample with the eight lines side by side, so a write fills one row and a single
    // index serves all lines. At 44100 Hz, 9930 samples are needed and 16384 rows are allocated.
    tank_.assign(std::size_t(size) * kLines, 0.0f);
    tankMask_ = size - 1;
    tankWrite_ = 0;
    for (int i = 0; i < kLines; ++i) {
        lfoPhase_[i] = reverb_detail::kTankLfoPhase0[i];
        lfoIncrement_[i] = reverb_detail::kTankLfoHz[i] * reverb_detail::kTwoPi / fs;
        lastRead_[i] = 0.0f;
        dampS1_[i] = dampS2_[i] = highS1_[i] = highS2_[i] = 0.0f;
    }
    for (Biquad* filter : {&damping_, &highPass_}) {
        filter->sampleRate = fs;
        filter->clearState();
        filter->snapToTargets();
    }
    highPass_.setTargets(designBiquad(BiquadType::HighPass, 70.0f, 0.0f, 0.5f, fs));
    // The damping the parameter holds, so a new sample rate keeps the setting.
    updateDamping();
    early_.prepare(fs, 0.09f * fs);
    // Holds 0.2 s, the 200 ms upper limit of the pre-delay parameter.
    predelay_.prepare(fs, 0.2f * fs);
    predelay_.jumpToDelay(predelaySamples());
    for (int k = 0; k < kDiffusers; ++k) {
        diffusers_[k].prepare(fs, 0.1f * fs);
        diffusers_[k].jumpToDelay(reverb_detail::kDiffuserMs[k] * 0.001f * fs);
    }
    blockLeft_.prepare(fs);
    blockRight_.prepare(fs);
    const float decay = values_[kDecay].load(std::memory_order_relaxed);
    wet_.setup(fs, 0.01f);
    wet_.reset(values_[kWet].load(std::memory_order_relaxed));
    dry_.setup(fs, 0.01f);
    dry_.reset(values_[kDry].load(std::memory_order_relaxed));
    decay_.setup(fs, 0.01f);
    decay_.reset(decay);
    currentDecay_ = decay;
    updateDelays();
    // The lines start at their full length; otherwise they would glide there audibly after a
    // prepare.
    for (int i = 0; i < kLines; ++i) currentLength_[i] = targetLength_[i];
    updateFeedbackGains();
}

// Moves wet and dry together: a mix of 0.35 stores 0.35 and 0.65. Setting wet or dry through
// setParameter changes that level alone, and getMix then reports the wet one.
void ReverbFDNModule::setMix(float mix) {
    if (!std::isfinite(mix)) return;
    mix = std::clamp(mix, 0.0f, 1.0f);
    values_[kWet].store(mix, std::memory_order_relaxed);
    values_[kDry].store(1.0f - mix, std::memory_order_relaxed);
    IEffectModule::setMix(mix);
}

float ReverbFDNModule::getMix() const { return values_[kWet].load(std::memory_order_relaxed); }

void ReverbFDNModule::setParameter(unsigned int id, float value) {
    if (!std::isfinite(value)) return;
    switch (id) {
        case kRoomSize:
            values_[id].store(std::clamp(value, 0.3f, 1.5f), std::memory_order_relaxed);
            // The store has to come first, because updateDelays reads the room size back from
            // values_. The same holds for the pre-delay and the damping below.
            updateDelays();
            break;
        case kDecay:
            values_[id].store(std::clamp(value, 0.1f, 10.0f), std::memory_order_relaxed);
            decay_.target = values_[id].load(std::memory_order_relaxed);
            break;
        case kPredelay:
            values_[id].store(std::clamp(value, 0.0f, 200.0f), std::memory_order_relaxed);
            predelay_.setDelay(predelaySamples());
            break;
        case kDampHigh:
            values_[id].store(std::clamp(value, 1000.0f, 16000.0f), std::memory_order_relaxed);
            updateDamping();
            break;
        case kWidth:
        case kWet:
        case kDry: values_[id].store(std::clamp(value, 0.0f, 1.0f), std::memory_order_relaxed); break;
        case kMix: setMix(value); break;
        default: break;
    }
}

float ReverbFDNModule::getParameter(unsigned int id) const {
    if (id == kMix) return getMix();
    // The range check keeps an unknown id from indexing past the array.
    return id >= kRoomSize && id <= kDry ? values_[id].load(std::memory_order_relaxed) : 0.0f;
}

void ReverbFDNModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (in.numChannels < 1 || out.numChannels < 1 || count < 1) return;

    // The levels may be written from the control side: their smoothers pick them up per block.
    wet_.target = values_[kWet].load(std::memory_order_relaxed);
    dry_.target = values_[kDry].load(std::memory_order_relaxed);
    // Stepped once per block, so the power taken for each line's gain is also computed once per
    // block and not per sample.
    currentDecay_ = decay_.step();
    updateFeedbackGains();

    const float width = values_[kWidth].load(std::memory_order_relaxed);
    const float inverseChannels = 1.0f / static_cast<float>(in.numChannels);
    const bool stereoIn = in.numChannels >= 2;
    float* const outRight = out.numChannels >= 2 ? out.channels[1] : nullptr;

    int32_t i = 0;
    // Stops at the first sample where the levels and the pre-delay have come to rest. With
    // settledPath_ off, this loop handles the whole block.
    for (; i < count && !(settledPath_ && settled()); ++i) {
        const float w = wet_.step();
        const float d = dry_.step();
        const float inLeft = in.channels[0][i];
        const float inRight = stereoIn ? in.channels[1][i] : inLeft;
        float sum = 0.0f;
        for (int32_t c = 0; c < in.numChannels; ++c) sum += in.channels[c][i];

        // Everything after the pre-delay recirculates: only finite input goes in.
        predelay_.write(finiteOrZero(sum * inverseChannels));
        float p = predelay_.readLinear();
        early_.write(p);
        // Each diffuser is read before it is written, so v comes from earlier samples and never
        // from the current one.
        for (DelayLine& diffuser : diffusers_) {
            const float v = diffuser.readLinear();
            diffuser.write(p + diffusion_ * v);
            p = v - diffusion_ * p;
        }
        float earlyLeft = 0.0f, earlyRight = 0.0f;
        readEarly(early_.writeIndex(), earlyLeft, earlyRight);
        float left = 0.0f, right = 0.0f;
        tankStep(p, earlyLeft, earlyRight, width, left, right);
        out.channels[0][i] = d * inLeft + w * left;
        if (outRight) outRight[i] = d * inRight + w * right;
    }

    // Settled: the input side runs stage by stage over runs that read only what was written before
    // them; the tank, whose reads move with its modulation, stays sample by sample.
    const float w = wet_.current, d = dry_.current;
    alignas(16) float diffused[kRun], earlyLeft[kRun], earlyRight[kRun], feed[kRun], read[kRun];
    while (i < count) {
        // At least one sample as long as each diffuser can reach that far, so the loop moves on;
        // short delays cut the run instead of reading samples not yet written.
        const int32_t n = std::min(count - i, runReach());
        for (int32_t k = 0; k < n; ++k) {
            float sum = 0.0f;
            for (int32_t c = 0; c < in.numChannels; ++c) sum += in.channels[c][i + k];
            feed[k] = finiteOrZero(sum * inverseChannels);
        }
        // The sample loop reads after its write has advanced the index. Adding 1 gives the first
        // sample of the run that same position, although the whole run is written before it is
        // read.
        const uint32_t predelayStart = predelay_.writeIndex() + 1u;
        predelay_.writeBlock(feed, n);
        predelay_.readLinearBlockFrom(predelayStart, diffused, n);
        const uint32_t earlyStart = early_.writeIndex() + 1u;
        early_.writeBlock(diffused, n);
        for (DelayLine& diffuser : diffusers_) {
            diffuser.readLinearBlock(read, n);
            // feed is free for reuse here, since the pre-delay has already taken its contents.
            // diffused carries the signal from one diffuser to the next.
            for (int32_t k = 0; k < n; ++k) feed[k] = diffused[k] + diffusion_ * read[k];
            diffuser.writeBlock(feed, n);
            for (int32_t k = 0; k < n; ++k) diffused[k] = read[k] - diffusion_ * diffused[k];
        }
        for (int32_t k = 0; k < n; ++k) readEarly(earlyStart + static_cast<uint32_t>(k), earlyLeft[k], earlyRight[k]);
        for (int32_t k = 0; k < n; ++k, ++i) {
            float left = 0.0f, right = 0.0f;
            tankStep(diffused[k], earlyLeft[k], earlyRight[k], width, left, right);
            const float inLeft = in.channels[0][i];
            const float inRight = stereoIn ? in.channels[1][i] : inLeft;
            out.channels[0][i] = d * inLeft + w * left;
            if (outRight) outRight[i] = d * inRight + w * right;
        }
    }
}

bool ReverbFDNModule::settled() const { return wet_.atRest() && dry_.atRest() && predelay_.settled(); }

int32_t ReverbFDNModule::runReach() const {
    // The pre-delay is read after its write: a fractional read below two samples would take in the
    // next write, and a read near the far end of the ring a write made later in the run.
    const float delay = std::max(predelay_.currentDelay(), 1.0f);
    if (delay < 2.0f && delay != std::floor(delay)) return 1;
    // Writing a whole run first overwrites the oldest samples, so the run must end before it
    // reaches those the first reads still need.
    const auto farEnd = static_cast<int32_t>(predelay_.size()) - static_cast<int32_t>(delay) - 2;
    int32_t reach = std::min(kRun, std::max(farEnd, 1));
    // A diffuser's input contains its own output, so a run may not be longer than its delay
    // allows: later samples would need values the same run has yet to write.
    for (const DelayLine& diffuser : diffusers_) reach = std::min(reach, diffuser.blockReach());
    return reach;
}

void ReverbFDNModule::readEarly(uint32_t writeIndex, float& left, float& right) const {
    const float* const ring = early_.data();
    const uint32_t mask = early_.mask();
    float sumLeft = 0.0f, sumRight = 0.0f;
    for (int j = 0; j < reverb_detail::kTaps; ++j) {
        // The unsigned subtraction may wrap below zero; the mask still finds the right slot
        // because the ring's size is a power of two.
        const uint32_t i1 = writeIndex - earlyBack_[j];
        const float x0 = ring[(i1 - 1u) & mask], x1 = ring[i1 & mask], x2 = ring[(i1 + 1u) & mask],
                    x3 = ring[(i1 + 2u) & mask];
        const float* const l = earlyWeightLeft_[j];
        const float* const r = earlyWeightRight_[j];
        sumLeft += l[0] * x0 + l[1] * x1 + l[2] * x2 + l[3] * x3;
        sumRight += r[0] * x0 + r[1] * x1 + r[2] * x2 + r[3] * x3;
    }
    left = sumLeft;
    right = sumRight;
}

// Advances the tank by one sample: finds each line's read position, reads and filters all lines,
// mixes them into the row at tankWrite_, then moves the index on. Every read has to come before
// that write, because the row still holds the oldest samples.
void ReverbFDNModule::tankStep(float p, float earlyLeft, float earlyRight, float width, float& left, float& right) {
    using reverb_detail::splat;
    const auto farthest = static_cast<float>(tankMask_ - 3);
    float* const tank = tank_.data();
    const uint32_t mask = tankMask_;
    // The lines as lanes, four at a time.
    float whole[kLines], t[kLines];
    for (int k = 0; k < kLines; k += 4) {
        FloatLanes length = loadLanes(currentLength_ + k);
        // Covers 0.1% of the remaining way per sample, so a new room size bends the lines over
        // about 1000 samples instead of jumping.
        length += splat(0.001f) * (loadLanes(targetLength_ + k) - length);
        storeLanes(currentLength_ + k, length);
        const FloatLanes phase = loadLanes(lfoPhase_ + k);
        FloatLanes distance = length + loadLanes(depth_ + k) * reverb_detail::sineOfWrapped(phase);
        // The limits keep the four samples of the cubic read between the newest row and the
        // oldest, even at the peak of the modulation.
        distance = reverb_detail::select(distance < splat(4.0f), splat(4.0f), distance);
        distance = reverb_detail::select(distance > splat(farthest), splat(farthest), distance);
        // Wrapped, so the phase keeps its precision however long the playback.
        const FloatLanes next = phase + loadLanes(lfoIncrement_ + k);
        storeLanes(lfoPhase_ + k, reverb_detail::select(next >= splat(reverb_detail::kTwoPi),
                                                        next - splat(reverb_detail::kTwoPi), next));
        // The whole part, rounded through the float grid of 2^23 (far above any distance) and
        // taken one down where that rounded up. The read lies a fraction 1 − (distance − whole)
        // past the sample whole + 1 back.
        FloatLanes n = (distance + splat(8388608.0f)) - splat(8388608.0f);
        // A distance of 1309.77 rounds to 1310 and is taken down to 1309, leaving t = 0.23 past
        // the sample 1310 back. The addition and subtraction above must not be simplified away,
        // since the rounding happens between them.
        n = reverb_detail::select(n > distance, n - splat(1.0f), n);
        storeLanes(whole + k, n);
        storeLanes(t + k, splat(1.0f) - (distance - n));
    }
    alignas(16) float x0[kLines], x1[kLines], x2[kLines], x3[kLines];
    for (int k = 0; k < kLines; ++k) {
        const uint32_t i1 = tankWrite_ - static_cast<uint32_t>(whole[k]) - 1u;
        x0[k] = tank[((i1 - 1u) & mask) * kLines + uint32_t(k)];
        x1[k] = tank[(i1 & mask) * kLines + uint32_t(k)];
        x2[k] = tank[((i1 + 1u) & mask) * kLines + uint32_t(k)];
        x3[k] = tank[((i1 + 2u) & mask) * kLines + uint32_t(k)];
    }
    // All lines share these coefficients, so the glide advances once per sample here; only the
    // filter states are kept per line.
    const BiquadCoefficients& dc = damping_.advanceGlide();
    const BiquadCoefficients& hc = highPass_.advanceGlide();
    alignas(16) float filtered[kLines];
    for (int k = 0; k < kLines; k += 4) {
        const FloatLanes a = loadLanes(x0 + k), b = loadLanes(x1 + k), c = loadLanes(x2 + k), e = loadLanes(x3 + k);
        const FloatLanes u = loadLanes(t + k);
        const FloatLanes y = splat(0.5f) *
                             ((-a + splat(3) * b - splat(3) * c + e) * u * u * u +
                              (splat(2) * a - splat(5) * b + splat(4) * c - e) * u * u + (c - a) * u + splat(2) * b);
        // The output further down uses this value as read, before damping and high-pass; the
        // filters act only on what goes round again.
        storeLanes(lastRead_ + k, y);
        const FloatLanes damped = splat(dc.b0) * y + loadLanes(dampS1_ + k);
        // The first state takes in the old second state, so these two stores cannot change places.
        storeLanes(dampS1_ + k, loadLanes(dampS2_ + k) + splat(dc.b1) * y - splat(dc.a1) * damped);
        storeLanes(dampS2_ + k, splat(dc.b2) * y - splat(dc.a2) * damped);
        const FloatLanes high = splat(hc.b0) * damped + loadLanes(highS1_ + k);
        storeLanes(highS1_ + k, loadLanes(highS2_ + k) + splat(hc.b1) * damped - splat(hc.a1) * high);
        storeLanes(highS2_ + k, splat(hc.b2) * damped - splat(hc.a2) * high);
        storeLanes(filtered + k, high);
    }
    float total = 0.0f;
    for (int k = 0; k < kLines; ++k) total += filtered[k];
    // Householder mixing, I - (2/8)·J, with the diffused input fed to every line.
    float* const row = tank + std::size_t(tankWrite_) * kLines;
    for (int k = 0; k < kLines; k += 4) {
        // A lone 1 in one line returns as 0.75 there and -0.25 in the seven others, whose squares
        // add up to 1. The mixing thus loses no energy, and the decay comes from the gains and the
        // filters.
        storeLanes(row + k,
                   loadLanes(feedbackGain_ + k) * (loadLanes(filtered + k) - splat(0.25f * total)) + splat(0.125f * p));
    }
    tankWrite_ = (tankWrite_ + 1u) & mask;

    const float a = 0.25f * (lastRead_[0] + lastRead_[1] + lastRead_[2] + lastRead_[3]);
    const float b = 0.25f * (lastRead_[4] + lastRead_[5] + lastRead_[6] + lastRead_[7]);
    // The first four lines make the left side and the last four the right. Width 1 gives back a
    // and b unchanged, width 0 sends their mean to both sides; with a = 0.4 and b = 0.2, width 0.5
    // gives 0.35 and 0.25. The early reflections keep their own panning at any width.
    const float mid = 0.5f * (a + b);
    const float side = 0.5f * (a - b);
    left = blockLeft_.process(mid + width * side + 0.6f * earlyLeft);
    right = blockRight_.process(mid - width * side + 0.6f * earlyRight);
}

}  // namespace qarn::zfx::dsp
