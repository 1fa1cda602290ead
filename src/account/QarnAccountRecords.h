#pragma once
// The records the account service sends, with their wire keys. Decoding throws JsonError for a
// missing required key or a value of the wrong type; the client turns that into invalidResponse.
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/Json.h"

namespace qarn {

// The answer of every successful sign-in.
struct QarnLoginResponse {
    std::string token;
    bool isNew = false;
    std::optional<std::string> userID;

    static QarnLoginResponse fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const QarnLoginResponse&) const = default;
};

// Keeps the token out of test failure messages.
inline std::ostream& operator<<(std::ostream& out, const QarnLoginResponse& response) {
    return out << "QarnLoginResponse(token: <redacted>, isNew: " << response.isNew
               << ", userID: " << response.userID.value_or("nil") << ")";
}

// The signed-in account as "api/auth/me" gives it.
struct QarnAccountProfile {
    std::optional<std::string> email;
    std::optional<std::string> phone;
    bool hasPassword = false;
    bool wechat = false;
    std::vector<std::string> roles;
    std::map<std::string, bool> capabilities;
    std::optional<std::string> userID;
    std::optional<std::string> wechatNickname;
    std::optional<std::string> wechatAvatar;

    static QarnAccountProfile fromJson(const Json& object);
    // The nine keys, the absent optional ones left out.
    Json toJson() const;
    bool operator==(const QarnAccountProfile&) const = default;
};

// A desktop QR sign-in session.
struct QarnWeChatDesktopSessionResponse {
    std::string loginID;
    std::string qrURL;
    int64_t expiresIn = 0;  // as the service states it

    static QarnWeChatDesktopSessionResponse fromJson(const Json& object);
    Json toJson() const;
    bool operator==(const QarnWeChatDesktopSessionResponse&) const = default;
};

struct QarnWeChatDesktopWaitResult {
    enum class Kind { loggedIn, pending, expired };
    Kind kind = Kind::pending;
    std::optional<QarnLoginResponse> login;  // with loggedIn only

    static QarnWeChatDesktopWaitResult loggedIn(QarnLoginResponse response) {
        return {Kind::loggedIn, std::move(response)};
    }
    static QarnWeChatDesktopWaitResult pending() { return {Kind::pending, std::nullopt}; }
    static QarnWeChatDesktopWaitResult expired() { return {Kind::expired, std::nullopt}; }
    bool operator==(const QarnWeChatDesktopWaitResult&) const = default;
};

struct QarnAccountInputRules {
    QarnAccountInputRules() = delete;
    // The whole text is eleven ASCII digits, "1" first and 3 to 9 second; nothing is trimmed.
    static bool isValidMainlandPhone(const std::string& text);
};

}  // namespace qarn
