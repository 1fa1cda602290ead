#include "platform/SerialQueue.h"

#include <cstdio>
#include <exception>

namespace qarn {

SerialQueue::SerialQueue(std::string label, std::size_t stackSize)
    : label_(std::move(label)),
      loop_(std::make_shared<EventLoop>(EventLoop::Affinity::runningThread)) {
    // The thread shares the loop, so a queue destroyed from its own thread stays safe.
    thread_ = Thread(
        label_,
        [loop = loop_, label = label_] {
            for (;;) {
                try {
                    loop->run();
                    return;
                } catch (const std::exception& e) {
                    std::fprintf(stderr, "[SerialQueue] uncaught exception on \"%s\": %s\n",
                                 label.c_str(), e.what());
                } catch (...) {
                    std::fprintf(stderr, "[SerialQueue] uncaught exception on \"%s\"\n",
                                 label.c_str());
                }
            }
        },
        stackSize);
}

SerialQueue::~SerialQueue() {
    if (loop_->isCurrent()) {
        // Destroyed by its own work: the thread cannot join itself, so it finishes on its own.
        loop_->stop();
        thread_.detach();
        return;
    }
    // Queued behind everything posted so far.
    loop_->post([loop = loop_.get()] { loop->stop(); });
    thread_.join();
}

}  // namespace qarn
