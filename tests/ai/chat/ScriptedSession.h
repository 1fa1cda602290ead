#pragma once

#include <memory>

#include "EndOfSession.h"
#include "ScriptedTurns.h"
#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"

namespace qarn::testing {

// A bring-your-own-key session on a real arranger whose model is `script`, on fresh app paths and
// a fresh main loop.
struct ScriptedSession {
    ScriptedSession() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        arranger.setMixPlayer(player);
        AppSettings settings;
        settings.aiSupplyMode = AISupplyMode::byok;
        settings.aiModel = "m-1";
        settings.aiApiKey = "sk-test";
        store = std::make_unique<SettingsStore>(settings);
        session = AISession::make(arranger, player, *store);
        session->engineStreamProvider = script.provider();
    }
    ~ScriptedSession() { endSession(session); }

    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    Script script;
    std::shared_ptr<AISession> session;
};

}  // namespace qarn::testing
