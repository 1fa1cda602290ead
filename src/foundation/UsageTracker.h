#pragma once
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/Observable.h"
#include "platform/UUID.h"

namespace qarn {

class UserDefaults;

// The ledger of assistant tokens used on this machine: one record per model request, kept for 30
// days under the user-defaults key "ai_usage_records", with the user's own quota checked against
// the last 5 hours, the last 7 days and all kept records. Main thread.
class UsageTracker {
public:
    struct Quota {
        std::int64_t fiveHourLimit = 500000;
        std::int64_t sevenDayLimit = 2000000;
        std::int64_t totalLimit = 10000000;
        bool enabled = true;

        static Quota defaultQuota() { return Quota{}; }
        bool operator==(const Quota&) const = default;
    };

    struct UsageRecord {
        UUID id;
        Date timestamp;
        std::string model;
        std::int64_t promptTokens = 0;
        std::int64_t completionTokens = 0;

        UsageRecord() = default;
        // A record with a new identifier.
        UsageRecord(Date timestamp, std::string model, std::int64_t promptTokens, std::int64_t completionTokens);

        std::int64_t totalTokens() const;
        bool operator==(const UsageRecord&) const = default;

        // {"id", "timestamp" (seconds since 2001), "model", "promptTokens", "completionTokens"};
        // a missing "id" reads as a new one. Throws JsonError.
        nlohmann::json toJson() const;
        static UsageRecord fromJson(const nlohmann::json& json, const std::string& path = {});
    };

    static constexpr double retentionSeconds = 2592000;  // 30 days
    static constexpr double fiveHourSeconds = 18000;
    static constexpr double sevenDaySeconds = 604800;

    // Over the standard user defaults, created on first use.
    static UsageTracker& shared();
    static void resetForTesting();

    explicit UsageTracker(std::shared_ptr<UserDefaults> defaults);

    // Assignment publishes and stores nothing; the quota is never stored.
    Observable<Quota> quota{Quota::defaultQuota()};
    Observable<std::vector<UsageRecord>> records;
    Observable<bool> isOverQuota{false};
    const std::string storageKey = "ai_usage_records";

    // Appends a record stamped now, drops records older than 30 days, stores the list.
    void record(const std::string& model, std::int64_t promptTokens, std::int64_t completionTokens);
    std::int64_t fiveHourUsage() const;
    std::int64_t sevenDayUsage() const;
    std::int64_t totalUsage() const;
    // Sets isOverQuota; a usage equal to its limit still passes.
    bool hasRemainingQuota();
    void resetUsage();
    // Reads the stored records back. Records that cannot be read are skipped one by one; a value
    // that is not a list leaves the records as they are.
    void reload();

private:
    std::int64_t usageSince(std::optional<double> windowSeconds) const;
    void save();

    std::shared_ptr<UserDefaults> defaults_;
};

}  // namespace qarn
