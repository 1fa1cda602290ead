// "ai_memory.json" as the memory store reads it: loading never throws; what loads writes back and
// loads again equal (apart from the save time); a file that would not load is kept aside whole
// before a save replaces it.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "ai/chat/AIMemoryStore.h"
#include "platform/Files.h"
#include "platform/Json.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const fs::path scratch = qarn::fuzz::scratch();
    qarn::fuzz::empty(scratch);
    const std::string bytes(qarn::fuzz::text(data, size));
    const fs::path file = qarn::AIMemoryStore::memoryFileURL(scratch);
    qarn::fuzz::writeFile(file, bytes);

    bool usable = false;
    try {
        usable = qarn::AIMemoryStore::decode(bytes).schemaVersion <= qarn::AIMemoryStore::currentSchemaVersion;
    } catch (const qarn::JsonError&) {}
    const qarn::MemoryPayload loaded = qarn::AIMemoryStore::load(scratch);
    if (!usable) QARN_FUZZ_REQUIRE(loaded == qarn::AIMemoryStore::emptyPayload());

    qarn::AIMemoryStore::save(loaded, scratch);
    qarn::MemoryPayload again = qarn::AIMemoryStore::load(scratch);
    QARN_FUZZ_REQUIRE(again.lastSessionAt.has_value());
    again.lastSessionAt = loaded.lastSessionAt;
    QARN_FUZZ_REQUIRE(again == loaded);

    size_t copies = 0;
    for (const auto& entry : fs::directory_iterator(scratch)) {
        if (!entry.path().filename().string().starts_with(qarn::AIMemoryStore::corruptCopyPrefix)) continue;
        ++copies;
        QARN_FUZZ_REQUIRE(qarn::readFile(entry.path()) == bytes);
    }
    QARN_FUZZ_REQUIRE(copies == (usable ? 0u : 1u));
    return 0;
}
