#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "telemetry/TelemetryEvent.h"

namespace qarn {

// The telemetry folder <root>/Telemetry: "install.json", "session.json", "state.json" and
// "queue.jsonl". Used only on the telemetry I/O queue; every failure counts as an absent file or
// an ignored write.
class TelemetryStore {
public:
    struct QueuedEvent {
        uint64_t sequence = 0;  // unique within the queue, so exactly the sent events are removed
        TelemetryEvent event;
    };

    explicit TelemetryStore(std::filesystem::path root);

    const std::filesystem::path& folder() const { return folder_; }
    std::filesystem::path file(const char* name) const { return folder_ / name; }

    // Lines without a sequence number (older files) are numbered in file order after the highest
    // number found; damaged lines are skipped.
    std::vector<QueuedEvent> readQueue();
    // An empty list deletes the file.
    void writeQueue(const std::vector<QueuedEvent>& queue);
    // Appends with the next number; a queue longer than max(limit, 1) loses its oldest events.
    void append(const TelemetryEvent& event, int64_t limit);
    // Removes the events with these numbers, whatever else was appended or dropped meanwhile.
    void removeSequences(const std::set<uint64_t>& sequences);

    bool ensureDirectory();
    // The stored install identifier, or a new random one written first; nothing when it cannot be written.
    std::optional<std::string> ensureInstallID();
    std::optional<std::string> storedInstallID() const;

    // "session.json" {"clean": bool, "last_action": text}: whether the session ended, and the raw
    // value of the user's last kind of action while it ran (absent in older files and when none
    // was recorded). Nothing when missing or unreadable; a last action that is no text is absent.
    struct SessionRecord {
        bool clean = false;
        std::optional<std::string> lastAction;
        bool operator==(const SessionRecord&) const = default;
    };
    std::optional<SessionRecord> readSession() const;
    void writeSession(const SessionRecord& record);
    // "state.json" {"last_active_day": text}.
    std::optional<std::string> readLastActiveDay() const;
    void writeLastActiveDay(const std::string& day);

    void removeActivityData();
    void removeAllData();

private:
    std::filesystem::path folder_;
    uint64_t nextSequence_ = 1;
};

}  // namespace qarn
