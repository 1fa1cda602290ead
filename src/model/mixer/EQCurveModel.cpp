/*
 * Computes the equaliser curve to draw: the response of each band in dB at given frequencies,
 * summed over the bands. A band becomes a set of biquad coefficients, whose transfer function is
 * evaluated at the wanted frequency. logFrequencyPoints makes frequencies evenly spaced on a
 * logarithmic axis, and combinedResponse returns one value per frequency in the order given.
 */
#include "model/mixer/EQCurveModel.h"

#include <cmath>

#include "dsp/zfx/primitives/Biquad.h"

namespace qarn {
namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr float kSampleRate = 44100.0f;
constexpr float kLog10Of20 = 1.30103f;

}  // namespace

std::optional<EQCurveModel::BandType> EQCurveModel::bandType(std::int64_t rawValue) {
    if (rawValue < 0 || rawValue > 6) return std::nullopt;
    return static_cast<BandType>(rawValue);
}

std::string_view EQCurveModel::displayName(BandType type) {
    switch (type) {
        case BandType::off: return "关闭";
        case BandType::bell: return "钟形";
        case BandType::lowShelf: return "低搁架";
        case BandType::highShelf: return "高搁架";
        case BandType::lowCut: return "低切";
        case BandType::highCut: return "高切";
        case BandType::notch: return "陷波";
    }
    return "关闭";
}

float EQCurveModel::Band::magnitudeAt(float f) const {
    // A result of 0 dB adds nothing to the sum. The negated comparisons reject NaN along with zero
    // and negative values.
    if (!isEnabled || type == BandType::off || !(f > 0) || !(freq > 0) || !(q > 0)) return 0;

    using zfx::dsp::BiquadType;
    BiquadType filter = BiquadType::Peak;
    switch (type) {
        case BandType::bell: filter = BiquadType::Peak; break;
        case BandType::lowShelf: filter = BiquadType::LowShelf; break;
        case BandType::highShelf: filter = BiquadType::HighShelf; break;
        // A low cut lets the highs pass, hence the crossed names here and in the next case.
        case BandType::lowCut: filter = BiquadType::HighPass; break;
        case BandType::highCut: filter = BiquadType::LowPass; break;
        case BandType::notch: filter = BiquadType::Notch; break;
        case BandType::off: return 0;
    }
    // The same filter the equaliser module runs, so the drawn curve is the heard one.
    const zfx::dsp::BiquadCoefficients c = zfx::dsp::designBiquad(filter, freq, gain, q, kSampleRate);

    // Evaluated in double: deep in a cut the numerator is a small difference of values near 1, which
    // single precision would leave a tenth of a decibel off.
    const double w = static_cast<double>(f) * kTwoPi / kSampleRate;
    // Cosines and sines of w and 2w stand for the delays of one and two samples; the imaginary
    // parts below are negative because a delay turns the phase backwards.
    const double cw = std::cos(w), sw = std::sin(w);
    const double c2w = std::cos(2 * w), s2w = std::sin(2 * w);
    const double numRe = c.b0 + c.b1 * cw + c.b2 * c2w;
    const double numIm = -c.b1 * sw - c.b2 * s2w;
    const double denRe = 1 + c.a1 * cw + c.a2 * c2w;
    const double denIm = -c.a1 * sw - c.a2 * s2w;
    double h = std::sqrt(numRe * numRe + numIm * numIm) / std::sqrt(denRe * denRe + denIm * denIm);
    // A notch can reach zero at its centre, where the logarithm has no finite value; this floor
    // equals -200 dB and also replaces NaN.
    if (!(h >= 1e-10)) h = 1e-10;
    return static_cast<float>(20 * std::log10(h));
}

std::vector<float> EQCurveModel::combinedResponse(std::span<const Band> bands, std::span<const float> frequencies) {
    std::vector<float> out;
    out.reserve(frequencies.size());
    for (float f : frequencies) {
        float sum = 0;
        // Gains of filters in series multiply, so their decibels add: 6 dB and -2 dB give 4 dB.
        for (const Band& band : bands) sum += band.magnitudeAt(f);
        out.push_back(sum);
    }
    return out;
}

std::vector<float> EQCurveModel::logFrequencyPoints(int count) {
    std::vector<float> points;
    if (count <= 0) return points;
    // Handled apart because last would be 0 and the loop would divide 0 by 0.
    if (count == 1) return {std::pow(10.0f, kLog10Of20)};
    points.reserve(static_cast<size_t>(count));
    const float last = static_cast<float>(count - 1);
    for (int i = 0; i < count; ++i) {
        // Runs three decades up from 20 Hz: a count of 4 gives about 20, 200, 2000 and 20000.
        points.push_back(std::pow(10.0f, kLog10Of20 + 3.0f * static_cast<float>(i) / last));
    }
    return points;
}

}  // namespace qarn
