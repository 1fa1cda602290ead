#pragma once
// An append-only record of how well the providers' prompt caches serve the assistant: one JSON line
// per streamed answer that reported usage, in "cache_usage.jsonl" of the application-support folder.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qarn {

class CacheUsageLedger : public std::enable_shared_from_this<CacheUsageLedger> {
public:
    struct Entry {
        std::string ts;
        std::string model;
        std::string endpoint;
        int64_t prompt = 0;
        int64_t hit = 0;
        int64_t miss = 0;
        int64_t completion = 0;
        std::optional<std::string> prefixHash;
        std::optional<std::string> sysHash;
        std::optional<std::string> toolsHash;
        std::optional<int64_t> hashVersion;
        bool operator==(const Entry&) const = default;
    };
    struct ModelStats {
        int64_t requests = 0, hit = 0, miss = 0, completion = 0;
        bool operator==(const ModelStats&) const = default;
    };
    struct DayStats {
        int64_t requests = 0, hit = 0, miss = 0, completion = 0, distinctPrefixHashes = 0;
        bool operator==(const DayStats&) const = default;
    };
    struct Summary {
        int64_t requests = 0, hit = 0, miss = 0, completion = 0, distinctPrefixHashes = 0;
        std::map<std::string, ModelStats> byModel;
        std::map<std::string, DayStats> byDay;
        double hitRate() const;
        bool operator==(const Summary&) const = default;
    };

    // On unless QARN_CACHE_LEDGER is exactly "0"; read once.
    static bool enabled();
    static std::shared_ptr<CacheUsageLedger> shared();
    static std::filesystem::path defaultFileURL();
    // Forgets the switch and the shared ledger (tests change the environment and the folders).
    static void resetForTesting();
    // Waits until every append queued so far has run.
    static void drainForTesting();

    static std::shared_ptr<CacheUsageLedger> make(std::optional<std::filesystem::path> fileURL = std::nullopt);

    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Returns at once; the line is written later on the ledger's serial queue. The endpoint is
    // stored without user name, password and query, so no key that rides in it reaches the file.
    void record(const std::string& model, const std::string& endpoint, int64_t prompt, std::optional<int64_t> hit,
                std::optional<int64_t> miss, int64_t completion, const std::optional<std::string>& prefixHash,
                const std::optional<std::string>& sysHash, const std::optional<std::string>& toolsHash);

    Summary summary() const;

    static std::string encode(const Entry& entry);
    static std::optional<Entry> decode(const std::string& line);

private:
    explicit CacheUsageLedger(std::filesystem::path fileURL) : fileURL_(std::move(fileURL)) {}
    void append(const Entry& entry);

    std::filesystem::path fileURL_;
    std::mutex lock_;
};

}  // namespace qarn
