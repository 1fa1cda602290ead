#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "account/QarnAccountClient.h"
#include "platform/Date.h"
#include "platform/UserDefaults.h"

namespace qarn {

// Platform names sent with the app-active ping.
struct QarnAppActivePlatform {
    QarnAppActivePlatform() = delete;
    static constexpr const char* macOS = "macos";
    static constexpr const char* windows = "windows";
    static constexpr const char* linuxDesktop = "linux";
    // This build's.
    static constexpr const char* current = linuxDesktop;
};

// Tells the account service now and then that a signed-in user is working: at most one ping per
// 30 minutes, never two at once, nothing without a token. Main thread only; the ping itself runs
// off it.
class QarnAppActiveReporter : public std::enable_shared_from_this<QarnAppActiveReporter> {
public:
    enum class Trigger { launch, sessionRestore, foreground };

    static constexpr double minInterval = 1800;
    static constexpr const char* lastPingKey = "qarn.appActive.lastPingAt";

    struct Hooks {
        std::function<std::string()> version;               // default: the program's short version
        std::function<std::optional<std::string>()> token;  // the current account token
        std::function<Date()> now;                          // default: Date::now
        std::function<std::optional<Date>()> lastPingAt;    // when the last ping was started
        std::function<void(Date)> recordPing;               // remembers a ping's start
    };

    // `token`, `lastPingAt` and `recordPing` must be given.
    static std::shared_ptr<QarnAppActiveReporter> make(std::shared_ptr<QarnAccountClient> client, std::string platform,
                                                       Hooks hooks);
    // The last ping's start kept under "qarn.appActive.lastPingAt" (seconds since 1970) in
    // `defaults` (the standard store when none is given); a value of 0 or less means none.
    static std::shared_ptr<QarnAppActiveReporter> userDefaultsBacked(std::shared_ptr<QarnAccountClient> client,
                                                                     std::string platform,
                                                                     std::function<std::optional<std::string>()> token,
                                                                     std::shared_ptr<UserDefaults> defaults = nullptr);

    // Sends a ping when one is due; returns at once. The trigger changes nothing. A last ping time
    // in the future (a clock set back) counts as no ping, so one wrong clock cannot stop the pings.
    void report(Trigger trigger);

    int64_t sentCount() const { return sentCount_; }
    int64_t skippedCount() const { return skippedCount_; }
    int64_t failedCount() const { return failedCount_; }
    bool isPinging() const { return inFlight_; }

private:
    struct Passkey {};

public:
    QarnAppActiveReporter(Passkey, std::shared_ptr<QarnAccountClient> client, std::string platform, Hooks hooks);

private:
    std::shared_ptr<QarnAccountClient> client_;
    std::string platform_;
    Hooks hooks_;
    int64_t sentCount_ = 0;
    int64_t skippedCount_ = 0;
    int64_t failedCount_ = 0;
    bool inFlight_ = false;
};

std::string_view toString(QarnAppActiveReporter::Trigger trigger);
std::optional<QarnAppActiveReporter::Trigger> appActiveTriggerFromString(std::string_view text);

}  // namespace qarn
