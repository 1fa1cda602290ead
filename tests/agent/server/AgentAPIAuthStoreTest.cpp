#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agent/protocol/AgentAPIError.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "model/settings/SettingsStore.h"
#include "platform/InMemoryCredentialStore.h"

namespace qarn {
namespace {

// Fails every write while `failing` is set.
class AuthStoreFailingCredentials : public CredentialStore {
public:
    bool failing = false;
    InMemoryCredentialStore inner;
    void saveSecret(const std::string& secret, const CredentialKey& key) override {
        if (failing) throw QarnCredentialStoreError::keychain(-25293);
        inner.saveSecret(secret, key);
    }
    std::optional<std::string> secret(const CredentialKey& key) override { return inner.secret(key); }
    void deleteSecret(const CredentialKey& key) override { inner.deleteSecret(key); }
};

class AgentAPIAuthStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<AuthStoreFailingCredentials> credentials = std::make_shared<AuthStoreFailingCredentials>();
    SettingsStore settings{AppSettings::defaults()};
    AgentAPIAuthStore store{settings, credentials};
};

bool isLowerHexToken(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(AgentAPIAuthStoreTest, CreatedClientsAndTokens) {
    const auto issued = store.createClient("  Claude  ",
                                           {AgentAPIScope::export_, AgentAPIScope::read, AgentAPIScope::read}, false);
    EXPECT_EQ(issued.client.name, "Claude");
    EXPECT_EQ(issued.client.scopes, (std::vector<AgentAPIScope>{AgentAPIScope::read, AgentAPIScope::export_}));
    EXPECT_EQ(issued.token.size(), 52u);
    EXPECT_EQ(issued.token.substr(0, 4), AgentAPIAuthStore::tokenPrefix);
    EXPECT_TRUE(isLowerHexToken(issued.token.substr(4)));
    EXPECT_EQ(issued.client.tokenHint, issued.token.substr(48));
    EXPECT_EQ(issued.client.id.size(), 36u);
    EXPECT_EQ(issued.token.find(issued.client.id.substr(0, 8)), std::string::npos);
    EXPECT_TRUE(issued.client.isEnabled);
    EXPECT_FALSE(issued.client.lastActiveAt);
    // Stored in the credential store, never in the settings.
    EXPECT_EQ(credentials->secret(CredentialKey::agentClientToken(issued.client.id)), issued.token);
    EXPECT_EQ(settings.settings().toJson().dump().find(issued.token), std::string::npos);
    EXPECT_EQ(store.existingToken(issued.client.id), issued.token);

    store.createClient("x", {}, false);
    store.createClient("y", {}, false);
    EXPECT_EQ(store.createClient(" \n ", {}, false).client.name, "Agent 4");
    EXPECT_EQ(store.createClient(std::string(70, 'n'), {}, false).client.name, std::string(60, 'n'));
    EXPECT_EQ(store.createClient(std::string(61, 'a'), {}, false).client.name.size(), 60u);
    EXPECT_EQ(store.clients().size(), 6u);
}

TEST_F(AgentAPIAuthStoreTest, Authentication) {
    const auto a = store.createClient("A", {AgentAPIScope::read}, false);
    const auto b = store.createClient("B", {AgentAPIScope::read}, false);
    EXPECT_EQ(store.authenticate(a.token)->id, a.client.id);
    EXPECT_EQ(store.authenticate(b.token + "\n")->id, b.client.id);
    std::string changed = a.token;
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(store.authenticate(changed));
    EXPECT_FALSE(store.authenticate(a.token + "0"));
    EXPECT_FALSE(store.authenticate(a.token.substr(0, 51)));

    AgentClient disabled = *store.client(a.client.id);
    disabled.isEnabled = false;
    store.updateClient(disabled);
    EXPECT_FALSE(store.authenticate(a.token));

    // The empty token: the enabled default client while no token is required.
    EXPECT_FALSE(store.authenticate(""));
    settings.update([&](AppSettings& s) { s.agentAccess.defaultClientID = b.client.id; });
    EXPECT_EQ(store.authenticate("  ")->id, b.client.id);
    store.setRequireToken(true);
    EXPECT_FALSE(store.authenticate(""));
    store.setRequireToken(false);
    settings.update([&](AppSettings& s) { s.agentAccess.defaultClientID = a.client.id; });
    EXPECT_FALSE(store.authenticate(""));  // disabled
    store.removeClient(a.client.id);
    EXPECT_FALSE(store.authenticate(""));  // removed
    EXPECT_EQ(settings.settings().agentAccess.defaultClientID, a.client.id);
    EXPECT_FALSE(store.defaultClient());

    EXPECT_TRUE(AgentAPIAuthStore::tokensMatch("abc", "abc"));
    EXPECT_FALSE(AgentAPIAuthStore::tokensMatch("abc", "abd"));
    EXPECT_FALSE(AgentAPIAuthStore::tokensMatch("abc", "abcd"));
}

TEST_F(AgentAPIAuthStoreTest, RotateRemoveAndFailures) {
    const auto a = store.createClient("A", {AgentAPIScope::read}, false);
    store.recordActivity(a.client.id, Date(50));
    const uint64_t generation = store.tokenGeneration(a.client.id);
    const std::string rotated = store.rotateToken(a.client.id);
    EXPECT_FALSE(store.authenticate(a.token));
    EXPECT_EQ(store.authenticate(rotated)->id, a.client.id);
    EXPECT_NE(store.tokenGeneration(a.client.id), generation);
    EXPECT_EQ(store.client(a.client.id)->tokenHint, rotated.substr(48));
    EXPECT_EQ(store.client(a.client.id)->lastActiveAt, Date(50));
    try {
        store.rotateToken("X");
        FAIL() << "expected not_found";
    } catch (const AgentAPIError& error) {
        EXPECT_EQ(error.code(), AgentAPIErrorCode::notFound);
        EXPECT_EQ(error.message(), "Unknown client id 'X'.");
    }

    // A failing credential store changes nothing.
    credentials->failing = true;
    EXPECT_THROW(store.rotateToken(a.client.id), QarnCredentialStoreError);
    EXPECT_EQ(store.authenticate(rotated)->id, a.client.id);
    EXPECT_THROW(store.createClient("B", {}, false), QarnCredentialStoreError);
    EXPECT_EQ(store.clients().size(), 1u);
    credentials->failing = false;

    store.removeClient(a.client.id);
    EXPECT_FALSE(store.authenticate(rotated));
    EXPECT_FALSE(store.existingToken(a.client.id));
    EXPECT_FALSE(credentials->secret(CredentialKey::agentClientToken(a.client.id)));
    EXPECT_TRUE(store.clients().empty());
}

TEST_F(AgentAPIAuthStoreTest, TokensReloadFromTheCredentialStore) {
    const auto a = store.createClient("A", {AgentAPIScope::read}, false);
    const auto b = store.createClient("B", {AgentAPIScope::read}, false);
    credentials->deleteSecret(CredentialKey::agentClientToken(b.client.id));
    AgentAPIAuthStore reloaded(settings, credentials);
    EXPECT_EQ(reloaded.authenticate(a.token)->id, a.client.id);
    EXPECT_FALSE(reloaded.authenticate(b.token));
    EXPECT_FALSE(reloaded.existingToken(b.client.id));
}

TEST_F(AgentAPIAuthStoreTest, DefaultClientProvisioning) {
    const auto provisioned = store.provisionDefaultClientIfNeeded();
    ASSERT_TRUE(provisioned);
    EXPECT_EQ(provisioned->client.scopes.size(), 7u);
    EXPECT_TRUE(provisioned->client.allowsDestructive);
    EXPECT_EQ(settings.settings().agentAccess.defaultClientID, provisioned->client.id);
    EXPECT_TRUE(settings.settings().agentAccess.autoProvisioned);
    EXPECT_FALSE(store.provisionDefaultClientIfNeeded());

    const auto issued = store.issueDefaultAccessClient("Setup");
    EXPECT_EQ(issued.client.scopes, AgentAPIAuthStore::implementedScopes());
    EXPECT_EQ(store.defaultClient()->id, issued.client.id);
    EXPECT_TRUE(store.client(provisioned->client.id));  // the previous default stays
}

TEST_F(AgentAPIAuthStoreTest, AnInstallationWithClientsGetsNoDefaultClient) {
    store.createClient("A", {AgentAPIScope::read}, false);
    EXPECT_FALSE(store.provisionDefaultClientIfNeeded());
    EXPECT_TRUE(settings.settings().agentAccess.autoProvisioned);
    EXPECT_EQ(store.clients().size(), 1u);
    EXPECT_FALSE(settings.settings().agentAccess.defaultClientID);
}

TEST_F(AgentAPIAuthStoreTest, SwitchesAndInbox) {
    store.setEnabled(false);
    EXPECT_FALSE(store.isEnabled());
    store.setInboxEnabled(true);
    store.setInboxDirectory("~/In");
    EXPECT_TRUE(store.inboxSettings().enabled);
    EXPECT_EQ(store.inboxSettings().directory, "~/In");
    EXPECT_EQ(AgentAPIAuthStore::normalized({AgentAPIScope::transport, AgentAPIScope::read, AgentAPIScope::transport}),
              (std::vector<AgentAPIScope>{AgentAPIScope::read, AgentAPIScope::transport}));
}

}  // namespace
}  // namespace qarn
