#include "analysis/MixAnalyzer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

#include "audio/mix/LoudnessAnalyzer.h"
#include "audio/mix/TruePeakWalk.h"
#include "platform/ConcurrentBuild.h"

namespace qarn::MixAnalyzer {

namespace {
inline double mixSample(const float* channel, int64_t i) {
    const float x = channel[i];
    return std::isfinite(x) ? double(x) : 0.0;
}

inline double cellPower(float v, double offsetDb) { return std::pow(10.0, (double(v) + offsetDb) / 10.0); }

// What the matrix domains sum, cell by cell: with `cells`, 10^((v + 120) ÷ 10) of every cell at
// `cellStart[j] + b`; with `offsetRows`, the same summed over each row in band order; with
// `plainRows`, each row's Σ 10^(v ÷ 10) in band order. Rows are filled part by part, so the
// parts may be computed on separate threads; every figure built from them then sums in the
// order a single pass would.
struct MatrixPowers {
    std::vector<std::size_t> cellStart;
    // Every cell is written by `fill` before it is read; left uninitialised rather than zeroed.
    std::unique_ptr<double[]> cells;
    std::vector<double> offsetRows, plainRows;

    // `rowWidth`, when not 0, is the band count every row will have once filled (a matrix still
    // being computed); otherwise the rows are measured as they are.
    MatrixPowers(const TimeFrequencyMatrix& m, bool withCells, bool withOffsetRows, bool withPlainRows,
                 std::size_t rowWidth = 0) {
        const std::size_t rows = m.frames.size();
        if (withCells) {
            cellStart.resize(rows + 1, 0);
            for (std::size_t j = 0; j < rows; ++j)
                cellStart[j + 1] = cellStart[j] + (rowWidth ? rowWidth : m.frames[j].size());
            cells.reset(new double[cellStart.back()]);
        }
        if (withOffsetRows) offsetRows.resize(rows);
        if (withPlainRows) plainRows.resize(rows);
    }

    // Rows [first, last), whose columns must be complete.
    void fill(const TimeFrequencyMatrix& m, std::size_t first, std::size_t last) {
        last = std::min(last, m.frames.size());
        for (std::size_t j = first; j < last; ++j) {
            const auto& row = m.frames[j];
            if (cells || !offsetRows.empty()) {
                double* out = cells ? cells.get() + cellStart[j] : nullptr;
                double sum = 0.0;
                for (std::size_t b = 0; b < row.size(); ++b) {
                    const double p = cellPower(row[b], powerOffsetDb);
                    if (out) out[b] = p;
                    sum += p;
                }
                if (!offsetRows.empty()) offsetRows[j] = sum;
            }
            if (!plainRows.empty()) {
                double sum = 0.0;
                for (float v : row) sum += cellPower(v, 0.0);
                plainRows[j] = sum;
            }
        }
    }

    static MatrixPowers of(const TimeFrequencyMatrix& m, bool withCells, bool withOffsetRows, bool withPlainRows) {
        MatrixPowers powers(m, withCells, withOffsetRows, withPlainRows);
        powers.fill(m, 0, m.frames.size());
        return powers;
    }
};

LoudnessDomain loudnessFrom(double integratedLUFS, float truePeak, const std::vector<double>& shortTerm) {
    LoudnessDomain d;
    d.integratedLUFS = integratedLUFS;
    d.truePeakDb = truePeak > 0.0f && std::isfinite(truePeak) ? 20.0 * std::log10(double(truePeak)) : -70.0;
    for (std::size_t i = 0; i < shortTerm.size(); i += contourStep) d.shortTermContour.push_back(shortTerm[i]);
    d.lra = LoudnessAnalyzer::lra(shortTerm);
    return d;
}

SpectrumDomain spectrumFrom(const TimeFrequencyMatrix& matrix, const MatrixPowers& powers) {
    SpectrumDomain s;
    if (matrix.frames.empty() || matrix.bandEdges.size() < 2) return s;
    const std::size_t bands = matrix.bandEdges.size() - 1;
    std::vector<double> mean(bands, 0.0);
    for (std::size_t j = 0; j < matrix.frames.size(); ++j) {
        const double* row = powers.cells.get() + powers.cellStart[j];
        const std::size_t count = std::min(bands, matrix.frames[j].size());
        for (std::size_t b = 0; b < count; ++b) mean[b] += row[b];
    }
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

struct SampleSums {
    double peak = 0.0, energy = 0.0;
    double el = 0.0, er = 0.0, c = 0.0, em = 0.0, es = 0.0;
};

// One pass gathering what the crest factor and (with `stereo`) the stereo image sum; each sum
// runs in the order its own loop would take.
template <bool crest, bool stereo> SampleSums sampleSums(const float* left, const float* right, int64_t frameCount) {
    SampleSums s;
    for (int64_t i = 0; i < frameCount; ++i) {
        const double l = mixSample(left, i);
        if constexpr (crest) {
            s.peak = std::max(s.peak, std::fabs(l));
            s.energy += l * l;
        }
        if (right) {
            const double r = mixSample(right, i);
            if constexpr (crest) {
                s.peak = std::max(s.peak, std::fabs(r));
                s.energy += r * r;
            }
            if constexpr (stereo) {
                s.el += l * l;
                s.er += r * r;
                s.c += l * r;
                const double mid = (l + r) / 2.0, side = (l - r) / 2.0;
                s.em += mid * mid;
                s.es += side * side;
            }
        }
    }
    return s;
}

double crestDbFrom(const SampleSums& sums, bool hasRight, int64_t frameCount) {
    const int channels = hasRight ? 2 : 1;
    if (frameCount > 0) {
        const double rms = std::sqrt(sums.energy / (double(channels) * double(frameCount)));
        if (rms > 0.0 && std::isfinite(rms)) return 20.0 * std::log10(sums.peak / rms);
    }
    return 0.0;
}

StereoDomain stereoFrom(const SampleSums& sums) {
    StereoDomain s;
    const double el = sums.el, er = sums.er, em = sums.em, es = sums.es;
    if (el > 0.0) s.lrBalanceDb = er > 0.0 ? 10.0 * std::log10(el / er) : 60.0;
    else s.lrBalanceDb = er > 0.0 ? -60.0 : 0.0;
    if (el > 0.0 && er > 0.0) s.correlation = std::clamp(sums.c / std::sqrt(el * er), -1.0, 1.0);
    if (em > 0.0) s.midSideRatioDb = es > 0.0 ? 10.0 * std::log10(em / es) : 60.0;
    else s.midSideRatioDb = es > 0.0 ? -60.0 : 0.0;
    // Sums that overflowed (samples near the float limit) measure nothing.
    for (double* v : {&s.lrBalanceDb, &s.correlation, &s.midSideRatioDb})
        if (!std::isfinite(*v)) *v = 0.0;
    return s;
}

double crestDbOf(const float* left, const float* right, int64_t frameCount) {
    return crestDbFrom(sampleSums<true, false>(left, right, frameCount), right != nullptr, frameCount);
}

// `rowPowers`: each frame's offset power sum (MatrixPowers::offsetRows).
double onsetDensityOf(const TimeFrequencyMatrix& matrix, const std::vector<double>& rowPowers) {
    int onsets = 0;
    if (matrix.frames.size() >= 5) {
        const std::vector<double>& e = rowPowers;
        int64_t last = -onsetHoldOff;
        for (int64_t j = 4; j < int64_t(matrix.frames.size()); ++j) {
            if (j - last <= onsetHoldOff - 1) continue;
            const double m = (e[j - 1] + e[j - 2] + e[j - 3] + e[j - 4]) * 0.25;
            if (m > 0.0 && e[j] / m > onsetRatio) {
                ++onsets;
                last = j;
            }
        }
    }
    return matrix.durationSec > 0.0 ? double(onsets) / matrix.durationSec : 0.0;
}

// `rowPowers`: each frame's power sum without offset (MatrixPowers::plainRows).
TimeDomain timeFrom(const TimeFrequencyMatrix& matrix, const std::vector<double>& rowPowers) {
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
        const double p = rowPowers[std::size_t(j)];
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

// Runs every job once, on the shared worker pool's threads and the calling thread together.
void runTogether(const std::vector<std::function<void()>>& jobs) {
    buildConcurrently<char>(jobs.size(), [&jobs](std::size_t i) {
        jobs[i]();
        return char(0);
    });
}

// Parts of the concurrent measurement: small enough to spread over the pool's threads and to
// leave them free again soon, large enough that handing out a part costs little.
constexpr int64_t truePeakBlocksPerJob = 16;
constexpr int64_t columnsPerJob = 256;
constexpr std::size_t rowsPerJob = 512;

}  // namespace

int shortestSegmentFrames(int hop, double sampleRate) {
    const double secondsPerFrame = double(hop) / sampleRate;
    const double frames = std::ceil(shortestSegmentSec / secondsPerFrame);
    if (!(frames >= 1.0)) return 1;
    return int(std::min(frames, 1e9));
}

LoudnessDomain loudnessDomain(const float* left, const float* right, int64_t frameCount, double sampleRate,
                              const std::vector<double>& shortTerm) {
    return loudnessFrom(LoudnessAnalyzer::integratedLufs(left, right, frameCount, sampleRate),
                        LoudnessAnalyzer::truePeak(left, right, frameCount), shortTerm);
}

SpectrumDomain spectrumDomain(const TimeFrequencyMatrix& matrix) {
    return spectrumFrom(matrix, MatrixPowers::of(matrix, true, false, false));
}

DynamicsDomain dynamicsDomain(const float* left, const float* right, int64_t frameCount,
                              const TimeFrequencyMatrix& matrix) {
    DynamicsDomain d;
    d.crestDb = crestDbOf(left, right, frameCount);
    d.onsetDensityPerSec = onsetDensityOf(matrix, MatrixPowers::of(matrix, false, true, false).offsetRows);
    return d;
}

StereoDomain stereoDomain(const float* left, const float* right, int64_t frameCount) {
    if (frameCount <= 0 || !left || !right) return {};
    return stereoFrom(sampleSums<false, true>(left, right, frameCount));
}

TimeDomain timeDomain(const TimeFrequencyMatrix& matrix) {
    return timeFrom(matrix, MatrixPowers::of(matrix, false, false, true).plainRows);
}

// The domains above, their independent parts run at once: one K-weighting pass serving both the
// integrated loudness and the short-term series, the true-peak walk and the matrix in parts (each
// part of the matrix taking its cell powers once done, computed once for the spectrum and the
// onsets), one pass for the crest factor and the stereo image. Every figure is summed in the same
// order as the domain operations sum it.
MixAnalysisReport analyze(const float* left, const float* right, int64_t frameCount, double sampleRate,
                          const TimeFrequencyMatrix* matrix, const std::vector<Section>* sections,
                          TimeFrequencyMatrix* computed, std::optional<float> walkedTruePeak) {
    TimeFrequencyMatrix own = matrix ? TimeFrequencyMatrix{}
                                     : TimeFrequencyMatrixAnalyzer::unfilled(left, frameCount, sampleRate);
    const TimeFrequencyMatrix& m = matrix ? *matrix : own;

    std::vector<double> shortTerm;
    double integratedLUFS = LoudnessAnalyzer::floorValue;
    float truePeak = 0.0f;
    double crestDb = 0.0;
    StereoDomain stereo;
    std::vector<std::function<void()>> jobs;
    jobs.emplace_back([&] {
        const auto length = LoudnessAnalyzer::subblockLength(sampleRate);
        if (!length) return;
        const auto sums = LoudnessAnalyzer::kWeightedSubblockSums(left, right, frameCount, sampleRate);
        integratedLUFS = LoudnessAnalyzer::integratedLufs(sums, *length);
        shortTerm = LoudnessAnalyzer::shortTermSeries(sums, *length);
    });
    jobs.emplace_back([&] {
        if (frameCount <= 0 || !left) {
            crestDb = crestDbOf(left, right, frameCount);
            return;
        }
        const SampleSums sums = sampleSums<true, true>(left, right, frameCount);
        crestDb = crestDbFrom(sums, right != nullptr, frameCount);
        if (right) stereo = stereoFrom(sums);
    });

    const int64_t blocks = left && !walkedTruePeak ? TruePeakWalk::blockCount(frameCount) : 0;
    std::vector<std::optional<float>> blockPeaks(
        std::size_t((blocks + truePeakBlocksPerJob - 1) / truePeakBlocksPerJob));
    for (std::size_t part = 0; part < blockPeaks.size(); ++part) {
        jobs.emplace_back([&, part] {
            const int64_t first = int64_t(part) * truePeakBlocksPerJob;
            blockPeaks[part] = TruePeakWalk::runBlocks(left, right, frameCount, first, first + truePeakBlocksPerJob);
        });
    }
    // The cell powers of columns computed here are taken as each part of them is done, while
    // the rest still runs; those of a given matrix in parts of their own afterwards.
    MatrixPowers powers(m, true, true, true, matrix ? 0 : std::size_t(TimeFrequencyMatrixAnalyzer::bandCount));
    std::atomic<bool> columnsFailed{false};
    if (!matrix) {
        for (int64_t first = 0; first < int64_t(own.frames.size()); first += columnsPerJob) {
            jobs.emplace_back([&, first] {
                if (!TimeFrequencyMatrixAnalyzer::fillColumns(own, left, right, first, first + columnsPerJob))
                    columnsFailed = true;
                else powers.fill(own, std::size_t(first), std::size_t(first + columnsPerJob));
            });
        }
    }
    runTogether(jobs);
    if (columnsFailed) own.frames.clear();
    if (walkedTruePeak) {
        truePeak = *walkedTruePeak;
    } else if (blocks > 0) {
        // A walk whose scanner cannot be made measures nothing, as one walk over all blocks would.
        const bool scanned = std::all_of(blockPeaks.begin(), blockPeaks.end(), [](const auto& p) { return bool(p); });
        if (scanned)
            for (const auto& p : blockPeaks) truePeak = std::max(truePeak, *p);
    }

    if (matrix) {
        jobs.clear();
        for (std::size_t first = 0; first < m.frames.size(); first += rowsPerJob)
            jobs.emplace_back([&, first] { powers.fill(m, first, first + rowsPerJob); });
        runTogether(jobs);
    }

    MixAnalysisReport report;
    report.loudness = loudnessFrom(integratedLUFS, truePeak, shortTerm);
    report.spectrum = spectrumFrom(m, powers);
    report.dynamics.crestDb = crestDb;
    report.dynamics.onsetDensityPerSec = onsetDensityOf(m, powers.offsetRows);
    if (right) report.stereo = stereo;
    report.time = timeFrom(m, powers.plainRows);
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
    if (computed && !matrix) *computed = std::move(own);
    return report;
}

MixAnalysisReport analyze(const std::vector<float>& left, const std::vector<float>* right, double sampleRate,
                          const TimeFrequencyMatrix* matrix, const std::vector<Section>* sections) {
    return analyze(left.data(), right ? right->data() : nullptr, int64_t(left.size()), sampleRate, matrix, sections);
}

}  // namespace qarn::MixAnalyzer
