/*
 * Checks how credential keys become storage names and how the in-memory store keeps secrets under
 * keys. A key is a kind plus an identifier; its storage name is a fixed prefix for the kind
 * followed by the escaped identifier, and the account token has no identifier at all. The store is
 * then taken through saving, replacing, reading and deleting, first from one thread and then from
 * four at once.
 */
#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unordered_set>

#include "platform/InMemoryCredentialStore.h"

namespace qarn {
namespace {

// Escaping goes by whole characters as a reader sees them, not by code points. An e with a
// combining accent counts as a letter and stays, while a hyphen with the same accent is no longer
// a plain hyphen, so all its bytes are escaped: 2D, then CC 81.
TEST(CredentialKey, StorageNames) {
    struct Case {
        CredentialKey key;
        std::string name;
    };
    // Letters and numbers of any script and the plain hyphen stay as they are. Anything else is
    // written as its UTF-8 bytes, each a percent sign and two uppercase hex digits, so U+1F600
    // becomes %F0%9F%98%80. The percent sign is escaped as well: "a.b" gives a%2Eb, and the
    // literal "a%2Eb" gives a%252Eb, which keeps the two apart.
    const Case cases[] = {
        {CredentialKey::cloudProviderAPIKey("openai"), "cloud-provider-key-openai"},
        {CredentialKey::cloudProviderAPIKey("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"),
         "cloud-provider-key-E621E1F8-C36C-495A-93FC-0C247A3E6E5F"},
        {CredentialKey::cloudProviderAPIKey("a-b"), "cloud-provider-key-a-b"},
        {CredentialKey::cloudProviderAPIKey("a.b"), "cloud-provider-key-a%2Eb"},
        {CredentialKey::cloudProviderAPIKey("a_b"), "cloud-provider-key-a%5Fb"},
        {CredentialKey::cloudProviderAPIKey("a b"), "cloud-provider-key-a%20b"},
        {CredentialKey::cloudProviderAPIKey("a%2Eb"), "cloud-provider-key-a%252Eb"},
        {CredentialKey::cloudProviderAPIKey("my.provider_1"), "cloud-provider-key-my%2Eprovider%5F1"},
        {CredentialKey::cloudProviderAPIKey(""), "cloud-provider-key-"},
        {CredentialKey::cloudProviderAPIKey("6F1C-x/y"), "cloud-provider-key-6F1C-x%2Fy"},
        {CredentialKey::agentClientToken("\u5BA2\u6237\u7AEF1"), "agent-client-token-\u5BA2\u6237\u7AEF1"},
        {CredentialKey::agentClientToken("cafe\u0301"), "agent-client-token-cafe\u0301"},  // one character
        {CredentialKey::agentClientToken("\U0001F600"), "agent-client-token-%F0%9F%98%80"},
        {CredentialKey::agentClientToken("-\u0301"), "agent-client-token-%2D%CC%81"},          // not a bare "-"
        {CredentialKey::agentClientToken("\u00BD\u0663"), "agent-client-token-\u00BD\u0663"},  // numbers of any script
        {CredentialKey::agentClientToken("\r\n"), "agent-client-token-%0D%0A"},
        {CredentialKey::agentClientToken("A B"), "agent-client-token-A%20B"},
        {CredentialKey::qarnAccountToken(), "qarn-account-token"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.key.storageName(), c.name) << c.key.id();
}

TEST(CredentialKey, DistinctIdentifiersNeverShareAStorageName) {
    // Includes pairs that a careless escape would merge, such as "-" and "%2D". The accented e
    // appears both as one code point and as two; they look alike but are different identifiers, so
    // no Unicode normalization may take place.
    const std::string ids[] = {"a.b", "a_b", "a b", "a-b", "a--b", "a%2Eb",  "a%5Fb",   "ab",  "a/b", "a\u00B7b",
                               "-",   "%2D", "",    "%",   "%25",  "\u00E9", "e\u0301", "A B", "a\tb"};
    std::unordered_set<std::string> names;
    for (const std::string& id : ids) names.insert(CredentialKey::cloudProviderAPIKey(id).storageName());
    // A set keeps one copy of equal names, so a single collision would bring the count below the
    // 19 identifiers.
    EXPECT_EQ(names.size(), std::size(ids));
}

TEST(CredentialKey, EqualityByCaseAndExactIdentifier) {
    EXPECT_EQ(CredentialKey::cloudProviderAPIKey("x"), CredentialKey::cloudProviderAPIKey("x"));
    EXPECT_NE(CredentialKey::cloudProviderAPIKey("x"), CredentialKey::agentClientToken("x"));
    EXPECT_NE(CredentialKey::cloudProviderAPIKey("a.b"), CredentialKey::cloudProviderAPIKey("a_b"));
    EXPECT_EQ(CredentialKey::qarnAccountToken(), CredentialKey::qarnAccountToken());
    // Four entries with one repeat leave three. This needs a hash that agrees with equality and an
    // equality that looks at the kind, since two of the keys share the identifier "x".
    std::unordered_set<CredentialKey> set{CredentialKey::cloudProviderAPIKey("x"), CredentialKey::agentClientToken("x"),
                                          CredentialKey::qarnAccountToken(), CredentialKey::cloudProviderAPIKey("x")};
    EXPECT_EQ(set.size(), 3u);
}

TEST(QarnCredentialStoreError, DescribesItsCase) {
    EXPECT_EQ(QarnCredentialStoreError::keychain(-25293).describe(), "keychain(status: -25293)");
    EXPECT_STREQ(QarnCredentialStoreError::keychain(-25293).what(), "keychain(status: -25293)");
    EXPECT_EQ(QarnCredentialStoreError::dpapi("unprotect").describe(), "dpapi(operation: \"unprotect\")");
    EXPECT_EQ(QarnCredentialStoreError::corruptedItem().describe(), "corruptedItem");
    EXPECT_EQ(QarnCredentialStoreError::keychain(1), QarnCredentialStoreError::keychain(1));
    EXPECT_FALSE(QarnCredentialStoreError::keychain(1) == QarnCredentialStoreError::keychain(2));
    // The kinds must be compared, not just the status; otherwise an error that carries no status
    // could equal one whose status is 0.
    EXPECT_FALSE(QarnCredentialStoreError::corruptedItem() == QarnCredentialStoreError::keychain(0));
}

TEST(InMemoryCredentialStore, SavesReplacesReadsAndDeletes) {
    std::shared_ptr<CredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    const auto key = CredentialKey::cloudProviderAPIKey("p1");
    // A missing secret is an empty optional and not an error, which keeps it distinct from the
    // stored empty string further down.
    EXPECT_EQ(store->secret(key), std::nullopt);

    store->saveSecret("sk-first", key);
    EXPECT_EQ(store->secret(key), "sk-first");
    // The new secret is longer than the old one, so a replacement that kept the old length would
    // show.
    store->saveSecret("sk-second-and-longer", key);
    EXPECT_EQ(store->secret(key), "sk-second-and-longer");
    store->saveSecret("", key);
    EXPECT_EQ(store->secret(key), "") << "an empty secret is still a stored secret";

    // Keys that share a storage name stay apart in memory; so do the cases.
    store->saveSecret("dot", CredentialKey::cloudProviderAPIKey("a.b"));
    store->saveSecret("underscore", CredentialKey::cloudProviderAPIKey("a_b"));
    // Same identifier as key but another kind. It must survive the deletion of key below.
    store->saveSecret("token", CredentialKey::agentClientToken("p1"));
    EXPECT_EQ(store->secret(CredentialKey::cloudProviderAPIKey("a.b")), "dot");
    EXPECT_EQ(store->secret(CredentialKey::cloudProviderAPIKey("a_b")), "underscore");
    EXPECT_EQ(store->secret(CredentialKey::agentClientToken("p1")), "token");

    store->deleteSecret(key);
    EXPECT_EQ(store->secret(key), std::nullopt);
    EXPECT_EQ(store->secret(CredentialKey::agentClientToken("p1")), "token");
    // Deleting is repeatable: neither a key already deleted nor one that was never saved may
    // throw.
    EXPECT_NO_THROW(store->deleteSecret(key));
    EXPECT_NO_THROW(store->deleteSecret(CredentialKey::qarnAccountToken()));
}

TEST(InMemoryCredentialStore, ConcurrentUseKeepsEverySecret) {
    InMemoryCredentialStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 300; ++i) {
                // The thread number is part of the identifier, so no two threads touch the same
                // key and the final content doesn't depend on timing. What they do share is the
                // store's own bookkeeping.
                const auto key = CredentialKey::agentClientToken(std::to_string(t) + "-" + std::to_string(i));
                store.saveSecret("s" + std::to_string(i), key);
                // Removes i = 0, 3, up to 297, which is 100 of the 300 keys in each thread, so 800
                // secrets remain over the four threads.
                if (i % 3 == 0) store.deleteSecret(key);
                (void)store.secret(CredentialKey::qarnAccountToken());
            }
        });
    }
    // All writers must be finished before the contents are compared, or a key could be read before
    // its save or its delete.
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 300; ++i) {
            auto secret = store.secret(CredentialKey::agentClientToken(std::to_string(t) + "-" + std::to_string(i)));
            if (i % 3 == 0) EXPECT_EQ(secret, std::nullopt);
            else EXPECT_EQ(secret, "s" + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace qarn
