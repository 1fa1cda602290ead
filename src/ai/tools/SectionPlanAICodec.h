#pragma once
// A section's plan tree in the JSON shape the model reads and writes: {"text", "children": [...]}.
// Reading is lenient: elements that are not objects are dropped and counted, and so is every node
// deeper than `maxDepth`, so a plan from the model can never exhaust the stack.
#include <optional>

#include "model/document/SectionMarker.h"
#include "platform/Json.h"

namespace qarn::SectionPlanAICodec {

// The root is depth 1; its children depth 2.
inline constexpr int maxDepth = SectionPlanNode::maxDepth;

struct DecodeResult {
    SectionPlanNode node;
    int64_t skippedNodes = 0;
    bool operator==(const DecodeResult&) const = default;
};

// "text" always; "children" only for a node that has some. Identifiers are not written.
Json encode(const SectionPlanNode& node);
// Nothing for a value that is no object, and for a root with an empty text and no children.
std::optional<DecodeResult> decode(const Json* value);
std::optional<DecodeResult> decode(const Json& value);

}  // namespace qarn::SectionPlanAICodec
