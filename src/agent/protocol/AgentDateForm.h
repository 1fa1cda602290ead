#pragma once
#include <optional>
#include <string_view>

#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

// How the file that holds an agent record writes its dates: the records choose none of their
// own. settings.json uses seconds since 2001-01-01 UTC as a JSON number; agent-audit.json uses
// ISO 8601 text ("2026-12-14T05:37:25Z").
enum class AgentDateForm { secondsSinceReferenceDate, iso8601 };

Json agentDateJson(Date date, AgentDateForm form);
// Required: missing, null or another JSON form fails with the key path.
Date readAgentDate(const JsonReader& reader, std::string_view key, AgentDateForm form);
// Missing or null gives nothing; another JSON form fails with the key path.
std::optional<Date> readOptionalAgentDate(const JsonReader& reader, std::string_view key, AgentDateForm form);

}  // namespace qarn
