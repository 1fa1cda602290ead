/*
 * Turns a block's notes into labels such as texture, density and role. analyze gathers sums and
 * outer limits in one pass, asks hasOverlap, groove and averageStep for what depends on the order
 * of notes, and maps the numbers through the config's thresholds. Those three helpers sort for
 * themselves through inStartOrder, so notes may come in any order. Nothing is remembered between
 * calls except the constant default config.
 */
#include "theory/BlockAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "model/document/AppConstants.h"
#include "platform/Unicode.h"

namespace qarn {

// The static is built once, on first use and thread-safely, so the reference stays good as a
// default argument.
const AnalyzerConfig& AnalyzerConfig::defaults() {
    static const AnalyzerConfig value;
    return value;
}

namespace BlockAnalyzer {

namespace analyzerDetail {

// Returns pointers into the caller's notes, which must outlive the result. Notes that start
// together keep their given order, and that order affects the steps averageStep measures inside a
// chord.
std::vector<const MIDINote*> inStartOrder(std::span<const MIDINote> notes) {
    std::vector<const MIDINote*> out;
    out.reserve(notes.size());
    for (const MIDINote& n : notes) out.push_back(&n);
    std::stable_sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->startTick < b->startTick; });
    return out;
}

// Converts before adding, so the sum cannot overflow an integer type.
double endOf(const MIDINote& n) { return double(n.startTick) + double(n.durationTicks); }

bool contains(std::string_view text, std::string_view word) { return text.find(word) != std::string_view::npos; }

}  // namespace analyzerDetail

bool hasOverlap(std::span<const MIDINote> notes) {
    if (notes.size() < 2) return false;
    const auto ordered = analyzerDetail::inStartOrder(notes);
    // Comparing neighbours is enough as long as no length is negative: if each note starts at or
    // after the end of the one before, it also clears all earlier ones. A note ending at 480 and
    // one starting at 480 do not overlap.
    for (std::size_t i = 1; i < ordered.size(); ++i)
        if (double(ordered[i]->startTick) < analyzerDetail::endOf(*ordered[i - 1])) return true;
    return false;
}

double averageStep(std::span<const MIDINote> notes) {
    if (notes.size() < 2) return 0;
    const auto ordered = analyzerDetail::inStartOrder(notes);
    double sum = 0;
    // Pitches 60, 64, 62 give steps of 4 and 2, a mean of 3. Notes of a chord count as steps too.
    for (std::size_t i = 1; i < ordered.size(); ++i) sum += std::fabs(double(ordered[i]->note) - ordered[i - 1]->note);
    return sum / double(ordered.size() - 1);
}

std::optional<BlockAnnotation::Groove> groove(std::span<const MIDINote> notes, const AnalyzerConfig& config) {
    using Groove = BlockAnnotation::Groove;
    if (notes.size() < 2) return std::nullopt;
    const auto ordered = analyzerDetail::inStartOrder(notes);
    std::vector<double> intervals;
    for (std::size_t i = 1; i < ordered.size(); ++i) {
        const double interval = double(ordered[i]->startTick) - double(ordered[i - 1]->startTick);
        // Notes of a chord start together and give an interval of 0, which would drag the mean
        // down. Starts at 0, 0, 480 and 960 leave 480 and 480.
        if (interval > 0) intervals.push_back(interval);
    }
    if (intervals.empty()) return std::nullopt;
    double mean = 0;
    for (double v : intervals) mean += v;
    mean /= double(intervals.size());
    double squares = 0;
    for (double v : intervals) squares += (v - mean) * (v - mean);
    const double deviation = std::sqrt(squares / double(intervals.size()));
    // Dividing by the mean makes the spread relative, so one threshold serves short and long
    // intervals. Intervals 240 and 480 have mean 360 and deviation 120, a ratio of 0.33: under the
    // default 0.35, so not syncopated. The mean is then 120 from both quarter and eighth, and
    // quarter wins.
    const double variation = mean > 1 ? deviation / mean : deviation;
    if (variation > config.uniformityRatio) return Groove::syncopated;

    // Ties go to the earlier grid.
    constexpr std::pair<Groove, double> grids[] = {
        {Groove::quarter, 480}, {Groove::eighth, 240}, {Groove::triplet, 160}};
    Groove nearest = grids[0].first;
    double distance = std::fabs(mean - grids[0].second);
    for (const auto& [grid, ticks] : grids)
        if (std::fabs(mean - ticks) < distance) {
            distance = std::fabs(mean - ticks);
            nearest = grid;
        }
    return nearest;
}

std::optional<BlockAnnotation> analyze(std::span<const MIDINote> notes,
                                       const std::vector<TimeSignatureSlot>& timeSignatures,
                                       const std::optional<std::string>& soundName, const AnalyzerConfig& config) {
    using A = BlockAnnotation;
    if (notes.empty()) return std::nullopt;
    const double n = double(notes.size());

    double firstOnset = double(notes.front().startTick), lastEnd = analyzerDetail::endOf(notes.front());
    double pitchSum = 0, velocitySum = 0, durationSum = 0;
    for (const MIDINote& note : notes) {
        firstOnset = std::min(firstOnset, double(note.startTick));
        lastEnd = std::max(lastEnd, analyzerDetail::endOf(note));
        pitchSum += note.note;
        velocitySum += note.velocity;
        durationSum += note.durationTicks;
    }
    const double span = AppConstants::tickToBar(lastEnd, timeSignatures, 480) -
                        AppConstants::tickToBar(firstOnset, timeSignatures, 480);
    // A span under one bar counts as a whole bar, or short blocks would look crowded: two notes
    // within a quarter of a bar give 2 per bar, not 8.
    const double notesPerBar = n / std::max(span, 1.0);
    const double meanPitch = pitchSum / n;
    const double meanVelocity = velocitySum / n;
    const double meanQuarters = durationSum / n / 480;

    const bool overlap = hasOverlap(notes);
    const std::optional<A::Groove> foundGroove = groove(notes, config);
    const double step = averageStep(notes);
    // No groove, as with a single note or a lone chord, counts as irregular.
    const bool irregular = !foundGroove || *foundGroove == A::Groove::syncopated;

    A a;
    a.isInferred = true;
    a.groove = foundGroove;

    auto stepRule = [&]() -> std::optional<A::Texture> {
        // With the defaults, a mean step of 5 is melody in an irregular line but arpeggio in a
        // regular one. An irregular line below 4 gets no texture.
        if (step >= (irregular ? config.melodyStep : config.arpeggioStepMax)) return A::Texture::melody;
        if (irregular) return std::nullopt;
        return A::Texture::arpeggio;
    };
    // The order decides: held chords overlap as well, but are sustained if sparse enough. By
    // default, three notes filling one 4/4 bar together are sustained, while four exceed the
    // density limit of 3 and become block. Steps matter only without overlap.
    if (meanQuarters >= config.sustainedBeats && notesPerBar <= config.sustainedDensity)
        a.texture = A::Texture::sustained;
    else if (overlap) a.texture = A::Texture::block;
    else a.texture = stepRule();

    // The limits themselves belong to the middle: exactly 2 or 4 notes per bar are medium by
    // default. Range and dynamics work the same way.
    a.density = notesPerBar < config.densitySparse  ? A::Density::sparse
                : notesPerBar > config.densityDense ? A::Density::dense
                                                    : A::Density::medium;
    a.range = meanPitch < config.rangeLow    ? A::Range::low
              : meanPitch > config.rangeHigh ? A::Range::high
                                             : A::Range::mid;
    a.dynamics = meanVelocity < config.velocitySoft     ? A::Dynamics::soft
                 : meanVelocity > config.velocityStrong ? A::Dynamics::strong
                                                        : A::Dynamics::medium;

    // Without a sound name only overlap gives a role; the melody role needs a name as well as a
    // high melodic line.
    if (!soundName) {
        if (overlap) a.role = A::Role::harmony;
    } else {
        using analyzerDetail::contains;
        const std::string lower = unicode::lowercased(*soundName);
        // Names match by substring and the first hit wins, so "Bass Drum" is rhythm, not bass.
        // Both tests come before overlap, so a bass playing chords stays bass.
        if (contains(lower, "鼓") || contains(lower, "drum") || contains(lower, "percussion")) a.role = A::Role::rhythm;
        else if (contains(lower, "贝斯") || contains(lower, "bass") || contains(lower, "低音提琴"))
            a.role = A::Role::bass;
        else if (overlap) a.role = A::Role::harmony;
        else if (a.texture == A::Texture::melody && meanPitch >= config.rangeHigh) a.role = A::Role::melody;
    }
    return a;
}

}  // namespace BlockAnalyzer

}  // namespace qarn
