#pragma once
// The settings view of the chat page as one JSON object ("type": "settings"), the answer to a
// model look-up, and the month's usage summary. Pure: built from the arguments, the shared vendor
// catalogue, the clock and the calendar. The API keys never enter the snapshot.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/QarnAccountWire.h"
#include "platform/Date.h"
#include "platform/Json.h"
#include "platform/ZonedCalendar.h"

namespace qarn {

struct AIUsageRecord;
struct AIVendorCatalog;
struct AISkill;
struct AppSettings;
struct LocalAIModelInfo;

struct ChatSettingsSnapshotCore {
    ChatSettingsSnapshotCore() = delete;

    struct EngineStatus {
        std::string phase;
        std::optional<int64_t> port;
        std::optional<std::string> error;
    };

    // `maxRecent` below 0 counts as 0. "month" is counted in `calendar` from the current time.
    static Json buildSettingsSnapshot(const AppSettings& settings, const std::vector<AIUsageRecord>& usageRecords,
                                      int64_t maxRecent, const std::optional<EngineStatus>& engineStatus,
                                      const std::vector<LocalAIModelInfo>& availableModels,
                                      const std::optional<QarnAccountWire>& qarnAccount,
                                      const std::vector<AISkill>& skills, const std::optional<Json>& modelConfig,
                                      std::optional<int64_t> qarnContextWindow, bool qarnContextWindowFallback,
                                      const ZonedCalendar& calendar = ZonedCalendar::current());

    static Json modelLookupPayload(std::string_view model, const AIVendorCatalog& catalog);

    // Records stamped at or after the start of the month that holds `now`, later ones included.
    static Json monthUsageSummary(const std::vector<AIUsageRecord>& records, Date now,
                                  const ZonedCalendar& calendar = ZonedCalendar::current());

    // The last four characters of a key longer than four; "" otherwise, so that a short key is
    // never shown whole.
    static std::string keyHint(std::string_view apiKey);
};

}  // namespace qarn
