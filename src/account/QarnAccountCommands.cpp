/*
 * Keeps one table of account commands for the whole process behind a mutex, and supplies the
 * default sign-out. Callers receive a copy of the table, so commands run without the lock held and
 * a later install leaves copies already taken unchanged. Signing out ends the local session first,
 * then hands the old token to a background request and posts the result to the main loop.
 */
#include "account/QarnAccountCommands.h"

#include <mutex>

#include "account/AccountRequests.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"

namespace qarn {

namespace {

QarnAccountCommands defaultCommands() {
    QarnAccountCommands commands;
    commands.logout = [](const Json&, SettingsStore& store, QarnAccountCommands::Client client,
                         QarnAccountCommands::LoginResult onResult) {
        QarnAccountCommands::signOutLocallyThenTellService(store, std::move(client), std::move(onResult));
    };
    return commands;
}

std::mutex& commandTableLock() {
    static std::mutex m;
    return m;
}

QarnAccountCommands& commandTable() {
    static QarnAccountCommands commands = defaultCommands();
    return commands;
}

}  // namespace

QarnAccountCommands QarnAccountCommands::installed() {
    std::lock_guard lock(commandTableLock());
    return commandTable();
}

void QarnAccountCommands::install(QarnAccountCommands commands) {
    // Merging starts from fresh defaults, not from the current table: installing only `login`
    // after a table with `sendCode` leaves `sendCode` empty again.
    QarnAccountCommands merged = defaultCommands();
    if (commands.sendCode) merged.sendCode = std::move(commands.sendCode);
    if (commands.login) merged.login = std::move(commands.login);
    if (commands.logout) merged.logout = std::move(commands.logout);
    std::lock_guard lock(commandTableLock());
    commandTable() = std::move(merged);
}

void QarnAccountCommands::resetForTesting() {
    std::lock_guard lock(commandTableLock());
    commandTable() = defaultCommands();
}

void QarnAccountCommands::signOutLocallyThenTellService(SettingsStore& store, Client client, LoginResult onResult) {
    std::optional<std::string> token;
    // Copied before signOut(), because the request below needs the token that was current until
    // then.
    if (const auto& session = store.accountSession()) token = session->currentToken();
    if (auto session = qarnAccountSession(store)) session->signOut();
    if (token && client) {
        account_requests::run<bool>(
            [client, token = *token] {
                client->logout(token);
                return true;
            },
            [](std::optional<bool>, std::exception_ptr) {});
    }
    // Posted without waiting for the request, so success here speaks for the local sign-out alone,
    // even with no token or client.
    MainLoop::post([onResult = std::move(onResult)] {
        if (onResult) onResult(true, std::nullopt);
    });
}

std::string QarnAccountCommands::failureText(const std::exception_ptr& error) {
    // Rethrowing recovers the exception's type. A null pointer, or something not derived from
    // std::exception, ends at the bare prefix below.
    try {
        if (error) std::rethrow_exception(error);
    } catch (const QarnAccountError& refusal) {
        if (refusal.kind() == QarnAccountError::Kind::http)
            return QarnAccountClient::errorText(refusal.status(), refusal.bodySnippet());
        return "网络错误：" + std::string(refusal.what());
    } catch (const std::exception& other) {
        return "网络错误：" + std::string(other.what());
    } catch (...) {}
    return "网络错误：";
}

std::shared_ptr<QarnAccountSession> qarnAccountSession(const SettingsStore& store) {
    // Null when the store has no session or one of another type, so callers test the result before
    // use.
    return std::dynamic_pointer_cast<QarnAccountSession>(store.accountSession());
}

}  // namespace qarn
