/*
 * Answers account questions from the settings store's current session, and gives the mix-analysis
 * tool a default that reports failure as text.
 */
#include "ai/chat/AISessionServices.h"

#include "foundation/AIDebug.h"
#include "model/settings/SettingsStore.h"

namespace qarn {

AccountSession::State SettingsAccountLink::state() const {
    // A reference to the store's own handle, which may be empty; nothing is cached between calls.
    const auto& session = store_.accountSession();
    return session ? session->state() : AccountSession::State::loggedOut;
}

std::optional<std::string> SettingsAccountLink::currentToken() const {
    const auto& session = store_.accountSession();
    return session ? session->currentToken() : std::nullopt;
}

std::optional<QarnAIRouteConfig> SettingsAccountLink::routeConfig() const {
    const auto& session = store_.accountSession();
    return session ? session->aiRouteConfig() : std::nullopt;
}

void AIMixAnalysisTool::analyze(const Json& arguments, const Arrangement& arrangement, RequestFactory makeRequest,
                                Completion done) {
    (void)arguments;
    (void)arrangement;
    (void)makeRequest;
    AIDebug::log(std::string("analyzeMix 失败：") + unavailableReason);
    // The completion runs before analyze returns. Calling an empty std::function would throw,
    // hence the check.
    if (done) done(std::string(failurePrefix) + unavailableReason);
}

}  // namespace qarn
