/*
 * Checks who may sign in to the agent server and how client records and their tokens are kept
 * together. Client records and the default client's id live in the settings, the tokens in a
 * separate credential store, and AgentAPIAuthStore has to change both or neither. The fixture
 * tests work on settings in memory. The start tests write a settings file first, open the stores
 * on it, and then reload the file to see what the next start would find. Several of them make a
 * save or a read fail at a chosen moment and check that no client is left half made.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "agent/protocol/AgentAPIError.h"
#include "agent/server/AgentAPIAuthStore.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/Files.h"
#include "platform/InMemoryCredentialStore.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "support/HalfProvisionedSettings.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// Fails every write while `failing` is set.
class AuthStoreFailingCredentials : public CredentialStore {
public:
    // Affects saveSecret alone; reading and deleting go on working, so a test can still look at
    // what is stored.
    bool failing = false;
    InMemoryCredentialStore inner;
    // Follows the saves and deletes that pass through this class, so a test can count the secrets
    // left behind without knowing the ids of clients that were refused.
    std::set<std::string> stored;  // storage names
    void saveSecret(const std::string& secret, const CredentialKey& key) override {
        // Throws before anything is passed on, so a refused save changes neither the inner store
        // nor the set of names.
        if (failing) throw QarnCredentialStoreError::keychain(-25293);
        inner.saveSecret(secret, key);
        stored.insert(key.storageName());
    }
    std::optional<std::string> secret(const CredentialKey& key) override { return inner.secret(key); }
    void deleteSecret(const CredentialKey& key) override {
        inner.deleteSecret(key);
        stored.erase(key.storageName());
    }
};

// The store is built from settings and credentials, so they must stay declared before it. The
// credentials are shared so that a test can switch on failures or look up a secret behind the
// store's back.
class AgentAPIAuthStoreTest : public ::testing::Test {
protected:
    std::shared_ptr<AuthStoreFailingCredentials> credentials = std::make_shared<AuthStoreFailingCredentials>();
    SettingsStore settings{AppSettings::defaults()};
    AgentAPIAuthStore store{settings, credentials};
};

// True for an empty string as well, so the caller checks the length separately.
bool isLowerHexToken(const std::string& text) {
    return text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST_F(AgentAPIAuthStoreTest, CreatedClientsAndTokens) {
    // The name loses its surrounding spaces. The scopes lose the duplicate and come back in the
    // fixed order of scopes, read before export, not in the order given.
    const auto issued = store.createClient("  Claude  ",
                                           {AgentAPIScope::export_, AgentAPIScope::read, AgentAPIScope::read}, false);
    EXPECT_EQ(issued.client.name, "Claude");
    EXPECT_EQ(issued.client.scopes, (std::vector<AgentAPIScope>{AgentAPIScope::read, AgentAPIScope::export_}));
    // 52 characters are the 4 of the prefix and 48 hex digits. The hint is the last four, from
    // position 48 on, so a client can be recognised in a list without showing its token.
    EXPECT_EQ(issued.token.size(), 52u);
    EXPECT_EQ(issued.token.substr(0, 4), AgentAPIAuthStore::tokenPrefix);
    EXPECT_TRUE(isLowerHexToken(issued.token.substr(4)));
    EXPECT_EQ(issued.client.tokenHint, issued.token.substr(48));
    EXPECT_EQ(issued.client.id.size(), 36u);
    // The token must not contain the start of the client's id, which is stored openly in the
    // settings.
    EXPECT_EQ(issued.token.find(issued.client.id.substr(0, 8)), std::string::npos);
    EXPECT_TRUE(issued.client.isEnabled);
    EXPECT_FALSE(issued.client.lastActiveAt);
    // Stored in the credential store, never in the settings.
    EXPECT_EQ(credentials->secret(CredentialKey::agentClientToken(issued.client.id)), issued.token);
    EXPECT_EQ(settings.settings().toJson().dump().find(issued.token), std::string::npos);
    EXPECT_EQ(store.existingToken(issued.client.id), issued.token);

    store.createClient("x", {}, false);
    store.createClient("y", {}, false);
    // A name that is blank once trimmed is replaced by a numbered one. Three clients exist at this
    // point, so the new one is number 4.
    EXPECT_EQ(store.createClient(" \n ", {}, false).client.name, "Agent 4");
    // Names are cut to 60 characters; 61 is the smallest length that loses one.
    EXPECT_EQ(store.createClient(std::string(70, 'n'), {}, false).client.name, std::string(60, 'n'));
    EXPECT_EQ(store.createClient(std::string(61, 'a'), {}, false).client.name.size(), 60u);
    EXPECT_EQ(store.clients().size(), 6u);
}

TEST_F(AgentAPIAuthStoreTest, Authentication) {
    const auto a = store.createClient("A", {AgentAPIScope::read}, false);
    const auto b = store.createClient("B", {AgentAPIScope::read}, false);
    // A token leads to its own client, not just to a yes or no.
    EXPECT_EQ(store.authenticate(a.token)->id, a.client.id);
    // A trailing line break, as left by reading a token from a file, is trimmed before the
    // comparison.
    EXPECT_EQ(store.authenticate(b.token + "\n")->id, b.client.id);
    std::string changed = a.token;
    // Replaces the last digit with another hex digit, so length and alphabet stay right and the
    // value alone is wrong. The next two checks try one character too many and one too few.
    changed.back() = changed.back() == '0' ? '1' : '0';
    EXPECT_FALSE(store.authenticate(changed));
    EXPECT_FALSE(store.authenticate(a.token + "0"));
    EXPECT_FALSE(store.authenticate(a.token.substr(0, 51)));

    // The store hands out a copy of the record, so the change takes effect once updateClient is
    // called. The token itself is still stored; being disabled is enough to refuse it.
    AgentClient disabled = *store.client(a.client.id);
    disabled.isEnabled = false;
    store.updateClient(disabled);
    EXPECT_FALSE(store.authenticate(a.token));

    // The empty token: the enabled default client while no token is required.
    EXPECT_FALSE(store.authenticate(""));
    // The default is changed in the settings directly, not through the store, and the next sign-in
    // has to follow it.
    settings.update([&](AppSettings& s) { s.agentAccess.defaultClientID = b.client.id; });
    // Blanks are trimmed first, so this counts as the empty token.
    EXPECT_EQ(store.authenticate("  ")->id, b.client.id);
    // Requiring a token overrides the default client, even though one is set and enabled.
    store.setRequireToken(true);
    EXPECT_FALSE(store.authenticate(""));
    store.setRequireToken(false);
    settings.update([&](AppSettings& s) { s.agentAccess.defaultClientID = a.client.id; });
    EXPECT_FALSE(store.authenticate(""));  // disabled
    store.removeClient(a.client.id);
    EXPECT_FALSE(store.authenticate(""));  // removed
    // Removing the client leaves its id behind as the default. That keeps "the default was
    // removed" apart from "there was no default yet", and the start tests below depend on the
    // difference.
    EXPECT_EQ(settings.settings().agentAccess.defaultClientID, a.client.id);
    EXPECT_FALSE(store.defaultClient());

    EXPECT_TRUE(AgentAPIAuthStore::tokensMatch("abc", "abc"));
    EXPECT_FALSE(AgentAPIAuthStore::tokensMatch("abc", "abd"));
    // A token that merely begins with the expected one does not match.
    EXPECT_FALSE(AgentAPIAuthStore::tokensMatch("abc", "abcd"));
}

TEST_F(AgentAPIAuthStoreTest, RotateRemoveAndFailures) {
    const auto a = store.createClient("A", {AgentAPIScope::read}, false);
    store.recordActivity(a.client.id, Date(50));
    // Taken before the rotation to compare afterwards. The test asks for a different value, not
    // for one that is higher by one.
    const uint64_t generation = store.tokenGeneration(a.client.id);
    // The new token replaces the old one at once; there is no time in which both work. The record
    // keeps its id and last activity, and the hint changes to the end of the new token.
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
    // The exception has to come before the token in use is replaced. Otherwise the client would
    // hold a token that the credential store lacks and would be locked out after a restart.
    EXPECT_THROW(store.rotateToken(a.client.id), QarnCredentialStoreError);
    EXPECT_EQ(store.authenticate(rotated)->id, a.client.id);
    // A client whose token cannot be stored is not added to the settings either, so the count
    // stays at one.
    EXPECT_THROW(store.createClient("B", {}, false), QarnCredentialStoreError);
    EXPECT_EQ(store.clients().size(), 1u);
    credentials->failing = false;

    // Removal has to reach the sign-in, the token lookup, the credential store and the client
    // list; a secret left in the credential store would outlive its client.
    store.removeClient(a.client.id);
    EXPECT_FALSE(store.authenticate(rotated));
    EXPECT_FALSE(store.existingToken(a.client.id));
    EXPECT_FALSE(credentials->secret(CredentialKey::agentClientToken(a.client.id)));
    EXPECT_TRUE(store.clients().empty());
}

TEST_F(AgentAPIAuthStoreTest, TokensReloadFromTheCredentialStore) {
    const auto a = store.createClient("A", {AgentAPIScope::read}, false);
    const auto b = store.createClient("B", {AgentAPIScope::read}, false);
    // Deletes the secret without telling the store, so the record of the second client stays in
    // the settings while its token is gone.
    credentials->deleteSecret(CredentialKey::agentClientToken(b.client.id));
    // A second store on the same settings and credentials stands for a restart: it knows just what
    // was kept. The client without a secret cannot sign in, and no new token is made up for it.
    AgentAPIAuthStore reloaded(settings, credentials);
    EXPECT_EQ(reloaded.authenticate(a.token)->id, a.client.id);
    EXPECT_FALSE(reloaded.authenticate(b.token));
    EXPECT_FALSE(reloaded.existingToken(b.client.id));
}

TEST_F(AgentAPIAuthStoreTest, DefaultClientProvisioning) {
    // On empty settings this creates a client with seven scopes and destructive methods allowed,
    // makes it the default and marks the settings as provisioned. The second call below returns
    // nothing because that has been done.
    const auto provisioned = store.provisionDefaultClientIfNeeded();
    ASSERT_TRUE(provisioned);
    EXPECT_EQ(provisioned->client.scopes.size(), 7u);
    EXPECT_TRUE(provisioned->client.allowsDestructive);
    EXPECT_EQ(settings.settings().agentAccess.defaultClientID, provisioned->client.id);
    EXPECT_TRUE(settings.settings().agentAccess.autoProvisioned);
    EXPECT_FALSE(store.provisionDefaultClientIfNeeded());

    // Unlike provisioning, this makes a new client even though one exists, and moves the default
    // to it. The old client keeps its record.
    const auto issued = store.issueDefaultAccessClient("Setup");
    EXPECT_EQ(issued.client.scopes, AgentAPIAuthStore::implementedScopes());
    EXPECT_EQ(store.defaultClient()->id, issued.client.id);
    EXPECT_TRUE(store.client(provisioned->client.id));  // the previous default stays
}

TEST_F(AgentAPIAuthStoreTest, AnInstallationWithClientsGetsNoDefaultClient) {
    // One client made by the user is enough to stop provisioning. The settings are still marked as
    // provisioned, but no default is chosen, so a tokenless sign-in stays closed.
    store.createClient("A", {AgentAPIScope::read}, false);
    EXPECT_FALSE(store.provisionDefaultClientIfNeeded());
    EXPECT_TRUE(settings.settings().agentAccess.autoProvisioned);
    EXPECT_EQ(store.clients().size(), 1u);
    EXPECT_FALSE(settings.settings().agentAccess.defaultClientID);
}

namespace fs = std::filesystem;

// A client as the provisioning made it (every scope, destructive methods, the default name), or
// one the user connected for an outside tool (a setup record) or made with other choices.
AgentClient storedClient(const std::string& name, bool connected = false,
                         std::vector<AgentAPIScope> scopes = {allAgentAPIScopes.begin(), allAgentAPIScopes.end()}) {
    AgentClient client;
    // A new id for each call, so two clients with the same name are still different.
    client.id = UUID::random().string();
    client.name = name;
    client.scopes = std::move(scopes);
    client.allowsDestructive = true;
    // A fixed time, so that the record compares equal after going through the settings file.
    client.createdAt = Date(787708800);
    client.tokenHint = "abcd";
    // The setup record marks a client that was connected for an outside tool; its presence rules
    // the client out as a provisioned one, whatever its name.
    if (connected) {
        client.setup.emplace();
        client.setup->adapterID = "cursor";
        client.setup->method = "json";
        client.setup->tokenFilePath = "/home/u/.qarn-agent-token";
    }
    return client;
}

// Looked up in the language in use. The table below also has the name written out in two
// languages, because a file may have been saved under a different language than the one in use
// now.
std::string defaultClientName() { return L10n::shared().t("settings.agentDefaultClientName"); }

// A start on each state a store can be found in: the provisioned client is made the default
// only when the provisioning made it and stopped before saving it as the default; a store of
// the user's clients, or whose default the user removed, gets no default.
TEST(AgentAPIAuthStoreStartTest, WhatAStartDoesWithEachStoredState) {
    // The clients, the flag and the default id describe the file as found. The last two fields say
    // what the start should do with it.
    struct Case {
        const char* label;
        std::vector<AgentClient> clients;
        bool autoProvisioned;
        std::optional<std::string> defaultClientID;  // "gone": a removed client's id
        bool createsClient;
        std::optional<size_t> defaultAfter;  // index into the clients found; nothing: none or as found
    };
    // Shared by several rows, and the row with a finished setup needs the id of this very client
    // as its default.
    const AgentClient provisioned = storedClient(defaultClientName());
    const AgentClient cursor = storedClient("Cursor", true);
    // Together the rows define what counts as a client left by an interrupted provisioning: it
    // stands first in the list, has the default name in either language, holds the full set of
    // scopes, has no setup record, and no default id is stored. Change one of these and nothing is
    // adopted. For example, [provisioned, cursor] without a default gives index 0, while a client
    // with the default name placed after cursor gives none.
    const std::vector<Case> cases = {
        {"fresh", {}, false, std::nullopt, true, std::nullopt},
        {"half done: stopped between the two saves", {provisioned}, false, std::nullopt, false, 0},
        {"half done: marked provisioned by a later start", {provisioned}, true, std::nullopt, false, 0},
        {"half done, then a client connected", {provisioned, cursor}, true, std::nullopt, false, 0},
        {"half done in the other language", {storedClient("默认 Agent")}, true, std::nullopt, false, 0},
        {"half done in English", {storedClient("Default Agent")}, false, std::nullopt, false, 0},
        {"complete", {provisioned, cursor}, true, provisioned.id, false, std::nullopt},
        {"only user clients", {cursor}, false, std::nullopt, false, std::nullopt},
        {"only user clients, marked",
         {cursor, storedClient("Mine", false, {AgentAPIScope::read})},
         true,
         std::nullopt,
         false,
         std::nullopt},
        {"the default name on a connected client",
         {storedClient(defaultClientName(), true)},
         true,
         std::nullopt,
         false,
         std::nullopt},
        {"the default name with the user's scopes",
         {storedClient(defaultClientName(), false, {AgentAPIScope::read})},
         true,
         std::nullopt,
         false,
         std::nullopt},
        {"the default name after the user's client",
         {cursor, storedClient(defaultClientName())},
         true,
         std::nullopt,
         false,
         std::nullopt},
        {"default revoked", {cursor}, true, "gone", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        testing::TempDir dir;
        auto credentials = std::make_shared<InMemoryCredentialStore>();
        AppSettings found = AppSettings::defaults();
        found.agentAccess.clients = c.clients;
        found.agentAccess.autoProvisioned = c.autoProvisioned;
        // "gone" is swapped for a fresh random id, which matches no client in the row.
        found.agentAccess.defaultClientID = c.defaultClientID == "gone" ? std::optional(UUID::random().string())
                                                                        : c.defaultClientID;
        std::map<std::string, std::string> tokens;
        // Gives each client found a token, as a real installation would have, so that the checks
        // can tell a kept token from a newly made one.
        for (const AgentClient& client : c.clients) {
            tokens[client.id] = AgentAPIAuthStore::generateToken();
            credentials->saveSecret(tokens[client.id], CredentialKey::agentClientToken(client.id));
        }
        // Goes through a real file, so the stores read the state the same way as at a program
        // start.
        const fs::path file = dir / "settings.json";
        writeFileAtomically(file, json::write(found.toJson()));

        SettingsStore settings(file, credentials);
        AgentAPIAuthStore store(settings, credentials);
        const auto issued = store.provisionDefaultClientIfNeeded();
        EXPECT_EQ(issued.has_value(), c.createsClient);

        // What the next start finds on disk.
        const AgentAccessSettings stored = SettingsStore::load(file).agentAccess;
        // The file and the memory must agree as soon as the call returns; no later save may be
        // needed.
        EXPECT_EQ(stored, settings.settings().agentAccess);
        EXPECT_TRUE(stored.autoProvisioned);
        // Existing records keep their place and content, and a created client is added after them.
        ASSERT_EQ(stored.clients.size(), c.clients.size() + (c.createsClient ? 1 : 0));
        for (size_t i = 0; i < c.clients.size(); ++i) EXPECT_EQ(stored.clients[i], c.clients[i]);
        // Starts from the id as found, which is right for a finished setup and for a removed
        // default. A row that adopts a client or creates one then replaces it.
        std::optional<std::string> expectedDefault = found.agentAccess.defaultClientID;
        if (c.defaultAfter) expectedDefault = c.clients[*c.defaultAfter].id;
        if (issued) expectedDefault = issued->client.id;
        EXPECT_EQ(stored.defaultClientID, expectedDefault);

        // A tokenless sign-in reaches the default client, if there is one.
        const auto tokenless = store.authenticate("");
        // It is not enough that a default id is stored; it must belong to a client that exists.
        // For the removed default the id is set, but this is false and the sign-in must be
        // refused.
        const bool served = expectedDefault && stored.client(*expectedDefault);
        ASSERT_EQ(tokenless.has_value(), served);
        if (served) {
            EXPECT_EQ(tokenless->id, *expectedDefault);
        }
        // An adopted client keeps the token it had, so tools already using that token go on
        // working.
        if (c.defaultAfter) {
            EXPECT_EQ(store.existingToken(*expectedDefault), tokens[*expectedDefault]);
        }
        EXPECT_FALSE(store.provisionDefaultClientIfNeeded());  // a second start changes nothing
        EXPECT_EQ(settings.settings().agentAccess, stored);
    }
}

// The settings file an earlier version left, as it left it, with the token in the credential store:
// the start that finds it makes the client the default and changes nothing else.
TEST(AgentAPIAuthStoreStartTest, AStartFinishesTheHalfDoneFirstStartOfAnEarlierVersion) {
    testing::TempDir dir;
    // A fixed id, because the settings text is written around it and the token has to be stored
    // under the same one.
    const std::string id = "0B1C2D3E-4F50-4A6B-8C7D-9E0F1A2B3C4D";
    const std::string token = AgentAPIAuthStore::generateToken();
    auto credentials = std::make_shared<InMemoryCredentialStore>();
    credentials->saveSecret(token, CredentialKey::agentClientToken(id));
    const fs::path file = dir / "settings.json";
    // The hint passed in is the end of the real token, so record and credential store fit
    // together.
    writeFileAtomically(file, testing::halfProvisionedSettings(id, token.substr(48), defaultClientName(), false));

    SettingsStore settings(file, credentials);
    AgentAPIAuthStore store(settings, credentials);
    // Makes sure that the state really is half done. If a default were already set, the checks
    // below would pass without the start doing anything.
    ASSERT_FALSE(store.defaultClient());
    // Nothing is returned although the settings do change: a result means that a client was
    // created, not that something was repaired.
    EXPECT_FALSE(store.provisionDefaultClientIfNeeded());
    EXPECT_EQ(store.defaultClient()->id, id);
    EXPECT_EQ(store.authenticate("")->id, id);
    EXPECT_EQ(store.existingToken(id), token);
    const AgentAccessSettings stored = SettingsStore::load(file).agentAccess;
    EXPECT_EQ(stored.defaultClientID, id);
    EXPECT_TRUE(stored.autoProvisioned);
    EXPECT_EQ(stored.clients.size(), 1u);
}

// Making a default client saves once: whichever save fails (its folder gone at that moment), the
// file holds no client that the call made without it being the default, and a client whose save
// failed is not made.
TEST(AgentAPIAuthStoreStartTest, AFailedSaveLeavesNoClientThatIsNotTheDefault) {
    // Covers both ways of making a default client, at the start and on request.
    struct Operation {
        const char* label;
        std::function<void(AgentAPIAuthStore&)> run;
    };
    const std::vector<Operation> operations = {
        {"provisioning", [](AgentAPIAuthStore& store) { store.provisionDefaultClientIfNeeded(); }},
        {"issuing a default client", [](AgentAPIAuthStore& store) { store.issueDefaultAccessClient("Kit"); }},
    };
    for (const Operation& operation : operations) {
        // The number counts changes to the settings, not calls. If an operation makes fewer
        // changes than this, no save fails and the round checks the ordinary case.
        for (int failing = 1; failing <= 3; ++failing) {
            SCOPED_TRACE(std::string(operation.label) + ", failing save " + std::to_string(failing));
            testing::TempDir dir;
            const fs::path folder = dir / "data";
            fs::create_directories(folder);
            const fs::path file = folder / "settings.json";
            auto credentials = std::make_shared<InMemoryCredentialStore>();
            SettingsStore settings(file, credentials);
            AgentAPIAuthStore store(settings, credentials);
            // Puts a file on disk before anything can fail, so there is a real state to load and
            // compare with.
            ASSERT_TRUE(settings.save());
            const AgentAccessSettings before = SettingsStore::load(file).agentAccess;

            // Each change is followed by its save: the chosen one finds no folder to write in.
            int changes = 0;
            // Runs at each change, ahead of its save. With failing = 2 the first change is saved
            // as usual, the second finds the folder moved away, and the third, which may be the
            // one taking the client back, finds it in place again. The subscription has to live
            // until the operation is over.
            const Subscription subscription = settings.subscribe([&](const AppSettings&) {
                ++changes;
                // With an error code the rename reports trouble here instead of throwing out of
                // the listener into the code being tested.
                std::error_code ignored;
                if (changes == failing) fs::rename(folder, dir / "away", ignored);
                else if (fs::exists(dir / "away")) fs::rename(dir / "away", folder, ignored);
            });
            // The save of the client itself failing takes the client back.
            bool refused = false;
            try {
                operation.run(store);
            } catch (const AgentAPIError&) {
                refused = true;
            }
            // If the failing change was the last one, no later change has moved the folder back,
            // and the file could not be loaded below.
            if (fs::exists(dir / "away")) fs::rename(dir / "away", folder);
            // An operation that reports an error must leave the settings in memory exactly as they
            // were, with no default pointing at a client that was taken back.
            if (refused) {
                EXPECT_EQ(settings.settings().agentAccess, before);
                EXPECT_FALSE(store.defaultClient());
            }

            const AgentAccessSettings stored = SettingsStore::load(file).agentAccess;
            // Checks the file no matter how the operation ended. A client that was not there
            // before may be stored just when it is also the default, since one without that role
            // would look like a client of the user at the next start.
            for (const AgentClient& client : stored.clients) {
                const bool known = before.client(client.id) != nullptr;
                EXPECT_TRUE(known || stored.defaultClientID == client.id)
                    << client.name << " is stored, not the default";
            }
        }
    }
}

// A settings file that cannot be read may require a token and hold clients: no one signs in
// without a token, and no client is made, neither at the start nor later, that it could not keep.
TEST(AgentAPIAuthStoreStartTest, AFileThatCannotBeReadOpensNothing) {
    testing::TempDir dir;
    const fs::path file = dir / "settings.json";
    // The doubled comma makes the whole text invalid JSON, so not even the requireToken written
    // before it can be relied on.
    const std::string broken = R"({"agentAccess": {"requireToken": true,, "clients": []}})";
    writeFileAtomically(file, broken);
    auto credentials = std::make_shared<AuthStoreFailingCredentials>();
    SettingsStore settings(file, credentials);
    AgentAPIAuthStore store(settings, credentials);
    EXPECT_FALSE(store.provisionDefaultClientIfNeeded());
    EXPECT_TRUE(store.clients().empty());
    // Default settings let a tokenless sign-in reach the default client, as the Authentication
    // test shows. Falling back to them here would open access that the file may have closed, so
    // the answer has to be true.
    EXPECT_TRUE(store.requireToken());
    EXPECT_FALSE(store.authenticate(""));
    EXPECT_THROW(store.createClient("Cursor", {AgentAPIScope::read}, false), AgentAPIError);
    EXPECT_THROW(store.issueDefaultAccessClient("Kit"), AgentAPIError);
    EXPECT_TRUE(store.clients().empty());
    // A refused client must not leave its token in the credential store, where no record would
    // point to it.
    EXPECT_EQ(credentials->stored.size(), 0u);
    // The text stays byte for byte, because a save of default settings over it would destroy the
    // clients it may hold.
    EXPECT_EQ(readFile(file), broken);
}

// A client made while the file the program read is broken, or while its client list is held in
// another shape, is taken back: no token of it signs in, nothing of it stays in memory or on file.
TEST(AgentAPIAuthStoreStartTest, NoClientIsMadeThatTheFileCannotKeep) {
    // The default client's place goes beside its record into the save, and back with it.
    for (const bool asDefault : {false, true})
        for (const bool wholeFile : {true, false}) {
            // Four rounds: an ordinary or a default client, each with a file that is cut off or
            // with one that is valid JSON but has the wrong shape.
            SCOPED_TRACE(std::string(wholeFile ? "the file broken" : "the list an object") +
                         (asDefault ? ", the default client" : ""));
            testing::TempDir dir;
            const fs::path file = dir / "settings.json";
            AppSettings found = AppSettings::defaults();
            found.agentAccess.clients = {storedClient("Mine")};
            found.agentAccess.autoProvisioned = !asDefault;
            writeFileAtomically(file, json::write(found.toJson()));
            auto credentials = std::make_shared<AuthStoreFailingCredentials>();
            SettingsStore settings(file, credentials);
            AgentAPIAuthStore store(settings, credentials);
            // The file is changed after the stores have read it, so memory still holds a good
            // client list while the file can no longer take one.
            Json onDisk = json::parse(readFile(file));
            // Replaces the list by its own first entry, giving an object where an array belongs.
            // The rest of the file stays readable.
            onDisk["agentAccess"]["clients"] = onDisk["agentAccess"]["clients"][0];
            const std::string changed = wholeFile ? std::string("{\"agentAccess\": ") : json::write(onDisk);
            writeFileAtomically(file, changed);
            try {
                if (asDefault) store.issueDefaultAccessClient("Kit");
                else store.createClient("Cursor", {AgentAPIScope::read}, false);
                // Reached when no exception came. It records the failure and lets the checks below
                // show what was left behind.
                ADD_FAILURE() << "a client was made";
            } catch (const AgentAPIError& error) {
                EXPECT_NE(std::string(error.what()).find("No client is made: "), std::string::npos) << error.what();
            }
            // The client that was there before must survive the rollback; just the new one is
            // taken back.
            ASSERT_EQ(store.clients().size(), 1u);
            EXPECT_EQ(store.clients()[0].name, "Mine");
            EXPECT_EQ(credentials->stored.size(), 0u);
            // Neither the attempt nor the rollback may write to the file, in its broken form or
            // any other.
            EXPECT_EQ(readFile(file), changed);
            // A save may still be waiting, but not with a change in it. A change left over from
            // the refused client would reach the file once it can be written again.
            EXPECT_FALSE(settings.waitingToSave() && !settings.unsavedChanges().empty())
                << "nothing of the client waits to be saved";
        }
}

TEST_F(AgentAPIAuthStoreTest, SwitchesAndInbox) {
    store.setEnabled(false);
    EXPECT_FALSE(store.isEnabled());
    store.setInboxEnabled(true);
    // The folder is kept as typed; the tilde is not expanded when it is stored.
    store.setInboxDirectory("~/In");
    EXPECT_TRUE(store.inboxSettings().enabled);
    EXPECT_EQ(store.inboxSettings().directory, "~/In");
    // The same rule createClient applies to its scopes: duplicates go and the order becomes the
    // fixed one, so transport, read, transport gives read, transport.
    EXPECT_EQ(AgentAPIAuthStore::normalized({AgentAPIScope::transport, AgentAPIScope::read, AgentAPIScope::transport}),
              (std::vector<AgentAPIScope>{AgentAPIScope::read, AgentAPIScope::transport}));
}

}  // namespace
}  // namespace qarn
