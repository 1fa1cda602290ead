#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unordered_set>

#include "platform/InMemoryCredentialStore.h"

namespace qarn {
namespace {

TEST(CredentialKey, StorageNames) {
    struct Case {
        CredentialKey key;
        std::string name;
    };
    const Case cases[] = {
        {CredentialKey::cloudProviderAPIKey("openai"), "cloud-provider-key-openai"},
        {CredentialKey::cloudProviderAPIKey("a.b"), "cloud-provider-key-a-b"},
        {CredentialKey::cloudProviderAPIKey("a_b"), "cloud-provider-key-a-b"},
        {CredentialKey::cloudProviderAPIKey("a b"), "cloud-provider-key-a-b"},
        {CredentialKey::cloudProviderAPIKey(""), "cloud-provider-key-"},
        {CredentialKey::cloudProviderAPIKey("6F1C-x/y"), "cloud-provider-key-6F1C-x-y"},
        {CredentialKey::agentClientToken("\u5BA2\u6237\u7AEF1"), "agent-client-token-\u5BA2\u6237\u7AEF1"},
        {CredentialKey::agentClientToken("cafe\u0301"), "agent-client-token-cafe\u0301"},  // one character
        {CredentialKey::agentClientToken("\U0001F468\u200D\U0001F469\u200D\U0001F467"), "agent-client-token--"},
        {CredentialKey::agentClientToken("\u00BD\u0663"), "agent-client-token-\u00BD\u0663"},  // numbers of any script
        {CredentialKey::agentClientToken("\r\n"), "agent-client-token--"},  // one character, one hyphen
        {CredentialKey::qarnAccountToken(), "qarn-account-token"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.key.storageName(), c.name) << c.key.id();
}

TEST(CredentialKey, EqualityByCaseAndExactIdentifier) {
    EXPECT_EQ(CredentialKey::cloudProviderAPIKey("x"), CredentialKey::cloudProviderAPIKey("x"));
    EXPECT_NE(CredentialKey::cloudProviderAPIKey("x"), CredentialKey::agentClientToken("x"));
    EXPECT_NE(CredentialKey::cloudProviderAPIKey("a.b"), CredentialKey::cloudProviderAPIKey("a_b"));
    EXPECT_EQ(CredentialKey::qarnAccountToken(), CredentialKey::qarnAccountToken());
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
    EXPECT_FALSE(QarnCredentialStoreError::corruptedItem() == QarnCredentialStoreError::keychain(0));
}

TEST(InMemoryCredentialStore, SavesReplacesReadsAndDeletes) {
    std::shared_ptr<CredentialStore> store = std::make_shared<InMemoryCredentialStore>();
    const auto key = CredentialKey::cloudProviderAPIKey("p1");
    EXPECT_EQ(store->secret(key), std::nullopt);

    store->saveSecret("sk-first", key);
    EXPECT_EQ(store->secret(key), "sk-first");
    store->saveSecret("sk-second-and-longer", key);
    EXPECT_EQ(store->secret(key), "sk-second-and-longer");
    store->saveSecret("", key);
    EXPECT_EQ(store->secret(key), "") << "an empty secret is still a stored secret";

    // Keys that share a storage name stay apart in memory; so do the cases.
    store->saveSecret("dot", CredentialKey::cloudProviderAPIKey("a.b"));
    store->saveSecret("underscore", CredentialKey::cloudProviderAPIKey("a_b"));
    store->saveSecret("token", CredentialKey::agentClientToken("p1"));
    EXPECT_EQ(store->secret(CredentialKey::cloudProviderAPIKey("a.b")), "dot");
    EXPECT_EQ(store->secret(CredentialKey::cloudProviderAPIKey("a_b")), "underscore");
    EXPECT_EQ(store->secret(CredentialKey::agentClientToken("p1")), "token");

    store->deleteSecret(key);
    EXPECT_EQ(store->secret(key), std::nullopt);
    EXPECT_EQ(store->secret(CredentialKey::agentClientToken("p1")), "token");
    EXPECT_NO_THROW(store->deleteSecret(key));
    EXPECT_NO_THROW(store->deleteSecret(CredentialKey::qarnAccountToken()));
}

TEST(InMemoryCredentialStore, ConcurrentUseKeepsEverySecret) {
    InMemoryCredentialStore store;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 300; ++i) {
                const auto key = CredentialKey::agentClientToken(std::to_string(t) + "-" + std::to_string(i));
                store.saveSecret("s" + std::to_string(i), key);
                if (i % 3 == 0) store.deleteSecret(key);
                (void)store.secret(CredentialKey::qarnAccountToken());
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 300; ++i) {
            auto secret = store.secret(CredentialKey::agentClientToken(std::to_string(t) + "-" + std::to_string(i)));
            if (i % 3 == 0)
                EXPECT_EQ(secret, std::nullopt);
            else
                EXPECT_EQ(secret, "s" + std::to_string(i));
        }
    }
}

}  // namespace
}  // namespace qarn
