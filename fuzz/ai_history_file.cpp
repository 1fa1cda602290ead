// "ai_history.json" as the chat-history store reads it: loading never throws; what loads holds no
// text, turn, exchange or whole past its stored limit, writes back and loads again the same (apart from
// the save time); a file that would not load is kept aside whole before a save replaces it.
#include <cstdint>
#include <set>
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
    // Each turn and each exchange within its limit, as written.
    std::set<std::string> turns;
    for (const auto& event : loaded.events) turns.insert(event.turnId);
    size_t exchanges = 0;
    for (size_t i = 0; i < loaded.cards.size(); ++i) exchanges += i == 0 || loaded.cards[i].isUser;
    store::HistoryPayload frame = loaded;
    frame.events.clear();
    frame.cards.clear();
    const size_t bound = store::encode(frame).size() + turns.size() * store::storedTurnLimit +
                         exchanges * store::storedExchangeLimit;
    QARN_FUZZ_REQUIRE(store::encode(loaded).size() <= bound + 16);
    // And the whole within the file's limit, besides its top-level identifiers.
    frame.prunedTurnIds.reset();
    QARN_FUZZ_REQUIRE(store::encode(loaded).size() <= store::encode(frame).size() + store::storedFileLimit);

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
