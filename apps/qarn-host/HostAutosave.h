#pragma once
#include <functional>
#include <memory>

#include "platform/EventLoop.h"
#include "platform/Subscription.h"

namespace qarn {

class HeadlessProjectLifecycle;

// When the host saves; the defaults are the host's own.
struct HostAutosaveTiming {
    double quietSeconds = 2;     // from the last change to the save
    double longestWait = 30;     // from the first unsaved change to the save, at most
    double retrySeconds = 10;    // after a failed save
    double settleSeconds = 0.1;  // looking again while an edit is under way
};

// Keeps the open project saved: a few seconds after the last change (at the latest some time
// after the first unsaved one, however busy the editing), on the main loop and only while no edit
// is half applied; a failed save is logged and tried again later. A project without a folder is
// saved only by saveNow(). Main thread only.
class HostAutosave {
public:
    using Timing = HostAutosaveTiming;

    // `isSettled` says whether the document is whole: no assistant turn and no agent write that
    // changes it is half applied (an export, which only reads it, is no such write); none: always.
    HostAutosave(std::shared_ptr<HeadlessProjectLifecycle> lifecycle, EventLoop& loop,
                 std::function<bool()> isSettled = nullptr, Timing timing = Timing());
    ~HostAutosave();
    HostAutosave(const HostAutosave&) = delete;
    HostAutosave& operator=(const HostAutosave&) = delete;

    // Saves at once when there are unsaved changes (and no edit is half applied); false when the
    // changes stay unsaved.
    bool saveNow();
    // The last save tried failed and nothing was saved since.
    bool lastSaveFailed() const { return lastSaveFailed_; }

private:
    void changed();
    void arm(double seconds);
    void fire();

    std::shared_ptr<HeadlessProjectLifecycle> lifecycle_;
    EventLoop& loop_;
    std::function<bool()> isSettled_;
    Timing timing_;
    Subscription publications_;
    TimerHandle timer_;
    // Monotonic seconds of the first change the next save is for; negative when none waits.
    double firstChangeAt_ = -1;
    bool lastSaveFailed_ = false;
};

}  // namespace qarn
