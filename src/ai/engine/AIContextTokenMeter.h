#pragma once
// The context size of a history: the provider's last count as an anchor plus a local estimate of
// the messages added since.
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "ai/engine/AIEngineMessage.h"

namespace qarn {

class AIContextTokenMeter {
public:
    void setAnchor(int64_t promptTokens, int64_t messageCount);
    void reset();
    int64_t estimate(const std::vector<AIEngineMessage>& messages) const;
    // Content, reasoning and each call's name and arguments, estimated as one text.
    static int64_t localEstimate(const std::vector<AIEngineMessage>& messages, size_t from = 0);

private:
    mutable std::mutex mutex_;
    std::optional<int64_t> anchorTokens_;
    std::optional<int64_t> anchorMessageCount_;
};

}  // namespace qarn
