// A crash report (".ips") from arbitrary bytes: parsed directly, and collected from a scratch
// folder with a ledger. Never throws; every fact passes its own check; a report is counted once;
// nothing is written outside the scratch folder's telemetry folder.
#include <cstdint>
#include <filesystem>

#include "FuzzSupport.h"
#include "telemetry/CrashReports.h"
#include "telemetry/TelemetryRules.h"

// Checks the crash report reader twice on one input. The bytes first go straight to the parser,
// whose optional fields are checked only where present. The same bytes are then saved as a report
// and collected twice with equal arguments, so the second result depends on what the first call
// left on disk. A last walk over the scratch folder checks the name of each entry found.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace qarn::CrashDiagnosticsV11;
    qarn::fuzz::prepare();
    const auto text = qarn::fuzz::text(data, size);
    if (const auto parsed = qarn::CrashReportIPS::parse(text)) {
        if (parsed->build) QARN_FUZZ_REQUIRE(isValidBuild(*parsed->build));
        // The sanitizer must return a kept value unchanged, so cleaning it again alters nothing.
        if (parsed->signal) QARN_FUZZ_REQUIRE(sanitizeSignal(*parsed->signal) == parsed->signal);
        if (parsed->stackHash) QARN_FUZZ_REQUIRE(isValidStackHash(*parsed->stackHash));
        if (parsed->osVersion) QARN_FUZZ_REQUIRE(sanitizeOSVersion(*parsed->osVersion) == parsed->osVersion);
        if (parsed->uptimeS) QARN_FUZZ_REQUIRE(*parsed->uptimeS >= 0 && *parsed->uptimeS <= maxUptimeSeconds);
        QARN_FUZZ_REQUIRE(parsed->frames.size() <= 12);
        // On bools, <= means "implies": a hash with no frames gives 1 <= 0 and fails, while frames
        // without a hash pass.
        QARN_FUZZ_REQUIRE(parsed->stackHash.has_value() <= !parsed->frames.empty());
    }

    const std::filesystem::path& scratch = qarn::fuzz::scratch();
    // A ledger left by the previous input could make this report look already counted.
    qarn::fuzz::empty(scratch);
    std::filesystem::create_directories(scratch / "reports");
    qarn::fuzz::writeFile(scratch / "reports" / "Qarn-fuzz.ips", text);
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    const auto facts = qarn::CrashReportCollector::collect(scratch / "reports", later, scratch, "1", "Linux", {});
    // Required even when the parse above gave nothing: unreadable bytes still yield facts.
    QARN_FUZZ_REQUIRE(facts.has_value());
    for (const auto& [key, value] : facts->props()) QARN_FUZZ_REQUIRE(qarn::TelemetryRules::isAllowedPropKey(key));
    QARN_FUZZ_REQUIRE(!qarn::CrashReportCollector::collect(scratch / "reports", later, scratch, "1", "Linux", {}));
    for (const auto& entry : std::filesystem::recursive_directory_iterator(scratch)) {
        const auto name = entry.path().filename().string();
        QARN_FUZZ_REQUIRE(name == "reports" || name == "Qarn-fuzz.ips" || name == "Telemetry" ||
                          name == "crash-report-ledger.json");
    }
    return 0;
}
