#pragma once
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <vector>

#include "agent/protocol/AgentAuditEntry.h"

namespace qarn {

class SerialQueue;

// What outside agents did, newest first, mirrored to "agent-audit.json". File writes are throttled
// to about one a second and run on their own queue. Failures are silent. Main thread only.
class AgentAPIAuditLog {
public:
    static constexpr const char* fileName = "agent-audit.json";

    // `monotonicSeconds` times the write throttle (default: the monotonic clock). Loads the file.
    AgentAPIAuditLog(std::filesystem::path fileURL, int capacity, std::function<double()> monotonicSeconds = nullptr);
    // Writes already handed to the queue complete; a delayed one still pending is dropped.
    ~AgentAPIAuditLog();
    AgentAPIAuditLog(const AgentAPIAuditLog&) = delete;
    AgentAPIAuditLog& operator=(const AgentAPIAuditLog&) = delete;

    const std::deque<AgentAuditEntry>& entries() const { return entries_; }
    std::vector<AgentAuditEntry> recent(int limit) const;
    void append(AgentAuditEntry entry);
    void clear();

    int capacity() const { return capacity_; }
    const std::filesystem::path& fileURL() const { return fileURL_; }
    bool isPersistScheduled() const { return persistScheduled_; }
    // Waits for every write handed to the queue so far (tests, shutdown).
    void waitForWrites();
    // At exit: writes the entries a throttled write is still holding back, then waits for the file.
    void flush();

    // The file's text for a list of entries: a compact array, members in field order.
    static std::string encode(const std::vector<AgentAuditEntry>& entries);

private:
    void scheduleWrite();
    void writeNow();

    std::filesystem::path fileURL_;
    int capacity_;
    std::function<double()> monotonicSeconds_;
    // A deque: every request puts an entry in front, which must not move the others.
    std::deque<AgentAuditEntry> entries_;
    double lastPersistAt_;
    bool persistScheduled_ = false;
    std::unique_ptr<SerialQueue> writeQueue_;
    // Delayed writes hold this weakly: one firing after the log is gone does nothing.
    std::shared_ptr<AgentAPIAuditLog*> self_;
};

}  // namespace qarn
