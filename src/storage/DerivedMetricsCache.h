#pragma once
#include <cstdint>
#include <functional>
#include <optional>

#include "model/document/Arrangement.h"

namespace qarn {

// Remembers the maximum bar count derived from the last document asked about, so that repeated
// requests recompute only after the document changed (any change, the modification time
// included). Holds at most one document copy. One thread only.
class DerivedMetricsCache {
public:
    DerivedMetricsCache() = default;

    // `compute` runs at most once per call, and not at all while the value for an equal document
    // is held. Keyed by the document alone: a different closure does not invalidate.
    int64_t maxBars(const Arrangement& arrangement, const std::function<int64_t(const Arrangement&)>& compute);

private:
    struct Entry {
        Arrangement source;
        std::optional<int64_t> maxBars;
    };

    Entry& ensureEntry(const Arrangement& arrangement);

    std::optional<Entry> entry_;
    uint64_t generation_ = 0;
};

}  // namespace qarn
