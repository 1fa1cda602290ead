/*
 * Keeps the assistant's skills: built-in ones read from a resource, and the user's own, saved with
 * the identifiers of disabled built-ins in a JSON file. The published list joins both, built-ins
 * first, and lookups and matching read it. An edit changes a copy of that list or the underlying
 * state and then saves, which also rebuilds the published list from the underlying state. That
 * state must therefore be updated before saving, or the edit is undone in memory and missing from
 * the file.
 */
#include "ai/tools/skills/AISkillStore.h"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <system_error>

#include "foundation/AppPaths.h"
#include "foundation/KitResources.h"
#include "foundation/Logger.h"
#include "foundation/UndecodableFileCopy.h"
#include "platform/Files.h"
#include "platform/Json.h"
#include "platform/UUID.h"
#include "platform/Unicode.h"

namespace qarn {

namespace fs = std::filesystem;

namespace {

// Far above any list of skills a person writes; a larger file is not ours to load.
constexpr uint64_t maxSkillFileBytes = 16ull << 20;

std::string notFound(std::string_view id) { return "技能不存在（id=" + std::string(id) + "）"; }

// Gives the end iterator when nothing matches. With duplicate identifiers the earlier entry is the
// one edited.
std::vector<AISkill>::iterator firstWithID(std::vector<AISkill>& list, std::string_view id) {
    return std::find_if(list.begin(), list.end(), [&](const AISkill& s) { return s.id == id; });
}

}  // namespace

// Parses into a separate value, so a file that fails halfway leaves the store's own lists
// untouched. Throws JsonError.
AISkillStore::UserFile AISkillStore::UserFile::decode(std::string_view bytes) {
    const Json root = json::parse(bytes);
    const JsonReader reader(root);
    UserFile file;
    file.userSkills = reader.objects(
        "userSkills", [](const JsonReader& item) { return AISkill::fromJson(item.json(), item.path()); }, true);
    for (std::string& id : reader.list<std::string>("disabledBuiltinIDs", true))
        file.disabledBuiltinIDs.insert(std::move(id));
    return file;
}

std::string AISkillStore::UserFile::encode() const {
    Json skillsJson = Json::array();
    for (const AISkill& skill : userSkills) skillsJson.push_back(skill.toJson());
    Json disabled = Json::array();
    for (const std::string& id : disabledBuiltinIDs) disabled.push_back(id);
    return json::write(Json{{"userSkills", std::move(skillsJson)}, {"disabledBuiltinIDs", std::move(disabled)}});
}

// The version must be present as an integer, though its value is not used; without it the whole
// file is rejected.
std::vector<AISkill> AISkillStore::decodeBuiltinFile(std::string_view bytes) {
    const Json root = json::parse(bytes);
    const JsonReader reader(root);
    (void)reader.require<int64_t>("version");
    return reader.objects(
        "skills", [](const JsonReader& item) { return AISkill::fromJson(item.json(), item.path()); }, true);
}

fs::path AISkillStore::defaultUserFileURL() { return AppPaths::appSupportRoot() / "AISkills" / "user_skills.json"; }

// Tries the resource in its subdirectory first, then with the directory as part of the name.
std::optional<fs::path> AISkillStore::defaultBuiltinFileURL() {
    const ResourceBundle bundle = KitResources::bundle();
    if (auto url = bundle.url("builtin_skills", "json", "AISkills")) return url;
    return bundle.url("AISkills/builtin_skills", "json");
}

// Until this has run, the factory does not have this maker. A path left out selects the default
// location.
void AISkillStore::installMaker() {
    AISkillStoreFactory::setMaker([](std::optional<fs::path> userFileURL,
                                     std::optional<fs::path> builtinFileURL) -> std::shared_ptr<AISkillStoring> {
        return std::make_shared<AISkillStore>(std::move(userFileURL), std::move(builtinFileURL));
    });
}

// Neither file has to be usable: a failure is tolerated, and the store starts with whatever the
// other one gave. The list is published once, after both were tried.
AISkillStore::AISkillStore(std::optional<fs::path> userFileURL, std::optional<fs::path> builtinFileURL)
    : userFileURL_(userFileURL ? std::move(*userFileURL) : defaultUserFileURL()) {
    const std::optional<fs::path> builtinURL = builtinFileURL ? std::move(builtinFileURL) : defaultBuiltinFileURL();
    std::optional<std::string> builtinBytes;
    if (builtinURL) {
        try {
            builtinBytes = readFile(*builtinURL, maxSkillFileBytes);
        } catch (const FileError&) {}
    }
    // Covers both a resource that was not found and one that could not be read.
    if (!builtinBytes) {
        Logger::warn("[AISkillStore] 内置技能文件缺失（空内置起步）");
    } else {
        try {
            builtins_ = decodeBuiltinFile(*builtinBytes);
        } catch (const JsonError& error) {
            Logger::warn("[AISkillStore] 内置技能解析失败（空内置起步）: " + error.describe());
        }
    }
    loadUserFile();
    rebuild();
}

// Leaves the user's skills and the disabled set empty on failure. The flag set here makes the next
// save copy the old file aside before replacing it.
void AISkillStore::loadUserFile() {
    std::string bytes;
    try {
        bytes = readFile(userFileURL_, maxSkillFileBytes);
    } catch (const FileError& error) {
        // Nothing to load. A file that is there but could not be read is still kept before a
        // save replaces it.
        if (error.code() != ENOENT && error.code() != ENOTDIR) keepUserFileAside_ = true;
        return;
    }
    UserFile file;
    try {
        file = UserFile::decode(bytes);
    } catch (const JsonError& error) {
        Logger::warn("[AISkillStore] 用户技能文件解析失败（空起步）: " + error.describe());
        keepUserFileAside_ = true;
        // The bytes already read are kept for that copy.
        unusableBytes_ = std::move(bytes);
        return;
    }
    for (AISkill& skill : file.userSkills) {
        // An entry with the built-in prefix is dropped, so the user's file cannot add or replace a
        // built-in skill.
        if (!skill.isBuiltin()) userSkills_.push_back(std::move(skill));
    }
    // Identifiers that match no current built-in are kept and written back by later saves.
    disabledBuiltinIDs_ = std::move(file.disabledBuiltinIDs);
}

// Derives the published list from the three underlying members, replacing whatever was published
// before.
void AISkillStore::rebuild() {
    std::vector<AISkill> list;
    list.reserve(builtins_.size() + userSkills_.size());
    for (const AISkill& builtin : builtins_) {
        AISkill copy = builtin;
        // The disabled set alone decides: the flag from the built-in file is overwritten in the
        // copy, and the loaded original stays as it was.
        copy.enabled = !disabledBuiltinIDs_.contains(builtin.id);
        list.push_back(std::move(copy));
    }
    list.insert(list.end(), userSkills_.begin(), userSkills_.end());
    skills.set(std::move(list));
}

// Failures are logged, not returned, so a change can live in memory without being on disk. Each
// way out rebuilds the published list.
void AISkillStore::save() {
    const auto fail = [](const std::string& text) { Logger::warn("[AISkillStore] 用户技能保存失败: " + text); };
    std::error_code ec;
    fs::create_directories(userFileURL_.parent_path(), ec);
    if (ec) {
        fail(ec.message());
    } else if (keepUserFileAside_) {
        // The file's skills were not loaded, so this save would drop them all.
        try {
            // When the file has vanished meanwhile there is nothing to keep, and the write goes
            // ahead.
            if (existsNoFollow(userFileURL_))
                (void)keepUndecodableCopy(userFileURL_, userFileURL_.filename().string() + ".corrupt-", unusableBytes_);
        } catch (const FileError& error) {
            fail("无法保留原文件副本，未覆盖: " + error.describe());
            // The flag stays set, so the next save tries the copy again before it overwrites
            // anything.
            rebuild();
            return;
        }
        // Cleared once the original is kept, so later saves do not copy the store's own output
        // aside.
        keepUserFileAside_ = false;
        unusableBytes_.reset();
    }
    if (!ec) {
        try {
            // The two members are passed in the order the structure declares them: skills, then
            // disabled identifiers.
            writeFileAtomically(userFileURL_, UserFile{userSkills_, disabledBuiltinIDs_}.encode());
        } catch (const Error& error) {
            fail(error.describe());
        }
    }
    rebuild();
}

// Takes the user's part out of a full list. Built-ins are left out, since copying them here would
// save them as user skills and list them twice after the next rebuild.
void AISkillStore::takeUserSkills(const std::vector<AISkill>& list) {
    userSkills_.clear();
    for (const AISkill& skill : list) {
        if (!skill.isBuiltin()) userSkills_.push_back(skill);
    }
}

std::optional<AISkill> AISkillStore::skill(std::string_view id) const {
    for (const AISkill& s : skills.get()) {
        if (s.id == id) return s;
    }
    return std::nullopt;
}

std::optional<AISkill> AISkillStore::autoMatch(std::string_view message) const {
    return AISkillMatch::bestMatch(message, skills.get());
}

// Name and instructions must hold more than blanks, or nothing is created. A blank trigger is
// accepted: such a skill has no keywords, so matching never picks it, but it can be found by
// identifier.
std::optional<AISkill> AISkillStore::create(std::string_view name, std::string_view trigger,
                                            std::string_view instructions) {
    std::string trimmedName = unicode::trimmed(name);
    std::string trimmedInstructions = unicode::trimmed(instructions);
    if (trimmedName.empty() || trimmedInstructions.empty()) return std::nullopt;
    // A random UUID cannot begin with the built-in prefix, so the new skill counts as the user's.
    AISkill skill(UUID::random().string(), std::move(trimmedName), unicode::trimmed(trigger),
                  std::move(trimmedInstructions), true);
    userSkills_.push_back(skill);
    save();
    return skill;
}

// Returns nothing on success and a message on failure. A field not given stays unchanged. A blank
// name or blank instructions are ignored too, whereas a blank trigger is stored and clears the
// keywords.
std::optional<std::string> AISkillStore::update(std::string_view id, const std::optional<std::string>& name,
                                                const std::optional<std::string>& trigger,
                                                const std::optional<std::string>& instructions) {
    std::vector<AISkill> list = skills.get();
    auto it = firstWithID(list, id);
    if (it == list.end()) return notFound(id);
    if (it->isBuiltin()) return "内置技能不可编辑（只可关闭）";
    const size_t index = static_cast<size_t>(it - list.begin());
    // Each field is published as it changes.
    if (name) {
        if (std::string text = unicode::trimmed(*name); !text.empty()) {
            list[index].name = std::move(text);
            skills.set(list);
        }
    }
    if (trigger) {
        list[index].trigger = unicode::trimmed(*trigger);
        skills.set(list);
    }
    if (instructions) {
        if (std::string text = unicode::trimmed(*instructions); !text.empty()) {
            list[index].instructions = std::move(text);
            skills.set(list);
        }
    }
    // Must come before the save, which writes and republishes the underlying list, not this copy.
    takeUserSkills(list);
    save();
    return std::nullopt;
}

// Works for both kinds, unlike editing and deleting, but stores the choice differently: for a
// built-in in the disabled set, for a user's skill in its own flag.
std::optional<std::string> AISkillStore::setEnabled(std::string_view id, bool enabled) {
    std::vector<AISkill> list = skills.get();
    auto it = firstWithID(list, id);
    if (it == list.end()) return notFound(id);
    it->enabled = enabled;
    if (it->isBuiltin()) {
        if (enabled) disabledBuiltinIDs_.erase(it->id);
        else disabledBuiltinIDs_.insert(it->id);
        skills.set(std::move(list));
    } else {
        // Published as a copy, because the list is still needed on the next line.
        skills.set(list);
        takeUserSkills(list);
    }
    save();
    return std::nullopt;
}

std::optional<std::string> AISkillStore::deleteSkill(std::string_view id) {
    std::vector<AISkill> list = skills.get();
    auto it = firstWithID(list, id);
    if (it == list.end()) return notFound(id);
    // Tested before the erase, which invalidates the iterator.
    if (it->isBuiltin()) return "内置技能不可删除（只可关闭）";
    list.erase(it);
    skills.set(list);
    takeUserSkills(list);
    save();
    return std::nullopt;
}

}  // namespace qarn
