// Settings as the store reads them, from arbitrary bytes: only JSON errors; once written, the
// settings read back the same and write the same bytes again.
#include <cstdint>

#include <nlohmann/json.hpp>

#include "FuzzSupport.h"
#include "model/settings/AppSettings.h"
#include "platform/Json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::AppSettings::ReadReport report;
    std::optional<qarn::AppSettings> settings;
    try {
        settings = qarn::AppSettings::fromJson(qarn::json::parse(qarn::fuzz::text(data, size)), &report);
    } catch (const qarn::JsonError&) {
        return 0;
    }
    // The first write drops what is never stored (keys held elsewhere); from there on it is stable.
    const std::string written = qarn::json::write(settings->toJson(), qarn::json::Style::pretty);
    qarn::AppSettings::ReadReport againReport;
    const qarn::AppSettings again = qarn::AppSettings::fromJson(qarn::json::parse(written), &againReport);
    QARN_FUZZ_REQUIRE(!againReport.agentAccessError);
    const std::string rewritten = qarn::json::write(again.toJson(), qarn::json::Style::pretty);
    QARN_FUZZ_REQUIRE(rewritten == written);
    QARN_FUZZ_REQUIRE(qarn::AppSettings::fromJson(qarn::json::parse(rewritten)) == again);
    return 0;
}
