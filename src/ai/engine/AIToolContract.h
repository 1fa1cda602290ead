#pragma once
// What the engine knows of each tool: enough to offer it and to schedule its calls.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Json.h"

namespace qarn {

enum class AIToolSchedulerLane { readParallel, serial };
enum class AIApprovalLevel { silent, postHocCard };

struct AIToolContract {
    enum class SideEffectScope { none, arrangement, transport, audition, filesystem };
    enum class RiskLevel { low, medium, high };

    std::string name;
    Json inputSchema = Json::object();
    std::string description;
    bool readOnly = false;
    bool concurrentSafe = false;
    SideEffectScope sideEffectScope = SideEffectScope::filesystem;
    RiskLevel riskLevel = RiskLevel::medium;
    bool needsApproval = false;
    std::optional<int64_t> resultBudget;

    AIToolSchedulerLane schedulerLane() const;
    AIApprovalLevel approvalLevel(const Json& arguments) const;
};

const char* toString(AIToolContract::SideEffectScope scope);
const char* toString(AIToolContract::RiskLevel level);
const char* toString(AIToolSchedulerLane lane);
const char* toString(AIApprovalLevel level);
std::optional<AIToolContract::SideEffectScope> sideEffectScopeFromString(std::string_view text);
std::optional<AIToolContract::RiskLevel> riskLevelFromString(std::string_view text);
std::optional<AIToolSchedulerLane> schedulerLaneFromString(std::string_view text);
std::optional<AIApprovalLevel> approvalLevelFromString(std::string_view text);

namespace AIToolRiskThresholds {
inline constexpr int singleWriteHighRiskNotes = 512;
}

namespace AIToolContractTable {
// The table's contract for exactly that tool name.
std::optional<AIToolContract> contract(std::string_view name);
const std::vector<std::string>& p0ToolNames();
}  // namespace AIToolContractTable

namespace AIEngineToolRegistry {
// Without a whitelist the list unchanged; with one, the entries whose function name it holds.
std::vector<Json> filterTools(const std::vector<Json>& tools, const std::set<std::string>* whitelist);
AIToolContract resolveContract(std::string_view name, const std::optional<std::vector<Json>>& hostTools);
}  // namespace AIEngineToolRegistry

}  // namespace qarn
