/*
 * Declares builders that each return a complete AgentJSONValue schema. Simple ones describe a
 * single value, and objectSchema combines named schemas into one closed object. The result can be
 * a property of another schema in turn, which is how nested arguments are put together.
 */
#pragma once
// The JSON-schema pieces the agent's method table is written with.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "agent/protocol/AgentJSONValue.h"

namespace qarn::AgentAPISchema {

using Properties = std::vector<std::pair<std::string, AgentJSONValue>>;

// `properties` is a list of pairs, so rows can be written inline; `required` repeats the names
// that must be present.
AgentJSONValue objectSchema(const Properties& properties, const std::vector<std::string>& required);
AgentJSONValue stringEnum(const std::vector<std::string>& values, const std::string& description);
AgentJSONValue integerEnum(const std::vector<int64_t>& values, const std::string& description);
AgentJSONValue numberEnum(const std::vector<double>& values, const std::string& description);
AgentJSONValue string(const std::string& description);
AgentJSONValue stringArraySchema(const std::string& description);
AgentJSONValue barRangeSchema(const std::string& description);
AgentJSONValue rangeOrScalarSchema(const std::string& description);
AgentJSONValue noteNumberSchema(const std::string& description);
AgentJSONValue noteArraySchema();
AgentJSONValue effectChainArraySchema();
AgentJSONValue noteFilterSchema();
AgentJSONValue noteChangesSchema();
AgentJSONValue chordSlotsArraySchema();

}  // namespace qarn::AgentAPISchema
