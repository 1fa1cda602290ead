/*
 * Runs whole chat turns over HTTP against a fake server: say() sends the user's text and runs the
 * main loop until the turn is over, and requestMessages() then reads back what the session posted.
 * The constructor resets the global paths and the main loop before it makes the session, and the
 * destructor ends the session while the objects it uses still exist.
 */
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "EndOfSession.h"
#include "ai/chat/AISession.h"
#include "arranger/Arranger.h"
#include "arranger/RecordingPlayer.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"
#include "support/FakeChatServer.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn::testing {

// A session on a real arranger that talks HTTP to the fake service.
struct LoopbackRoad {
    LoopbackRoad() {
        AppPaths::resetForTesting();
        MainLoop::resetForTesting();
        arranger.setMixPlayer(player);
        AppSettings settings;
        settings.aiSupplyMode = AISupplyMode::byok;
        settings.aiEndpoint = server.endpoint();
        settings.aiApiKey = "sk-test";
        settings.aiModel = "deepseek-chat";
        store = std::make_unique<SettingsStore>(settings);
        session = AISession::make(arranger, player, *store);
    }
    ~LoopbackRoad() {
        endSession(session);
        AppPaths::resetForTesting();
    }

    // Sends `text` and runs the main loop until the turn has ended; false when it did not.
    [[nodiscard]] bool say(const std::string& text) {
        session->send(text);
        // A turn is over only when its task is gone and the thinking flag is down as well.
        return MainLoop::shared().runUntil([&] { return !session->streamTask && !session->isThinking.get(); },
                                           kPatience);
    }
    std::vector<Json> requestMessages(size_t index) const {
        const auto requests = server.requests();
        // An index past the last request gives an empty list, not an error.
        if (index >= requests.size()) return {};
        return Json::parse(requests[index].body)["messages"].get<std::vector<Json>>();
    }
    static std::vector<std::string> userTexts(const std::vector<Json>& messages) {
        std::vector<std::string> texts;
        for (const Json& message : messages)
            if (message.value("role", "") == "user" && message.contains("content") && message["content"].is_string())
                texts.push_back(message["content"].get<std::string>());
        return texts;
    }

    // Members are destroyed from the bottom up, so the session must stay last to go before the
    // store, arranger and server.
    testing::TempDir home{true};
    testing::FakeChatServer server;
    std::shared_ptr<testing::RecordingPlayer> player = std::make_shared<testing::RecordingPlayer>();
    Arranger arranger;
    std::unique_ptr<SettingsStore> store;
    std::shared_ptr<AISession> session;
};

}  // namespace qarn::testing
