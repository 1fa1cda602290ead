#pragma once
// The record the chat page draws the controls around its input box from: model, reasoning,
// queue, context window, approval policy, plan mode, slash commands, skills, goal, brief and the
// draft. An optional member that is absent is left out of its JSON object, never written as null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Json.h"
#include "ui/chat/ChatWebSnapshots.h"

namespace qarn {

struct ChatWebModelOption {
    std::string value;
    std::string label;
    std::string source;  // "cloud" for a cloud provider's model; local models bring their own
    std::optional<std::string> providerId;
    std::optional<std::string> providerName;
    bool supportsImage = false;

    Json toJson() const;
    static ChatWebModelOption fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebModelOption&) const = default;
};

struct ChatWebChoice {
    std::string value;
    std::string label;

    Json toJson() const;
    static ChatWebChoice fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebChoice&) const = default;
};

struct ChatWebSkillOption {
    std::string id;
    std::string name;
    std::string trigger;
    bool enabled = true;
    bool builtin = false;

    Json toJson() const;
    static ChatWebSkillOption fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebSkillOption&) const = default;
};

struct ChatWebAppliedSkill {
    std::string id;
    std::string name;

    Json toJson() const;
    static ChatWebAppliedSkill fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebAppliedSkill&) const = default;
};

// One entry of the slash-command catalogue the page offers.
struct ChatWebSlashCommand {
    std::string name;
    std::string description;
    std::optional<std::string> inputHint;
    std::optional<std::string> source;

    Json toJson() const;
    static ChatWebSlashCommand fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebSlashCommand&) const = default;
};

struct ChatWebConfigSnapshot {
    std::optional<std::string> draft;
    std::string model;
    std::vector<ChatWebModelOption> models;
    std::optional<std::string> reasoningNote;
    std::string reasoningMode;
    std::vector<ChatWebChoice> reasoningModes;
    std::string reasoningEffort;
    std::vector<ChatWebChoice> reasoningEfforts;
    std::vector<ChatWebQueueItem> queue;
    std::optional<int64_t> windowTokens;
    std::optional<bool> windowTokensFallback;
    std::optional<std::string> approvalPolicy;
    std::optional<bool> planMode;
    std::vector<ChatWebChoice> approvalPolicies;
    std::vector<ChatWebSlashCommand> slashCommands;
    std::vector<ChatWebSkillOption> skills;
    std::optional<std::string> forcedSkillId;
    std::optional<ChatWebAppliedSkill> appliedSkill;
    std::optional<ChatWebGoalSnapshot> goal;
    std::optional<ChatWebBriefSnapshot> brief;

    Json toJson() const;
    static ChatWebConfigSnapshot fromJson(const Json& json, const std::string& path = {});
    bool operator==(const ChatWebConfigSnapshot&) const = default;
};

}  // namespace qarn
