#include "platform/HugePages.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

namespace qarn {

void adviseHugePages(void* buffer, std::size_t bytes) {
    constexpr std::uintptr_t hugePage = std::uintptr_t(2) << 20;
    const auto begin = reinterpret_cast<std::uintptr_t>(buffer);
    const std::uintptr_t first = (begin + hugePage - 1) & ~(hugePage - 1);
    const std::uintptr_t end = (begin + bytes) & ~(hugePage - 1);
    if (!buffer || end <= first) return;
    // The page-aligned start is computed on the address as a number.
    ::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
}

void adviseHugePagesForHeapGrowth(std::size_t bytes) {
    void* block = std::malloc(bytes);  // NOLINT(cppcoreguidelines-no-malloc): the allocator's own heap is the point
    if (!block) return;
    adviseHugePages(block, bytes);
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
}

}  // namespace qarn
