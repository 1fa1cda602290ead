#pragma once
// A counter of changes to what any sound library store publishes, so that something derived from
// the sounds (their names, say) can tell whether it is still current.
#include <cstdint>

namespace qarn {

// Raised after every change of a store's published lists and whenever a store is made; equal
// values mean no store has changed in between.
uint64_t soundLibraryRevision();

}  // namespace qarn
