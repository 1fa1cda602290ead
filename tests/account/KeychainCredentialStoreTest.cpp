/*
 * Runs the credential store's save, read and delete calls through libsecret against a keyring
 * file, and checks how service names are formed. The global FileKeyring object sets libsecret's
 * environment while it is constructed, before main starts any test, and removes the folder at
 * exit. One keyring file serves the whole process, so the store tests draw new service names from
 * uniqueService(). The last two tests look at names and store types and save no secret.
 */
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "foundation/CredentialStoreFactory.h"
#include "foundation/KeychainCredentialStore.h"
#include "platform/InMemoryCredentialStore.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// libsecret's own file backend stands in for a desktop Secret Service: the store's real calls
// run against an encrypted keyring file in a temporary folder. The backend is chosen once per
// process, so the environment is set before anything runs.
struct FileKeyring {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable array
    // and not a string literal.
    FileKeyring() {
        char pattern[] = "/tmp/q-XXXXXX";
        folder = mkdtemp(pattern);
        path = folder / "test.keyring";
        setenv("SECRET_BACKEND", "file", 1);
        setenv("SECRET_FILE_TEST_PATH", path.c_str(), 1);
        setenv("SECRET_FILE_TEST_PASSWORD", "qarn-test", 1);
    }
    ~FileKeyring() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    std::string contents() const {
        std::ifstream in(path, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    std::filesystem::path folder;
    std::filesystem::path path;
};
FileKeyring keyring;

// A service name of its own per test, so tests never see each other's items.
std::string uniqueService() {
    static int counter = 0;
    // The process id separates runs and the counter separates calls within one: the first call in
    // process 4242 gives com.qarn.credentials.test-4242-1.
    return "com.qarn.credentials.test-" + std::to_string(::getpid()) + "-" + std::to_string(++counter);
}

TEST(KeychainCredentialStore, MissingSecretsReadAsNoneAndDeleteSucceeds) {
    KeychainCredentialStore store(uniqueService());
    const auto key = CredentialKey::cloudProviderAPIKey("never-saved");
    EXPECT_EQ(store.secret(key), std::nullopt);
    EXPECT_NO_THROW(store.deleteSecret(key));
    EXPECT_TRUE(KeychainCredentialStore::isAvailable());
}

TEST(KeychainCredentialStore, SavesReplacesAndDeletes) {
    KeychainCredentialStore store(uniqueService());
    const auto key = CredentialKey::cloudProviderAPIKey("p1");
    store.saveSecret("sk-first", key);
    store.saveSecret("sk-second", key);
    EXPECT_EQ(store.secret(key), "sk-second");
    store.deleteSecret(key);
    EXPECT_EQ(store.secret(key), std::nullopt);
}

TEST(KeychainCredentialStore, SecretsRoundTripByteForByteAndStayEncrypted) {
    KeychainCredentialStore store(uniqueService());
    // The explicit length 3 keeps the bytes from the NUL on; built from the literal alone, that
    // string would end after "a". The last entry is a marker to search for in the raw file.
    const std::string secrets[] = {"密钥-\U0001F511-ключ", std::string("a\0b", 3), "", "sk-plaintext-marker-7731"};
    for (size_t i = 0; i < std::size(secrets); ++i) {
        const auto key = CredentialKey::agentClientToken("client-" + std::to_string(i));
        store.saveSecret(secrets[i], key);
        EXPECT_EQ(store.secret(key), secrets[i]) << i;
    }
    EXPECT_EQ(store.secret(CredentialKey::agentClientToken("client-2")), "") << "an empty secret is not a deletion";
    // Searches the file's raw bytes, not the store's view: the marker was read back correctly
    // above, yet must not appear there as plain text.
    EXPECT_EQ(keyring.contents().find("sk-plaintext-marker-7731"), std::string::npos);
}

TEST(KeychainCredentialStore, KeysAndServicesAreKeptApart) {
    const std::string service = uniqueService();
    KeychainCredentialStore store(service);
    // Identifiers that once shared an item now have names of their own.
    store.saveSecret("dot", CredentialKey::cloudProviderAPIKey("a.b"));
    // Differs from the key before it in punctuation alone, and the next one repeats a.b under
    // another kind. Each needs its own item, or a later save would overwrite an earlier one.
    store.saveSecret("dash", CredentialKey::cloudProviderAPIKey("a-b"));
    store.saveSecret("token", CredentialKey::agentClientToken("a.b"));
    store.saveSecret("account", CredentialKey::qarnAccountToken());
    EXPECT_EQ(store.secret(CredentialKey::cloudProviderAPIKey("a.b")), "dot");
    EXPECT_EQ(store.secret(CredentialKey::cloudProviderAPIKey("a-b")), "dash");
    EXPECT_EQ(store.secret(CredentialKey::agentClientToken("a.b")), "token");
    store.deleteSecret(CredentialKey::cloudProviderAPIKey("a-b"));
    EXPECT_EQ(store.secret(CredentialKey::cloudProviderAPIKey("a.b")), "dot");

    KeychainCredentialStore other(uniqueService());
    EXPECT_EQ(other.secret(CredentialKey::qarnAccountToken()), std::nullopt);
    other.saveSecret("other", CredentialKey::qarnAccountToken());
    EXPECT_EQ(store.secret(CredentialKey::qarnAccountToken()), "account");
    // A second object over the same service sees the same items.
    EXPECT_EQ(KeychainCredentialStore(service).secret(CredentialKey::cloudProviderAPIKey("a.b")), "dot");
}

// Reading stored bytes that are not UTF-8 must raise corruptedItem, not return them or report
// none. A plain save must then repair the entry without a delete first.
TEST(KeychainCredentialStore, DataThatIsNotUTF8IsACorruptedItemUntilReplaced) {
    const std::string service = uniqueService();
    const auto key = CredentialKey::cloudProviderAPIKey("p1");
    // Written behind the store's back, with the store's own schema and attributes.
    static const SecretSchema schema = {"com.qarn.Credential",
                                        SECRET_SCHEMA_NONE,
                                        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    SecretValue* bad = secret_value_new("\xff\xfe", 2, "application/octet-stream");
    GError* error = nullptr;
    // The attributes follow as name and value pairs closed by a null pointer. They must match what
    // the store looks up, or it would find no item and return none instead of throwing.
    ASSERT_TRUE(secret_password_store_binary_sync(&schema, SECRET_COLLECTION_DEFAULT, "x", bad, nullptr, &error,
                                                  "service", service.c_str(), "account", key.storageName().c_str(),
                                                  nullptr));
    secret_value_unref(bad);

    KeychainCredentialStore store(service);
    // A try block instead of EXPECT_THROW, so that the error's value can be compared as well as
    // its type.
    try {
        store.secret(key);
        ADD_FAILURE() << "read unusable data";
    } catch (const QarnCredentialStoreError& e) {
        EXPECT_EQ(e, QarnCredentialStoreError::corruptedItem());
    }
    store.saveSecret("fresh", key);
    EXPECT_EQ(store.secret(key), "fresh");
}

TEST(KeychainCredentialStore, IsolatedServiceNames) {
    // The suffix is iso- and the first twelve hex digits of the 64-bit FNV-1a hash of the
    // argument: abc hashes to e71fa2190541574b, which gives e71fa2190541.
    EXPECT_EQ(KeychainCredentialStore::isolatedServiceName("com.qarn.credentials", std::string("abc")),
              "com.qarn.credentials.iso-e71fa2190541");
    EXPECT_EQ(KeychainCredentialStore::isolatedServiceName("com.qarn.credentials", std::string("  abc\n")),
              "com.qarn.credentials.iso-e71fa2190541");
    // Absent, empty and whitespace-only all mean no isolation, so the base name comes back without
    // a suffix.
    for (const std::optional<std::string>& blank :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>(" \t\n")})
        EXPECT_EQ(KeychainCredentialStore::isolatedServiceName("com.qarn.credentials", blank), "com.qarn.credentials");
    // The trailing slash is part of the hashed text, so two spellings of one folder get different
    // services.
    EXPECT_NE(KeychainCredentialStore::isolatedServiceName("b", std::string("/x/y")),
              KeychainCredentialStore::isolatedServiceName("b", std::string("/x/y/")));
    EXPECT_EQ(KeychainCredentialStore::fnv1a64HexPrefix12(""), "cbf29ce48422");
}

TEST(CredentialStoreFactory, ServiceFollowsTheSupportHomeAndTestsGetMemory) {
    {
        testing::TempDir home(true);
        EXPECT_EQ(CredentialStoreFactory::serviceName(),
                  KeychainCredentialStore::isolatedServiceName("com.qarn.credentials", home.path().string()));
    }
    // Clears any value inherited from the environment. The changed result shows that the name is
    // worked out again, not cached.
    unsetenv("QARN_APP_SUPPORT_HOME");
    EXPECT_EQ(CredentialStoreFactory::serviceName(), "com.qarn.credentials");
    auto store = CredentialStoreFactory::platformDefault();
    EXPECT_NE(dynamic_cast<InMemoryCredentialStore*>(store.get()), nullptr);
    // The first store is still alive here, so a different address proves a different object.
    EXPECT_NE(CredentialStoreFactory::platformDefault(), store) << "each call builds a new store";
}

}  // namespace
}  // namespace qarn
