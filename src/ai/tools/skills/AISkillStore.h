#pragma once
// Every skill the assistant can apply: the built-in ones shipped in the resource bundle, which can
// only be switched off and on, and the user's own, kept with the switched-off built-in
// identifiers in one user file that every change rewrites at once. Main thread.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ai/tools/skills/AISkill.h"
#include "model/settings/AISkillStoring.h"
#include "platform/Observable.h"

namespace qarn {

class AISkillStore : public AISkillStoring {
public:
    // The content of the user file: {"userSkills": [skill...], "disabledBuiltinIDs": [text...]},
    // both required.
    struct UserFile {
        std::vector<AISkill> userSkills;
        std::set<std::string> disabledBuiltinIDs;
        bool operator==(const UserFile&) const = default;

        // Throws JsonError.
        static UserFile decode(std::string_view bytes);
        // Compact JSON.
        std::string encode() const;
    };
    // The built-in file: {"version": integer, "skills": [skill...]}; its skills in file order.
    // Throws JsonError.
    static std::vector<AISkill> decodeBuiltinFile(std::string_view bytes);

    // Absent locations select the defaults. Reads both files; writes nothing.
    explicit AISkillStore(std::optional<std::filesystem::path> userFileURL = std::nullopt,
                          std::optional<std::filesystem::path> builtinFileURL = std::nullopt);

    // "AISkills/user_skills.json" in the application-support root.
    static std::filesystem::path defaultUserFileURL();
    // "AISkills/builtin_skills.json" in the resource bundle, if it holds one.
    static std::optional<std::filesystem::path> defaultBuiltinFileURL();

    // Makes the settings store's skill store one of these.
    static void installMaker();

    // The built-in skills in file order, enabled unless switched off, then the user's skills.
    Observable<std::vector<AISkill>> skills;

    const std::filesystem::path& userFileURL() const { return userFileURL_; }
    const std::vector<AISkill>& builtins() const { return builtins_; }
    const std::set<std::string>& disabledBuiltinIDs() const { return disabledBuiltinIDs_; }
    const std::vector<AISkill>& userSkills() const { return userSkills_; }

    // The first skill with exactly this identifier, enabled or not.
    std::optional<AISkill> skill(std::string_view id) const;
    std::optional<AISkill> autoMatch(std::string_view message) const;

    // The new user skill; nothing when the trimmed name or instructions are empty.
    std::optional<AISkill> create(std::string_view name, std::string_view trigger, std::string_view instructions);
    // These give nothing on success, else the refusal's text for the user.
    std::optional<std::string> update(std::string_view id, const std::optional<std::string>& name,
                                      const std::optional<std::string>& trigger,
                                      const std::optional<std::string>& instructions);
    std::optional<std::string> setEnabled(std::string_view id, bool enabled);
    std::optional<std::string> deleteSkill(std::string_view id);

private:
    void loadUserFile();
    void save();
    void rebuild();
    // The user skills as they stand in the list, in its order.
    void takeUserSkills(const std::vector<AISkill>& list);

    std::filesystem::path userFileURL_;
    std::vector<AISkill> builtins_;
    std::set<std::string> disabledBuiltinIDs_;
    std::vector<AISkill> userSkills_;
    // The user file could not be used: it is copied aside before the first save replaces it.
    bool keepUserFileAside_ = false;
    std::optional<std::string> unusableBytes_;
};

}  // namespace qarn
