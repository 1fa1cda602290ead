/*
 * Works out which notes a pointer in the velocity lane means and paints velocities onto them. A
 * target is sought first among bars near the pointer, which stand at the notes' start ticks, then
 * among notes whose length covers the tick, and last by the nearest start within reach. Pointer
 * positions come in document x, so viewOffsetX() is taken off before they are compared with
 * tickToX() or turned into ticks. The pointer-based paint calls only collect ids; the overload
 * that takes an id set does the writing.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "editors/pianoroll/RollDocumentModel.h"
#include "editors/pianoroll/RollTicks.h"

namespace qarn {

namespace {

// How far from a tick the lane still finds a note by its start when no note covers the tick.
constexpr int64_t laneNearestStartReach = 240;

// The end is exclusive: a note at 100 lasting 50 covers 149 but not 150, so notes placed back to
// back never both match at the seam.
bool covers(const MIDINote& note, uint32_t tick) {
    return note.startTick <= tick && tick < rollticks::saturatingEnd(note.startTick, note.durationTicks);
}

}  // namespace

// Collects the notes whose bars are equally near the pointer. Walking backwards puts the last note
// in the list at the front, which velocityLaneTarget() uses as its default.
std::vector<MIDINote> RollDocumentModel::velocityBarTie(double atDocX) const {
    const double localX = atDocX - viewOffsetX();
    std::vector<MIDINote> tie;
    double best = velocityBarHitTolerance;
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it) {
        const double d = std::abs(tickToX(it->startTick) - localX);
        // Written as a negation so a NaN distance is dropped too.
        if (!(d <= velocityBarHitTolerance)) continue;
        // A nearer bar discards what was gathered: distances 3, 1, 1 leave the two notes at 1.
        if (tie.empty() || d < best) {
            tie.assign(1, *it);
            best = d;
        } else if (d == best) {
            tie.push_back(*it);
        }
    }
    return tie;
}

std::optional<MIDINote> RollDocumentModel::preferredVelocityTarget(const std::vector<MIDINote>& candidates) const {
    // Only a lone selected note can settle a tie; with more selected, the caller falls back to the
    // front one.
    if (selectedNoteIDs.size() != 1) return std::nullopt;
    const UUID& selected = *selectedNoteIDs.begin();
    for (const auto& n : candidates)
        if (n.id == selected) return n;
    return std::nullopt;
}

std::optional<RollVelocityTarget> RollDocumentModel::velocityLaneTarget(double atDocX, uint32_t tick) const {
    std::vector<MIDINote> tie = velocityBarTie(atDocX);
    if (!tie.empty()) {
        // The target is copied out before the tie is moved into the result on the next line.
        MIDINote target = preferredVelocityTarget(tie).value_or(tie.front());
        return RollVelocityTarget{std::move(target), std::move(tie)};
    }
    // A hit without a nearby bar carries an empty tie.
    if (auto hit = velocityLaneHit(tick)) return RollVelocityTarget{std::move(*hit), {}};
    return std::nullopt;
}

std::optional<MIDINote> RollDocumentModel::velocityLaneHit(uint32_t atTick) const {
    if (selectedNoteIDs.size() == 1) {
        const MIDINote* selected = firstNote(*selectedNoteIDs.begin());
        // A single selected note wins over notes later in the list that cover the same tick.
        if (selected && covers(*selected, atTick)) return *selected;
    }
    for (auto it = notes_.rbegin(); it != notes_.rend(); ++it)
        if (covers(*it, atTick)) return *it;
    const MIDINote* nearest = nullptr;
    int64_t nearestDistance = 0;
    for (const auto& n : notes_) {
        // Widening to signed 64 bits keeps the subtraction from wrapping when the note starts
        // before the tick.
        const int64_t d = std::llabs(int64_t{n.startTick} - int64_t{atTick});
        if (!nearest || d <= nearestDistance) {  // at equal distance the later note wins
            nearest = &n;
            nearestDistance = d;
        }
    }
    // A note at 1000 is found from tick 760 through 1240.
    if (nearest && nearestDistance <= laneNearestStartReach) return *nearest;
    return std::nullopt;
}

bool RollDocumentModel::velocityBarHitsSelected(double atDocX) const {
    const auto tie = velocityBarTie(atDocX);
    return std::any_of(tie.begin(), tie.end(), [&](const MIDINote& n) { return selectedNoteIDs.count(n.id) != 0; });
}

VelocityAnchorBand RollDocumentModel::velocityAnchorBand(double atDocX) const {
    std::vector<double> xs;
    for (const auto& n : notes_)
        if (selectedNoteIDs.count(n.id) != 0) xs.push_back(tickToX(n.startTick));
    return VelocityAnchorMath::band(xs, atDocX - viewOffsetX());
}

std::vector<MIDINote> RollDocumentModel::velocityNotes(double atDocX) const {
    std::vector<MIDINote> result = velocityBarTie(atDocX);
    // A pointer left of the content counts as tick 0.
    const uint32_t t = rollticks::toTick(std::max(atDocX - viewOffsetX(), 0.0) / pixelsPerTick());
    NoteIDSet tied;
    // Notes already found by their bar are remembered, so one that also covers the tick is not
    // listed twice.
    for (const auto& n : result) tied.insert(n.id);
    for (const auto& n : notes_)
        if (covers(n, t) && tied.count(n.id) == 0) result.push_back(n);
    return result;
}

bool RollDocumentModel::paintVelocities(double atDocX, uint8_t value) {
    NoteIDSet ids;
    for (const auto& n : velocityNotes(atDocX)) ids.insert(n.id);
    return paintVelocities(ids, value);
}

bool RollDocumentModel::paintVelocities(double fromDocX, double toDocX, uint8_t value) {
    // The floor keeps the divisions below finite when the zoom is zero.
    const double p = std::max(pixelsPerTick(), 0.0001);
    const double offset = viewOffsetX();
    const int64_t lo = rollticks::toSigned(std::max((std::min(fromDocX, toDocX) - offset) / p, 0.0));
    const int64_t hi = rollticks::toSigned(std::max((std::max(fromDocX, toDocX) - offset) / p, 0.0));
    const int64_t tol = rollticks::toSigned(std::max(velocityBarHitTolerance / p, 0.0));
    NoteIDSet ids;
    for (const auto& n : notes_) {
        // 64-bit arithmetic keeps start plus duration from overflowing.
        const int64_t start = n.startTick;
        const int64_t end = start + n.durationTicks;
        // A bar near the swept range, or a body the pointer jumped across.
        const bool barNear = rollticks::addSigned(lo, -tol) <= start && start <= rollticks::addSigned(hi, tol);
        // For a sweep from 100 to 200, a note ending at 101 overlaps and one ending at 100 does
        // not.
        const bool bodyOverlaps = start <= hi && end > lo;
        if (barNear || bodyOverlaps) ids.insert(n.id);
    }
    return paintVelocities(ids, value);
}

bool RollDocumentModel::paintVelocities(const NoteIDSet& ids, uint8_t value) {
    if (ids.empty() || notes_.empty()) return false;
    const uint8_t v = clampedVelocity(value);
    bool changed = false;
    for (size_t i = 0; i < notes_.size(); ++i) {
        // The list is opened for editing only when a velocity really differs, so painting the same
        // value again changes nothing and returns false.
        if (notes_[i].velocity != v && ids.count(notes_[i].id) != 0) {
            editNotes()[i].velocity = v;
            changed = true;
        }
    }
    return changed;
}

uint8_t RollDocumentModel::clampedVelocity(uint8_t value) { return std::clamp<uint8_t>(value, 1, 127); }

bool RollDocumentModel::isVelocitySmear(double anchorX, double x) {
    return std::abs(x - anchorX) >= velocitySmearThreshold;
}

}  // namespace qarn
