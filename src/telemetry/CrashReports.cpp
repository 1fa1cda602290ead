/*
 * Finds out what is known of the last crash and returns it as Facts for the crash event. collect
 * leads: latestReport picks a file, the ledger tells whether it was already counted,
 * CrashReportIPS::parse reads it, and the crash signal note stands in when there is no report.
 * Damaged input seldom stops the work: a field that is absent, of the wrong type or refused by its
 * check stays empty. The ledger file under the root's Telemetry folder carries the state from one
 * start to the next.
 */
#include "telemetry/CrashReports.h"

#include <sys/stat.h>
#include <sys/utsname.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "platform/CrashSignalNote.h"
#include "platform/Files.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

using JSON = nlohmann::json;
namespace fs = std::filesystem;
using namespace CrashDiagnosticsV11;

constexpr const char* ledgerFileName = "crash-report-ledger.json";
// Crash reports are a few hundred kilobytes; anything much bigger is not read.
constexpr uint64_t maxReportBytes = 32u << 20;
constexpr uint64_t maxLedgerBytes = 1u << 20;

// Accepts null and non-objects so that lookups can be chained without checks in between, as in
// textAt(member(&body, "bundleInfo"), ...). The result points into the given value and lives no
// longer than it does.
const JSON* member(const JSON* object, const char* key) {
    if (!object || !object->is_object()) return nullptr;
    const auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

std::optional<std::string> textAt(const JSON* object, const char* key) {
    const JSON* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<int64_t> integerAt(const JSON* object, const char* key) {
    const JSON* value = member(object, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    // The library holds a non-negative parsed integer as unsigned, so 9223372036854775808 gets
    // this far; converted to int64_t it would turn negative. A float such as 3.0 has already been
    // refused above.
    if (value->is_number_unsigned() && value->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return value->get<int64_t>();
}

std::optional<double> modificationSeconds(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // Near today's times a double resolves well under a microsecond, but not single nanoseconds,
    // so two such times are compared for equality with a tolerance.
    return static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9;
}

}  // namespace

// Cuts at the first line feed only, so the body may span many lines. "{}\r\n{...}" gives the
// header "{}" and the rest as body; text without a line feed, or with either side empty, gives
// nothing.
std::optional<std::pair<std::string, std::string>> CrashReportIPS::splitHeaderAndBody(std::string_view text) {
    const auto lineFeed = text.find('\n');
    if (lineFeed == std::string_view::npos) return std::nullopt;
    std::string_view header = text.substr(0, lineFeed);
    if (!header.empty() && header.back() == '\r') header.remove_suffix(1);
    const std::string_view body = text.substr(lineFeed + 1);
    if (header.empty() || body.empty()) return std::nullopt;
    return std::pair{std::string(header), std::string(body)};
}

std::optional<CrashReportIPS::Parsed> CrashReportIPS::parse(std::string_view text) {
    const auto parts = splitHeaderAndBody(text);
    if (!parts) return std::nullopt;
    // With exceptions switched off, bad JSON comes back as a discarded value instead of a throw.
    // The body is required, while a broken header merely leaves the header pointer null, which
    // textAt takes as "no such field".
    const JSON body = JSON::parse(parts->second, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return std::nullopt;
    const JSON headerValue = JSON::parse(parts->first, nullptr, false);
    const JSON* header = headerValue.is_object() ? &headerValue : nullptr;

    Parsed parsed;
    // The body's build comes first; the header's is used when the body has none or has one that
    // isValidBuild refuses.
    if (auto build = textAt(member(&body, "bundleInfo"), "CFBundleVersion"); build && isValidBuild(*build))
        parsed.build = build;
    else if (auto second = textAt(header, "build_version"); second && isValidBuild(*second)) parsed.build = second;

    if (auto train = textAt(member(&body, "osVersion"), "train")) parsed.osVersion = sanitizeOSVersion(*train);
    if (!parsed.osVersion)
        if (auto version = textAt(header, "os_version")) parsed.osVersion = sanitizeOSVersion(*version);

    // The signal name wins over the exception type. With only a type the kind is still signal, and
    // the type's text goes through sanitizeSignal; with neither, the kind is other.
    if (const JSON* exception = member(&body, "exception"); exception && exception->is_object()) {
        const std::string signal = textAt(exception, "signal").value_or("");
        const std::string type = textAt(exception, "type").value_or("");
        parsed.signal = sanitizeSignal(!signal.empty() ? signal : type);
        parsed.crashKind = signal.empty() && type.empty() ? CrashKind::other : CrashKind::signal;
    } else {
        parsed.crashKind = CrashKind::other;
    }

    const auto launch = textAt(&body, "procLaunch");
    const auto capture = textAt(&body, "captureTime");
    if (launch && capture) parsed.uptimeS = uptimeSeconds(*launch, *capture);

    const JSON* images = member(&body, "usedImages");
    const JSON* threads = member(&body, "threads");
    // A report that names no faulting thread is read as thread 0. An index outside the array, such
    // as 3 with three threads, leaves frames, stack hash and module empty while the other fields
    // are kept.
    const int64_t faulting = integerAt(&body, "faultingThread").value_or(0);
    if (threads && threads->is_array() && faulting >= 0 && static_cast<uint64_t>(faulting) < threads->size()) {
        const JSON* frames = member(&(*threads)[static_cast<std::size_t>(faulting)], "frames");
        if (frames && frames->is_array()) {
            std::vector<std::string> names;
            // Frames skipped below still count towards the 12, so fewer than 12 names may come
            // out.
            for (std::size_t i = 0; i < frames->size() && i < 12; ++i) {
                const JSON& frame = (*frames)[i];
                const auto index = integerAt(&frame, "imageIndex");
                // A frame refers to its image by position in usedImages, so the index is checked
                // against that array before use.
                if (!index || !images || !images->is_array() || *index < 0 ||
                    static_cast<uint64_t>(*index) >= images->size())
                    continue;
                const JSON& image = (*images)[static_cast<std::size_t>(*index)];
                std::string name = textAt(&image, "name").value_or("");
                if (name.empty()) {
                    const auto path = textAt(&image, "path");
                    if (!path) continue;
                    // An image without a name goes by the last part of its path:
                    // "/usr/lib/libfoo.so" becomes "libfoo.so".
                    name = fs::path(*path).filename().string();
                }
                names.push_back(name);
                parsed.frames.push_back({name, textAt(&frame, "symbol")});
            }
            // The hash is limited to 10 frames, while the module is judged from all the names
            // gathered, up to 12.
            parsed.stackHash = stackHash(parsed.frames, 10);
            parsed.module = classifyModule(names);
        }
    }
    return parsed;
}

// Given this result, collect goes straight to the crash signal note.
std::optional<fs::path> CrashReportCollector::defaultReportsDirectory() { return std::nullopt; }

std::optional<fs::path> CrashReportCollector::latestReport(const fs::path& directory,
                                                           std::chrono::system_clock::time_point before) {
    std::error_code error;
    fs::directory_iterator entries(directory, error);
    if (error) return std::nullopt;
    // Both times count from the Unix epoch, so the limit can be compared directly with a file's
    // modification time.
    const double limit = std::chrono::duration<double>(before.time_since_epoch()).count();
    std::optional<fs::path> candidate;
    double best = -std::numeric_limits<double>::infinity();
    for (const auto& entry : entries) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("Qarn-", 0) != 0 || name.size() < 4 || name.compare(name.size() - 4, 4, ".ips") != 0) continue;
        const auto modified = modificationSeconds(entry.path());
        // Both comparisons are strict: a file changed at the very moment of the limit is left out,
        // and of two files with equal times the first one met stays.
        if (!modified || !(*modified < limit) || !(*modified > best)) continue;
        best = *modified;
        candidate = entry.path();
    }
    return candidate;
}

// A missing, unreadable or damaged ledger gives nothing, which collect takes as an empty ledger,
// so the report then counts as new.
std::optional<CrashReportCollector::Ledger> CrashReportCollector::readLedger(const fs::path& root) {
    try {
        const JSON value = JSON::parse(readFile(root / "Telemetry" / ledgerFileName, maxLedgerBytes), nullptr, false);
        if (!value.is_object()) return std::nullopt;
        Ledger ledger;
        ledger.lastReportFileName = textAt(&value, "lastReportFileName");
        if (const JSON* time = member(&value, "lastReportMTime"); time && time->is_number())
            ledger.lastReportMTime = time->get<double>();
        return ledger;
    } catch (...) {
        return std::nullopt;
    }
}

void CrashReportCollector::writeLedger(const fs::path& root, const Ledger& ledger) {
    std::error_code ignored;
    fs::create_directories(root / "Telemetry", ignored);
    JSON value = JSON::object();
    if (ledger.lastReportFileName) value["lastReportFileName"] = *ledger.lastReportFileName;
    // JSON has no infinity or NaN, so such a time is left out rather than written as null.
    if (ledger.lastReportMTime && std::isfinite(*ledger.lastReportMTime))
        value["lastReportMTime"] = *ledger.lastReportMTime;
    try {
        // The replace handler keeps a file name with bytes that are not UTF-8 from making dump
        // throw. A failed write is swallowed, and the same report may then be counted again at the
        // next start.
        AtomicJSONFile::write(value.dump(-1, ' ', false, JSON::error_handler_t::replace),
                              root / "Telemetry" / ledgerFileName);
    } catch (...) {}
}

// Nothing is returned in just one case: the newest report is the one in the ledger. Without a
// report or a note there are still facts, with the kind other.
std::optional<Facts> CrashReportCollector::collect(const std::optional<fs::path>& directory,
                                                   std::chrono::system_clock::time_point processStart,
                                                   const fs::path& ledgerRoot, const std::optional<std::string>& build,
                                                   const std::optional<std::string>& osVersion,
                                                   std::optional<LastAction> lastAction) {
    const auto report = directory ? latestReport(*directory, processStart) : std::nullopt;
    if (!report) {
        const auto note = CrashSignalNote::readAndConsume(ledgerRoot, processStart);
        Facts facts;
        // The note names the build that crashed; the running one may be newer.
        facts.build = note && note->build ? note->build : build;
        facts.crashKind = note ? CrashKind::signal : CrashKind::other;
        if (note) facts.signal = note->signal;
        facts.osVersion = osVersion;
        facts.lastAction = lastAction;
        return facts;
    }
    const double modified = modificationSeconds(*report).value_or(0);
    const std::string name = report->filename().string();
    const auto ledger = readLedger(ledgerRoot).value_or(Ledger{});
    // Less than a second apart counts as the same file: 1000.25 in the ledger matches 1000.9 on
    // disk, but 1001.5 makes the report new even under the same name.
    if (ledger.lastReportFileName == name && std::abs(ledger.lastReportMTime.value_or(0) - modified) < 1)
        return std::nullopt;
    CrashSignalNote::readAndConsume(ledgerRoot, processStart);  // the report decides
    std::optional<CrashReportIPS::Parsed> parsed;
    try {
        const std::string text = readFile(*report, maxReportBytes);
        if (unicode::isValidUTF8(text)) parsed = CrashReportIPS::parse(text);
    } catch (...) {}
    // Entered whether or not parsing worked, so a report that cannot be read is counted once and
    // not tried again at each start.
    writeLedger(ledgerRoot, Ledger{name, modified});
    Facts facts;
    facts.lastAction = lastAction;
    if (!parsed) {
        facts.build = build;
        facts.crashKind = CrashKind::other;
        facts.osVersion = osVersion;
        return facts;
    }
    // The report's own build and system version come first, since the app or the system may have
    // been updated after the crash; the running ones fill the gaps.
    facts.build = parsed->build ? parsed->build : build;
    facts.crashKind = parsed->crashKind.value_or(CrashKind::other);
    facts.signal = parsed->signal;
    facts.stackHash = parsed->stackHash;
    facts.module = parsed->module;
    facts.uptimeS = parsed->uptimeS;
    facts.osVersion = parsed->osVersion ? parsed->osVersion : osVersion;
    return facts;
}

std::optional<std::string> CrashReportCollector::systemVersion() {
    std::string pretty;
    try {
        const std::string release = readFile("/etc/os-release", 64 * 1024);
        std::string_view rest(release);
        while (!rest.empty()) {
            const auto end = rest.find('\n');
            std::string_view line = rest.substr(0, end);
            // The last line may lack a line feed. Adding 1 to npos would give 0, nothing would be
            // removed and the loop would not end.
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            line.remove_prefix(12);
            // The length check keeps a lone quote from being taken as both ends of a quoted text.
            if (line.size() >= 2 && (line.front() == '"' || line.front() == '\'') && line.back() == line.front())
                line = line.substr(1, line.size() - 2);
            // There is no break, so with several such lines the last one wins.
            pretty = std::string(line);
        }
    } catch (...) {}
    struct utsname names {};
    const std::string kernel = ::uname(&names) == 0 ? std::string(names.release) : std::string();
    return systemVersionText(pretty, kernel);
}

std::optional<std::string> CrashReportCollector::systemVersionText(std::string_view prettyName,
                                                                   std::string_view kernelRelease) {
    constexpr std::size_t limit = 32;
    const std::string joined = std::string(prettyName) + " " + std::string(kernelRelease);
    std::string text;
    std::string_view rest = joined;
    while (!rest.empty()) {
        const auto end = rest.find(' ');
        const auto word = sanitizeOSVersion(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (!word) continue;
        // Cleaned words hold only ASCII, so bytes count characters; one word alone is already cut
        // to the limit.
        if (text.size() + (text.empty() ? 0 : 1) + word->size() > limit) break;
        if (!text.empty()) text += ' ';
        text += *word;
    }
    if (text.empty()) return std::nullopt;
    return text;
}

}  // namespace qarn
