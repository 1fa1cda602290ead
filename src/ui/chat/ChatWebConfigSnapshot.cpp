/*
 * Converts the chat page's configuration record and its small option records to JSON and back.
 * ChatWebConfigSnapshot is the root: its toJson calls the toJson of the nested records, and its
 * fromJson passes each nested object to that record's fromJson together with its path. Key names
 * are spelled out in both directions, so the two methods of a record must change together.
 */
#include "ui/chat/ChatWebConfigSnapshot.h"

#include <nlohmann/json.hpp>

namespace qarn {

namespace {

// Starts from an explicit array so that an empty vector is written as [] and not as null.
template <class T> Json arrayOf(const std::vector<T>& values) {
    Json out = Json::array();
    for (const auto& value : values) out.push_back(value.toJson());
    return out;
}

// Reads an array of records by calling T::fromJson on each element. The element's own path goes
// along, so the nested reader knows where in the document it stands.
template <class T> std::vector<T> readArray(const JsonReader& r, std::string_view key) {
    return r.objects(
        key, [](const JsonReader& item) { return T::fromJson(item.json(), item.path()); }, true);
}

// Tests whether a value is present, not what it is: a planMode of false is written as false, and
// only an empty optional leaves the key out.
template <class T> void putOptional(Json& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

}  // namespace

Json ChatWebModelOption::toJson() const {
    Json out{{"value", value}, {"label", label}, {"source", source}, {"supportsImage", supportsImage}};
    putOptional(out, "providerId", providerId);
    putOptional(out, "providerName", providerName);
    return out;
}

ChatWebModelOption ChatWebModelOption::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // The values fill the members by position, in the order the struct declares them. Several
    // neighbours share a type, so a swapped pair would still compile and put text in the wrong
    // member.
    return {r.require<std::string>("value"),         r.require<std::string>("label"),
            r.require<std::string>("source"),        r.optional<std::string>("providerId"),
            r.optional<std::string>("providerName"), r.require<bool>("supportsImage")};
}

Json ChatWebChoice::toJson() const { return Json{{"value", value}, {"label", label}}; }

ChatWebChoice ChatWebChoice::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return {r.require<std::string>("value"), r.require<std::string>("label")};
}

Json ChatWebSkillOption::toJson() const {
    return Json{{"id", id}, {"name", name}, {"trigger", trigger}, {"enabled", enabled}, {"builtin", builtin}};
}

ChatWebSkillOption ChatWebSkillOption::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Filled by position: three strings, then enabled before builtin. The two flags can be swapped
    // without a compile error.
    return {r.require<std::string>("id"), r.require<std::string>("name"), r.require<std::string>("trigger"),
            r.require<bool>("enabled"), r.require<bool>("builtin")};
}

Json ChatWebAppliedSkill::toJson() const { return Json{{"id", id}, {"name", name}}; }

ChatWebAppliedSkill ChatWebAppliedSkill::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return {r.require<std::string>("id"), r.require<std::string>("name")};
}

Json ChatWebSlashCommand::toJson() const {
    Json out{{"name", name}, {"description", description}};
    // Both optional members are strings; when empty they leave no key, so a plain command has just
    // name and description.
    putOptional(out, "inputHint", inputHint);
    putOptional(out, "source", source);
    return out;
}

ChatWebSlashCommand ChatWebSlashCommand::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    return {r.require<std::string>("name"), r.require<std::string>("description"), r.optional<std::string>("inputHint"),
            r.optional<std::string>("source")};
}

// Writes the required members and all lists in one go, then adds the optional ones that are set. A
// new member needs a line here and one in fromJson; the defaulted comparison picks it up by
// itself.
Json ChatWebConfigSnapshot::toJson() const {
    Json out{{"model", model},
             {"models", arrayOf(models)},
             {"reasoningMode", reasoningMode},
             {"reasoningModes", arrayOf(reasoningModes)},
             {"reasoningEffort", reasoningEffort},
             {"reasoningEfforts", arrayOf(reasoningEfforts)},
             {"queue", arrayOf(queue)},
             {"approvalPolicies", arrayOf(approvalPolicies)},
             {"slashCommands", arrayOf(slashCommands)},
             {"skills", arrayOf(skills)}};
    putOptional(out, "draft", draft);
    putOptional(out, "reasoningNote", reasoningNote);
    putOptional(out, "windowTokens", windowTokens);
    putOptional(out, "windowTokensFallback", windowTokensFallback);
    putOptional(out, "approvalPolicy", approvalPolicy);
    putOptional(out, "planMode", planMode);
    putOptional(out, "forcedSkillId", forcedSkillId);
    // Nested records need their own toJson call, which putOptional does not make.
    if (appliedSkill) out["appliedSkill"] = appliedSkill->toJson();
    if (goal) out["goal"] = goal->toJson();
    if (brief) out["brief"] = brief->toJson();
    return out;
}

ChatWebConfigSnapshot ChatWebConfigSnapshot::fromJson(const Json& json, const std::string& path) {
    JsonReader r(json, path);
    // Assigned by member name rather than by position, so the order of these lines need not follow
    // the struct.
    ChatWebConfigSnapshot out;
    out.draft = r.optional<std::string>("draft");
    out.model = r.require<std::string>("model");
    out.models = readArray<ChatWebModelOption>(r, "models");
    out.reasoningNote = r.optional<std::string>("reasoningNote");
    out.reasoningMode = r.require<std::string>("reasoningMode");
    out.reasoningModes = readArray<ChatWebChoice>(r, "reasoningModes");
    out.reasoningEffort = r.require<std::string>("reasoningEffort");
    out.reasoningEfforts = readArray<ChatWebChoice>(r, "reasoningEfforts");
    // The queue items, like the goal and the brief below, have their conversions in
    // ChatWebSnapshots.cpp.
    out.queue = readArray<ChatWebQueueItem>(r, "queue");
    out.windowTokens = r.optional<int64_t>("windowTokens");
    out.windowTokensFallback = r.optional<bool>("windowTokensFallback");
    out.approvalPolicy = r.optional<std::string>("approvalPolicy");
    out.planMode = r.optional<bool>("planMode");
    out.approvalPolicies = readArray<ChatWebChoice>(r, "approvalPolicies");
    out.slashCommands = readArray<ChatWebSlashCommand>(r, "slashCommands");
    out.skills = readArray<ChatWebSkillOption>(r, "skills");
    out.forcedSkillId = r.optional<std::string>("forcedSkillId");
    // An optional record: the lambda builds it from the nested reader and passes the path on, as
    // readArray does for list elements.
    out.appliedSkill = r.optionalObject(
        "appliedSkill", [](const JsonReader& v) { return ChatWebAppliedSkill::fromJson(v.json(), v.path()); });
    out.goal = r.optionalObject("goal",
                                [](const JsonReader& v) { return ChatWebGoalSnapshot::fromJson(v.json(), v.path()); });
    out.brief = r.optionalObject(
        "brief", [](const JsonReader& v) { return ChatWebBriefSnapshot::fromJson(v.json(), v.path()); });
    return out;
}

}  // namespace qarn
