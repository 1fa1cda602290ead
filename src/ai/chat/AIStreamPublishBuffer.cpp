/*
 * Gathers streamed deltas under one lock and hands back the whole text no more often than the
 * throttle allows. startRound and startResend leave a flag that the next non-empty append turns
 * into a line break where one is needed. Text held back by the throttle comes out with a later
 * append or through snapshot.
 */
#include "ai/chat/AIStreamPublishBuffer.h"

#include "platform/MonotonicClock.h"

namespace qarn {

AIStreamPublishBuffer::AIStreamPublishBuffer(std::function<double()> clock)
    : clock_(clock ? std::move(clock) : std::function<double()>(&MonotonicClock::seconds)) {}

std::optional<std::string> AIStreamPublishBuffer::append(std::string_view delta, double throttle) {
    // Read outside the lock: the clock is caller code.
    const double now = clock_();
    return box_.withLock([&](State& state) -> std::optional<std::string> {
        if (state.roundStarted && !delta.empty()) {
            state.roundStarted = false;
            if (!state.text.empty() && state.text.back() != '\n' && delta.front() != '\n') state.text += '\n';
        }
        state.text.append(delta);
        // The delta is already stored here, so a held-back append loses nothing: with throttle
        // 0.12 and a flush at 1.00, an append at 1.05 answers nothing and one at 1.13 answers both
        // deltas.
        if (state.lastFlush && now - *state.lastFlush < throttle) return std::nullopt;
        state.lastFlush = now;
        return state.text;
    });
}

void AIStreamPublishBuffer::startRound() {
    box_.withLock([](State& state) {
        state.roundStarted = true;
        state.requestStart = state.text.size();
    });
}

void AIStreamPublishBuffer::startResend(std::string_view marker) {
    box_.withLock([marker](State& state) {
        if (state.text.size() > state.requestStart) {
            if (state.text.back() != '\n') state.text += '\n';
            state.text.append(marker);
            state.text += '\n';
        }
        state.roundStarted = true;
        state.requestStart = state.text.size();
    });
}

std::string AIStreamPublishBuffer::snapshot() {
    return box_.withLock([](const State& state) { return state.text; });
}

}  // namespace qarn
