/*
 * Keeps a list of token counts per model request, stores it as JSON in user defaults and sums it
 * over time windows to answer a quota question. The observable `records` list is the single state:
 * the constructor fills it through `reload`, `record` and `resetUsage` replace it and then call
 * `save`, and the usage methods only read it. Sums saturate at the 64-bit limits, so damaged
 * stored counts cannot wrap a total. The quota lives in memory only and has to be set again for
 * each tracker.
 */
#include "foundation/UsageTracker.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>

#include "platform/Json.h"
#include "platform/UserDefaults.h"

namespace qarn {

namespace {

std::unique_ptr<UsageTracker>& sharedTracker() {
    static std::unique_ptr<UsageTracker> instance;
    return instance;
}

// Stored counts are outside input: sums saturate instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    // Overflow needs both operands to have the same sign, so the sign of `b` alone tells which
    // limit was passed: the maximum plus 1 stays at the maximum, the minimum plus -1 stays at the
    // minimum.
    std::int64_t sum;
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return sum;
}

}  // namespace

UsageTracker::UsageRecord::UsageRecord(Date timestamp, std::string model, std::int64_t promptTokens,
                                       std::int64_t completionTokens)
    : id(UUID::random()), timestamp(timestamp), model(std::move(model)), promptTokens(promptTokens),
      completionTokens(completionTokens) {}

std::int64_t UsageTracker::UsageRecord::totalTokens() const { return saturatingAdd(promptTokens, completionTokens); }

Json UsageTracker::UsageRecord::toJson() const {
    return Json{{"id", id.string()},
                {"timestamp", timestamp.timeIntervalSinceReferenceDate()},
                {"model", model},
                {"promptTokens", promptTokens},
                {"completionTokens", completionTokens}};
}

UsageTracker::UsageRecord UsageTracker::UsageRecord::fromJson(const Json& json, const std::string& path) {
    JsonReader reader(json, path);
    UsageRecord record;
    // An "id" that is present but malformed fails the record, while a missing one gets a fresh
    // UUID. Reading the same record without an id twice therefore gives two records that do not
    // compare equal.
    if (auto id = reader.optional<std::string>("id")) {
        auto parsed = UUID::fromString(*id);
        if (!parsed) reader.fail("id", "not a UUID");
        record.id = *parsed;
    } else {
        record.id = UUID::random();
    }
    record.timestamp = Date(reader.require<double>("timestamp"));
    record.model = reader.require<std::string>("model");
    record.promptTokens = reader.require<std::int64_t>("promptTokens");
    record.completionTokens = reader.require<std::int64_t>("completionTokens");
    return record;
}

UsageTracker& UsageTracker::shared() {
    auto& instance = sharedTracker();
    if (!instance) instance = std::make_unique<UsageTracker>(UserDefaults::standard());
    return *instance;
}

void UsageTracker::resetForTesting() { sharedTracker().reset(); }

UsageTracker::UsageTracker(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) { reload(); }

void UsageTracker::record(const std::string& model, std::int64_t promptTokens, std::int64_t completionTokens) {
    const Date now = Date::now();
    // Works on a copy and sets it once, so observers get the append and the pruning as one change.
    // `save` must follow `records.set`, because it reads the list back from `records`.
    std::vector<UsageRecord> list = records.get();
    list.emplace_back(now, model, promptTokens, completionTokens);
    const Date cutoff = now.addingTimeInterval(-retentionSeconds);
    // A record exactly 30 days old is kept. Pruning by age happens only here: `reload` may bring
    // in older records, which count in `totalUsage` until the next call.
    std::erase_if(list, [&](const UsageRecord& r) { return r.timestamp < cutoff; });
    records.set(std::move(list));
    save();
}

std::int64_t UsageTracker::usageSince(std::optional<double> windowSeconds) const {
    const std::vector<UsageRecord> list = records.get();
    std::optional<Date> since;
    // Without a window `since` stays empty and every held record counts. With one, the lower edge
    // is inclusive, so a record stamped exactly 18000 seconds ago still belongs to the five-hour
    // sum.
    if (windowSeconds) since = Date::now().addingTimeInterval(-*windowSeconds);
    std::int64_t sum = 0;
    for (const auto& r : list)
        if (!since || r.timestamp >= *since) sum = saturatingAdd(sum, r.totalTokens());
    return sum;
}

std::int64_t UsageTracker::fiveHourUsage() const { return usageSince(fiveHourSeconds); }
std::int64_t UsageTracker::sevenDayUsage() const { return usageSince(sevenDaySeconds); }
std::int64_t UsageTracker::totalUsage() const { return usageSince(std::nullopt); }

bool UsageTracker::hasRemainingQuota() {
    const Quota q = quota.get();
    isOverQuota.set(false);
    if (!q.enabled) return true;
    // All three limits must hold, and each is inclusive: with the default five-hour limit, 500000
    // tokens pass and 500001 do not. A disabled quota has already returned true above, with
    // `isOverQuota` left false.
    const bool within = totalUsage() <= q.totalLimit && sevenDayUsage() <= q.sevenDayLimit &&
                        fiveHourUsage() <= q.fiveHourLimit;
    if (!within) isOverQuota.set(true);
    return within;
}

void UsageTracker::resetUsage() {
    records.set({});
    isOverQuota.set(false);
    save();
}

void UsageTracker::save() {
    Json list = Json::array();
    for (const auto& r : records.get()) list.push_back(r.toJson());
    defaults_->set(storageKey, std::move(list));
}

void UsageTracker::reload() {
    std::optional<Json> stored = defaults_->get(storageKey);
    if (!stored || !stored->is_array()) return;
    std::vector<UsageRecord> list;
    // The list is built aside and published once at the end. The index goes into the path given to
    // `fromJson`, so the third record is read under "ai_usage_records[2]".
    for (std::size_t i = 0; i < stored->size(); ++i) {
        try {
            list.push_back(UsageRecord::fromJson((*stored)[i], storageKey + "[" + std::to_string(i) + "]"));
        } catch (const JsonError&) {
            // One damaged record costs only itself.
        }
    }
    records.set(std::move(list));
}

}  // namespace qarn
