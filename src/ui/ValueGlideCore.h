#pragma once
// Animates the displayed values of interface controls when the underlying value jumps: a small
// change shows at once, a jump of 4 % of the control's range or more glides there over 0.22 s with
// a cubic ease-out, and a new target during a glide bends the motion from where the control is
// shown. Values are computed on demand from the clock; a frame driver (a subclass) ticks while the
// core announces that it needs frames. One thread (the one drawing the controls); no lock.
#include <functional>
#include <map>
#include <string>

namespace qarn {

class ValueGlideCore {
public:
    static constexpr double duration = 0.22;
    static constexpr float jumpThreshold = 0.04f;  // of the control's range
    static constexpr double frameInterval = 1.0 / 60.0;

    struct Glide {
        float from = 0;  // shown when the glide started
        float to = 0;
        double start = 0;  // clock seconds
        bool operator==(const Glide&) const = default;
    };

    // The monotonic clock: a wall clock set back would freeze every glide in progress.
    ValueGlideCore();
    virtual ~ValueGlideCore() = default;

    // Called after a frame in which glides remain active.
    std::function<void()> onFrame;
    std::function<double()> clock;

    virtual const std::map<std::string, Glide>& active() const { return active_; }
    virtual const std::map<std::string, float>& lastTarget() const { return lastTarget_; }

    // Driver hooks: announced whenever a glide starts (repeatedly while others run) and when none
    // is left. The base does nothing.
    virtual void beginDriving() {}
    virtual void endDriving() {}
    virtual bool isTicking() const { return false; }
    virtual bool hasActive() const { return !active_.empty(); }

    // The value to show now for `key`, whose wanted value is `target`; `range` is the control's
    // span (sign ignored). The first call for a key settles it without animating.
    virtual float glide(const std::string& key, float target, float range);
    // Stops the key's glide, leaving the control at the glide's target.
    virtual void cancel(const std::string& key);
    // Stops the key's glide and makes `target` its current value.
    virtual void snap(const std::string& key, float target);
    // Once per frame: retires finished glides, then asks for a redraw or ends driving.
    virtual void advanceFrame();

    // The eased value of a glide at a time, in 32-bit reals.
    static float easedValue(const Glide& glide, double now);

protected:
    std::map<std::string, Glide> active_;
    std::map<std::string, float> lastTarget_;
};

}  // namespace qarn
