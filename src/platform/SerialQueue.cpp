#include "platform/SerialQueue.h"

#include <cstdio>
#include <exception>

namespace qarn {

namespace {

void report(const std::string& label, const char* what) {
    std::fprintf(stderr, "[SerialQueue] uncaught exception on \"%s\"%s%s\n", label.c_str(), what ? ": " : "",
                 what ? what : "");
}

// Runs `step` until it returns without throwing, reporting each escaped exception.
template <class F> void runReporting(const std::string& label, F&& step) {
    for (;;) {
        try {
            step();
            return;
        } catch (const std::exception& e) {
            report(label, e.what());
        } catch (...) {
            report(label, nullptr);
        }
    }
}

}  // namespace

SerialQueue::SerialQueue(std::string label, std::size_t stackSize)
    : label_(std::move(label)), loop_(std::make_shared<EventLoop>(EventLoop::Affinity::runningThread)) {
    // The thread shares the loop, so a queue destroyed from its own thread stays safe.
    thread_ = Thread(
        label_, [loop = loop_, label = label_] { runReporting(label, [&] { loop->run(); }); }, stackSize);
}

SerialQueue::~SerialQueue() {
    if (loop_->isCurrent()) {
        // Destroyed by its own work: the thread cannot join itself, so it finishes on its own.
        loop_->stop();
        thread_.detach();
        return;
    }
    // Queued behind everything posted so far; work that work posts meanwhile still runs.
    loop_->post([loop = loop_.get(), label = label_] {
        runReporting(label, [&] { loop->drain(); });
        loop->stop();
    });
    thread_.join();
}

}  // namespace qarn
