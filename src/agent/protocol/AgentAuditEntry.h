/*
 * Declares the record kept for an agent call or inbox import, together with its outcome and the
 * JSON conversions for both.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/protocol/AgentDateForm.h"
#include "platform/Date.h"
#include "platform/Json.h"
#include "platform/UUID.h"

namespace qarn {

enum class AgentAuditOutcome { ok, denied, failed };

// "ok", "denied", "failed".
std::string_view toString(AgentAuditOutcome outcome);
std::optional<AgentAuditOutcome> agentAuditOutcomeFromString(std::string_view text);

// One recorded agent call or inbox import; one element of agent-audit.json.
struct AgentAuditEntry {
    UUID id;
    Date at;
    std::string clientID;    // "inbox" for inbox imports
    std::string clientName;  // "Inbox" for inbox imports
    std::string method;
    // An unset optional field is left out of the JSON, so zero or empty text stays distinct from
    // not recorded.
    std::optional<std::string> object;
    AgentAuditOutcome outcome = AgentAuditOutcome::ok;
    std::optional<int64_t> errorCode;
    std::optional<std::string> detail;
    std::optional<int64_t> durationMilliseconds;

    // The default form is seconds, while agent-audit.json holds ISO 8601 text: code that handles
    // that file has to pass iso8601 here and when reading.
    Json toJson(AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate) const;
    static AgentAuditEntry fromJson(const Json& json, AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate,
                                    const std::string& path = {});
    static AgentAuditEntry read(const JsonReader& reader, AgentDateForm dates);

    friend bool operator==(const AgentAuditEntry&, const AgentAuditEntry&) = default;
};

}  // namespace qarn
