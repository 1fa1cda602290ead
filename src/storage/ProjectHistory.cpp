/*
 * Keeps dated copies of the project's document in its "history" folder, lists them, thins them out
 * and puts one back. Nothing is held in memory: each operation lists or reads the folder afresh,
 * and an archive's date exists only in its file name, so name order serves as age. Archiving
 * checks the interval, then the content, then writes and prunes. Restoring archives the present
 * document before replacing it.
 */
#include "storage/ProjectHistory.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <system_error>

#include "foundation/Logger.h"
#include "platform/Files.h"
#include "storage/ProjectDocument.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// archiveName spells the same prefix and suffix out in its format string, so the three must change
// together.
constexpr std::string_view prefix = "arrangement-";
constexpr std::string_view suffix = ".json";

bool isArchiveName(std::string_view name) {
    // The length test keeps prefix and suffix from overlapping. The stamp between them is not
    // checked here, so "arrangement-x.json" also counts as an archive and can be listed and
    // pruned.
    return name.size() >= prefix.size() + suffix.size() && name.substr(0, prefix.size()) == prefix &&
           name.substr(name.size() - suffix.size()) == suffix;
}

// Archive names in ascending order, which is the order of their stamps.
std::vector<std::string> archiveNames(const fs::path& root) {
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(ProjectHistory::historyDirectory(root), ec);
    // A folder that is missing or cannot be opened reads as having no archives.
    if (ec) return names;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (isArchiveName(name)) names.push_back(std::move(name));
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string readDocument(const fs::path& path) { return readFile(path, ProjectDocument::maxDocumentBytes); }

// Writes `bytes` as a new archive named from `now`. Two archives within one millisecond get the
// next free millisecond rather than replacing each other.
void writeArchive(const fs::path& root, std::string_view bytes, Date now) {
    const fs::path folder = ProjectHistory::historyDirectory(root);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) throw FileError(folder, "Could not create the folder", ec.value());
    fs::path target;
    // The bound ends the search: the last candidate is taken even when its name is in use.
    for (int bump = 0;; ++bump) {
        target = folder / ProjectHistory::archiveName(now.addingTimeInterval(bump * 0.001));
        if (!fs::exists(target, ec) || bump == 999) break;
    }
    writeFileAtomically(target, bytes);
}

// Gives -1 at the first character that is not a digit, so signs and spaces are refused. The caller
// must make sure that `at + count` lies within the text.
int digits(std::string_view text, size_t at, size_t count) {
    int value = 0;
    for (size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return -1;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

}  // namespace

fs::path ProjectHistory::historyDirectory(const fs::path& projectRoot) { return projectRoot / "history"; }

std::string ProjectHistory::archiveName(Date date) {
    double unixSeconds = date.timeIntervalSince1970();
    // NaN would pass through the clamp below and make the cast to an integer undefined.
    if (!std::isfinite(unixSeconds)) unixSeconds = Date::unixEpochOffset;
    const double wholeMillis = std::floor(unixSeconds * 1000.0);
    const auto millis = static_cast<long long>(std::clamp(wholeMillis, -6.0e16, 2.5e17));
    long long seconds = millis / 1000;
    long long fraction = millis % 1000;
    // Division truncates towards zero, so times before 1970 need a borrow: -1500 ms gives -1 s and
    // -500 ms, which becomes -2 s and 500 ms.
    if (fraction < 0) {
        fraction += 1000;
        seconds -= 1;
    }
    const auto t = static_cast<time_t>(seconds);
    std::tm local{};
    localtime_r(&t, &local);
    char text[64];
    // Zero-padded fields from year down to millisecond make plain text order follow the stamps.
    // The time is local, as parseArchiveName expects.
    std::snprintf(text, sizeof text, "arrangement-%04d-%02d-%02dT%02d-%02d-%02d.%03lld.json", local.tm_year + 1900,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, fraction);
    return text;
}

std::optional<Date> ProjectHistory::parseArchiveName(std::string_view name) {
    if (!isArchiveName(name)) return std::nullopt;
    // "arrangement-2024-03-05T14-07-09.250.json" leaves "2024-03-05T14-07-09.250", 23 characters.
    // The length is checked before any fixed position is read.
    const std::string_view stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // yyyy-MM-ddTHH-mm-ss.SSS
    if (stamp.size() != 23 || stamp[4] != '-' || stamp[7] != '-' || stamp[10] != 'T' || stamp[13] != '-' ||
        stamp[16] != '-' || stamp[19] != '.')
        return std::nullopt;
    const int year = digits(stamp, 0, 4), month = digits(stamp, 5, 2), day = digits(stamp, 8, 2);
    const int hour = digits(stamp, 11, 2), minute = digits(stamp, 14, 2), second = digits(stamp, 17, 2);
    const int millis = digits(stamp, 20, 3);
    if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 || minute < 0 ||
        minute > 59 || second < 0 || second > 59 || millis < 0)
        return std::nullopt;
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime work out whether daylight time applied on that date; zero would declare it
    // standard time.
    local.tm_isdst = -1;
    const time_t t = std::mktime(&local);
    // mktime normalises impossible dates (31 February); such a name does not parse.
    if (local.tm_mday != day || local.tm_mon != month - 1 || local.tm_year != year - 1900) return std::nullopt;
    return Date::fromUnix(static_cast<double>(t) + millis / 1000.0);
}

std::vector<ProjectHistory::HistoryArchiveEntry> ProjectHistory::listHistoryArchives(const fs::path& projectRoot) {
    std::vector<HistoryArchiveEntry> out;
    const std::vector<std::string> names = archiveNames(projectRoot);
    // Newest first. A name whose stamp does not parse is still listed, without a date.
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        out.push_back({historyDirectory(projectRoot) / *it, parseArchiveName(*it)});
    return out;
}

// True only when an archive was written. False covers a missing document, one archived too
// recently, unchanged content and a failure, which is logged so that the caller can carry on.
bool ProjectHistory::archiveCurrentIfNeeded(const fs::path& projectRoot, double minInterval, int keep) {
    const fs::path document = ProjectDocument::arrangementFileURL(projectRoot);
    std::error_code ec;
    if (!fs::exists(document, ec)) return false;
    const Date now = Date::now();
    try {
        const std::vector<std::string> names = archiveNames(projectRoot);
        if (!names.empty()) {
            // A stamp further ahead than the interval comes from a clock that was set back; it must
            // not hold archiving off until that time comes. The newest believable stamp of the
            // others takes its place, so the throttle keeps working meanwhile.
            auto believable = [&](const std::optional<Date>& date) {
                // Past stamps give a negative difference. With an interval of 300 s, a stamp 200 s
                // ahead is believed and one 400 s ahead is not.
                return date && date->timeIntervalSince(now) <= minInterval;
            };
            std::optional<Date> newest = parseArchiveName(names.back());
            if (newest && !believable(newest)) {
                newest.reset();
                // Starts at the second newest, the newest being rejected already. If none is
                // believable, `newest` stays empty and the interval does not apply.
                for (auto it = names.rbegin() + 1; it != names.rend(); ++it) {
                    std::optional<Date> date = parseArchiveName(*it);
                    if (believable(date)) {
                        newest = date;
                        break;
                    }
                }
            }
            if (newest && now.timeIntervalSince(*newest) < minInterval) return false;
            std::string current = readDocument(document);
            std::string previous;
            try {
                previous = readDocument(historyDirectory(projectRoot) / names.back());
            } catch (const FileError&) {
                // An unreadable archive differs from anything.
            }
            // Equal bytes add nothing to the history, so saving an unchanged document does not
            // push older archives out.
            if (current == previous) return false;
            writeArchive(projectRoot, current, now);
        } else {
            writeArchive(projectRoot, readDocument(document), now);
        }
    } catch (const std::exception& e) {
        Logger::warn(std::string("[ProjectDocument] 存照归档失败（不阻断保存）: ") + e.what());
        return false;
    }
    // Runs after the write, so the new archive counts towards `keep`.
    pruneHistory(projectRoot, keep);
    return true;
}

void ProjectHistory::pruneHistory(const fs::path& projectRoot, int keep) {
    const std::vector<std::string> names = archiveNames(projectRoot);
    // A negative `keep` counts as zero; cast directly, it would become a huge number and keep
    // everything.
    const size_t kept = static_cast<size_t>(std::max(keep, 0));
    if (names.size() <= kept) return;
    std::error_code ec;
    // The names ascend, so the oldest go first: 12 archives with 10 kept removes indexes 0 and 1.
    // A failed removal is ignored and the file stays for a later prune.
    for (size_t i = 0; i < names.size() - kept; ++i) fs::remove(historyDirectory(projectRoot) / names[i], ec);
}

void ProjectHistory::restore(const fs::path& archiveURL, const fs::path& projectRoot) {
    std::error_code ec;
    // A missing archive is a silent no-op, not an error.
    if (!fs::exists(archiveURL, ec)) return;
    const fs::path document = ProjectDocument::arrangementFileURL(projectRoot);
    // Read first: a restore that cannot read its archive must not leave a safety copy behind as
    // if something had changed.
    const std::string bytes = readDocument(archiveURL);
    // This copy ignores the interval and prunes nothing. If it throws, the document has not been
    // touched yet.
    if (fs::exists(document, ec)) writeArchive(projectRoot, readDocument(document), Date::now());
    // One rename over the document: there is no moment without "arrangement.json".
    writeFileAtomically(document, bytes);
}

}  // namespace qarn
