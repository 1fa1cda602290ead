/*
 * Appends one JSON line per recorded request to a file and adds those lines up again into totals,
 * per model and per day. record builds the entry on the caller's thread and posts it to one serial
 * queue, where append encodes and writes it. summary reads the file directly, without the queue,
 * so entries still waiting there are not counted. The on/off switch and the shared ledger are
 * process-wide and guarded by a mutex of their own. record does not look at the switch; that is
 * left to its caller.
 */
#include "ai/transport/CacheUsageLedger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "foundation/AppPaths.h"
#include "foundation/Logger.h"
#include "platform/Environment.h"
#include "platform/Json.h"
#include "platform/SerialQueue.h"
#include "platform/URLParts.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// Guards enabledValue and sharedLedger. Both hand out references to bare statics, so a caller must
// hold this lock for as long as it uses them.
std::mutex& sharedLock() {
    static std::mutex m;
    return m;
}
// No value means the environment has not been read yet, which is different from a stored false.
std::optional<bool>& enabledValue() {
    static std::optional<bool> value;
    return value;
}
std::shared_ptr<CacheUsageLedger>& sharedLedger() {
    static std::shared_ptr<CacheUsageLedger> ledger;
    return ledger;
}

// One queue serves all ledgers, so lines reach the disk in the order they were posted, even when
// two ledgers share a file.
SerialQueue& ioQueue() {
    static SerialQueue queue("Qarn.CacheUsageLedger.IO");
    return queue;
}

// The time is UTC, and its first ten characters are the date that summary uses as the day key, so
// a day in the summary runs from midnight to midnight UTC.
std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

}  // namespace

bool CacheUsageLedger::enabled() {
    std::lock_guard guard(sharedLock());
    auto& value = enabledValue();
    // The comparison is between optionals: an unset variable has no value, differs from "0" and so
    // counts as on.
    if (!value) value = environment::get("QARN_CACHE_LEDGER") != std::optional<std::string>("0");
    return *value;
}

std::shared_ptr<CacheUsageLedger> CacheUsageLedger::shared() {
    std::lock_guard guard(sharedLock());
    auto& ledger = sharedLedger();
    // The constructor is private, so std::make_shared could not call it. The object must still be
    // owned by a shared_ptr, because record relies on weak_from_this.
    if (!ledger) ledger = std::shared_ptr<CacheUsageLedger>(new CacheUsageLedger(defaultFileURL()));
    return ledger;
}

std::filesystem::path CacheUsageLedger::defaultFileURL() { return AppPaths::appSupportRoot() / "cache_usage.jsonl"; }

// Draining comes first because queued appends hold only a weak reference: releasing the shared
// ledger earlier could lose its last lines.
void CacheUsageLedger::resetForTesting() {
    drainForTesting();
    std::lock_guard guard(sharedLock());
    enabledValue().reset();
    sharedLedger().reset();
}

void CacheUsageLedger::drainForTesting() {
    // The queue is serial, so an empty job that is waited for ends only after everything posted
    // before it.
    ioQueue().invoke([] {});
}

// The caller must keep the returned pointer until its lines are written, since a queued append
// does not keep the ledger alive.
std::shared_ptr<CacheUsageLedger> CacheUsageLedger::make(std::optional<std::filesystem::path> fileURL) {
    return std::shared_ptr<CacheUsageLedger>(new CacheUsageLedger(fileURL ? *fileURL : defaultFileURL()));
}

void CacheUsageLedger::record(const std::string& model, const std::string& endpoint, int64_t prompt,
                              std::optional<int64_t> hit, std::optional<int64_t> miss, int64_t completion,
                              const std::optional<std::string>& prefixHash, const std::optional<std::string>& sysHash,
                              const std::optional<std::string>& toolsHash) {
    Entry entry;
    entry.ts = utcNow();
    entry.model = model;
    // A key in the user part or the query of an address must not be kept for ever.
    entry.endpoint = URLParts::withoutCredentialsAndQuery(endpoint).value_or(endpoint);
    // When the address does not parse, the value kept above may be the raw text, so it is cut at
    // the first "?" or "#": in this branch "abc?x=1" becomes "abc".
    if (!URLParts::parse(endpoint)) {
        const auto cut = entry.endpoint.find_first_of("?#");
        if (cut != std::string::npos) entry.endpoint.resize(cut);
    }
    entry.prompt = prompt;
    // A count the provider did not report is stored as 0, so the file cannot tell "not reported"
    // from "none".
    entry.hit = hit.value_or(0);
    entry.miss = miss.value_or(0);
    entry.completion = completion;
    entry.prefixHash = prefixHash;
    entry.sysHash = sysHash;
    entry.toolsHash = toolsHash;
    // summary counts prefix hashes only from lines stamped 1. Raising this number without changing
    // summary would drop new lines from the distinct counts.
    entry.hashVersion = 1;
    std::weak_ptr<CacheUsageLedger> weak = weak_from_this();
    ioQueue().post([weak, entry = std::move(entry)] {
        if (auto self = weak.lock()) self->append(entry);
    });
}

// Absent optionals are left out rather than written as null, and decode accepts lines without
// them.
std::string CacheUsageLedger::encode(const Entry& entry) {
    Json object = Json{
        {"ts", entry.ts},   {"model", entry.model}, {"endpoint", entry.endpoint},    {"prompt", entry.prompt},
        {"hit", entry.hit}, {"miss", entry.miss},   {"completion", entry.completion}};
    if (entry.prefixHash) object["prefixHash"] = *entry.prefixHash;
    if (entry.sysHash) object["sysHash"] = *entry.sysHash;
    if (entry.toolsHash) object["toolsHash"] = *entry.toolsHash;
    if (entry.hashVersion) object["hashVersion"] = *entry.hashVersion;
    return json::write(object);
}

// Any exception while parsing or reading a field rejects the whole line, so a caller never sees a
// half-filled entry. summary skips such a line and goes on.
std::optional<CacheUsageLedger::Entry> CacheUsageLedger::decode(const std::string& line) {
    try {
        const Json value = json::parse(line);
        JsonReader r(value);
        Entry e;
        e.ts = r.require<std::string>("ts");
        e.model = r.require<std::string>("model");
        e.endpoint = r.require<std::string>("endpoint");
        e.prompt = r.require<int64_t>("prompt");
        e.hit = r.require<int64_t>("hit");
        e.miss = r.require<int64_t>("miss");
        e.completion = r.require<int64_t>("completion");
        e.prefixHash = r.optional<std::string>("prefixHash");
        e.sysHash = r.optional<std::string>("sysHash");
        e.toolsHash = r.optional<std::string>("toolsHash");
        e.hashVersion = r.optional<int64_t>("hashVersion");
        return e;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void CacheUsageLedger::append(const Entry& entry) {
    std::string line;
    // Encoding happens before the file is touched, so an entry that cannot be encoded leaves no
    // trace in it.
    try {
        line = encode(entry);
    } catch (const std::exception&) {
        return;
    }
    line += '\n';
    std::lock_guard guard(lock_);
    std::error_code ec;
    std::filesystem::create_directories(fileURL_.parent_path(), ec);
    // The error code is tested instead of the return value, because create_directories also
    // returns false when the folder already exists.
    if (ec) {
        Logger::warn("[CacheLedger] 写入失败：" + ec.message());
        return;
    }
    // Conversation metadata: readable by the owner only.
    const int fd = ::open(fileURL_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes the open fail if the file name itself is a symbolic link. The 0600 mode
    // takes effect only when this call creates the file. A failed entry is logged and dropped, not
    // retried.
    if (fd < 0) {
        Logger::warn("[CacheLedger] 写入失败：" + std::string(std::strerror(errno)));
        return;
    }
    const char* p = line.data();
    std::size_t left = line.size();
    // write may take fewer bytes than offered: if 120 of 200 are accepted, the next round offers
    // the remaining 80. An interrupted call has written nothing and is repeated unchanged.
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            Logger::warn("[CacheLedger] 写入失败：" + std::string(std::strerror(errno)));
            break;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    ::close(fd);
}

// Only hits and misses enter the rate, not the prompt count: 30 hits and 10 misses give 0.75.
// Without either the result is 0, which avoids dividing by zero.
double CacheUsageLedger::Summary::hitRate() const {
    const int64_t total = hit + miss;
    return total > 0 ? static_cast<double>(hit) / static_cast<double>(total) : 0.0;
}

CacheUsageLedger::Summary CacheUsageLedger::summary() const {
    Summary out;
    std::ifstream in(fileURL_, std::ios::binary);
    // A file that does not exist yet gives the all-zero summary, not an error.
    if (!in) return out;
    std::stringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    // The text is checked as a whole, so one invalid sequence anywhere gives the empty summary.
    if (!unicode::isValidUTF8(text)) return out;
    // A hash seen on two days counts once here and once in each day, so the overall number can be
    // smaller than the sum of the days.
    std::set<std::string> all;
    std::map<std::string, std::set<std::string>> perDay;
    std::size_t start = 0;
    // A last line without a newline is read too: in "a\nb" the second round finds no newline,
    // takes "b" up to the end, and start becomes 4, past the size of 3. After a final newline the
    // extra round yields an empty line, which is skipped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const auto entry = decode(line);
        if (!entry) continue;
        const std::string day = entry->ts.substr(0, 10);
        out.requests += 1;
        out.hit += entry->hit;
        out.miss += entry->miss;
        out.completion += entry->completion;
        // An absent version does not equal 1, so such lines add to the totals but not to the hash
        // counts.
        if (entry->hashVersion == 1 && entry->prefixHash) {
            all.insert(*entry->prefixHash);
            perDay[day].insert(*entry->prefixHash);
        }
        auto& m = out.byModel[entry->model];
        m.requests += 1;
        m.hit += entry->hit;
        m.miss += entry->miss;
        m.completion += entry->completion;
        auto& d = out.byDay[day];
        d.requests += 1;
        d.hit += entry->hit;
        d.miss += entry->miss;
        d.completion += entry->completion;
    }
    // A day whose lines carried no countable hash has no entry in perDay and gets 0.
    for (auto& [day, stats] : out.byDay) {
        const auto found = perDay.find(day);
        stats.distinctPrefixHashes = found == perDay.end() ? 0 : static_cast<int64_t>(found->second.size());
    }
    out.distinctPrefixHashes = static_cast<int64_t>(all.size());
    return out;
}

}  // namespace qarn
