/*
 * Saves the project once its arrangement has been quiet for a while, or when the longest wait
 * since the first pending change runs out. Published changes re-arm one timer; when it fires, the
 * save is made, put off or retried. A direct saveNow skips the timer's check for a project folder.
 */
#include "HostAutosave.h"

#include <algorithm>

#include "HeadlessProjectLifecycle.h"
#include "arranger/Arranger.h"
#include "foundation/Logger.h"
#include "platform/MonotonicClock.h"

namespace qarn {

HostAutosave::HostAutosave(std::shared_ptr<HeadlessProjectLifecycle> lifecycle, EventLoop& loop,
                           std::function<bool()> isSettled, Timing timing)
    : lifecycle_(std::move(lifecycle)), loop_(loop), isSettled_(std::move(isSettled)), timing_(timing) {
    publications_ = lifecycle_->arranger()->subscribeArrangement([this](const Arrangement&) { changed(); });
}

HostAutosave::~HostAutosave() { timer_.cancel(); }

void HostAutosave::changed() {
    const double now = MonotonicClock::seconds();
    if (firstChangeAt_ < 0) firstChangeAt_ = now;
    // With a quiet time of 2 s and a longest wait of 10 s, a change 9 s after the first waits 1 s.
    arm(std::min(timing_.quietSeconds, timing_.longestWait - (now - firstChangeAt_)));
}

void HostAutosave::arm(double seconds) {
    timer_.cancel();
    // Past the longest wait the delay comes out negative and is raised to 0.
    timer_ = loop_.postAfter(std::max(seconds, 0.0), [this] { fire(); });
}

void HostAutosave::fire() {
    // A new project gets a folder only when it is saved as another or its changes must be kept:
    // saving it now would give it one of our choosing while it is being worked on.
    if (!lifecycle_->hasUnsavedChanges() || !lifecycle_->projectRoot()) {
        firstChangeAt_ = -1;
        return;
    }
    if (isSettled_ && !isSettled_()) {
        // firstChangeAt_ stays set, so the longest wait keeps counting.
        arm(timing_.settleSeconds);
        return;
    }
    if (saveNow()) firstChangeAt_ = -1;
    else arm(timing_.retrySeconds);
}

bool HostAutosave::saveNow() {
    if (!lifecycle_->hasUnsavedChanges()) return true;
    if (isSettled_ && !isSettled_()) return false;
    try {
        // Exceptions of other types pass through to the caller.
        lifecycle_->saveChanges();
    } catch (const AgentProjectFileError& error) {
        const auto root = lifecycle_->projectRoot();
        Logger::error("[Host] 无法保存工程 " + (root ? root->string() : std::string("（新工程）")) + ": " +
                      error.message());
        lastSaveFailed_ = true;
        return false;
    }
    if (lastSaveFailed_) Logger::info("[Host] 工程已保存: " + lifecycle_->projectRoot().value_or("").string());
    lastSaveFailed_ = false;
    return true;
}

}  // namespace qarn
