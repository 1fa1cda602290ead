#pragma once
#include <cstddef>

namespace qarn {

// Asks the kernel to back the whole 2 MiB pages inside a large, not yet touched buffer with huge
// pages. Filling a buffer of tens of megabytes then takes a few page faults instead of thousands,
// which is most of the time of opening a large document. Advice only: nothing fails.
void adviseHugePages(void* buffer, std::size_t bytes);

// Lets the heap grow in huge pages ahead of many small allocations still to come (the records of
// a large document, some tens of bytes to kilobytes each, together about `bytes`): a block of that
// size is taken from the allocator, advised and given back. The allocator keeps memory given back
// at the top of its heap for the next allocations, so those fill pages already marked for huge
// pages instead of faulting in small pages one by one. Advice only: where the allocator serves the
// block otherwise (a mapping of its own), nothing changes.
void adviseHugePagesForHeapGrowth(std::size_t bytes);

}  // namespace qarn
