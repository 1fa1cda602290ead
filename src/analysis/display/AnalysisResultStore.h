#pragma once
// The size-capped folder of matrix files under the application-support folder that keeps
// analysed matrices across launches. Writes run on one serial queue; a reader sees a whole old
// file or a whole new one, and a file that does not decode for its key is deleted by the read
// that finds it. No operation throws.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "analysis/TimeFrequencyMatrixCache.h"
#include "platform/SerialQueue.h"

namespace qarn {

class AnalysisResultStore : public AnalysisMatrixStoring {
public:
    struct Stats {
        std::int64_t hits = 0;
        std::int64_t misses = 0;
        std::int64_t writes = 0;
        std::int64_t deletes = 0;
        std::int64_t byteSize = 0;
        bool operator==(const Stats&) const = default;
    };

    static constexpr std::int64_t defaultByteCap = 536870912;
    // New files since the last prune that make the next write prune.
    static constexpr std::int64_t pruneEveryBytes = 33554432;

    // A store without a root does nothing and finds nothing. Creates no folder, reads nothing.
    AnalysisResultStore(std::optional<std::filesystem::path> root, std::string versionTag,
                        std::int64_t byteCap = defaultByteCap);
    // Waits for the writes queued before.
    ~AnalysisResultStore() override;
    AnalysisResultStore(const AnalysisResultStore&) = delete;
    AnalysisResultStore& operator=(const AnalysisResultStore&) = delete;

    // "AnalysisCache" in the application-support folder, the analysis version as tag, the default
    // cap; made on first use.
    static std::shared_ptr<AnalysisResultStore> shared();
    // Makes the shared store the disk of the shared memory cache (start-up).
    static void installShared();

    // 64-bit FNV-1a of versionTag + "|" + scope + "#" + fingerprint, lower-case hexadecimal
    // without leading zeros, then ".tfm".
    static std::string fileName(const AnalysisCacheKey& key, const std::string& versionTag);
    std::string fileName(const AnalysisCacheKey& key) const { return fileName(key, versionTag_); }

    const std::optional<std::filesystem::path>& root() const { return root_; }
    const std::string& versionTag() const { return versionTag_; }

    // On the calling thread.
    std::optional<TimeFrequencyMatrix> load(const AnalysisCacheKey& key) override;
    // Queues a write; a write of the key still waiting in the queue takes the newer matrix.
    // Matrices without columns are never written.
    void enqueueStore(const TimeFrequencyMatrix& matrix, const AnalysisCacheKey& key) override;
    void enqueueStore(std::shared_ptr<const TimeFrequencyMatrix> matrix, const AnalysisCacheKey& key) override;
    // These three wait for every write queued before them; never call them from a write job.
    void remove(const std::vector<AnalysisCacheKey>& keys) override;
    // Deletes the regular files of the folder, whatever their names; links and folders stay.
    void removeAll() override;
    void flush();

    Stats stats() const;

private:
    using PendingKey = std::pair<std::string, std::string>;
    struct Pending {
        // The newest matrix not yet taken by a write job; null while a job writes the key and
        // nothing newer waits.
        std::shared_ptr<const TimeFrequencyMatrix> matrix;
    };

    void write(const AnalysisCacheKey& key);
    void prune(const std::filesystem::path& root);

    const std::optional<std::filesystem::path> root_;
    const std::string versionTag_;
    const std::int64_t byteCap_;

    mutable std::mutex lock_;
    Stats statsValue_;
    std::map<PendingKey, Pending> pendingWrites_;
    std::int64_t bytesSincePrune_ = 0;
    // Used only on io_: whether this launch has measured (and, over the cap, pruned) the folder.
    bool prunedAtOpen_ = false;

    // Last, so that it is destroyed first: its queued jobs still see the members above.
    SerialQueue io_;
};

}  // namespace qarn
