#include "account/QarnAccountRecords.h"

#include <nlohmann/json.hpp>

#include "platform/Regex.h"

namespace qarn {

namespace {
void putOptional(Json& out, const char* key, const std::optional<std::string>& value) {
    if (value) out[key] = *value;
}
}  // namespace

QarnLoginResponse QarnLoginResponse::fromJson(const Json& object) {
    const JsonReader reader(object);
    QarnLoginResponse response;
    response.token = reader.require<std::string>("token");
    response.isNew = reader.get<bool>("is_new", false);
    response.userID = reader.optional<std::string>("user_id");
    return response;
}

Json QarnLoginResponse::toJson() const {
    Json out = {{"token", token}, {"is_new", isNew}};
    putOptional(out, "user_id", userID);
    return out;
}

QarnAccountProfile QarnAccountProfile::fromJson(const Json& object) {
    const JsonReader reader(object);
    QarnAccountProfile profile;
    profile.email = reader.optional<std::string>("email");
    profile.phone = reader.optional<std::string>("phone");
    profile.hasPassword = reader.require<bool>("has_password");
    profile.wechat = reader.get<bool>("wechat", false);
    profile.roles = reader.list<std::string>("roles");
    profile.capabilities = reader.object("capabilities", std::map<std::string, bool>(), [](const JsonReader& map) {
        std::map<std::string, bool> out;
        for (const auto& [key, value] : map.json().items()) out[key] = json::as<bool>(value, map.pathOf(key));
        return out;
    });
    profile.userID = reader.optional<std::string>("user_id");
    profile.wechatNickname = reader.optional<std::string>("wechat_nickname");
    profile.wechatAvatar = reader.optional<std::string>("wechat_avatar");
    return profile;
}

Json QarnAccountProfile::toJson() const {
    Json out = {{"has_password", hasPassword}, {"wechat", wechat}, {"roles", roles}};
    out["capabilities"] = Json::object();
    for (const auto& [key, value] : capabilities) out["capabilities"][key] = value;
    putOptional(out, "email", email);
    putOptional(out, "phone", phone);
    putOptional(out, "user_id", userID);
    putOptional(out, "wechat_nickname", wechatNickname);
    putOptional(out, "wechat_avatar", wechatAvatar);
    return out;
}

QarnWeChatDesktopSessionResponse QarnWeChatDesktopSessionResponse::fromJson(const Json& object) {
    const JsonReader reader(object);
    QarnWeChatDesktopSessionResponse response;
    response.loginID = reader.require<std::string>("login_id");
    response.qrURL = reader.require<std::string>("qr_url");
    response.expiresIn = reader.require<int64_t>("expires_in");
    return response;
}

Json QarnWeChatDesktopSessionResponse::toJson() const {
    return {{"login_id", loginID}, {"qr_url", qrURL}, {"expires_in", expiresIn}};
}

bool QarnAccountInputRules::isValidMainlandPhone(const std::string& text) {
    // "\d" would admit full-width and other scripts' digits.
    static const Regex rule("1[3-9][0-9]{9}");
    return rule.matches(text);
}

}  // namespace qarn
