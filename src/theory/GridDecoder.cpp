/*
 * Snaps onsets to grid ticks by finding the cheapest path through a lattice with one column per
 * onset. candidates supplies the positions of a column, distance and beatPenalty price each
 * position, and the prior prices the step from one position to the next; viterbi fills the columns
 * forwards and then follows the back links. quantize wraps this for timed events: it turns seconds
 * into ticks, picks a phase by comparing path costs, decodes once more at that phase and passes
 * the notes to cleanOverlaps. Ties go to the earlier candidate.
 */
#include "theory/GridDecoder.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstddef>
#include <limits>

namespace qarn::GridDecoder {

namespace decoderDetail {

constexpr double window = 180;      // candidates within this many ticks of the onset
constexpr double minInterval = 80;  // smallest decodable interval
constexpr double beatWeight = 0.6;
constexpr double quantizeLambdaMs = 60;
constexpr double infinity = std::numeric_limits<double>::infinity();

double ticksPerSecond(double tempo) { return tempo / 60 * 480; }

// Ascending grid positions within the window, none negative; else the nearest grid line.
std::vector<double> candidates(double w, double u) {
    std::vector<double> out;
    const double kLo = std::ceil((w - window) / u);
    const double kHi = std::max(kLo, std::floor((w + window) / u));
    if (std::isfinite(kLo) && std::isfinite(kHi)) {
        // At most 2 × 180 / 40 + 1 lines; the bound only matters where doubles lose whole numbers.
        const double count = std::min(kHi - kLo + 1, 16.0);
        for (double i = 0; i < count; ++i) {
            const double c = u * (kLo + i) + 0.0;  // + 0.0: never a negative zero
            if (c >= 0) out.push_back(c);
        }
    }
    // The list must not be empty, since viterbi reads position 0 of a column. An onset at -300 has
    // no line from 0 up in its window and gets -240 on the 240 grid.
    if (out.empty()) out.push_back(u * std::round(w / u) + 0.0);
    return out;
}

// A tick count from a real, truncated; 0 below 0 or for NaN, the largest count above it.
uint32_t tickCount(double value) {
    if (!(value > 0)) return 0;
    if (value >= 4294967295.0) return 4294967295u;
    return static_cast<uint32_t>(value);
}

}  // namespace decoderDetail

double gridStep(GridPolicy policy) {
    switch (policy) {
        case GridPolicy::strictEighth: return 240;
        case GridPolicy::strictSixteenth: return 120;
        case GridPolicy::natural: return 40;
    }
    return 240;
}

double beatPenalty(double cand, double barTicks, double w) {
    // With a bar of 0 beats the divisor falls back to 1, as fmod by 0 gives NaN; whole ticks then
    // count as bar starts.
    const double pos = barTicks > 1 ? std::fmod(cand, barTicks) : std::fmod(cand, 1.0);
    double strength = 0.15;
    // Strongest level first, because a beat is also a multiple of 240 and 120. At weight 0.6 a bar
    // start costs 0, another beat 0.12, an eighth 0.3, a sixteenth 0.45 and other ticks 0.51.
    if (pos == 0) strength = 1;
    else if (std::fmod(pos, 480) == 0) strength = 0.8;
    else if (std::fmod(pos, 240) == 0) strength = 0.5;
    else if (std::fmod(pos, 120) == 0) strength = 0.25;
    return w * (1 - strength);
}

ViterbiResult viterbi(std::span<const double> onsetTicks, double tempo, int64_t beatsPerBar, GridPolicy policy,
                      const RhythmPrior& prior, double lambdaMs) {
    using namespace decoderDetail;
    if (onsetTicks.empty() || !(tempo > 0)) return {{}, infinity};
    std::vector<double> onsets(onsetTicks.begin(), onsetTicks.end());
    // std::sort needs a consistent order, which < does not give once a NaN is present;
    // strong_order ranks every double.
    std::sort(onsets.begin(), onsets.end(), [](double a, double b) { return std::strong_order(a, b) < 0; });

    const double u = gridStep(policy);
    // The distance in ticks that costs 1: tempo 120 with 60 ms gives 57.6 ticks. The lower limit
    // of 1 avoids dividing by 0 when lambdaMs is 0.
    const double sigma = std::max(tempo / 60 * lambdaMs / 1000 * 480, 1.0);
    const double barTicks = double(beatsPerBar) * 480;

    // The four vectors run in parallel, one entry per candidate position; back holds an index into
    // the previous column's positions.
    struct Column {
        std::vector<double> positions, emission, cost;
        std::vector<std::size_t> back;
    };
    std::vector<Column> lattice(onsets.size());
    for (std::size_t i = 0; i < onsets.size(); ++i) {
        Column& col = lattice[i];
        const double w = onsets[i];
        col.positions = candidates(w, u);
        for (const double c : col.positions)
            col.emission.push_back(std::fabs(w - c) / sigma + beatPenalty(c, barTicks, beatWeight));
        col.cost.assign(col.positions.size(), infinity);
        col.back.assign(col.positions.size(), 0);
        if (i == 0) {
            col.cost = col.emission;
            continue;
        }
        const Column& prev = lattice[i - 1];
        bool reached = false;
        for (std::size_t c = 0; c < col.positions.size(); ++c) {
            std::optional<std::size_t> winner;
            double best = 0;
            for (std::size_t p = 0; p < prev.positions.size(); ++p) {
                const double interval = col.positions[c] - prev.positions[p];
                // Skips predecessors that no path reaches and intervals under 80 ticks, so on the
                // 40-tick grid neighbouring lines cannot follow each other here.
                if (!std::isfinite(prev.cost[p]) || !(interval >= minInterval)) continue;
                const double value = prev.cost[p] - prior.score(std::span<const double>(&interval, 1));
                if (!winner || value < best) {
                    winner = p;
                    best = value;
                }
            }
            if (winner) {
                col.cost[c] = col.emission[c] + best;
                col.back[c] = *winner;
                reached = reached || std::isfinite(col.cost[c]);
            }
        }
        if (!reached) {
            // No allowed transition (two onsets inside one coarse cell): the first candidate,
            // joined to the previous onset's first, without beat penalty or prior.
            const double prevBest = prev.cost.empty() ? 0 : *std::min_element(prev.cost.begin(), prev.cost.end());
            // Leaves position 0 as the sole way on, as the next column skips infinite costs.
            // Onsets at 230 and 250 on the 240 grid both have just tick 240 and end up sharing it.
            std::fill(col.cost.begin(), col.cost.end(), infinity);
            col.cost[0] = prevBest + std::fabs(w - col.positions[0]) / sigma;
            col.back[0] = 0;
        }
    }

    const Column& last = lattice.back();
    std::size_t end = 0;
    for (std::size_t c = 1; c < last.cost.size(); ++c)
        if (last.cost[c] < last.cost[end]) end = c;

    ViterbiResult result;
    result.cost = last.cost[end];
    result.decoded.resize(onsets.size());
    std::size_t chosen = end;
    for (std::size_t i = onsets.size(); i-- > 0;) {
        const Column& col = lattice[i];
        // A lone candidate gets full confidence: sigma is at least 1, so the margin is at least 4
        // and clamps to 1.
        double margin = 4 * sigma;
        if (col.positions.size() > 1) {
            double other = infinity;
            for (std::size_t c = 0; c < col.positions.size(); ++c)
                if (c != chosen) other = std::min(other, col.emission[c]);
            // Negative when the path runs through a position that is dearer by itself, which gives
            // confidence 0; a margin of 0.2 gives 0.4, and 0.5 or more gives 1.
            margin = other - col.emission[chosen];
        }
        result.decoded[i] = {col.positions[chosen], std::min(std::max(2 * margin, 0.0), 1.0)};
        if (i > 0) chosen = col.back[chosen];
    }
    return result;
}

std::vector<GridDecodedNote> decode(std::span<const double> onsetTicks, double tempo, int64_t beatsPerBar,
                                    GridPolicy policy, const RhythmPrior& prior, double lambdaMs) {
    return viterbi(onsetTicks, tempo, beatsPerBar, policy, prior, lambdaMs).decoded;
}

double decodeCost(std::span<const double> onsetTicks, double tempo, int64_t beatsPerBar, GridPolicy policy,
                  const RhythmPrior& prior, double lambdaMs) {
    return viterbi(onsetTicks, tempo, beatsPerBar, policy, prior, lambdaMs).cost;
}

std::vector<MIDINote> quantize(std::span<const NoteEvent> events, double tempo, std::optional<double> phaseSec,
                               int64_t beatsPerBar, GridPolicy policy, const RhythmPrior& prior) {
    using namespace decoderDetail;
    if (events.empty() || !(tempo > 0) || !std::isfinite(tempo)) return {};
    const double tps = ticksPerSecond(tempo);
    std::vector<double> raw;
    raw.reserve(events.size());
    for (const NoteEvent& e : events) raw.push_back(tps * e.onsetSec);

    auto shifted = [&](double phase) {
        std::vector<double> out(raw.size());
        for (std::size_t k = 0; k < raw.size(); ++k) out[k] = raw[k] - phase;
        return out;
    };
    double phase = 0;
    if (phaseSec) {
        phase = tps * *phaseSec;
    } else {
        double best = infinity;
        for (const double candidate : TempoPhaseEstimator::phaseCandidates(raw)) {
            // A full search for each candidate; phase stays 0 if no cost is finite.
            const double cost = viterbi(shifted(candidate), tempo, beatsPerBar, policy, prior, quantizeLambdaMs).cost;
            if (cost < best) {
                best = cost;
                phase = candidate;
            }
        }
    }

    const auto decoded = viterbi(shifted(phase), tempo, beatsPerBar, policy, prior, quantizeLambdaMs).decoded;
    std::vector<MIDINote> notes;
    notes.reserve(decoded.size());
    // Pairing by index works because viterbi returns ascending onsets and the events are required
    // to be ascending too.
    for (std::size_t k = 0; k < decoded.size() && k < events.size(); ++k) {
        const uint32_t start = tickCount(std::max(0.0, decoded[k].onsetTick));
        // The end stays where the event ends, also when the decoded onset lay before tick 0.
        const double end = tps * events[k].offsetSec - phase;
        notes.emplace_back(events[k].midi, events[k].velocity, start, tickCount(std::max(end - double(start), 1.0)));
    }
    return cleanOverlaps(std::move(notes));
}

std::vector<MIDINote> cleanOverlaps(std::vector<MIDINote> notes) {
    std::stable_sort(notes.begin(), notes.end(), [](auto& a, auto& b) { return a.startTick < b.startTick; });
    // 64 bits wide, since start plus duration can exceed 32 bits and would wrap to a small number.
    int64_t prevEnd = 0;
    for (MIDINote& note : notes) {
        // Notes of 0 to 500 and 480 to 720 become 0 to 500 and 500 to 720; a second note ending at
        // 490 would become 1 tick long at 500.
        if (note.startTick < prevEnd) {
            const int64_t end = int64_t(note.startTick) + int64_t(note.durationTicks);
            note.startTick = static_cast<uint32_t>(std::min<int64_t>(prevEnd, 4294967295));
            note.durationTicks = static_cast<uint32_t>(std::max<int64_t>(1, end - prevEnd));
        }
        prevEnd = int64_t(note.startTick) + int64_t(note.durationTicks);
    }
    return notes;
}

}  // namespace qarn::GridDecoder
