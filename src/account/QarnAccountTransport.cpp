#include "account/QarnAccountTransport.h"

#include <nlohmann/json.hpp>

#include "platform/HTTPClient.h"
#include "platform/Json.h"

namespace qarn {

namespace {
constexpr const char* redacted = "<redacted>";

bool isSecretMember(const std::string& key) {
    return key == "password" || key == "code" || key == "captcha_code" || key == "token";
}

std::string redactedBody(const std::string& body) {
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return "(" + std::to_string(body.size()) + " bytes)";
    for (auto& [key, value] : parsed.items())
        if (isSecretMember(key)) value = redacted;
    return parsed.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

std::string QarnAccountHTTPRequest::describe() const {
    std::string out = method + " " + url;
    for (const auto& [name, value] : headers)
        out += "\n" + name + ": " + (HTTPClient::sameHeaderName(name, "Authorization") ? redacted : value);
    if (body) out += "\n\n" + redactedBody(*body);
    return out;
}

QarnAccountHTTPResponse QarnAccountURLTransport::send(const QarnAccountHTTPRequest& request) {
    HTTPRequest http;
    http.method = request.method;
    http.url = request.url;
    for (const auto& [name, value] : request.headers) http.headers.emplace_back(name, value);
    if (request.body) http.body = *request.body;
    http.connectTimeout = timeoutSeconds;
    http.idleTimeout = timeoutSeconds;
    http.maxRedirects = 0;
    http.maxBodyBytes = maxBodyBytes;

    QarnAccountHTTPResponse response;
    const HTTPTransferResult result = HTTPClient::perform(http, nullptr, [&](std::string_view bytes) {
        response.body.append(bytes);
        return true;
    });
    response.statusCode = result.head.status;
    for (const auto& [name, value] : result.head.headers) {
        auto [it, added] = response.headers.emplace(name, value);
        if (!added) it->second += ", " + value;
    }
    return response;
}

}  // namespace qarn
