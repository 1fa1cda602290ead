/*
 * Maps the single approval policy to its stored text, label and permission; three functions ignore
 * their argument, so a second policy means changing them.
 */
#include "model/settings/AIApprovalPolicy.h"

namespace qarn {

std::string_view toString(AIApprovalPolicy) { return "fullAutonomy"; }

std::optional<AIApprovalPolicy> aiApprovalPolicyFromString(std::string_view text) {
    if (text == "fullAutonomy") return AIApprovalPolicy::fullAutonomy;
    return std::nullopt;
}

std::string_view displayName(AIApprovalPolicy) { return "完全访问"; }

bool allowsAutoApply(AIApprovalPolicy) { return true; }

}  // namespace qarn
