#include "storage/DerivedMetricsCache.h"

namespace qarn {

DerivedMetricsCache::Entry& DerivedMetricsCache::ensureEntry(const Arrangement& arrangement) {
    if (!entry_ || !(entry_->source == arrangement)) {
        entry_.emplace(Entry{arrangement, std::nullopt});
        ++generation_;
    }
    return *entry_;
}

int64_t DerivedMetricsCache::maxBars(const Arrangement& arrangement,
                                     const std::function<int64_t(const Arrangement&)>& compute) {
    Entry& entry = ensureEntry(arrangement);
    if (entry.maxBars) return *entry.maxBars;
    const uint64_t generation = generation_;
    const int64_t value = compute(arrangement);
    // A closure that asked this cache about another document replaced the entry meanwhile; the
    // value belongs to `arrangement`, not to that entry.
    if (generation == generation_) entry_->maxBars = value;
    return value;
}

}  // namespace qarn
