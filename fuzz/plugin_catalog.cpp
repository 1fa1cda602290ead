// "plugin-catalog.json" as the scan service reads its cache: only JSON errors; a file without
// "schema" is layout 1; what decodes writes back, decodes to the same snapshot and writes the same
// bytes; a service started over the file shows exactly its plug-ins, or none.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "FuzzSupport.h"
#include "platform/Json.h"
#include "plugins/PluginScanService.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view bytes = qarn::fuzz::text(data, size);
    std::optional<qarn::PluginCatalogSnapshot> snapshot;
    try {
        snapshot = qarn::PluginCatalogSnapshot::decode(bytes);
    } catch (const qarn::JsonError&) {}

    if (snapshot) {
        const qarn::Json parsed = qarn::json::parse(bytes);
        if (!parsed.contains("schema") || parsed["schema"].is_null()) QARN_FUZZ_REQUIRE(snapshot->schema == 1);
        const std::string written = snapshot->encode();
        const qarn::PluginCatalogSnapshot again = qarn::PluginCatalogSnapshot::decode(written);
        QARN_FUZZ_REQUIRE(again == *snapshot);
        QARN_FUZZ_REQUIRE(again.encode() == written);
    }

    const fs::path folder = qarn::fuzz::scratch() / "catalog";
    qarn::fuzz::empty(qarn::fuzz::scratch());
    qarn::fuzz::writeFile(folder / "plugin-catalog.json", bytes);
    const qarn::PluginScanService service(
        nullptr, qarn::PluginScanStorage(folder),
        [](const fs::path&, const std::vector<std::string>&, const qarn::CancellationToken&) {
            return qarn::ScannerRunResult{};
        },
        [] { return std::string(); }, {}, []() -> std::optional<fs::path> { return std::nullopt; });
    QARN_FUZZ_REQUIRE(service.plugins.get() == (snapshot ? snapshot->plugins : std::vector<qarn::PluginDescriptor>{}));
    if (snapshot && !snapshot->plugins.empty()) {
        QARN_FUZZ_REQUIRE(service.plugin(snapshot->plugins.front().id).has_value());
        QARN_FUZZ_REQUIRE(service.lastScanDate() == snapshot->scannedAt);
    }
    return 0;
}
