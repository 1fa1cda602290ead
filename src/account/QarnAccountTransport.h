#pragma once
// One exchange with the account service: the request and response records and the transport that
// moves them.
#include <cstddef>
#include <map>
#include <optional>
#include <ostream>
#include <string>

namespace qarn {

struct QarnAccountHTTPRequest {
    std::string method;  // "GET" or "POST"
    std::string url;     // absolute, query included
    std::map<std::string, std::string> headers;
    std::optional<std::string> body;  // none for every GET and a POST without a body

    bool operator==(const QarnAccountHTTPRequest&) const = default;
    // The request with the secrets hidden: the "Authorization" value and the body members
    // "password", "code", "captcha_code" and "token" read "<redacted>". For logs and test output.
    std::string describe() const;
};

struct QarnAccountHTTPResponse {
    int statusCode = -1;
    std::map<std::string, std::string> headers;
    std::string body;

    bool operator==(const QarnAccountHTTPResponse&) const = default;
};

// Keeps secrets out of test failure messages.
inline std::ostream& operator<<(std::ostream& out, const QarnAccountHTTPRequest& request) {
    return out << request.describe();
}

// Performs exactly one exchange on the calling thread and returns whatever status came back; only
// a failure to exchange at all throws (the platform's NetworkError or HTTPRequestError).
class QarnAccountTransport {
public:
    virtual ~QarnAccountTransport() = default;
    virtual QarnAccountHTTPResponse send(const QarnAccountHTTPRequest& request) = 0;
};

// Over the platform HTTP client: http and https only, no redirect followed (a bearer token must
// not travel to another origin or down to http; a 3xx answer comes back as it is), 60 s without
// data ends the exchange, and answers larger than `maxBodyBytes` are refused.
class QarnAccountURLTransport final : public QarnAccountTransport {
public:
    static constexpr std::size_t maxBodyBytes = std::size_t(1) << 20;
    static constexpr double timeoutSeconds = 60;

    QarnAccountHTTPResponse send(const QarnAccountHTTPRequest& request) override;
};

}  // namespace qarn
