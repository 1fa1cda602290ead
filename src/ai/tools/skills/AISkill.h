#pragma once
// A skill: a named block of instructions for the assistant with a trigger of keywords, and the
// matching that picks the skill whose keywords a message holds.
#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

struct AISkill {
    // Built-in skills carry it at the start of their identifier, and nothing else tells them apart.
    static constexpr std::string_view builtinIDPrefix = "builtin.";

    std::string id;
    std::string name;
    std::string trigger;
    std::string instructions;
    bool enabled = true;

    AISkill() = default;
    AISkill(std::string id, std::string name, std::string trigger, std::string instructions, bool enabled)
        : id(std::move(id)), name(std::move(name)), trigger(std::move(trigger)), instructions(std::move(instructions)),
          enabled(enabled) {}

    bool isBuiltin() const { return std::string_view(id).starts_with(builtinIDPrefix); }
    bool operator==(const AISkill&) const = default;

    // {"id", "name", "trigger", "instructions", "enabled"}; every key but "enabled" (absent or
    // null: true) is required. Throws JsonError.
    nlohmann::json toJson() const;
    static AISkill fromJson(const nlohmann::json& json, const std::string& path = {});
};

namespace AISkillMatch {

// The keywords of a trigger in order, case kept: split at "、", "，", ",", ";", "；", line feed,
// carriage return, tab and space, each piece trimmed of blanks, empty pieces dropped.
std::vector<std::string> keywords(std::string_view trigger);

// The length in characters of the longest keyword of `trigger` found in the message (both
// lower-cased in the root locale, compared in canonical form at character boundaries); 0 when
// none is found.
size_t score(std::string_view message, std::string_view trigger);

// The enabled skill whose longest keyword found in the message (lower-cased in the root locale,
// compared in canonical form at character boundaries) is longest, in characters; the earlier of
// two equal scores; nothing when no keyword is found.
std::optional<AISkill> bestMatch(std::string_view message, const std::vector<AISkill>& skills);

}  // namespace AISkillMatch
}  // namespace qarn
