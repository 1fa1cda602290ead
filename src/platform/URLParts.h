#pragma once
// An absolute URL taken apart (by the HTTP library's own parser, so that what is checked is what
// is sent).
#include <optional>
#include <string>
#include <string_view>

namespace qarn {

struct URLParts {
    std::string scheme;  // lower case
    std::string host;    // IPv6 addresses without their brackets
    std::optional<int> port;
    std::string path;
    std::optional<std::string> query;
    bool hasUserInfo = false;

    // Nothing when the text is not an absolute URL with a scheme and a host.
    static std::optional<URLParts> parse(std::string_view text);
    // The same URL without user name, password, query and fragment.
    static std::optional<std::string> withoutCredentialsAndQuery(std::string_view text);
};

}  // namespace qarn
