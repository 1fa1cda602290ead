#pragma once
// The throttled accumulator of one streamed text of a turn. Engine threads append; an append
// answers the whole text when it is time to show it, so a later publish supersedes an earlier one.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/LockedBox.h"

namespace qarn {

class AIStreamPublishBuffer {
public:
    static constexpr double contentThrottle = 0.12;
    static constexpr double reasoningThrottle = 0.2;

    // `clock` answers monotonic seconds; absent: the host's monotonic clock.
    explicit AIStreamPublishBuffer(std::function<double()> clock = nullptr);

    // The first append always publishes; later ones when at least `throttle` seconds have passed
    // since the last publish.
    std::optional<std::string> append(std::string_view delta, double throttle);
    // A new model request of the turn begins: its text, once some comes, starts on a line of its
    // own, so one round never runs on into the previous one.
    void startRound();
    // The request under way broke and is sent again: when it had shown text, `marker` follows
    // that text on a line of its own, so the resent text does not read as its continuation.
    void startResend(std::string_view marker);
    std::string snapshot();

private:
    struct State {
        std::string text;
        std::optional<double> lastFlush;
        bool roundStarted = false;
        // Where the request under way began in `text`.
        size_t requestStart = 0;
    };
    std::function<double()> clock_;
    LockedBox<State> box_{State{}};
};

}  // namespace qarn
