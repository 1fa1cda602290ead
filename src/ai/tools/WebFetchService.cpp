/*
 * Fetches one http or https resource as text and turns a search results page into a plain list of
 * titles and addresses. A search builds its URL from the configured base, passes through the same
 * fetch as a direct request, and then scrapes the HTML. The session supplies the limits and the
 * address rule, and the transfer asks that rule about an address through a callback. Fetch
 * failures leave as one exception type, which the search turns into text. The two compiled
 * patterns are the state kept between calls.
 */
#include "ai/tools/WebFetchService.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>

#include "platform/Environment.h"
#include "platform/HTTPClient.h"
#include "platform/NetworkError.h"
#include "platform/PercentEncoding.h"
#include "platform/Regex.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

constexpr const char* nonTextBody = "<非文本响应>";
constexpr const char* addressRefusedMessage = "禁止访问本机、局域网或保留地址";
constexpr const char* schemeRefusedMessage = "只支持 http 和 https 网址";

bool isPublicIPv4(uint32_t a) {
    // The prefix length must stay between 1 and 32: a length of 0 would shift a 32-bit value by
    // 32, which is undefined.
    const auto in = [a](uint32_t network, int bits) { return (a >> (32 - bits)) == (network >> (32 - bits)); };
    return !(in(0x00000000, 8)       // unspecified, "this network"
             || in(0x0A000000, 8)    // 10/8 private
             || in(0x64400000, 10)   // 100.64/10 shared address space (some clouds' metadata lives there)
             || in(0x7F000000, 8)    // loopback
             || in(0xA9FE0000, 16)   // 169.254/16 link-local, cloud metadata
             || in(0xAC100000, 12)   // 172.16/12 private
             || in(0xC0A80000, 16)   // 192.168/16 private
             || in(0xE0000000, 4)    // multicast
             || in(0xF0000000, 4));  // reserved and broadcast
}

// Reads four bytes in network order whatever the host's byte order: 10, 0, 0, 1 becomes
// 0x0A000001. Widening before the shift keeps a first byte of 128 or more out of the sign bit of
// an int.
uint32_t ipv4At(const unsigned char* bytes) {
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | uint32_t(bytes[3]);
}

bool isPublicIPv6(const unsigned char* b) {
    static constexpr unsigned char zeros[12] = {};
    static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    static constexpr unsigned char nat64[12] = {0, 0x64, 0xFF, 0x9B, 0, 0, 0, 0, 0, 0, 0, 0};
    // IPv4 inside IPv6 reaches the same machines as the IPv4 address itself: "::", "::1" and the
    // compatible form, the mapped form and the well-known NAT64 prefix.
    if (std::memcmp(b, zeros, 12) == 0 || std::memcmp(b, mapped, 12) == 0 || std::memcmp(b, nat64, 12) == 0)
        return isPublicIPv4(ipv4At(b + 12));
    // The mask drops the lowest bit, so a first byte of 0xFC or 0xFD matches.
    if ((b[0] & 0xFE) == 0xFC) return false;                  // fc00::/7 unique-local
    // The top two bits of the second byte separate this range, 0x80 to 0xBF, from the next one,
    // 0xC0 to 0xFF.
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return false;  // fe80::/10 link-local
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0xC0) return false;  // fec0::/10 site-local
    if (b[0] == 0xFF) return false;                           // multicast
    return true;
}

// The port in host order. The length is compared before the cast, so a truncated structure or
// another family gives nothing instead of a read past its end.
std::optional<int> portOf(const sockaddr* address, std::size_t length) {
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return std::nullopt;
}

bool isLoopback(const sockaddr* address, std::size_t length) {
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        return bytes[0] == 127;
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return IN6_IS_ADDR_LOOPBACK(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
    return false;
}

// The scheme of a URL in lower case (RFC 3986: a letter, then letters, digits, "+", "-" or ".",
// before the first ":"), whether or not the rest parses.
std::optional<std::string> schemeOf(std::string_view url) {
    const size_t colon = url.find(':');
    // A colon in first place leaves no scheme to read.
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    std::string scheme;
    for (size_t i = 0; i < colon; ++i) {
        const char c = url[i];
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        // Digits and punctuation are accepted after the first character, so "1a:b" has no scheme,
        // while "localhost:8080" has the scheme "localhost" and is refused by fetchURL.
        if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
        // Setting bit 0x20 lowers an ASCII letter: 'H' is 0x48 and becomes 0x68, 'h'.
        scheme.push_back(static_cast<char>(letter ? (c | 0x20) : c));
    }
    return scheme;
}

// Replaces in one pass from left to right and does not look again at what it inserted: "&amp;amp;"
// becomes "&amp;", not "&". The searched text must not be empty, since an empty match would never
// advance the position.
std::string replacedOnce(std::string text, std::string_view from, std::string_view to) {
    std::string out;
    out.reserve(text.size());
    size_t start = 0;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, start)) {
        out.append(text, start, at - start);
        out.append(to);
        start = at + from.size();
    }
    out.append(text, start, std::string::npos);
    return out;
}

// Group 1 is the address and group 2 the title's HTML, taken lazily up to the nearest closing tag;
// dotAll lets a title run over several lines. The pattern is compiled on first use, which the
// language guards between threads. A failed compilation is remembered and gives null on later
// calls too.
const Regex* resultLinkPattern() {
    static const std::optional<Regex> pattern = []() -> std::optional<Regex> {
        try {
            return Regex(R"re(rel="nofollow" href="([^"]+)"[^>]*>(.*?)</a>)re", Regex::dotAll);
        } catch (const RegexError&) {
            return std::nullopt;
        }
    }();
    return pattern ? &*pattern : nullptr;
}

// Compiled once in the same way. At least one character is needed between the brackets, so a bare
// "<>" stays in the text.
const Regex* tagPattern() {
    static const std::optional<Regex> pattern = []() -> std::optional<Regex> {
        try {
            return Regex("<[^>]+>");
        } catch (const RegexError&) {
            return std::nullopt;
        }
    }();
    return pattern ? &*pattern : nullptr;
}

}  // namespace

// The base is initialised before the member, so it reads the message before the move empties it.
WebFetchError::WebFetchError(std::string message) : Error(message), message_(std::move(message)) {}

std::string WebFetchError::describe() const { return "failed(\"" + message_ + "\")"; }

WebFetchSession WebFetchSession::standard() {
    WebFetchSession session;
    session.headers.emplace_back("User-Agent", std::string("Qarn/") + environment::appVersion());
    return session;
}

WebFetchSession WebFetchSession::allowingLoopbackPortsForTesting(std::vector<int> ports) {
    WebFetchSession session = standard();
    session.loopbackPortsForTesting_ = std::move(ports);
    return session;
}

// The port list is empty in the standard session, so there the public test alone decides. With
// test ports set, both the loopback address and the port must match; another port on the same
// machine stays refused.
bool WebFetchSession::allows(const sockaddr* address, std::size_t length) const {
    if (WebFetchService::isPublicAddress(address, length)) return true;
    if (loopbackPortsForTesting_.empty() || !isLoopback(address, length)) return false;
    const std::optional<int> port = portOf(address, length);
    return port && std::find(loopbackPortsForTesting_.begin(), loopbackPortsForTesting_.end(), *port) !=
                       loopbackPortsForTesting_.end();
}

namespace WebFetchService {

// Anything that cannot be judged is refused: null, a family other than the two, or a length too
// short for its family.
bool isPublicAddress(const sockaddr* address, std::size_t length) {
    if (!address) return false;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
        const auto* bytes = reinterpret_cast<const unsigned char*>(
            &reinterpret_cast<const sockaddr_in*>(address)->sin_addr);
        return isPublicIPv4(ipv4At(bytes));
    }
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return isPublicIPv6(reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr.s6_addr);
    return false;
}

std::string fetchURL(const std::string& url, int64_t sizeLimit, const WebFetchSession& session) {
    // file:, gopher: and the like would let a page reach local files and services.
    const std::optional<std::string> scheme = schemeOf(url);
    // Tested before the whole URL is parsed, so a malformed "file:" address still gets the scheme
    // message. A URL without a readable scheme goes on to the parse check.
    if (scheme && *scheme != "http" && *scheme != "https") throw WebFetchError(schemeRefusedMessage);
    if (!URLParts::parse(url)) throw WebFetchError(NetworkError(NetworkErrorCode::badURL).what());

    // A negative limit converted directly would become a huge unsigned one, so it is raised to 0.
    const size_t limit = sizeLimit > 0 ? static_cast<size_t>(sizeLimit) : 0;
    HTTPRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = session.headers;
    request.connectTimeout = session.connectTimeout;
    request.lowSpeedBytesPerSecond = session.lowSpeedBytesPerSecond;
    request.lowSpeedSeconds = session.lowSpeedSeconds;
    request.maxRedirects = session.maxRedirects;
    request.maxBodyBytes = limit;
    request.useEnvironmentProxy = false;
    request.token = session.token;
    // A refused address surfaces as an ordinary network error. This flag, shared with the
    // callback, lets the handler below tell the two apart.
    auto refused = std::make_shared<bool>(false);
    // The session is captured by reference and must outlive the transfer.
    request.allowAddress = [&session, refused](const sockaddr* address, std::size_t length) {
        const bool allowed = session.allows(address, length);
        if (!allowed) *refused = true;
        return allowed;
    };

    int failedStatus = 0;
    std::string body;
    try {
        HTTPClient::perform(
            request,
            [&](const HTTPResponseHead& head) {
                // A status of 400 or more stops the transfer at the head, so an error page's body
                // is not collected and cannot trip the size limit.
                if (head.status < 400) return true;
                failedStatus = head.status;
                return false;
            },
            [&](std::string_view piece) {
                body.append(piece);
                return true;
            });
    } catch (const HTTPRequestError& error) {
        // The limit is reported in whole KiB, rounded down: 1000000 bytes reads as 976KB.
        if (error.kind() == HTTPRequestError::Kind::bodyLimitExceeded)
            throw WebFetchError("内容超过 " + std::to_string(sizeLimit / 1024) + "KB 上限");
        throw WebFetchError(error.what());
    } catch (const NetworkError& error) {
        // A cancellation keeps its own message even when an address had been refused earlier in
        // the same request.
        if (*refused && !error.isCancellation()) throw WebFetchError(addressRefusedMessage);
        throw WebFetchError(error.what());
    } catch (const std::exception& error) {
        throw WebFetchError(error.what());
    }
    // Stopping at the head is not reported as an exception, so the status has to be tested here.
    if (failedStatus >= 400) throw WebFetchError("HTTP " + std::to_string(failedStatus));
    // Checked on the whole body, since a piece may end in the middle of a multi-byte character.
    if (!unicode::isValidUTF8(body)) return nonTextBody;
    return body;
}

std::string searchBaseURL() {
    std::string base;
    // Read on each call, so a changed variable takes effect with the next search. A value of
    // blanks alone counts as unset.
    if (auto value = environment::get(searchBaseURLVariable)) base = unicode::trimmed(*value);
    if (base.empty()) base = defaultSearchBaseURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

std::string searchWeb(const std::string& query, int64_t limit, const WebFetchSession& session) {
    // Only unreserved characters pass: "&", "=" and "+" in a query are text, not syntax.
    const std::string url = searchBaseURL() + "/lite/?q=" + PercentEncoding::encodeUnreserved(query);
    const std::optional<URLParts> parts = URLParts::parse(url);
    // An unusable configured base, such as one with another scheme, ends here as text before
    // anything is sent.
    if (!parts || (parts->scheme != "http" && parts->scheme != "https")) return "搜索失败：URL 构造错误";
    std::string html;
    try {
        html = fetchURL(url, searchSizeLimit, session);
    } catch (const WebFetchError& error) {
        return "搜索失败：" + error.message();
    }
    return parseSearchResults(html, limit, query);
}

std::string parseSearchResults(std::string_view html, int64_t limit, const std::string& query) {
    const Regex* link = resultLinkPattern();
    const Regex* tag = tagPattern();
    if (!link || !tag) return "搜索失败：解析器不可用";

    // No match ends after the last closing tag. Without the text beyond it, every opening that
    // starts a match attempt has a closing tag to stop the lazy part at, so a page of openings
    // that are never closed costs one pass, not one pass per opening. Only the first `limit`
    // matches are wanted, so the scan stops there; a page that still drives a match past the
    // engine's time limit ends the scan with what was found before.
    const size_t lastClose = html.rfind("</a>");
    // The 4 is the length of "</a>", which keeps the last closing tag inside the view. A page
    // without one becomes empty and yields no matches.
    html = lastClose == std::string_view::npos ? std::string_view() : html.substr(0, lastClose + 4);
    std::vector<std::pair<std::string, std::string>> matches;
    size_t from = 0;
    while (limit > 0 && matches.size() < static_cast<size_t>(limit) && from < html.size()) {
        std::optional<RegexMatch> match;
        try {
            match = link->search(html, from);
        } catch (const RegexError&) {
            break;
        }
        if (!match) break;
        matches.emplace_back(match->group(1).value_or(""), match->group(2).value_or(""));
        // The position moves by at least one byte per match, so the loop ends.
        from = match->end() > from ? match->end() : from + 1;
    }

    std::string out;
    for (auto& [address, rawTitle] : matches) {
        std::string title;
        try {
            title = tag->replaceAll(rawTitle, "");
        } catch (const RegexError&) {
            // A title whose tags cannot be stripped costs that one result, not the list.
            continue;
        }
        // Entities are decoded after the tags are stripped, so "&lt;b&gt;" in a title survives as
        // the text "<b>" instead of being removed as a tag.
        title = replacedOnce(std::move(title), "&amp;", "&");
        title = replacedOnce(std::move(title), "&lt;", "<");
        title = replacedOnce(std::move(title), "&gt;", ">");
        title = unicode::trimmed(title);
        // A result dropped here is not made up for: with a limit of 5 and two empty titles, three
        // results are listed.
        if (address.empty() || title.empty()) continue;
        if (!out.empty()) out += '\n';
        out += title + "\n  " + address;
    }
    if (out.empty()) return "搜索无结果（" + query + "）";
    return out;
}

}  // namespace WebFetchService
}  // namespace qarn
