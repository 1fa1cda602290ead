#pragma once
// The process-wide memory of time-frequency matrices, keyed by what a matrix describes and by the
// fingerprint of the render it came from. Callable from any thread.
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "analysis/TimeFrequencyMatrix.h"

namespace qarn {

struct AnalysisCacheKey {
    std::string scope;
    std::string fingerprint;
    bool operator==(const AnalysisCacheKey&) const = default;
};

// Where matrices outlive the process. The memory cache calls it outside its own lock.
class AnalysisMatrixStoring {
public:
    virtual ~AnalysisMatrixStoring() = default;
    virtual std::optional<TimeFrequencyMatrix> load(const AnalysisCacheKey& key) = 0;
    virtual void enqueueStore(const TimeFrequencyMatrix& matrix, const AnalysisCacheKey& key) = 0;
    // The same for a matrix the caller shares and never changes again: a store may keep it
    // instead of copying it.
    virtual void enqueueStore(std::shared_ptr<const TimeFrequencyMatrix> matrix, const AnalysisCacheKey& key) {
        if (matrix) enqueueStore(*matrix, key);
    }
    virtual void remove(const std::vector<AnalysisCacheKey>& keys) = 0;
    virtual void removeAll() = 0;
};

class TimeFrequencyMatrixCache {
public:
    static TimeFrequencyMatrixCache& shared();

    // Unbounded; entries leave only through remove, clearMemory and removeAll.
    void store(const TimeFrequencyMatrix& matrix, const std::string& scope, const std::string& fingerprint);
    // Keeps the matrix itself, shared with the caller, who must not change it afterwards.
    void store(std::shared_ptr<const TimeFrequencyMatrix> matrix, const std::string& scope,
               const std::string& fingerprint);
    // Memory only; never reads the disk.
    std::optional<TimeFrequencyMatrix> matrix(const std::string& scope, const std::string& fingerprint) const;
    // The entry itself, without copying it; null when memory lacks it. Stays valid after the
    // entry is replaced or removed.
    std::shared_ptr<const TimeFrequencyMatrix> sharedMatrix(const std::string& scope,
                                                            const std::string& fingerprint) const;
    void remove(const std::vector<AnalysisCacheKey>& keys);
    // Loads into memory the keys memory lacks (an entry stored meanwhile stays); returns how many
    // the disk had. Blocks while reading: call it off the main thread.
    std::size_t hydrate(const std::vector<AnalysisCacheKey>& keys);
    void clearMemory();
    void removeAll();

    // None until the disk store is installed; a matrix then goes to disk the first time its key is
    // stored, and again when it replaces one of another column count or duration.
    std::shared_ptr<AnalysisMatrixStoring> disk() const;
    void setDisk(std::shared_ptr<AnalysisMatrixStoring> disk);

    // cacheVersion + "|" + scope + "|" + fingerprint.
    static std::string memoryKey(const std::string& scope, const std::string& fingerprint);

private:
    mutable std::mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<const TimeFrequencyMatrix>> storage_;
    std::shared_ptr<AnalysisMatrixStoring> disk_;
};

}  // namespace qarn
