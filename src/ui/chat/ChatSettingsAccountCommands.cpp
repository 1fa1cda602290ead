// The account commands: send a one-time code, sign in, sign out. Requests run on the account
// service's own threads and every outcome comes back on the main loop. Nothing here logs: the
// payloads carry codes and passwords, the answers tokens.
#include <exception>
#include <memory>

#include <nlohmann/json.hpp>

#include "account/AccountRequests.h"
#include "account/QarnAccountClient.h"
#include "account/QarnAccountSession.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "ui/chat/ChatSettingsCommandCore.h"
#include "ui/chat/ChatSettingsPayload.h"

namespace qarn {

namespace {

using Outcome = ChatSettingsCommandCore::AccountSendCodeOutcome;

bool isEmailForSending(const std::string& identifier) {
    // The search comes first because front and back need a non-empty string, and an empty one
    // already fails it. "a@b" passes; "@b" and "a@" do not.
    return identifier.find('@') != std::string::npos && identifier.front() != '@' && identifier.back() != '@';
}

// Lets an empty field count the same as a missing one, so the client is handed either a real text
// or nothing.
std::optional<std::string> nonEmptyOrNone(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

}  // namespace

// A returned text means the command was refused before any request started, and the callback is
// then not called. An empty return means the request is under way and its outcome arrives through
// the callback.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::accountSendCode(const Json& p, SettingsStore&,
                                                                         std::shared_ptr<QarnAccountClient> client,
                                                                         SendCodeCallback onResult) {
    const auto channel = settings_payload::text(p, "channel");
    const auto identifier = settings_payload::trimmedText(p, "identifier");
    if (!channel || !identifier || identifier->empty())
        return "account.sendCode 需 channel(phone|email) 与非空 identifier";
    const bool phone = *channel == "phone";
    if (phone) {
        if (!QarnAccountInputRules::isValidMainlandPhone(*identifier)) return phoneRuleText;
    } else if (*channel == "email") {
        if (!isEmailForSending(*identifier)) return "邮箱格式不正确";
    } else {
        return "account.sendCode channel 只接受 phone|email";
    }
    // Tested after the input rules, so a malformed phone number or address is reported as such
    // even when there is no client.
    if (!client) return "网络错误：";
    const auto captchaID = nonEmptyOrNone(settings_payload::trimmedText(p, "captcha_id"));
    const auto captchaCode = nonEmptyOrNone(settings_payload::trimmedText(p, "captcha_code"));
    // The work outlives this call, so the closure owns copies of the strings and a share of the
    // client instead of referring to the payload.
    account_requests::run<Outcome>(
        [client, phone, identifier = *identifier, captchaID, captchaCode] {
            // The email call has no result to inspect: returning normally counts as sent, and a
            // failure has to arrive as an exception. The phone call also reports a required
            // captcha or a reached daily cap as ordinary results, which are passed on as outcomes
            // and not as errors.
            if (!phone) {
                client->sendEmailCode(identifier);
                return Outcome{Outcome::Kind::sent, {}};
            }
            switch (client->sendPhoneCode(identifier, captchaID, captchaCode)) {
                case QarnAccountClient::PhoneCodeSendResult::captchaRequired:
                    return Outcome{Outcome::Kind::captchaRequired, {}};
                case QarnAccountClient::PhoneCodeSendResult::dailyCap: return Outcome{Outcome::Kind::dailyCap, {}};
                case QarnAccountClient::PhoneCodeSendResult::sent: break;
            }
            return Outcome{Outcome::Kind::sent, {}};
        },
        [onResult = std::move(onResult)](std::optional<Outcome> outcome, std::exception_ptr error) {
            // No outcome means the work failed, and the exception is turned into text here, so the
            // callback receives one outcome type in both cases.
            const Outcome result = outcome ? *outcome : Outcome::failed(QarnAccountCommands::failureText(error));
            if (onResult) onResult(result);
        });
    return std::nullopt;
}

// Works in two stages: the channel's branch checks its fields and prepares a request, then the
// shared tail runs it, activates the session and fetches the profile. As with sending a code, a
// returned text means that nothing was started and the callback stays silent.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::accountLogin(const Json& p, SettingsStore& store,
                                                                      std::shared_ptr<QarnAccountClient> client,
                                                                      LoginCallback onResult) {
    const auto channel = settings_payload::text(p, "channel");
    const auto identifier = settings_payload::trimmedText(p, "identifier");
    if (!channel || !identifier || identifier->empty()) return "account.login 需 channel 与非空 identifier";
    // Read with text, while the identifier goes through trimmedText; a code or password is tested
    // only for being absent or empty.
    const auto code = settings_payload::text(p, "code");
    const auto password = settings_payload::text(p, "password");
    // Each accepted channel fills this with its own call, so the handling of the answer below is
    // written once.
    std::function<QarnLoginResponse()> request;
    if (*channel == "phoneCode") {
        if (!code || code->empty()) return "account.login phoneCode 需非空 code";
        if (!QarnAccountInputRules::isValidMainlandPhone(*identifier)) return phoneRuleText;
        // The client may still be null here. Capturing it is harmless, since the request runs only
        // after the null test further down.
        request = [client, phone = *identifier, code = *code] { return client->loginWithPhoneCode(phone, code); };
    } else if (*channel == "emailCode") {
        if (!code || code->empty()) return "account.login emailCode 需非空 code";
        // Looser than the rule for sending a code: an @ anywhere is enough, so "@b" gets past this
        // test.
        if (identifier->find('@') == std::string::npos) return "邮箱格式不正确";
        request = [client, email = *identifier, code = *code] { return client->loginWithEmailCode(email, code); };
    } else if (*channel == "emailPassword") {
        if (!password || password->empty()) return "account.login emailPassword 需非空 password";
        if (identifier->find('@') == std::string::npos) return "邮箱格式不正确";
        request = [client, email = *identifier, password = *password] {
            return client->loginWithEmailPassword(email, password);
        };
    } else {
        return "account.login channel 只接受 phoneCode|emailCode|emailPassword";
    }
    // The callbacks share ownership of the session and do not capture the store, which is passed
    // by reference and belongs to the caller.
    const auto session = qarnAccountSession(store);
    if (!client || !session) return "网络错误：";
    account_requests::run<QarnLoginResponse>(
        std::move(request), [client, session, onResult = std::move(onResult)](std::optional<QarnLoginResponse> login,
                                                                              std::exception_ptr error) {
            if (!login) {
                if (onResult) onResult(false, QarnAccountCommands::failureText(error));
                return;
            }
            // Activation has to come before the token is read back, because the profile request
            // uses the session's current token and not the one in the answer.
            session->activate(login->token);
            const auto token = session->currentToken();
            // Without a current token there is no profile to ask for, yet the service accepted the
            // sign-in, so success is reported.
            if (!token) {
                if (onResult) onResult(true, std::nullopt);
                return;
            }
            // The caller hears of the sign-in only after this second request ends, so a profile
            // that could be fetched has been offered to the session by then.
            account_requests::run<QarnAccountProfile>(
                [client, token = *token] { return client->profile(token); },
                [session, token = *token, onResult](std::optional<QarnAccountProfile> profile, std::exception_ptr) {
                    // Kept only while the sign-in it was fetched for is still the current one.
                    if (profile) session->cacheProfile(*profile, token);
                    // The profile's exception is ignored on purpose of this path: the sign-in has
                    // succeeded, and a missing profile does not turn it into a failure.
                    if (onResult) onResult(true, std::nullopt);
                });
        });
    return std::nullopt;
}

// Needs nothing from the payload and refuses nothing, so the return is empty in every case and the
// result comes only through the callback.
ChatSettingsCommandCore::Result ChatSettingsCommandCore::accountLogout(const Json&, SettingsStore& store,
                                                                       std::shared_ptr<QarnAccountClient> client,
                                                                       LoginCallback onResult) {
    QarnAccountCommands::signOutLocallyThenTellService(
        store, std::move(client), [onResult = std::move(onResult)](bool ok, std::optional<std::string> text) {
            if (onResult) onResult(ok, text);
        });
    return std::nullopt;
}

std::shared_ptr<QarnWeChatLoginFlow> ChatSettingsCommandCore::startWeChatLoginFlow(
    SettingsStore& store, std::shared_ptr<QarnAccountClient> client, double pollInterval,
    std::function<void(const QarnWeChatLoginFlow::Phase&)> onPhase) {
    auto flow = QarnWeChatLoginFlow::make(std::move(client), qarnAccountSession(store), pollInterval);
    // The handler is set before the start, so a phase announced during the start already reaches
    // it.
    flow->onPhase = std::move(onPhase);
    flow->start();
    return flow;
}

// Wraps the static commands in the function types that the account command table expects, then
// installs the table as a whole. The wrappers adapt the callback signatures and pass on the
// client; they capture no state of their own.
void ChatSettingsCommandCore::installAccountCommands() {
    QarnAccountCommands commands;
    commands.sendCode = [](const Json& payload, SettingsStore& store, QarnAccountCommands::Client client,
                           std::function<void(AccountSendCodeOutcome)> onResult) {
        // The refusal text is returned to the table's caller, which must look at it because the
        // callback is not called in that case.
        return accountSendCode(payload, store, std::move(client),
                               [onResult = std::move(onResult)](const AccountSendCodeOutcome& outcome) {
                                   if (onResult) onResult(outcome);
                               });
    };
    commands.login = [](const Json& payload, SettingsStore& store, QarnAccountCommands::Client client,
                        QarnAccountCommands::LoginResult onResult) {
        return accountLogin(payload, store, std::move(client),
                            [onResult = std::move(onResult)](bool ok, const std::optional<std::string>& text) {
                                if (onResult) onResult(ok, text);
                            });
    };
    commands.logout = [](const Json& payload, SettingsStore& store, QarnAccountCommands::Client client,
                         QarnAccountCommands::LoginResult onResult) {
        // The return value can be dropped here, since signing out never yields a refusal text.
        accountLogout(payload, store, std::move(client),
                      [onResult = std::move(onResult)](bool ok, const std::optional<std::string>& text) {
                          if (onResult) onResult(ok, text);
                      });
    };
    QarnAccountCommands::install(std::move(commands));
}

}  // namespace qarn
