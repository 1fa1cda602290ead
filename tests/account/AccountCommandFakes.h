/*
 * Hands out a table of two closures, one sending codes and one logging in, that write to the
 * recorder they came from. Each checks its payload at once: a returned string is a refusal, after
 * which the result callback is not called, while nullopt means the request was handed on and its
 * outcome comes through the callback. In account_requests::run the first function makes the client
 * call and the second turns its value or exception into that outcome.
 */
#pragma once
// Stand-ins for the chat panel's account commands, enough for the dialogs' tests: the payloads are
// recorded, a phone number that breaks the mainland rule is refused, and the accepted ones call the
// account client off the main thread and report on it, signing the session in as the real ones do.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account/AccountRequests.h"
#include "account/QarnAccountCommands.h"
#include "model/settings/SettingsStore.h"
#include "platform/Unicode.h"

namespace qarn::testing {

// Payloads are stored before the checks, so refused attempts are recorded too. The closures push
// them before starting a request; the request functions never touch the recorder.
struct RecordingAccountCommands {
    std::vector<Json> sendCodePayloads;
    std::vector<Json> loginPayloads;
    static constexpr const char* phoneRefusal = "手机号需为中国大陆 11 位（1 开头，不带 +86/空格/连字符）";

    // A missing key and a value that is not a string, such as null, both give nullopt, so each
    // caller picks its own default.
    static std::optional<std::string> text(const Json& payload, const char* key) {
        const auto it = payload.find(key);
        if (it == payload.end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    }

    // The table over this recorder, which must outlive every call.
    QarnAccountCommands commands() {
        using Outcome = QarnAccountCommands::SendCodeOutcome;
        QarnAccountCommands table;
        table.sendCode = [this](const Json& payload, SettingsStore&, QarnAccountCommands::Client client,
                                std::function<void(Outcome)> onResult) -> std::optional<std::string> {
            sendCodePayloads.push_back(payload);
            const std::string identifier = unicode::trimmed(text(payload, "identifier").value_or(""));
            // Any other channel, a missing one included, takes the email path and skips the phone
            // rule.
            const bool phone = text(payload, "channel") == "phone";
            if (phone && !QarnAccountInputRules::isValidMainlandPhone(identifier)) return std::string(phoneRefusal);
            const auto captchaID = text(payload, "captcha_id");
            const auto captchaCode = text(payload, "captcha_code");
            // The request function copies the client and the strings it uses, since this closure
            // may have returned before it runs.
            account_requests::run<Outcome>(
                [=] {
                    if (!phone) {
                        client->sendEmailCode(identifier);
                        return Outcome::sent();
                    }
                    switch (client->sendPhoneCode(identifier, captchaID, captchaCode)) {
                        case QarnAccountClient::PhoneCodeSendResult::sent: return Outcome::sent();
                        case QarnAccountClient::PhoneCodeSendResult::captchaRequired: return Outcome::captchaRequired();
                        case QarnAccountClient::PhoneCodeSendResult::dailyCap: return Outcome::dailyCap();
                    }
                    return Outcome::sent();
                },
                [onResult](std::optional<Outcome> outcome, std::exception_ptr error) {
                    // No outcome means the client call threw; the exception becomes a failed
                    // outcome with its text.
                    onResult(outcome ? *outcome : Outcome::failed(QarnAccountCommands::failureText(error)));
                });
            return std::nullopt;
        };
        table.login = [this](const Json& payload, SettingsStore& store, QarnAccountCommands::Client client,
                             QarnAccountCommands::LoginResult onResult) -> std::optional<std::string> {
            loginPayloads.push_back(payload);
            const std::string channel = text(payload, "channel").value_or("");
            const std::string identifier = unicode::trimmed(text(payload, "identifier").value_or(""));
            // Only "emailPassword" reads the "password" key; every other channel reads "code". A
            // missing secret is passed on as an empty string.
            const std::string secret = text(payload, channel == "emailPassword" ? "password" : "code").value_or("");
            if (channel == "phoneCode" && !QarnAccountInputRules::isValidMainlandPhone(identifier))
                return std::string(phoneRefusal);
            // Fetched before the request starts, so neither function below has to hold the
            // reference to the store.
            auto session = qarnAccountSession(store);
            account_requests::run<QarnLoginResponse>(
                [=] {
                    if (channel == "phoneCode") return client->loginWithPhoneCode(identifier, secret);
                    if (channel == "emailCode") return client->loginWithEmailCode(identifier, secret);
                    // Also reached by an unknown or missing channel.
                    return client->loginWithEmailPassword(identifier, secret);
                },
                [session, onResult](std::optional<QarnLoginResponse> response, std::exception_ptr error) {
                    // A failed login leaves the session as it was.
                    if (!response) return onResult(false, QarnAccountCommands::failureText(error));
                    // Activation comes before the report, so the callback already finds the new
                    // token in the session.
                    session->activate(response->token);
                    onResult(true, std::nullopt);
                });
            return std::nullopt;
        };
        return table;
    }
};

}  // namespace qarn::testing
