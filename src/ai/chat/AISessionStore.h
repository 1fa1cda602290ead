#pragma once
// The host's handle on the chat session of the current chat thread: at most one session, the
// active one; a new one stops the previous one's turn.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "platform/Observable.h"
#include "platform/Subject.h"

namespace qarn {

struct AISessionProjectState {
    Arranger::SessionState state;
};

class AISessionStore : public std::enable_shared_from_this<AISessionStore> {
public:
    static std::shared_ptr<AISessionStore> make() { return std::shared_ptr<AISessionStore>(new AISessionStore()); }
    AISessionStore(const AISessionStore&) = delete;
    AISessionStore& operator=(const AISessionStore&) = delete;

    Subject<> willChange;
    Observable<std::vector<std::shared_ptr<AISession>>> sessions;
    Observable<std::optional<UUID>> activeSessionID;
    // Handed to each session made from now on; sessions already made keep theirs.
    std::function<std::optional<std::filesystem::path>()> newSessionProjectRootProvider;

    std::shared_ptr<AISession> activeSession() const;
    // The arranger must outlive the sessions, which hold it by reference.
    std::shared_ptr<AISession> newSession(Arranger& arranger, std::shared_ptr<ArrangerPlayer> player,
                                          SettingsStore& settingsStore, std::optional<std::string> threadID,
                                          bool exportOutgoing);
    void removeAll();

private:
    AISessionStore() = default;
};

}  // namespace qarn
