// The saved form of a chat thread: history export and restore, and the conversation reset.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "ai/chat/AISession.h"
#include "ai/engine/SessionEventReplay.h"
#include "foundation/AIDebug.h"

namespace qarn {

// Converts a chat thread to and from its saved payload, and clears it for a new conversation.
// exportHistory writes the visible cards and the ledger's events side by side. restoreHistory
// takes the cards back directly but rebuilds the model-facing chatHistory by projecting the
// events, so the two views come from separate parts of the payload. resetConversation cancels
// current work, closes a paused plan's turn, and then empties the state. Restore and reset both
// bump chatHistoryRevision after replacing chatHistory.
AIChatHistoryStore::HistoryPayload AISession::exportHistory() const {
    AIChatHistoryStore::HistoryPayload payload;
    payload.schemaVersion = AIChatHistoryStore::currentSchemaVersion;
    payload.traceId = eventTraceId;
    // Without a ledger the session id is saved as an empty string and the event list keeps its
    // default.
    payload.sessionId = eventLedger ? eventLedger->sessionId() : std::string();
    if (eventLedger) payload.events = eventLedger->events();
    for (const Card& card : messages.get()) {
        AIChatHistoryStore::CardSnapshot snapshot;
        snapshot.id = card.id;
        snapshot.isUser = card.isUser;
        snapshot.text = card.text;
        snapshot.changeSummary = card.changeSummary;
        // Every mode other than normal is saved as "auto", and restoreHistory reads any string
        // other than "normal" as automatic, so the two mappings have to change together.
        snapshot.mode = card.mode == MessageMode::normal ? "normal" : "auto";
        snapshot.msgID = card.msgID;
        snapshot.isGoalComplete = card.isGoalComplete;
        snapshot.isPlanApproved = card.isPlanApproved;
        snapshot.tokensUsed = card.tokensUsed;
        snapshot.reasoning = card.reasoning;
        snapshot.isProgress = card.isProgress;
        // The optional fields are filled only when they hold something. restoreHistory turns a
        // missing isGoalSet into false and missing turnAnchors into an empty list, so leaving them
        // out loses nothing.
        if (card.isGoalSet) snapshot.isGoalSet = true;
        if (!card.turnAnchors.empty()) snapshot.turnAnchors = card.turnAnchors;
        snapshot.changeItems = card.changeItems;
        payload.cards.push_back(std::move(snapshot));
    }
    if (!prunedTurnIds.empty())
        payload.prunedTurnIds = std::vector<std::string>(prunedTurnIds.begin(), prunedTurnIds.end());
    return payload;
}

void AISession::restoreHistory(const AIChatHistoryStore::HistoryPayload& payload) {
    std::vector<Card> cards;
    for (const AIChatHistoryStore::CardSnapshot& snapshot : payload.cards) {
        Card card;
        card.isUser = snapshot.isUser;
        card.text = snapshot.text;
        card.changeSummary = snapshot.changeSummary;
        card.mode = snapshot.mode == "normal" ? MessageMode::normal : MessageMode::automatic;
        card.msgID = snapshot.msgID;
        card.isGoalComplete = snapshot.isGoalComplete;
        card.isPlanApproved = snapshot.isPlanApproved;
        card.tokensUsed = snapshot.tokensUsed;
        card.reasoning = snapshot.reasoning;
        card.isProgress = snapshot.isProgress;
        card.isGoalSet = snapshot.isGoalSet.value_or(false);
        card.turnAnchors = snapshot.turnAnchors.value_or(std::vector<std::string>{});
        card.changeItems = snapshot.changeItems;
        cards.push_back(std::move(card));
    }
    willChange.send();
    messages.set(std::move(cards));
    eventTraceId = payload.traceId;
    // Cleared even if the payload has no pruned ids, otherwise ids from the previously loaded
    // thread would remain.
    prunedTurnIds.clear();
    if (payload.prunedTurnIds) prunedTurnIds.insert(payload.prunedTurnIds->begin(), payload.prunedTurnIds->end());
    // A payload without events gets a fresh ledger under the saved trace and session ids;
    // otherwise the ledger is rebuilt from the events.
    eventLedger = payload.events.empty() ? std::make_shared<AITurnEventLedger>(payload.traceId, payload.sessionId)
                                         : AITurnEventLedger::replayed(payload.events);
    // A thread saved in the middle of a turn leaves that turn open at the end of the ledger.
    // Appending an interruption closes it, as nothing is running any more that could finish it.
    if (auto open = eventLedger->openTurnAtTail()) {
        eventLedger->appendSynthesizedInterruption(*open);
        AIDebug::log("[AISession] 装载死 turn 收口：合成中断（turnId=" + *open + "）");
    }
    const SessionEventReplay::Projection projection = SessionEventReplay::project(payload.events);
    chatHistory.clear();
    for (const AIEngineMessage& message : projection.messages) {
        AIService::Message restored = serviceMessage(message);
        // A tool result gets its name by looking up its call id in the projection. If the id is
        // not found, the message keeps whatever name serviceMessage gave it.
        if (restored.role == "tool" && restored.toolCallID)
            if (auto name = projection.toolNames.find(*restored.toolCallID); name != projection.toolNames.end())
                restored.name = name->second;
        chatHistory.push_back(std::move(restored));
    }
    ++chatHistoryRevision;
    willChange.send();
}

// cancel() runs first, so current work is told to stop before the state it uses is emptied. The
// paused plan has to be closed before planResume is reset below, because its turn state is read
// from there.
void AISession::resetConversation() {
    cancel();
    // A paused plan's unit would otherwise stay open and be adopted by the next turn.
    if (planResume && planResume->turnState) {
        finishCancelledTurn(*planResume->turnState, planResume->turnState->appliedCommands);
        clearActiveAITurn("conversation-reset");
    }
    // The trace id is kept and only the session id is new, so the new ledger shares its trace with
    // the previous one.
    eventLedger = std::make_shared<AITurnEventLedger>(eventTraceId, UUID::random().string());
    willChange.send();
    messages.set({});
    chatHistory.clear();
    ++chatHistoryRevision;
    memoryAnchors.clear();
    anchorCreatedAt.clear();
    conversationSummary.reset();
    prunedTurnIds.clear();
    aiUndoDepths.clear();
    aiUndoPushCounts.clear();
    pendingUserTurnId.reset();
    clarification.set(std::nullopt);
    clarificationResume.reset();
    highRiskConfirmation.set(std::nullopt);
    highRiskResume.reset();
    pendingHighRiskCall.reset();
    planApproval.set(std::nullopt);
    planResume.reset();
    streamingPlanDraft.set(std::nullopt);
    planDocument.set(std::nullopt);
    planModeActive.set(false);
    // Removes the goal without an end card. A round callback that arrives late finds no goal in
    // goalTurnFinished or runGoalTurnCore and returns.
    goal.set(std::nullopt);
    longTaskPaused.set(false);
    longTaskPausedNeedsFillIn.set(false);
    modeSystemRules.reset();
    steerQueue.set({});
    errorMessage.set(std::nullopt);
    lastTurnFailureNotice.set(std::nullopt);
    // The sink is optional and is called only after the fields above have been emptied, so it sees
    // the cleared session.
    if (conversationClearSink) conversationClearSink();
    willChange.send();
}

}  // namespace qarn
