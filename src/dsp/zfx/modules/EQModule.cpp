/*
 * Filters audio through a chain of biquad bands, working in place on the output buffers. Every
 * band holds its settings as atomics along with one filter for the left and one for the right
 * channel. setParameter stores a setting and redesigns that band at once, and prepare redesigns
 * them all for a new sample rate. process copies the input across, gathers the bands that are
 * switched on and runs them in band order.
 */
#include "dsp/zfx/modules/EQModule.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace qarn::zfx::dsp {
namespace {

// Shared by the descriptors in params and the clamps in setParameter, so the advertised and the
// accepted ranges cannot differ.
constexpr float kZfxEqMinFreq = 20, kZfxEqMaxFreq = 20000;
constexpr float kZfxEqMinGain = -18, kZfxEqMaxGain = 18;
constexpr float kZfxEqMinQ = 0.1f, kZfxEqMaxQ = 24;
// process may hand all bands to processCascade in one call, so raising kBandCount past the cascade
// limit has to fail here.
static_assert(EQModule::kBandCount <= Biquad::kMaxCascade, "every band fits one cascade");

}  // namespace

EQModule::EQModule() {
    for (int b = 0; b < kBandCount; ++b)
        bands_[static_cast<std::size_t>(b)].freq = kDefaultFrequencies[static_cast<std::size_t>(b)];
}

// Builds the list on the first call and keeps it in the module, so returned references stay valid
// as long as the module does. Band n owns ids 5n + 1 to 5n + 5 in the order frequency, gain, Q,
// type, enabled; band 2 has 11 to 15. setParameter and getParameter rely on that order.
const std::vector<ParamDescriptor>& EQModule::params() const {
    if (paramsBuilt_) return params_;
    params_.clear();
    params_.reserve(std::size_t{kBandCount} * 5);
    for (int n = 0; n < kBandCount; ++n) {
        const std::string band = std::to_string(n);
        const auto id = static_cast<uint32_t>(5 * n);
        const float freq = kDefaultFrequencies[static_cast<std::size_t>(n)];
        params_.push_back({id + 1,
                           "band" + band + "_freq",
                           "Band" + band + " Freq",
                           "Hz",
                           kZfxEqMinFreq,
                           kZfxEqMaxFreq,
                           freq,
                           {false, false, true},
                           {}});
        params_.push_back(
            {id + 2, "band" + band + "_gain", "Band" + band + " Gain", "dB", kZfxEqMinGain, kZfxEqMaxGain, 0, {}, {}});
        params_.push_back(
            {id + 3, "band" + band + "_q", "Band" + band + " Q", "", kZfxEqMinQ, kZfxEqMaxQ, 0.7f, {}, {}});
        params_.push_back(
            {id + 4, "band" + band + "_type", "Band" + band + " Type", "", 0, 6, 0, {false, true, false}, {}});
        params_.push_back(
            {id + 5, "band" + band + "_enabled", "Band" + band + " On", "", 0, 1, 1, {false, true, false}, {}});
    }
    paramsBuilt_ = true;
    return params_;
}

// Undoes the numbering from params: id 14 gives j = 13, so band 13 / 5 = 2 and field 13 % 5 = 3,
// its type. Id 0 must be refused first, as id - 1 would wrap to a huge index. A NaN is refused
// too, since clamping would let it through to the integer cast.
void EQModule::setParameter(unsigned int id, float value) {
    if (id == 0 || id > kBandCount * 5 || !std::isfinite(value)) return;
    const unsigned int j = id - 1;
    Band& band = bands_[j / 5];
    switch (j % 5) {
        case 0: band.freq.store(std::clamp(value, kZfxEqMinFreq, kZfxEqMaxFreq), std::memory_order_relaxed); break;
        case 1: band.gain.store(std::clamp(value, kZfxEqMinGain, kZfxEqMaxGain), std::memory_order_relaxed); break;
        case 2: band.q.store(std::clamp(value, kZfxEqMinQ, kZfxEqMaxQ), std::memory_order_relaxed); break;
        case 3:
            // A fraction is dropped, so 2.9 selects type 2, the low shelf.
            band.type.store(static_cast<int32_t>(std::clamp(std::trunc(value), 0.0f, 6.0f)), std::memory_order_relaxed);
            break;
        default: band.enabled.store(value > 0.5f, std::memory_order_relaxed); break;
    }
    updateCoefficients(band);
}

// Uses the same id arithmetic as setParameter, so the two switches must change together. Type and
// enabled come back as floats, and an unknown id gives 0.
float EQModule::getParameter(unsigned int id) const {
    if (id == 0 || id > kBandCount * 5) return 0.0f;
    const unsigned int j = id - 1;
    const Band& band = bands_[j / 5];
    switch (j % 5) {
        case 0: return band.freq.load(std::memory_order_relaxed);
        case 1: return band.gain.load(std::memory_order_relaxed);
        case 2: return band.q.load(std::memory_order_relaxed);
        case 3: return static_cast<float>(band.type.load(std::memory_order_relaxed));
        default: return band.enabled.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
    }
}

// Type 0 means no filter: the design is skipped, default coefficients are set and process passes
// the band over. The first table entry is there so that the type can serve as the index. Types 1
// to 3 (peak and the shelves) use the gain; types 4 to 6 (high-pass, low-pass, notch) are designed
// with 0 dB, while the stored gain is kept for a later change of type.
void EQModule::updateCoefficients(Band& band) {
    static constexpr BiquadType kFilterOfType[] = {BiquadType::Peak,      BiquadType::Peak,     BiquadType::LowShelf,
                                                   BiquadType::HighShelf, BiquadType::HighPass, BiquadType::LowPass,
                                                   BiquadType::Notch};
    const int32_t type = band.type.load(std::memory_order_relaxed);
    BiquadCoefficients coefficients;
    if (type >= 1 && type <= 6) {
        const float gain = type <= 3 ? band.gain.load(std::memory_order_relaxed) : 0.0f;
        coefficients = designBiquad(kFilterOfType[type], band.freq.load(std::memory_order_relaxed), gain,
                                    band.q.load(std::memory_order_relaxed), static_cast<float>(context().sampleRate));
    }
    // Both channels get the same response, but each filter keeps its own signal history.
    band.left.setTargets(coefficients);
    band.right.setTargets(coefficients);
}

// The context must be stored before the loop, because updateCoefficients reads the sample rate
// from it. Coefficients depend on that rate, so bands that are switched off are redesigned as well
// and are ready when enabled.
void EQModule::prepare(const ProcessContext& context) {
    storeContext(context);
    for (Band& band : bands_) {
        for (Biquad* filter : {&band.left, &band.right}) {
            filter->sampleRate = static_cast<float>(context.sampleRate);
            filter->clearState();
            filter->snapToTargets();
        }
        updateCoefficients(band);
    }
}

// Copying comes first because the filters then work on the output alone. Channels beyond the
// second are copied but not filtered.
void EQModule::process(const core::AudioBlock& in, core::AudioBlock& out, const core::AudioBlock*) {
    const int32_t channels = std::min(in.numChannels, out.numChannels);
    const int32_t count = std::min(in.numSamples, out.numSamples);
    if (count < 1) return;
    for (int32_t c = 0; c < channels; ++c) {
        // Processing in place needs no copy; memmove rather than memcpy allows for buffers that
        // partly overlap.
        if (in.channels[c] != out.channels[c]) {
            std::memmove(out.channels[c], in.channels[c], static_cast<std::size_t>(count) * sizeof(float));
        }
    }
    if (out.numChannels < 1) return;
    Biquad* lefts[kBandCount];
    Biquad* rights[kBandCount];
    int active = 0;
    // Packs the active bands to the front: if bands 0 and 3 are on, they take entries 0 and 1 and
    // active is 2. A band left out gets no samples in this block, so its filter history stands
    // still.
    for (Band& band : bands_) {
        if (!band.enabled.load(std::memory_order_relaxed) || band.type.load(std::memory_order_relaxed) == 0) continue;
        lefts[active] = &band.left;
        rights[active] = &band.right;
        ++active;
    }
    if (out.numChannels >= 2) {
        Biquad::processCascade(lefts, rights, active, out.channels[0], out.channels[1], count);
    } else {
        // With a single output channel the left filters run one after another over the whole block
        // and the right ones are left alone.
        for (int k = 0; k < active; ++k) lefts[k]->processBlock(out.channels[0], count);
    }
    // A NaN or infinity in the input stays in a filter's state for good: such a state starts over.
    for (int k = 0; k < active; ++k) {
        // Looked at once per block rather than per sample, and for the bands gathered above, as
        // the others took in no audio.
        lefts[k]->clearStateIfNotFinite();
        rights[k]->clearStateIfNotFinite();
    }
}

}  // namespace qarn::zfx::dsp
