#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/protocol/AgentClient.h"
#include "agent/protocol/AgentDateForm.h"
#include "agent/protocol/AgentInboxSettings.h"
#include "platform/Json.h"

namespace qarn {

// A token file that a client program's registration, left behind when its client went, may still
// read: the setup never hands it to a client of another kind.
struct AgentStrandedTokenFile {
    std::string path;
    std::string adapterID;  // the kind whose program holds the registration

    Json toJson() const;
    static AgentStrandedTokenFile read(const JsonReader& reader);
    friend bool operator==(const AgentStrandedTokenFile&, const AgentStrandedTokenFile&) = default;
};

// The access model of the agent interface, stored as "agentAccess" in settings.json. Reading is
// lenient at this level (missing or null keys take the values below), strict for clients.
struct AgentAccessSettings {
    bool enabled = true;
    std::vector<AgentClient> clients;
    AgentInboxSettings inbox;
    bool autoProvisioned = false;
    std::optional<std::string> defaultClientID;
    bool requireToken = false;
    // Written only when not empty.
    std::vector<AgentStrandedTokenFile> strandedTokenFiles{};

    // Enabled, no clients, inbox defaults, not provisioned, no default client, no token required.
    static const AgentAccessSettings& defaults();

    // The first client with exactly this id, or nullptr.
    const AgentClient* client(std::string_view id) const;
    AgentClient* client(std::string_view id);

    Json toJson(AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate) const;
    static AgentAccessSettings fromJson(const Json& json,
                                        AgentDateForm dates = AgentDateForm::secondsSinceReferenceDate,
                                        const std::string& path = {});
    static AgentAccessSettings read(const JsonReader& reader, AgentDateForm dates);

    friend bool operator==(const AgentAccessSettings&, const AgentAccessSettings&) = default;
};

}  // namespace qarn
