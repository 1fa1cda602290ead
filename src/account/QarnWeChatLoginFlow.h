#pragma once
// WeChat sign-in from the desktop: asks the account service for a login session, shows its QR
// code's address through the phase, waits until the user confirms on the phone and activates the
// account session with the token the service returns. One attempt at a time; main thread only.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/QarnAccountClient.h"
#include "account/QarnAccountSession.h"

namespace qarn {

class QarnWeChatLoginFlow : public std::enable_shared_from_this<QarnWeChatLoginFlow> {
public:
    struct Phase {
        enum class Kind { idle, requestingSession, polling, succeeded, failed, expired };
        Kind kind = Kind::idle;
        std::string text;    // polling: the QR code's address; failed: the message for the user
        bool isNew = false;  // succeeded: the service created the account with this sign-in

        static Phase idle() { return {}; }
        static Phase requestingSession() { return {Kind::requestingSession, {}, false}; }
        static Phase polling(std::string qrURL) { return {Kind::polling, std::move(qrURL), false}; }
        static Phase succeeded(bool isNew) { return {Kind::succeeded, {}, isNew}; }
        static Phase failed(std::string text) { return {Kind::failed, std::move(text), false}; }
        static Phase expired() { return {Kind::expired, {}, false}; }

        std::string_view name() const;
        bool isTerminal() const { return kind == Kind::succeeded || kind == Kind::failed || kind == Kind::expired; }
        bool operator==(const Phase&) const = default;
    };

    // Calls `resume` on the main thread after about `seconds`.
    using Sleeper = std::function<void(double seconds, std::function<void()> resume)>;
    // Seconds on a steady time base.
    using Clock = std::function<double()>;

    // A wait that failed is followed by at least this pause, whatever the poll interval, so that an
    // unreachable service is not asked again at once for the QR code's whole lifetime.
    static constexpr double minPauseAfterFailedWait = 1.0;

    // `pollInterval`: the pause after a wait that brought no result (a negative or non-finite value
    // counts as 0). Without a sleeper the flow pauses on the main loop's timers; without a clock it
    // reads the monotonic clock.
    static std::shared_ptr<QarnWeChatLoginFlow> make(std::shared_ptr<QarnAccountClient> client,
                                                     std::shared_ptr<QarnAccountSession> session, double pollInterval,
                                                     Sleeper sleeper = {}, Clock now = {});

    // Begins an attempt unless one is running; reports `requestingSession` at once.
    void start();
    // Stops the attempt in progress at its next check (a pause under way ends early); the phase is
    // left as it is. A result already on its way is still applied, and still reported unless
    // start() has begun a newer attempt since: a superseded attempt may still activate a
    // confirmed token, but its phases never replace those of the newer one.
    void cancel();

    const Phase& phase() const { return phase_; }
    bool isRunning() const { return static_cast<bool>(task_); }

    // Told every phase change made by start() and the run, right after it.
    std::function<void(const Phase&)> onPhase;

private:
    struct Key {
        explicit Key() = default;
    };

public:
    QarnWeChatLoginFlow(Key, std::shared_ptr<QarnAccountClient> client, std::shared_ptr<QarnAccountSession> session,
                        double pollInterval, Sleeper sleeper, Clock now);

private:
    struct Run;
    using RunPtr = std::shared_ptr<Run>;

    bool isCurrent(const RunPtr& run) const;
    void setPhase(Phase phase);
    void end(const RunPtr& run, std::optional<Phase> phase);
    void requestSession(RunPtr run);
    void poll(RunPtr run, QarnWeChatDesktopSessionResponse response, double deadline);
    void pause(const RunPtr& run, double seconds, std::function<void()> then);
    void succeed(RunPtr run, QarnLoginResponse login);

    std::shared_ptr<QarnAccountClient> client_;
    std::shared_ptr<QarnAccountSession> session_;
    double pollInterval_;
    Sleeper sleeper_;
    Clock now_;
    Phase phase_;
    RunPtr task_;
    std::uint64_t generation_ = 0;
};

}  // namespace qarn
