#include "analysis/MixAnalyzer.h"

#include <algorithm>
#include <cmath>

#include "audio/mix/LoudnessAnalyzer.h"

namespace qarn::MixAnalyzer {

namespace {
inline double mixSample(const float* channel, int64_t i) {
    const float x = channel[i];
    return std::isfinite(x) ? double(x) : 0.0;
}

// Σ_b 10^((v_b + offset) ÷ 10) over the bands of one row.
double mixRowPower(const std::vector<float>& row, double offsetDb) {
    double sum = 0.0;
    for (float v : row) sum += std::pow(10.0, (double(v) + offsetDb) / 10.0);
    return sum;
}
}  // namespace

int shortestSegmentFrames(int hop, double sampleRate) {
    const double secondsPerFrame = double(hop) / sampleRate;
    const double frames = std::ceil(shortestSegmentSec / secondsPerFrame);
    if (!(frames >= 1.0)) return 1;
    return int(std::min(frames, 1e9));
}

LoudnessDomain loudnessDomain(const float* left, const float* right, int64_t frameCount, double sampleRate,
                              const std::vector<double>& shortTerm) {
    LoudnessDomain d;
    d.integratedLUFS = LoudnessAnalyzer::integratedLufs(left, right, frameCount, sampleRate);
    const float peak = LoudnessAnalyzer::truePeak(left, right, frameCount);
    d.truePeakDb = peak > 0.0f && std::isfinite(peak) ? 20.0 * std::log10(double(peak)) : -70.0;
    for (std::size_t i = 0; i < shortTerm.size(); i += contourStep) d.shortTermContour.push_back(shortTerm[i]);
    d.lra = LoudnessAnalyzer::lra(shortTerm);
    return d;
}

SpectrumDomain spectrumDomain(const TimeFrequencyMatrix& matrix) {
    SpectrumDomain s;
    if (matrix.frames.empty() || matrix.bandEdges.size() < 2) return s;
    const std::size_t bands = matrix.bandEdges.size() - 1;
    std::vector<double> mean(bands, 0.0);
    for (const auto& row : matrix.frames)
        for (std::size_t b = 0; b < bands && b < row.size(); ++b)
            mean[b] += std::pow(10.0, (double(row[b]) + powerOffsetDb) / 10.0);
    double octave[10] = {};
    double low = 0.0, mid = 0.0, high = 0.0, total = 0.0, weighted = 0.0;
    for (std::size_t b = 0; b < bands; ++b) {
        const double p = mean[b] / double(matrix.frames.size());
        const double centre = std::sqrt(matrix.bandEdges[b] * matrix.bandEdges[b + 1]);
        for (int o = 0; o < 10; ++o) {
            if (centre >= octaveCentres[o] / sqrt2 && centre < octaveCentres[o] * sqrt2) {
                octave[o] += p;
                break;
            }
        }
        if (centre < lowLimitHz) low += p;
        else if (centre < highLimitHz) mid += p;
        else high += p;
        total += p;
        weighted += p * centre;
    }
    const double sum = low + mid + high;
    const bool measured = sum > 0.0 && std::isfinite(sum);
    for (int o = 0; o < 10; ++o) s.octaveBands.push_back({octaveCentres[o], measured ? octave[o] * 100.0 / sum : 0.0});
    if (measured) {
        s.lowSharePct = low * 100.0 / sum;
        s.midSharePct = mid * 100.0 / sum;
        s.highSharePct = high * 100.0 / sum;
    }
    if (total > 0.0 && std::isfinite(weighted / total)) s.spectralCentroidHz = weighted / total;
    return s;
}

DynamicsDomain dynamicsDomain(const float* left, const float* right, int64_t frameCount,
                              const TimeFrequencyMatrix& matrix) {
    DynamicsDomain d;
    double peak = 0.0, energy = 0.0;
    const int channels = right ? 2 : 1;
    for (int64_t i = 0; i < frameCount; ++i) {
        const double l = mixSample(left, i);
        peak = std::max(peak, std::fabs(l));
        energy += l * l;
        if (right) {
            const double r = mixSample(right, i);
            peak = std::max(peak, std::fabs(r));
            energy += r * r;
        }
    }
    if (frameCount > 0) {
        const double rms = std::sqrt(energy / (double(channels) * double(frameCount)));
        if (rms > 0.0 && std::isfinite(rms)) d.crestDb = 20.0 * std::log10(peak / rms);
    }
    int onsets = 0;
    const auto& frames = matrix.frames;
    if (frames.size() >= 5) {
        std::vector<double> e(frames.size());
        for (std::size_t j = 0; j < frames.size(); ++j) e[j] = mixRowPower(frames[j], powerOffsetDb);
        int64_t last = -onsetHoldOff;
        for (int64_t j = 4; j < int64_t(frames.size()); ++j) {
            if (j - last <= onsetHoldOff - 1) continue;
            const double m = (e[j - 1] + e[j - 2] + e[j - 3] + e[j - 4]) * 0.25;
            if (m > 0.0 && e[j] / m > onsetRatio) {
                ++onsets;
                last = j;
            }
        }
    }
    if (matrix.durationSec > 0.0) d.onsetDensityPerSec = double(onsets) / matrix.durationSec;
    return d;
}

StereoDomain stereoDomain(const float* left, const float* right, int64_t frameCount) {
    StereoDomain s;
    if (frameCount <= 0 || !left || !right) return s;
    double el = 0.0, er = 0.0, c = 0.0, em = 0.0, es = 0.0;
    for (int64_t i = 0; i < frameCount; ++i) {
        const double l = mixSample(left, i), r = mixSample(right, i);
        el += l * l;
        er += r * r;
        c += l * r;
        const double mid = (l + r) / 2.0, side = (l - r) / 2.0;
        em += mid * mid;
        es += side * side;
    }
    if (el > 0.0) s.lrBalanceDb = er > 0.0 ? 10.0 * std::log10(el / er) : 60.0;
    else s.lrBalanceDb = er > 0.0 ? -60.0 : 0.0;
    if (el > 0.0 && er > 0.0) s.correlation = std::clamp(c / std::sqrt(el * er), -1.0, 1.0);
    if (em > 0.0) s.midSideRatioDb = es > 0.0 ? 10.0 * std::log10(em / es) : 60.0;
    else s.midSideRatioDb = es > 0.0 ? -60.0 : 0.0;
    // Sums that overflowed (samples near the float limit) measure nothing.
    for (double* v : {&s.lrBalanceDb, &s.correlation, &s.midSideRatioDb})
        if (!std::isfinite(*v)) *v = 0.0;
    return s;
}

TimeDomain timeDomain(const TimeFrequencyMatrix& matrix) {
    TimeDomain t;
    const auto& frames = matrix.frames;
    if (frames.empty()) return t;
    const double s = double(matrix.hop) / matrix.sampleRate;
    const int shortest = shortestSegmentFrames(matrix.hop, matrix.sampleRate);
    struct Run {
        int64_t start, end;
        bool silent;
    };
    std::vector<Run> raw;
    for (int64_t j = 0; j < int64_t(frames.size()); ++j) {
        const double p = mixRowPower(frames[std::size_t(j)], 0.0);
        const bool silent = !(p > 0.0) || 10.0 * std::log10(p) < silenceDb;
        if (!raw.empty() && raw.back().silent == silent) raw.back().end = j + 1;
        else raw.push_back({j, j + 1, silent});
    }
    std::vector<Run> merged;
    for (const Run& run : raw) {
        if (run.end - run.start < shortest && !merged.empty()) merged.back().end = run.end;
        else merged.push_back(run);
    }
    if (merged.size() > 1 && merged[0].end - merged[0].start < shortest) {
        merged[1].start = merged[0].start;
        merged.erase(merged.begin());
    }
    int64_t active = 0;
    for (const Run& run : merged) {
        t.segments.push_back({double(run.start) * s, double(run.end) * s, run.silent});
        if (!run.silent) active += run.end - run.start;
    }
    t.activeRatio = double(active) / double(frames.size());
    return t;
}

MixAnalysisReport analyze(const float* left, const float* right, int64_t frameCount, double sampleRate,
                          const TimeFrequencyMatrix* matrix, const std::vector<Section>* sections) {
    const TimeFrequencyMatrix own = matrix ? TimeFrequencyMatrix{}
                                           : TimeFrequencyMatrixAnalyzer::analyze(left, right, frameCount, sampleRate);
    const TimeFrequencyMatrix& m = matrix ? *matrix : own;
    const auto shortTerm = LoudnessAnalyzer::shortTermSeries(left, right, frameCount, sampleRate);

    MixAnalysisReport report;
    report.loudness = loudnessDomain(left, right, frameCount, sampleRate, shortTerm);
    report.spectrum = spectrumDomain(m);
    report.dynamics = dynamicsDomain(left, right, frameCount, m);
    if (right) report.stereo = stereoDomain(left, right, frameCount);
    report.time = timeDomain(m);
    if (sections) {
        std::vector<SectionLoudness> out;
        for (const Section& section : *sections) {
            double sum = 0.0;
            int count = 0;
            for (std::size_t i = 0; i < shortTerm.size(); ++i) {
                const double end = (double(i) + 30.0) * 0.1;
                if (section.startSec < end && end <= section.endSec) {
                    sum += shortTerm[i];
                    ++count;
                }
            }
            if (count > 0) out.push_back({section.name, section.startSec, section.endSec, sum / double(count)});
        }
        report.sectionLoudness = std::move(out);
    }
    report.sampleRate = sampleRate;
    report.durationSec = double(std::max<int64_t>(frameCount, 0)) / sampleRate;
    return report;
}

MixAnalysisReport analyze(const std::vector<float>& left, const std::vector<float>* right, double sampleRate,
                          const TimeFrequencyMatrix* matrix, const std::vector<Section>* sections) {
    return analyze(left.data(), right ? right->data() : nullptr, int64_t(left.size()), sampleRate, matrix, sections);
}

}  // namespace qarn::MixAnalyzer
