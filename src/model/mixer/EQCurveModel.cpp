#include "model/mixer/EQCurveModel.h"

#include <cmath>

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
    if (!isEnabled || type == BandType::off || !(f > 0) || !(freq > 0) || !(q > 0)) return 0;

    const float w0 = freq * kTwoPi / kSampleRate;
    const float w = f * kTwoPi / kSampleRate;
    const float A = std::pow(10.0f, gain / 40.0f);
    const float alpha = std::sin(w0) / (2.0f * q);
    const float c = std::cos(w0);

    float b0 = 1, b1 = 0, b2 = 0, a0 = 1, a1 = 0, a2 = 0;
    switch (type) {
        case BandType::bell:
            b0 = 1 + alpha * A;
            b1 = -2 * c;
            b2 = 1 - alpha * A;
            a0 = 1 + alpha / A;
            a1 = -2 * c;
            a2 = 1 - alpha / A;
            break;
        case BandType::lowShelf: {
            const float s = 2 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1) - (A - 1) * c + s);
            b1 = 2 * A * ((A - 1) - (A + 1) * c);
            b2 = A * ((A + 1) - (A - 1) * c - s);
            a0 = (A + 1) + (A - 1) * c + s;
            a1 = -2 * ((A - 1) + (A + 1) * c);
            a2 = (A + 1) + (A - 1) * c - s;
            break;
        }
        case BandType::highShelf: {
            const float s = 2 * std::sqrt(A) * alpha;
            b0 = A * ((A + 1) + (A - 1) * c + s);
            b1 = -2 * A * ((A - 1) + (A + 1) * c);
            b2 = A * ((A + 1) + (A - 1) * c - s);
            a0 = (A + 1) - (A - 1) * c + s;
            a1 = 2 * ((A - 1) - (A + 1) * c);
            a2 = (A + 1) - (A - 1) * c - s;
            break;
        }
        case BandType::lowCut:
            b0 = (1 + c) / 2;
            b1 = -(1 + c);
            b2 = (1 + c) / 2;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        case BandType::highCut:
            b0 = (1 - c) / 2;
            b1 = 1 - c;
            b2 = (1 - c) / 2;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        case BandType::notch:
            b0 = 1;
            b1 = -2 * c;
            b2 = 1;
            a0 = 1 + alpha;
            a1 = -2 * c;
            a2 = 1 - alpha;
            break;
        case BandType::off: return 0;
    }

    const float cw = std::cos(w), sw = std::sin(w);
    const float c2w = std::cos(2 * w), s2w = std::sin(2 * w);
    const float numRe = b0 + b1 * cw + b2 * c2w;
    const float numIm = -b1 * sw - b2 * s2w;
    const float denRe = a0 + a1 * cw + a2 * c2w;
    const float denIm = -a1 * sw - a2 * s2w;
    float h = std::sqrt(numRe * numRe + numIm * numIm) / std::sqrt(denRe * denRe + denIm * denIm);
    if (!(h >= 1e-10f)) h = 1e-10f;
    return 20 * std::log10(h);
}

std::vector<float> EQCurveModel::combinedResponse(std::span<const Band> bands, std::span<const float> frequencies) {
    std::vector<float> out;
    out.reserve(frequencies.size());
    for (float f : frequencies) {
        float sum = 0;
        for (const Band& band : bands) sum += band.magnitudeAt(f);
        out.push_back(sum);
    }
    return out;
}

std::vector<float> EQCurveModel::logFrequencyPoints(int count) {
    std::vector<float> points;
    if (count <= 0) return points;
    if (count == 1) return {std::pow(10.0f, kLog10Of20)};
    points.reserve(static_cast<size_t>(count));
    const float last = static_cast<float>(count - 1);
    for (int i = 0; i < count; ++i) {
        points.push_back(std::pow(10.0f, kLog10Of20 + 3.0f * static_cast<float>(i) / last));
    }
    return points;
}

}  // namespace qarn
