#include "account/QarnAppActiveReporter.h"

#include <array>
#include <cmath>
#include <nlohmann/json.hpp>

#include "account/AccountRequests.h"
#include "model/settings/AppVersion.h"

namespace qarn {

namespace {
constexpr std::array<std::string_view, 3> triggerNames = {"launch", "sessionRestore", "foreground"};
}  // namespace

std::string_view toString(QarnAppActiveReporter::Trigger trigger) { return triggerNames[static_cast<size_t>(trigger)]; }

std::optional<QarnAppActiveReporter::Trigger> appActiveTriggerFromString(std::string_view text) {
    for (size_t i = 0; i < triggerNames.size(); ++i)
        if (triggerNames[i] == text) return static_cast<QarnAppActiveReporter::Trigger>(i);
    return std::nullopt;
}

QarnAppActiveReporter::QarnAppActiveReporter(Passkey, std::shared_ptr<QarnAccountClient> client, std::string platform,
                                             Hooks hooks)
    : client_(std::move(client)), platform_(std::move(platform)), hooks_(std::move(hooks)) {
    if (!hooks_.version) hooks_.version = [] { return AppVersion::shortVersion(); };
    if (!hooks_.now) hooks_.now = [] { return Date::now(); };
}

std::shared_ptr<QarnAppActiveReporter> QarnAppActiveReporter::make(std::shared_ptr<QarnAccountClient> client,
                                                                   std::string platform, Hooks hooks) {
    return std::make_shared<QarnAppActiveReporter>(Passkey{}, std::move(client), std::move(platform), std::move(hooks));
}

std::shared_ptr<QarnAppActiveReporter> QarnAppActiveReporter::userDefaultsBacked(
    std::shared_ptr<QarnAccountClient> client, std::string platform, std::function<std::optional<std::string>()> token,
    std::shared_ptr<UserDefaults> defaults) {
    if (!defaults) defaults = UserDefaults::standard();
    Hooks hooks;
    hooks.token = std::move(token);
    hooks.lastPingAt = [defaults]() -> std::optional<Date> {
        const auto value = defaults->get(lastPingKey);
        if (!value || !value->is_number()) return std::nullopt;
        const double seconds = value->get<double>();
        if (!(seconds > 0) || !std::isfinite(seconds)) return std::nullopt;
        return Date::fromUnix(seconds);
    };
    hooks.recordPing = [defaults](Date at) { defaults->set(lastPingKey, at.timeIntervalSince1970()); };
    return make(std::move(client), std::move(platform), std::move(hooks));
}

void QarnAppActiveReporter::report(Trigger) {
    const auto token = hooks_.token();
    if (!token) {
        ++skippedCount_;
        return;
    }
    const Date now = hooks_.now();
    if (const auto last = hooks_.lastPingAt();
        last && last->timeIntervalSinceReferenceDate() <= now.timeIntervalSinceReferenceDate() &&
        now.timeIntervalSince(*last) < minInterval) {
        ++skippedCount_;
        return;
    }
    if (inFlight_) {
        ++skippedCount_;
        return;
    }
    // Remembered before the outcome is known: a failed ping also holds the next one back.
    hooks_.recordPing(now);
    inFlight_ = true;
    const std::string version = hooks_.version();
    // Like a task started now: if the reporter is gone when it starts, nothing is sent or counted.
    MainLoop::post([weak = weak_from_this(), client = client_, platform = platform_, version, token = *token] {
        auto self = weak.lock();
        if (!self) return;
        account_requests::run<bool>(
            [client, platform, version, token] {
                client->reportAppActive(platform, version, token);
                return true;
            },
            [self](std::optional<bool> sent, std::exception_ptr) {
                if (sent) ++self->sentCount_;
                else ++self->failedCount_;
                self->inFlight_ = false;
            });
    });
}

}  // namespace qarn
