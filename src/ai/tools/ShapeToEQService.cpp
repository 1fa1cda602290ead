/*
 * Turns a handful of frequency and gain anchors into parameter values for one equaliser in an
 * effect chain. The anchors are validated and sorted, then become the target curve directly in
 * replace mode, or are added to the response of the current bands otherwise. The fitter
 * approximates that target with bands, which are written into the plan's parameter map together
 * with a text receipt. The chain itself is not modified: the plan says which slot to use and
 * whether it must be created first.
 */
#include "ai/tools/ShapeToEQService.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "foundation/AIDebug.h"
#include "model/mixer/EffectEQBandParams.h"

namespace qarn::ShapeToEQService {

namespace {

using TargetPoint = EQCurveFitting::TargetPoint;

constexpr int gridPoints = 160;
constexpr int bandCount = 16;

std::string formatted(const char* format, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, format, value);
    return buffer;
}

std::string frequencyLabel(float hz) {
    // The unit is chosen on the unrounded value: 999.6 Hz stays in Hz and prints as 1000Hz.
    if (hz >= 1000.0f) {
        // A trailing ".0" is cut: 2000 Hz gives "2kHz", while 2500 Hz gives "2.5kHz".
        std::string text = formatted("%.1f", static_cast<double>(hz) / 1000.0);
        if (text.size() >= 2 && text.ends_with(".0")) text.resize(text.size() - 2);
        return text + "kHz";
    }
    return formatted("%.0f", hz) + "Hz";
}

bool isNumber(const Json* value) { return value && value->is_number(); }

}  // namespace

std::array<EQCurveModel::Band, 16> eqBands(const EffectSlot& slot) { return EffectEQBandParams::bands(slot); }

float deltaCurve(const std::vector<TargetPoint>& anchors, float f) {
    if (anchors.empty()) return 0;
    if (anchors.size() == 1) {
        // A lone anchor becomes a triangle on the octave axis that reaches zero a third of an
        // octave to either side. An anchor of 6 dB gives 3 dB at a sixth of an octave away.
        const TargetPoint& a = anchors.front();
        return a.gainDb * std::max(0.0f, 1.0f - 3.0f * std::fabs(std::log2(f / a.freq)));
    }
    const TargetPoint& first = anchors.front();
    const TargetPoint& last = anchors.back();
    // The end points are tested before the range check. If all anchors share one frequency, each f
    // returns here or just below, so the division by a zero width is not reached.
    if (f == first.freq) return first.gainDb;
    if (f == last.freq) return last.gainDb;
    if (f < first.freq || f > last.freq) return 0;
    // Stops at the last anchor not above f, so the next one lies strictly above it. Anchors with
    // the same frequency are stepped over, which keeps the denominator below positive.
    size_t i = 0;
    while (i + 2 < anchors.size() && !(anchors[i + 1].freq > f)) ++i;
    const TargetPoint& a = anchors[i];
    const TargetPoint& b = anchors[i + 1];
    // Interpolates linearly in octaves, not in hertz: between 0 dB at 100 Hz and 6 dB at 400 Hz,
    // the value at 200 Hz is 3 dB.
    return a.gainDb +
           (b.gainDb - a.gainDb) * (std::log2(f) - std::log2(a.freq)) / (std::log2(b.freq) - std::log2(a.freq));
}

std::string receipt(const std::string& targetLabel, const std::vector<TargetPoint>& anchors,
                    const EQCurveFitting::FitResult& fit, const std::string& mode) {
    if (fit.bands.empty() || anchors.empty())
        return targetLabel + "目标曲线为平线，EQ 段已全部禁用（" + (mode == "replace" ? "替换" : "叠加") + "模式）";
    // The strict comparison keeps the lowest-frequency anchor when several sorted ones are equally
    // strong.
    const TargetPoint* strongest = &anchors.front();
    for (const TargetPoint& anchor : anchors)
        if (std::fabs(anchor.gainDb) > std::fabs(strongest->gainDb)) strongest = &anchor;
    std::string text = targetLabel + frequencyLabel(strongest->freq) + " " + (strongest->gainDb > 0 ? "推" : "挖") +
                       " " + formatted("%.0f", std::fabs(strongest->gainDb)) + "dB" + "（" +
                       std::to_string(fit.bands.size()) + " 段拟合，残差 " + formatted("%.1f", fit.maxResidualDb) +
                       "dB）";
    if (fit.maxResidualDb > 1.5f) text += "——残差略高，可增加锚点细化形状";
    return text;
}

Result evaluate(const AICommand& command, const std::vector<EffectSlot>& existingChain, const std::string& targetLabel,
                const EQCurveFitting& fitter) {
    const Json* raw = ai_value::find(command.params(), "anchors");
    if (!ai_value::isObjectList(raw) || raw->empty())
        return AICommandError("shapeToEQ 需要非空 anchors 数组 [{freq, gainDb}]");
    std::vector<TargetPoint> anchors;
    for (const Json& element : *raw) {
        const Json* freq = ai_value::find(element, "freq");
        const Json* gain = ai_value::find(element, "gainDb");
        // One bad anchor refuses the whole command. The negated comparison would also turn away a
        // NaN.
        if (!isNumber(freq) || !isNumber(gain) || !(freq->get<double>() > 0))
            return AICommandError("shapeToEQ 锚点需要 freq（正数 Hz）与 gainDb（dB）");
        anchors.push_back({static_cast<float>(freq->get<double>()), static_cast<float>(gain->get<double>())});
    }
    // deltaCurve needs ascending frequencies; stability keeps anchors of equal frequency in the
    // order they were given.
    std::stable_sort(anchors.begin(), anchors.end(),
                     [](const TargetPoint& a, const TargetPoint& b) { return a.freq < b.freq; });

    const std::string mode = command.string("mode").value_or("add");
    // Every mode other than "replace" takes the additive path.
    const bool replace = mode == "replace";

    Plan plan;
    const auto found = std::find_if(existingChain.begin(), existingChain.end(), [](const EffectSlot& slot) {
        const auto* builtin = std::get_if<EffectSlot::Builtin>(&slot.kind);
        return builtin && builtin->type == EffectType::eq;
    });
    std::array<EQCurveModel::Band, 16> current;
    if (found != existingChain.end()) {
        plan.eqIndex = static_cast<size_t>(found - existingChain.begin());
        current = eqBands(*found);
    } else {
        plan.needsEQCreation = true;
        plan.eqIndex = existingChain.size();
        current = eqBands(EffectSlot(EffectType::eq));
        AIDebug::log("shapeToEQ 自动建 EQ：target=" + targetLabel);
    }

    std::vector<TargetPoint> target;
    if (replace) {
        target = anchors;
    } else {
        // The target is the requested change plus the summed response of the present bands,
        // because the fitted bands overwrite those bands. Where they sum to 2 dB and the anchors
        // ask for 3 dB, the target is 5 dB.
        for (float f : EQCurveModel::logFrequencyPoints(gridPoints)) {
            float present = 0;
            for (const EQCurveModel::Band& band : current) present += band.magnitudeAt(f);
            target.push_back({f, deltaCurve(anchors, f) + present});
        }
    }
    const EQCurveFitting::Config config{1.0f, bandCount, 12.0f, 12.0f};
    const EQCurveFitting::FitResult fit = fitter.fit(target, config);

    // Must run before the next loop, which overwrites these values for the fitted bands. With
    // three fitted bands, the first three get keys[3] set to 1 and the other thirteen keep 0.
    for (int i = 0; i < bandCount; ++i) {
        const auto keys = EffectEQBandParams::keys(i);
        plan.params[keys[3]] = 0;
        plan.params[keys[4]] = 0;
    }
    for (size_t k = 0; k < fit.bands.size() && k < bandCount; ++k) {
        const auto keys = EffectEQBandParams::keys(static_cast<int>(k));
        const EQCurveModel::Band& band = fit.bands[k];
        plan.params[keys[0]] = band.freq;
        plan.params[keys[1]] = band.gain;
        plan.params[keys[2]] = band.q;
        plan.params[keys[4]] = static_cast<float>(static_cast<uint8_t>(band.type));
        plan.params[keys[3]] = 1;
    }
    AIDebug::log("shapeToEQ：target=" + targetLabel + " mode=" + mode + " anchors=" + std::to_string(anchors.size()) +
                 " " + "→ " + std::to_string(fit.bands.size()) + " 段，残差 " + formatted("%.1f", fit.maxResidualDb) +
                 "dB");
    // The receipt gets the anchors rather than the summed target, so it names the strongest
    // requested change.
    plan.feedback = receipt(targetLabel, anchors, fit, mode);
    return plan;
}

}  // namespace qarn::ShapeToEQService
