/*
 * Holds the state of the sign-in dialog and drives its ways in: a phone code, email with a code or
 * password, and WeChat. Field setters and results write the shared Fields through change().
 * sendCode() and submit() work from a snapshot, build a JSON payload and call the command table;
 * an immediate refusal or the later callback clears `isBusy`. Asynchronous results come back
 * through weak pointers, so they are dropped once the model is gone. Instances come from make(),
 * because weak_from_this() needs a shared owner.
 */
#include "account/QarnAccountLoginModel.h"

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "account/AccountRequests.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

std::string loginText(const char* key) { return L10n::shared().t(key); }

}  // namespace

const std::vector<QarnAccountLoginModel::Channel>& QarnAccountLoginModel::allChannels() {
    static const std::vector<Channel> all = {Channel::wechat, Channel::phone, Channel::email};
    return all;
}

const std::vector<QarnAccountLoginModel::EmailMode>& QarnAccountLoginModel::allEmailModes() {
    static const std::vector<EmailMode> all = {EmailMode::code, EmailMode::password};
    return all;
}

std::string_view QarnAccountLoginModel::toString(Channel channel) {
    switch (channel) {
        case Channel::wechat: return "wechat";
        case Channel::phone: return "phone";
        case Channel::email: return "email";
    }
    // Reached only by a value outside the enum, as the cases above cover allChannels().
    return "phone";
}

std::string_view QarnAccountLoginModel::toString(EmailMode mode) {
    return mode == EmailMode::password ? "password" : "code";
}

std::optional<QarnAccountLoginModel::Channel> QarnAccountLoginModel::channelFromString(std::string_view text) {
    for (Channel channel : allChannels())
        if (toString(channel) == text) return channel;
    return std::nullopt;
}

std::optional<QarnAccountLoginModel::EmailMode> QarnAccountLoginModel::emailModeFromString(std::string_view text) {
    for (EmailMode mode : allEmailModes())
        if (toString(mode) == text) return mode;
    return std::nullopt;
}

std::string_view QarnAccountLoginModel::titleKey(Channel channel) {
    switch (channel) {
        case Channel::wechat: return "account.login.tabWechat";
        case Channel::phone: return "account.login.tabPhone";
        case Channel::email: return "account.login.tabEmail";
    }
    return "account.login.tabPhone";
}

std::string_view QarnAccountLoginModel::titleKey(EmailMode mode) {
    return mode == EmailMode::password ? "account.login.emailModePassword" : "account.login.emailModeCode";
}

std::shared_ptr<QarnAccountLoginModel> QarnAccountLoginModel::make(SettingsStore& store, Channel channel,
                                                                   std::shared_ptr<QarnAccountClient> client,
                                                                   double wechatPollInterval, Clock now,
                                                                   QarnAccountCommands commands) {
    return std::make_shared<QarnAccountLoginModel>(Key(), store, channel, std::move(client), wechatPollInterval,
                                                   std::move(now), std::move(commands));
}

QarnAccountLoginModel::QarnAccountLoginModel(Key, SettingsStore& store, Channel channel,
                                             std::shared_ptr<QarnAccountClient> client, double wechatPollInterval,
                                             Clock now, QarnAccountCommands commands)
    : store_(store), client_(std::move(client)), wechatPollInterval_(wechatPollInterval), now_(std::move(now)),
      commands_(std::move(commands)) {
    Fields initial;
    initial.channel = channel;
    fields_.set(std::move(initial));
}

void QarnAccountLoginModel::setChannel(Channel channel) {
    change([&](Fields& f) {
        // Choosing the current channel again keeps its messages and captcha. A real switch clears
        // those but keeps the typed values and `resendAvailableAt`, so a cooldown started by a
        // phone code also holds back an email code.
        if (f.channel == channel) return;
        f.channel = channel;
        f.errorText.reset();
        f.infoText.reset();
        resetCaptcha(f);
    });
}

// The captcha stays, unlike in setChannel(), because both modes belong to the email channel.
void QarnAccountLoginModel::setEmailMode(EmailMode mode) {
    change([&](Fields& f) {
        if (f.emailMode == mode) return;
        f.emailMode = mode;
        f.errorText.reset();
        f.infoText.reset();
    });
}

void QarnAccountLoginModel::setPhone(std::string value) {
    change([&](Fields& f) { f.phone = std::move(value); });
}
void QarnAccountLoginModel::setPhoneCode(std::string value) {
    change([&](Fields& f) { f.phoneCode = std::move(value); });
}
void QarnAccountLoginModel::setEmail(std::string value) {
    change([&](Fields& f) { f.email = std::move(value); });
}
void QarnAccountLoginModel::setEmailCode(std::string value) {
    change([&](Fields& f) { f.emailCode = std::move(value); });
}
void QarnAccountLoginModel::setPassword(std::string value) {
    change([&](Fields& f) { f.password = std::move(value); });
}
void QarnAccountLoginModel::setCaptchaCode(std::string value) {
    change([&](Fields& f) { f.captchaCode = std::move(value); });
}

// startWeChat() hands these to a flow when it creates it, so call this before submit().
void QarnAccountLoginModel::setWeChatTimingForTesting(QarnWeChatLoginFlow::Sleeper sleeper,
                                                      QarnWeChatLoginFlow::Clock clock) {
    wechatSleeper_ = std::move(sleeper);
    wechatClock_ = std::move(clock);
}

bool QarnAccountLoginModel::isSessionExpired() const {
    const auto& session = store_.accountSession();
    return session && session->state() == AccountSession::State::tokenInvalid;
}

int64_t QarnAccountLoginModel::cooldownRemaining(double at) const {
    const auto availableAt = fields_.get().resendAvailableAt;
    if (!availableAt) return 0;
    // Rounding up keeps the count above 0 until the moment is reached: with `resendAvailableAt`
    // 100, a clock of 40.2 gives 60, 99.9 gives 1 and 100 gives 0.
    const double seconds = std::ceil(*availableAt - at);
    // The negated test also catches NaN, which would fail `seconds <= 0` and reach the cast.
    if (!(seconds > 0)) return 0;
    // The countdown never exceeds the cooldown unless the clock went back; keep any value in range.
    if (seconds >= static_cast<double>(std::numeric_limits<int64_t>::max())) return std::numeric_limits<int64_t>::max();
    // As a double the int64_t maximum rounds up to 2^63, so the >= test above leaves only values
    // that fit this cast.
    return static_cast<int64_t>(seconds);
}

// Looks at the busy flag and the cooldown only; sendCode() also returns for the WeChat channel and
// insists on an answer to a captcha that is held.
bool QarnAccountLoginModel::canSendCode() const { return !fields_.get().isBusy && cooldownRemaining(now_()) == 0; }

void QarnAccountLoginModel::resetCaptcha(Fields& f) const {
    f.captcha.reset();
    f.captchaCode.clear();
    f.smsDailyCapReached = false;
}

void QarnAccountLoginModel::sendCode() {
    // A copy, so the checks and the payload describe the same moment although change() runs in
    // between.
    const Fields current = fields_.get();
    if (current.channel == Channel::wechat) return;
    const std::string identifier = current.channel == Channel::phone ? current.phone : current.email;
    if (current.isBusy) return;
    if (cooldownRemaining(now_()) != 0) return;
    const std::string answer = unicode::trimmed(current.captchaCode);
    // A blank answer is refused here without a request; the captcha and the other fields stay as
    // they are.
    if (current.captcha && answer.empty()) {
        change([&](Fields& f) {
            f.infoText.reset();
            f.errorText = loginText("account.login.captchaRequiredInput");
        });
        return;
    }
    change([&](Fields& f) {
        f.errorText.reset();
        f.infoText.reset();
    });
    // With no command installed the old messages are already cleared, and `isBusy` must not be set
    // because nothing would clear it.
    if (!commands_.sendCode) return;
    Json payload = {{"channel", std::string(toString(current.channel))}, {"identifier", identifier}};
    // The captcha keys are added only when a captcha is held, so a first attempt carries just the
    // channel and identifier.
    if (current.captcha) {
        payload["captcha_id"] = current.captcha->id;
        payload["captcha_code"] = answer;
    }
    // Set before the call, so that the refusal below or handleSendCodeOutcome() has the last word
    // and clears it.
    change([](Fields& f) { f.isBusy = true; });
    // The pending request must not keep a closed dialog's model alive; a late outcome finds the
    // pointer empty and is dropped.
    std::weak_ptr<QarnAccountLoginModel> weak = weak_from_this();
    auto refusal = commands_.sendCode(payload, store_, client_, [weak](QarnAccountCommands::SendCodeOutcome outcome) {
        if (auto self = weak.lock()) self->handleSendCodeOutcome(outcome);
    });
    if (refusal) {
        change([&](Fields& f) {
            f.isBusy = false;
            f.errorText = std::move(*refusal);
        });
    }
}

void QarnAccountLoginModel::handleSendCodeOutcome(const QarnAccountCommands::SendCodeOutcome& outcome) {
    using Kind = QarnAccountCommands::SendCodeOutcome::Kind;
    bool wantsCaptcha = false;
    change([&](Fields& f) {
        f.isBusy = false;
        switch (outcome.kind) {
            case Kind::sent:
                // Also lowers `smsDailyCapReached`, since a code that went out shows the cap no
                // longer applies.
                resetCaptcha(f);
                f.infoText = loginText("account.login.codeSent");
                // The cooldown runs from the reported success, not from the click; the other
                // outcomes leave it alone, so the user can retry at once.
                f.resendAvailableAt = now_() + resendCooldown;
                break;
            case Kind::captchaRequired:
                // A captcha already held is taken to mean that its answer was turned down. On the
                // first demand there is none, so the image appears without an error.
                if (f.captcha) f.errorText = loginText("account.login.captchaWrong");
                wantsCaptcha = true;
                break;
            case Kind::dailyCap:
                f.captcha.reset();
                f.captchaCode.clear();
                // Stays raised until resetCaptcha() lowers it, on a channel switch or a later
                // successful send.
                f.smsDailyCapReached = true;
                f.errorText = loginText("account.login.smsDailyCap");
                break;
            case Kind::failed: f.errorText = outcome.text; break;
        }
    });
    // Called after change() has returned, because fetchCaptcha() makes its own change to the same
    // fields.
    if (wantsCaptcha) fetchCaptcha();
}

void QarnAccountLoginModel::refreshCaptcha() {
    // Manual refresh works on the phone channel only; a captchaRequired outcome calls
    // fetchCaptcha() directly.
    if (fields_.get().channel == Channel::phone) fetchCaptcha();
}

void QarnAccountLoginModel::fetchCaptcha() {
    // One fetch at a time: repeated clicks are ignored until the result handler lowers the flag,
    // on success and failure alike.
    if (fields_.get().isFetchingCaptcha) return;
    change([](Fields& f) { f.isFetchingCaptcha = true; });
    std::weak_ptr<QarnAccountLoginModel> weak = weak_from_this();
    // The request starts from a later main loop turn, by which time the model may be gone, hence
    // the check inside.
    MainLoop::post([weak] {
        auto self = weak.lock();
        if (!self) return;
        // The work captures the client rather than the model, so it does not depend on the model's
        // lifetime.
        account_requests::run<QarnAccountClient::CaptchaChallenge>(
            [client = self->client_] { return client->captchaChallenge(); },
            [weak](std::optional<QarnAccountClient::CaptchaChallenge> challenge, std::exception_ptr) {
                auto model = weak.lock();
                if (!model) return;
                model->change([&](Fields& f) {
                    f.isFetchingCaptcha = false;
                    if (challenge) {
                        f.captcha = std::move(*challenge);
                        // An answer typed for the previous image cannot match the new one.
                        f.captchaCode.clear();
                    } else {
                        // With the captcha dropped, sendCode() no longer asks for an answer, and
                        // the next attempt goes out without captcha keys.
                        f.captcha.reset();
                        f.errorText = loginText("account.login.captchaLoadFailed");
                    }
                });
            });
    });
}

void QarnAccountLoginModel::submit() {
    const Fields current = fields_.get();
    if (current.isBusy) return;
    // The WeChat path does not set `isBusy`, so submitting again replaces the running flow instead
    // of being ignored.
    if (current.channel == Channel::wechat) return startWeChat();
    Json payload;
    if (current.channel == Channel::phone) {
        payload = {
            {"channel", "phoneCode"}, {"identifier", current.phone}, {"code", unicode::trimmed(current.phoneCode)}};
    } else if (current.emailMode == EmailMode::code) {
        payload = {
            {"channel", "emailCode"}, {"identifier", current.email}, {"code", unicode::trimmed(current.emailCode)}};
    } else {
        // The password goes out exactly as typed, since blanks can be part of it; the codes above
        // are trimmed.
        payload = {{"channel", "emailPassword"}, {"identifier", current.email}, {"password", current.password}};
    }
    change([](Fields& f) {
        f.errorText.reset();
        f.infoText.reset();
    });
    if (!commands_.login) return;
    change([](Fields& f) { f.isBusy = true; });
    std::weak_ptr<QarnAccountLoginModel> weak = weak_from_this();
    auto refusal = commands_.login(payload, store_, client_, [weak](bool success, std::optional<std::string> reason) {
        auto self = weak.lock();
        if (!self) return;
        self->change([&](Fields& f) {
            f.isBusy = false;
            // A failure without a reason leaves the error text empty.
            if (!success) f.errorText = std::move(reason);
        });
        // Runs after `isBusy` is cleared, so the callback sees the finished state. It is called
        // through a copy, which stays valid if the callback replaces `onSucceeded`, and `self`
        // keeps the model alive meanwhile.
        if (success)
            if (auto callback = self->onSucceeded) callback();
    });
    // A refusal means that no callback follows, so the busy flag has to be cleared here.
    if (refusal) {
        change([&](Fields& f) {
            f.isBusy = false;
            f.errorText = std::move(*refusal);
        });
    }
}

void QarnAccountLoginModel::startWeChat() {
    // Ends an earlier attempt first, so that two flows do not run for one dialog.
    cancelWeChat();
    change([](Fields& f) {
        f.errorText.reset();
        f.infoText.reset();
    });
    auto session = qarnAccountSession(store_);
    if (!session) return;
    auto flow = QarnWeChatLoginFlow::make(client_, std::move(session), wechatPollInterval_, wechatSleeper_,
                                          wechatClock_);
    std::weak_ptr<QarnAccountLoginModel> weak = weak_from_this();
    // Used only for comparison and not dereferenced. Capturing the shared pointer instead would
    // make the flow own itself through its own `onPhase`.
    const QarnWeChatLoginFlow* identity = flow.get();
    // Only the current flow speaks: a dropped flow's late phases would otherwise overwrite, or end,
    // the attempt that replaced it.
    flow->onPhase = [weak, identity](const QarnWeChatLoginFlow::Phase& phase) {
        auto self = weak.lock();
        if (!self || self->wechatFlow_.get() != identity) return;
        self->handleWeChatPhase(phase);
    };
    // Must be stored before start(): the handler compares against `wechatFlow_`, so a phase
    // reported during start() would otherwise be dropped.
    wechatFlow_ = flow;
    flow->start();
}

void QarnAccountLoginModel::handleWeChatPhase(const QarnWeChatLoginFlow::Phase& phase) {
    using Kind = QarnWeChatLoginFlow::Phase::Kind;
    // The field is updated before the callback runs, so a listener that reads the model sees the
    // phase it is told about.
    change([&](Fields& f) { f.wechatPhase = phase; });
    if (auto callback = onWeChatPhase) callback(phase);
    switch (phase.kind) {
        case Kind::idle:
        case Kind::requestingSession:
        case Kind::polling: break;
        case Kind::succeeded:
            // The flow is released before `onSucceeded`, so a callback that closes the dialog
            // through cancelWeChat() finds nothing to cancel.
            wechatFlow_.reset();
            if (auto callback = onSucceeded) callback();
            break;
        case Kind::failed:
            wechatFlow_.reset();
            change([&](Fields& f) { f.errorText = phase.text; });
            break;
        case Kind::expired:
            wechatFlow_.reset();
            change([](Fields& f) { f.errorText = loginText("account.login.wechatExpired"); });
            break;
    }
}

void QarnAccountLoginModel::cancelWeChat() {
    // The exchange empties the member before cancel() runs, so a phase reported during
    // cancellation fails the identity check in startWeChat() and is ignored.
    if (auto flow = std::exchange(wechatFlow_, nullptr)) flow->cancel();
    change([](Fields& f) {
        // A terminal phase stays, keeping the outcome of a finished attempt visible. A phase in
        // progress returns to idle here because the dropped flow can no longer change it.
        if (!f.wechatPhase.isTerminal()) f.wechatPhase = QarnWeChatLoginFlow::Phase::idle();
    });
}

}  // namespace qarn
