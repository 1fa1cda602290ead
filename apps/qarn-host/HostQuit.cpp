#include "HostQuit.h"

#include <utility>

#include "HostAssistant.h"
#include "agent/executor/AgentPlacementLock.h"
#include "agent/server/AgentRequestPipeline.h"

namespace qarn {

namespace {

// How often the drain looks again at what is under way.
constexpr double drainCheckSeconds = 0.05;

}  // namespace

HostQuit::HostQuit(EventLoop& loop, std::shared_ptr<AgentRequestPipeline> pipeline, HostAssistant* assistant,
                   std::function<bool()> isSettled, std::function<void()> onDrained, double drainSeconds)
    : loop_(loop), pipeline_(std::move(pipeline)), assistant_(assistant), isSettled_(std::move(isSettled)),
      onDrained_(std::move(onDrained)), drainTime_(drainSeconds) {}

HostQuit::~HostQuit() { timer_.cancel(); }

void HostQuit::begin() {
    if (begun_) return;
    begun_ = true;
    deadline_ = std::chrono::steady_clock::now() +
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(drainTime_);
    if (pipeline_) pipeline_->beginQuit();
    // An export waiting for another program to let go of its folder would hold the drain up.
    agent_export_detail::endPlacementLockWaits();
    if (assistant_) assistant_->quit();
    check();
}

void HostQuit::check() {
    if (drained_) return;
    if (!isSettled() && std::chrono::steady_clock::now() < deadline_) {
        timer_ = loop_.postAfter(drainCheckSeconds, [this] { check(); });
        return;
    }
    // What still runs is given up on: its client hears so, and what it left in the document is
    // whole (a request that waits between its steps leaves nothing half done).
    if (pipeline_) pipeline_->cancelRequestsUnderWay();
    drained_ = true;
    if (assistant_) assistant_->saveChat();
    if (onDrained_) onDrained_();
}

}  // namespace qarn
