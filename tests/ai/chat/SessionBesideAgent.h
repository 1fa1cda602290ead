#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "EndOfSession.h"
#include "agent/executor/AgentCommandExecutor.h"
#include "ai/chat/AIHostAdapter.h"
#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "model/settings/SettingsStore.h"
#include "support/TempDir.h"

namespace qarn::testing {

// One assistant session over one arranger with an agent executor beside it, wired as the host
// wires them, so that a test can act as both authors of one history.
struct SessionBesideAgent {
    TempDir dir;
    std::shared_ptr<RecordingPlayer> player = std::make_shared<RecordingPlayer>();
    std::shared_ptr<Arranger> arranger = std::make_shared<Arranger>();
    std::unique_ptr<SettingsStore> store = std::make_unique<SettingsStore>(AppSettings{});
    std::shared_ptr<AISession> session;
    AgentClient client;
    std::unique_ptr<AgentCommandExecutor> executor;
    TurnToolHandlerContext ctx;

    SessionBesideAgent() {
        arranger->setMixPlayer(player);
        session = AISession::make(*arranger, player, *store);
        session->projectRoot = dir.path();
        executor = std::make_unique<AgentCommandExecutor>(
            arranger, nullptr, [this] { return std::optional<std::filesystem::path>(dir.path()); },
            [] { return Date(760000000); }, [] { return uint64_t{42}; },
            AgentCommandExecutor::TransportBridgeProvider{}, nullptr, std::weak_ptr<SettingsStore>{},
            AgentCommandExecutor::PresetLibraryProvider{});
    }
    ~SessionBesideAgent() { endSession(session); }

    // Opens a reply as the engine's first request does.
    void openReply() {
        ctx = {};
        session->ensureAITurn();
        session->beginModelRequest();
    }
    // The reply ends as the turn driver ends it.
    void endReply() {
        AISession::FinalizeRequest request;
        request.turnState = *session->streaming.activeAITurn;
        request.turnState->appliedCommands = ctx.appliedCommands;
        request.streamedChange = session->streaming.streamingWroteNotes;
        request.msgID = "m";
        session->finalizeAfterDrain(request);
    }
    // A tool call of the reply, dispatched as the engine dispatches it; its result text.
    std::string tool(const std::string& name, const nlohmann::json& args,
                     const std::optional<std::string>& callID = {}) {
        return handleEngineToolCall(*session, name, args, callID, true, ctx);
    }
    SessionBesideAgent(const SessionBesideAgent&) = delete;
    SessionBesideAgent& operator=(const SessionBesideAgent&) = delete;
};

}  // namespace qarn::testing
