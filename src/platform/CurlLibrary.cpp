/*
 * Loads libcurl at run time into one static table of function pointers, which load() and api()
 * share.
 */
#include "platform/CurlLibrary.h"

#include <dlfcn.h>

namespace qarn::libcurl {

namespace {

Library* openLibrary() {
    // The soname has stayed the same through every compatible release since 2006.
    void* handle = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static Library library;
// One missing symbol fails the whole load, so a returned table has no null entry.
#define QARN_CURL_BIND(name) \
    if (!(library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, "curl_" #name)))) return nullptr;
    QARN_CURL_FUNCTIONS(QARN_CURL_BIND)
#undef QARN_CURL_BIND
    library.global_init(CURL_GLOBAL_DEFAULT);
    return &library;
}

// The local static makes concurrent first callers wait for a single openLibrary().
const Library* loaded() {
    static const Library* const library = openLibrary();
    return library;
}

}  // namespace

bool load() { return loaded() != nullptr; }

const Library& api() { return *loaded(); }

}  // namespace qarn::libcurl
