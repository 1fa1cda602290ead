#pragma once
#include <functional>
#include <memory>

#include "account/QarnAccountClient.h"
#include "account/QarnAccountSession.h"
#include "model/settings/AISupplyMode.h"

namespace qarn {

// Brings the account session up to date with the service, and keeps the relay's route
// configuration at hand. Called on the main thread; the requests run off it and every result is
// applied on the main thread, and only while the token it was fetched with is still the session's
// current one. Neither operation logs, shows text or throws.
class QarnAccountSessionBootstrap {
public:
    QarnAccountSessionBootstrap() = delete;

    static constexpr double forcedRefreshThrottle = 2.0;  // seconds between forced fetches
    static constexpr double pauseBetweenAttempts = 0.3;   // seconds after a failed attempt
    static constexpr int endingStatus = 401;

    // At start-up, on the restored token: re-reads the profile (a 401 marks the token invalid
    // with reason `unknown` and ends the refresh), then, on the official relay, the route
    // configuration. `done`, when given, runs on the main thread at the end.
    static void refreshStartupState(std::shared_ptr<QarnAccountSession> session,
                                    std::shared_ptr<QarnAccountClient> client, AISupplyMode supplyMode,
                                    std::function<void()> done = {});

    // Fetches the route configuration while none is held (or, when forced, at most once per 2 s),
    // with up to max(1, attempts) requests 0.3 s apart, stopping at a 401. Concurrent calls share
    // one fetch. `done` gets whether a configuration is held at the end.
    static void retryRouteConfigIfNeeded(std::shared_ptr<QarnAccountSession> session,
                                         std::shared_ptr<QarnAccountClient> client, bool force, int attempts,
                                         std::function<void(bool held)> done);

    // The time base of the throttle (monotonic seconds) and the pause between attempts (which
    // calls `resume` on the main thread after the given seconds).
    struct Environment {
        std::function<double()> clock;
        std::function<void(double seconds, std::function<void()> resume)> pause;
    };
    static void setEnvironmentForTesting(Environment environment);
    // The platform clock and pause again, no fetch in flight, no forced refresh remembered.
    static void resetForTesting();
};

}  // namespace qarn
