#pragma once
// Watches the inbox folder and imports every MIDI or audio file put there, as if an agent had
// asked: an imported file moves into "processed", a failed one into "failed", so the folder only
// holds work not yet done. The host supplies the import, the audit and the change callbacks.
// Main thread only.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/AgentAuditEntry.h"
#include "platform/Date.h"
#include "platform/DirectoryWatcher.h"
#include "platform/EventLoop.h"

namespace qarn {

class AgentInboxService : public std::enable_shared_from_this<AgentInboxService> {
public:
    enum class Route { importMidi, importAudio };

    // One file acted on in a scan.
    struct Outcome {
        std::string name;
        std::optional<Route> route;
        bool succeeded = false;
        std::optional<std::string> detail;  // the failure text
        bool operator==(const Outcome&) const = default;
    };

    // Gives the text to audit as the object, or throws (an AgentAPIError contributes its code).
    using ImportFile = std::function<std::string(const std::filesystem::path& file, Route route)>;
    using RecordAudit = std::function<void(Route route, const std::string& object, AgentAuditOutcome outcome,
                                           std::optional<int64_t> errorCode, std::optional<std::string> detail)>;

    static constexpr const char* processedFolderName = "processed";
    static constexpr const char* failedFolderName = "failed";

    static std::shared_ptr<AgentInboxService> create(bool watchFileEvents);
    ~AgentInboxService();
    AgentInboxService(const AgentInboxService&) = delete;
    AgentInboxService& operator=(const AgentInboxService&) = delete;

    ImportFile importFile;
    RecordAudit recordAudit;
    std::function<void()> onChange;  // once at the end of a scan that acted on a file
    double stabilityWindow = 0.5;    // a file modified more recently waits for a later scan
    double debounceInterval = 0.5;   // from the last folder event to the scan
    // While watching: from a scan that left a file waiting to the scan that looks at it again.
    double recheckInterval = 2;

    bool isRunning() const { return isRunning_; }
    int64_t processedCount() const { return processedCount_; }
    int64_t failedCount() const { return failedCount_; }
    const std::optional<std::string>& lastErrorMessage() const { return lastErrorMessage_; }
    const std::optional<std::string>& directoryPath() const { return directoryPath_; }
    const std::optional<std::filesystem::path>& directoryURL() const { return directoryURL_; }
    bool watchFileEvents() const { return watchFileEvents_; }

    // Stops first; creates the folder and its two subfolders when missing, arms the watcher and
    // scans once. False, with `lastErrorMessage` set, when the path is not a usable folder.
    bool start(const std::filesystem::path& directory);
    // Counters and the last error stay.
    void stop();
    // A file is acted on once it is known to be complete: its writer closed it (or it was moved
    // in) since the previous scan, or its size and modification time are what the previous scan
    // saw. Until then it waits; while watching, a later scan is scheduled for it.
    std::vector<Outcome> scanNow(Date now);

    // By the lower-cased extension (without the dot): MIDI or audio, else nothing.
    static std::optional<Route> route(std::string_view extension);

private:
    explicit AgentInboxService(bool watchFileEvents);

    // What makes a file the same file at a later scan.
    struct FileKey {
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        int64_t modifiedNanos = 0;
        bool operator==(const FileKey&) const = default;
    };

    void armWatcher();
    void onFolderEvent(DirectoryWatcher::Event event, const std::vector<std::string>& finished);
    void scheduleScan();
    void scheduleRecheck();
    std::optional<Outcome> refuse(Route route, const std::string& name, const FileKey& key, int64_t code,
                                  const std::string& detail);
    Outcome process(Route route, const std::string& name, const FileKey& key);
    std::filesystem::path moveInto(const std::filesystem::path& file, const char* subfolder) const;

    bool watchFileEvents_;
    bool isRunning_ = false;
    int64_t processedCount_ = 0;
    int64_t failedCount_ = 0;
    std::optional<std::string> lastErrorMessage_;
    std::optional<std::string> directoryPath_;
    std::optional<std::filesystem::path> directoryURL_;
    std::unique_ptr<DirectoryWatcher> watcher_;
    TimerHandle pendingScan_;
    // Files refused once (link, size, owner) and files acted on that could not leave the folder,
    // by name: neither is reported or imported again while it stays as it is.
    std::map<std::string, FileKey, std::less<>> refused_;
    std::map<std::string, FileKey, std::less<>> handled_;
    // Files waiting to be complete, as the last scan saw them.
    std::map<std::string, FileKey, std::less<>> sighted_;
    // Names closed after writing or moved in since the last scan.
    std::set<std::string, std::less<>> finished_;
};

// "import_midi", "import_audio": the agent method run and audited for the route.
std::string_view toString(AgentInboxService::Route route);

}  // namespace qarn
