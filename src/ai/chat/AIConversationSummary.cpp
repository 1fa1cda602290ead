/*
 * Condenses a list of messages into at most three lines. One pass gathers the user's distinct
 * requests, turns the assistant's tool calls into commands and counts the queries; the second half
 * renders each group that is not empty. No state outlives the call.
 */
#include "ai/chat/AIConversationSummary.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "ai/tools/AIChangeSummary.h"
#include "platform/Unicode.h"

namespace qarn::AIConversationSummary {

std::optional<std::string> build(const std::vector<AIService::Message>& messages) {
    std::vector<std::string> requests;
    std::vector<Json> commands;
    int64_t queries = 0;
    for (const AIService::Message& message : messages) {
        if (message.role == "user") {
            // Hidden reminders of the turn driver start with "（".
            if (!message.content || message.content->empty() || message.content->starts_with("（")) continue;
            // Duplicates are compared after shortening, so requests that differ only beyond the
            // limit appear once.
            std::string request = unicode::truncated(*message.content, requestCharacterLimit);
            if (std::find(requests.begin(), requests.end(), request) == requests.end())
                requests.push_back(std::move(request));
        } else if (message.role == "assistant" && message.toolCalls) {
            for (const AIService::AIToolCall& call : *message.toolCalls) {
                if (call.name == "getInfo") {
                    ++queries;
                    continue;
                }
                // A call whose arguments do not parse, or parse to something other than an object,
                // is left out of the summary without stopping it.
                Json arguments;
                try {
                    arguments = json::parse(call.arguments);
                } catch (const JsonError&) {
                    continue;
                }
                if (!arguments.is_object()) continue;
                // The tool's name travels outside its arguments, so it is added here and replaces
                // an action the arguments may already hold.
                arguments["action"] = call.name;
                commands.push_back(std::move(arguments));
            }
        }
    }
    std::vector<std::string> lines;
    const auto joined = [](const std::vector<std::string>& parts, std::string_view separator) {
        std::string out;
        for (size_t i = 0; i < parts.size(); ++i) out += (i ? std::string(separator) : std::string()) + parts[i];
        return out;
    };
    if (!requests.empty()) lines.push_back("用户要求：" + joined(requests, "；"));
    if (!commands.empty()) {
        std::vector<std::string> changes;
        for (const AIChangeItem& item : AIChangeSummary::buildItems(commands, {}, {}, {}, {}))
            changes.push_back(item.line);
        std::string text = joined(changes, "\n");
        std::string flat;
        // Line breaks between and within the change lines all become "；", which keeps the executed
        // edits on one line of the summary.
        for (char c : text) {
            if (c == '\n') flat += "；";
            else flat += c;
        }
        if (!flat.empty()) lines.push_back("已执行：" + flat);
    }
    if (queries > 0) lines.push_back("查询次数：" + std::to_string(queries));
    if (lines.empty()) return std::nullopt;
    return "【对话摘要】" + joined(lines, "\n");
}

}  // namespace qarn::AIConversationSummary
