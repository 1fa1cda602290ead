/*
 * Checks the store that joins the shipped skills with the user's own, publishes the joined list
 * and saves after a change. Built-ins come first and cannot be edited or deleted; switching one
 * off only adds its identifier to a set in the user file, while user skills are saved whole.
 * Editing calls return no value on success and a message on refusal. Tests open a second store on
 * the same files to see what a restart would find. Unusable files and failed saves are logged, and
 * the store keeps working.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tools/skills/AISkillStore.h"
#include "foundation/AppPaths.h"
#include "model/settings/SettingsStore.h"
#include "platform/Json.h"
#include "platform/MainLoop.h"
#include "platform/UUID.h"
#include "support/FileText.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

const char* builtinFile = R"({"version": 1, "skills": [
  {"id": "builtin.drums", "name": "鼓", "trigger": "鼓组, drums", "instructions": "drum rules"},
  {"id": "builtin.strings", "name": "弦乐", "trigger": "弦乐", "instructions": "string rules", "enabled": false}
]})";

// Gives a test its own folder with a built-in file and no user file. The folder is declared first
// because the two paths are computed from it as the members are initialised in order.
struct StoreFixture {
    testing::TempDir dir;
    fs::path builtins = dir / "bundle" / "builtin_skills.json";
    fs::path user = dir / "AISkills" / "user_skills.json";

    StoreFixture() { testing::writeText(builtins, builtinFile); }
    // Each call reads the same two files afresh, so a second store shows what was really saved.
    std::unique_ptr<AISkillStore> make() const { return std::make_unique<AISkillStore>(user, builtins); }
    Json stored() const { return json::parse(testing::readText(user)); }
    // Finds the copies that the store sets aside when it cannot read a user file.
    std::vector<fs::path> keptAside() const {
        std::vector<fs::path> out;
        std::error_code ec;
        // With the error code, a folder that does not exist yet gives an empty list instead of an
        // exception.
        for (const auto& entry : fs::directory_iterator(user.parent_path(), ec))
            if (entry.path().filename().string().starts_with("user_skills.json.corrupt-")) out.push_back(entry.path());
        return out;
    }
};

// Marks disabled skills, so one comparison covers order, identity and flag.
std::vector<std::string> ids(const std::vector<AISkill>& skills) {
    std::vector<std::string> out;
    for (const AISkill& s : skills) out.push_back(s.id + (s.enabled ? "" : "(off)"));
    return out;
}

using IDs = std::vector<std::string>;

TEST(AISkillStore, StartsWithTheBuiltinsAndWritesOnlyOnChange) {
    StoreFixture f;
    auto store = f.make();
    // A built-in's own "enabled" plays no part.
    EXPECT_EQ(ids(store->skills.get()), (IDs{"builtin.drums", "builtin.strings"}));
    // Opening a store must leave no trace: not even the folder is made until something changes.
    EXPECT_FALSE(fs::exists(f.user.parent_path()));
    ASSERT_TRUE(store->create("Pads", "pad", "soft pads"));
    EXPECT_TRUE(fs::exists(f.user));
    EXPECT_EQ(testing::readText(f.user).find('\n'), std::string::npos) << "compact";
    // The key is written even when the set is empty, because a file without it counts as unusable
    // when it is read again.
    EXPECT_EQ(f.stored()["disabledBuiltinIDs"], Json::array());
}

TEST(AISkillStore, CreateTrimsAndAppends) {
    StoreFixture f;
    auto store = f.make();
    int published = 0;
    auto subscription = store->skills.subscribe([&](const std::vector<AISkill>&) { ++published; });
    // Only the trigger may be blank after trimming. Such a skill is created but can never be
    // chosen automatically.
    const auto made = store->create("  Strings  ", "  ", "\n legato \n");
    ASSERT_TRUE(made);
    EXPECT_EQ(made->name, "Strings");
    EXPECT_EQ(made->trigger, "");
    EXPECT_EQ(made->instructions, "legato");
    EXPECT_TRUE(made->enabled);
    ASSERT_TRUE(UUID::fromString(made->id));
    EXPECT_EQ(made->id, UUID::fromString(made->id)->string()) << "upper-case canonical form";
    // The bound is loose on purpose of the count: one change must publish at least once, however
    // many calls the subscription brings.
    EXPECT_GE(published, 1);
    EXPECT_EQ(store->skills.get().back(), *made);
    EXPECT_EQ(store->autoMatch("Strings legato please"), std::nullopt) << "no trigger, never matched";

    // A blank name or blank instructions create nothing. The list stays at three, the two
    // built-ins and the one made above, and the file keeps its single entry.
    EXPECT_FALSE(store->create("   ", "t", "i"));
    EXPECT_FALSE(store->create("n", "t", " \n"));
    EXPECT_EQ(store->skills.get().size(), 3u);
    EXPECT_EQ(f.stored()["userSkills"].size(), 1u);
}

TEST(AISkillStore, UpdateEditsOnlyUserSkills) {
    StoreFixture f;
    auto store = f.make();
    const std::string id = store->create("Pads", "pad", "soft")->id;
    // No value leaves a field alone, whereas a blank value is a request: it clears the trigger but
    // is ignored for the name.
    EXPECT_EQ(store->update(id, "   ", "   ", std::nullopt), std::nullopt);
    EXPECT_EQ(store->skill(id)->name, "Pads") << "a blank name keeps the old one";
    EXPECT_EQ(store->skill(id)->trigger, "") << "a blank trigger clears it";
    EXPECT_EQ(store->update(id, " Warm pads ", "pad, warm", " lush "), std::nullopt);
    EXPECT_EQ(*store->skill(id), AISkill(id, "Warm pads", "pad, warm", "lush", true));
    // The saved entry must equal the one in memory, so an edit is on disk when update returns.
    EXPECT_EQ(AISkill::fromJson(f.stored()["userSkills"][0]), *store->skill(id));

    // A built-in and an unknown identifier are refused with different messages, and neither
    // changes anything.
    EXPECT_EQ(store->update("builtin.drums", "x", std::nullopt, std::nullopt), "内置技能不可编辑（只可关闭）");
    EXPECT_EQ(store->update("nope", "x", std::nullopt, std::nullopt), "技能不存在（id=nope）");
    EXPECT_EQ(store->skill("builtin.drums")->name, "鼓");
}

TEST(AISkillStore, SwitchingBuiltinsOffAndOn) {
    StoreFixture f;
    auto store = f.make();
    EXPECT_EQ(store->setEnabled("builtin.drums", false), std::nullopt);
    EXPECT_EQ(ids(store->skills.get()), (IDs{"builtin.drums(off)", "builtin.strings"}));
    // The switch is stored as an identifier in the user file, so the shipped file is not needed to
    // record it.
    EXPECT_EQ(f.stored()["disabledBuiltinIDs"], Json::parse(R"(["builtin.drums"])"));
    EXPECT_EQ(store->autoMatch("more drums"), std::nullopt);
    EXPECT_EQ(store->setEnabled("builtin.drums", true), std::nullopt);
    // Switching back on removes the identifier again instead of recording a second state.
    EXPECT_EQ(f.stored()["disabledBuiltinIDs"], Json::array());
    EXPECT_EQ(store->autoMatch("more drums")->id, "builtin.drums");
    // The prefix alone is not enough: an identifier that no built-in has is reported as unknown.
    EXPECT_EQ(store->setEnabled("builtin.none", false), "技能不存在（id=builtin.none）");

    // A user skill's own flag goes into its entry.
    const std::string id = store->create("Pads", "pad", "soft")->id;
    EXPECT_EQ(store->setEnabled(id, false), std::nullopt);
    EXPECT_EQ(f.stored()["userSkills"][0]["enabled"], false);
    EXPECT_EQ(f.make()->skill(id)->enabled, false);
}

TEST(AISkillStore, DeleteKeepsTheOrderOfTheRest) {
    StoreFixture f;
    auto store = f.make();
    const std::string a = store->create("A", "a", "a")->id;
    const std::string b = store->create("B", "b", "b")->id;
    const std::string c = store->create("C", "c", "c")->id;
    // The middle one is removed, so a change in the order of its neighbours would show both in
    // memory and after reopening.
    EXPECT_EQ(store->deleteSkill(b), std::nullopt);
    EXPECT_EQ(ids(store->userSkills()), (IDs{a, c}));
    EXPECT_EQ(ids(f.make()->userSkills()), (IDs{a, c}));
    EXPECT_EQ(store->deleteSkill("builtin.drums"), "内置技能不可删除（只可关闭）");
    // Deleting twice is not silent: the second call finds nothing and says so.
    EXPECT_EQ(store->deleteSkill(b), "技能不存在（id=" + b + "）");
}

TEST(AISkillStore, TheUserFileKeepsUnknownIDsAndLosesBuiltinEntries) {
    StoreFixture f;
    // This file is odd but readable. The entry with the built-in prefix is dropped, the two
    // entries sharing an identifier both stay, and the repeated disabled identifier collapses into
    // one.
    testing::writeText(f.user, R"({"userSkills": [
        {"id": "builtin.fake", "name": "F", "trigger": "f", "instructions": "f"},
        {"id": "same", "name": "First", "trigger": "x", "instructions": "1"},
        {"id": "same", "name": "Second", "trigger": "x", "instructions": "2", "enabled": false}],
      "disabledBuiltinIDs": ["builtin.gone", "builtin.strings", "builtin.strings"]})");
    auto store = f.make();
    EXPECT_EQ(ids(store->skills.get()), (IDs{"builtin.drums", "builtin.strings(off)", "same", "same(off)"}));
    // An identifier with no matching built-in stays in the set, and the check on the saved file
    // below shows that it is also written back.
    EXPECT_EQ(store->disabledBuiltinIDs(), (std::set<std::string>{"builtin.gone", "builtin.strings"}));
    // Two skills with one identifier: the first is the one acted on.
    EXPECT_EQ(store->update("same", "Renamed", std::nullopt, std::nullopt), std::nullopt);
    EXPECT_EQ(store->skill("same")->name, "Renamed");
    EXPECT_EQ(store->userSkills()[1].name, "Second");
    // The update above caused a save, so this shows the file in the store's own form: two user
    // skills are left of the three entries.
    const Json stored = f.stored();
    EXPECT_EQ(stored["disabledBuiltinIDs"], Json::parse(R"(["builtin.gone", "builtin.strings"])"));
    ASSERT_EQ(stored["userSkills"].size(), 2u);
    EXPECT_EQ(stored["userSkills"][0]["name"], "Renamed");
    // The file could be read, so nothing was set aside.
    EXPECT_TRUE(f.keptAside().empty());
}

TEST(AISkillStore, AnUnusableUserFileIsKeptAsideBeforeTheFirstSave) {
    // In turn: the disabled list is missing, a skill has no trigger, an identifier is a number,
    // and the JSON is broken. One bad entry makes the whole file unusable; its good parts are not
    // picked out.
    const std::vector<std::string> unusable = {
        R"({"userSkills": [{"id": "u1", "name": "Mine", "trigger": "t", "instructions": "i"}]})",
        R"({"userSkills": [{"id": "u1", "name": "Mine", "instructions": "i"}], "disabledBuiltinIDs": []})",
        R"({"userSkills": [], "disabledBuiltinIDs": [1]})",
        "{broken",
    };
    for (const std::string& bytes : unusable) {
        StoreFixture f;
        testing::writeText(f.user, bytes);
        // The capture must stand before the store is made, because the file is read and the
        // message logged during construction.
        testing::LogCapture log;
        auto store = f.make();
        EXPECT_TRUE(store->userSkills().empty()) << bytes;
        EXPECT_TRUE(log.contains("[AISkillStore] 用户技能文件解析失败（空起步）: ")) << bytes;
        EXPECT_EQ(testing::readText(f.user), bytes) << "untouched until a change";
        ASSERT_TRUE(store->create("New", "n", "n"));
        // The second save meets a file that the store wrote itself, so it must not set another
        // copy aside: exactly one is expected, with the original bytes.
        ASSERT_TRUE(store->create("Newer", "n", "n"));
        const auto kept = f.keptAside();
        ASSERT_EQ(kept.size(), 1u) << bytes;
        EXPECT_EQ(testing::readText(kept.front()), bytes);
        EXPECT_EQ(f.stored()["userSkills"].size(), 2u);
    }
}

TEST(AISkillStore, AFailedSaveKeepsTheChangeUntilTheNextStart) {
    StoreFixture f;
    auto store = f.make();
    ASSERT_TRUE(store->create("Kept", "k", "k"));
    // The folder of the user file cannot be made: a file stands where it would go.
    const fs::path blocked = f.dir / "blocked" / "AISkills" / "user_skills.json";
    // A plain file takes the place of the folder, so creating the folder fails whatever the
    // permissions are.
    testing::writeText(f.dir / "blocked" / "AISkills", "a file");
    AISkillStore broken(blocked, f.builtins);
    testing::LogCapture log;
    // The caller still gets the new skill and the list still shows it; the failed save appears
    // only in the log.
    ASSERT_TRUE(broken.create("Lost", "l", "l"));
    EXPECT_TRUE(log.contains("[AISkillStore] 用户技能保存失败: "));
    EXPECT_EQ(broken.skills.get().back().name, "Lost");
    // A new store on the same path starts with no user skills, because nothing reached the disk.
    EXPECT_EQ(AISkillStore(blocked, f.builtins).userSkills().size(), 0u);
}

TEST(AISkillStore, BuiltinFileProblemsLeaveNoBuiltins) {
    StoreFixture f;
    {
        testing::LogCapture log;
        // A missing file has its own log text, distinct from the one for a file that cannot be
        // parsed.
        AISkillStore store(f.user, f.dir / "missing.json");
        EXPECT_TRUE(store.skills.get().empty());
        EXPECT_TRUE(log.contains("[AISkillStore] 内置技能文件缺失（空内置起步）"));
    }
    // In turn: no version, a version that is not whole, a skill without its required fields, and
    // an array in place of an object. Each leaves the built-in list empty without an exception.
    for (const char* bad : {R"({"skills": []})", R"({"version": 1.5, "skills": []})",
                            R"({"version": 1, "skills": [{"id": "builtin.x"}]})", "[]"}) {
        testing::writeText(f.builtins, bad);
        testing::LogCapture log;
        AISkillStore store(f.user, f.builtins);
        EXPECT_TRUE(store.builtins().empty()) << bad;
        EXPECT_TRUE(log.contains("[AISkillStore] 内置技能解析失败（空内置起步）: ")) << bad;
    }
}

TEST(AISkillStore, TheShippedBuiltinsAreWellFormedAndReachable) {
    const auto url = AISkillStore::defaultBuiltinFileURL();
    ASSERT_TRUE(url);
    const std::vector<AISkill> builtins = AISkillStore::decodeBuiltinFile(testing::readText(*url));
    ASSERT_GE(builtins.size(), 3u);
    std::set<std::string> seen;
    for (const AISkill& s : builtins) {
        EXPECT_TRUE(s.isBuiltin()) << s.id;
        // insert reports false for an identifier already seen, so this catches duplicates in the
        // shipped file.
        EXPECT_TRUE(seen.insert(s.id).second) << "unique: " << s.id;
        EXPECT_FALSE(s.name.empty());
        EXPECT_FALSE(s.instructions.empty());
        const auto keywords = AISkillMatch::keywords(s.trigger);
        ASSERT_FALSE(keywords.empty()) << s.id;
        // Each keyword, in a sentence, picks its own skill.
        for (const std::string& keyword : keywords) {
            // All built-ins compete here. A keyword shared by two skills would go to the earlier
            // one and fail for the later, and so would a keyword that contains a longer hit of
            // another skill.
            const auto best = AISkillMatch::bestMatch("请帮我处理" + keyword + "部分", builtins);
            ASSERT_TRUE(best) << keyword;
            EXPECT_EQ(best->id, s.id) << keyword;
        }
    }
    testing::TempDir home(true);
    // The paths are reset after the temporary home is made, so the store below resolves its user
    // file there; the reset at the end keeps later tests from using that folder.
    AppPaths::resetForTesting();
    AISkillStore store;
    EXPECT_EQ(store.userFileURL(), home / "AISkills" / "user_skills.json");
    EXPECT_EQ(store.builtins(), builtins);
    EXPECT_EQ(store.autoMatch("给副歌加一段弦乐")->id.rfind("builtin.", 0), 0u);
    AppPaths::resetForTesting();
}

TEST(AISkillStore, TheSettingsStoreMakesOne) {
    MainLoop::resetForTesting();
    AISkillStore::installMaker();
    {
        SettingsStore settings(AppSettings{});
        // The settings hand out a general pointer. The cast gives null if the installed maker did
        // not produce this type, and the check after it stops the test before the pointer is used.
        auto store = std::dynamic_pointer_cast<AISkillStore>(settings.skillStore());
        ASSERT_NE(store, nullptr);
        // The name shows that the store under test settings uses a file of its own, not
        // user_skills.json.
        EXPECT_EQ(store->userFileURL().filename().string().rfind("QarnSkills-Test-", 0), 0u);
        EXPECT_FALSE(store->builtins().empty());
    }
    // The maker is shared beyond this test, so it is cleared once the settings object is gone.
    AISkillStoreFactory::setMaker(nullptr);
}

TEST(AISkillStore, UserFileCodecRoundTrips) {
    AISkillStore::UserFile file;
    file.userSkills = {AISkill("u1", "名字", "a，b", "做/这个", false), AISkill("u2", "n", "", "i", true)};
    // The identifiers are given out of order; the set sorts them, so the encoded list starts with
    // builtin.a and the same content gives the same order in the file.
    file.disabledBuiltinIDs = {"builtin.b", "builtin.a"};
    EXPECT_EQ(AISkillStore::UserFile::decode(file.encode()), file);
    EXPECT_EQ(json::parse(file.encode())["disabledBuiltinIDs"], Json::parse(R"(["builtin.a","builtin.b"])"));
}

}  // namespace
}  // namespace qarn
