// "ai_history.json" as the chat-history store reads it: loading never throws; what loads holds no
// text past the stored limit, writes back and loads again the same (apart from the save time); a
// file that would not load is kept aside whole before a save replaces it.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ai/chat/AIChatHistoryStore.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace fs = std::filesystem;
namespace store = qarn::AIChatHistoryStore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path scratch = qarn::fuzz::scratch();
    qarn::fuzz::empty(scratch);
    const std::string bytes(qarn::fuzz::text(data, size));
    const fs::path file = scratch / store::fileName;
    qarn::fuzz::writeFile(file, bytes);

    bool usable = false;
    try {
        usable = store::decode(bytes).schemaVersion == store::currentSchemaVersion;
    } catch (const std::exception&) {}
    const store::HistoryPayload loaded = store::loadFile(file);
    if (!usable) QARN_FUZZ_REQUIRE(loaded.events.empty() && loaded.cards.empty() && !loaded.savedAt);
    QARN_FUZZ_REQUIRE(store::bounded(loaded) == loaded);

    store::save(loaded, scratch);
    store::HistoryPayload again = store::loadFile(file);
    QARN_FUZZ_REQUIRE(again.savedAt.has_value());
    again.savedAt = loaded.savedAt;
    // Change items get new identifiers when read, so the texts are compared.
    QARN_FUZZ_REQUIRE(store::encode(again) == store::encode(loaded));

    size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(scratch)) {
        if (!entry.path().filename().string().starts_with(store::corruptCopyPrefix)) continue;
        ++copies;
        QARN_FUZZ_REQUIRE(qarn::readFile(entry.path()) == bytes);
    }
    QARN_FUZZ_REQUIRE(copies == (usable ? 0u : 1u));
    return 0;
}
