/*
 * Turns files dropped into a folder into imports. A folder event or a timer leads to `scanNow`,
 * which lists the folder, holds back files that may still be growing, refuses those that break a
 * rule and gives the rest to `process`, which imports them and moves them into a subfolder. Maps
 * keyed by file name remember what earlier scans sighted, refused or could not move, and an entry
 * counts as long as the file's key is unchanged. A scan does nothing before `start` has accepted a
 * folder. Timer and watcher callbacks hold weak references, so a pending one does not keep the
 * service alive.
 */
#include "agent/server/AgentInboxService.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <set>
#include <stdexcept>
#include <system_error>

#include "agent/protocol/AgentAPIError.h"
#include "agent/protocol/AgentAPIProtocolInfo.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"

namespace qarn {

namespace agent_inbox_detail {

// Changes A to Z alone, so the result does not depend on the locale and the bytes of other UTF-8
// characters pass through unchanged.
std::string lowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The file's extension without the dot; empty when it has none.
std::string inboxExtension(const std::string& name) {
    // "take.one.mid" gives "mid". A name whose only dot comes first, like ".mid", has no
    // extension, and "take." gives an empty one.
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

// The counterpart of `inboxExtension`: "take.one.mid" gives "take.one". It splits at the same dot,
// so `moveInto` can put a stamp between the two parts.
std::string inboxBaseName(const std::string& name) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// Local time as "yyyyMMdd-HHmmss".
std::string inboxTimeStamp() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
    return text;
}

// The nanoseconds stay as a fraction, because the age is compared with a window that may be
// shorter than a second.
Date modificationDate(const struct stat& info) {
    return Date::fromUnix(static_cast<double>(info.st_mtim.tv_sec) + static_cast<double>(info.st_mtim.tv_nsec) / 1e9);
}

int64_t limitFor(AgentInboxService::Route route) {
    return route == AgentInboxService::Route::importMidi ? AgentAPIProtocolInfo::maxMIDIFileBytes
                                                         : AgentAPIProtocolInfo::maxAudioFileBytes;
}

// Uses `lstat`, so a link whose target is missing still counts as existing.
bool pathExists(const std::filesystem::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

}  // namespace agent_inbox_detail

std::string_view toString(AgentInboxService::Route route) {
    return route == AgentInboxService::Route::importMidi ? "import_midi" : "import_audio";
}

std::shared_ptr<AgentInboxService> AgentInboxService::create(bool watchFileEvents) {
    return std::shared_ptr<AgentInboxService>(new AgentInboxService(watchFileEvents));
}

AgentInboxService::AgentInboxService(bool watchFileEvents) : watchFileEvents_(watchFileEvents) {}

AgentInboxService::~AgentInboxService() { pendingScan_.cancel(); }

std::optional<AgentInboxService::Route> AgentInboxService::route(std::string_view extension) {
    const std::string lowered = agent_inbox_detail::lowerASCII(extension);
    if (AgentAPIProtocolInfo::midiFileExtensions().contains(lowered)) return Route::importMidi;
    if (AgentAPIProtocolInfo::audioFileExtensions().contains(lowered)) return Route::importAudio;
    return std::nullopt;
}

bool AgentInboxService::start(const std::filesystem::path& directory) {
    // Also makes a second `start` on a running service begin with no timer, watcher or sightings
    // left over from the previous folder.
    stop();
    std::filesystem::path folder = directory.lexically_normal();
    // Normalising keeps a trailing slash, and "/a/inbox/" then has an empty file name; its parent
    // path is "/a/inbox". The root is left alone.
    if (folder.has_parent_path() && !folder.has_filename() && folder != folder.root_path())
        folder = folder.parent_path();
    const std::string path = folder.string();
    struct stat info {};
    // `stat` follows links, so a link to a folder is accepted, and the owner checked below is that
    // of the target.
    if (::stat(path.c_str(), &info) == 0) {
        if (!S_ISDIR(info.st_mode)) {
            lastErrorMessage_ = "Inbox path is not a folder: " + path;
            return false;
        }
    } else {
        std::error_code error;
        std::filesystem::create_directories(folder, error);
        // The second `stat` does more than confirm the folder: it fills `info` for the owner
        // check.
        if (error || ::stat(path.c_str(), &info) != 0) {
            lastErrorMessage_ = "Cannot create Inbox folder: " + (error ? error.message() : systemErrorText(errno));
            return false;
        }
    }
    // Anyone who may put files into the folder decides what gets imported.
    if (info.st_uid != ::geteuid()) {
        lastErrorMessage_ = "Inbox folder is not owned by the current user: " + path;
        return false;
    }
    // A failure here does not stop the start: `moveInto` creates the subfolder again when it needs
    // it and reports the error then.
    std::error_code ignored;
    std::filesystem::create_directories(folder / processedFolderName, ignored);
    std::filesystem::create_directories(folder / failedFolderName, ignored);

    // These are set before the watcher and the scan, which both read `directoryURL_`; `scanNow`
    // also returns at once unless `isRunning_` is set. The old error is cleared first too, so one
    // set by `armWatcher` survives.
    directoryURL_ = folder;
    directoryPath_ = path;
    isRunning_ = true;
    lastErrorMessage_.reset();
    if (watchFileEvents_) armWatcher();
    // Files already in the folder raise no event. As `stop` has emptied the sightings, this scan
    // normally just notes them, and a later scan that finds them unchanged imports them.
    scanNow(Date::now());
    return true;
}

// `refused_` and `handled_` are kept on purpose of the restart in `onFolderEvent`: an unchanged
// file that was imported but could not be moved is not imported again after a new `start`.
void AgentInboxService::stop() {
    pendingScan_.cancel();
    pendingScan_ = {};
    watcher_.reset();
    sighted_.clear();
    finished_.clear();
    isRunning_ = false;
    directoryURL_.reset();
    directoryPath_.reset();
}

void AgentInboxService::armWatcher() {
    // Needs the shared pointer made by `create`. A strong capture would form a cycle: the service
    // owns the watcher, which owns this callback.
    std::weak_ptr<AgentInboxService> weak = weak_from_this();
    try {
        watcher_ = std::make_unique<DirectoryWatcher>(
            *directoryURL_, MainLoop::shared(),
            [weak](DirectoryWatcher::Event event, const std::vector<std::string>& finished) {
                if (auto self = weak.lock()) self->onFolderEvent(event, finished);
            });
    } catch (const DirectoryWatchError& error) {
        // The service keeps running without folder events; `start` still returns true, and this
        // message is the sign of it.
        lastErrorMessage_ = "Cannot watch Inbox folder (open failed, errno " + std::to_string(error.errorNumber()) +
                            ").";
    }
}

void AgentInboxService::onFolderEvent(DirectoryWatcher::Event event, const std::vector<std::string>& finished) {
    if (event == DirectoryWatcher::Event::folderGone) {
        watcher_.reset();
        // Works on a copy of the path, because `start` begins with `stop`, which clears
        // `directoryURL_`. Starting again also recreates the folder if it is missing.
        if (const auto folder = directoryURL_) start(*folder);
        return;
    }
    finished_.insert(finished.begin(), finished.end());
    scheduleScan();
}

void AgentInboxService::scheduleScan() {
    // Each event restarts the delay: with 0.5 s, events at 0, 0.3 and 0.6 s lead to one scan at
    // 1.1 s, not three.
    pendingScan_.cancel();
    std::weak_ptr<AgentInboxService> weak = weak_from_this();
    pendingScan_ = MainLoop::shared().postAfter(debounceInterval, [weak] {
        auto self = weak.lock();
        if (self && self->isRunning_) self->scanNow(Date::now());
    });
}

void AgentInboxService::scheduleRecheck() {
    // A scan that is already pending will look at the waiting files as well, so its time is not
    // pushed back. Without watching, the caller decides when to scan again.
    if (!watchFileEvents_ || !isRunning_ || pendingScan_.isPending()) return;
    std::weak_ptr<AgentInboxService> weak = weak_from_this();
    pendingScan_ = MainLoop::shared().postAfter(recheckInterval, [weak] {
        auto self = weak.lock();
        if (self && self->isRunning_) self->scanNow(Date::now());
    });
}

std::vector<AgentInboxService::Outcome> AgentInboxService::scanNow(Date now) {
    namespace d = agent_inbox_detail;
    std::vector<Outcome> outcomes;
    if (!isRunning_ || !directoryURL_) return outcomes;
    std::vector<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(*directoryURL_, error), end; !error && it != end; it.increment(error)) {
        std::string name = it->path().filename().string();
        if (!name.empty() && name.front() != '.') names.push_back(std::move(name));
    }
    // A listing cut short must not go on: files missing from it would look as if they had left,
    // and their refusals and handled marks would be forgotten.
    if (error) return outcomes;
    // Byte order of UTF-8 is code-point order.
    std::stable_sort(names.begin(), names.end());
    // Forget files that left the folder, so the memory stays as small as the folder.
    const std::set<std::string, std::less<>> present(names.begin(), names.end());
    std::erase_if(refused_, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(handled_, [&](const auto& entry) { return !present.contains(entry.first); });
    std::erase_if(sighted_, [&](const auto& entry) { return !present.contains(entry.first); });
    // A closing event counts for one scan. A file it names that is still too fresh goes into
    // `sighted_` below and later qualifies by its unchanged key.
    const std::set<std::string, std::less<>> finished = std::move(finished_);
    finished_.clear();
    bool waiting = false;

    for (const std::string& name : names) {
        const auto fileRoute = route(d::inboxExtension(name));
        // The two subfolders have no extension, so they drop out here together with files of other
        // kinds.
        if (!fileRoute) continue;
        const std::filesystem::path file = *directoryURL_ / name;
        struct stat info {};
        if (::lstat(file.c_str(), &info) != 0) continue;
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
        const FileKey key{info.st_dev, info.st_ino, info.st_size,
                          int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec};
        // The key is compared as well as the name, so a new or changed file under a known name is
        // treated as new work.
        if (const auto done = handled_.find(name); done != handled_.end() && done->second == key) continue;
        if (const auto known = refused_.find(name); known != refused_.end() && known->second == key) continue;
        // A writer may still be adding to a file that changed since the last scan.
        const auto seen = sighted_.find(name);
        const bool complete = finished.contains(name) || (seen != sighted_.end() && seen->second == key);
        // Both conditions must hold. With a 0.5 s window, a file modified at 10.0 s and closed
        // waits in a scan at 10.3 s; the scan at 12.3 s finds the same key and goes on. A
        // modification time in the future gives a negative age and waits too.
        if (!complete || now.timeIntervalSince(d::modificationDate(info)) < stabilityWindow) {
            sighted_[name] = key;
            waiting = true;
            continue;
        }
        sighted_.erase(name);
        // `info` describes the link, not its target, so this comes before the size and owner
        // checks, which would otherwise judge the link itself.
        if (S_ISLNK(info.st_mode)) {
            if (auto refusal = refuse(*fileRoute, name, key, static_cast<int64_t>(AgentAPIErrorCode::invalidPath),
                                      "Symbolic links are not processed."))
                outcomes.push_back(std::move(*refusal));
            continue;
        }
        if (!S_ISREG(info.st_mode)) continue;
        if (info.st_uid != ::geteuid()) {
            if (auto refusal = refuse(*fileRoute, name, key, static_cast<int64_t>(AgentAPIErrorCode::invalidPath),
                                      "Files of other users are not processed."))
                outcomes.push_back(std::move(*refusal));
            continue;
        }
        const int64_t limit = d::limitFor(*fileRoute);
        if (int64_t(info.st_size) > limit) {
            if (auto refusal = refuse(*fileRoute, name, key, static_cast<int64_t>(AgentAPIErrorCode::fileTooLarge),
                                      "File exceeds the " + std::to_string(limit) + "-byte limit."))
                outcomes.push_back(std::move(*refusal));
            continue;
        }
        outcomes.push_back(process(*fileRoute, name, key));
    }
    if (waiting) scheduleRecheck();
    // Runs after the last file, so a listener that reads the counters sees the whole scan.
    if (!outcomes.empty() && onChange) onChange();
    return outcomes;
}

std::optional<AgentInboxService::Outcome> AgentInboxService::refuse(Route route, const std::string& name,
                                                                    const FileKey& key, int64_t code,
                                                                    const std::string& detail) {
    if (const auto known = refused_.find(name); known != refused_.end() && known->second == key) return std::nullopt;
    // The refused file stays where it is; this entry is what keeps later scans from counting and
    // auditing it again.
    refused_[name] = key;
    failedCount_ += 1;
    if (recordAudit) recordAudit(route, "inbox:" + name, AgentAuditOutcome::failed, code, detail);
    return Outcome{name, route, false, detail};
}

AgentInboxService::Outcome AgentInboxService::process(Route route, const std::string& name, const FileKey& key) {
    const std::filesystem::path file = *directoryURL_ / name;
    std::string object = "inbox:" + name;
    std::string message;
    std::optional<int64_t> code;
    bool imported = false;
    try {
        if (importFile) object = importFile(file, route);
        // Set after the import has returned, so an exception leaves it false and sends the file to
        // the failed folder.
        imported = true;
    } catch (const AgentAPIError& error) {
        message = error.message();
        code = static_cast<int64_t>(error.code());
    } catch (const std::exception& error) {
        message = error.what();
    }
    const char* subfolder = imported ? processedFolderName : failedFolderName;
    std::optional<std::string> moved;
    std::optional<std::string> moveFailure;
    // The import may have taken the file away itself; then there is nothing to move and no failure
    // to report.
    if (agent_inbox_detail::pathExists(file)) {
        try {
            moved = moveInto(file, subfolder).filename().string();
        } catch (const std::exception& error) {
            moveFailure = "Cannot move " + name + " into " + subfolder + "/: " + error.what();
            lastErrorMessage_ = moveFailure;
            Logger::warn("[AgentInbox] " + *moveFailure);
            // Acted on already: an imported file would add its tracks twice, a failed one fail again.
            handled_[name] = key;
        }
    }
    if (imported) {
        processedCount_ += 1;
        // The detail holds the name the file got in the subfolder, which can differ from the
        // original, or else why it could not be moved. The import counts as a success either way.
        if (recordAudit) recordAudit(route, object, AgentAuditOutcome::ok, std::nullopt, moved ? moved : moveFailure);
        return {name, route, true, moveFailure};
    }
    failedCount_ += 1;
    // Carries the import's error. If the move failed as well, that is found in the log and in
    // `lastErrorMessage_`.
    if (recordAudit) recordAudit(route, "inbox:" + name, AgentAuditOutcome::failed, code, message);
    return {name, route, false, message};
}

std::filesystem::path AgentInboxService::moveInto(const std::filesystem::path& file, const char* subfolder) const {
    namespace d = agent_inbox_detail;
    const std::filesystem::path folder = *directoryURL_ / subfolder;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) throw std::runtime_error("Cannot create " + folder.string() + ": " + error.message());
    const std::string name = file.filename().string();
    const std::string stamp = d::inboxTimeStamp();
    const std::string base = d::inboxBaseName(name);
    const std::string extension = d::inboxExtension(name);
    // The target is never replaced, also when another process creates it meanwhile: the next name
    // is tried instead.
    constexpr int attempts = 10000;
    for (int i = 0; i < attempts; ++i) {
        std::string candidate = name;
        // The names tried for "take.mid" are "take.mid", "take-STAMP.mid", "take-STAMP-2.mid" and
        // so on; the stamp is taken once, so they all share it.
        if (i >= 1) {
            candidate = base + "-" + stamp;
            if (i >= 2) candidate.append("-").append(std::to_string(i));
            if (!extension.empty()) candidate += "." + extension;
        }
        const std::filesystem::path target = folder / candidate;
        const int code = renameWithoutReplacing(file, target);
        if (code == 0) return target;
        // A taken name is the one error that another name can cure; others end the loop at once.
        if (code != EEXIST)
            throw std::runtime_error("Cannot move " + file.string() + " to " + target.string() + ": " +
                                     systemErrorText(code));
    }
    throw std::runtime_error("Cannot move " + file.string() + " into " + folder.string() + ": no free name");
}

}  // namespace qarn
