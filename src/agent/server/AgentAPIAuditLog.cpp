/*
 * Keeps a bounded, newest-first list of audit entries in memory and mirrors it to a JSON file.
 * append and clear change the list and call scheduleWrite, which writes at once when a second has
 * passed since the last write and otherwise arms one delayed write on the main loop. writeNow
 * copies the list and leaves encoding and file work to the serial queue, so queued work never
 * touches entries_.
 */
#include "agent/server/AgentAPIAuditLog.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "platform/MonotonicClock.h"
#include "platform/SerialQueue.h"

namespace qarn {

namespace {

// 200 entries take a few tens of kilobytes; anything far larger is not ours.
constexpr uint64_t agentAuditMaxFileBytes = uint64_t{16} << 20;

// encode writes only the members named here, so a new entry field has to be added to this list to
// reach the file.
constexpr const char* agentAuditKeyOrder[] = {"id",     "at",      "clientID",  "clientName", "method",
                                              "object", "outcome", "errorCode", "detail",     "durationMilliseconds"};

}  // namespace

// A capacity below 1 becomes 1. The last write time starts at minus infinity, so the first change
// is written without delay.
AgentAPIAuditLog::AgentAPIAuditLog(std::filesystem::path fileURL, int capacity,
                                   std::function<double()> monotonicSeconds)
    : fileURL_(std::move(fileURL)), capacity_(std::max(capacity, 1)),
      monotonicSeconds_(monotonicSeconds ? std::move(monotonicSeconds) : [] { return MonotonicClock::seconds(); }),
      lastPersistAt_(-std::numeric_limits<double>::infinity()),
      writeQueue_(std::make_unique<SerialQueue>("qarn.agent.audit")), self_(std::make_shared<AgentAPIAuditLog*>(this)) {
    try {
        const std::string text = readFile(fileURL_, agentAuditMaxFileBytes);
        const Json json = json::parse(text);
        if (!json.is_array()) return;
        // Gathered apart from entries_: if one element throws, the whole file is given up rather
        // than half loaded.
        std::vector<AgentAuditEntry> loaded;
        loaded.reserve(json.size());
        for (std::size_t i = 0; i < json.size(); ++i)
            loaded.push_back(AgentAuditEntry::fromJson(json[i], AgentDateForm::iso8601, "[" + std::to_string(i) + "]"));
        // The cut below drops from the end, so the newest must come first whatever order the file
        // had.
        std::stable_sort(loaded.begin(), loaded.end(),
                         [](const AgentAuditEntry& a, const AgentAuditEntry& b) { return a.at > b.at; });
        if (loaded.size() > static_cast<std::size_t>(capacity_)) loaded.resize(static_cast<std::size_t>(capacity_));
        entries_.assign(std::make_move_iterator(loaded.begin()), std::make_move_iterator(loaded.end()));
    } catch (const std::exception&) {
        entries_.clear();  // missing or damaged: start empty; the next write replaces the file
    }
}

AgentAPIAuditLog::~AgentAPIAuditLog() { writeQueue_.reset(); }

// A negative limit counts as 0: with 3 entries, -1 gives none and 10 gives all 3.
std::vector<AgentAuditEntry> AgentAPIAuditLog::recent(int limit) const {
    const std::size_t count = std::min(static_cast<std::size_t>(std::max(limit, 0)), entries_.size());
    return {entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count)};
}

void AgentAPIAuditLog::append(AgentAuditEntry entry) {
    entries_.push_front(std::move(entry));
    if (entries_.size() > static_cast<std::size_t>(capacity_)) entries_.resize(static_cast<std::size_t>(capacity_));
    scheduleWrite();
}

void AgentAPIAuditLog::clear() {
    entries_.clear();
    scheduleWrite();
}

// After a write at 10.0, a change at 10.4 arms a write for about 11.4; one at 10.9 finds it armed
// and adds nothing, as the delayed write takes the list as it is when it fires.
void AgentAPIAuditLog::scheduleWrite() {
    if (monotonicSeconds_() - lastPersistAt_ >= 1.0) {
        writeNow();
        return;
    }
    if (persistScheduled_) return;
    persistScheduled_ = true;
    std::weak_ptr<AgentAPIAuditLog*> weak = self_;
    MainLoop::shared().postAfter(1.0, [weak] {
        auto self = weak.lock();
        if (!self) return;
        (*self)->persistScheduled_ = false;
        (*self)->writeNow();
    });
}

std::string AgentAPIAuditLog::encode(const std::vector<AgentAuditEntry>& entries) {
    std::string out = "[";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        // Members in field order; the document is not key-sorted.
        const Json members = entries[i].toJson(AgentDateForm::iso8601);
        out += '{';
        bool first = true;
        for (const char* key : agentAuditKeyOrder) {
            auto it = members.find(key);
            // A member that toJson left out is skipped; the comma depends on `first` because the
            // skipped one may be the leading key.
            if (it == members.end()) continue;
            if (!first) out += ',';
            first = false;
            json::write(Json(key), out);
            out += ':';
            json::write(*it, out);
        }
        out += '}';
    }
    out += ']';
    return out;
}

void AgentAPIAuditLog::writeNow() {
    // Taken when the write is queued, so a write that fails later still counts for the throttle.
    lastPersistAt_ = monotonicSeconds_();
    std::vector<AgentAuditEntry> copy(entries_.begin(), entries_.end());
    std::filesystem::path file = fileURL_;
    writeQueue_->post([copy = std::move(copy), file = std::move(file)] {
        try {
            const std::string bytes = encode(copy);
            std::error_code error;
            if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), error);
            writeFileAtomically(file, bytes, 0600);
        } catch (const std::exception&) {
            // Dropped: the next write tries again with the then-current list.
        }
    });
}

void AgentAPIAuditLog::flush() {
    // With no delayed write pending, the latest change has already been handed to the queue.
    if (persistScheduled_) {
        persistScheduled_ = false;  // should the delayed write still fire, it writes the same list again
        writeNow();
    }
    waitForWrites();
}

// The queue runs its tasks in order, so once this empty one has run, the writes before it are
// done.
void AgentAPIAuditLog::waitForWrites() {
    writeQueue_->invoke([] {});
}

}  // namespace qarn
