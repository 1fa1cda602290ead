/*
 * Answers what a model supports from its name alone. A lookup lowercases the name, then tries a
 * runtime override with exactly that name, then the first rule whose pattern occurs in it, and
 * last the default. Overrides live in one process-wide table behind a mutex and are not stored
 * elsewhere; the rules are built once and only read after that. Setting, reading and clearing an
 * override lowercase the name in the same way, so the spelling's case does not matter.
 */
#include "ai/engine/AIEngineModelCapability.h"

#include <map>
#include <mutex>

#include "platform/Unicode.h"

namespace qarn {

namespace {

using Param = AIEngineModelCapability::ReasoningParam;
using Effort = AIEngineReasoningEffort;

// A local static is built on first use, under the language's thread-safe initialization, so even
// code that runs during static start-up finds a ready mutex.
std::mutex& overrideLock() {
    static std::mutex lock;
    return lock;
}

// Returns a bare reference: hold overrideLock() for as long as the table or an iterator into it is
// in use.
std::map<std::string, AIEngineModelCapability>& overrideTable() {
    static std::map<std::string, AIEngineModelCapability> table;
    return table;
}

// Patterns must be lowercase, since forModel compares them with a lowercased name. Order decides:
// "glm-5.3-flash" has vision and "glm-5.3" does not, so with the two swapped the flash model would
// match the shorter pattern and lose its image input. A new entry belongs above every pattern that
// is part of its name.
std::vector<AIEngineModelCapability::Rule> buildRules() {
    const auto cap = AIEngineModelCapability::make;
    // Passed as reasoningEffort, it leaves that field unset, so the rule names no effort of its
    // own.
    const std::optional<std::string> none;
    // The two lists differ in more than order: lhm has no medium and lmh has no max.
    const std::vector<Effort> lhm = {Effort::low, Effort::high, Effort::max};
    const std::vector<Effort> lmh = {Effort::low, Effort::medium, Effort::high};
    const std::string openAINote = "OpenAI 推理模型：思考用 reasoning_effort；不接受 temperature";
    const std::string thinkingNote = "支持 thinking 思考字段与工具调用";
    // Longer names stand before the shorter ones they contain.
    return {
        {"deepseek-reasoner",
         cap(false, Param::none, true, false, "推理模型：自动深度思考；不支持工具调用与 temperature", none, {}, false,
             false, false, false)},
        {"deepseek-v4-flash",
         cap(true, Param::thinking, false, true, "DeepSeek V4 flash：thinking 开关 + 强度 low/high/max + 工具调用",
             "high", lhm, true, true, false, false)},
        {"deepseek-v4-pro",
         cap(true, Param::thinking, false, true, "DeepSeek V4 pro：thinking 开关 + 强度（当前生效 high/max）+ 工具调用",
             "high", {Effort::high, Effort::max}, true, true, false, false)},
        {"deepseek", cap(true, Param::thinking, false, true, "DeepSeek：thinking 开关 + 强度 low/high/max + 工具调用",
                         "high", lhm, true, true, false, false)},
        {"o1", cap(true, Param::reasoningEffort, false, false, openAINote, none, lmh, false, false, false, true)},
        {"o3", cap(true, Param::reasoningEffort, false, false, openAINote, none, lmh, false, false, false, true)},
        {"o4", cap(true, Param::reasoningEffort, false, false, openAINote, none, lmh, false, false, false, true)},
        {"gpt-5", cap(true, Param::reasoningEffort, false, true, "支持 reasoning_effort 与工具调用", none, lmh, false,
                      false, false, true)},
        {"glm-5.3-flash", cap(true, Param::reasoningEffort, false, true,
                              "GLM-5.3-flash：始终思考（不可关）；支持视觉输入", none, lhm, false, false, true, true)},
        {"glm-5.3", cap(true, Param::reasoningEffort, false, true, "GLM-5.3：始终思考（不可关）；强度 low/high/max",
                        none, lhm, false, false, true, false)},
        {"glm-5-turbo", cap(true, Param::none, true, true, "GLM-5-turbo：始终思考（自动强度，不可调）", none, {}, false,
                            false, false, false)},
        {"glm-4.5v", cap(true, Param::thinking, false, true, "GLM-4.5V：支持图片输入（识谱/看图）", none, {}, false,
                         false, false, true)},
        {"glm-4v", cap(true, Param::thinking, false, true, "GLM-4V 系：支持图片输入（识谱/看图）", none, {}, false,
                       false, false, true)},
        {"glm", cap(true, Param::thinking, false, true, thinkingNote, none, {}, false, false, false, false)},
        {"mimo",
         cap(true, Param::thinking, false, true, "MiMo：thinking 思考开关 + 工具调用 + 视觉输入（MiMo 官方多模态）",
             none, {}, true, false, false, true)},
        {"qwen-vl",
         cap(true, Param::none, false, true, "Qwen-VL 系：支持图片输入", none, {}, false, false, false, true)},
        {"qvq",
         cap(true, Param::none, false, true, "QVQ：支持图片输入（视觉推理）", none, {}, false, false, false, true)},
        {"gemini", cap(true, Param::none, false, true, "Gemini：多模态（图片输入）+ 工具调用", none, {}, false, false,
                       false, true)},
        {"claude", cap(true, Param::none, false, true, "Claude：多模态（图片输入）+ 工具调用", none, {}, false, false,
                       false, true)},
        {"kimi", cap(true, Param::thinking, false, true, thinkingNote, none, {}, false, false, false, false)},
        {"qwen2.5-coder", cap(true, Param::none, false, true, "本地模型：支持工具调用；无思考模式", none, {}, false,
                              false, false, false)},
        {"qwen3", cap(true, Param::none, false, true, "本地模型：支持工具调用与思考（引擎控制，参数不发送）", none, {},
                      false, false, false, false)},
        {"gpt-oss", cap(true, Param::none, false, true, "本地模型：支持工具调用；无思考模式", none, {}, false, false,
                        false, false)},
        {"gemma", cap(true, Param::none, false, true, "本地模型：支持工具调用与思考（引擎控制，参数不发送）", none, {},
                      false, false, false, false)},
    };
}

}  // namespace

// Takes the fields by position so that the rule table stays compact. The last four flags are
// neighbours of one type, as are the note and the effort text, so swapped arguments compile
// without a warning; check each call against this order.
AIEngineModelCapability AIEngineModelCapability::make(
    bool supportsTools, ReasoningParam reasoningParam, bool automaticReasoning, bool allowTemperature,
    std::optional<std::string> displayNote, std::optional<std::string> reasoningEffort,
    std::vector<AIEngineReasoningEffort> reasoningEffortOptions, bool temperatureIgnoredWhenThinking,
    bool dropReasoningWhenNoTools, bool thinkingCannotBeDisabled, bool supportsVision) {
    AIEngineModelCapability c;
    c.supportsTools = supportsTools;
    c.reasoningParam = reasoningParam;
    c.automaticReasoning = automaticReasoning;
    c.reasoningEffort = std::move(reasoningEffort);
    c.reasoningEffortOptions = std::move(reasoningEffortOptions);
    c.temperatureIgnoredWhenThinking = temperatureIgnoredWhenThinking;
    c.dropReasoningWhenNoTools = dropReasoningWhenNoTools;
    c.allowTemperature = allowTemperature;
    c.thinkingCannotBeDisabled = thinkingCannotBeDisabled;
    c.supportsVision = supportsVision;
    c.displayNote = std::move(displayNote);
    return c;
}

// Built on first call and kept until the process ends, so the returned reference stays valid.
const AIEngineModelCapability& AIEngineModelCapability::defaultCapability() {
    static const AIEngineModelCapability value;
    return value;
}

const std::vector<AIEngineModelCapability::Rule>& AIEngineModelCapability::rules() {
    static const std::vector<Rule> table = buildRules();
    return table;
}

// "vendor/GPT-5-mini" becomes "vendor/gpt-5-mini"; without an override it matches no earlier
// pattern and gets the "gpt-5" rule.
AIEngineModelCapability AIEngineModelCapability::forModel(std::string_view model) {
    const std::string name = unicode::lowercased(model);
    {
        // The block ends the lock before the rule scan, which needs none because the rule table
        // does not change. The result is copied while the lock is held, so a later override cannot
        // alter what the caller has.
        std::lock_guard guard(overrideLock());
        const auto& table = overrideTable();
        // Overrides match the whole name: one set for "glm-5.3" does not touch "glm-5.3-flash".
        if (auto found = table.find(name); found != table.end()) return found->second;
    }
    for (const Rule& rule : rules()) {
        // A pattern may stand anywhere in the name, so prefixes and suffixes around it do no harm,
        // but a very short pattern also catches longer names that happen to contain it.
        if (name.find(rule.namePattern) != std::string::npos) return rule.capability;
    }
    return defaultCapability();
}

// Reports only an explicit override; nothing is returned where forModel would go on to the rules.
std::optional<AIEngineModelCapability> AIEngineModelCapability::runtimeOverride(std::string_view model) {
    const std::string name = unicode::lowercased(model);
    std::lock_guard guard(overrideLock());
    const auto& table = overrideTable();
    if (auto found = table.find(name); found != table.end()) return found->second;
    return std::nullopt;
}

void AIEngineModelCapability::setRuntimeOverride(std::string_view model, const AIEngineModelCapability& capability) {
    const std::string name = unicode::lowercased(model);
    std::lock_guard guard(overrideLock());
    // Replaces an earlier override as a whole. Fields are not merged with the matching rule, so
    // the caller supplies a complete capability.
    overrideTable().insert_or_assign(name, capability);
}

void AIEngineModelCapability::clearRuntimeOverride(std::string_view model) {
    const std::string name = unicode::lowercased(model);
    std::lock_guard guard(overrideLock());
    // Erasing a name without an override does nothing. Afterwards forModel answers from the rules
    // again.
    overrideTable().erase(name);
}

// Drops the overrides of all models at once; the rules stay as built.
void AIEngineModelCapability::resetForTesting() {
    std::lock_guard guard(overrideLock());
    overrideTable().clear();
}

// Changes a copy only. To take effect in forModel, the result has to be passed to
// setRuntimeOverride.
AIEngineModelCapability AIEngineModelCapability::withSupportsVision(bool value) const {
    AIEngineModelCapability copy = *this;
    copy.supportsVision = value;
    return copy;
}

const char* toString(AIEngineModelCapability::ReasoningParam param) {
    switch (param) {
        case Param::none: return "none";
        case Param::thinking: return "thinking";
        case Param::reasoningEffort: return "reasoningEffort";
    }
    return "none";
}

std::optional<AIEngineModelCapability::ReasoningParam> reasoningParamFromString(std::string_view text) {
    // This list is written by hand: a new enumerator must be added here as well as in toString, or
    // its text could not be read back.
    for (Param p : {Param::none, Param::thinking, Param::reasoningEffort}) {
        if (text == toString(p)) return p;
    }
    return std::nullopt;
}

}  // namespace qarn
