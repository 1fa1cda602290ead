#pragma once
#include <cstddef>

namespace qarn {

// Asks the kernel to back the whole 2 MiB pages inside a large, not yet touched buffer with huge
// pages. Filling a buffer of tens of megabytes then takes a few page faults instead of thousands,
// which is most of the time of opening a large document. Advice only: nothing fails.
void adviseHugePages(void* buffer, std::size_t bytes);

}  // namespace qarn
