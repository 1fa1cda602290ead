#pragma once
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "telemetry/CrashFacts.h"

namespace qarn {

// Reads one JSON crash report (".ips": a header object on the first line, the body object after it).
namespace CrashReportIPS {
struct Parsed {
    std::optional<std::string> build;
    std::optional<CrashDiagnosticsV11::CrashKind> crashKind;
    std::optional<std::string> signal;
    std::optional<std::string> stackHash;
    std::optional<CrashDiagnosticsV11::Module> module;
    std::optional<std::string> osVersion;
    std::optional<int64_t> uptimeS;
    std::vector<CrashDiagnosticsV11::Frame> frames;  // not compared
    bool operator==(const Parsed& other) const {
        return build == other.build && crashKind == other.crashKind && signal == other.signal &&
               stackHash == other.stackHash && module == other.module && osVersion == other.osVersion &&
               uptimeS == other.uptimeS;
    }
};
std::optional<std::pair<std::string, std::string>> splitHeaderAndBody(std::string_view text);
std::optional<Parsed> parse(std::string_view text);
}  // namespace CrashReportIPS

// Facts about the previous run's crash: from the newest system crash report before this process
// started (entered in a ledger so it counts once), else from the crash signal note.
namespace CrashReportCollector {
struct Ledger {
    std::optional<std::string> lastReportFileName;
    std::optional<double> lastReportMTime;
};

// This platform writes no crash reports of the kind read here: none.
std::optional<std::filesystem::path> defaultReportsDirectory();
std::optional<std::filesystem::path> latestReport(const std::filesystem::path& directory,
                                                  std::chrono::system_clock::time_point before);
std::optional<Ledger> readLedger(const std::filesystem::path& root);
void writeLedger(const std::filesystem::path& root, const Ledger& ledger);
std::optional<CrashDiagnosticsV11::Facts> collect(const std::optional<std::filesystem::path>& directory,
                                                  std::chrono::system_clock::time_point processStart,
                                                  const std::filesystem::path& ledgerRoot,
                                                  const std::optional<std::string>& build,
                                                  const std::optional<std::string>& osVersion,
                                                  std::optional<CrashDiagnosticsV11::LastAction> lastAction);
// PRETTY_NAME of /etc/os-release and the kernel release (never the host name).
std::optional<std::string> systemVersion();
// The cleaned system name and kernel release, as many whole words as fit the 32 characters of the
// crash facts (only a first word longer than that is cut).
std::optional<std::string> systemVersionText(std::string_view prettyName, std::string_view kernelRelease);
}  // namespace CrashReportCollector

}  // namespace qarn
