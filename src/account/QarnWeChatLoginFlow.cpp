#include "account/QarnWeChatLoginFlow.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "account/AccountRequests.h"
#include "account/QarnAccountCommands.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"

namespace qarn {

struct QarnWeChatLoginFlow::Run {
    std::uint64_t generation = 0;
    bool cancelled = false;
    // The continuation of the pause under way; whoever calls it first (the sleeper or cancel())
    // resumes the run, the other finds it empty.
    std::shared_ptr<std::function<void()>> pendingResume;
};

namespace {

void callOnce(const std::shared_ptr<std::function<void()>>& slot) {
    if (!slot || !*slot) return;
    auto fn = std::move(*slot);
    *slot = nullptr;
    fn();
}

}  // namespace

std::string_view QarnWeChatLoginFlow::Phase::name() const {
    switch (kind) {
        case Kind::idle: return "idle";
        case Kind::requestingSession: return "requestingSession";
        case Kind::polling: return "polling";
        case Kind::succeeded: return "succeeded";
        case Kind::failed: return "failed";
        case Kind::expired: return "expired";
    }
    return "idle";
}

std::shared_ptr<QarnWeChatLoginFlow> QarnWeChatLoginFlow::make(std::shared_ptr<QarnAccountClient> client,
                                                               std::shared_ptr<QarnAccountSession> session,
                                                               double pollInterval, Sleeper sleeper, Clock now) {
    return std::make_shared<QarnWeChatLoginFlow>(Key(), std::move(client), std::move(session), pollInterval,
                                                 std::move(sleeper), std::move(now));
}

QarnWeChatLoginFlow::QarnWeChatLoginFlow(Key, std::shared_ptr<QarnAccountClient> client,
                                         std::shared_ptr<QarnAccountSession> session, double pollInterval,
                                         Sleeper sleeper, Clock now)
    : client_(std::move(client)), session_(std::move(session)),
      pollInterval_(std::isfinite(pollInterval) && pollInterval > 0 ? pollInterval : 0), sleeper_(std::move(sleeper)),
      now_(std::move(now)) {
    if (!sleeper_)
        sleeper_ = [](double seconds, std::function<void()> resume) {
            MainLoop::shared().postAfter(seconds, std::move(resume));
        };
    if (!now_) now_ = [] { return MonotonicClock::seconds(); };
}

bool QarnWeChatLoginFlow::isCurrent(const RunPtr& run) const { return run->generation == generation_; }

void QarnWeChatLoginFlow::setPhase(Phase phase) {
    phase_ = std::move(phase);
    if (auto callback = onPhase) callback(phase_);
}

void QarnWeChatLoginFlow::start() {
    if (task_) return;
    auto run = std::make_shared<Run>();
    run->generation = ++generation_;
    task_ = run;
    setPhase(Phase::requestingSession());
    std::weak_ptr<QarnWeChatLoginFlow> weak = weak_from_this();
    MainLoop::post([weak, run] {
        if (auto self = weak.lock()) self->requestSession(run);
    });
}

void QarnWeChatLoginFlow::cancel() {
    if (task_) {
        task_->cancelled = true;
        if (auto resume = std::exchange(task_->pendingResume, nullptr)) MainLoop::post([resume] { callOnce(resume); });
    }
    task_.reset();
}

void QarnWeChatLoginFlow::end(const RunPtr& run, std::optional<Phase> phase) {
    if (task_ == run) task_.reset();
    if (phase && isCurrent(run)) setPhase(std::move(*phase));
}

void QarnWeChatLoginFlow::pause(const RunPtr& run, double seconds, std::function<void()> then) {
    auto slot = std::make_shared<std::function<void()>>(std::move(then));
    run->pendingResume = slot;
    sleeper_(seconds, [slot] { callOnce(slot); });
}

void QarnWeChatLoginFlow::requestSession(RunPtr run) {
    if (run->cancelled) return end(run, std::nullopt);
    auto self = shared_from_this();
    account_requests::run<QarnWeChatDesktopSessionResponse>(
        [client = client_] { return client->wechatDesktopSession(); },
        [self, run](std::optional<QarnWeChatDesktopSessionResponse> response, std::exception_ptr error) {
            if (!response) return self->end(run, Phase::failed(QarnAccountCommands::failureText(error)));
            if (run->cancelled) return self->end(run, std::nullopt);
            if (self->isCurrent(run)) self->setPhase(Phase::polling(response->qrURL));
            const double deadline = self->now_() + static_cast<double>(std::max<int64_t>(response->expiresIn, 1));
            self->poll(run, std::move(*response), deadline);
        });
}

void QarnWeChatLoginFlow::poll(RunPtr run, QarnWeChatDesktopSessionResponse response, double deadline) {
    if (run->cancelled) return end(run, std::nullopt);
    if (!(now_() < deadline)) return end(run, Phase::expired());
    auto self = shared_from_this();
    const std::string loginID = response.loginID;
    account_requests::run<QarnWeChatDesktopWaitResult>(
        [client = client_, loginID] { return client->wechatDesktopWait(loginID); },
        [self, run, response = std::move(response), deadline](std::optional<QarnWeChatDesktopWaitResult> result,
                                                              std::exception_ptr) {
            auto again = [self, run, response, deadline] { self->poll(run, response, deadline); };
            if (!result)
                return self->pause(run, std::max(self->pollInterval_, minPauseAfterFailedWait), std::move(again));
            switch (result->kind) {
                case QarnWeChatDesktopWaitResult::Kind::pending:
                    return self->pause(run, self->pollInterval_, std::move(again));
                case QarnWeChatDesktopWaitResult::Kind::expired: return self->end(run, Phase::expired());
                case QarnWeChatDesktopWaitResult::Kind::loggedIn:
                    if (result->login) return self->succeed(run, std::move(*result->login));
                    return self->pause(run, std::max(self->pollInterval_, minPauseAfterFailedWait), std::move(again));
            }
        });
}

void QarnWeChatLoginFlow::succeed(RunPtr run, QarnLoginResponse login) {
    session_->activate(login.token);
    const bool isNew = login.isNew;
    const auto token = session_->currentToken();
    if (!token) return end(run, Phase::succeeded(isNew));
    auto self = shared_from_this();
    account_requests::run<QarnAccountProfile>(
        [client = client_, token = *token] { return client->profile(token); },
        [self, run, token = *token, isNew](std::optional<QarnAccountProfile> profile, std::exception_ptr) {
            if (profile) self->session_->cacheProfile(*profile, token);
            account_requests::run<QarnAIRouteConfig>(
                [client = self->client_, token] { return client->aiConfig(token); },
                [self, run, token, isNew](std::optional<QarnAIRouteConfig> config, std::exception_ptr) {
                    if (config) self->session_->cacheAIConfig(*config, token);
                    self->end(run, Phase::succeeded(isNew));
                });
        });
}

}  // namespace qarn
