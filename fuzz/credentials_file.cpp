// The file credential store reading "credentials.json" from arbitrary bytes: an unusable file is
// refused with FileError, by a save too, and left as it was; a usable one keeps every other secret
// through a save and a delete, and reads back what was saved.
#include <cstdint>
#include <optional>
#include <string>

#include "FuzzSupport.h"
#include "foundation/FileCredentialStore.h"
#include "platform/Files.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const auto folder = qarn::fuzz::scratch();
    const std::string bytes(qarn::fuzz::text(data, size));
    const auto file = folder / qarn::FileCredentialStore::fileName;
    qarn::writeFileAtomically(file, bytes, 0600);
    qarn::FileCredentialStore store(folder);
    const auto key = qarn::CredentialKey::agentClientToken("fuzz");
    const auto other = qarn::CredentialKey::qarnAccountToken();
    std::optional<std::string> otherBefore;
    try {
        otherBefore = store.secret(other);
    } catch (const qarn::FileError&) {
        bool refused = false;
        try {
            store.saveSecret("qrn_fuzz", key);
        } catch (const qarn::FileError&) {
            refused = true;
        }
        QARN_FUZZ_REQUIRE(refused);
        QARN_FUZZ_REQUIRE(qarn::readFile(file) == bytes);
        return 0;
    }
    store.saveSecret("qrn_fuzz", key);
    QARN_FUZZ_REQUIRE(store.secret(key) == "qrn_fuzz");
    QARN_FUZZ_REQUIRE(store.secret(other) == otherBefore);
    store.deleteSecret(key);
    QARN_FUZZ_REQUIRE(!store.secret(key));
    QARN_FUZZ_REQUIRE(store.secret(other) == otherBefore);
    return 0;
}
