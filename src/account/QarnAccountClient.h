#pragma once
// The client of the maker's account service. Every call is one blocking request on the calling
// thread (never the main thread): nothing is cached, stored or repeated. Failures: QarnAccountError
// (a status outside 200...299, or an answer that does not decode), and the transport's own
// NetworkError or HTTPRequestError unchanged.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/QarnAccountError.h"
#include "account/QarnAccountRecords.h"
#include "account/QarnAccountTransport.h"
#include "model/settings/QarnAIRouteConfig.h"

namespace qarn {

class QarnAccountClient {
public:
    struct CaptchaChallenge {
        std::string id;     // sent back as "captcha_id"
        std::string image;  // the picture as the service sends it

        static CaptchaChallenge fromJson(const Json& object);
        Json toJson() const;
        bool operator==(const CaptchaChallenge&) const = default;
    };

    enum class PhoneCodeSendResult { sent, captchaRequired, dailyCap };

    static constexpr std::size_t snippetBytes = 300;

    // `baseURL`: an absolute address to which every endpoint path is joined.
    QarnAccountClient(std::string baseURL, std::shared_ptr<QarnAccountTransport> transport);

    // The service's own origin. A placeholder in the reserved ".invalid" domain until the service
    // exists, so that nothing here can reach a real account service. No environment or setting
    // overrides it.
    static const std::string& productionBaseURL();
    static const std::string& resolvedBaseURL() { return productionBaseURL(); }

    const std::string& baseURL() const { return baseURL_; }

    CaptchaChallenge captchaChallenge() const;
    // "captcha_id" and "captcha_code" each only when given. A 429 with the error code
    // "CAPTCHA_REQUIRED" or "SMS_DAILY_CAP" is a result, not a failure.
    PhoneCodeSendResult sendPhoneCode(const std::string& phone, const std::optional<std::string>& captchaID,
                                      const std::optional<std::string>& captchaCode) const;
    void sendEmailCode(const std::string& email) const;
    QarnLoginResponse loginWithPhoneCode(const std::string& phone, const std::string& code) const;
    QarnLoginResponse loginWithEmailCode(const std::string& email, const std::string& code) const;
    QarnLoginResponse loginWithEmailPassword(const std::string& email, const std::string& password) const;
    QarnAccountProfile profile(const std::string& token) const;
    void logout(const std::string& token) const;
    QarnAIRouteConfig aiConfig(const std::string& token) const;
    QarnWeChatDesktopSessionResponse wechatDesktopSession() const;
    // 200 signed in, 202 pending, 404 expired; every other status an http error.
    QarnWeChatDesktopWaitResult wechatDesktopWait(const std::string& loginID) const;
    // The app-active ping: POST "api/app/active" with "platform" and "version".
    void reportAppActive(const std::string& platform, const std::string& version, const std::string& token) const;

    // The service's own message ("error"."message" of the snippet) or "请求失败（HTTP <status>）".
    static std::string errorText(int status, const std::string& snippet);
    // "error"."code" of the whole body, when it is a text.
    static std::optional<std::string> errorCode(const std::string& body);
    // The first 300 bytes as UTF-8; empty when they are not valid UTF-8.
    static std::string bodySnippet(const std::string& body);
    // "X-Qarn-Client-Version" from an information dictionary: "2.1.0 (57)", "2.1.0" below build 1.
    static std::string clientVersion(const Json& info);

private:
    // The request primitive: version header, bearer token when one is given (even empty), JSON
    // content type only with a body.
    QarnAccountHTTPResponse send(const std::string& method, const std::string& url,
                                 const std::optional<std::string>& token, const std::optional<std::string>& body) const;
    std::string endpoint(const std::string& path) const;
    QarnAccountHTTPResponse post(const std::string& path, const std::optional<std::string>& token,
                                 const std::optional<Json>& body) const;
    void expectOK(const QarnAccountHTTPResponse& response) const;

    std::string baseURL_;
    std::shared_ptr<QarnAccountTransport> transport_;
};

// Where short-lived clients for the relay's route configuration come from (the assistant's turns
// refresh it through the session). The default is a client of the production address over the
// platform transport; tests install a loopback one.
struct QarnAccountClientFactory {
    QarnAccountClientFactory() = delete;
    using Maker = std::function<std::shared_ptr<QarnAccountClient>()>;
    static std::shared_ptr<QarnAccountClient> make();
    // nullptr restores the default.
    static void setMaker(Maker maker);
};

}  // namespace qarn
