/*
 * Rewrites note velocities in bulk and answers two read-only questions about the selected notes.
 * Each edit does its cheap refusals first and asks editNotes() for the mutable list only after
 * them. New values pass through one clamp, so what is written lies within 1 to 127. The two edits
 * that take originals compute from velocities the caller captured earlier, not from the notes'
 * present ones, so repeating them through a drag does not pile one change on another.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "editors/pianoroll/RollDocumentModel.h"
#include "editors/pianoroll/RollTicks.h"

namespace qarn {

namespace {

// Takes a wide signed value so sums may leave the byte range before they are narrowed: 130 becomes
// 127 and -5 becomes 1. The floor is 1 because MIDI reads a note-on with velocity 0 as a note-off.
uint8_t velocityEditClamp(int64_t value) { return static_cast<uint8_t>(std::clamp<int64_t>(value, 1, 127)); }

// Halves go away from zero, so 2.5 becomes 3 and -2.5 becomes -3, which keeps up and down drags
// symmetric.
int64_t velocityEditRound(double value) { return rollticks::toSigned(std::round(value)); }

// The index of the first note of each id in `ids`, found in one walk.
template <class Map>
std::unordered_map<UUID, size_t> velocityEditFirstIndices(const std::vector<MIDINote>& notes, const Map& ids) {
    std::unordered_map<UUID, size_t> first;
    first.reserve(ids.size());
    // Stops once each wanted id is found; an id with no note costs a full walk. emplace leaves an
    // existing entry alone, so a repeated id keeps its first index.
    for (size_t i = 0; i < notes.size() && first.size() < ids.size(); ++i)
        if (ids.count(notes[i].id) != 0) first.emplace(notes[i].id, i);
    return first;
}

// The line's shape at m through it: one period over the whole line, noise from the model's source.
double velocityLineShape(CCWaveform::Shape shape, double m, const RollRandomSource& random) {
    // Noise ignores m and draws a new value per call, so drawing the same line twice gives
    // different velocities.
    if (shape == CCWaveform::Shape::noise) return random.unit();
    return CCWaveform::shapeFactor(shape, m, m, 0.5);
}

}  // namespace

void RollDocumentModel::randomizeSelectedVelocity(uint8_t range) {
    if (selectedNoteIDs.empty()) return;
    // A range of 0 still jitters by up to 1.
    const int64_t r = std::clamp<int64_t>(range, 1, 40);
    if (notes_.empty()) return;
    std::vector<MIDINote>& notes = editNotes();
    for (auto& n : notes) {
        if (selectedNoteIDs.count(n.id) == 0) continue;
        // Subtracting r centres the draw on zero: with r = 10, a draw of 3 changes the velocity by
        // -7.
        const int64_t u = random.integer(0, 2 * r);
        n.velocity = velocityEditClamp(n.velocity + (u - r));
    }
}

void RollDocumentModel::adjustVelocitiesWeightedFromOriginals(const RollVelocityOriginals& originals, double anchorX,
                                                              int64_t byDelta) {
    if (originals.empty()) return;
    const auto first = velocityEditFirstIndices(notes_, originals);
    std::vector<std::pair<size_t, uint8_t>> found;
    std::vector<double> xs;
    found.reserve(first.size());
    xs.reserve(first.size());
    for (const auto& [id, velocity] : originals) {
        const auto it = first.find(id);
        // An id whose note is gone adds to neither list, so found and xs stay parallel and the
        // weights can be matched by index.
        if (it == first.end()) continue;
        found.emplace_back(it->second, velocity);
        xs.push_back(tickToX(notes_[it->second].startTick));
    }
    if (found.empty()) return;
    const std::vector<double> weights = VelocityAnchorMath::weights(xs, anchorX);
    std::vector<MIDINote>& notes = editNotes();
    for (size_t j = 0; j < found.size(); ++j) {
        const double weight = j < weights.size() ? weights[j] : 1;
        // With byDelta 10 and a weight of 0.5, a note captured at 80 becomes 85, whatever it holds
        // now.
        const int64_t change = velocityEditRound(weight * static_cast<double>(byDelta));
        notes[found[j].first].velocity = velocityEditClamp(rollticks::addSigned(found[j].second, change));
    }
}

void RollDocumentModel::scaleVelocitiesAroundMeanFromOriginals(const RollVelocityOriginals& originals, double factor) {
    if (originals.empty()) return;
    double sum = 0;
    // The mean covers the captured velocities, even of notes since removed, so the centre does not
    // shift between steps of one drag.
    for (const auto& [id, velocity] : originals) sum += velocity;
    const double mean = sum / static_cast<double>(originals.size());
    // clamp would let NaN through, because its comparisons are false, so NaN is turned into the
    // lowest factor first.
    const double f = std::isnan(factor) ? 0.1 : std::clamp(factor, 0.1, 3.0);
    const auto first = velocityEditFirstIndices(notes_, originals);
    if (first.empty()) return;
    std::vector<MIDINote>& notes = editNotes();
    for (const auto& [id, velocity] : originals) {
        const auto it = first.find(id);
        if (it == first.end()) continue;
        // With a mean of 80 and f = 0.5, an original 100 becomes 90 and a 60 becomes 70.
        notes[it->second].velocity = velocityEditClamp(velocityEditRound(mean + f * (velocity - mean)));
    }
}

std::optional<RollNearestVelocity> RollDocumentModel::nearestSelectedVelocity(double anchorX) const {
    double best = std::numeric_limits<double>::max();
    std::optional<RollNearestVelocity> result;
    for (const auto& n : notes_) {
        if (selectedNoteIDs.count(n.id) == 0) continue;
        const double distance = std::abs(tickToX(n.startTick) - anchorX);
        // The strict comparison keeps the earlier note when two are equally near.
        if (distance < best) {
            best = distance;
            result = RollNearestVelocity{n.id, n.velocity};
        }
    }
    return result;
}

void RollDocumentModel::applyVelocityLine(uint32_t startTick, float startValue, uint32_t endTick, float endValue,
                                          CCWaveform::Shape shape) {
    const uint32_t lo = std::min(startTick, endTick);
    const uint32_t hi = std::max(startTick, endTick);
    // Equal ticks would make span zero and the division below meaningless.
    if (lo == hi || notes_.empty()) return;
    // The line may be drawn right to left; the values swap along with the ticks so each stays with
    // its own end.
    const float atLo = endTick < startTick ? endValue : startValue;
    const float atHi = endTick < startTick ? startValue : endValue;
    const double span = hi - lo;
    std::vector<MIDINote>& notes = editNotes();
    for (auto& n : notes) {
        if (n.startTick < lo || n.startTick > hi) continue;
        // startTick is at least lo here, so the unsigned difference cannot wrap. From 480 to 960,
        // a note at 600 gets m = 0.25.
        const double m = (n.startTick - lo) / span;
        const auto s = static_cast<float>(velocityLineShape(shape, m, random));
        const float v = atLo + (atHi - atLo) * s;
        // The line's values are fractions of full velocity: 0.5 gives 63.5, which rounds to 64.
        n.velocity = velocityEditClamp(velocityEditRound(v * 127.0f));
    }
}

void RollDocumentModel::adjustSelectedVelocity(int64_t delta) {
    if (selectedNoteIDs.empty() || delta == 0 || notes_.empty()) return;
    std::vector<MIDINote>& notes = editNotes();
    for (auto& n : notes)
        if (selectedNoteIDs.count(n.id) != 0) n.velocity = velocityEditClamp(rollticks::addSigned(n.velocity, delta));
}

std::optional<RollSelectionStats> RollDocumentModel::selectionStats() const {
    if (selectedNoteIDs.empty()) return std::nullopt;
    // The minimum starts at the top and the maximum at the bottom, so the first selected note sets
    // both.
    RollSelectionStats stats{0, 127, 0, 0};
    double sum = 0;
    for (const auto& n : notes_) {
        if (selectedNoteIDs.count(n.id) == 0) continue;
        ++stats.count;
        stats.minVelocity = std::min(stats.minVelocity, n.velocity);
        stats.maxVelocity = std::max(stats.maxVelocity, n.velocity);
        sum += n.velocity;
    }
    // The selection can hold ids that match no note; returning here also keeps the average from
    // dividing by zero.
    if (stats.count == 0) return std::nullopt;
    stats.avgVelocity = sum / static_cast<double>(stats.count);
    return stats;
}

}  // namespace qarn
