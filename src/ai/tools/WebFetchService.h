#pragma once
// The fetchURL and searchWeb tools: one web resource read as text, and a web search through a
// public search service's plain HTML results page. Both block on the transfer: they run on the
// turn's worker, hold no state and may run at the same time.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/Error.h"

struct sockaddr;

namespace qarn {

// Why a fetch failed; the message is what the model is told.
class WebFetchError : public Error {
public:
    explicit WebFetchError(std::string message);
    const std::string& message() const { return message_; }
    std::string describe() const override;

private:
    std::string message_;
};

// What every request of the web tools goes out with: the headers, time-outs, redirect bound and
// the rule for the addresses it may connect to. A page the model fetched can ask it to fetch
// anything, so only public addresses are reached: never this machine, the local network or
// cloud metadata services, directly or through a redirect, whatever a name resolves to at the
// moment of each connection. Proxies of the environment are not used, since through one the
// server's address could not be checked.
struct WebFetchSession {
    std::vector<std::pair<std::string, std::string>> headers;
    double connectTimeout = 15;
    // A transfer slower than 1 KiB/s for 30 s is given up.
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 30;
    int maxRedirects = 5;
    CancellationToken token;

    // The session the web tools share.
    static WebFetchSession standard();
    // The standard session that may also reach the loopback servers of a test on these ports.
    static WebFetchSession allowingLoopbackPortsForTesting(std::vector<int> ports);

    // Whether a resolved address may be connected to.
    bool allows(const sockaddr* address, std::size_t length) const;

private:
    std::vector<int> loopbackPortsForTesting_;
};

namespace WebFetchService {

// The search fetch's size limit (not 1 MiB).
inline constexpr int64_t searchSizeLimit = 1000000;
// The public results page's service, unless QARN_WEB_SEARCH_BASE_URL names another.
inline constexpr const char* defaultSearchBaseURL = "https://lite.duckduckgo.com";
inline constexpr const char* searchBaseURLVariable = "QARN_WEB_SEARCH_BASE_URL";

// A public address: not loopback, private, link-local, unique-local, multicast, unspecified or
// reserved, also when written as an IPv4-mapped IPv6 address.
bool isPublicAddress(const sockaddr* address, std::size_t length);

// The body as text ("<非文本响应>" when it is not UTF-8). Throws WebFetchError only: for a
// transfer failure, a refused URL or address, a status of 400 or higher ("HTTP 404"; tested
// before the size), or a body past `sizeLimit` bytes ("内容超过 1953KB 上限"), which ends the
// transfer as soon as the limit is passed.
std::string fetchURL(const std::string& url, int64_t sizeLimit, const WebFetchSession& session);

// The results as text; every failure is a text as well.
std::string searchWeb(const std::string& query, int64_t limit, const WebFetchSession& session);

// The scraping step of searchWeb: the first `limit` result links of the page, those with an empty
// address or title dropped afterwards.
std::string parseSearchResults(std::string_view html, int64_t limit, const std::string& query);

// The search service's base address: the variable's value trimmed when it is not empty, else
// the default; without a trailing "/".
std::string searchBaseURL();

}  // namespace WebFetchService
}  // namespace qarn
