/*
 * Holds a velocity curve and a tilt in observable fields and hands the settled pair to a write
 * function. An edit sets the observables, then stages: the full pair goes into the coalescer and a
 * fresh wait replaces the one before it. When a wait ends uncancelled, the flush takes the pair
 * out and writes it. The stroke anchor joins successive pointer positions into a continuous line.
 */
#include "ui/VelocityResponseEditModel.h"

#include <algorithm>

#include "model/layers/VelocityCurvePainter.h"

namespace qarn {

namespace velocity_response_edit {

// Columns sit one below the velocity they stand for: velocity 1 is column 0 and velocity 127 is
// column 126.
std::int64_t columnRule(std::int64_t column) { return std::clamp<std::int64_t>(column, 0, 126); }
std::int64_t valueRule(std::int64_t value) { return std::clamp<std::int64_t>(value, 1, 127); }

}  // namespace velocity_response_edit

using velocity_response_edit::columnRule;
using velocity_response_edit::valueRule;

void VelocityResponseEditCoalescer::stage(std::optional<std::vector<std::uint8_t>> curve, double keyTilt) {
    pending = VelocityResponse(VelocityResponse::normalizedCurve(std::move(curve)),
                               VelocityResponse::clampKeyTilt(keyTilt));
}

std::optional<VelocityResponse> VelocityResponseEditCoalescer::takePending() {
    // The slot is emptied as it is read, so a staged change is handed out only once.
    return std::exchange(pending, std::nullopt);
}

std::shared_ptr<VelocityResponseEditModel> VelocityResponseEditModel::make(std::string trackID, Curve curve,
                                                                           double keyTilt, std::int64_t debounceMs,
                                                                           Write write) {
    return std::shared_ptr<VelocityResponseEditModel>(
        new VelocityResponseEditModel(std::move(trackID), std::move(curve), keyTilt, debounceMs, std::move(write)));
}

VelocityResponseEditModel::VelocityResponseEditModel(std::string trackID, Curve initialCurve, double initialTilt,
                                                     std::int64_t debounceMs, Write write)
    : curve(VelocityResponse::normalizedCurve(std::move(initialCurve))),
      keyTilt(VelocityResponse::clampKeyTilt(initialTilt)), trackID_(std::move(trackID)),
      debounceMs_(std::max<std::int64_t>(debounceMs, 0)), write_(std::move(write)) {}

// The wait finds no model and writes nothing; cancelling only lets it end sooner.
VelocityResponseEditModel::~VelocityResponseEditModel() {
    if (flushTask_) flushTask_->cancel();
}

void VelocityResponseEditModel::setKeyTilt(double tilt) {
    keyTilt.set(VelocityResponse::clampKeyTilt(tilt));
    stage();
}

void VelocityResponseEditModel::beginStroke(std::int64_t column, std::int64_t value) {
    const Point point{columnRule(column), valueRule(value)};
    strokeAnchor_ = point;
    curve.set(VelocityCurvePainter::paint(response(), point.first, point.second).curve());
    stage();
}

void VelocityResponseEditModel::extendStroke(std::int64_t toColumn, std::int64_t value) {
    const Point point{columnRule(toColumn), valueRule(value)};
    if (!strokeAnchor_) {
        beginStroke(point.first, point.second);
        return;
    }
    // A pointer still on the anchor's cell changes nothing, so it does not restart the wait
    // either.
    if (*strokeAnchor_ == point) return;
    // The segment is drawn on a full table, because an absent curve has no entries to paint on.
    std::vector<std::uint8_t> painted = effectiveCurve();
    VelocityCurvePainter::apply(strokeAnchor_->first, strokeAnchor_->second, point.first, point.second, painted);
    curve.set(VelocityResponse::normalizedCurve(std::move(painted)));
    // The next segment starts where this one ended: columns 10, 20, 25 paint 10 to 20, then 20 to
    // 25.
    strokeAnchor_ = point;
    stage();
}

void VelocityResponseEditModel::clearCurve() {
    strokeAnchor_.reset();
    curve.set(std::nullopt);
    stage();
}

void VelocityResponseEditModel::resetAll() {
    strokeAnchor_.reset();
    curve.set(std::nullopt);
    keyTilt.set(0);
    stage();
}

std::uint8_t VelocityResponseEditModel::output(std::int64_t input) const {
    const std::int64_t velocity = valueRule(input);
    const Curve current = curve.get();
    if (current && current->size() == VelocityResponse::curveLength)
        return (*current)[static_cast<std::size_t>(velocity - 1)];
    return static_cast<std::uint8_t>(velocity);
}

void VelocityResponseEditModel::stage() {
    // Both halves are staged whichever one changed, so replacing the older pending pair loses no
    // edit.
    coalescer_.stage(curve.get(), keyTilt.get());
    if (flushTask_) flushTask_->cancel();
    // Each wait has its own token, so cancelling the previous wait leaves the new one running.
    CancellationToken token;
    flushTask_ = spawnOnMain(flushLater(weak_from_this(), debounceMs_, token), token);
}

Task<void> VelocityResponseEditModel::flushLater(std::weak_ptr<VelocityResponseEditModel> model,
                                                 std::int64_t debounceMs, CancellationToken token) {
    if (debounceMs > 0) co_await sleepFor(static_cast<double>(debounceMs) / 1000.0, token);
    if (token.isCancelled()) co_return;
    if (auto alive = model.lock()) alive->flushNow();
}

void VelocityResponseEditModel::flushNow() {
    // The wait itself also ends up here, and its handle is then dropped; a direct call keeps the
    // wait from flushing later.
    if (flushTask_) flushTask_->cancel();
    flushTask_.reset();
    // The change is taken before the write function is tested, so without one it is discarded.
    const auto change = coalescer_.takePending();
    if (!change || !write_) return;
    write_(trackID_, change->curve(), change->keyTilt);
}

}  // namespace qarn
