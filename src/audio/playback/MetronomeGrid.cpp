/*
 * Turns tempo and metre changes into beat anchors measured in samples and finds, for a given
 * sample, its place in the beat and the bar. fromMaps gathers the change ticks, looks for the
 * first beat at or after each one and stores the beat length, metre and end that apply from there.
 * phaseAt picks an anchor by binary search, so anchors must ascend by sample, and counts rounded
 * beats from it.
 */
#include "audio/playback/MetronomeGrid.h"

#include <algorithm>
#include <cmath>

#include "audio/playback/MetronomePattern.h"
#include "model/document/AppConstants.h"

namespace qarn {

namespace {

constexpr double tpq = AppConstants::defaultTPQ;

// Multiplies from the anchor instead of adding up rounded beats, so rounding errors do not build
// up: beats of 100.4 from 0 start at 100, 201 and 301.
double beatStart(const MetronomeGrid::Anchor& anchor, double k) {
    return std::floor(anchor.sample + k * anchor.beatFrames + 0.5);
}

}  // namespace

std::optional<MetronomeGrid> MetronomeGrid::single(double anchorSample, double beatFrames, std::uint64_t beatInBar,
                                                   std::int64_t beatsPerBar, std::uint32_t accentMask) {
    // The negated comparison also refuses a beat shorter than one sample.
    if (!std::isfinite(anchorSample) || !std::isfinite(beatFrames) || !(beatFrames >= 1)) return std::nullopt;
    MetronomeGrid grid;
    grid.anchors.push_back({std::max(anchorSample, 0.0), beatFrames, beatInBar, std::max<std::int64_t>(beatsPerBar, 1),
                            accentMask, std::numeric_limits<double>::infinity()});
    return grid;
}

std::optional<MetronomeGrid> MetronomeGrid::fromMaps(const std::vector<TempoSlot>& tempos,
                                                     const std::vector<TimeSignatureSlot>& timeSignatures,
                                                     double sampleRate) {
    if (!std::isfinite(sampleRate) || !(sampleRate > 0)) return std::nullopt;
    for (const auto& slot : tempos)
        if (!std::isfinite(slot.tempo) || !(slot.tempo > 0) || !std::isfinite(slot.tick)) return std::nullopt;
    for (const auto& slot : timeSignatures)
        if (slot.beatsPerBar <= 0 || slot.beatUnit <= 0 || !std::isfinite(slot.tick)) return std::nullopt;

    // Slots on the same tick keep their given order, so the later one wins in tempoAt.
    std::vector<TempoSlot> sortedTempos = tempos;
    std::stable_sort(sortedTempos.begin(), sortedTempos.end(),
                     [](const TempoSlot& a, const TempoSlot& b) { return a.tick < b.tick; });
    const std::vector<TimeSignatureSlot> metres = AppConstants::effectiveTimeSignatures(timeSignatures);
    // Tick 0 is a change even with empty maps, so the song start gets a beat length and a metre.
    std::vector<double> changes{0};
    for (const auto& slot : sortedTempos) changes.push_back(std::max(slot.tick, 0.0));
    for (const auto& slot : metres) changes.push_back(std::max(slot.tick, 0.0));
    std::sort(changes.begin(), changes.end());
    changes.erase(std::unique(changes.begin(), changes.end()), changes.end());

    const auto tempoAt = [&](double tick) {
        double bpm = sortedTempos.empty() ? AppConstants::defaultTempo : sortedTempos.front().tempo;
        for (const auto& slot : sortedTempos)
            if (slot.tick <= tick) bpm = slot.tempo;
        return bpm;
    };
    // Whole samples, so that an anchor and the change before it meet exactly.
    const auto sampleAt = [&](double tick) {
        return std::round(AppConstants::tickToSec(tick, tempos, tpq) * sampleRate);
    };

    MetronomeGrid grid;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const double change = changes[i];
        const double next = i + 1 < changes.size() ? changes[i + 1] : std::numeric_limits<double>::infinity();
        double metreStart = 0;
        MetronomePattern pattern;
        // The break relies on metres ascending by tick; the last one at or before the change
        // applies.
        for (const auto& slot : metres) {
            if (slot.tick > change) break;
            metreStart = std::max(slot.tick, 0.0);
            pattern = MetronomePattern(slot);
        }
        const double beatTicks = pattern.beatTicks(tpq);
        // Whole beats from the metre start up to the change: with beats of 480 ticks, a change at
        // 700 gives 2, the beat at 960. The small subtraction keeps a change that sits on a beat
        // from being pushed to the next one by a rounding error.
        const double beats = std::ceil((change - metreStart) / beatTicks - 1e-9);
        const double beatTick = metreStart + beats * beatTicks;
        // A change that no beat follows before the next one adds nothing of its own.
        if (beatTick >= next) continue;
        Anchor anchor;
        anchor.sample = sampleAt(beatTick);
        // At 48000 samples per second and 120 quarters per minute a quarter lasts 24000 samples
        // and an eighth 12000.
        anchor.beatFrames = sampleRate * 60.0 / tempoAt(beatTick) * 4.0 / static_cast<double>(pattern.beatUnit);
        anchor.beatsPerBar = pattern.beatsPerBar;
        anchor.beatInBar = static_cast<std::uint64_t>(std::fmod(beats, static_cast<double>(pattern.beatsPerBar)));
        anchor.accentMask = pattern.accentMask;
        anchor.endSample = std::isfinite(next) ? sampleAt(next) : next;
        if (!std::isfinite(anchor.sample) || !std::isfinite(anchor.beatFrames) || !(anchor.beatFrames >= 1))
            return std::nullopt;
        grid.anchors.push_back(anchor);
    }
    if (grid.anchors.empty()) return std::nullopt;
    return grid;
}

MetronomeGrid::Phase MetronomeGrid::phaseAt(std::uint64_t sample) const noexcept {
    if (anchors.empty()) return {};
    const double p = static_cast<double>(sample);
    auto after = std::upper_bound(anchors.begin(), anchors.end(), p,
                                  [](double value, const Anchor& anchor) { return value < anchor.sample; });
    const Anchor& anchor = after == anchors.begin() ? anchors.front() : *(after - 1);
    // Before the first anchor its beats are counted backwards, with k negative and no later anchor
    // as a limit.
    const double nextAnchor = after == anchors.end() || after == anchors.begin()
                                  ? std::numeric_limits<double>::infinity()
                                  : after->sample;
    double k = std::floor((p - anchor.sample) / anchor.beatFrames);
    if (beatStart(anchor, k) > p) k -= 1;
    // Rounding can start a beat just before the division reaches it: with beats of 100.4 from 0,
    // sample 100 divides to beat 0, but beat 1 starts at 100.
    if (beatStart(anchor, k + 1) <= p) k += 1;
    // A beat the next change cuts short is not started again at the old length.
    while (k > 0 && beatStart(anchor, k) >= anchor.endSample) k -= 1;
    const double start = beatStart(anchor, k);
    double following = beatStart(anchor, k + 1);
    // The old beat is held until the next anchor. With beats of 100 from 0, an end at 250 and the
    // next anchor at 320, sample 310 is 110 into the beat of 200, with 10 frames to go.
    if (following >= anchor.endSample) following = nextAnchor;
    following = std::min(following, nextAnchor);
    const auto bars = static_cast<double>(std::max<std::int64_t>(anchor.beatsPerBar, 1));
    double beat = std::fmod(static_cast<double>(anchor.beatInBar) + k, bars);
    // One beat before an anchor on beat 0 of a 4-beat bar, fmod gives -1, which becomes beat 3.
    if (beat < 0) beat += bars;
    Phase phase;
    phase.posInBeat = static_cast<std::uint64_t>(p - start);
    phase.beatInBar = static_cast<std::uint64_t>(beat);
    phase.accentMask = anchor.accentMask;
    const double ahead = std::ceil(following - p);
    // A distance near 2^64 or infinite does not fit the integer type, so it becomes the largest
    // value.
    phase.framesToNextBeat = ahead >= 1 ? (ahead < 1.8e19 ? static_cast<std::uint64_t>(ahead) : ~std::uint64_t{0}) : 1;
    return phase;
}

}  // namespace qarn
