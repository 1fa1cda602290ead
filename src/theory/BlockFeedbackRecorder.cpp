/*
 * Keeps one in-memory tally per action behind a mutex and converts actions to and from their
 * names. Recording raises the tally under the lock and then writes a log line; hasAnnotation
 * reaches only that line, not the tally.
 */
#include "theory/BlockFeedbackRecorder.h"

#include <map>
#include <mutex>
#include <string>

#include "foundation/AIDebug.h"

namespace qarn::BlockFeedbackRecorder {

namespace {

struct FeedbackCounts {
    std::mutex lock;
    std::map<Action, int64_t> counts;
};

FeedbackCounts& feedbackCounts() {
    static FeedbackCounts instance;
    return instance;
}

}  // namespace

std::string_view toString(Action action) {
    switch (action) {
        case Action::created: return "created";
        case Action::deleted: return "deleted";
        case Action::edited: return "edited";
        case Action::versioned: return "versioned";
        case Action::exported: return "exported";
    }
    // Reached only by a value outside the enumerators.
    return "created";
}

// Inverts toString by trying each listed action, so a new one must join both allActions and the
// switch. The match is exact, including case.
std::optional<Action> actionFromString(std::string_view text) {
    for (Action action : allActions) {
        if (toString(action) == text) return action;
    }
    return std::nullopt;
}

void record(Action action, bool hasAnnotation) {
    {
        auto& state = feedbackCounts();
        std::lock_guard guard(state.lock);
        ++state.counts[action];
    }
    // Written outside the lock: the debug log has a lock of its own.
    AIDebug::log("TD-475 行为埋点：" + std::string(toString(action)) +
                 " hasAnnotation=" + (hasAnnotation ? "true" : "false"));
}

int64_t count(Action action) {
    auto& state = feedbackCounts();
    std::lock_guard guard(state.lock);
    // find, unlike operator[], adds no entry when an action was never recorded.
    auto found = state.counts.find(action);
    return found == state.counts.end() ? 0 : found->second;
}

void reset() {
    auto& state = feedbackCounts();
    std::lock_guard guard(state.lock);
    state.counts.clear();
}

}  // namespace qarn::BlockFeedbackRecorder
