/*
 * Swaps or empties the store's session list in one fixed order: cancel the old sessions, announce
 * through willChange, then set the list and the active id.
 */
#include "ai/chat/AISessionStore.h"

#include "model/settings/SettingsStore.h"

namespace qarn {

// An id that matches no listed session gives null, as an unset id does; a lookup in newSession
// between the two sets therefore finds nothing.
std::shared_ptr<AISession> AISessionStore::activeSession() const {
    const auto& active = activeSessionID.get();
    if (!active) return nullptr;
    for (const auto& session : sessions.get())
        if (session->id == *active) return session;
    return nullptr;
}

std::shared_ptr<AISession> AISessionStore::newSession(Arranger& arranger, std::shared_ptr<ArrangerPlayer> player,
                                                      SettingsStore& settingsStore, std::optional<std::string> threadID,
                                                      bool exportOutgoing) {
    // Must precede the sets below, while activeSession() still finds the outgoing session.
    if (exportOutgoing)
        if (auto outgoing = activeSession())
            outgoing->sessionState = std::make_shared<AISessionProjectState>(
                AISessionProjectState{arranger.exportSessionState()});
    auto session = AISession::make(arranger, std::move(player), settingsStore);
    session->liveProjectRootProvider = newSessionProjectRootProvider;
    // The store owns the session and the session owns this callback, so a strong capture would
    // form a cycle that keeps both alive.
    session->onSync = [weakStore = weak_from_this(), arrangerPointer = &arranger] {
        if (auto store = weakStore.lock()) store->willChange.send();
        arrangerPointer->notifyMutation("newSession(arranger:player:settingsStore:threadID:exportOutgoing:)");
    };
    session->sessionState = std::make_shared<AISessionProjectState>(
        AISessionProjectState{arranger.exportSessionState()});
    session->threadID = std::move(threadID);
    for (const auto& previous : sessions.get()) previous->cancel();
    willChange.send();
    sessions.set({session});
    activeSessionID.set(session->id);
    return session;
}

void AISessionStore::removeAll() {
    for (const auto& session : sessions.get()) session->cancel();
    // Subscribers are told while the old list and id are still readable.
    willChange.send();
    sessions.set({});
    activeSessionID.set(std::nullopt);
}

}  // namespace qarn
