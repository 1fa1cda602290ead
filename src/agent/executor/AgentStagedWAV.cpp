#include "agent/executor/AgentStagedWAV.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "agent/executor/AgentExportSupport.h"
#include "agent/executor/AgentPlacement.h"
#include "agent/executor/AgentPlacementMark.h"
#include "foundation/AudioFileFace.h"
#include "foundation/PCMSampleBuffer.h"
#include "foundation/WAVFileStream.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "platform/Thread.h"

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

namespace {
bool& stagedWithoutUnnamedFiles() {
    static bool without = false;
    return without;
}
}  // namespace

void setStagedWithoutUnnamedFilesForTesting(bool without) { stagedWithoutUnnamedFiles() = without; }

std::unique_ptr<StagedWAV> StagedWAV::create(const fs::path& destination) {
    std::unique_ptr<StagedWAV> staged(new StagedWAV());
    staged->destination_ = destination;
    const fs::path folder = destination.has_parent_path() ? destination.parent_path() : fs::path(".");
    // Unnamed until placed: nothing of an export that does not finish stays in the folder, even
    // when the process ends in the middle of the write.
    staged->fd_ = stagedWithoutUnnamedFiles() ? -1 : ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0644);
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

const fs::path& StagedWAV::stagingName() {
    if (!named_.empty()) return named_;
    if (reserved_.empty()) reserved_ = exportTemporaryPath(destination_);
    return reserved_;
}

void StagedWAV::name() {
    if (!named_.empty()) return;
    const fs::path temporary = stagingName();
    holdExportFile(fd_);
    const std::string source = "/proc/self/fd/" + std::to_string(fd_);
    if (::linkat(AT_FDCWD, source.c_str(), AT_FDCWD, temporary.c_str(), AT_SYMLINK_FOLLOW) != 0)
        throw std::system_error(errno, std::generic_category(), "link " + temporary.string());
    named_ = temporary;
}

void StagedWAV::place() {
    const bool unnamed = named_.empty();
    name();
    try {
        if (mayReplace_) {
            // A replaced file keeps who may read it.
            std::error_code error;
            const fs::file_status previous = fs::status(destination_, error);
            if (!error && fs::is_regular_file(previous)) fs::permissions(named_, previous.permissions(), error);
            fs::rename(named_, destination_);
        } else if (const int code = renameWithoutReplacing(named_, destination_); code == EEXIST) {
            placeBeside();
        } else if (code != 0) {
            throw std::system_error(code, std::generic_category(), "rename " + destination_.string());
        }
        if (!unnamed) forgetNamedFile(named_, false);
    } catch (...) {
        // Unnamed again (unless kept beside): nothing of it stays in the folder.
        if (unnamed && !named_.empty()) {
            std::error_code ignored;
            fs::remove(named_, ignored);
            named_.clear();
        }
        throw;
    }
    named_.clear();
}

void StagedWAV::placeBeside() {
    const bool unnamed = named_.empty();
    // Kept beside its name, it is the user's: no start takes it for the placement's own.
    if (!mark_.empty()) unmarkPlacedFile(fd_, mark_);
    name();
    const std::optional<fs::path> beside = moveBeside(named_, destination_, "export");
    if (beside) {
        if (!unnamed) forgetNamedFile(named_, false);
        named_.clear();
    } else if (unnamed) {
        std::error_code ignored;
        fs::remove(named_, ignored);
        named_.clear();
    }
    throw NameTakenError(destination_, beside.value_or(fs::path()));
}

NameTakenError::NameTakenError(fs::path destination, fs::path beside)
    : std::system_error(EEXIST, std::generic_category(), "place " + destination.string()),
      destination_(std::move(destination)), beside_(std::move(beside)) {}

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

void StagedWAV::identify() {
    std::string mark = markPlacedFile(fd_, placementMarksWithoutAttributes());
    struct stat info {};
    if (::fstat(fd_, &info) != 0)
        throw std::system_error(errno, std::generic_category(), "fstat " + destination_.string());
    size_ = static_cast<std::uint64_t>(info.st_size);
    modified_ = modifiedNanoseconds(info);
    mark_ = std::move(mark);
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
