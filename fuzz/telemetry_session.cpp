// The telemetry store reading the session record ("session.json") from arbitrary bytes: a record
// comes back only with a boolean "clean"; one that does writes back and reads the same, and the
// crash facts take its last action only when it names a known one.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/Files.h"
#include "telemetry/CrashFacts.h"
#include "telemetry/TelemetryStore.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const auto root = qarn::fuzz::scratch();
    qarn::TelemetryStore store(root);
    std::filesystem::create_directories(store.folder());
    qarn::writeFileAtomically(store.folder() / "session.json", qarn::fuzz::text(data, size));
    const auto record = store.readSession();
    if (!record) return 0;
    if (record->lastAction) {
        if (const auto action = qarn::CrashDiagnosticsV11::lastAction(*record->lastAction))
            QARN_FUZZ_REQUIRE(qarn::CrashDiagnosticsV11::rawValue(*action) == *record->lastAction);
    }
    store.writeSession(*record);
    QARN_FUZZ_REQUIRE(store.readSession() == record);
    return 0;
}
