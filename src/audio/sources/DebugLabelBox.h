#pragma once
#include <memory>
#include <string>

#include "platform/RenderSlot.h"

namespace qarn {

// The name a sound source's diagnostics print ("monitor", a track's name). Shared with its render
// pipeline, which reads it without allocating.
class DebugLabelBox {
public:
    explicit DebugLabelBox(RetireQueue& retireQueue = RetireQueue::shared())
        : slot_(std::make_shared<const std::string>(), retireQueue) {}

    // Engine thread.
    void setLabel(std::string label) { slot_.store(std::make_shared<const std::string>(std::move(label))); }
    // Any thread.
    std::shared_ptr<const std::string> label() const noexcept { return slot_.load(); }
    std::string labelText() const { return *slot_.load(); }

private:
    RenderSlot<const std::string> slot_;
};

}  // namespace qarn
