// "plugin-blacklist.json" as the blacklist store loads it: a file that does not decode leaves the
// store empty and is kept aside, byte for byte, before the first save replaces it; what decodes is
// what the store holds, and it saves, loads and encodes again unchanged.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "plugins/PluginBlacklist.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path folder = qarn::fuzz::scratch() / "blacklist";
    qarn::fuzz::empty(qarn::fuzz::scratch());
    const fs::path file = folder / qarn::PluginBlacklistStore::fileName;
    const std::string_view bytes = qarn::fuzz::text(data, size);
    qarn::fuzz::writeFile(file, bytes);

    std::optional<std::vector<qarn::PluginBlacklistEntry>> decoded;
    try {
        decoded = qarn::PluginBlacklistStore::decode(bytes);
    } catch (const qarn::JsonError&) {}

    qarn::PluginBlacklistStore store;
    store.load(file);
    QARN_FUZZ_REQUIRE(store.allEntries() == decoded.value_or(std::vector<qarn::PluginBlacklistEntry>{}));
    store.recordManual("au:1-2-3", qarn::PluginFormat::au, "Fuzz");
    store.save(file);

    bool keptAside = false;
    for (const auto& item : fs::directory_iterator(folder)) {
        if (item.path().filename().string().starts_with("plugin-blacklist.json.unusable-"))
            keptAside = keptAside || qarn::readFile(item.path()) == bytes;
    }
    QARN_FUZZ_REQUIRE(keptAside == !decoded.has_value());

    qarn::PluginBlacklistStore reread;
    reread.load(file);
    QARN_FUZZ_REQUIRE(reread.allEntries() == store.allEntries());
    const std::string encoded = qarn::PluginBlacklistStore::encode(reread.allEntries());
    QARN_FUZZ_REQUIRE(qarn::PluginBlacklistStore::decode(encoded) == reread.allEntries());
    QARN_FUZZ_REQUIRE(qarn::PluginBlacklistStore::encode(qarn::PluginBlacklistStore::decode(encoded)) == encoded);
    return 0;
}
