#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/protocol/AgentAPIScope.h"
#include "agent/protocol/AgentAccessSettings.h"
#include "agent/protocol/AgentClient.h"
#include "agent/protocol/AgentInboxSettings.h"
#include "platform/CredentialStore.h"
#include "platform/Date.h"

namespace qarn {

class SettingsStore;

// The registered agent clients and their tokens. Client records live in the settings
// ("agentAccess"), tokens only in the credential store and a cache of it. Main thread only.
class AgentAPIAuthStore {
public:
    static constexpr const char* tokenPrefix = "qrn_";
    static constexpr std::size_t tokenLength = 52;
    static constexpr std::size_t maxNameCharacters = 60;

    struct IssuedClient {
        AgentClient client;
        std::string token;
    };

    // Without a credential store the platform default is used. Loads the tokens of the stored clients.
    explicit AgentAPIAuthStore(SettingsStore& settingsStore, std::shared_ptr<CredentialStore> credentials = nullptr);

    std::vector<AgentClient> clients() const;
    std::optional<AgentClient> client(std::string_view id) const;
    std::optional<AgentClient> defaultClient() const;

    // Throws the credential store's error; then nothing changed. Throws AgentAPIError (app_state),
    // making no client, while the client list of the file cannot be read or a save cannot keep
    // the new record.
    IssuedClient createClient(const std::string& name, const std::vector<AgentAPIScope>& scopes,
                              bool allowsDestructive);
    // Also finishes what an earlier version's first start left when stopped between its two
    // saves: the provisioned client stored, no default id (see isProvisionedClient). Makes no
    // client while the client list of the file cannot be read.
    std::optional<IssuedClient> provisionDefaultClientIfNeeded();
    IssuedClient issueDefaultAccessClient(const std::string& name);
    std::optional<std::string> existingToken(std::string_view clientID) const;
    // Throws AgentAPIError (not_found) for an unknown id, or the credential store's error.
    std::string rotateToken(const std::string& clientID);
    void removeClient(const std::string& id);
    void updateClient(const AgentClient& client);
    void recordActivity(std::string_view clientID, Date at);
    std::vector<AgentStrandedTokenFile> strandedTokenFiles() const;
    // Saved at once; a pair already listed is not listed again.
    void strandTokenFile(const AgentStrandedTokenFile& stranded);
    // The registrations of that kind's program are gone: its files are free again.
    void releaseStrandedTokenFiles(std::string_view adapterID);

    // The enabled client holding the token; for an empty token the enabled default client while no
    // token is required. Never changes anything.
    std::optional<AgentClient> authenticate(std::string_view token) const;
    // Which issue of the client's token is current: changes whenever its token is replaced or
    // dropped, so a session can tell that the token it authenticated with is gone.
    uint64_t tokenGeneration(std::string_view clientID) const;

    bool isEnabled() const;
    void setEnabled(bool enabled);
    bool requireToken() const;
    void setRequireToken(bool required);
    AgentInboxSettings inboxSettings() const;
    void setInboxEnabled(bool enabled);
    void setInboxDirectory(const std::string& directory);

    // Canonical order, no duplicates.
    static std::vector<AgentAPIScope> normalized(const std::vector<AgentAPIScope>& scopes);
    // The scopes at least one agent method requires, in canonical order.
    static std::vector<AgentAPIScope> implementedScopes();
    // Equal lengths and every byte compared, whatever differs first.
    static bool tokensMatch(std::string_view a, std::string_view b);
    static std::string generateToken();
    // Whether the provisioning made this client, as it made it: every scope, destructive methods
    // allowed, no setup record, and the default client's name in a built-in language (or its
    // text key, as without a pack).
    static bool isProvisionedClient(const AgentClient& client);

private:
    const AgentAccessSettings& access() const;
    template <class Mutate> void updateAccess(Mutate&& mutate);
    void reloadTokens();
    // A new client with its token stored; the settings are left to the caller.
    IssuedClient newClient(const std::string& name, const std::vector<AgentAPIScope>& scopes, bool allowsDestructive);
    void refuseUnkeptClients() const;
    // Saves the new client's record; when the file cannot take it, the access settings go back to
    // `before`, the token is dropped and AgentAPIError (app_state) is thrown.
    void keepOrTakeBack(const IssuedClient& issued, const AgentAccessSettings& before);
    // A new client stored as the default, in one save.
    IssuedClient createDefaultClient(const std::string& name, const std::vector<AgentAPIScope>& scopes);

    SettingsStore& settingsStore_;
    std::shared_ptr<CredentialStore> credentials_;
    std::map<std::string, std::string, std::less<>> tokenCache_;
    std::map<std::string, uint64_t, std::less<>> tokenGenerations_;
    uint64_t nextGeneration_ = 1;
};

}  // namespace qarn
