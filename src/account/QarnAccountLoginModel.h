#pragma once
// The state behind the sign-in dialog: what the user types, what the dialog shows and the actions
// of its buttons. Codes and sign-ins go through the account commands (which check the input,
// call the service and activate the session); the captcha picture is fetched directly and the
// WeChat channel runs one QR flow. Requests hold the model weakly, so a released model ignores
// late results. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/QarnAccountClient.h"
#include "account/QarnAccountCommands.h"
#include "account/QarnWeChatLoginFlow.h"
#include "platform/Observable.h"

namespace qarn {

class SettingsStore;

class QarnAccountLoginModel : public std::enable_shared_from_this<QarnAccountLoginModel> {
public:
    enum class Channel { wechat, phone, email };
    enum class EmailMode { code, password };
    using Clock = std::function<double()>;  // seconds

    static constexpr double resendCooldown = 60;

    static const std::vector<Channel>& allChannels();
    static const std::vector<EmailMode>& allEmailModes();
    static std::string_view toString(Channel channel);
    static std::string_view toString(EmailMode mode);
    static std::optional<Channel> channelFromString(std::string_view text);
    static std::optional<EmailMode> emailModeFromString(std::string_view text);
    static std::string_view titleKey(Channel channel);
    static std::string_view titleKey(EmailMode mode);

    // What the dialog shows; observers get the new value before it is stored.
    struct Fields {
        Channel channel = Channel::phone;
        EmailMode emailMode = EmailMode::code;
        std::string phone;
        std::string phoneCode;
        std::string email;
        std::string emailCode;
        std::string password;
        std::optional<QarnAccountClient::CaptchaChallenge> captcha;
        std::string captchaCode;
        bool isFetchingCaptcha = false;
        bool smsDailyCapReached = false;
        bool isBusy = false;
        std::optional<std::string> errorText;
        std::optional<std::string> infoText;
        std::optional<double> resendAvailableAt;
        QarnWeChatLoginFlow::Phase wechatPhase;

        bool operator==(const Fields&) const = default;
    };

    // The store must outlive the model. `commands` are normally the installed ones.
    static std::shared_ptr<QarnAccountLoginModel> make(SettingsStore& store, Channel channel,
                                                       std::shared_ptr<QarnAccountClient> client,
                                                       double wechatPollInterval, Clock now,
                                                       QarnAccountCommands commands = QarnAccountCommands::installed());

    Fields fields() const { return fields_.get(); }
    Subscription subscribe(std::function<void(const Fields&)> onWillChange) {
        return fields_.subscribe(std::move(onWillChange));
    }

    // What the dialog writes. A change of channel clears the error and info lines, the captcha and
    // the daily-cap flag; a change of e-mail mode clears the two lines.
    void setChannel(Channel channel);
    void setEmailMode(EmailMode mode);
    void setPhone(std::string text);
    void setPhoneCode(std::string text);
    void setEmail(std::string text);
    void setEmailCode(std::string text);
    void setPassword(std::string text);
    void setCaptchaCode(std::string text);

    std::function<void()> onSucceeded;
    std::function<void(const QarnWeChatLoginFlow::Phase&)> onWeChatPhase;

    bool isSessionExpired() const;
    // Whole seconds until another code may be sent, rounded up; never negative.
    int64_t cooldownRemaining(double at) const;
    bool canSendCode() const;

    void sendCode();
    void refreshCaptcha();
    void submit();
    void startWeChat();
    void cancelWeChat();
    void dismiss() { cancelWeChat(); }

    // The pause and clock of the WeChat flows this model starts (the flow's own by default).
    void setWeChatTimingForTesting(QarnWeChatLoginFlow::Sleeper sleeper, QarnWeChatLoginFlow::Clock clock);

private:
    struct Key {
        explicit Key() = default;
    };

public:
    QarnAccountLoginModel(Key, SettingsStore& store, Channel channel, std::shared_ptr<QarnAccountClient> client,
                          double wechatPollInterval, Clock now, QarnAccountCommands commands);

private:
    template <class Mutate> void change(Mutate&& mutate) {
        Fields next = fields_.get();
        mutate(next);
        if (!(next == fields_.get())) fields_.set(std::move(next));
    }
    void resetCaptcha(Fields& f) const;
    void fetchCaptcha();
    void handleSendCodeOutcome(const QarnAccountCommands::SendCodeOutcome& outcome);
    void handleWeChatPhase(const QarnWeChatLoginFlow::Phase& phase);

    SettingsStore& store_;
    std::shared_ptr<QarnAccountClient> client_;
    double wechatPollInterval_;
    Clock now_;
    QarnAccountCommands commands_;
    QarnWeChatLoginFlow::Sleeper wechatSleeper_;
    QarnWeChatLoginFlow::Clock wechatClock_;
    std::shared_ptr<QarnWeChatLoginFlow> wechatFlow_;
    Observable<Fields> fields_;
};

}  // namespace qarn
