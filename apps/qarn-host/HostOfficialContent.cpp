/*
 * Ties the shared official-content objects to the account session held by the settings, then
 * starts the update client's automatic checks if a service is configured. The permission providers
 * look the session up afresh at each call, and the client gets its token through them. Queued
 * edits come back through the main loop as an outbox replay. Stopping clears the hooks and ends
 * the checks but leaves the providers installed.
 */
#include "HostOfficialContent.h"

#include "account/QarnAccountSession.h"
#include "content/ContentUpdateClient.h"
#include "content/OfficialContentEditor.h"
#include "content/OfficialContentHTTPClient.h"
#include "content/OfficialTemplatePublisher.h"
#include "foundation/Logger.h"
#include "model/settings/SettingsStore.h"
#include "platform/MainLoop.h"

namespace qarn {

std::shared_ptr<ContentUpdateClient> startHostOfficialContent(const std::shared_ptr<SettingsStore>& settings) {
    std::weak_ptr<SettingsStore> weak = settings;
    // The weak pointer keeps the providers from holding the settings alive; once those are gone,
    // the answers are no edit right and no token.
    OfficialContentPermission::setIsEditorProvider([weak] {
        const auto strong = weak.lock();
        const auto session = strong ? std::dynamic_pointer_cast<QarnAccountSession>(strong->accountSession()) : nullptr;
        return session && session->canEditOfficialContent();
    });
    OfficialContentPermission::setTokenProvider([weak]() -> std::optional<std::string> {
        const auto strong = weak.lock();
        if (!strong || !strong->accountSession()) return std::nullopt;
        return strong->accountSession()->currentToken();
    });
    if (!OfficialContentHTTPClient::isConfigured()) return nullptr;
    auto client = ContentUpdateClient::shared();
    client->tokenProvider = [] { return OfficialContentPermission::token(); };
    // Official edits leave as soon as they are queued.
    std::weak_ptr<ContentUpdateClient> weakClient = client;
    // Posted, so the replay runs from the loop and not inside the call that queued the edit.
    const auto replay = [weakClient] {
        MainLoop::post([weakClient] {
            if (const auto strong = weakClient.lock()) strong->replayOutbox();
        });
    };
    OfficialContentEditor::shared().onQueued = replay;
    OfficialTemplatePublisher::shared().onQueued = replay;
    Logger::info("[Host] 官方内容自动检查已开启");
    client->startAutoChecks();
    return client;
}

void stopHostOfficialContent(const std::shared_ptr<ContentUpdateClient>& client) {
    if (!client) return;
    OfficialContentEditor::shared().onQueued = nullptr;
    OfficialTemplatePublisher::shared().onQueued = nullptr;
    client->stopAutoChecks();
}

}  // namespace qarn
