// "plugin-scan-settings.json" as the scan service reads it: only JSON errors; what decodes writes
// back, decodes the same and writes the same bytes; a folder is refused exactly when it holds ":".
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "platform/Json.h"
#include "plugins/PluginScanSettings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    const std::string_view bytes = qarn::fuzz::text(data, size);
    std::optional<qarn::PluginScanSettings> settings;
    try {
        settings = qarn::PluginScanSettings::decode(bytes);
    } catch (const qarn::JsonError&) {
        return 0;
    }
    const std::string written = settings->encode();
    const qarn::PluginScanSettings again = qarn::PluginScanSettings::decode(written);
    QARN_FUZZ_REQUIRE(again == *settings);
    QARN_FUZZ_REQUIRE(again.encode() == written);
    const std::vector<std::string> normalized = qarn::PluginScanSettings::normalizedRoots(again.customVST3Roots);
    QARN_FUZZ_REQUIRE(normalized.size() <= again.customVST3Roots.size());
    for (const std::string& root : normalized) {
        QARN_FUZZ_REQUIRE(!root.empty());
        QARN_FUZZ_REQUIRE(qarn::PluginScanSettings::refusal(root).has_value() == (root.find(':') != std::string::npos));
    }
    return 0;
}
