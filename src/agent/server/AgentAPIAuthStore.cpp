/*
 * Manages the agent clients and their tokens, and decides which client a presented token signs in.
 * Client records and switches live in the settings store and token texts in the credential store;
 * tokenCache_ holds the texts in memory, and authenticate compares against that cache alone.
 * Making a client runs refuseUnkeptClients, newClient, updateAccess and keepOrTakeBack in this
 * order, the last undoing the others' work when the record was not kept. tokenGenerations_ gets a
 * fresh number when a client's token is loaded, made, replaced or removed.
 */
#include "agent/server/AgentAPIAuthStore.h"

#include <algorithm>

#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIMethod.h"
#include "foundation/CredentialStoreFactory.h"
#include "foundation/L10n.h"
#include "foundation/LanguagePack.h"
#include "model/settings/SettingsStore.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Drops the hyphens and lowers A to F, which leaves 32 digits of the usual 36-character UUID text.
std::string agentTokenHexDigits(const UUID& uuid) {
    std::string text = uuid.string();
    text.erase(std::remove(text.begin(), text.end(), '-'), text.end());
    for (char& c : text)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// The last four characters, so "abcdef" gives "cdef"; a text of four or fewer comes back whole.
// The hint goes into the client's settings record, the full token does not.
std::string agentTokenHint(const std::string& token) {
    return token.size() <= 4 ? token : token.substr(token.size() - 4);
}

}  // namespace

// A null credentials pointer selects the platform's default store. Tokens are loaded here, so
// clients already in the settings can sign in from the start.
AgentAPIAuthStore::AgentAPIAuthStore(SettingsStore& settingsStore, std::shared_ptr<CredentialStore> credentials)
    : settingsStore_(settingsStore),
      credentials_(credentials ? std::move(credentials) : CredentialStoreFactory::platformDefault()) {
    reloadTokens();
}

// Refers to the live settings: what it shows changes with the next updateAccess, so code that
// needs the earlier state must take a copy first.
const AgentAccessSettings& AgentAPIAuthStore::access() const { return settingsStore_.settings().agentAccess; }

template <class Mutate> void AgentAPIAuthStore::updateAccess(Mutate&& mutate) {
    settingsStore_.update([&](AppSettings& settings) { mutate(settings.agentAccess); });
}

std::vector<AgentClient> AgentAPIAuthStore::clients() const { return access().clients; }

std::optional<AgentClient> AgentAPIAuthStore::client(std::string_view id) const {
    if (const AgentClient* found = access().client(id)) return *found;
    return std::nullopt;
}

// None both when no default is set and when the stored id names a client that is gone.
std::optional<AgentClient> AgentAPIAuthStore::defaultClient() const {
    const auto& id = access().defaultClientID;
    return id ? client(*id) : std::nullopt;
}

// Walks the list of all scopes instead of the input, so the result has that list's order and drops
// repeats. Two equal sets thus compare equal as vectors, which isProvisionedClient relies on.
std::vector<AgentAPIScope> AgentAPIAuthStore::normalized(const std::vector<AgentAPIScope>& scopes) {
    std::vector<AgentAPIScope> result;
    for (AgentAPIScope scope : allAgentAPIScopes)
        if (std::find(scopes.begin(), scopes.end(), scope) != scopes.end()) result.push_back(scope);
    return result;
}

// Collects the scope that each API method requires; normalized folds the repeats where methods
// share one.
std::vector<AgentAPIScope> AgentAPIAuthStore::implementedScopes() {
    std::vector<AgentAPIScope> required;
    for (AgentAPIMethod method : allAgentAPIMethods()) required.push_back(requiredScope(method));
    return normalized(required);
}

// The prefix is followed by 32 digits of one random UUID and the first 16 of another, 48 in all.
std::string AgentAPIAuthStore::generateToken() {
    const std::string first = agentTokenHexDigits(UUID::random());
    const std::string second = agentTokenHexDigits(UUID::random());
    return tokenPrefix + first + second.substr(0, 16);
}

// Gathers the differences of all bytes instead of stopping at the first, so the time taken does
// not tell how many leading characters agree. Texts of different length are told apart at once.
bool AgentAPIAuthStore::tokensMatch(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    unsigned char accumulator = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        accumulator |= static_cast<unsigned char>(static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]));
    return accumulator == 0;
}

// Makes the client, its stored secret and its cache entry, but does not add the record to the
// settings: the caller does that and then calls keepOrTakeBack.
AgentAPIAuthStore::IssuedClient AgentAPIAuthStore::newClient(const std::string& name,
                                                             const std::vector<AgentAPIScope>& scopes,
                                                             bool allowsDestructive) {
    // Trimmed before it is cut, so that leading blanks do not use up the length limit.
    std::string clientName = unicode::truncated(unicode::trimmed(name), maxNameCharacters);
    // A blank name is replaced by a count: with two clients present the new one is "Agent 3".
    // After a removal such a name can occur twice; clients are told apart by id.
    if (clientName.empty()) clientName = "Agent " + std::to_string(access().clients.size() + 1);
    const std::string token = generateToken();
    AgentClient client;
    client.id = UUID::random().string();
    client.name = clientName;
    client.scopes = normalized(scopes);
    client.allowsDestructive = allowsDestructive;
    client.createdAt = Date::now();
    client.tokenHint = agentTokenHint(token);
    client.isEnabled = true;

    // The secret comes first: if saving it throws, neither the cache nor the settings have heard
    // of the client.
    credentials_->saveSecret(token, CredentialKey::agentClientToken(client.id));
    tokenCache_[client.id] = token;
    tokenGenerations_[client.id] = nextGeneration_++;
    return {client, token};
}

// Has to run before newClient, so that a refusal leaves no secret or cache entry behind.
void AgentAPIAuthStore::refuseUnkeptClients() const {
    if (const auto why = settingsStore_.unreadableList("agentAccess.clients"))
        throw AgentAPIError::appState("No client is made while the client list in " +
                                      settingsStore_.fileURL().string() + " cannot be read: " + *why + ".");
}

// Saves and returns quietly when the file holds the client list; otherwise undoes the creation and
// throws, so the caller never gets to return the token. `before` must be the access settings from
// before the client was added.
void AgentAPIAuthStore::keepOrTakeBack(const IssuedClient& issued, const AgentAccessSettings& before) {
    settingsStore_.save();
    if (settingsStore_.lastSaveKept("agentAccess.clients")) return;
    // A client whose record the file does not hold would sign in this run only, and its token
    // would be handed out for nothing: it is taken back whole.
    const std::string why = settingsStore_.waitingToSave().value_or(settingsStore_.fileURL().string() +
                                                                    " could not be written (the log says why)");
    updateAccess([&](AgentAccessSettings& access) { access = before; });
    // The save may have written what went beside the record (the default client's place): it goes
    // back too, or a later start would take the default as the user's own choice.
    settingsStore_.save();
    tokenCache_.erase(issued.client.id);
    // Moved on rather than erased: without an entry, tokenGeneration would answer 0 for this id.
    tokenGenerations_[issued.client.id] = nextGeneration_++;
    try {
        credentials_->deleteSecret(CredentialKey::agentClientToken(issued.client.id));
    } catch (const std::exception&) {
        // A token of no client signs nothing in.
    }
    throw AgentAPIError::appState("No client is made: " + why + ", so its record could not be kept.");
}

AgentAPIAuthStore::IssuedClient AgentAPIAuthStore::createClient(const std::string& name,
                                                                const std::vector<AgentAPIScope>& scopes,
                                                                bool allowsDestructive) {
    refuseUnkeptClients();
    // A copy, since updateAccess changes the very settings that access() refers to.
    const AgentAccessSettings before = access();
    IssuedClient issued = newClient(name, scopes, allowsDestructive);
    updateAccess([&](AgentAccessSettings& access) { access.clients.push_back(issued.client); });
    keepOrTakeBack(issued, before);
    return issued;
}

// The client always has allowsDestructive set and takes the default's place from any earlier one,
// which stays in the list. Marking the store provisioned keeps provisionDefaultClientIfNeeded from
// making another.
AgentAPIAuthStore::IssuedClient AgentAPIAuthStore::createDefaultClient(const std::string& name,
                                                                       const std::vector<AgentAPIScope>& scopes) {
    refuseUnkeptClients();
    // The client and its place as the default go into one save: a stop between two saves would
    // leave a client that nothing makes the default.
    const AgentAccessSettings before = access();
    IssuedClient issued = newClient(name, scopes, true);
    updateAccess([&](AgentAccessSettings& access) {
        access.clients.push_back(issued.client);
        access.autoProvisioned = true;
        access.defaultClientID = issued.client.id;
    });
    keepOrTakeBack(issued, before);
    return issued;
}

// Recognizes the provisioned client by its traits: no setup record, allowsDestructive set, all
// scopes in their standard order, and the default name in one of its forms.
bool AgentAPIAuthStore::isProvisionedClient(const AgentClient& client) {
    const std::vector<AgentAPIScope> all(allAgentAPIScopes.begin(), allAgentAPIScopes.end());
    if (client.setup || !client.allowsDestructive || client.scopes != all) return false;
    const std::string key = "settings.agentDefaultClientName";
    if (client.name == key) return true;
    // The client was named in the language in use at the time, which need not be the present one,
    // so both tables are tried.
    const auto [zh, en] = L10n::shared().auditTables();
    for (const LanguagePack::Strings* strings : {&zh, &en}) {
        const auto found = strings->find(key);
        const std::string* text = found == strings->end() ? nullptr : found->second.textValue();
        // The text is trimmed and cut just as newClient does it; otherwise one longer than
        // maxNameCharacters could not equal the stored name.
        if (text && client.name == unicode::truncated(unicode::trimmed(*text), maxNameCharacters)) return true;
    }
    return false;
}

// The order of the cases matters: restore a lost default, stop if already provisioned, stop if the
// list cannot be read, only mark a store that has clients, and make a client last. Only that last
// case returns one, so none is no sign of failure; it can also throw, as createDefaultClient does.
std::optional<AgentAPIAuthStore::IssuedClient> AgentAPIAuthStore::provisionDefaultClientIfNeeded() {
    const AgentAccessSettings& current = access();
    // Earlier versions saved the provisioned client and its place as the default in two saves; a
    // start stopped between them left the client alone, and every later start only marked the
    // store provisioned. The provisioning made its client in an empty store, so it is the first
    // one, under the default name and without a setup record: that one, and only that one, is
    // made the default. A default id naming a removed client is the user's doing and stays.
    if (!current.defaultClientID && !current.clients.empty() && isProvisionedClient(current.clients.front())) {
        // Copied out because `current` refers to the settings that the update is about to change.
        const std::string id = current.clients.front().id;
        updateAccess([&](AgentAccessSettings& access) {
            access.autoProvisioned = true;
            access.defaultClientID = id;
        });
        settingsStore_.save();
        return std::nullopt;
    }
    // The flag outlasts the clients: a user who removed them all gets no new one at the next
    // start.
    if (current.autoProvisioned) return std::nullopt;
    // A list that cannot be read may hold clients already, and could not keep the new one.
    if (settingsStore_.unreadableList("agentAccess.clients")) return std::nullopt;
    // Clients made in another way count as provisioning done. With the flag set, emptying the list
    // later does not bring in a default client.
    if (!current.clients.empty()) {
        updateAccess([](AgentAccessSettings& access) { access.autoProvisioned = true; });
        settingsStore_.save();
        return std::nullopt;
    }
    const std::string name = L10n::shared().t("settings.agentDefaultClientName");
    return createDefaultClient(name, std::vector<AgentAPIScope>(allAgentAPIScopes.begin(), allAgentAPIScopes.end()));
}

// Grants only the scopes that the API's methods require, whereas provisioning grants the full
// list.
AgentAPIAuthStore::IssuedClient AgentAPIAuthStore::issueDefaultAccessClient(const std::string& name) {
    return createDefaultClient(name, implementedScopes());
}

// Answers from the cache, so a client whose secret could not be loaded gives none, just like an
// unknown id.
std::optional<std::string> AgentAPIAuthStore::existingToken(std::string_view clientID) const {
    auto it = tokenCache_.find(clientID);
    if (it == tokenCache_.end()) return std::nullopt;
    return it->second;
}

// Keeps the client's id and record and replaces its token. The secret is saved before the cache
// changes: if that throws, the old token goes on signing in. Once the cache is overwritten, the
// old one no longer matches.
std::string AgentAPIAuthStore::rotateToken(const std::string& clientID) {
    if (!access().client(clientID)) throw AgentAPIError::notFound("Unknown client id '" + clientID + "'.");
    std::string token = generateToken();
    credentials_->saveSecret(token, CredentialKey::agentClientToken(clientID));
    tokenCache_[clientID] = token;
    tokenGenerations_[clientID] = nextGeneration_++;
    updateAccess([&](AgentAccessSettings& access) {
        if (AgentClient* stored = access.client(clientID)) stored->tokenHint = agentTokenHint(token);
    });
    settingsStore_.save();
    return token;
}

// Dropping the cache entry is what ends the token's use, whatever becomes of the stored secret.
// defaultClientID is left alone even if it names this client; defaultClient and authenticate then
// find nobody under it.
void AgentAPIAuthStore::removeClient(const std::string& id) {
    updateAccess([&](AgentAccessSettings& access) {
        std::erase_if(access.clients, [&](const AgentClient& client) { return client.id == id; });
    });
    tokenCache_.erase(id);
    tokenGenerations_[id] = nextGeneration_++;
    try {
        credentials_->deleteSecret(CredentialKey::agentClientToken(id));
    } catch (const std::exception&) {
        // The client is gone from the settings and the cache; a leftover secret is harmless.
    }
    settingsStore_.save();
}

// Replaces the whole record, so the caller must pass a complete one, not just the changed fields.
// An unknown id is ignored, and the token is not touched.
void AgentAPIAuthStore::updateClient(const AgentClient& client) {
    if (!access().client(client.id)) return;
    updateAccess([&](AgentAccessSettings& access) {
        AgentClient* stored = access.client(client.id);
        *stored = client;
        // The assignment has just copied the scopes as given, so they are put in standard order
        // after it.
        stored->scopes = normalized(client.scopes);
    });
    settingsStore_.save();
}

void AgentAPIAuthStore::recordActivity(std::string_view clientID, Date at) {
    if (!access().client(clientID)) return;
    // The pointer is used without a null test because the check above has found the id.
    updateAccess([&](AgentAccessSettings& access) { access.client(clientID)->lastActiveAt = at; });
    // Scheduled rather than saved at once, as activity can come in quick succession.
    settingsStore_.scheduleSave(0.5);
}

std::vector<AgentStrandedTokenFile> AgentAPIAuthStore::strandedTokenFiles() const {
    return access().strandedTokenFiles;
}

// An entry equal to a listed one changes nothing and costs no save.
void AgentAPIAuthStore::strandTokenFile(const AgentStrandedTokenFile& stranded) {
    const auto& listed = access().strandedTokenFiles;
    if (std::find(listed.begin(), listed.end(), stranded) != listed.end()) return;
    updateAccess([&](AgentAccessSettings& access) { access.strandedTokenFiles.push_back(stranded); });
    settingsStore_.save();
}

// Removes all entries of the adapter, not a single file's; with none listed it returns without a
// save.
void AgentAPIAuthStore::releaseStrandedTokenFiles(std::string_view adapterID) {
    const auto& listed = access().strandedTokenFiles;
    if (std::none_of(listed.begin(), listed.end(), [&](const auto& s) { return s.adapterID == adapterID; })) return;
    updateAccess([&](AgentAccessSettings& access) {
        std::erase_if(access.strandedTokenFiles, [&](const auto& s) { return s.adapterID == adapterID; });
    });
    settingsStore_.save();
}

// A token that is not blank must match an enabled client; when it does not, the answer is none,
// without falling back to the default client. Only a blank token can yield the default client, and
// only while requireToken is off and that client exists and is enabled.
std::optional<AgentClient> AgentAPIAuthStore::authenticate(std::string_view token) const {
    const std::string presented = unicode::trimmed(token);
    const AgentAccessSettings& settings = access();
    if (!presented.empty()) {
        for (const AgentClient& client : settings.clients) {
            auto cached = tokenCache_.find(client.id);
            // A client without a cached token is passed over like a disabled one, so it cannot
            // match here.
            if (cached == tokenCache_.end() || !client.isEnabled) continue;
            if (tokensMatch(cached->second, presented)) return client;
        }
        return std::nullopt;
    }
    if (settings.requireToken || !settings.defaultClientID) return std::nullopt;
    const AgentClient* fallback = settings.client(*settings.defaultClientID);
    if (!fallback || !fallback->isEnabled) return std::nullopt;
    return *fallback;
}

// Answers 0 for an id that has been given no number. A caller that remembers the number can see
// from a different one that the token has been set anew or removed.
uint64_t AgentAPIAuthStore::tokenGeneration(std::string_view clientID) const {
    auto it = tokenGenerations_.find(clientID);
    return it == tokenGenerations_.end() ? 0 : it->second;
}

bool AgentAPIAuthStore::isEnabled() const { return access().enabled; }

void AgentAPIAuthStore::setEnabled(bool enabled) {
    updateAccess([&](AgentAccessSettings& access) { access.enabled = enabled; });
    settingsStore_.save();
}

bool AgentAPIAuthStore::requireToken() const { return access().requireToken; }

void AgentAPIAuthStore::setRequireToken(bool required) {
    updateAccess([&](AgentAccessSettings& access) { access.requireToken = required; });
    settingsStore_.save();
}

AgentInboxSettings AgentAPIAuthStore::inboxSettings() const { return access().inbox; }

void AgentAPIAuthStore::setInboxEnabled(bool enabled) {
    updateAccess([&](AgentAccessSettings& access) { access.inbox.enabled = enabled; });
    settingsStore_.save();
}

// Stores the text as given, without looking at the file system.
void AgentAPIAuthStore::setInboxDirectory(const std::string& directory) {
    updateAccess([&](AgentAccessSettings& access) { access.inbox.directory = directory; });
    settingsStore_.save();
}

// Rebuilds the cache for the clients now in the settings. The generations are not cleared, so a
// token loaded again gets a new number even if its text is unchanged.
void AgentAPIAuthStore::reloadTokens() {
    tokenCache_.clear();
    for (const AgentClient& client : access().clients) {
        // Caught for each client separately, so one failing secret does not keep the rest from
        // loading.
        try {
            std::optional<std::string> token = credentials_->secret(CredentialKey::agentClientToken(client.id));
            // An empty secret counts as none: cached, it would stand as a token of no characters.
            if (!token || token->empty()) continue;
            tokenCache_[client.id] = *token;
            tokenGenerations_[client.id] = nextGeneration_++;
        } catch (const std::exception&) {
            // That client cannot authenticate by token until it gets a new one.
        }
    }
}

}  // namespace qarn
