#include "HostOfficialContent.h"

#include "account/QarnAccountSession.h"
#include "content/ContentUpdateClient.h"
#include "content/OfficialContentEditor.h"
#include "content/OfficialContentHTTPClient.h"
#include "foundation/Logger.h"
#include "foundation/SettingsStore.h"

namespace qarn {

std::shared_ptr<ContentUpdateClient> startHostOfficialContent(const std::shared_ptr<SettingsStore>& settings) {
    std::weak_ptr<SettingsStore> weak = settings;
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
    Logger::info("[Host] 官方内容自动检查已开启");
    client->startAutoChecks();
    return client;
}

void stopHostOfficialContent(const std::shared_ptr<ContentUpdateClient>& client) {
    if (client) client->stopAutoChecks();
}

}  // namespace qarn
