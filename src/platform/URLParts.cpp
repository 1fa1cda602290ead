/*
 * Splits and rewrites URLs through libcurl's URL API, reached through the `libcurl::api()` table.
 * Both public functions go through `parsed`, which yields a handle or null, and read their results
 * with `part`.
 */
#include "platform/URLParts.h"

#include <memory>

#include "platform/CurlLibrary.h"

namespace qarn {

namespace {

struct URLHandleDeleter {
    void operator()(CURLU* handle) const { libcurl::api().url_cleanup(handle); }
};
using URLHandle = std::unique_ptr<CURLU, URLHandleDeleter>;

URLHandle parsed(std::string_view text) {
    // `c_str()` below would end at an embedded NUL, so only the text before it would be checked.
    if (text.find('\0') != std::string_view::npos) return nullptr;
    if (!libcurl::load()) return nullptr;
    URLHandle handle(libcurl::api().url());
    if (!handle) return nullptr;
    const std::string copy(text);
    // The flag admits schemes libcurl cannot transfer, leaving callers to judge `scheme`. No flag
    // asks for a guessed scheme, so text without one is refused.
    if (libcurl::api().url_set(handle.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        return nullptr;
    return handle;
}

// Nothing when the URL lacks the part. The string is allocated by libcurl and must go back through
// its own `free`.
std::optional<std::string> part(CURLU* handle, CURLUPart which) {
    char* value = nullptr;
    if (libcurl::api().url_get(handle, which, &value, 0) != CURLUE_OK || !value) return std::nullopt;
    std::string out(value);
    libcurl::api().free(value);
    return out;
}

}  // namespace

std::optional<URLParts> URLParts::parse(std::string_view text) {
    URLHandle handle = parsed(text);
    if (!handle) return std::nullopt;
    URLParts parts;
    auto scheme = part(handle.get(), CURLUPART_SCHEME);
    auto host = part(handle.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    for (char& c : *scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    parts.scheme = *scheme;
    parts.host = *host;
    // Turns `[::1]` into `::1`.
    if (parts.host.size() >= 2 && parts.host.front() == '[' && parts.host.back() == ']')
        parts.host = parts.host.substr(1, parts.host.size() - 2);
    if (auto port = part(handle.get(), CURLUPART_PORT)) {
        try {
            parts.port = std::stoi(*port);
        } catch (...) {}
    }
    parts.path = part(handle.get(), CURLUPART_PATH).value_or("/");
    parts.query = part(handle.get(), CURLUPART_QUERY);
    parts.hasUserInfo = part(handle.get(), CURLUPART_USER).has_value() ||
                        part(handle.get(), CURLUPART_PASSWORD).has_value();
    return parts;
}

std::optional<std::string> URLParts::withoutCredentialsAndQuery(std::string_view text) {
    URLHandle handle = parsed(text);
    if (!handle) return std::nullopt;
    libcurl::api().url_set(handle.get(), CURLUPART_USER, nullptr, 0);
    libcurl::api().url_set(handle.get(), CURLUPART_PASSWORD, nullptr, 0);
    libcurl::api().url_set(handle.get(), CURLUPART_OPTIONS, nullptr, 0);
    libcurl::api().url_set(handle.get(), CURLUPART_QUERY, nullptr, 0);
    libcurl::api().url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
    return part(handle.get(), CURLUPART_URL);
}

}  // namespace qarn
