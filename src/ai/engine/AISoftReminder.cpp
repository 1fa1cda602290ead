/*
 * Builds reminders for a model that calls tools too often or repeats the same call, and turns
 * unknown errors into a message with advice. `check` feeds each finished call through a counter
 * and a signature comparison; its counters are members, so they carry over from one batch to the
 * next.
 */
#include "ai/engine/AISoftReminder.h"

#include <nlohmann/json.hpp>

#include "ai/engine/AIToolFailureResult.h"

namespace qarn {
namespace {

// The search resumes behind the inserted text, so a replacement is never scanned again. `from`
// must not be empty, or the loop would not end.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

}  // namespace

namespace AISoftReminder {

std::string toolCountMessage(int64_t count, int64_t limit) {
    return "本轮已调用 " + std::to_string(count) + " 次工具，不要条件反射式继续调用。" +
           "请先基于已有工具结果判断任务是否已完成：若已完成，直接给出最终答复；" +
           "若确需继续，请先说明下一步意图再调用。（软提醒阈值 " + std::to_string(limit) + " 次，不强制停止）";
}

std::string repeatSignatureMessage(const std::string& toolName, int64_t count) {
    return "检测到连续 " + std::to_string(count) + " 次以相同入参调用 " + toolName + "。" +
           "相同参数重复调用不会产生新结果：请基于已有结果继续任务，" + "或调整参数/改用其他工具。";
}

std::string envelope(std::string_view text) {
    // Tags inside the text are escaped first, so the text cannot close the envelope early or open
    // a second one.
    std::string escaped(text);
    replaceAll(escaped, "<system-reminder>", "&lt;system-reminder&gt;");
    replaceAll(escaped, "</system-reminder>", "&lt;/system-reminder&gt;");
    return "<system-reminder>\n" + escaped + "\n</system-reminder>";
}

// Makes equal arguments compare equal despite key order and spacing: {"b":1, "a":2} becomes
// {"a":2,"b":1}. Text that is broken or not an object comes back as it is and must then match byte
// for byte.
std::string stableJSON(const std::string& text) {
    try {
        Json value = json::parse(text);
        if (!value.is_object()) return text;
        // nlohmann keeps object keys sorted; 1 and 1.0 stay apart (integer against real).
        return value.dump();
    } catch (const std::exception&) {
        return text;
    }
}

uint64_t fnv1a64(std::string_view text) {
    uint64_t hash = 0xcbf29ce484222325ULL;
    // Read as unsigned, so bytes above 127, as in Chinese text, are not sign-extended into the
    // upper bits of the hash.
    for (unsigned char byte : text) {
        hash ^= byte;
        hash *= 0x100000001b3ULL;
    }
    return hash;
}

std::string callSignature(const AIEngineToolCall& call) {
    return call.name + "#" + std::to_string(fnv1a64(stableJSON(call.arguments)));
}

}  // namespace AISoftReminder

std::vector<std::string> AIReminderState::check(const std::vector<AIEngineToolExecution>& executions, int64_t limit) {
    std::vector<std::string> reminders;
    for (const auto& execution : executions) {
        ++countedCalls;
        // With a limit of 10 the reminder comes at call 11, and once only while the flag stays
        // set.
        if (countedCalls > limit && !softReminderSent) {
            reminders.push_back(AISoftReminder::envelope(AISoftReminder::toolCountMessage(countedCalls, limit)));
            softReminderSent = true;
        }
        std::string signature = AISoftReminder::callSignature(execution.call);
        if (signature == lastSignature) {
            ++repeatCount;
            // The third equal call in a row is reported and further ones stay silent. A different
            // call starts a new run, so A, A, B, A reports nothing.
            if (repeatCount >= 3 && !repeatReported) {
                reminders.push_back(
                    AISoftReminder::envelope(AISoftReminder::repeatSignatureMessage(execution.call.name, repeatCount)));
                repeatReported = true;
            }
        } else {
            lastSignature = std::move(signature);
            repeatCount = 1;
            repeatReported = false;
        }
    }
    return reminders;
}

AIToolFailureResult AIToolFailureResult::forUnknownError(const std::exception& error) {
    return {error.what(), "请检查调用参数与目标状态后重试；若同类错误复现，改用其他工具或向用户说明。"};
}

AIToolFailureResult AIToolFailureResult::forUnknownError(std::exception_ptr error) {
    try {
        // Rethrowing is how the held exception's type is reached. A null pointer, or an exception
        // not derived from `std::exception`, ends at the generic text below.
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return forUnknownError(e);
    } catch (...) {}
    return {"未知错误", "请检查调用参数与目标状态后重试；若同类错误复现，改用其他工具或向用户说明。"};
}

}  // namespace qarn
