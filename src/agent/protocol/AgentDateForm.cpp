/*
 * Writes and reads dates in the form the caller names; the form is never detected from the data,
 * so a number read as ISO 8601 fails.
 */
#include "agent/protocol/AgentDateForm.h"

#include <nlohmann/json.hpp>

namespace qarn {

Json agentDateJson(Date date, AgentDateForm form) {
    if (form == AgentDateForm::iso8601) return date.iso8601();
    return date.timeIntervalSinceReferenceDate();
}

Date readAgentDate(const JsonReader& reader, std::string_view key, AgentDateForm form) {
    // The number counts from the reference date: 86400 is 2001-01-02T00:00:00Z.
    if (form == AgentDateForm::secondsSinceReferenceDate) return Date(reader.require<double>(key));
    std::string text = reader.require<std::string>(key);
    std::optional<Date> date = Date::fromISO8601(text);
    if (!date) reader.fail(key, "expected an ISO 8601 date, found \"" + text + "\"");
    return *date;
}

std::optional<Date> readOptionalAgentDate(const JsonReader& reader, std::string_view key, AgentDateForm form) {
    // Only absence is forgiven; a value that is present must still parse.
    if (!reader.has(key)) return std::nullopt;
    return readAgentDate(reader, key, form);
}

}  // namespace qarn
