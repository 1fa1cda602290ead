/*
 * Turns each account operation into one HTTP request and its answer into a record, a result value
 * or an exception. The operations build a path and an optional JSON body; endpoint() makes the
 * address, send() adds the headers and hands the request to the transport, and the status then
 * decides between decoding and an http error. The client's own members stay unchanged after
 * construction; only the factory's maker is shared and replaceable, behind a lock.
 */
#include "account/QarnAccountClient.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "model/settings/AppVersion.h"
#include "platform/PercentEncoding.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

bool isSuccess(int status) { return status >= 200 && status <= 299; }

// The error carries just the snippet, so a code that may stand anywhere in the answer has to be
// read from the response before this is thrown.
QarnAccountError httpError(const QarnAccountHTTPResponse& response) {
    return QarnAccountError::http(response.statusCode, QarnAccountClient::bodySnippet(response.body));
}

// A success answer read as the expected record; anything that does not read is invalidResponse.
template <class Decode> auto decodeResponse(const QarnAccountHTTPResponse& response, Decode&& decode) {
    // Checked outside the try, so that the catch below cannot turn an http error into
    // invalidResponse.
    if (!isSuccess(response.statusCode)) throw httpError(response);
    try {
        return decode(json::parse(response.body));
    } catch (const std::exception&) {
        // Broken JSON and a record that lacks a required member end here alike.
        throw QarnAccountError::invalidResponse();
    }
}

// Broken JSON and valid JSON that is not an object both give nullopt, so an error answer in HTML
// or plain text simply has no members.
std::optional<Json> parsedObject(const std::string& text) {
    try {
        Json value = json::parse(text);
        if (value.is_object()) return value;
    } catch (const std::exception&) {}
    return std::nullopt;
}

// "error"."<member>" of an error body, when it is a text.
std::optional<std::string> errorMember(const std::string& text, const char* member) {
    const auto body = parsedObject(text);
    if (!body) return std::nullopt;
    const auto error = body->find("error");
    // The type is checked before the member lookup, so {"error": "text"} yields nullopt.
    if (error == body->end() || !error->is_object()) return std::nullopt;
    const auto value = error->find(member);
    if (value == error->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::mutex& factoryLock() {
    static std::mutex m;
    return m;
}
// The reference is unguarded by itself; callers hold factoryLock() while they read or replace the
// maker.
QarnAccountClientFactory::Maker& installedClientMaker() {
    static QarnAccountClientFactory::Maker maker;
    return maker;
}

}  // namespace

QarnAccountClient::CaptchaChallenge QarnAccountClient::CaptchaChallenge::fromJson(const Json& object) {
    const JsonReader reader(object);
    // A missing member throws, which decodeResponse reports as invalidResponse.
    return {reader.require<std::string>("id"), reader.require<std::string>("image")};
}

Json QarnAccountClient::CaptchaChallenge::toJson() const { return {{"id", id}, {"image", image}}; }

QarnAccountClient::QarnAccountClient(std::string baseURL, std::shared_ptr<QarnAccountTransport> transport)
    : baseURL_(std::move(baseURL)), transport_(std::move(transport)) {}

const std::string& QarnAccountClient::productionBaseURL() {
    static const std::string url = "https://account.qarn.invalid";
    return url;
}

std::string QarnAccountClient::clientVersion(const Json& info) {
    return AppVersion::versionString(AppVersion::shortVersion(info), AppVersion::buildNumber(info));
}

std::string QarnAccountClient::bodySnippet(const std::string& body) {
    const std::string head = body.substr(0, snippetBytes);
    return unicode::isValidUTF8(head) ? head : std::string();
}

std::string QarnAccountClient::errorText(int status, const std::string& snippet) {
    // An empty message counts as none, so the user still gets a text: status 503 without a message
    // gives "请求失败（HTTP 503）".
    if (auto message = errorMember(snippet, "message"); message && !message->empty()) return *message;
    return "请求失败（HTTP " + std::to_string(status) + "）";
}

std::optional<std::string> QarnAccountClient::errorCode(const std::string& body) { return errorMember(body, "code"); }

std::string QarnAccountClient::endpoint(const std::string& path) const {
    std::string url = baseURL_;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += "/" + path;
    // An address that does not parse is refused here, before a request is sent.
    if (!URLParts::parse(url)) throw QarnAccountError::invalidResponse();
    return url;
}

QarnAccountHTTPResponse QarnAccountClient::send(const std::string& method, const std::string& url,
                                                const std::optional<std::string>& token,
                                                const std::optional<std::string>& body) const {
    QarnAccountHTTPRequest request;
    request.method = method;
    request.url = url;
    request.headers["X-Qarn-Client-Version"] = clientVersion(AppVersion::mainInfo());
    // Signed-out calls pass nullopt and send no Authorization header at all.
    if (token) request.headers["Authorization"] = "Bearer " + *token;
    if (body) request.headers["Content-Type"] = "application/json";
    request.body = body;
    return transport_->send(request);
}

QarnAccountHTTPResponse QarnAccountClient::post(const std::string& path, const std::optional<std::string>& token,
                                                const std::optional<Json>& body) const {
    // Without a body this stays nullopt rather than becoming "null" or "{}", so send() leaves out
    // the content type as well.
    std::optional<std::string> encoded;
    if (body) encoded = json::write(*body);
    return send("POST", endpoint(path), token, encoded);
}

void QarnAccountClient::expectOK(const QarnAccountHTTPResponse& response) const {
    // For calls whose answer carries nothing of use: a success body is neither read nor checked.
    if (!isSuccess(response.statusCode)) throw httpError(response);
}

QarnAccountClient::CaptchaChallenge QarnAccountClient::captchaChallenge() const {
    return decodeResponse(send("GET", endpoint("api/captcha"), std::nullopt, std::nullopt), CaptchaChallenge::fromJson);
}

QarnAccountClient::PhoneCodeSendResult QarnAccountClient::sendPhoneCode(
    const std::string& phone, const std::optional<std::string>& captchaID,
    const std::optional<std::string>& captchaCode) const {
    Json body = {{"phone", phone}};
    if (captchaID) body["captcha_id"] = *captchaID;
    if (captchaCode) body["captcha_code"] = *captchaCode;
    const auto response = post("api/auth/phone/send-code", std::nullopt, body);
    if (isSuccess(response.statusCode)) return PhoneCodeSendResult::sent;
    // 429 has several meanings here, told apart by the error code. With another code, or none, it
    // falls through to the http error below.
    if (response.statusCode == 429) {
        // Read from the whole body, since JSON cut off at the snippet's 300 bytes would no longer
        // parse.
        const auto code = errorCode(response.body);
        if (code == "CAPTCHA_REQUIRED") return PhoneCodeSendResult::captchaRequired;
        if (code == "SMS_DAILY_CAP") return PhoneCodeSendResult::dailyCap;
    }
    throw httpError(response);
}

void QarnAccountClient::sendEmailCode(const std::string& email) const {
    expectOK(post("api/auth/email/send-code", std::nullopt, Json{{"email", email}}));
}

QarnLoginResponse QarnAccountClient::loginWithPhoneCode(const std::string& phone, const std::string& code) const {
    return decodeResponse(post("api/auth/phone/login", std::nullopt, Json{{"phone", phone}, {"code", code}}),
                          QarnLoginResponse::fromJson);
}

QarnLoginResponse QarnAccountClient::loginWithEmailCode(const std::string& email, const std::string& code) const {
    return decodeResponse(post("api/auth/email/login", std::nullopt, Json{{"email", email}, {"code", code}}),
                          QarnLoginResponse::fromJson);
}

QarnLoginResponse QarnAccountClient::loginWithEmailPassword(const std::string& email,
                                                            const std::string& password) const {
    return decodeResponse(post("api/auth/login", std::nullopt, Json{{"email", email}, {"password", password}}),
                          QarnLoginResponse::fromJson);
}

QarnAccountProfile QarnAccountClient::profile(const std::string& token) const {
    return decodeResponse(send("GET", endpoint("api/auth/me"), token, std::nullopt), QarnAccountProfile::fromJson);
}

void QarnAccountClient::logout(const std::string& token) const {
    expectOK(post("api/auth/logout", token, std::nullopt));
}

QarnAIRouteConfig QarnAccountClient::aiConfig(const std::string& token) const {
    return decodeResponse(send("GET", endpoint("v1/ai/config"), token, std::nullopt), QarnAIRouteConfig::fromJson);
}

QarnWeChatDesktopSessionResponse QarnAccountClient::wechatDesktopSession() const {
    return decodeResponse(post("api/auth/wechat/desktop/session", std::nullopt, std::nullopt),
                          QarnWeChatDesktopSessionResponse::fromJson);
}

QarnWeChatDesktopWaitResult QarnAccountClient::wechatDesktopWait(const std::string& loginID) const {
    // The login ID is encoded because a raw "&" or "=" in it would change the query. It is
    // appended after endpoint() has checked the address.
    const std::string url = endpoint("api/auth/wechat/desktop/wait") +
                            "?login_id=" + PercentEncoding::encodeFormValue(loginID);
    const auto response = send("GET", url, std::nullopt, std::nullopt);
    // One call is one question: pending is returned at once, and asking again is up to the caller.
    // Statuses are matched exactly, so even a 204 is an http error.
    switch (response.statusCode) {
        // The 200 still passes through decodeResponse, so an unreadable login record throws
        // invalidResponse instead of counting as signed in.
        case 200: return QarnWeChatDesktopWaitResult::loggedIn(decodeResponse(response, QarnLoginResponse::fromJson));
        case 202: return QarnWeChatDesktopWaitResult::pending();
        case 404: return QarnWeChatDesktopWaitResult::expired();
        default: throw httpError(response);
    }
}

void QarnAccountClient::reportAppActive(const std::string& platform, const std::string& version,
                                        const std::string& token) const {
    expectOK(post("api/app/active", token, Json{{"platform", platform}, {"version", version}}));
}

std::shared_ptr<QarnAccountClient> QarnAccountClientFactory::make() {
    Maker maker;
    {
        // The lock covers only the copy; the maker runs after it is released and may use the
        // factory itself.
        std::lock_guard lock(factoryLock());
        maker = installedClientMaker();
    }
    if (maker) return maker();
    // Each call builds a new client and transport, so callers share no connection object through
    // the default.
    return std::make_shared<QarnAccountClient>(QarnAccountClient::productionBaseURL(),
                                               std::make_shared<QarnAccountURLTransport>());
}

void QarnAccountClientFactory::setMaker(Maker maker) {
    std::lock_guard lock(factoryLock());
    installedClientMaker() = std::move(maker);
}

}  // namespace qarn
