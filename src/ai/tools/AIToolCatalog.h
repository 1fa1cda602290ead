#pragma once
// The fixed vocabulary of the assistant: the 82 tools (function definitions with their JSON
// schemas) offered to the model on every turn, in catalogue order. Built once on first use and
// immutable afterwards; any thread may call. Only the cache of serialised lists takes a lock.
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "platform/Json.h"

namespace qarn {

namespace AIToolCatalog {

// The JSON objects of the offered tools, in catalogue order, as a JSON array: every tool without
// a whitelist; with one, the tools it names (other names are ignored, an empty set keeps none).
Json toolsJSON();
Json toolsJSON(const std::set<std::string, std::less<>>& whitelist);

// The same list as compact UTF-8 JSON (keys sorted, "/" escaped, non-ASCII raw), serialised once
// per distinct set of offered tools and shared from then on; nullptr when serialisation fails.
std::shared_ptr<const std::string> toolsData();
std::shared_ptr<const std::string> toolsData(const std::set<std::string, std::less<>>& whitelist);

// The names of all 82 tools.
const std::set<std::string, std::less<>>& allToolNames();

// Whether the command changes the project: false for the tools that only read, ask, plan, save a
// snapshot beside it or name where streamed notes go; true for every other name, unknown ones too.
bool editsProject(std::string_view action);

// The declared JSON type ("string", "integer", "number", "boolean", "array", "object") of one
// parameter of one tool; nothing when the tool or the parameter does not exist.
std::optional<std::string_view> paramType(std::string_view action, std::string_view key);

}  // namespace AIToolCatalog

// Token budgets of the tool schema and the prompt, for the host; nothing in the core reads them.
namespace AIToolBudget {
inline constexpr int fullSchemaLimit = 32768;
inline constexpr int promptLimit = 32768;
inline constexpr int growthReportPercent = 10;
}  // namespace AIToolBudget

}  // namespace qarn
