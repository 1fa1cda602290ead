#pragma once
// The append-only event log of one chat thread: numbers and stamps the events it makes, finds a
// turn left open at its end, and checks the whole log for consistency.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/engine/SessionEvent.h"

namespace qarn {

class AITurnEventLedger {
public:
    static constexpr const char* synthesizedInterruptionTermination = "interrupted_synthesized";

    AITurnEventLedger(std::string traceId, std::string sessionId);

    const std::string& traceId() const { return traceId_; }
    const std::string& sessionId() const { return sessionId_; }

    // seq is the count so far; the ledger's identifiers and the current time are stamped on.
    SessionEvent append(SessionEventKind kind, const std::string& turnId, std::optional<std::string> messageId,
                        std::optional<std::string> toolCallId, SessionEventPayload payload);
    // A ready event, unchanged.
    void append(SessionEvent event);

    std::vector<SessionEvent> events() const;
    size_t count() const;
    // Chinese findings, oldest event first; empty when consistent.
    std::vector<std::string> checkConservation() const;
    // The stored events as they are; an empty list gets two new identifiers.
    static std::shared_ptr<AITurnEventLedger> replayed(const std::vector<SessionEvent>& events);
    // By kinds only: the newest turnStarted not followed by any turnEnded.
    std::optional<std::string> openTurnAtTail() const;
    SessionEvent appendSynthesizedInterruption(const std::string& turnId);

private:
    const std::string traceId_;
    const std::string sessionId_;
    mutable std::mutex mutex_;
    std::vector<SessionEvent> storage_;
};

}  // namespace qarn
