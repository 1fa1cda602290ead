/*
 * Looks up what is known about a model by its name and packs it as JSON for the settings. A name
 * is lower-cased, then the first table rule whose pattern it contains supplies window, output
 * limit, family and reasoning levels; failing that, a size written in the name sets the window,
 * and failing that, defaults apply. lookupFields joins this with the separately obtained
 * AIEngineModelCapability, from which the thinking flag and the tier label come. The rule table,
 * the map expressions and the regex are built once on first use and then only read.
 */
#include "ai/engine/AIModelMetadataTable.h"

#include <nlohmann/json.hpp>

#include "platform/Regex.h"
#include "platform/Unicode.h"

namespace qarn {

const char* toString(ReasoningMapKind kind) {
    switch (kind) {
        case ReasoningMapKind::adaptiveDefault: return "adaptiveDefault";
        case ReasoningMapKind::effortDirect: return "effortDirect";
        case ReasoningMapKind::thinkingToggle: return "thinkingToggle";
        case ReasoningMapKind::thinkingEffort: return "thinkingEffort";
        case ReasoningMapKind::enableThinking: return "enableThinking";
        case ReasoningMapKind::thinkingOnly: return "thinkingOnly";
    }
    // Reached only by a value outside the enumerators; the switch has no default, which lets
    // compilers warn when a new kind is left out.
    return "adaptiveDefault";
}

// Compares against toString, so names are kept in one place. A new kind must also join
// allReasoningMapKinds, or its name is not found here.
std::optional<ReasoningMapKind> reasoningMapKindFromString(std::string_view text) {
    for (ReasoningMapKind kind : allReasoningMapKinds)
        if (text == toString(kind)) return kind;
    return std::nullopt;
}

// The strings are function statics, so the returned reference stays valid after the call and
// callers may copy from it at leisure.
const std::string& mapSource(ReasoningMapKind kind) {
    // Sets several request fields from one level. "enabled" is not an effort and becomes "high",
    // "disabled" becomes "none", and other levels pass through: "low" gives thinking enabled,
    // enable_thinking true and effort "low". "none" also switches thinking off.
    static const std::string adaptiveDefault =
        "{\n"
        "  \"thinking\": {\n"
        "    \"type\": reasoningLevel == \"disabled\" || reasoningLevel == \"none\" ? \"disabled\" : \"enabled\"\n"
        "  },\n"
        "  \"enable_thinking\": reasoningLevel != \"disabled\" && reasoningLevel != \"none\",\n"
        "  \"reasoning_effort\": reasoningLevel == \"disabled\" ? \"none\" : reasoningLevel == \"enabled\" ? "
        "\"high\" : reasoningLevel,\n"
        "  \"reasoning\": {\n"
        "    \"effort\": reasoningLevel == \"disabled\" ? \"none\" : reasoningLevel == \"enabled\" ? \"high\" : "
        "reasoningLevel\n"
        "  }\n"
        "}";
    static const std::string effortDirect = "{\"reasoning_effort\": reasoningLevel}";
    // Anything but "enabled" switches thinking off, so this kind suits only a two-level list;
    // "high" would give "disabled".
    static const std::string thinkingToggle =
        "{\n"
        "  \"thinking\": {\n"
        "    \"type\": reasoningLevel == \"enabled\" ? \"enabled\" : \"disabled\"\n"
        "  }\n"
        "}";
    // With "disabled" the effort field is left out altogether instead of being sent as "none";
    // with "high" both thinking enabled and effort "high" are present.
    static const std::string thinkingEffort =
        "reasoningLevel == \"disabled\"\n"
        "  ? {\n"
        "      \"thinking\": {\n"
        "        \"type\": \"disabled\"\n"
        "      }\n"
        "    }\n"
        "  : {\n"
        "      \"thinking\": {\n"
        "        \"type\": \"enabled\"\n"
        "      },\n"
        "      \"reasoning_effort\": reasoningLevel\n"
        "    }";
    // Yields a boolean, true for "enabled" alone.
    static const std::string enableThinking = "{\"enable_thinking\": reasoningLevel == \"enabled\"}";
    // The mirror image of thinkingToggle: anything but "disabled" switches thinking on, so the two
    // differ for a level such as "high".
    static const std::string thinkingOnly =
        "{\n"
        "  \"thinking\": {\n"
        "    \"type\": reasoningLevel == \"disabled\" ? \"disabled\" : \"enabled\"\n"
        "  }\n"
        "}";
    switch (kind) {
        case ReasoningMapKind::adaptiveDefault: return adaptiveDefault;
        case ReasoningMapKind::effortDirect: return effortDirect;
        case ReasoningMapKind::thinkingToggle: return thinkingToggle;
        case ReasoningMapKind::thinkingEffort: return thinkingEffort;
        case ReasoningMapKind::enableThinking: return enableThinking;
        case ReasoningMapKind::thinkingOnly: return thinkingOnly;
    }
    return adaptiveDefault;
}

namespace AIModelMetadataTable {

namespace {

// Builds the table in matching order, which is part of its meaning: "glm-4.6v-x" contains both
// "glm-4.6v" and "glm-4.6" and must meet the first, for 131072 tokens and not 204800. Broad
// patterns such as "glm" and "qwen" catch the names their more specific neighbours above them did
// not.
std::vector<Rule> buildMetadataRules() {
    using K = ReasoningMapKind;
    // An absent output limit; metadata() replaces it with defaultMaxOutputTokens, 8192.
    const std::optional<int64_t> dflt;
    // No reasoning entry. metadata() then offers "disabled" and "enabled" with the adaptiveDefault
    // map, the same values that `toggle` spells out.
    const std::optional<ReasoningSpec> plain;
    auto levels = [](std::vector<std::string> values, K map) {
        return std::optional<ReasoningSpec>({std::move(values), map});
    };
    // These three offer the same two levels and differ only in the request fields that a level
    // turns into.
    const auto toggle = levels({"disabled", "enabled"}, K::adaptiveDefault);
    const auto enable = levels({"disabled", "enabled"}, K::enableThinking);
    const auto thinking = levels({"disabled", "enabled"}, K::thinkingToggle);
    const auto claude = levels({"low", "medium", "high", "xhigh", "max"}, K::adaptiveDefault);
    const auto gptMini = levels({"none", "low", "medium", "high", "xhigh"}, K::effortDirect);
    const auto k3 = levels({"low", "high", "max"}, K::effortDirect);
    // Longer names stand before the shorter ones they contain.
    return {
        {"glm-5.3", "GLM-5.3", 1048576, 131072, levels({"low", "high", "max"}, K::adaptiveDefault)},
        {"glm-5.2", "GLM-5.2", 1048576, dflt, levels({"disabled", "high", "max"}, K::adaptiveDefault)},
        {"glm-5.1", "GLM-5.1", 204800, dflt, toggle},
        {"glm-5-turbo", "GLM-5-Turbo", 204800, dflt, toggle},
        {"glm-5v-turbo", "GLM-5V-Turbo", 204800, dflt, toggle},
        {"glm-5", "GLM-5", 204800, dflt, toggle},
        {"glm-4.7", "GLM-4.7", 204800, dflt, toggle},
        {"glm-4.6v", "GLM-4.6V", 131072, dflt, plain},
        {"glm-4.6", "GLM-4.6", 204800, dflt, toggle},
        {"glm-4.5", "GLM-4.5", 131072, dflt, toggle},
        {"glm-4.1v-thinking-flash", "GLM-4.1V-Thinking", 65536, dflt, plain},
        {"glm-4-flash", "GLM-4-Flash-250414", 131072, dflt, plain},
        {"glm-4v-flash", "GLM-4V-Flash", 16384, dflt, plain},
        {"codegeex-4", "CodeGeeX-4", 131072, dflt, plain},
        {"charglm-4", "CharGLM-4", 8192, dflt, plain},
        {"emohaa", "Emohaa", 8192, dflt, plain},
        {"glm", "GLM", 131072, dflt, plain},
        {"gpt-5.6", "GPT-5.6", 1050000, dflt,
         levels({"none", "low", "medium", "high", "xhigh", "max"}, K::adaptiveDefault)},
        {"gpt-6-astra", "GPT-6-Astra", 1050000, dflt,
         levels({"low", "medium", "high", "xhigh", "max"}, K::adaptiveDefault)},
        {"gpt-5.4-pro", "GPT-5.4-Pro", 1050000, dflt, levels({"medium", "high", "xhigh"}, K::effortDirect)},
        {"gpt-5.4-mini", "GPT-5.4-Mini", 400000, dflt, gptMini},
        {"gpt-5.4-nano", "GPT-5.4-Nano", 400000, dflt, gptMini},
        {"gpt-5.4", "GPT-5.4", 1050000, dflt, gptMini},
        {"gpt-5.3-codex", "GPT-5.3-Codex", 400000, dflt,
         levels({"low", "medium", "high", "xhigh"}, K::adaptiveDefault)},
        {"claude-opus-5", "Claude Opus 5", 1000000, dflt, claude},
        {"claude-sonnet-5", "Claude Sonnet 5", 1000000, dflt, claude},
        {"claude-fable", "Claude Fable", 1000000, dflt, claude},
        {"claude-mythos", "Claude Mythos", 1000000, dflt, claude},
        {"claude-haiku-4", "Claude Haiku 4.5", 200000, dflt, plain},
        {"grok-4.6", "Grok 4.6", 500000, dflt, levels({"low", "medium", "high", "xhigh"}, K::adaptiveDefault)},
        {"grok-build-0.1", "Grok Build 0.1", 256000, dflt, plain},
        {"grok-4.3", "Grok 4.3", 1048576, dflt, plain},
        {"kimi-k3", "Kimi K3", 1048576, dflt, k3},
        {"k3-256k", "K3-256K", 262144, dflt, k3},
        {"k3", "K3", 1048576, dflt, k3},
        {"kimi-k2.7-code", "Kimi K2.7-Code", 262144, dflt, levels({"enabled"}, K::thinkingOnly)},
        {"kimi-k2", "Kimi K2", 262144, dflt, thinking},
        {"moonshot-v1-128k", "Moonshot V1-128K", 131072, dflt, plain},
        {"moonshot-v1-32k", "Moonshot V1-32K", 32768, dflt, plain},
        {"moonshot-v1-8k", "Moonshot V1-8K", 8192, dflt, plain},
        {"minimax-m3", "MiniMax-M3", 1048576, dflt, plain},
        {"minimax-m2", "MiniMax-M2", 204800, dflt, plain},
        {"deepseek", "DeepSeek", 1048576, 393216, levels({"disabled", "low", "high", "max"}, K::thinkingEffort)},
        {"qwen3.8-omni-flash", "Qwen3.8-Omni-Flash", 65536, dflt,
         levels({"none", "minimal", "low", "medium", "high", "xhigh", "max"}, K::effortDirect)},
        {"qwen3.8", "Qwen3.8", 1048576, dflt, levels({"low", "medium", "xhigh"}, K::effortDirect)},
        {"qwen3.7", "Qwen3.7", 1048576, dflt, enable},
        {"qwen3.6", "Qwen3.6", 1048576, dflt, enable},
        {"qwen3.5", "Qwen3.5", 1048576, dflt, enable},
        {"qwen3-max", "Qwen3-Max", 262144, dflt, plain},
        {"qwen3-vl-plus", "Qwen3-VL-Plus", 262144, dflt, enable},
        {"qwen-plus", "Qwen-Plus", 1048576, dflt, enable},
        {"qwen-flash", "Qwen-Flash", 1048576, dflt, enable},
        {"mimo-v2-omni", "MiMo-V2-Omni", 262144, dflt, plain},
        {"mimo-v2-flash", "MiMo-V2-Flash", 262144, dflt, thinking},
        {"mimo", "MiMo", 1048576, dflt, thinking},
        {"qwen", "Qwen(本地)", 32768, dflt, plain},
        {"gemma", "Gemma(本地)", 32768, dflt, plain},
        {"gpt-oss", "GPT-OSS(本地)", 32768, dflt, plain},
    };
}

// The pattern may stand anywhere, so a prefix as in "host/glm-5.1" does no harm. The name must
// already be lower case, as the patterns are. The pointer leads into the static table and stays
// valid after the call; null means no rule fits.
const Rule* matchingRule(const std::string& lowered) {
    for (const Rule& rule : knownRules())
        if (lowered.find(rule.pattern) != std::string::npos) return &rule;
    return nullptr;
}

// Writes the five fields shared by both public lookups; `full` adds the envelope, the name, the
// recognition flag, the tier label and the family.
Json lookupFields(std::string_view model, bool full) {
    const AIModelMetadata meta = metadata(model);
    // Looked up by the same name but independently of the table, so a changed rule alters the
    // levels and the map, not the thinking flag or the tier.
    const AIEngineModelCapability capability = AIEngineModelCapability::forModel(model);
    Json out = Json::object();
    out["contextWindow"] = meta.contextWindow;
    out["maxOutputTokens"] = meta.maxOutputTokens;
    out["thinkingSupported"] = thinkingSupported(capability);
    out["reasoningValues"] = meta.reasoningValues;
    out["reasoningMap"] = meta.reasoningMap;
    if (full) {
        out["type"] = "settingsResult";
        out["kind"] = "modelLookup";
        out["name"] = std::string(model);
        // True only if a table rule matched. A name known just by its size marker, such as
        // "foo-128k", gives false here, while isRecognizedModel accepts it.
        out["recognized"] = meta.family.has_value();
        out["reasoningTier"] = reasoningTier(capability);
        // The key is left out, not set to null, when no rule matched.
        if (meta.family) out["family"] = *meta.family;
    }
    return out;
}

}  // namespace

const std::vector<Rule>& knownRules() {
    // Initialised once, even with concurrent first calls. matchingRule hands out pointers into
    // this vector, so it must not change afterwards.
    static const std::vector<Rule> rules = buildMetadataRules();
    return rules;
}

std::optional<int64_t> windowMarkedTokens(std::string_view lowercasedModel) {
    // The marker must stand apart from letters and digits on both sides: "foo-128k" matches,
    // "foo128k" and "foo-128kb" do not. Five digits do not match either, which keeps the
    // conversion below in range.
    static const Regex marker("(?:^|[^a-z0-9])(\\d{1,4})(k|m)(?![a-z0-9])");
    std::optional<RegexMatch> match;
    try {
        match = marker.search(lowercasedModel);
    } catch (const RegexError&) {
        // A search that fails counts as a name without a marker, so the caller falls back to the
        // default window.
        return std::nullopt;
    }
    if (!match) return std::nullopt;
    const auto digits = match->group(1);
    const auto unit = match->group(2);
    if (!digits || !unit) return std::nullopt;
    const int64_t count = std::stoll(*digits);  // one to four ASCII digits
    // The 64-bit count matters: "9999m" is 10484711424 tokens, too many for 32 bits.
    return count * (*unit == "m" ? 1048576 : 1024);
}

// A matching rule wins over a size in the name: "glm-9-32k" meets "glm" and gets 131072 tokens,
// not 32768.
AIModelMetadata metadata(std::string_view model) {
    const std::string lowered = unicode::lowercased(model);
    const std::vector<std::string> toggleLevels = {"disabled", "enabled"};
    if (const Rule* rule = matchingRule(lowered)) {
        // Starts with the generic two levels, which stay in place if the rule has no reasoning
        // entry of its own.
        AIModelMetadata meta{rule->contextWindow, rule->maxOutputTokens.value_or(defaultMaxOutputTokens), rule->family,
                             toggleLevels, mapSource(ReasoningMapKind::adaptiveDefault)};
        if (rule->reasoning) {
            meta.reasoningValues = rule->reasoning->values;
            meta.reasoningMap = mapSource(rule->reasoning->map);
        }
        return meta;
    }
    // No rule matched, so family stays empty. "foo-128k" gets 131072 tokens, plain "foo" the
    // default 32768; both get 8192 output tokens.
    return {windowMarkedTokens(lowered).value_or(defaultContextWindow), defaultMaxOutputTokens, std::nullopt,
            toggleLevels, mapSource(ReasoningMapKind::adaptiveDefault)};
}

bool isRecognizedModel(std::string_view model) {
    const std::string lowered = unicode::lowercased(model);
    return matchingRule(lowered) != nullptr || windowMarkedTokens(lowered).has_value();
}

// The tests run from the strongest statement to the weakest, and the first that holds gives the
// label. Automatic reasoning therefore hides any effort options.
std::string reasoningTier(const AIEngineModelCapability& capability) {
    if (capability.automaticReasoning) return "自动思考";
    std::string joined;
    for (AIEngineReasoningEffort effort : capability.reasoningEffortOptions) {
        if (!joined.empty()) joined += "/";
        joined += toString(effort);
    }
    // Effort options follow the label if there are some: options a and b give "始终思考 · a/b".
    if (capability.thinkingCannotBeDisabled) return joined.empty() ? "始终思考" : "始终思考 · " + joined;
    if (!joined.empty()) return joined;
    return capability.reasoningParam == AIEngineModelCapability::ReasoningParam::thinking ? "思考开关" : "不支持";
}

// Judged from the capability because reasoningValues cannot tell: metadata() fills it even for a
// model without a reasoning entry.
bool thinkingSupported(const AIEngineModelCapability& capability) {
    return capability.automaticReasoning || capability.thinkingCannotBeDisabled ||
           !capability.reasoningEffortOptions.empty();
}

Json lookupPayload(std::string_view model) { return lookupFields(model, true); }

Json settingsModelEntry(std::string_view model) { return lookupFields(model, false); }

}  // namespace AIModelMetadataTable

}  // namespace qarn
