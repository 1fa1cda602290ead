/*
 * Keeps events in a vector behind one mutex; new events take their position as seq, while replayed
 * ones keep the seq they carry. The scans work on a copy taken under the lock, so they describe
 * one moment without holding up writers. After a replay, openTurnAtTail can name a turn without an
 * end, and appendSynthesizedInterruption can close it.
 */
#include "ai/engine/AITurnEventLedger.h"

#include <set>

#include "platform/UUID.h"

namespace qarn {

AITurnEventLedger::AITurnEventLedger(std::string traceId, std::string sessionId)
    : traceId_(std::move(traceId)), sessionId_(std::move(sessionId)) {}

SessionEvent AITurnEventLedger::append(SessionEventKind kind, const std::string& turnId,
                                       std::optional<std::string> messageId, std::optional<std::string> toolCallId,
                                       SessionEventPayload payload) {
    // Reading the size and storing the event share one hold of the lock, so two threads cannot get
    // the same seq. After three replayed events the next seq is 3, whatever numbers those carry.
    std::lock_guard lock(mutex_);
    SessionEvent event{static_cast<int64_t>(storage_.size()),
                       traceId_,
                       sessionId_,
                       turnId,
                       kind,
                       std::move(messageId),
                       std::move(toolCallId),
                       std::move(payload),
                       Date::now()};
    storage_.push_back(event);
    return event;
}

void AITurnEventLedger::append(SessionEvent event) {
    std::lock_guard lock(mutex_);
    storage_.push_back(std::move(event));
}

std::vector<SessionEvent> AITurnEventLedger::events() const {
    std::lock_guard lock(mutex_);
    return storage_;
}

size_t AITurnEventLedger::count() const {
    std::lock_guard lock(mutex_);
    return storage_.size();
}

std::vector<std::string> AITurnEventLedger::checkConservation() const {
    // events() takes the lock itself and the mutex is not recursive, so it must not be held here.
    const std::vector<SessionEvent> log = events();
    std::vector<std::string> findings;
    std::set<std::string> seenCalls;
    for (size_t i = 0; i < log.size(); ++i) {
        const SessionEvent& event = log[i];
        if (event.seq != static_cast<int64_t>(i))
            findings.push_back("seq 断链：第 " + std::to_string(i) + " 位实得 seq=" + std::to_string(event.seq));
        if (event.traceId != traceId_ || event.sessionId != sessionId_)
            findings.push_back("id 链不符：seq=" + std::to_string(event.seq) + " traceId=" + event.traceId +
                               " sessionId=" + event.sessionId);
        if (event.kind == SessionEventKind::toolCalled) {
            // Ids are gathered in log order, so a result that stands before its call is reported.
            if (event.toolCallId && !event.toolCallId->empty()) seenCalls.insert(*event.toolCallId);
        } else if (event.kind == SessionEventKind::toolResult) {
            if (event.toolCallId && !seenCalls.count(*event.toolCallId))
                findings.push_back("toolResult(seq=" + std::to_string(event.seq) +
                                   ") 无法寻址到先行 toolCalled id=" + *event.toolCallId);
        }
    }
    return findings;
}

std::shared_ptr<AITurnEventLedger> AITurnEventLedger::replayed(const std::vector<SessionEvent>& events) {
    if (events.empty()) return std::make_shared<AITurnEventLedger>(UUID::random().string(), UUID::random().string());
    // The first event lends its ids to the ledger. A later event with other ids is still stored,
    // and checkConservation reports it.
    auto ledger = std::make_shared<AITurnEventLedger>(events.front().traceId, events.front().sessionId);
    for (const auto& event : events) ledger->append(event);
    return ledger;
}

std::optional<std::string> AITurnEventLedger::openTurnAtTail() const {
    const std::vector<SessionEvent> log = events();
    // Going backwards, the first start or end settles the answer; other kinds are passed over.
    for (auto it = log.rbegin(); it != log.rend(); ++it) {
        if (it->kind == SessionEventKind::turnStarted) return it->turnId;
        if (it->kind == SessionEventKind::turnEnded) return std::nullopt;
    }
    return std::nullopt;
}

SessionEvent AITurnEventLedger::appendSynthesizedInterruption(const std::string& turnId) {
    // Nothing here checks that the turn is open; openTurnAtTail supplies a suitable id.
    sessionevents::TurnEnded ended;
    ended.termination = synthesizedInterruptionTermination;
    return append(SessionEventKind::turnEnded, turnId, std::nullopt, std::nullopt, std::move(ended));
}

}  // namespace qarn
