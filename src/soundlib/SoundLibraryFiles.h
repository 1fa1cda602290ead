#pragma once
// The installer's file work that runs on any thread and keeps no state: the installed record and
// its inspection, adoption, the free-space check, version comparison, streamed digests and
// verification, obsolete-file clean-up, file replacement and download addresses.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "soundlib/SoundLibraryInstallError.h"
#include "soundlib/SoundLibraryManifest.h"

namespace qarn {

class WorkerPool;

struct SoundLibraryInspection {
    std::optional<std::string> installedVersion;
    std::string manifestVersion;
    std::vector<std::string> missing;
    std::vector<std::string> sizeMismatch;
    bool canAdopt = false;
    int64_t fileCount = 0;
    int64_t installedFileCount = 0;
    int64_t installedBytes = 0;

    bool isInstalled() const { return installedVersion.has_value(); }
    bool hasProblems() const { return !missing.empty() || !sizeMismatch.empty(); }
    bool isUpToDate() const { return installedVersion && *installedVersion == manifestVersion && !hasProblems(); }
    bool operator==(const SoundLibraryInspection&) const = default;
};

namespace SoundLibraryFiles {

using CancelTest = std::function<bool()>;
using ProgressSink = std::function<void(double)>;
// The bytes available to unprivileged writers on the volume holding an existing path, or nothing
// when that cannot be learned.
using FreeSpaceQuery = std::function<std::optional<int64_t>(const std::filesystem::path&)>;

// The installed manifest kept beside the record, so that an update can tell a file whose content
// changed at the same size.
inline constexpr const char* installedManifestFileName = ".qarn-library-manifest.json";
inline constexpr const char* installLockFileName = ".qarn-installing";

std::optional<SoundLibraryRegistration> installedRegistration(const std::filesystem::path& root);
void writeRegistration(const SoundLibraryRegistration& record, const std::filesystem::path& root);
std::optional<SoundLibraryManifest> installedManifest(const std::filesystem::path& root);
void writeInstalledManifest(const SoundLibraryManifest& manifest, const std::filesystem::path& root);
std::filesystem::path installLockURL(const std::filesystem::path& root);

SoundLibraryInspection inspect(const std::filesystem::path& root, const SoundLibraryManifest& manifest);
// True when the folder has a record or has just been given one (mode "adopt").
bool adoptExisting(const std::filesystem::path& root, const SoundLibraryManifest& manifest);

// statvfs: f_bavail × f_frsize.
std::optional<int64_t> systemFreeSpace(const std::filesystem::path& path);
// Measures the nearest existing ancestor of `path`; an unknown capacity skips the check.
void requireDiskSpace(const std::filesystem::path& path, int64_t needed, const FreeSpaceQuery& query = systemFreeSpace);

// Digests compare in lower case.
std::string lowercasedDigest(std::string text);

bool isNewer(const std::string& major, const std::string& than);
SoundLibraryFailureKind failureKind(const std::exception& error);

std::string sha256Streamed(const std::filesystem::path& file, int64_t chunkSize, const CancelTest& shouldCancel = {},
                           const ProgressSink& onProgress = {});
void verifyOneFile(const std::filesystem::path& folder, const SoundLibraryManifest::File& file);
// One job per file on `pool`, at most the pool's size running; the failure of the earliest entry
// is thrown, progress counts successes only.
void verifyExtractedParallel(const std::filesystem::path& folder, const SoundLibraryManifest& manifest,
                             const CancelTest& shouldCancel, const ProgressSink& onProgress, WorkerPool& pool);

bool isContained(const std::filesystem::path& location, const std::filesystem::path& folder);
void removeObsoleteFiles(const std::filesystem::path& root, const SoundLibraryManifest& manifest,
                         const CancelTest& shouldCancel = {});
void removeEmptyDirectories(const std::set<std::string>& folders, const std::filesystem::path& root);

// Puts `source` at `target`: through a staging copy beside the target (`copy`), or by moving the
// source, falling back to copy-then-remove across volumes.
void replaceFile(const std::filesystem::path& target, const std::filesystem::path& source, bool copy);

std::string directoryURL(const std::string& url);
std::optional<std::string> fileURL(const std::string& path, const std::string& base);
// `manifestURL` is the installer's own manifest address.
std::optional<std::string> downloadBaseURL(const SoundLibraryManifest& manifest,
                                           const std::optional<std::string>& manifestURL);

}  // namespace SoundLibraryFiles

}  // namespace qarn
