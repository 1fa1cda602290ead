#pragma once
#include <array>
#include <optional>
#include <string_view>

namespace qarn {

// How the assistant's edits are approved. The settings record keeps the policy as plain text.
enum class AIApprovalPolicy { fullAutonomy };

inline constexpr std::array<AIApprovalPolicy, 1> allAIApprovalPolicies = {AIApprovalPolicy::fullAutonomy};

std::string_view toString(AIApprovalPolicy policy);
std::optional<AIApprovalPolicy> aiApprovalPolicyFromString(std::string_view text);
// "完全访问".
std::string_view displayName(AIApprovalPolicy policy);
// Whether the assistant's edits may be applied without asking.
bool allowsAutoApply(AIApprovalPolicy policy);

}  // namespace qarn
