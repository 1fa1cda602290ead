#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "platform/EventLoop.h"

namespace qarn {

class AgentRequestPipeline;
class HostAssistant;

// The host's quit, from the first termination signal to the exit work. From then on no agent
// request starts and the assistant's reply stops as /stop stops it. What is still under way gets
// the drain's time to end; a request still running after that is cancelled and its client told
// so. Once drained, the document holds every edit whose answer was sent and no half of a request,
// whatever still runs: nothing holds the save back any more. Main thread only.
class HostQuit {
public:
    static constexpr double defaultDrainSeconds = 10;

    // `isSettled` says whether no agent request or assistant reply is in the middle of its edits;
    // `onDrained` runs once, when the quit has drained (the exit work). `assistant` may be none.
    HostQuit(EventLoop& loop, std::shared_ptr<AgentRequestPipeline> pipeline, HostAssistant* assistant,
             std::function<bool()> isSettled, std::function<void()> onDrained,
             double drainSeconds = defaultDrainSeconds);
    ~HostQuit();
    HostQuit(const HostQuit&) = delete;
    HostQuit& operator=(const HostQuit&) = delete;

    // A termination signal: the first begins the quit, later ones change nothing.
    void begin();
    bool isDrained() const { return drained_; }
    // No edit is in the middle: nothing is under way, or the quit has drained.
    bool isSettled() const { return drained_ || !isSettled_ || isSettled_(); }

private:
    void check();

    EventLoop& loop_;
    std::shared_ptr<AgentRequestPipeline> pipeline_;
    HostAssistant* assistant_;
    std::function<bool()> isSettled_;
    std::function<void()> onDrained_;
    std::chrono::duration<double> drainTime_;
    std::chrono::steady_clock::time_point deadline_;
    TimerHandle timer_;
    bool begun_ = false;
    bool drained_ = false;
};

}  // namespace qarn
