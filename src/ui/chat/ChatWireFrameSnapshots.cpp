/*
 * Converts the session's optional goal and creative brief into optional wire snapshots. An absent
 * source gives no snapshot, dates become milliseconds since 1970, and goal and task states become
 * fixed strings through the local helpers. The goal conversion also derives values its source does
 * not hold as such: the elapsed seconds, a single iteration entry and a verification.
 */
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ui/chat/ChatWireFrame.h"

namespace qarn {

namespace {

double millisecondsSince1970(Date date) { return date.timeIntervalSince1970() * 1000.0; }

// Truncated toward zero; none when not finite or outside the integer range.
std::optional<int64_t> truncatedInteger(double value) {
    // trunc passes NaN and infinity through unchanged, so the one isfinite test below catches
    // them.
    const double t = std::trunc(value);
    // The bounds differ because 2^63 does not fit an int64_t while -2^63 does. The cast below
    // would be undefined outside them. Inside, 2.9 gives 2 and -2.9 gives -2.
    if (!std::isfinite(t) || t >= 9.2233720368547748e18 || t < -9.2233720368547758e18) return std::nullopt;
    return static_cast<int64_t>(t);
}

const char* goalStatusText(AISession::GoalState::Status status) {
    switch (status) {
        case AISession::GoalState::Status::running: return "active";
        case AISession::GoalState::Status::complete: return "verified";
        case AISession::GoalState::Status::stopped: return "paused";
        case AISession::GoalState::Status::failed: return "failed";
    }
    return "active";
}

const char* taskStatusText(AISession::GoalTask::Status status) {
    switch (status) {
        case AISession::GoalTask::Status::pending: return "pending";
        case AISession::GoalTask::Status::inProgress: return "inProgress";
        case AISession::GoalTask::Status::done: return "completed";
    }
    return "pending";
}

}  // namespace

std::optional<ChatWebGoalSnapshot> ChatWireFrame::goalWire(const std::optional<AISession::GoalState>& goal) {
    if (!goal) return std::nullopt;
    using Status = AISession::GoalState::Status;
    std::optional<double> startMs, finishMs;
    if (goal->startedAt) startMs = millisecondsSince1970(*goal->startedAt);
    if (goal->finishedAt) finishMs = millisecondsSince1970(*goal->finishedAt);

    ChatWebGoalSnapshot out;
    out.objective = goal->text;
    out.status = goalStatusText(goal->status);
    // A duration needs both dates and a goal that is no longer running. A start at 1000 ms and a
    // finish at 4900 ms make 3.9 s, reported as 3; a finish before the start is clamped to 0.
    if (goal->status != Status::running && startMs && finishMs)
        out.timeUsedSeconds = std::max<int64_t>(0, truncatedInteger((*finishMs - *startMs) / 1000.0).value_or(0));
    // A turn of 0 is reported as iteration 1.
    out.iteration = std::max<int64_t>(goal->turn, 1);
    if (!goal->tasks.empty()) {
        // All tasks go into this one entry, numbered like the snapshot itself; earlier turns get
        // no entries of their own. Without a start date its update time is 0.
        ChatWebGoalIteration iteration;
        iteration.iteration = out.iteration;
        for (const auto& task : goal->tasks)
            iteration.items.push_back({task.id.string(), task.title, taskStatusText(task.status)});
        iteration.updatedAt = startMs.value_or(0);
        out.iterations.push_back(std::move(iteration));
    }
    // Stopped and failed goals get neither a verification nor an active start, and a missing date
    // leaves out the field that depends on it.
    if (goal->status == Status::complete && finishMs) {
        out.verifications.push_back({out.iteration, "pass", *finishMs, std::nullopt});
    } else if (goal->status == Status::running && startMs) {
        out.activeRunStartedAtMs = truncatedInteger(*startMs);
    }
    return out;
}

std::optional<ChatWebBriefSnapshot> ChatWireFrame::briefWire(const std::optional<CreativeBrief>& brief) {
    // A brief that is present but empty counts as absent.
    if (!brief || brief->isEmpty()) return std::nullopt;
    return ChatWebBriefSnapshot{brief->vibe,
                                brief->intent.rhythm,
                                brief->intent.melody,
                                brief->intent.harmony,
                                brief->intent.layering,
                                brief->narrative,
                                brief->boundary,
                                brief->mix,
                                millisecondsSince1970(brief->updatedAt)};
}

}  // namespace qarn
