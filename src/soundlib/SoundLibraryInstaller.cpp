/*
 * Checks for, downloads and installs the sound library, with one worker thread at a time and
 * results published through the main loop. Starting a check or an install creates a Run whose
 * token reaches the transfers and waits; the worker does network and file work and posts state
 * changes back. An install either updates differing files one by one or unpacks a whole archive,
 * and both paths verify digests before replacing library files. The installation record is written
 * after the files are in place. running_ stays set until the worker's final post is handled, so a
 * cancelled run still blocks a new one for a while.
 */
#include "soundlib/SoundLibraryInstaller.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/Logger.h"
#include "library/SoundLibraryPaths.h"
#include "model/settings/AppVersion.h"
#include "platform/Environment.h"
#include "platform/Files.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "platform/NotificationCenter.h"
#include "platform/URLParts.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "platform/UserFolders.h"
#include "platform/WorkerPool.h"

namespace qarn {

namespace fs = std::filesystem;
using Phase = SoundLibraryInstallPhase;

namespace {

// 64 MiB, or 67108864 bytes; checkForUpdates aborts the transfer with the piece that would pass
// it.
constexpr uint64_t maxManifestBytes = 64u << 20;
constexpr const char* archiveFileName = "library.zip";
constexpr const char* payloadFolderName = "payload";

// Meant for byte counts of zero or more: an overflowing sum becomes the int64 maximum, so a huge
// requirement stays huge instead of wrapping to a negative number that a space check would accept.
int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out)) return std::numeric_limits<int64_t>::max();
    return out;
}

// A folder only this user can enter: created 0700, and an existing one must be a real folder
// owned by us, never a link somebody else planted.
void ensurePrivateFolder(const fs::path& folder) {
    // An error here is dropped because the mkdir below then fails and reports it.
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw FileError(folder, "create folder", errno);
    struct stat info {};
    // lstat describes a link itself, not its target, so a link to a folder fails the S_ISDIR test.
    if (::lstat(folder.c_str(), &info) != 0) throw FileError(folder, "inspect folder", errno);
    if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        throw SoundLibraryInstallError::io("下载目录不安全：" + folder.string());
    // 077 selects the group and other bits: an existing 0755 folder gives 055 and is tightened to
    // 0700, while 0700 gives 0 and is left alone.
    if ((info.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0) throw FileError(folder, "chmod", errno);
}

void removeQuietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

// Decides whether installFromArchive keeps its partial download for a later resume.
bool isServerUnreachable(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SoundLibraryInstallError& e) {
        return e.kind() == SoundLibraryInstallError::Kind::serverUnreachable;
    } catch (...) {
        return false;
    }
}

// Tells a cancellation from a real failure, so that install() returns to idle instead of showing
// an error.
bool isCancelledError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const SoundLibraryInstallError& e) {
        return e.kind() == SoundLibraryInstallError::Kind::cancelled;
    } catch (...) {
        return false;
    }
}

}  // namespace

// Shared with posted closures, which can outlive the installer and must test it before touching
// `this`. It is a plain bool, so the destructor has to run on the thread that runs the main loop.
struct SoundLibraryInstaller::Life {
    bool alive = true;
};

// State of one check, install or direct download. It must be owned by a shared_ptr, because post()
// takes a reference and calls shared_from_this() to keep the run alive until the closure has
// executed.
struct SoundLibraryInstaller::Run : std::enable_shared_from_this<Run> {
    CancellationToken token;
    bool cancelled() const { return token.isCancelled(); }
    void check() const {
        if (token.isCancelled()) throw SoundLibraryInstallError::cancelled();
    }
};

// Seconds to wait after the first, second and third failed attempt. Three entries therefore allow
// four attempts, with 13 seconds of waiting when retryDelayScale is 1.
const std::vector<double>& SoundLibraryInstaller::downloadRetryDelays() {
    static const std::vector<double> delays{1, 3, 9};
    return delays;
}

// An empty transport or extractor is replaced by the default one. A missing manifest address is
// kept as missing, and checkForUpdates then answers notConfigured.
SoundLibraryInstaller::SoundLibraryInstaller(std::optional<fs::path> root, std::optional<std::string> manifestURL,
                                             DownloadTransport transport, Extractor extractor)
    : root_(root ? *root : defaultRoot()), manifestURL_(std::move(manifestURL)),
      transport_(transport ? std::move(transport) : defaultDownloadTransport()),
      extractor_(extractor ? std::move(extractor) : defaultExtractor()), life_(std::make_shared<Life>()) {
    downloadFolder = defaultDownloadFolder();
    applicationVersion = AppVersion::shortVersion();
}

SoundLibraryInstaller::~SoundLibraryInstaller() {
    // The order matters: the flag disarms closures still queued, the token makes the worker give
    // up its transfer or wait, and the join keeps the members alive until the worker stops using
    // them.
    life_->alive = false;
    if (current_) current_->token.cancel();
    if (worker_.joinable()) worker_.join();
}

fs::path SoundLibraryInstaller::defaultRoot() {
    const fs::path resolved = SoundLibraryPaths::resolveRoot();
    // Users cannot write the machine-wide tree: install into the user folder, which the stores
    // read from then on since it holds a library.
    if (resolved == SoundLibraryPaths::sharedRoot()) return SoundLibraryPaths::userRoot();
    return resolved;
}

// An unset or blank variable selects the production address. A value without a scheme yields
// nothing rather than falling back to production, so a mistyped override does not silently contact
// another server.
std::optional<std::string> SoundLibraryInstaller::configuredManifestURL() {
    const auto value = environment::get("QARN_SOUND_LIBRARY_MANIFEST_URL");
    const std::string text = value ? unicode::trimmed(*value) : std::string();
    if (text.empty()) return std::string(productionManifestURL);
    const auto parts = URLParts::parse(text);
    if (!parts || parts->scheme.empty()) return std::nullopt;
    return text;
}

SoundLibraryInstaller::Extractor SoundLibraryInstaller::defaultExtractor() {
    return [](const fs::path& archive, const fs::path& destination, const ZipExtractLimits& limits) {
        ZipExtractor::extract(archive, destination, limits);
    };
}

// The folder is the same from run to run, which lets an interrupted archive download be found
// again. The temporary folder stands in when no cache base is available.
fs::path SoundLibraryInstaller::defaultDownloadFolder() {
    const auto cache = userfolders::xdgBase("XDG_CACHE_HOME", ".cache");
    return (cache ? *cache : userfolders::temporary()) / "Qarn" / "sound-library-download";
}

std::optional<std::string> SoundLibraryInstaller::installedVersion() const {
    if (auto record = SoundLibraryFiles::installedRegistration(root_)) return record->version;
    return std::nullopt;
}

SoundLibraryInspection SoundLibraryInstaller::inspect(const SoundLibraryManifest& m) const {
    return SoundLibraryFiles::inspect(root_, m);
}

bool SoundLibraryInstaller::adoptExisting(const SoundLibraryManifest& m) const {
    return SoundLibraryFiles::adoptExisting(root_, m);
}

// Callers test running_ first. It is cleared by the closure the previous worker posts as its last
// step, so this join has next to nothing to wait for. Assigning over a thread that is still
// joinable would not be valid.
void SoundLibraryInstaller::startWorker(std::string name, std::function<void()> body) {
    if (worker_.joinable()) worker_.join();  // ended: `running_` was false
    worker_ = Thread(std::move(name), std::move(body));
}

// Carries a state change from the worker to the main loop. Both tests run on delivery, not on
// posting, so a cancel() made in between still suppresses the change.
void SoundLibraryInstaller::post(Run& source, std::function<void()> fn) {
    MainLoop::post([life = life_, run = source.shared_from_this(), fn = std::move(fn)] {
        // Late news from a cancelled run never overwrites what cancel() published.
        if (!life->alive || run->cancelled()) return;
        fn();
    });
}

// Returns false, without calling `completion`, when a run is in progress. With no manifest address
// it returns true and calls `completion` before returning; otherwise the call comes later from the
// main loop.
bool SoundLibraryInstaller::checkForUpdates(CheckCompletion completion) {
    // Both tests are needed: after cancel() the phase is already idle while the old worker may
    // still be running.
    if (running_ || phase.get().isBusy()) return false;
    if (!manifestURL_) {
        if (completion) completion(std::nullopt, std::make_exception_ptr(SoundLibraryInstallError::notConfigured()));
        return true;
    }
    phase.set(Phase::checking());
    running_ = true;
    auto run = std::make_shared<Run>();
    current_ = run;
    HTTPRequest request;
    request.url = *manifestURL_;
    request.token = run->token;
    // A tag is only worth sending while the manifest it stands for is held.
    if (etag_ && manifest.get()) request.headers.emplace_back("If-None-Match", *etag_);
    startWorker("qarn.soundlib.check", [this, run, request, completion] {
        HTTPResponseHead head;
        std::string body;
        std::exception_ptr failure;
        try {
            head = transport_(request, {}, [&](std::string_view piece) {
                // Tested before appending, so the body never grows past the limit. The exception
                // leaves through the transport and ends the transfer.
                if (body.size() + piece.size() > maxManifestBytes) throw SoundLibraryInstallError::io("清单过大");
                body.append(piece);
            });
        } catch (const SoundLibraryInstallError&) {
            failure = std::current_exception();
        } catch (const std::exception& error) {
            // The transport is called directly here, without retries, so a network failure
            // surfaces as an io error and not as serverUnreachable.
            failure = std::make_exception_ptr(isCancellation(error)
                                                  ? SoundLibraryInstallError::cancelled()
                                                  : SoundLibraryInstallError::io(soundLibraryErrorText(error)));
        }
        // Unlike post(), this closure does not test for cancellation: running_ has to be cleared
        // and `completion` called even after cancel(). Decoding and inspection happen here too, on
        // the main loop.
        MainLoop::post([this, life = life_, run, head, body = std::move(body), failure, completion] {
            if (!life->alive) return;
            std::optional<SoundLibraryManifest> result;
            std::exception_ptr error = failure;
            if (!error) {
                try {
                    // A 304 has no body to decode, so the held manifest is the answer. Without
                    // one, the 304 falls into the next branch and is reported as an HTTP error.
                    if (head.status == 304 && manifest.get()) {
                        result = manifest.get();
                    } else if (head.status != 200) {
                        throw SoundLibraryInstallError::http(head.status);
                    } else {
                        auto decoded = SoundLibraryManifest::decode(body);
                        // Stored only once the answer proved usable.
                        etag_ = head.header("ETag");
                        // Set before the manifest, so whoever reacts to the new manifest already
                        // finds the inspection that belongs to it.
                        inspection.set(SoundLibraryFiles::inspect(root_, decoded));
                        manifest.set(decoded);
                        result = std::move(decoded);
                    }
                } catch (...) {
                    error = std::current_exception();
                }
            }
            // cancel() may already have set the phase to idle, so only a phase that is still
            // checking is reset.
            if (phase.get().kind == Phase::Case::checking) phase.set(Phase::idle());
            // Cleared before `completion`, which may therefore start an install straight away.
            running_ = false;
            if (current_ == run) current_.reset();
            if (completion) completion(result, error);
        });
    });
    return true;
}

// Returns false and never calls `completion` if a run is in progress. Otherwise `completion` is
// called after success, failure and cancellation alike, and carries no result: the outcome is read
// from the phase.
bool SoundLibraryInstaller::install(const SoundLibraryManifest& m, std::function<void()> completion) {
    if (running_ || phase.get().isBusy()) return false;
    running_ = true;
    auto run = std::make_shared<Run>();
    current_ = run;
    downloadRetry.set(std::nullopt);
    failureKind.set(std::nullopt);
    phase.set(Phase::downloading(0.0));
    std::error_code ec;
    fs::create_directories(root_, ec);
    try {
        // The lock file holds this process's id. It is best effort: a failed write does not stop
        // the install, and the worker removes the file after performInstall whether that succeeded
        // or threw.
        writeFileAtomically(SoundLibraryFiles::installLockURL(root_), std::to_string(::getpid()));
    } catch (const std::exception&) {}
    startWorker("qarn.soundlib.install", [this, run, m, completion] {
        std::exception_ptr failure;
        try {
            performInstall(*run, m);
        } catch (...) {
            failure = std::current_exception();
        }
        ::unlink(SoundLibraryFiles::installLockURL(root_).c_str());
        std::optional<SoundLibraryInspection> fresh;
        // Inspected on the worker, after the record is written and before posting, so the main
        // loop only has to publish the finished result.
        if (!failure) fresh = SoundLibraryFiles::inspect(root_, m);
        MainLoop::post([this, life = life_, run, failure, fresh, version = m.version, completion] {
            if (!life->alive) return;
            // After cancel() nothing is published, since the phase was already set there; the
            // bookkeeping below still has to run.
            if (!run->cancelled()) {
                if (!failure) {
                    inspection.set(fresh);
                    downloadRetry.set(std::nullopt);
                    phase.set(Phase::done(version));
                    // Sent after the inspection and phase are set, so a listener that queries the
                    // installer sees the finished state.
                    NotificationCenter::defaultCenter().post(didInstallNotification, {{versionKey, version}});
                } else if (isCancelledError(failure)) {
                    phase.set(Phase::idle());
                } else {
                    const std::string text = soundLibraryErrorText(failure);
                    Logger::warn("[TD-1483] 音色库安装失败：" + text);
                    try {
                        // Rethrown to recover a std::exception reference, which failureKind()
                        // needs for its classification.
                        std::rethrow_exception(failure);
                    } catch (const std::exception& error) {
                        failureKind.set(SoundLibraryFiles::failureKind(error));
                    }
                    downloadRetry.set(std::nullopt);
                    phase.set(Phase::failed(text));
                }
            }
            running_ = false;
            if (current_ == run) current_.reset();
            if (completion) completion();
        });
    });
    return true;
}

// Does not wait for the worker. The phase becomes idle at once, but running_ stays set until the
// worker's last closure runs, and new checks or installs are refused until then.
void SoundLibraryInstaller::cancel() {
    if (current_) current_->token.cancel();
    downloadRetry.set(std::nullopt);
    phase.set(Phase::idle());
}

// The worker's whole install sequence; any exception it throws becomes the outcome. The manifest
// and application version are tested first, before library files are touched.
void SoundLibraryInstaller::performInstall(Run& run, const SoundLibraryManifest& m) {
    m.validate();
    if (m.minAppVersion && SoundLibraryFiles::isNewer(*m.minAppVersion, applicationVersion))
        throw SoundLibraryInstallError::requiresNewerApp(*m.minAppVersion);
    // Recorded for an update as well, so a library first installed from the archive changes to
    // this mode with its next update.
    const char* mode = SoundLibraryRegistration::filesMode;
    // Adoption is tried only when there is no record. If it succeeds, the existing files are
    // treated as an installed library and just the differing ones are fetched.
    if (SoundLibraryFiles::installedRegistration(root_) || SoundLibraryFiles::adoptExisting(root_, m)) {
        updateFiles(run, m);
    } else if (!m.archive) {
        throw SoundLibraryInstallError::noSourceAvailable();
    } else {
        installFromArchive(run, m);
        mode = SoundLibraryRegistration::archiveMode;
    }
    if (!m.removedFiles.empty()) SoundLibraryFiles::removeObsoleteFiles(root_, m, [&run] { return run.cancelled(); });
    // Written after the files are in place and obsolete ones are gone: a failure in those steps
    // leaves no record claiming the new version.
    SoundLibraryFiles::writeRegistration(SoundLibraryRegistration(m.version, mode, m, Date::now()), root_);
    try {
        SoundLibraryFiles::writeInstalledManifest(m, root_);
    } catch (const std::exception& error) {
        // Without it the next update falls back to comparing sizes.
        Logger::warn("[TD-1483] 已安装清单写入失败：" + soundLibraryErrorText(error));
    }
}

// Retries NetworkError alone. `onAttemptFailed` runs after each failed attempt, before the wait or
// the throw, so that the caller can undo what `onBody` wrote before the same request is sent
// again.
HTTPResponseHead SoundLibraryInstaller::transportWithRetry(Run& run, const HTTPRequest& request,
                                                           const std::function<void(const HTTPResponseHead&)>& onHead,
                                                           const std::function<void(std::string_view)>& onBody,
                                                           const std::function<void()>& onAttemptFailed) {
    const auto& delays = downloadRetryDelays();
    for (size_t attempt = 0;; ++attempt) {
        try {
            auto head = transport_(request, onHead, onBody);
            if (attempt > 0) post(run, [this] { downloadRetry.set(std::nullopt); });
            return head;
        } catch (const NetworkError& error) {
            if (onAttemptFailed) onAttemptFailed();
            // Tested before the attempts are counted, so that a cancelled transfer is neither
            // retried nor reported as an unreachable server.
            if (isCancellation(error) || run.cancelled()) throw SoundLibraryInstallError::cancelled();
            const std::string text = soundLibraryErrorText(error);
            // With three delays, attempts 0, 1 and 2 are followed by a wait and a failure of
            // attempt 3 gives up.
            if (attempt == delays.size()) throw SoundLibraryInstallError::serverUnreachable(text);
            const int number = static_cast<int>(attempt + 1);
            post(run, [this, number] { downloadRetry.set(number); });
            char wait[32];
            // Logs the table's value; the actual wait below is multiplied by retryDelayScale.
            snprintf(wait, sizeof wait, "%.1f", delays[attempt]);
            Logger::warn("[TD-1483.7] 下载传输失败，自动重试（" + std::to_string(number) + "/" +
                         std::to_string(delays.size()) + "，退避 " + wait + "s）：" + text);
            // sleep() returns false when the token is cancelled, which ends a long wait early.
            if (!run.token.sleep(delays[attempt] * retryDelayScale)) throw SoundLibraryInstallError::cancelled();
            post(run, [this] { downloadRetry.set(std::nullopt); });
        } catch (...) {
            // Our own file errors and refused requests are no transfer failures: never retried.
            if (onAttemptFailed) onAttemptFailed();
            throw;
        }
    }
}

// Wraps the caller's token in a Run of its own, so this download is cancelled separately from the
// current check or install.
void SoundLibraryInstaller::download(const std::string& url, const fs::path& destination, int64_t expectedBytes,
                                     int64_t chunk, CancellationToken token) {
    auto run = std::make_shared<Run>();
    run->token = std::move(token);
    download(*run, url, destination, expectedBytes, false, chunk);
}

// Collects the bytes in a ".partial" file and renames it to `destination` at the end. An existing
// partial file is continued from its size. The content is not verified here: callers compare the
// digest. `chunk` must be positive.
void SoundLibraryInstaller::download(Run& run, const std::string& url, const fs::path& destination,
                                     int64_t expectedBytes, bool reportsProgress, int64_t chunk) {
    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) throw FileError(destination.parent_path(), "create folder", ec.value());
    const fs::path partial = destination.string() + ".partial";
    const fs::path whole = destination.string() + ".whole";
    int64_t offset = 0;
    {
        struct stat info {};
        if (::stat(partial.c_str(), &info) == 0) offset = static_cast<int64_t>(info.st_size);
    }
    run.check();
    // With 10 expected bytes and a chunk of 4, the requests are 0-3, 4-7 and 8-9; a leftover of 6
    // bytes makes the first one 6-9. A size that is unknown or fits in one chunk takes a single
    // request.
    const bool chunked = chunk < expectedBytes;
    // A partial file that already has the full size skips the network and goes straight to the
    // rename. An expected size below 1 never counts as reached.
    bool complete = expectedBytes >= 1 && offset >= expectedBytes;
    while (!complete) {
        const int64_t start = offset;
        HTTPRequest request;
        request.url = url;
        request.token = run.token;
        if (chunked) {
            const int64_t end = std::min(expectedBytes - 1, start + chunk - 1);
            request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-" + std::to_string(end));
        } else if (start >= 1) {
            request.headers.emplace_back("Range", "bytes=" + std::to_string(start) + "-");
        }
        // Each body streams to disk: a 206 appends to the partial file, a 200 goes to a side file
        // that replaces the partial file only once complete. A failed attempt is rolled back, so
        // a retry sends the same request.
        int fd = -1;
        int status = 0;
        int64_t received = 0;
        auto closeFd = [&] {
            if (fd >= 0) ::close(fd);
            fd = -1;
        };
        // Runs again for each retried attempt, so the count restarts and a descriptor left from
        // the previous attempt is closed.
        auto onHead = [&](const HTTPResponseHead& head) {
            status = head.status;
            received = 0;
            closeFd();
            if (status == 206) {
                // Appending is correct because the partial file is exactly `start` bytes long
                // here: earlier chunks are complete and failed attempts are cut back.
                fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
                if (fd < 0) throw FileError(partial, "open", errno);
            } else if (status == 200) {
                fd = ::open(whole.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
                if (fd < 0) throw FileError(whole, "open", errno);
            }
        };
        auto onBody = [&](std::string_view piece) {
            if (fd < 0) return;  // the body of an error answer is not kept
            if (!writeAll(fd, piece)) throw FileError(status == 206 ? partial : whole, "write", errno);
            received += static_cast<int64_t>(piece.size());
        };
        auto onFailed = [&] {
            closeFd();
            if (status == 206) {
                // Cuts off what the failed attempt appended, keeping the chunks before it. If that
                // is impossible and nothing preceded this attempt, the file is deleted instead.
                if (::truncate(partial.c_str(), start) != 0 && start == 0) ::unlink(partial.c_str());
            } else if (status == 200) {
                ::unlink(whole.c_str());
            }
            status = 0;
        };
        try {
            transportWithRetry(run, request, onHead, onBody, onFailed);
        } catch (const SoundLibraryInstallError& error) {
            closeFd();
            // Keeps the kind, which installFromArchive tests before deciding what to delete, and
            // replaces the text with the byte position where the retries ran out.
            if (error.kind() == SoundLibraryInstallError::Kind::serverUnreachable)
                throw SoundLibraryInstallError::serverUnreachable("整包分块 @" + std::to_string(start) +
                                                                  "B 处重试耗尽");
            throw;
        } catch (...) {
            onFailed();
            throw;
        }
        closeFd();
        if (status == 200) {
            // A 200 means the server sent the whole file despite any Range header, so it replaces
            // the partial file instead of being appended to it.
            if (::rename(whole.c_str(), partial.c_str()) != 0) throw FileError(partial, "rename", errno);
            offset = received;
            complete = true;
        } else if (status == 206) {
            // An empty 206 would leave the offset unchanged, and a chunked download would request
            // the same range forever.
            if (received == 0) throw SoundLibraryInstallError::io("分块响应为空（" + std::to_string(start) + "B 处）");
            offset = start + received;
        } else if (status == 416) {
            // A 416 says there is nothing from `start` onwards, so the partial file is taken as
            // the whole; the caller's digest comparison decides whether that holds.
            offset = start;
            complete = true;
        } else {
            throw SoundLibraryInstallError::http(status);
        }
        if (reportsProgress) {
            std::optional<double> fraction;
            // 75 of 300 bytes give 0.25. The cap covers a server sending more than expected, and
            // an unknown size leaves the fraction empty.
            if (expectedBytes >= 1)
                fraction = std::min(static_cast<double>(offset) / static_cast<double>(expectedBytes), 1.0);
            post(run, [this, fraction] {
                phase.set(Phase::downloading(fraction));
                if (fraction && progressObserver) progressObserver(*fraction);
            });
        }
        if (!chunked) break;
        if (!complete) {
            run.check();
            if (expectedBytes >= 1 && offset >= expectedBytes) complete = true;
        }
    }
    if (renameWithoutReplacing(partial, destination) != 0) throw FileError(destination, "rename", errno);
}

// Downloads, verifies and replaces the differing files one at a time. A later failure does not
// undo earlier replacements.
void SoundLibraryInstaller::updateFiles(Run& run, const SoundLibraryManifest& m) {
    if (m.files.empty()) throw SoundLibraryInstallError::noSourceAvailable();
    const auto base = SoundLibraryFiles::downloadBaseURL(m, manifestURL_);
    if (!base) throw SoundLibraryInstallError::noSourceAvailable();
    // Files whose size differs, and, where the installed manifest is known, whose digest changed.
    const auto installed = SoundLibraryFiles::installedManifest(root_);
    std::map<std::string, std::string> installedDigests;
    if (installed)
        for (const auto& file : installed->files)
            installedDigests[file.path] = SoundLibraryFiles::lowercasedDigest(file.sha256);
    std::vector<const SoundLibraryManifest::File*> selected;
    int64_t total = 0;
    for (const auto& file : m.files) {
        struct stat info {};
        const fs::path target = root_ / file.path;
        // The stat result is read only if the call succeeded; a missing file or something other
        // than a regular file is selected without looking at its size.
        bool pick = ::stat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
                    static_cast<int64_t>(info.st_size) != file.size;
        if (!pick && installed) {
            const auto found = installedDigests.find(file.path);
            // A path the installed manifest does not list is fetched even when a file of the right
            // size is there, because nothing vouches for its content.
            pick = found == installedDigests.end() || found->second != SoundLibraryFiles::lowercasedDigest(file.sha256);
        }
        if (pick) {
            selected.push_back(&file);
            total = saturatingAdd(total, std::max<int64_t>(file.size, 0));
        }
    }
    // Returns before the space check and the download folder; performInstall still records the new
    // version.
    if (selected.empty()) return;
    // Asks for twice the selected bytes, for instance 300 MB for a selection of 150 MB. Above half
    // the int64 range doubling would overflow, so the plain total is used.
    SoundLibraryFiles::requireDiskSpace(root_, total > std::numeric_limits<int64_t>::max() / 2 ? total : 2 * total,
                                        freeSpace);
    ensurePrivateFolder(downloadFolder);
    int64_t done = 0;
    const size_t n = selected.size();
    for (size_t k = 1; k <= n; ++k) {
        const auto& file = *selected[k - 1];
        run.check();
        // "a/b.wav" gives "b.wav"; a path without a slash is used whole.
        const std::string last = file.path.substr(file.path.rfind('/') == std::string::npos ? 0
                                                                                            : file.path.rfind('/') + 1);
        // The random part keeps files of equal name in different folders apart. It also means that
        // an update never resumes a partial file from an earlier run.
        const fs::path temp = downloadFolder / ("qarn-lib-" + UUID::random().string() + "-" + last);
        const fs::path partial = temp.string() + ".partial";
        auto cleanUp = [&] {
            ::unlink(temp.c_str());
            ::unlink(partial.c_str());
        };
        try {
            std::optional<double> fraction;
            // Counts the bytes of files already finished: 30 of 120 shows 0.25 while the next file
            // loads.
            if (total >= 1) fraction = static_cast<double>(done) / static_cast<double>(total);
            post(run, [this, fraction] { phase.set(Phase::downloading(fraction)); });
            const auto address = SoundLibraryFiles::fileURL(file.path, *base);
            if (!address) throw SoundLibraryInstallError::io("bad file url " + file.path);
            download(run, *address, temp, file.size, false, chunkSize);
            post(run, [this] { phase.set(Phase::verifying(std::nullopt)); });
            // Compared before replaceFile, so a damaged download never takes the place of a
            // library file.
            if (SoundLibraryFiles::sha256Streamed(temp, 1 << 20) != SoundLibraryFiles::lowercasedDigest(file.sha256))
                throw SoundLibraryInstallError::checksumMismatch(file.path);
            post(run, [this] { phase.set(Phase::installing(std::nullopt)); });
            SoundLibraryFiles::replaceFile(root_ / file.path, temp, false);
            done = saturatingAdd(done, file.size);
            // Pauses between batches but not after the last file: with a batch size of 10 and 25
            // files, the waits follow files 10 and 20. A cancelled wait ends the update.
            if (updateThrottleBatchSize >= 1 && updateThrottleDelayNs != 0 && k < n &&
                k % static_cast<size_t>(updateThrottleBatchSize) == 0) {
                if (!run.token.sleep(static_cast<double>(updateThrottleDelayNs) / 1e9))
                    throw SoundLibraryInstallError::cancelled();
            }
        } catch (...) {
            // Files replaced earlier keep their new content while the installed manifest still
            // lists the old digests, so the next update selects them again.
            cleanUp();
            throw;
        }
        // The temp file has normally been moved away by now, and unlinking a missing file does
        // nothing. The rmdir after the loop succeeds only on an empty folder, so an archive's
        // partial download survives.
        cleanUp();
    }
    ::rmdir(downloadFolder.c_str());
}

// Downloads the archive, checks its digest, unpacks it beside the download, verifies each unpacked
// file and then copies them into the library. No library file is replaced until the whole payload
// has been verified.
void SoundLibraryInstaller::installFromArchive(Run& run, const SoundLibraryManifest& m) {
    const auto& archive = *m.archive;
    const auto parts = URLParts::parse(archive.url);
    if (!parts || parts->scheme.empty()) throw SoundLibraryInstallError::noSourceAvailable();
    // The peak holds the archive and its unpacked files in the download folder and the copies in
    // the library: both volumes are checked before anything is written.
    const int64_t unpacked = std::max<int64_t>(m.totalBytes(), 0);
    const fs::path probe = downloadFolder;
    // The folders may not exist yet, so this climbs to the nearest existing ancestor and reads its
    // device number. The component count stops the climb at "/".
    auto volumeOf = [](fs::path path) -> std::optional<dev_t> {
        while (!existsNoFollow(path) && std::distance(path.begin(), path.end()) >= 2) path = path.parent_path();
        struct stat info {};
        if (::stat(path.c_str(), &info) != 0) return std::nullopt;
        return info.st_dev;
    };
    const auto rootVolume = volumeOf(root_);
    // With an archive of 2 GB and 3 GB unpacked, one shared volume needs 2 + 3 + 3 = 8 GB;
    // separate volumes need 3 GB for the library and 5 GB for the download folder. An unknown
    // volume is treated as separate.
    if (rootVolume && rootVolume == volumeOf(probe)) {
        SoundLibraryFiles::requireDiskSpace(root_, saturatingAdd(archive.size, saturatingAdd(unpacked, unpacked)),
                                            freeSpace);
    } else {
        SoundLibraryFiles::requireDiskSpace(root_, unpacked, freeSpace);
        SoundLibraryFiles::requireDiskSpace(probe, saturatingAdd(archive.size, unpacked), freeSpace);
    }
    ensurePrivateFolder(downloadFolder);
    // A fixed name, unlike the random ones of updateFiles, so the next attempt finds the matching
    // ".partial" file and continues it.
    const fs::path archiveFile = downloadFolder / archiveFileName;
    const fs::path payload = downloadFolder / payloadFolderName;
    // What a crash during hashing or unpacking left behind; the ".partial" stays to be resumed.
    ::unlink(archiveFile.c_str());
    removeQuietly(payload);
    auto clearAll = [&] { removeQuietly(downloadFolder); };
    try {
        download(run, archive.url, archiveFile, archive.size, true, chunkSize);
    } catch (...) {
        // Only an unreachable server leaves the partial download for a resume; cancellation and
        // other failures delete the whole folder.
        if (!isServerUnreachable(std::current_exception())) clearAll();
        throw;
    }
    try {
        post(run, [this] { phase.set(Phase::verifying(0.0)); });
        const std::string digest = SoundLibraryFiles::sha256Streamed(
            archiveFile, chunkSize, [&run] { return run.cancelled(); },
            [this, &run](double p) {
                post(run, [this, p] {
                    // A progress value is applied only while this stage is still showing, so it
                    // cannot pull the display back from another phase.
                    if (phase.get().kind == Phase::Case::verifying) phase.set(Phase::verifying(p));
                });
            });
        // A mismatch reaches the catch below, which empties the folder. A resumed download that
        // went wrong is therefore not continued again; the next attempt starts from zero.
        if (digest != SoundLibraryFiles::lowercasedDigest(archive.sha256))
            throw SoundLibraryInstallError::checksumMismatch("archive");
        run.check();
        post(run, [this] { phase.set(Phase::extracting()); });
        std::error_code ec;
        fs::create_directories(payload, ec);
        if (ec) throw FileError(payload, "create folder", ec.value());
        ZipExtractLimits limits;
        // Hands the extractor the manifest's paths with their sizes, and the total below, as the
        // bounds for unpacking. Negative sizes count as zero.
        for (const auto& file : m.files) limits.allowed[file.path] = std::max<int64_t>(file.size, 0);
        limits.totalBytes = unpacked;
        try {
            // The extractor receives no cancel test, so a cancel() during unpacking takes effect
            // only in the steps after it.
            extractor_(archiveFile, payload, limits);
        } catch (const std::exception& error) {
            throw SoundLibraryInstallError::io("解压失败：" + soundLibraryErrorText(error));
        }
        post(run, [this] { phase.set(Phase::installing(0.0)); });
        auto report = [this, &run](double p) {
            post(run, [this, p] {
                if (phase.get().kind == Phase::Case::installing) phase.set(Phase::installing(p));
            });
        };
        // Verification fills the first half of the installing progress and the copying below fills
        // the second.
        SoundLibraryFiles::verifyExtractedParallel(
            payload, m, [&run] { return run.cancelled(); }, [&](double p) { report(0.5 * p); }, WorkerPool::shared());
        fs::create_directories(root_, ec);
        if (ec) throw FileError(root_, "create folder", ec.value());
        const size_t n = m.files.size();
        for (size_t i = 1; i <= n; ++i) {
            run.check();
            const auto& file = m.files[i - 1];
            const fs::path source = payload / file.path;
            // Raised as a checksum mismatch, so a file missing from the payload is classed with
            // damaged content.
            if (!existsNoFollow(source)) throw SoundLibraryInstallError::checksumMismatch("缺失 " + file.path);
            // Copies instead of moving, so the payload stays whole until clearAll(); the space
            // check above counts both sets.
            SoundLibraryFiles::replaceFile(root_ / file.path, source, true);
            // With four files, the first copy reports 0.5 + 0.125 = 0.625 and the last reports 1.
            report(0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n));
        }
    } catch (...) {
        // Also removes the verified archive, so an install that fails or is cancelled from here on
        // has to download it again. Files already copied stay in the library without a new record.
        clearAll();
        throw;
    }
    clearAll();
}

}  // namespace qarn
