#pragma once
#include <optional>
#include <string>
#include <vector>

#include "agent/protocol/AgentAPIScope.h"
#include "agent/protocol/AgentDateForm.h"
#include "agent/protocol/AgentSetupRecord.h"
#include "platform/Date.h"
#include "platform/Json.h"

namespace qarn {

// A registered outside agent client. Its identity is `id`; its token lives in the credential
// store, never here.
struct AgentClient {
    std::string id;
    std::string name;
    std::vector<AgentAPIScope> scopes;  // stored order and duplicates kept
    bool allowsDestructive = false;
    Date createdAt;
    std::optional<Date> lastActiveAt;
    std::string tokenHint;  // the token's last four characters
    std::optional<AgentSetupRecord> setup;
    bool isEnabled = true;  // false suspends the client without removing it

    bool hasScope(AgentAPIScope scope) const;

    Json toJson(AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate) const;
    static AgentClient fromJson(const Json& json, AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate,
                                const std::string& path = {});
    static AgentClient read(const JsonReader& reader, AgentDateForm dates);

    friend bool operator==(const AgentClient&, const AgentClient&) = default;
};

}  // namespace qarn
