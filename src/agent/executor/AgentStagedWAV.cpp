#include "agent/executor/AgentStagedWAV.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "agent/executor/AgentExportSupport.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "foundation/Logger.h"
#include "foundation/PCMSampleBuffer.h"
#include "foundation/WAVFileStream.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "platform/Thread.h"
#include "platform/UUID.h"

namespace qarn::agent_export_detail {

namespace fs = std::filesystem;

namespace {

// Frames written at a time (so a cancellation is heard within one piece), and how many are
// written before the kernel is asked to start putting them on the disk, so the sync at the end
// finds little left to do.
constexpr std::size_t stagedPieceFrames = std::size_t{1} << 16;
constexpr std::size_t stagedFlushFrames = std::size_t{1} << 18;

std::function<void(const fs::path&, const CancellationToken&)>& finalWriteHook() {
    static std::function<void(const fs::path&, const CancellationToken&)> hook;
    return hook;
}

// What exports under way hold in folders: files with a name of their own and folders they made.
// Never destroyed: a write thread may still use it while the process exits.
struct UnfinishedExports {
    std::mutex mutex;
    std::set<fs::path> files;
    std::multiset<fs::path> folders;
    bool discarded = false;
};

UnfinishedExports& unfinishedExports() {
    static auto* exports = new UnfinishedExports;
    return *exports;
}

// Creates `file` for writing, known to the exit's clean-up before anything can be written to it.
int createNamedFile(const fs::path& file, const fs::path& destination) {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    if (exports.discarded) throw CancelledError();
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + destination.string());
    // Held, so that the start of another host sweeping this folder leaves it (where the file
    // system has locks); one that swept it before the hold left it without a name.
    holdExportFile(fd);
    struct stat info {};
    const int code = ::fstat(fd, &info) != 0 ? errno : info.st_nlink == 0 ? ENOENT : 0;
    if (code != 0) {
        ::close(fd);
        throw std::system_error(code, std::generic_category(), "open " + destination.string());
    }
    exports.files.insert(file);
    return fd;
}

void forgetNamedFile(const fs::path& file, bool remove) {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    exports.files.erase(file);
    if (remove) ::unlink(file.c_str());
}

// Where placements that keep a user's file aside note the folders they keep it in, each
// placement a file of folder paths ended by NUL.
fs::path placementNotesFolder() { return AppPaths::appSupportRoot() / ".qarn-placing"; }

// Whether `folder` may still hold a user's file kept aside: it holds one, or cannot be read (a
// drive not mounted, say). Its note stays until it does not.
bool mayHoldKeptExports(const fs::path& folder) {
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (const fs::directory_iterator end; !error && it != end; it.increment(error))
        if (keptExportOrigin(it->path().filename().string())) return true;
    return static_cast<bool>(error);
}

// Notes `folders` for the placement whose note is `note`, written and synced before a file is
// kept aside in the last of them. Best effort: without it, the file still keeps a name no sweep
// removes, and a start puts it back in the project's folders.
void notePlacementFolders(const fs::path& note, const std::set<fs::path>& folders) {
    std::string text;
    for (const fs::path& folder : folders) text += folder.string() + '\0';
    std::error_code error;
    fs::create_directories(note.parent_path(), error);
    try {
        writeFileAtomically(note, text, 0600);
    } catch (const std::exception& failure) {
        Logger::warn(std::string("[AgentExport] 无法记录导出放置的文件夹: ") + failure.what());
    }
}

void throwIfCancelled(const CancellationToken& cancellation) {
    if (cancellation.isCancelled()) throw CancelledError();
}

void syncDescriptor(int fd) {
    if (::fsync(fd) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
}

}  // namespace

void setFinalWriteHookForTesting(std::function<void(const fs::path&, const CancellationToken&)> hook) {
    finalWriteHook() = std::move(hook);
}

void callFinalWriteHook(const fs::path& destination, const CancellationToken& cancellation) {
    if (const auto& hook = finalWriteHook()) hook(destination, cancellation);
}

std::unique_ptr<StagedWAV> StagedWAV::create(const fs::path& destination) {
    std::unique_ptr<StagedWAV> staged(new StagedWAV());
    staged->destination_ = destination;
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // Unnamed until placed: nothing of an export that does not finish stays in the folder, even
    // when the process ends in the middle of the write.
    staged->fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
    if (staged->fd_ < 0) {
        const fs::path named = exportTemporaryPath(destination);
        staged->fd_ = createNamedFile(named, destination);
        staged->named_ = named;
    }
    return staged;
}

StagedWAV::~StagedWAV() {
    if (fd_ >= 0) ::close(fd_);
    if (!named_.empty()) forgetNamedFile(named_, true);
}

std::unique_ptr<StagedWAV> StagedWAV::write(const PCMSampleBuffer& buffer, const fs::path& destination, int bitDepth,
                                            const CancellationToken& cancellation) {
    throwIfCancelled(cancellation);
    std::unique_ptr<StagedWAV> staged = create(destination);
    const std::size_t channels = buffer.channelCount();
    const std::size_t frames = buffer.frameCount();
    bool whole = false;
    {
        WAVFileStream stream(staged->fd_, buffer.sampleRate(), static_cast<int>(channels), bitDepth);
        std::vector<float> interleaved(std::min(frames, stagedPieceFrames) * channels);
        std::size_t unflushed = 0;
        for (std::size_t done = 0; done < frames;) {
            callFinalWriteHook(destination, cancellation);
            throwIfCancelled(cancellation);
            const std::size_t n = std::min(stagedPieceFrames, frames - done);
            for (std::size_t i = 0; i < n; ++i)
                for (std::size_t c = 0; c < channels; ++c) interleaved[i * channels + c] = buffer.channels[c][done + i];
            stream.append(interleaved.data(), n);
            done += n;
            unflushed += n;
            if (unflushed >= stagedFlushFrames) {
                unflushed = 0;
                ::sync_file_range(staged->fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
            }
        }
        if (frames == 0) callFinalWriteHook(destination, cancellation);
        throwIfCancelled(cancellation);
        stream.finish();
        whole = !stream.matchesWholeWrite();
    }
    if (whole) {
        // Samples the pieces cannot write as the whole-buffer writer does: that writer writes them
        // over the same file, reached through its descriptor, so the file gets no other name.
        AudioFileFace::writeWAV(buffer, "/proc/self/fd/" + std::to_string(staged->fd_), bitDepth);
    }
    throwIfCancelled(cancellation);
    syncDescriptor(staged->fd_);
    return staged;
}

void StagedWAV::place() {
    const bool unnamed = named_.empty();
    if (unnamed) {
        const fs::path temporary = exportTemporaryPath(destination_);
        holdExportFile(fd_);
        const std::string source = "/proc/self/fd/" + std::to_string(fd_);
        if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
            throw std::system_error(errno, std::generic_category(), "link " + temporary.string());
        named_ = temporary;
    }
    try {
        // A replaced file keeps who may read it.
        std::error_code error;
        const fs::file_status previous = fs::status(destination_, error);
        if (!error && fs::is_regular_file(previous)) fs::permissions(named_, previous.permissions(), error);
        fs::rename(named_, destination_);
        if (!unnamed) forgetNamedFile(named_, false);
    } catch (...) {
        if (unnamed) {
            // Unnamed again: nothing of it stays in the folder.
            std::error_code ignored;
            fs::remove(named_, ignored);
            named_.clear();
        }
        throw;
    }
    named_.clear();
}

MadeExportFolder::MadeExportFolder(fs::path folder) : folder_(std::move(folder)) {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    exports.folders.insert(folder_);
}

MadeExportFolder::~MadeExportFolder() {
    if (kept_) return;
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    if (const auto it = exports.folders.find(folder_); it != exports.folders.end()) exports.folders.erase(it);
    // Only an empty folder goes: what anyone else put into it meanwhile stays.
    ::rmdir(folder_.c_str());
}

void MadeExportFolder::keep() {
    if (kept_) return;
    kept_ = true;
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    if (const auto it = exports.folders.find(folder_); it != exports.folders.end()) exports.folders.erase(it);
}

std::size_t discardUnfinishedExports() {
    UnfinishedExports& exports = unfinishedExports();
    std::lock_guard lock(exports.mutex);
    exports.discarded = true;
    std::size_t removed = 0;
    for (const fs::path& file : exports.files)
        if (::unlink(file.c_str()) == 0) ++removed;
    exports.files.clear();
    // A folder made inside another one goes first.
    for (auto it = exports.folders.rbegin(); it != exports.folders.rend(); ++it) ::rmdir(it->c_str());
    exports.folders.clear();
    return removed;
}

void placeAll(const std::vector<std::unique_ptr<StagedWAV>>& files) {
    struct Placement {
        const fs::path& destination;
        // What was at the destination, under a hidden name, and whether it left the destination
        // to get it (a folder that cannot hold a second link to it). Then it is under a name that
        // says where it belongs, so that the next start puts it back if the host dies now.
        std::optional<fs::path> kept;
        bool movedAside = false;
        bool placed = false;
        // Held while kept, so that another host's start leaves it be.
        FileDescriptor hold{};
    };
    std::vector<Placement> placements;
    placements.reserve(files.size());
    const fs::path note = placementNotesFolder() / UUID::random().string();
    std::set<fs::path> asideFolders;
    struct NoteRemoval {
        const fs::path& note;
        const std::set<fs::path>& folders;
        ~NoteRemoval() {
            if (folders.empty() || std::any_of(folders.begin(), folders.end(), mayHoldKeptExports)) return;
            std::error_code ignored;
            fs::remove(note, ignored);
        }
    } noteRemoval{note, asideFolders};
    try {
        for (const std::unique_ptr<StagedWAV>& file : files) {
            Placement& placement = placements.emplace_back(Placement{file->destination(), std::nullopt});
            std::error_code error;
            const fs::file_status found = fs::symlink_status(placement.destination, error);
            // A folder in the way is not replaced: its placement fails below.
            if (!error && fs::exists(found) && !fs::is_directory(found)) {
                placement.hold.fd = ::open(placement.destination.c_str(),
                                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (placement.hold.fd >= 0) holdExportFile(placement.hold.fd);
                fs::path kept = exportTemporaryPath(placement.destination);
                if (::link(placement.destination.c_str(), kept.c_str()) != 0) {
                    const auto name = keptExportName(placement.destination.filename().string());
                    if (!name)
                        throw std::system_error(ENAMETOOLONG, std::generic_category(),
                                                "keep aside " + placement.destination.string());
                    kept = placement.destination.parent_path() / *name;
                    if (asideFolders.insert(fs::absolute(placement.destination.parent_path())).second)
                        notePlacementFolders(note, asideFolders);
                    fs::rename(placement.destination, kept);
                    placement.movedAside = true;
                }
                placement.kept = kept;
            }
            file->place();
            placement.placed = true;
        }
    } catch (...) {
        for (auto it = placements.rbegin(); it != placements.rend(); ++it) {
            std::error_code ignored;
            if (it->kept && (it->placed || it->movedAside)) fs::rename(*it->kept, it->destination, ignored);
            else if (it->kept) fs::remove(*it->kept, ignored);
            else if (it->placed) fs::remove(it->destination, ignored);
        }
        throw;
    }
    for (const Placement& placement : placements) {
        std::error_code ignored;
        if (placement.kept) fs::remove(*placement.kept, ignored);
    }
}

std::size_t restoreKeptFilesOfKilledPlacements() {
    std::size_t restoredCount = 0;
    std::error_code error;
    const fs::path notes = placementNotesFolder();
    for (fs::directory_iterator it(notes, error), end; !error && it != end; it.increment(error)) {
        std::string text;
        try {
            text = readFile(it->path(), 1 << 20);
        } catch (const std::exception&) {
            continue;
        }
        bool settled = true;
        for (size_t start = 0, end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
            const fs::path folder = text.substr(start, end - start);
            for (const std::string& name : restoreKeptExports(folder)) {
                Logger::info("[AgentExport] 导出中断，已放回被替换的文件：" + (folder / name).string());
                ++restoredCount;
            }
            // A file a living export still holds, or a folder out of reach, waits for a later start.
            if (mayHoldKeptExports(folder)) settled = false;
        }
        std::error_code ignored;
        if (settled) fs::remove(it->path(), ignored);
    }
    return restoredCount;
}

void runOffMainLoop(std::function<void()> work, std::function<void(std::exception_ptr)> then) {
    struct Job {
        Thread thread;
        std::function<void()> work;
        std::function<void(std::exception_ptr)> then;
        std::exception_ptr error;
    };
    auto job = std::make_shared<Job>();
    job->work = std::move(work);
    job->then = std::move(then);
    Job* raw = job.get();
    const auto finish = [job]() mutable {
        job->thread.join();
        auto then = std::move(job->then);
        const std::exception_ptr error = job->error;
        job.reset();
        if (then) then(error);
    };
    try {
        job->thread = Thread("export-write", [raw, finish]() mutable {
            try {
                raw->work();
            } catch (...) {
                raw->error = std::current_exception();
            }
            // What the work held goes with its thread, not with the main loop.
            raw->work = nullptr;
            auto deliver = std::move(finish);
            if (!MainLoop::post(deliver)) raw->thread.detach();
        });
    } catch (...) {
        MainLoop::post([then = std::move(job->then), error = std::current_exception()] {
            if (then) then(error);
        });
    }
}

}  // namespace qarn::agent_export_detail
