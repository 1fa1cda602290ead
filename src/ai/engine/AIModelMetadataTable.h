#pragma once
// What the chat panel's settings show for a model name: context window, largest answer, family,
// the reasoning levels offered and how a chosen level becomes request fields. A fixed table of
// name patterns, then a size written into the name ("128k"), then defaults.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ai/engine/AIEngineModelCapability.h"
#include "platform/Json.h"

namespace qarn {

enum class ReasoningMapKind {
    adaptiveDefault,
    effortDirect,
    thinkingToggle,
    thinkingEffort,
    enableThinking,
    thinkingOnly
};

inline constexpr ReasoningMapKind allReasoningMapKinds[] = {
    ReasoningMapKind::adaptiveDefault, ReasoningMapKind::effortDirect,   ReasoningMapKind::thinkingToggle,
    ReasoningMapKind::thinkingEffort,  ReasoningMapKind::enableThinking, ReasoningMapKind::thinkingOnly};

const char* toString(ReasoningMapKind kind);
std::optional<ReasoningMapKind> reasoningMapKindFromString(std::string_view text);
// The expression over `reasoningLevel` that shows the request fields of a level.
const std::string& mapSource(ReasoningMapKind kind);

struct ReasoningSpec {
    std::vector<std::string> values;
    ReasoningMapKind map = ReasoningMapKind::adaptiveDefault;
    bool operator==(const ReasoningSpec&) const = default;
};

struct AIModelMetadata {
    int64_t contextWindow = 0;
    int64_t maxOutputTokens = 0;
    std::optional<std::string> family;
    std::vector<std::string> reasoningValues;
    std::string reasoningMap;
    bool operator==(const AIModelMetadata&) const = default;
};

namespace AIModelMetadataTable {

struct Rule {
    std::string pattern;  // lower case
    std::string family;
    int64_t contextWindow = 0;
    std::optional<int64_t> maxOutputTokens;
    std::optional<ReasoningSpec> reasoning;
};

inline constexpr int64_t defaultContextWindow = 32768;
inline constexpr int64_t defaultMaxOutputTokens = 8192;

// 58 rules; the first whose pattern occurs in the lower-cased name wins.
const std::vector<Rule>& knownRules();

AIModelMetadata metadata(std::string_view model);
bool isRecognizedModel(std::string_view model);
// {"type": "settingsResult", "kind": "modelLookup", "name", "recognized", "contextWindow",
// "maxOutputTokens", "thinkingSupported", "reasoningTier", "reasoningValues", "reasoningMap"} and
// "family" when a rule matched.
Json lookupPayload(std::string_view model);
// "contextWindow", "maxOutputTokens", "thinkingSupported", "reasoningValues", "reasoningMap".
Json settingsModelEntry(std::string_view model);

// A size marker in a lower-cased name: "200k" is 204800 tokens, "1m" 1048576.
std::optional<int64_t> windowMarkedTokens(std::string_view lowercasedModel);
// A short Chinese label of the reasoning a capability offers.
std::string reasoningTier(const AIEngineModelCapability& capability);
bool thinkingSupported(const AIEngineModelCapability& capability);

}  // namespace AIModelMetadataTable

}  // namespace qarn
