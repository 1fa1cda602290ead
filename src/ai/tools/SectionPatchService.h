#pragma once
// The updateSection tool: finds a section by name and changes its name, colour and plan in one
// commit, answering the model with what was changed.
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ai/tools/AICommand.h"
#include "foundation/AICommandError.h"
#include "model/document/SectionMarker.h"

namespace qarn {

class Arranger;

namespace SectionPatchService {

// The section's identifier (upper-case text), the new name, colour and plan, each when given;
// whether the change was accepted.
using Commit = std::function<bool(const std::string& id, const std::optional<std::string>& name,
                                  std::optional<int64_t> colorIndex, const std::optional<SectionPlanNode>& plan)>;

using Result = std::variant<std::string, AICommandError>;

// Everything is decided before `commit` is called; a refusal before it commits nothing.
Result apply(const AICommand& command, const std::vector<SectionMarker>& sections, const Commit& commit);
// Through the arranger's section edit: one undo step when anything changes.
Result apply(const AICommand& command, Arranger& arranger);

}  // namespace SectionPatchService
}  // namespace qarn
