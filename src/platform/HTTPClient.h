#pragma once
// The one HTTP client of the assistant's network users, over libcurl. A transfer runs on the
// calling thread; the response head and the body bytes reach the callbacks on that thread, in
// order. Limits are the caller's: schemes http and https only, redirects off unless asked for,
// an idle time-out instead of a total one (a long answer must never be cut), an optional cap on
// body bytes and an optional check of the resolved address before connecting.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/Error.h"

struct sockaddr;

namespace qarn {

// A request refused before anything was sent.
class HTTPRequestError : public Error {
public:
    enum class Kind {
        invalidURL,         // not an absolute http or https URL
        invalidHeader,      // a header name or value holding CR, LF or NUL, or an empty name
        bodyLimitExceeded,  // the body grew past the caller's cap (raised after the transfer)
    };
    HTTPRequestError(Kind kind, std::string detail);
    Kind kind() const { return kind_; }
    std::string describe() const override;

private:
    Kind kind_;
    std::string detail_;
};

struct HTTPRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
    // Sent without a "Content-Type" unless the headers give one.
    std::string body;
    double connectTimeout = 30;
    // The longest wait for further data (before the head, and between body bytes).
    std::optional<double> idleTimeout;
    // Redirects are not followed unless this is above 0 (then only to http and https).
    int maxRedirects = 0;
    std::optional<std::size_t> maxBodyBytes;
    // The transfer fails (timedOut) once it moves slower than `lowSpeedBytesPerSecond` for
    // `lowSpeedSeconds` in a row; 0 turns the check off.
    long lowSpeedBytesPerSecond = 0;
    long lowSpeedSeconds = 0;
    // Whether the proxies of the environment (http_proxy and its kin) may carry the transfer.
    // Without them `allowAddress` sees the server's own address, never a proxy's.
    bool useEnvironmentProxy = true;
    // Asked before each connection with the resolved address; false refuses it.
    std::function<bool(const sockaddr* address, std::size_t length)> allowAddress;
    CancellationToken token;
};

struct HTTPResponseHead {
    int status = 0;
    std::vector<std::pair<std::string, std::string>> headers;  // as received, values trimmed
    // The first header of that name, compared without case.
    std::optional<std::string> header(std::string_view name) const;
};

struct HTTPTransferResult {
    HTTPResponseHead head;
    bool stoppedByCaller = false;  // a callback asked to stop; not a failure
};

class HTTPClient {
public:
    // Called once with the final response head before any body byte; false stops the transfer.
    using HeadHandler = std::function<bool(const HTTPResponseHead&)>;
    // Called with each piece of the body; false stops the transfer.
    using BodyHandler = std::function<bool(std::string_view)>;

    // Throws HTTPRequestError for a request refused before sending or a body past its cap,
    // NetworkError for transfer failures (cancelled when the token was cancelled, timedOut for the
    // idle and connect time-outs), and rethrows whatever a callback threw.
    static HTTPTransferResult perform(const HTTPRequest& request, const HeadHandler& onHead, const BodyHandler& onBody);

    // Header names and values that can go on the wire unchanged.
    static bool isSafeHeaderText(std::string_view text);
    // Header names compare without regard to ASCII case.
    static bool sameHeaderName(std::string_view a, std::string_view b);
};

}  // namespace qarn
