#include "support/AllocationProbe.h"

#include <cstdlib>
#include <new>

namespace {
thread_local bool probing = false;
thread_local std::size_t largestRequest = 0;
thread_local std::size_t requestCount = 0;

void* allocate(std::size_t size) {
    if (probing) {
        ++requestCount;
        if (size > largestRequest) largestRequest = size;
    }
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
}  // namespace

// The replacements take every plain allocation of this test program; memory comes from malloc
// either way, so the library's deletes match.
void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace qarn::testing {

AllocationProbe::AllocationProbe() {
    largestRequest = 0;
    requestCount = 0;
    probing = true;
}

AllocationProbe::~AllocationProbe() { probing = false; }

std::size_t AllocationProbe::largest() const { return largestRequest; }

std::size_t AllocationProbe::count() const { return requestCount; }

}  // namespace qarn::testing
