/*
 * Talks to the Secret Service through libsecret functions resolved at run time into a table of
 * pointers. Saving, looking up and deleting pass the same schema and the same pair of attributes,
 * which is how one call finds the item another one stored. Failures arrive as a GError owned by an
 * ErrorHolder, and statusOf() turns them into the status carried by the thrown error. A missing
 * library is reported like a missing service, except that isAvailable() tests for it first and
 * returns false.
 */
#include "foundation/KeychainCredentialStore.h"

#include <dlfcn.h>
#include <libsecret/secret.h>

#include <cstdio>

#include "platform/Unicode.h"

namespace qarn {

namespace {

// libsecret (with GLib, GIO and D-Bus beneath it) is opened on first use rather than with the
// program: most runs never touch the keyring, and every program start would otherwise pay for
// loading them. The functions are typed from the headers compiled against.
#define QARN_SECRET_FUNCTIONS(X)          \
    X(secret_password_clear_sync)         \
    X(secret_password_store_binary_sync)  \
    X(secret_password_lookup_binary_sync) \
    X(secret_value_get)                   \
    X(secret_value_new)                   \
    X(secret_value_unref)                 \
    X(secret_error_get_quark)             \
    X(g_clear_error)                      \
    X(g_io_error_quark)                   \
    X(g_dbus_error_quark)                 \
    X(g_spawn_error_quark)

// One pointer per name in the list above, typed from the header's declaration. A name added to the
// list is both declared here and bound by openSecretLibrary().
struct SecretLibrary {
#define QARN_SECRET_MEMBER(name) decltype(&::name) name = nullptr;
    QARN_SECRET_FUNCTIONS(QARN_SECRET_MEMBER)
#undef QARN_SECRET_MEMBER
};

// All or nothing: one missing symbol yields null, so callers holding a table need not test its
// pointers. After success the library stays open, because the pointers are used for the rest of
// the run.
const SecretLibrary* openSecretLibrary() {
    void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static SecretLibrary library;
    // GLib's and GIO's functions are found through libsecret's own dependencies.
#define QARN_SECRET_BIND(name) \
    if (!(library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, #name)))) return nullptr;
    QARN_SECRET_FUNCTIONS(QARN_SECRET_BIND)
#undef QARN_SECRET_BIND
    return &library;
}

const SecretLibrary* loadedSecretLibrary() {
    // The static keeps the first outcome, failure included, so a libsecret installed while the
    // program runs is noticed only after a restart. Threads arriving together wait for the one
    // attempt.
    static const SecretLibrary* const library = openSecretLibrary();
    return library;
}

// Without libsecret there is no keyring to reach, as without a Secret Service.
const SecretLibrary& secretLibrary() {
    if (const SecretLibrary* library = loadedSecretLibrary()) return *library;
    throw QarnCredentialStoreError::keychain(KeychainCredentialStore::statusNotAvailable);
}

const SecretSchema& schema() {
    // The null entry ends the attribute list. With SECRET_SCHEMA_NONE the schema name takes part
    // in matching, so renaming it would hide items stored earlier.
    static const SecretSchema value = {
        "com.qarn.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return value;
}

struct ErrorHolder {
    GError* error = nullptr;
    // An error is only ever set by a loaded library.
    ~ErrorHolder() {
        // Runs on every way out, including when an exception leaves the caller.
        if (error) loadedSecretLibrary()->g_clear_error(&error);
    }
};

// Maps a Secret Service failure onto the keychain status numbering that callers log.
int32_t statusOf(const GError* error) {
    const SecretLibrary& lib = secretLibrary();
    if (error->domain == lib.secret_error_get_quark()) {
        switch (error->code) {
            case SECRET_ERROR_IS_LOCKED: return KeychainCredentialStore::statusInteractionNotAllowed;
            case SECRET_ERROR_NO_SUCH_OBJECT: return KeychainCredentialStore::statusItemNotFound;
            default: return KeychainCredentialStore::statusInternalComponent;
        }
    }
    // Must come before the general GIO test below, which would report a cancellation as an
    // unavailable service.
    if (error->domain == lib.g_io_error_quark() && error->code == G_IO_ERROR_CANCELLED)
        return KeychainCredentialStore::statusUserCanceled;
    if (error->domain == lib.g_dbus_error_quark() || error->domain == lib.g_io_error_quark() ||
        error->domain == lib.g_spawn_error_quark())
        return KeychainCredentialStore::statusNotAvailable;
    return KeychainCredentialStore::statusInternalComponent;
}

// The status is worked out before the throw unwinds the caller's ErrorHolder and frees the error.
[[noreturn]] void fail(const GError* error) { throw QarnCredentialStoreError::keychain(statusOf(error)); }

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(std::string service) : service_(std::move(service)) {}

void KeychainCredentialStore::saveSecret(const std::string& secret, const CredentialKey& key) {
    const std::string account = key.storageName();
    {
        // The inner scope frees this error before the store call, which gets a holder of its own
        // because GLib expects the error pointer to start out null.
        ErrorHolder e;
        // The attributes are name and value pairs ended by nullptr; without that end the call
        // would read past its arguments.
        secretLibrary().secret_password_clear_sync(&schema(), nullptr, &e.error, "service", service_.c_str(), "account",
                                                   account.c_str(), nullptr);
        if (e.error && statusOf(e.error) != statusItemNotFound) fail(e.error);
    }
    // The explicit length keeps a secret with a zero byte in it whole.
    SecretValue* value = secretLibrary().secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                                          "text/plain");
    ErrorHolder e;
    // The item's label, shown by keyring managers.
    const std::string label = service_ + ": " + account;
    const gboolean stored = secretLibrary().secret_password_store_binary_sync(
        &schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &e.error, "service", service_.c_str(),
        "account", account.c_str(), nullptr);
    // Released before the checks below, since either of them may throw.
    secretLibrary().secret_value_unref(value);
    if (e.error) fail(e.error);
    // Covers a store that reports failure without setting an error.
    if (!stored) throw QarnCredentialStoreError::keychain(statusInternalComponent);
}

std::optional<std::string> KeychainCredentialStore::secret(const CredentialKey& key) {
    const std::string account = key.storageName();
    ErrorHolder e;
    SecretValue* value = secretLibrary().secret_password_lookup_binary_sync(
        &schema(), nullptr, &e.error, "service", service_.c_str(), "account", account.c_str(), nullptr);
    if (e.error) {
        if (value) secretLibrary().secret_value_unref(value);
        if (statusOf(e.error) == statusItemNotFound) return std::nullopt;
        fail(e.error);
    }
    // No error and no value is the ordinary answer for an item that does not exist.
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* data = secretLibrary().secret_value_get(value, &length);
    std::optional<std::string> text;
    // The data belongs to the value, so it is copied before the release. Length 0 yields an empty
    // string, not nullopt, which would mean that no item exists.
    if (data || length == 0) text.emplace(data ? data : "", length);
    secretLibrary().secret_value_unref(value);
    if (!text || !unicode::isValidUTF8(*text)) throw QarnCredentialStoreError::corruptedItem();
    return text;
}

void KeychainCredentialStore::deleteSecret(const CredentialKey& key) {
    const std::string account = key.storageName();
    ErrorHolder e;
    secretLibrary().secret_password_clear_sync(&schema(), nullptr, &e.error, "service", service_.c_str(), "account",
                                               account.c_str(), nullptr);
    if (e.error && statusOf(e.error) != statusItemNotFound) fail(e.error);
}

// The product wraps modulo 2^64, as FNV-1a requires, and the unsigned loop variable keeps bytes
// above 127 from being sign-extended. The zero padding makes the prefix the top 48 bits in each
// case; empty text gives "cbf29ce48422".
std::string KeychainCredentialStore::fnv1a64HexPrefix12(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ULL;
    for (unsigned char byte : text) {
        h ^= byte;
        h *= 0x100000001b3ULL;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    return std::string(hex, 12);
}

std::string KeychainCredentialStore::isolatedServiceName(std::string_view base,
                                                         const std::optional<std::string>& domain) {
    // Trimming comes first, so "/tmp/x" and " /tmp/x" share one service name. Items are found by
    // that name, so changing the trimming or the hash would cut an installation off from its
    // stored secrets.
    const std::string trimmed = domain ? unicode::trimmed(*domain) : std::string();
    if (trimmed.empty()) return std::string(base);
    return std::string(base) + ".iso-" + fnv1a64HexPrefix12(trimmed);
}

bool KeychainCredentialStore::isAvailable() {
    if (!loadedSecretLibrary()) return false;
    ErrorHolder e;
    // The account is only a probe, and finding it or not both count as an answer. Other errors, a
    // locked keyring among them, make the result false.
    SecretValue* value = secretLibrary().secret_password_lookup_binary_sync(
        &schema(), nullptr, &e.error, "service", defaultService, "account", "availability-probe", nullptr);
    if (value) secretLibrary().secret_value_unref(value);
    return !e.error || statusOf(e.error) == statusItemNotFound;
}

}  // namespace qarn
