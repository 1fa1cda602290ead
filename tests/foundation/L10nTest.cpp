/*
 * Checks how a text is chosen: which language the locale variables or the preference give, how
 * user packs overlay the built-in Chinese and English ones, and where a missing key falls back to.
 * The fixture clears the locale variables and offers an empty pack folder. A test writes its JSON
 * packs first and then calls make(), since an L10n picks up packs when it is built or told to
 * reload. Further tests cover decoding a single pack, its values, the built-in packs and the stop
 * when those are broken.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "foundation/AppPaths.h"
#include "foundation/KitResources.h"
#include "foundation/L10n.h"
#include "platform/Json.h"
#include "platform/NotificationCenter.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using testing::ScopedEnv;
namespace fs = std::filesystem;

// The strings and extraMeta arguments are pasted in as raw JSON, so extraMeta must begin with a
// comma and strings may be a wrong shape on purpose, such as an array. The native name is built
// from lang, so an empty lang still gives the name "-native" and leaves lang as the only bad
// field.
std::string packText(const std::string& lang, int version, const std::string& strings, int schema = 1,
                     const std::string& extraMeta = "", const std::string& englishName = "") {
    return R"({"meta": {"lang": ")" + lang + R"(", "name": ")" + lang + R"(-native", "englishName": ")" +
           (englishName.empty() ? lang + "-english" : englishName) + R"(", "version": )" + std::to_string(version) +
           R"(, "schemaVersion": )" + std::to_string(schema) + R"(, "pluralRule": ")" + lang + "\"" + extraMeta +
           R"(}, "strings": )" + strings + "}";
}

// A clean language environment and an empty user-pack folder per test.
class L10nTest : public ::testing::Test {
protected:
    void write(const std::string& name, const std::string& text) { std::ofstream(packs.path() / name) << text; }
    L10n make() { return L10n(packs.path()); }

    testing::TempDir packs;
    ScopedEnv language{"LANGUAGE", nullptr};
    ScopedEnv lcAll{"LC_ALL", nullptr};
    ScopedEnv lcMessages{"LC_MESSAGES", nullptr};
    ScopedEnv lang{"LANG", nullptr};
    // Capturing starts with the fixture, before a test body builds an L10n, so messages from
    // loading the packs are caught.
    testing::LogCapture log;
};

TEST_F(L10nTest, SystemLanguagesFromLocaleVariables) {
    EXPECT_TRUE(L10n::systemPreferredLanguages().empty());
    {
        // The variables are added from weakest to strongest, each one while the earlier ones are
        // still set: LC_MESSAGES beats LANG, LC_ALL beats both, and LANGUAGE beats them all.
        ScopedEnv l("LANG", "zh_CN.UTF-8");
        EXPECT_EQ(L10n::systemPreferredLanguages(), std::vector<std::string>{"zh-CN"});
        ScopedEnv m("LC_MESSAGES", "de_DE@euro");
        EXPECT_EQ(L10n::systemPreferredLanguages(), std::vector<std::string>{"de-DE"});
        // POSIX names no language, and the result is empty rather than falling back to the weaker
        // variables.
        ScopedEnv a("LC_ALL", "POSIX");
        EXPECT_TRUE(L10n::systemPreferredLanguages().empty());
        // LANGUAGE is a list separated by colons. The entry "C" and the empty one are dropped, and
        // the list counts even though LC_ALL is POSIX.
        ScopedEnv list("LANGUAGE", "pt_BR:C::en");
        EXPECT_EQ(L10n::systemPreferredLanguages(), (std::vector<std::string>{"pt-BR", "en"}));
    }
}

TEST_F(L10nTest, ResolvesFromTheFirstSystemLanguage) {
    struct Case {
        const char* lang;
        const char* expected;
    };
    // With the built-in packs alone, Chinese locales resolve to "zh" and everything else, an unset
    // variable included, to "en".
    for (const Case& c : {Case{nullptr, "en"}, Case{"fr_FR.UTF-8", "en"}, Case{"en_GB.UTF-8", "en"},
                          Case{"zh_CN.UTF-8", "zh"}, Case{"pt_BR", "en"}, Case{"C", "en"}, Case{"zh", "zh"}}) {
        ScopedEnv l("LANG", c.lang);
        L10n l10n = make();
        EXPECT_EQ(l10n.currentLanguage(), c.expected) << (c.lang ? c.lang : "(unset)");
    }
    ScopedEnv list("LANGUAGE", "zh_Hans_CN");
    EXPECT_EQ(make().currentLanguage(), "zh");
}

TEST_F(L10nTest, FrenchSystemWithoutPackUsesEnglishTexts) {
    ScopedEnv l("LANG", "fr_FR.UTF-8");
    L10n l10n = make();
    EXPECT_EQ(l10n.currentLanguage(), "en");
    EXPECT_EQ(l10n.t("export.stems.unnamedTrack"), "Unnamed Track");
}

TEST_F(L10nTest, PreferredLanguageIsTakenAsItIs) {
    L10n l10n = make();
    l10n.setPreferredLanguage("zh");
    EXPECT_EQ(l10n.currentLanguage(), "zh");
    EXPECT_EQ(l10n.t("export.stems.unnamedTrack"), "未命名音轨");
    // An explicit choice is kept even without a pack for it, whereas a French system locale
    // resolves to "en".
    l10n.setPreferredLanguage("fr");
    EXPECT_EQ(l10n.currentLanguage(), "fr");
    // No French pack: key by key from "zh".
    EXPECT_EQ(l10n.t("export.stems.unnamedTrack"), "未命名音轨");
    // Both "system" and no preference go back to the locale variables, which are unset here and so
    // give "en".
    l10n.setPreferredLanguage("system");
    EXPECT_EQ(l10n.currentLanguage(), "en");
    l10n.setPreferredLanguage(std::nullopt);
    EXPECT_EQ(l10n.currentLanguage(), "en");
}

TEST_F(L10nTest, SetLanguagePostsTheChangeAndPreferenceDoesNot) {
    L10n l10n = make();
    std::vector<std::string> posted;
    auto observer = NotificationCenter::defaultCenter().addObserver("LanguageChanged", [&](const Notification& n) {
        posted.push_back(std::any_cast<std::string>(n.userInfo.at("object")));
    });
    l10n.setPreferredLanguage("zh");
    EXPECT_TRUE(posted.empty());
    l10n.setLanguage("fr");
    EXPECT_EQ(l10n.preferredLanguage(), "fr");
    l10n.setLanguage("system");
    // The notification carries the language that results, so choosing "system" posts "en" and not
    // the word "system".
    EXPECT_EQ(posted, (std::vector<std::string>{"fr", "en"}));
    EXPECT_EQ(l10n.t("export.stems.unnamedTrack"), "Unnamed Track");
}

TEST_F(L10nTest, NewerUserPackOverlaysKeysOlderOneIsIgnored) {
    write("en-new.json", packText("en", 2, R"({"export.stems.unnamedTrack": "Nameless", "extra.key": "Extra"})"));
    // A user pack needs a higher version than the one already loaded. Version 2 wins for English,
    // while version 1 for Chinese is no higher than the built-in pack, so the whole file is
    // dropped, with an info message and no warning.
    write("zh-same.json", packText("zh", 1, R"({"export.stems.unnamedTrack": "不该出现"})"));
    L10n l10n = make();
    EXPECT_EQ(l10n.t("export.stems.unnamedTrack"), "Nameless");
    EXPECT_EQ(l10n.t("extra.key"), "Extra");
    l10n.setPreferredLanguage("zh");
    EXPECT_EQ(l10n.t("export.stems.unnamedTrack"), "未命名音轨");
    EXPECT_EQ(log.messages(LogLevel::info),
              std::vector<std::string>{"TD-844 语言包版本不高于现有，忽略: zh-same.json"});
    auto options = l10n.availableLanguageOptions();
    auto en = std::find_if(options.begin(), options.end(), [](const auto& o) { return o.id == "en"; });
    ASSERT_NE(en, options.end());
    EXPECT_EQ(en->nativeName, "en-native");  // the newer pack's meta
}

TEST_F(L10nTest, BadUserPacksAreSkippedWithWarnings) {
    write("schema.json", packText("de", 1, R"({"a": "b"})", 2));
    write("empty.json", packText("de", 1, "{}"));
    write("broken.json", "{ not json");
    write("meta.json", R"({"meta": {"lang": "de", "name": "", "englishName": "German", "version": 1,
        "schemaVersion": 1, "pluralRule": "de"}, "strings": {"a": "b"}})");
    write("future.json", packText("it", 1, R"({"a": "b"})", 1, R"(, "minAppVersion": "99.0")"));
    // A folder with the right extension is not passed over silently: it counts as a pack that
    // cannot be read.
    fs::create_directory(packs.path() / "folder.json");
    L10n l10n = make();

    const auto warnings = log.messages(LogLevel::warn);
    // Finds the warning that names a file, or returns an empty string, which then fails the
    // comparison. The leading space makes the match begin at the start of the file name.
    auto warningFor = [&](const std::string& file) -> std::string {
        for (const auto& w : warnings)
            if (w.find(" " + file) != std::string::npos) return w;
        return {};
    };
    // With position 0, rfind returns 0 only if the message starts with the given text. This form
    // is used where the end of the message is not pinned down, such as the JSON parser's own words
    // for broken.json.
    EXPECT_EQ(
        warningFor("schema.json").rfind("TD-844 语言包解析失败（整包跳过）: schema.json — unsupportedSchema(2)", 0),
        0u);
    EXPECT_EQ(warningFor("empty.json"),
              "TD-844 语言包解析失败（整包跳过）: empty.json — emptyPack——包为空（lang/name/strings 缺失）");
    EXPECT_EQ(warningFor("broken.json").rfind("TD-844 语言包解析失败（整包跳过）: broken.json — ", 0), 0u);
    EXPECT_EQ(warningFor("meta.json"),
              "TD-844 语言包解析失败（整包跳过）: meta.json — badMeta——meta 字段非法: lang/name/englishName");
    EXPECT_EQ(warningFor("future.json"), "TD-844 语言包要求更高 App 版本，拒绝: future.json (minApp 99.0)");
    EXPECT_EQ(warningFor("folder.json"), "TD-844 语言包读取失败: folder.json");
    // There is one warning for each of the six bad entries and no other.
    EXPECT_EQ(warnings.size(), 6u);
    EXPECT_FALSE(l10n.displayName("de"));
    EXPECT_FALSE(l10n.displayName("it"));
    EXPECT_EQ(l10n.displayName("en"), "English");
}

TEST_F(L10nTest, OnlyJsonFilesAreReadAndCaseDoesNotMatter) {
    write("FR.JSON", packText("fr", 1, R"({"export.stems.unnamedTrack": "Piste sans nom"})", 1, "", "French"));
    write("de.json.bak", packText("de", 1, R"({"a": "b"})"));
    L10n l10n = make();
    EXPECT_EQ(l10n.displayName("fr"), "fr-native");
    EXPECT_FALSE(l10n.displayName("de"));
    auto options = l10n.availableLanguageOptions();
    ASSERT_EQ(options.size(), 3u);
    EXPECT_EQ(options[0].englishName, "Chinese (Simplified)");
    EXPECT_EQ(options[1].englishName, "English");
    // One of the built-in keys is translated; the built-in packs grow as features add texts.
    const double coverage = 1.0 / static_cast<double>(l10n.auditTables().first.size());
    EXPECT_EQ(options[2], (L10n::LanguageOption{"fr", "fr-native", "French", 1, coverage}));
}

TEST_F(L10nTest, AppVersionComparison) {
    // Versions are compared number by number: 10 is above 9, although as text "1.10" sorts before
    // "1.9". A version with fewer parts is lower when the extra part is above zero, so 2.0 does
    // not meet 2.0.1.
    EXPECT_TRUE(L10n::appVersionAccepts("1.10", "1.9"));
    EXPECT_FALSE(L10n::appVersionAccepts("1.9", "1.10"));
    EXPECT_FALSE(L10n::appVersionAccepts("2.0", "2.0.1"));
    EXPECT_TRUE(L10n::appVersionAccepts("2.0.1", "2.0"));
    EXPECT_TRUE(L10n::appVersionAccepts("2.0", "2.0"));
    // An empty version on either side sets no limit: no minimum is asked for, or the version of
    // the app is not known.
    EXPECT_TRUE(L10n::appVersionAccepts("0.1.0", ""));
    EXPECT_TRUE(L10n::appVersionAccepts("", "99.0"));
    EXPECT_FALSE(L10n::appVersionAccepts("0.1.0", "99.0"));

    write("old-enough.json", packText("it", 1, R"({"a": "b"})", 1, R"(, "minAppVersion": "0.0.9")"));
    write("no-min.json", packText("nl", 1, R"({"a": "b"})", 1, R"(, "minAppVersion": "")"));
    L10n l10n = make();
    EXPECT_TRUE(l10n.displayName("it"));
    EXPECT_TRUE(l10n.displayName("nl"));
}

TEST_F(L10nTest, LookupFallbacks) {
    // Version 5 puts these packs above the built-in ones, so their entries are in use. Some keys
    // are given in one language only, to reach each step of the fallback.
    write("en.json",
          packText("en", 5,
                   R"({"only.one": {"one": "one thing"}, "items": {"one": "{count} item", "other": "{count} items"},
        "text": "plain", "zh.plural": {"other": "x"}})"));
    write("zh.json", packText("zh", 5, R"({"items": {"other": "{count} 个"}, "only.zh": "仅中文",
        "greet": "你好 {name}", "export.stems.unnamedTrack": "未命名音轨"})"));
    L10n l10n = make();
    ASSERT_EQ(l10n.currentLanguage(), "en");
    EXPECT_EQ(l10n.t("missing.key"), "missing.key");
    EXPECT_EQ(l10n.t("missing.key", std::string("Fallback")), "Fallback");
    // The English pack lacks this key and the next one, so the Chinese text is used before a
    // fallback or the key itself.
    EXPECT_EQ(l10n.t("only.zh"), "仅中文");
    EXPECT_EQ(l10n.t("greet", L10n::Values{{"name", "Ann"}}), "你好 Ann");
    // Without a count a plural entry gives its "other" form, with the placeholder left as it is.
    EXPECT_EQ(l10n.t("items"), "{count} items");
    EXPECT_EQ(l10n.t("items", 1, {}), "1 item");
    // The count argument fills {count} itself, with a thousands separator, and wins over a value
    // of the same name.
    EXPECT_EQ(l10n.t("items", 1234, {{"count", "ignored"}}), "1,234 items");
    EXPECT_EQ(l10n.t("text", 3, {}), "plain");
    // The language in use has the entry but no form for 5: no fall back to "zh".
    EXPECT_EQ(l10n.t("only.one", 5, {}), "only.one");
    EXPECT_EQ(l10n.t("only.one", 1, {}), "one thing");
    // Without a count the "other" form is needed. This entry has only "one", so the key comes
    // back.
    EXPECT_EQ(l10n.t("only.one"), "only.one");
}

TEST_F(L10nTest, AuditTablesAndCoverage) {
    write("fr.json", packText("fr", 1, R"({"export.stems.unnamedTrack": "x", "fr.only": "y"})"));
    L10n l10n = make();
    auto [zh, en] = l10n.auditTables();
    EXPECT_FALSE(zh.empty());
    EXPECT_EQ(zh.size(), en.size());
    auto options = l10n.availableLanguageOptions();
    auto fr = std::find_if(options.begin(), options.end(), [](const auto& o) { return o.id == "fr"; });
    ASSERT_NE(fr, options.end());
    // Both keys of the pack are counted, but coverage takes in only those the built-in table
    // knows: fr.only does not raise it.
    EXPECT_EQ(fr->keyCount, 2);
    EXPECT_DOUBLE_EQ(fr->coverage, 1.0 / static_cast<double>(zh.size()));
}

TEST_F(L10nTest, MissingFolderLeavesBuiltinPacks) {
    // A user folder that does not exist is an ordinary state: the two built-in packs remain and
    // nothing is logged.
    L10n l10n(packs.path() / "nowhere");
    EXPECT_EQ(l10n.availableLanguageOptions().size(), 2u);
    EXPECT_TRUE(log.entries().empty());
}

TEST_F(L10nTest, ReloadForgetsRemovedPacks) {
    write("fr.json", packText("fr", 1, R"({"a": "b"})"));
    L10n l10n = make();
    EXPECT_TRUE(l10n.displayName("fr"));
    fs::remove(packs.path() / "fr.json");
    // Reloading has to start afresh and not merely add what it finds, or the deleted pack would
    // stay on offer.
    l10n.reloadInstalledPacks();
    EXPECT_FALSE(l10n.displayName("fr"));
}

TEST_F(L10nTest, SharedInstanceReadsTheUsersOwnFolder) {
    testing::TempDir data;
    testing::TempDir isolated(true);
    ScopedEnv xdg("XDG_DATA_HOME", data.path().c_str());
    AppPaths::resetForTesting();
    fs::create_directories(data.path() / "Qarn" / "Languages");
    std::ofstream(data.path() / "Qarn" / "Languages" / "ko.json") << packText("ko", 1, R"({"a": "b"})");
    // The variable, the folder and the pack must be in place before shared() is used, and both
    // resets make sure that no earlier path or instance is carried over. The resets at the end do
    // the same for later tests.
    L10n::resetForTesting();
    EXPECT_TRUE(L10n::shared().displayName("ko"));
    EXPECT_EQ(L10n::shared().installedPacksDirectory(), data.path() / "Qarn" / "Languages");
    L10n::resetForTesting();
    AppPaths::resetForTesting();
}

TEST(LanguagePack, DecodeRejectsWrongShapes) {
    // Text of the wrong JSON shape throws JsonError, down to a version that is not a whole number.
    // A well-formed pack with unacceptable content throws L10nPackError, as checked below.
    EXPECT_THROW(LanguagePack::decode("[]"), JsonError);
    EXPECT_THROW(LanguagePack::decode(R"({"strings": {"a": "b"}})"), JsonError);
    EXPECT_THROW(LanguagePack::decode(packText("en", 1, R"({"a": 3})")), JsonError);
    EXPECT_THROW(LanguagePack::decode(packText("en", 1, R"({"a": {"one": 3}})")), JsonError);
    EXPECT_THROW(LanguagePack::decode(packText("en", 1, R"(["a"])")), JsonError);
    EXPECT_THROW(LanguagePack::decode(R"({"meta": {"lang": "en", "name": "E", "englishName": "E", "version": 1.5,
        "schemaVersion": 1, "pluralRule": "en"}, "strings": {"a": "b"}})"),
                 JsonError);
    try {
        LanguagePack::decode(packText("", 1, R"({"a": "b"})"));
        FAIL();
    } catch (const L10nPackError& e) {
        EXPECT_EQ(e.errorCase(), L10nPackError::Case::badMeta);
        EXPECT_EQ(e.describe(), "badMeta——meta 字段非法: lang/name/englishName");
    }
    // Schema is checked before the meta fields and the strings.
    try {
        // This pack breaks three rules at once, with an empty lang, no strings and schema 3, yet
        // only the schema is reported.
        LanguagePack::decode(packText("", 1, "{}", 3));
        FAIL();
    } catch (const L10nPackError& e) {
        EXPECT_EQ(e.describe(), "unsupportedSchema(3)——不支持的 schemaVersion");
    }
}

TEST(LanguagePack, RoundTripsItsJsonForm) {
    // An unknown meta field does not make decoding fail, and a plural form with an unfamiliar name
    // is kept rather than dropped.
    LanguagePack pack = LanguagePack::decode(
        packText("en", 3, R"({"a": "b", "n": {"one": "1", "other": "n", "odd": "kept"}})", 1, R"(, "unknown": true)"));
    EXPECT_EQ(pack.meta.version, 3);
    EXPECT_FALSE(pack.meta.minAppVersion);
    EXPECT_EQ(*pack.strings.at("n").forms(), (PackValue::Forms{{"one", "1"}, {"other", "n"}, {"odd", "kept"}}));
    Json json = pack.toJson();
    // A missing minimum version is left out of the JSON altogether, not written as null.
    EXPECT_FALSE(json["meta"].contains("minAppVersion"));
    EXPECT_EQ(LanguagePack::fromJson(json), pack);
    pack.meta.minAppVersion = "1.2";
    EXPECT_EQ(pack.toJson()["meta"]["minAppVersion"], "1.2");
}

TEST(PackValue, BlanknessAndPlaceholders) {
    EXPECT_TRUE(PackValue::text("").isBlank());
    EXPECT_TRUE(PackValue::text(" \t\u3000\u00a0").isBlank());
    // Spaces, tabs, the ideographic space and the no-break space count as blank, but a line break
    // does not.
    EXPECT_FALSE(PackValue::text(" \n ").isBlank());
    EXPECT_FALSE(PackValue::text(" x ").isBlank());
    EXPECT_TRUE(PackValue::plural({}).isBlank());
    // A plural value is blank only when it has no forms at all; a form with empty text is enough
    // to make it count as filled.
    EXPECT_FALSE(PackValue::plural({{"other", ""}}).isBlank());
    EXPECT_EQ(PackValue::text("{a} {b}").placeholderNames(), (std::set<std::string>{"a", "b"}));
    // Placeholders are gathered from all forms together, so {x} and {y} both appear although
    // neither form has both.
    EXPECT_EQ(PackValue::plural({{"one", "{count} {x}"}, {"other", "{count} {y}"}}).placeholderNames(),
              (std::set<std::string>{"count", "x", "y"}));
    EXPECT_EQ(PackValue::text("a"), PackValue::text("a"));
    EXPECT_NE(PackValue::text("a"), PackValue::plural({{"other", "a"}}));
}

TEST(BuiltinPacks, CarryTheSameKeysAndPlaceholders) {
    // The folder does not exist, so the tables hold nothing but the built-in packs.
    L10n l10n(std::filesystem::path("/nonexistent-q"));
    auto [zh, en] = l10n.auditTables();
    ASSERT_FALSE(zh.empty());
    for (const auto& [key, value] : zh) {
        // This has to be an assertion that ends the test, because en.at(key) below throws for a
        // missing key.
        ASSERT_TRUE(en.count(key)) << key;
        EXPECT_FALSE(value.isBlank()) << key;
        EXPECT_FALSE(en.at(key).isBlank()) << key;
        EXPECT_EQ(value.placeholderNames(), en.at(key).placeholderNames()) << key;
    }
    // Every Chinese key was found in the English table, so equal sizes prove that English has no
    // extra keys.
    EXPECT_EQ(zh.size(), en.size());
}

using L10nDeathTest = L10nTest;

// GoogleTest runs suites whose names end in DeathTest ahead of the others. The files are added one
// at a time, so each step gets past the previous failure and meets the next: no zh.json, no
// en.json, then an en.json without strings.
TEST_F(L10nDeathTest, BrokenBuiltinPacksStopTheProcess) {
    // In this style the child process starts the test program again and runs this test from its
    // beginning, so the setup before each EXPECT_DEATH is repeated there.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::TempDir bundle;
    fs::create_directories(bundle.path() / "Localization");
    KitResources::setBundleForTesting(bundle.path());
    EXPECT_DEATH(L10n(packs.path()), "TD-844: 内置语言包缺失 Localization/zh.json");
    std::ofstream(bundle.path() / "Localization" / "zh.json") << packText("zh", 1, R"({"a": "b"})");
    EXPECT_DEATH(L10n(packs.path()), "TD-844: 内置语言包缺失 Localization/en.json");
    std::ofstream(bundle.path() / "Localization" / "en.json") << packText("en", 1, "{}");
    EXPECT_DEATH(L10n(packs.path()), "TD-844: 内置语言包 en.json 解析失败: emptyPack");
    // Only the child processes die; this one goes on and must give the real bundle back to later
    // tests.
    KitResources::resetForTesting();
}

}  // namespace
}  // namespace qarn
