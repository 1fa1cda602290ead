#pragma once
// Downloads, verifies and installs the official sample library into the folder the sound stores
// read. The object and its published state belong to the main thread; each installation or
// update check runs as straight-line code on its own thread and reaches the published state by
// posting to the main loop. One operation runs at a time: a call while another is running (or a
// cancelled one has not yet ended) is refused.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/CancellationToken.h"
#include "platform/DownloadTransport.h"
#include "platform/Observable.h"
#include "platform/Thread.h"
#include "soundlib/SoundLibraryFiles.h"
#include "storage/ZipExtractor.h"

namespace qarn {

struct SoundLibraryInstallPhase {
    enum class Case { idle, checking, downloading, extracting, verifying, installing, done, failed };
    Case kind = Case::idle;
    std::optional<double> fraction;
    std::string text;  // the version of `done`, the error text of `failed`

    static SoundLibraryInstallPhase idle() { return {}; }
    static SoundLibraryInstallPhase checking() { return {Case::checking, {}, {}}; }
    static SoundLibraryInstallPhase downloading(std::optional<double> f) { return {Case::downloading, f, {}}; }
    static SoundLibraryInstallPhase extracting() { return {Case::extracting, {}, {}}; }
    static SoundLibraryInstallPhase verifying(std::optional<double> f) { return {Case::verifying, f, {}}; }
    static SoundLibraryInstallPhase installing(std::optional<double> f) { return {Case::installing, f, {}}; }
    static SoundLibraryInstallPhase done(std::string version) { return {Case::done, {}, std::move(version)}; }
    static SoundLibraryInstallPhase failed(std::string text) { return {Case::failed, {}, std::move(text)}; }

    bool isBusy() const {
        return kind == Case::checking || kind == Case::downloading || kind == Case::extracting ||
               kind == Case::verifying || kind == Case::installing;
    }
    bool operator==(const SoundLibraryInstallPhase&) const = default;
};

class SoundLibraryInstaller {
public:
    // (archive, destination, what may be written)
    using Extractor =
        std::function<void(const std::filesystem::path&, const std::filesystem::path&, const ZipExtractLimits&)>;

    static constexpr const char* didInstallNotification = "soundLibrary.didInstall";
    static constexpr const char* versionKey = "version";
    static constexpr const char* installLockFileName = ".qarn-installing";
    // The placeholder of the official service; QARN_SOUND_LIBRARY_MANIFEST_URL names a real one.
    static constexpr const char* productionManifestURL = "https://sound.qarn.invalid/sound-library/manifest.json";
    static constexpr int64_t chunkSize = 8388608;
    static const std::vector<double>& downloadRetryDelays();

    // Every argument may be absent: the default root, not configured, the default transport and
    // extractor.
    explicit SoundLibraryInstaller(std::optional<std::filesystem::path> root = std::nullopt,
                                   std::optional<std::string> manifestURL = std::nullopt,
                                   DownloadTransport transport = {}, Extractor extractor = {});
    ~SoundLibraryInstaller();
    SoundLibraryInstaller(const SoundLibraryInstaller&) = delete;
    SoundLibraryInstaller& operator=(const SoundLibraryInstaller&) = delete;

    // The default-root rule; a machine-wide folder (not writable by users) gives the user folder.
    static std::filesystem::path defaultRoot();
    static std::optional<std::string> configuredManifestURL();
    static Extractor defaultExtractor();
    // A private folder under $XDG_CACHE_HOME/Qarn (0700, ours), created on use.
    static std::filesystem::path defaultDownloadFolder();

    bool isConfigured() const { return manifestURL_.has_value(); }
    const std::filesystem::path& root() const { return root_; }
    const std::optional<std::string>& manifestURL() const { return manifestURL_; }
    bool isRunning() const { return running_; }

    std::optional<std::string> installedVersion() const;
    SoundLibraryInspection inspect(const SoundLibraryManifest& manifest) const;
    bool adoptExisting(const SoundLibraryManifest& manifest) const;

    // Fetches the manifest; `completion` runs on the main thread with the manifest or the error.
    // False (and no call) while another operation runs.
    using CheckCompletion = std::function<void(std::optional<SoundLibraryManifest>, std::exception_ptr)>;
    bool checkForUpdates(CheckCompletion completion = {});
    // Starts an installation; `completion` runs on the main thread once it has ended in any way.
    // False while another operation runs.
    bool install(const SoundLibraryManifest& manifest, std::function<void()> completion = {});
    void cancel();

    // One download on the calling thread, outside any installation: the ranged requests, the
    // resuming and the handling of answers that an installation's download has, without progress.
    // Throws what that download throws.
    void download(const std::string& url, const std::filesystem::path& destination, int64_t expectedBytes,
                  int64_t chunk = chunkSize, CancellationToken token = {});

    Observable<SoundLibraryInstallPhase> phase;
    Observable<std::optional<SoundLibraryInspection>> inspection;
    Observable<std::optional<SoundLibraryManifest>> manifest;
    Observable<std::optional<int>> downloadRetry;
    Observable<std::optional<SoundLibraryFailureKind>> failureKind;

    // Settable by code of this library and by tests.
    int64_t updateThrottleBatchSize = 50;
    uint64_t updateThrottleDelayNs = 500000000;
    std::function<void(double)> progressObserver;
    // Retry waits are `downloadRetryDelays()` times this.
    double retryDelayScale = 1.0;
    SoundLibraryFiles::FreeSpaceQuery freeSpace = SoundLibraryFiles::systemFreeSpace;
    std::filesystem::path downloadFolder;
    std::string applicationVersion;

private:
    struct Life;
    struct Run;

    void startWorker(std::string name, std::function<void()> body);
    void post(Run& run, std::function<void()> fn);
    void performInstall(Run& run, const SoundLibraryManifest& manifest);
    void installFromArchive(Run& run, const SoundLibraryManifest& manifest);
    void updateFiles(Run& run, const SoundLibraryManifest& manifest);
    void download(Run& run, const std::string& url, const std::filesystem::path& destination, int64_t expectedBytes,
                  bool reportsProgress, int64_t chunk);
    HTTPResponseHead transportWithRetry(Run& run, const HTTPRequest& request,
                                        const std::function<void(const HTTPResponseHead&)>& onHead,
                                        const std::function<void(std::string_view)>& onBody,
                                        const std::function<void()>& onAttemptFailed);

    std::filesystem::path root_;
    std::optional<std::string> manifestURL_;
    DownloadTransport transport_;
    Extractor extractor_;
    std::optional<std::string> etag_;
    std::shared_ptr<Run> current_;
    bool running_ = false;
    Thread worker_;
    std::shared_ptr<Life> life_;
};

}  // namespace qarn
