/*
 * Turns the text of QARN_AI_TOOL_SOFT_LIMIT into a positive limit; the two overloads differ only
 * in where they fetch that text, a given map or the process environment, and share one parser, so
 * the same rules hold for both.
 */
#include "ai/engine/AIEngineSessionConfig.h"

#include <charconv>

#include "platform/Environment.h"

namespace qarn {
namespace {

constexpr int64_t defaultToolSoftLimit = 25;

int64_t softLimitFrom(const std::optional<std::string>& value) {
    if (!value) return defaultToolSoftLimit;
    std::string_view text = *value;
    // from_chars takes a leading "-" but not "+"; a lone or doubled sign still fails below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+') return defaultToolSoftLimit;
    int64_t parsed = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // "12x" yields 12 but stops before the x, and a number beyond 64 bits sets the error; both
    // give 25.
    if (error != std::errc() || end != text.data() + text.size()) return defaultToolSoftLimit;
    return parsed > 0 ? parsed : defaultToolSoftLimit;
}

}  // namespace

int64_t AIEngineSessionConfig::toolSoftReminderLimitFromEnv(const std::map<std::string, std::string>& env) {
    auto found = env.find("QARN_AI_TOOL_SOFT_LIMIT");
    return softLimitFrom(found == env.end() ? std::nullopt : std::optional<std::string>(found->second));
}

int64_t AIEngineSessionConfig::toolSoftReminderLimitFromEnv() {
    return softLimitFrom(environment::get("QARN_AI_TOOL_SOFT_LIMIT"));
}

}  // namespace qarn
