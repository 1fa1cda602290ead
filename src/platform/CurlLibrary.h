#pragma once
// Shared by the HTTP client and the URL parser only.
//
// libcurl (and the libraries it loads in turn) is opened on first use rather than with the
// program: a program that never parses an address or makes a request does not pay for loading it.
#include <curl/curl.h>

namespace qarn::libcurl {

// Every libcurl function the client and the parser call, without the "curl_" prefix (some of the
// prefixed names are type-checking macros), typed from the headers they compile against.
#define QARN_CURL_FUNCTIONS(X) \
    X(easy_cleanup)            \
    X(easy_init)               \
    X(easy_setopt)             \
    X(easy_strerror)           \
    X(free)                    \
    X(global_init)             \
    X(multi_add_handle)        \
    X(multi_cleanup)           \
    X(multi_info_read)         \
    X(multi_init)              \
    X(multi_perform)           \
    X(multi_poll)              \
    X(multi_remove_handle)     \
    X(multi_wakeup)            \
    X(slist_append)            \
    X(slist_free_all)          \
    X(url)                     \
    X(url_cleanup)             \
    X(url_get)                 \
    X(url_set)

struct Library {
#define QARN_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
    QARN_CURL_FUNCTIONS(QARN_CURL_MEMBER)
#undef QARN_CURL_MEMBER
};

// Opens libcurl once and initialises it. False when it cannot be opened; then api() must not be
// used. Thread-safe; later calls only return the first answer.
bool load();
// The functions of a successful load().
const Library& api();

}  // namespace qarn::libcurl
