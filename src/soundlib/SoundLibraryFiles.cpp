/*
 * Does the disk side of a sound library: keeps the registration and installed manifest, compares a
 * folder with a manifest, verifies digests, swaps files into place, clears out dropped ones and
 * builds download addresses. Reading a record turns a failure into an empty optional, while
 * writing and verification throw. `inspect` looks at presence and size only and is what adoption
 * relies on; contents are hashed by `verifyOneFile`, which `verifyExtractedParallel` spreads over
 * a worker pool. Deletion of obsolete files and empty folders goes through `isContained`, which
 * keeps it inside the root.
 */
#include "soundlib/SoundLibraryFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>

#include "foundation/AtomicJSONFile.h"
#include "foundation/Logger.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/SHA256.h"
#include "platform/URLParts.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"
#include "platform/WorkerPool.h"

namespace qarn::SoundLibraryFiles {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t maxRecordBytes = 1 << 20;
// The installed manifest lists every file of the library: thousands of entries, not millions.
constexpr uint64_t maxInstalledManifestBytes = 64u << 20;

// `stat` follows links, so a link to a regular file gives the size of its target. A missing path,
// a folder or a device gives no size, which callers treat as a missing file.
std::optional<int64_t> sizeOf(const fs::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    return static_cast<int64_t>(info.st_size);
}

}  // namespace

std::string lowercasedDigest(std::string text) {
    // The cast to unsigned char is needed because `tolower` is undefined for negative values other
    // than EOF.
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::optional<SoundLibraryRegistration> installedRegistration(const fs::path& root) {
    try {
        return SoundLibraryRegistration::decode(
            readFile(root / SoundLibraryManifest::registrationFileName, maxRecordBytes));
    } catch (const std::exception&) {
        // A record that is absent, unreadable or malformed looks the same to callers: nothing is
        // registered.
        return std::nullopt;
    }
}

void writeRegistration(const SoundLibraryRegistration& record, const fs::path& root) {
    std::error_code ec;
    fs::create_directories(root, ec);
    if (ec) throw FileError(root, "create folder", ec.value());
    AtomicJSONFile::writeJSON(record.toJson(), root / SoundLibraryManifest::registrationFileName);
}

std::optional<SoundLibraryManifest> installedManifest(const fs::path& root) {
    try {
        auto manifest = SoundLibraryManifest::decode(
            readFile(root / installedManifestFileName, maxInstalledManifestBytes));
        return manifest;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void writeInstalledManifest(const SoundLibraryManifest& manifest, const fs::path& root) {
    AtomicJSONFile::writeJSON(manifest.toJson(), root / installedManifestFileName);
}

fs::path installLockURL(const fs::path& root) { return root / installLockFileName; }

// Reads no file contents. A missing file is left out of the count and the byte total; one of the
// wrong size is included in both and also listed as a mismatch.
SoundLibraryInspection inspect(const fs::path& root, const SoundLibraryManifest& manifest) {
    SoundLibraryInspection result;
    for (const auto& file : manifest.files) {
        const auto size = sizeOf(root / file.path);
        if (!size) {
            result.missing.push_back(file.path);
            continue;
        }
        result.installedFileCount += 1;
        // On overflow the builtin stores the wrapped sum, so the total is pinned to the maximum
        // instead of turning negative.
        if (__builtin_add_overflow(result.installedBytes, *size, &result.installedBytes))
            result.installedBytes = std::numeric_limits<int64_t>::max();
        if (*size != file.size) result.sizeMismatch.push_back(file.path);
    }
    if (auto record = installedRegistration(root)) result.installedVersion = record->version;
    result.manifestVersion = manifest.version;
    // An empty manifest has nothing that could be missing, so without the `empty` test it would
    // fit any folder.
    result.canAdopt = !result.installedVersion && !manifest.files.empty() && !result.hasProblems();
    result.fileCount = static_cast<int64_t>(manifest.files.size());
    return result;
}

// An existing registration is enough for true, whatever its version; the files are then not
// compared. Otherwise each listed file must be present with the right size, and no digest is
// computed.
bool adoptExisting(const fs::path& root, const SoundLibraryManifest& manifest) {
    if (installedRegistration(root)) return true;
    if (!inspect(root, manifest).canAdopt) return false;
    try {
        writeRegistration(
            SoundLibraryRegistration(manifest.version, SoundLibraryRegistration::adoptMode, manifest, Date::now()),
            root);
    } catch (const std::exception& error) {
        Logger::warn("[TD-1483] 库收编登记失败：" + soundLibraryErrorText(error));
        // A failed write is logged and reported as false, so the caller sees the library as not
        // adopted rather than an exception.
        return false;
    }
    return true;
}

std::optional<int64_t> systemFreeSpace(const fs::path& path) {
    struct statvfs info {};
    if (::statvfs(path.c_str(), &info) != 0) return std::nullopt;
    uint64_t bytes = 0;
    // Blocks open to unprivileged users times the fragment size: 1000 blocks of 4096 bytes give
    // 4096000. A product beyond the signed range is reported as the largest value.
    if (__builtin_mul_overflow(static_cast<uint64_t>(info.f_bavail), static_cast<uint64_t>(info.f_frsize), &bytes) ||
        bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(bytes);
}

void requireDiskSpace(const fs::path& path, int64_t needed, const FreeSpaceQuery& query) {
    // The install folder may not exist yet and cannot be queried then, so the walk climbs to the
    // nearest existing ancestor: for /data/lib/new with only /data present, /data is asked. It
    // stops at a single component.
    fs::path at = path;
    while (!existsNoFollow(at) && std::distance(at.begin(), at.end()) >= 2) at = at.parent_path();
    if (!query) return;
    const auto available = query(at);
    // Unknown free space does not block the install; only a known shortage throws, and exactly
    // `needed` bytes is enough.
    if (!available) return;
    if (*available < needed) throw SoundLibraryInstallError::insufficientDiskSpace(needed, *available);
}

// Compares dotted versions number by number, not as text: "1.10" is newer than "1.9" because 10 >
// 9. Equal versions are not newer.
bool isNewer(const std::string& major, const std::string& than) {
    auto pieces = [](const std::string& text) {
        std::vector<int64_t> values;
        size_t start = 0;
        while (start <= text.size()) {
            size_t dot = text.find('.', start);
            if (dot == std::string::npos) dot = text.size();
            const std::string piece = text.substr(start, dot - start);
            // Empty pieces are dropped, so "1..2" reads as {1, 2}.
            if (!piece.empty()) {
                int64_t value = 0;
                size_t i = (piece[0] == '+' || piece[0] == '-') ? 1 : 0;
                bool ok = i < piece.size();
                for (; ok && i < piece.size(); ++i) {
                    if (!std::isdigit(static_cast<unsigned char>(piece[i])) ||
                        __builtin_mul_overflow(value, 10, &value) ||
                        __builtin_add_overflow(value, piece[i] - '0', &value))
                        ok = false;
                }
                // A piece that is not all digits after an optional sign, or that overflows, counts
                // as 0: "1.2b" becomes {1, 0}.
                values.push_back(ok ? (piece[0] == '-' ? -value : value) : 0);
            }
            start = dot + 1;
        }
        return values;
    };
    const auto a = pieces(major);
    const auto b = pieces(than);
    for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        // The shorter version is padded with zeros, so "1.2" and "1.2.0" are equal.
        const int64_t x = i < a.size() ? a[i] : 0;
        const int64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return false;
}

// Only a digest mismatch and an unreachable server have a kind of their own; cancellation, I/O
// errors and foreign exceptions all become `other`.
SoundLibraryFailureKind failureKind(const std::exception& error) {
    if (const auto* ours = dynamic_cast<const SoundLibraryInstallError*>(&error)) {
        if (ours->kind() == SoundLibraryInstallError::Kind::checksumMismatch) return SoundLibraryFailureKind::checksum;
        if (ours->kind() == SoundLibraryInstallError::Kind::serverUnreachable)
            return SoundLibraryFailureKind::serverUnreachable;
    }
    return SoundLibraryFailureKind::other;
}

// Hashes the file in chunks and returns the digest as hex. Cancellation is tested before each
// read, so it takes effect within one chunk, and it is thrown rather than returned.
std::string sha256Streamed(const fs::path& file, int64_t chunkSize, const CancelTest& shouldCancel,
                           const ProgressSink& onProgress) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw SoundLibraryInstallError::io(file.string() + ": " + systemErrorText(errno));
    // Closes the descriptor on every way out, the throws in the loop included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    std::optional<int64_t> length;
    struct stat info {};
    if (::fstat(fd, &info) == 0) length = static_cast<int64_t>(info.st_size);
    // Needs a known size of at least one byte, since the fraction divides by it; an empty file
    // reports only the closing 1.0.
    const bool perChunk = onProgress && length && *length >= 1;
    // The buffer is reused for every chunk: memory stays at one chunk whatever the file's size.
    const size_t bufferSize = static_cast<size_t>(std::clamp<int64_t>(chunkSize, 1, int64_t{64} << 20));
    // At least one byte: with an empty buffer `read` would return 0 and the loop would take that
    // for the end of the file.
    std::string buffer(bufferSize, '\0');
    SHA256 digest;
    int64_t read = 0;
    while (true) {
        if (shouldCancel && shouldCancel()) throw SoundLibraryInstallError::cancelled();
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            // A signal interrupted the read before it delivered data; retrying passes the
            // cancellation test again.
            if (errno == EINTR) continue;
            // A failed read would otherwise hash a prefix and show up as a digest mismatch.
            throw SoundLibraryInstallError::io(file.string() + ": " + systemErrorText(errno));
        }
        if (got == 0) break;
        digest.update(buffer.data(), static_cast<size_t>(got));
        read += got;
        if (perChunk) onProgress(static_cast<double>(read) / static_cast<double>(*length));
    }
    if (onProgress) onProgress(1.0);
    return digest.finishHex();
}

// Goes from cheap to costly, so a missing or wrongly sized file is rejected without hashing. All
// three failures are of the checksum kind and differ in their text; a read error keeps its I/O
// kind.
void verifyOneFile(const fs::path& folder, const SoundLibraryManifest::File& file) {
    const auto size = sizeOf(folder / file.path);
    if (!size) throw SoundLibraryInstallError::checksumMismatch("缺失 " + file.path);
    if (*size != file.size) throw SoundLibraryInstallError::checksumMismatch("大小 " + file.path);
    // The manifest's digest is lowercased first, so its letter case does not affect the outcome.
    if (sha256Streamed(folder / file.path, 1 << 20) != lowercasedDigest(file.sha256))
        throw SoundLibraryInstallError::checksumMismatch(file.path);
}

// Pool workers claim file indices from a shared counter and queue one result per file; the calling
// thread blocks, takes the results in order of completion and calls `onProgress` itself. It
// therefore depends on `pool` having a thread free to run the work.
void verifyExtractedParallel(const fs::path& folder, const SoundLibraryManifest& manifest,
                             const CancelTest& shouldCancel, const ProgressSink& onProgress, WorkerPool& pool) {
    const size_t n = manifest.files.size();
    if (n == 0) return;
    struct Shared {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<size_t, std::exception_ptr>> finished;
        std::atomic<size_t> next{0};
        std::atomic<bool> stop{false};
    };
    // Shared ownership, because a worker makes its last, out-of-range claim after the final result
    // is queued, when the caller may already have returned.
    auto shared = std::make_shared<Shared>();
    const size_t workers = std::max<size_t>(1, std::min(n, pool.threadCount()));
    for (size_t w = 0; w < workers; ++w) {
        pool.submit([shared, &folder, &manifest, &shouldCancel, n] {
            while (true) {
                const size_t index = shared->next.fetch_add(1);
                if (index >= n) return;
                std::exception_ptr failure;
                try {
                    // After a stop the remaining files are still claimed and reported as
                    // cancelled, because the caller waits for exactly `n` results.
                    if (shared->stop.load() || (shouldCancel && shouldCancel()))
                        throw SoundLibraryInstallError::cancelled();
                    verifyOneFile(folder, manifest.files[index]);
                } catch (...) {
                    // Kept as a value, so that the error crosses to the calling thread instead of
                    // escaping into the pool.
                    failure = std::current_exception();
                }
                std::lock_guard lock(shared->mutex);
                shared->finished.emplace_back(index, failure);
                shared->changed.notify_all();
            }
        });
    }
    size_t taken = 0;
    size_t verified = 0;
    std::optional<std::pair<size_t, std::exception_ptr>> earliest;
    std::unique_lock lock(shared->mutex);
    while (taken < n) {
        // The predicate covers results queued before the wait began as well as spurious wake-ups.
        shared->changed.wait(lock, [&] { return shared->finished.size() > taken; });
        while (taken < shared->finished.size()) {
            // Copied out, since `finished` may grow and move its storage while the lock is
            // released for the callback.
            auto [index, failure] = shared->finished[taken++];
            if (failure) {
                shared->stop = true;
                // The lowest index wins, not the first arrival: if file 7 fails and then file 4,
                // the error of file 4 is thrown.
                if (!earliest || index < earliest->first) earliest = std::make_pair(index, failure);
            } else {
                ++verified;
                if (onProgress) {
                    // Released so that workers can queue results during a slow callback.
                    lock.unlock();
                    onProgress(static_cast<double>(verified) / static_cast<double>(n));
                    lock.lock();
                }
            }
        }
    }
    if (earliest) std::rethrow_exception(earliest->second);
}

// Strict containment: a folder does not contain itself. Whole components are compared, so /lib2/x
// is not inside /lib.
bool isContained(const fs::path& location, const fs::path& folder) {
    auto normal = [](const fs::path& path) {
        std::error_code ec;
        auto absolute = fs::absolute(path, ec);
        if (ec) absolute = path;
        // Resolves links in the part of the path that exists, so a path through a link that leads
        // out of the folder counts as outside. If resolving fails, the textual form is used.
        auto resolved = fs::weakly_canonical(absolute.lexically_normal(), ec);
        if (ec) return absolute.lexically_normal();
        return resolved;
    };
    std::vector<std::string> inner;
    std::vector<std::string> outer;
    for (const auto& c : normal(location))
        if (!c.empty()) inner.push_back(c.string());
    for (const auto& c : normal(folder))
        if (!c.empty()) outer.push_back(c.string());
    if (outer.size() >= inner.size()) return false;
    return std::equal(outer.begin(), outer.end(), inner.begin());
}

// Deletes the regular files named in `removedFiles`. An entry that cannot or must not be deleted
// is skipped and the rest go on; cancellation is thrown between entries and leaves earlier
// deletions done.
void removeObsoleteFiles(const fs::path& root, const SoundLibraryManifest& manifest, const CancelTest& shouldCancel) {
    if (manifest.removedFiles.empty()) return;
    std::set<std::string> listed;
    for (const auto& file : manifest.files) listed.insert(file.path);
    std::set<std::string> folders;
    for (const auto& entry : manifest.removedFiles) {
        if (shouldCancel && shouldCancel()) throw SoundLibraryInstallError::cancelled();
        const std::string p = unicode::trimmed(entry);
        // A path that the manifest also lists as a current file is kept.
        if (listed.count(p)) continue;
        if (!SoundLibraryManifest::isValidRelativePath(p)) continue;
        const fs::path target = root / p;
        if (!isContained(target, root)) {
            Logger::warn("[TD-1774] removedFiles 越界（跳过）：" + p);
            continue;
        }
        struct stat info {};
        // `lstat` does not follow links, so a link or a folder under this name is left alone.
        if (::lstat(target.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        if (::unlink(target.c_str()) != 0) {
            Logger::warn("[TD-1774] 旧文件删除失败（跳过）：" + p + " — " + systemErrorText(errno));
            continue;
        }
        const auto slash = p.rfind('/');
        // "a/b/c.wav" gives "a/b"; the empty string stands for the root itself, which the clean-up
        // does not remove.
        folders.insert(slash == std::string::npos ? std::string() : p.substr(0, slash));
    }
    removeEmptyDirectories(folders, root);
}

// Removes each given folder if it is empty, then climbs through its parents as long as they are
// empty too. The climb ends below the root, because the root is not contained in itself.
void removeEmptyDirectories(const std::set<std::string>& folders, const fs::path& root) {
    auto depth = [](const std::string& path) {
        size_t count = 0;
        size_t start = 0;
        while (start <= path.size()) {
            size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            if (slash > start) ++count;
            start = slash + 1;
        }
        return count;
    };
    std::vector<std::string> ordered(folders.begin(), folders.end());
    // Deepest first, so "a/b" is gone before "a" is tested for being empty.
    std::stable_sort(ordered.begin(), ordered.end(),
                     [&](const std::string& a, const std::string& b) { return depth(a) > depth(b); });
    for (const auto& relative : ordered) {
        fs::path current = relative.empty() ? root : root / relative;
        while (isContained(current, root)) {
            std::error_code ec;
            fs::directory_iterator it(current, ec);
            // Stops at a folder that has entries, or that cannot be opened, for instance because
            // an earlier climb already removed it.
            if (ec || it != fs::directory_iterator()) break;
            // rmdir never follows a link and refuses a folder that gained an entry meanwhile.
            if (::rmdir(current.c_str()) != 0) break;
            current = current.parent_path();
        }
    }
}

namespace {
void copyFile(const fs::path& from, const fs::path& to) {
    std::error_code ec;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
    if (ec) throw FileError(to, "copy", ec.value());
}
void removeIfPresent(const fs::path& path) {
    // An absent file is no error. `unlink` removes a link itself rather than its target, and it
    // fails on a folder, which then throws.
    if (!existsNoFollow(path)) return;
    if (::unlink(path.c_str()) != 0) throw FileError(path, "remove", errno);
}
}  // namespace

// With `copy` the source stays; without it the source is moved and is gone afterwards. Missing
// parent folders are created in both cases.
void replaceFile(const fs::path& target, const fs::path& source, bool copy) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) throw FileError(target.parent_path(), "create folder", ec.value());
    if (copy) {
        // Staged in the target's own folder so that the final rename stays on one volume; the
        // random part keeps concurrent copies apart.
        const fs::path staging = target.parent_path() /
                                 ("." + target.filename().string() + ".tmp-" + UUID::random().string());
        try {
            copyFile(source, staging);
        } catch (...) {
            ::unlink(staging.c_str());
            throw;
        }
        // A failed copy has thrown by now, so this step is reached only with a complete staged
        // file.
        removeIfPresent(target);
        if (::rename(staging.c_str(), target.c_str()) != 0) throw FileError(target, "rename", errno);
        return;
    }
    removeIfPresent(target);
    if (::rename(source.c_str(), target.c_str()) == 0) return;
    // EXDEV means that source and target are on different volumes, where a rename cannot work; any
    // other error is final.
    if (errno != EXDEV) throw FileError(target, "rename", errno);
    // Another volume: copy beside the target, then drop the source.
    replaceFile(target, source, true);
    ::unlink(source.c_str());
}

namespace {
// The address split where its path ends: before "?" or "#".
std::pair<std::string, std::string> splitAtPathEnd(const std::string& url) {
    // The second part keeps its delimiter, so joining both gives the address back: "lib/v1?x=1"
    // splits into "lib/v1" and "?x=1".
    const size_t end = url.find_first_of("?#");
    if (end == std::string::npos) return {url, {}};
    return {url.substr(0, end), url.substr(end)};
}

bool parses(const std::string& url) { return URLParts::parse(url).has_value(); }
}  // namespace

// Puts the closing slash on the path, ahead of any query: "lib/v1?x=1" becomes "lib/v1/?x=1".
std::string directoryURL(const std::string& url) {
    auto [path, rest] = splitAtPathEnd(url);
    if (!path.empty() && path.back() == '/') return url;
    const std::string candidate = path + "/" + rest;
    // The original is returned only when it parses and the slash would break it.
    return parses(candidate) || !parses(url) ? candidate : url;
}

// Appends the encoded path to the base and puts the base's query back behind it: "a b.wav" on
// "lib?k=1" gives "lib/a%20b.wav?k=1".
std::optional<std::string> fileURL(const std::string& path, const std::string& base) {
    auto [prefix, rest] = splitAtPathEnd(directoryURL(base));
    static const std::string kept = "-._~!$&'()*+,;=:@";
    std::string encoded;
    for (char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // Slashes stay as separators, while "?" and "#" are escaped so that a file name cannot
        // start a query or fragment. "%" is escaped too, so `path` must arrive unencoded.
        if (c == '/' || std::isalnum(byte) || kept.find(c) != std::string::npos) {
            encoded += c;
        } else {
            // Room for the percent sign, two hex digits and the terminating null.
            char buffer[4];
            snprintf(buffer, sizeof buffer, "%%%02X", byte);
            encoded += buffer;
        }
    }
    const std::string result = prefix + encoded + rest;
    if (!parses(result)) return std::nullopt;
    return result;
}

// Tries the manifest's own base address, then the archive's, then the address the manifest came
// from; one that is absent or does not parse passes to the next.
std::optional<std::string> downloadBaseURL(const SoundLibraryManifest& manifest,
                                           const std::optional<std::string>& manifestURL) {
    if (manifest.filesBaseURL && parses(*manifest.filesBaseURL)) return directoryURL(*manifest.filesBaseURL);
    // Cuts after the last slash and drops the query: "lib/v1/pack.zip?x=1" becomes "lib/v1/".
    auto withoutLast = [](const std::string& url) {
        auto [path, rest] = splitAtPathEnd(url);
        const auto slash = path.rfind('/');
        return slash == std::string::npos ? path : path.substr(0, slash + 1);
    };
    if (manifest.archive && parses(manifest.archive->url)) {
        const std::string path = splitAtPathEnd(manifest.archive->url).first;
        const std::string last = path.substr(path.rfind('/') + 1);
        // A dot in the last segment marks it as a file name, which is cut off; otherwise the
        // address is taken as a folder and keeps its query.
        if (last.find('.') != std::string::npos) return directoryURL(withoutLast(manifest.archive->url));
        return directoryURL(manifest.archive->url);
    }
    if (!manifestURL || !parses(*manifestURL)) return std::nullopt;
    return directoryURL(withoutLast(*manifestURL));
}

}  // namespace qarn::SoundLibraryFiles
