#pragma once
// The sound panel's velocity response of a MIDI track: a 127-entry curve painted with the pointer
// (column c is input velocity c + 1; absent means identity) and a key tilt. Every edit is
// sanitised and shown at once; the settled response reaches the owner's write function once,
// after the edits have paused for the debounce interval, so a painted stroke writes once. Main
// thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/layers/VelocityResponse.h"
#include "platform/Observable.h"
#include "platform/Task.h"

namespace qarn {

struct VelocityResponseEditCoalescer {
    static constexpr std::int64_t debounceMs = 200;

    std::optional<VelocityResponse> pending;

    void stage(std::optional<std::vector<std::uint8_t>> curve, double keyTilt);
    std::optional<VelocityResponse> takePending();
};

class VelocityResponseEditModel : public std::enable_shared_from_this<VelocityResponseEditModel> {
public:
    using Curve = std::optional<std::vector<std::uint8_t>>;
    using Write = std::function<void(const std::string& trackID, Curve curve, double keyTilt)>;
    using Point = std::pair<std::int64_t, std::int64_t>;  // column, value

    // Held by shared pointer: the debounce wait holds the model weakly, so a model released before
    // its wait ends drops the pending edit (call flushNow() first to keep it). A negative interval
    // counts as 0, which still writes on a later main-loop turn.
    static std::shared_ptr<VelocityResponseEditModel> make(std::string trackID, Curve curve, double keyTilt,
                                                           std::int64_t debounceMs, Write write);
    ~VelocityResponseEditModel();
    VelocityResponseEditModel(const VelocityResponseEditModel&) = delete;
    VelocityResponseEditModel& operator=(const VelocityResponseEditModel&) = delete;

    Observable<Curve> curve;     // normalised: absent, or 127 entries in 1...127 unlike the identity
    Observable<double> keyTilt;  // within -1...1

    const std::string& trackID() const { return trackID_; }
    std::int64_t debounceMs() const { return debounceMs_; }
    const VelocityResponseEditCoalescer& coalescer() const { return coalescer_; }
    const std::optional<Point>& strokeAnchor() const { return strokeAnchor_; }
    bool hasFlushTask() const { return flushTask_.has_value(); }

    VelocityResponse response() const { return VelocityResponse(curve.get(), keyTilt.get()); }
    std::vector<std::uint8_t> effectiveCurve() const { return response().effectiveCurve(); }
    bool isIdentity() const { return response().isIdentity(); }

    void setKeyTilt(double tilt);
    // Paints one point and anchors a stroke there.
    void beginStroke(std::int64_t column, std::int64_t value);
    // Draws the straight segment from the anchor to the point; without an anchor it begins a
    // stroke, and the anchor itself stages nothing.
    void extendStroke(std::int64_t toColumn, std::int64_t value);
    void endStroke() { strokeAnchor_.reset(); }
    void clearCurve();
    void resetAll();
    // Writes the pending change now, if any.
    void flushNow();

    // The curve's output for an input velocity (clamped to 1...127); the tilt is not applied.
    std::uint8_t output(std::int64_t input) const;

private:
    VelocityResponseEditModel(std::string trackID, Curve curve, double keyTilt, std::int64_t debounceMs, Write write);
    void stage();
    static Task<void> flushLater(std::weak_ptr<VelocityResponseEditModel> model, std::int64_t debounceMs,
                                 CancellationToken token);

    std::string trackID_;
    std::int64_t debounceMs_;
    Write write_;
    VelocityResponseEditCoalescer coalescer_;
    std::optional<TaskHandle> flushTask_;
    std::optional<Point> strokeAnchor_;
};

}  // namespace qarn
