#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/L10n.h"
#include "ui/chat/ChatSettingsCommandCore.h"
#include "ui/chat/ChatSettingsFixture.h"

namespace qarn {
namespace {

using Core = ChatSettingsCommandCore;

class ChatSettingsPreferenceTest : public testing::ChatSettingsFixture {
protected:
    ChatSettingsPreferenceTest() { L10n::resetForTesting(); }
    ~ChatSettingsPreferenceTest() override { L10n::resetForTesting(); }

    void expectRefusals(const std::vector<std::pair<std::string, std::string>>& cases,
                        const std::function<Core::Result(const Json&)>& handler) {
        for (const auto& [payload, text] : cases) {
            const auto before = state();
            EXPECT_EQ(handler(json::parse(payload)), text) << payload;
            EXPECT_TRUE(state() == before) << payload;
        }
    }
};

TEST_F(ChatSettingsPreferenceTest, AppearanceRefusals) {
    const std::string font = "appearance.update uiFontSizePx 只接受 12...20 整数";
    expectRefusals({{R"({})", "appearance.update 需至少一个补丁字段"},
                    {R"({"theme":5})", "appearance.update theme 只接受字符串"},
                    {R"({"theme":null})", "appearance.update theme 只接受字符串"},
                    {R"({"theme":"Dark"})", "appearance.update theme 只接受 dark|light|auto"},
                    {R"({"theme":"light","language":7})", "appearance.update language 只接受字符串"},
                    {R"({"language":"xx-nowhere"})", "appearance.update language 需 system 或已安装语言 id"},
                    {R"({"uiFontSizePx":11})", font},
                    {R"({"uiFontSizePx":21})", font},
                    {R"({"uiFontSizePx":14.5})", font},
                    {R"({"uiFontSizePx":"14"})", font},
                    {R"({"uiFontSizePx":1e300})", font},
                    {R"({"theme":"light","uiFontSizePx":18446744073709551615})", font}},
                   [&](const Json& p) { return Core::appearanceUpdate(p, store(), nullptr); });
}

TEST_F(ChatSettingsPreferenceTest, AppearanceApplies) {
    for (const char* size : {"12", "20", "12.0"}) {
        EXPECT_EQ(
            Core::appearanceUpdate(json::parse(std::string(R"({"uiFontSizePx":)") + size + "}"), store(), nullptr),
            std::nullopt)
            << size;
        EXPECT_EQ(SettingsStore::load(home_ / "settings.json").uiFontSizePx, std::stoi(size));
    }
    EXPECT_EQ(Core::appearanceUpdate(json::parse(R"({"theme":"light"})"), store(), nullptr), std::nullopt);
    EXPECT_EQ(store().settings().theme, "light");
    // With an applier the theme is its business.
    std::vector<std::string> applied;
    EXPECT_EQ(Core::appearanceUpdate(json::parse(R"({"theme":"auto"})"), store(),
                                     [&](const std::string& theme) { applied.push_back(theme); }),
              std::nullopt);
    EXPECT_EQ(applied, std::vector<std::string>{"auto"});
    EXPECT_EQ(store().settings().theme, "light");

    const auto options = L10n::shared().availableLanguageOptions();
    ASSERT_FALSE(options.empty());
    const std::string language = options.back().id;
    EXPECT_EQ(Core::appearanceUpdate(Json{{"language", language}}, store(), nullptr), std::nullopt);
    EXPECT_EQ(store().settings().language, language);
    EXPECT_EQ(L10n::shared().preferredLanguage(), language);
    EXPECT_EQ(Core::appearanceUpdate(Json{{"language", "system"}}, store(), nullptr), std::nullopt);
    EXPECT_EQ(store().settings().language, "system");
}

TEST_F(ChatSettingsPreferenceTest, BehaviourRefusals) {
    const std::string patch = "aiBehavior.update 需至少一个补丁字段";
    const std::string window = "aiBehavior.update historyCompactionWindow 需 0...200";
    const std::string cap = "aiBehavior.update contextUsageCap 需非负整数";
    expectRefusals(
        {{R"({})", patch},
         {R"({"offlineMode":"yes"})", patch},
         {R"({"showMixingProcess":"yes"})", patch},
         {R"({"offlineMode":true,"showMixingProcess":"yes"})", "aiBehavior.update showMixingProcess 需 boolean"},
         {R"({"approvalPolicy":"ask"})", "aiBehavior.update approvalPolicy 只接受 fullAutonomy（审批档已收敛）"},
         {R"({"contextUsageCap":-1})", cap},
         {R"({"contextUsageCap":-1e300})", cap},
         {R"({"historyCompactionWindow":201})", window},
         {R"({"historyCompactionWindow":-1})", window},
         {R"({"historyCompactionWindow":1e300})", window},
         {R"({"historyCompactionWindow":18446744073709551615})", window}},
        [&](const Json& p) { return Core::aiBehaviorUpdate(p, store(), nullptr); });
}

TEST_F(ChatSettingsPreferenceTest, BehaviourApplies) {
    EXPECT_EQ(Core::aiBehaviorUpdate(json::parse(R"({"historyCompactionWindow":200,"contextUsageCap":0,
        "showMixingProcess":1,"approvalPolicy":"fullAutonomy"})"),
                                     store(), nullptr),
              std::nullopt);
    auto saved = SettingsStore::load(home_ / "settings.json");
    EXPECT_EQ(saved.aiHistoryCompactionWindow, 200);
    EXPECT_EQ(saved.aiContextUsageCap, 0);
    EXPECT_TRUE(saved.showMixingProcess);
    // Offline mode switches on a local engine that has a model, and only then.
    EXPECT_EQ(Core::aiBehaviorUpdate(json::parse(R"({"offlineMode":true})"), store(), nullptr), std::nullopt);
    EXPECT_TRUE(store().settings().offlineMode);
    EXPECT_FALSE(store().settings().localAIEngine.enabled);
    store().update([](AppSettings& s) {
        s.offlineMode = false;
        s.localAIEngine.modelPath = "/models/m.gguf";
    });
    EXPECT_EQ(Core::aiBehaviorUpdate(json::parse(R"({"offlineMode":true,"contextUsageCap":12.9})"), store(), nullptr),
              std::nullopt);
    saved = SettingsStore::load(home_ / "settings.json");
    EXPECT_TRUE(saved.localAIEngine.enabled);
    EXPECT_EQ(saved.aiContextUsageCap, 12);
}

TEST_F(ChatSettingsPreferenceTest, Skills) {
    expectRefusals(
        {{R"({})", "skill.create 需非空 name"},
         {R"({"name":"  \n","instructions":"x"})", "skill.create 需非空 name"},
         {R"({"name":"n","instructions":" "})", "skill.create 需非空 instructions"},
         {R"({"id":""})", "skill.update 需非空 id"},
         {R"({"id":"x"})", "skill.update 需至少一个补丁字段（name/trigger/instructions/enabled）"},
         {R"({"id":"x","enabled":"no"})", "skill.update 需至少一个补丁字段（name/trigger/instructions/enabled）"},
         {R"({"id":"x","name":"n"})", "技能不存在（id=x）"},
         {R"({"id":"builtin.mix","name":"n"})", "内置技能不可编辑（只可关闭）"},
         {R"({"id":"x","enabled":false})", "技能不存在（id=x）"}},
        [&](const Json& p) {
            if (p.contains("id")) return Core::skillUpdate(p, store());
            return Core::skillCreate(p, store());
        });
    expectRefusals({{R"({})", "skill.delete 需非空 id"},
                    {R"({"id":"x"})", "技能不存在（id=x）"},
                    {R"({"id":"builtin.mix"})", "内置技能不可删除（只可关闭）"}},
                   [&](const Json& p) { return Core::skillDelete(p, store()); });

    EXPECT_EQ(Core::skillCreate(json::parse(R"({"name":" Drums ","instructions":" Keep time. "})"), store()),
              std::nullopt);
    ASSERT_EQ(skills().userSkills().size(), 1u);
    const auto skill = skills().userSkills()[0];
    EXPECT_EQ(skill.name, "Drums");
    EXPECT_EQ(skill.trigger, "");
    // "enabled" wins over the texts.
    EXPECT_EQ(Core::skillUpdate(Json{{"id", skill.id}, {"enabled", false}, {"name", "Other"}}, store()), std::nullopt);
    EXPECT_FALSE(skills().skill(skill.id)->enabled);
    EXPECT_EQ(skills().skill(skill.id)->name, "Drums");
    EXPECT_EQ(Core::skillUpdate(Json{{"id", skill.id}, {"name", ""}, {"trigger", " go "}}, store()), std::nullopt);
    EXPECT_EQ(skills().skill(skill.id)->name, "Drums");
    EXPECT_EQ(skills().skill(skill.id)->trigger, "go");
    EXPECT_EQ(Core::skillUpdate(json::parse(R"({"id":"builtin.mix","enabled":0})"), store()), std::nullopt);
    EXPECT_TRUE(skills().disabledBuiltinIDs().count("builtin.mix"));
    EXPECT_EQ(Core::skillDelete(Json{{"id", skill.id}}, store()), std::nullopt);
    EXPECT_TRUE(skills().userSkills().empty());
}

}  // namespace
}  // namespace qarn
