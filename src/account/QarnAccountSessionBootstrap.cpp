#include "account/QarnAccountSessionBootstrap.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "account/AccountRequests.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"

namespace qarn {

namespace {

using Session = std::shared_ptr<QarnAccountSession>;
using Client = std::shared_ptr<QarnAccountClient>;

// A route-configuration fetch and the callers waiting for its result.
struct RouteFetch {
    std::vector<std::function<void(bool)>> waiters;
};

struct BootstrapState {
    QarnAccountSessionBootstrap::Environment environment;
    std::shared_ptr<RouteFetch> inFlight;
    std::optional<double> lastForcedRefresh;
};

QarnAccountSessionBootstrap::Environment platformEnvironment() {
    return {
        [] { return MonotonicClock::seconds(); },
        [](double seconds, std::function<void()> resume) { MainLoop::shared().postAfter(seconds, std::move(resume)); }};
}

BootstrapState& bootstrapState() {
    static BootstrapState s{platformEnvironment(), nullptr, std::nullopt};
    return s;
}

void finishFetch(const std::shared_ptr<RouteFetch>& fetch, bool held) {
    // Only the fetch that is still in flight clears the slot.
    if (bootstrapState().inFlight == fetch) bootstrapState().inFlight.reset();
    const auto waiters = std::move(fetch->waiters);
    for (const auto& waiter : waiters)
        if (waiter) waiter(held);
}

void attemptRouteFetch(Session session, Client client, std::string token, int attempt, int attempts,
                       std::shared_ptr<RouteFetch> fetch) {
    account_requests::run<QarnAIRouteConfig>(
        [client, token] { return client->aiConfig(token); },
        [=](std::optional<QarnAIRouteConfig> config, std::exception_ptr error) {
            if (config) {
                session->cacheAIConfig(*config, token);
                finishFetch(fetch, session->aiRouteConfig().has_value());
            } else if (account_requests::isHTTPStatus(error, QarnAccountSessionBootstrap::endingStatus) ||
                       attempt >= attempts) {
                finishFetch(fetch, session->aiRouteConfig().has_value());
            } else {
                bootstrapState().environment.pause(QarnAccountSessionBootstrap::pauseBetweenAttempts, [=] {
                    attemptRouteFetch(session, client, token, attempt + 1, attempts, fetch);
                });
            }
        });
}

}  // namespace

void QarnAccountSessionBootstrap::refreshStartupState(Session session, Client client, AISupplyMode supplyMode,
                                                      std::function<void()> done) {
    const auto finish = [done] {
        if (done) done();
    };
    const auto token = session->currentToken();
    if (!token) return finish();
    account_requests::run<QarnAccountProfile>(
        [client, token = *token] { return client->profile(token); },
        [=](std::optional<QarnAccountProfile> profile, std::exception_ptr error) {
            if (profile) {
                session->cacheProfile(*profile, *token);
            } else if (account_requests::isHTTPStatus(error, endingStatus)) {
                session->handleUnauthorized(AccountSession::TokenInvalidReason::unknown, *token);
                return finish();
            }
            const auto again = session->currentToken();
            if (!again || supplyMode != AISupplyMode::qarn) return finish();
            account_requests::run<QarnAIRouteConfig>([client, token = *again] { return client->aiConfig(token); },
                                                     [=](std::optional<QarnAIRouteConfig> config, std::exception_ptr) {
                                                         if (config) session->cacheAIConfig(*config, *again);
                                                         finish();
                                                     });
        });
}

void QarnAccountSessionBootstrap::retryRouteConfigIfNeeded(Session session, Client client, bool force, int attempts,
                                                           std::function<void(bool held)> done) {
    const auto answer = [&](bool held) {
        if (done) done(held);
    };
    const auto token = session->currentToken();
    if (session->state() != AccountSession::State::loggedIn || !token)
        return answer(session->aiRouteConfig().has_value());
    BootstrapState& s = bootstrapState();
    if (force) {
        const double now = s.environment.clock();
        // A clock that went back counts as too soon.
        if (s.lastForcedRefresh && now - *s.lastForcedRefresh < forcedRefreshThrottle)
            return answer(session->aiRouteConfig().has_value());
        if (s.inFlight) return s.inFlight->waiters.push_back(std::move(done));
        s.lastForcedRefresh = now;
    } else {
        if (session->aiRouteConfig()) return answer(true);
        if (s.inFlight) return s.inFlight->waiters.push_back(std::move(done));
    }
    auto fetch = std::make_shared<RouteFetch>();
    fetch->waiters.push_back(std::move(done));
    s.inFlight = fetch;
    attemptRouteFetch(std::move(session), std::move(client), *token, 1, std::max(1, attempts), std::move(fetch));
}

void QarnAccountSessionBootstrap::setEnvironmentForTesting(Environment environment) {
    bootstrapState().environment = std::move(environment);
}

void QarnAccountSessionBootstrap::resetForTesting() {
    BootstrapState& s = bootstrapState();
    s.environment = platformEnvironment();
    s.inFlight.reset();
    s.lastForcedRefresh.reset();
}

}  // namespace qarn
