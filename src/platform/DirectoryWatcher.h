#pragma once
// Change notifications for one folder (inotify), delivered on an event loop: its entries were
// added, removed, renamed or finished being written, or the folder itself was moved or removed.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/Error.h"
#include "platform/EventLoop.h"

namespace qarn {

class DirectoryWatchError : public Error {
public:
    DirectoryWatchError(int errorNumber, const std::string& message) : Error(message), errorNumber_(errorNumber) {}
    int errorNumber() const { return errorNumber_; }
    std::string describe() const override;

private:
    int errorNumber_;
};

class DirectoryWatcher {
public:
    enum class Event { entriesChanged, folderGone };
    // `finished`: the names of the entries in the batch whose writer closed them after writing,
    // or that were moved into the folder whole.
    using Handler = std::function<void(Event, const std::vector<std::string>& finished)>;

    // Starts watching at once. One call of `handler` per batch of notifications read; the handler
    // may destroy the watcher. Throws DirectoryWatchError (with errno) when the folder cannot be
    // watched.
    DirectoryWatcher(const std::filesystem::path& folder, EventLoop& loop, Handler handler);
    ~DirectoryWatcher();  // stops the notifications and closes the descriptor
    DirectoryWatcher(const DirectoryWatcher&) = delete;
    DirectoryWatcher& operator=(const DirectoryWatcher&) = delete;

private:
    void readEvents();

    int fd_ = -1;
    FdSource source_;
    Handler handler_;
};

}  // namespace qarn
