/*
 * Feeds small JSON texts to the catalogue decoder and compares the accepted entries and the issue
 * texts with what is expected. A faulty entry costs at most that entry and leaves an issue, while
 * a text of the wrong overall shape gives the empty catalogue and one logged warning. The accepted
 * entries are then turned into sounds for a language, and the bundled catalogue has to pass the
 * same decoder without an issue.
 */
#include "library/OfficialSoundCatalog.h"

#include <gtest/gtest.h>

#include "support/LogCapture.h"

namespace qarn {
namespace {

std::vector<std::string> idsOf(const OfficialSoundCatalog& catalog) {
    std::vector<std::string> ids;
    for (const auto& entry : catalog.sounds) ids.push_back(entry.id);
    return ids;
}

TEST(OfficialSoundCatalogReader, CleansEntriesWithOneTextEach) {
    struct Case {
        // Decoded inside an object that has no schemaVersion, so no version issue mixes with those
        // of the entries.
        const char* sounds;  // the "sounds" array
        std::vector<std::string> ids;
        // Compared as a whole list, so the texts, their number and their order all count.
        std::vector<std::string> issues;
    };
    // Checks build on each other here. A refused entry still claims its id: the second "d" is a
    // duplicate although the first failed on its program. Clamping comes before the comparison of
    // asset positions: bank 70000 becomes 65535, so "q" with bank 65535 collides with "p". Ids are
    // trimmed before the namespace check, which tells " gm-7 " from "GM-7" by case.
    const std::vector<Case> cases{
        {R"([{"id":" ","family":"piano","program":0,"name":"x"}])", {}, {"第 1 条：id 为空，拒绝"}},
        {R"([{"id":"a","family":"piano","program":0,"name":"A"},42,{"id":"b","family":"piano","program":1,"name":"B"}])",
         {"a", "b"},
         {"第 2 条：字段类型非法，拒绝"}},
        {R"([{"id":" gm-7 ","family":"piano","program":0,"name":"x"},{"id":"GM-7","family":"piano","program":0,"name":"x"}])",
         {"GM-7"},
         {"第 1 条：id「gm-7」占用内置/插件命名空间，拒绝"}},
        {R"([{"id":"ext:a","name":"x"},{"id":"drumkit-1","name":"x"}])",
         {},
         {"第 1 条：id「ext:a」占用内置/插件命名空间，拒绝", "第 2 条：id「drumkit-1」占用内置/插件命名空间，拒绝"}},
        {R"([{"id":"d","family":"piano","name":"x"},{"id":"d","family":"piano","program":1,"name":"x"}])",
         {},
         {"d：program 缺失或越界，拒绝", "d：重复 id，拒绝后出现条目"}},
        {R"([{"id":"f","family":"Piano","program":0,"name":"x"},{"id":"g","program":0,"name":"x"}])",
         {},
         {"f：未知 family「Piano」，拒绝", "g：未知 family「」，拒绝"}},
        {R"([{"id":"p1","family":"piano","program":128,"name":"x"},{"id":"p2","family":"piano","program":-1,"name":"x"},
             {"id":"p3","family":"piano","program":"3","name":"x"},{"id":"p4","family":"piano","program":1.5,"name":"x"}])",
         {},
         {"p1：program 缺失或越界，拒绝", "p2：program 缺失或越界，拒绝", "p3：program 缺失或越界，拒绝",
          "p4：program 缺失或越界，拒绝"}},
        {R"([{"id":"n","family":"piano","program":0,"name":"   "},{"id":"m","family":"piano","program":1}])",
         {},
         {"n：名称为空，拒绝", "m：名称为空，拒绝"}},
        {R"([{"id":"p","family":"piano","program":0,"bank":70000,"name":"x"},
             {"id":"q","family":"piano","program":0,"bank":65535,"name":"x"},
             {"id":"r","family":"organ","program":0,"bank":-5,"gmFallback":200,"name":"x"}])",
         {"p", "r"},
         {"p：bank 越界，钳制为 65535", "q：资产定位 piano/65535/0 重复，拒绝", "r：bank 越界，钳制为 0",
          "r：gmFallback 越界，钳制为 127"}},
        {R"([{"id":"p","family":"piano","program":12,"name":"x"},{"id":"q","family":"piano","program":12,"name":"x"}])",
         {"p"},
         {"q：资产定位 piano/0/12 重复，拒绝"}},
    };
    for (const auto& c : cases) {
        const auto catalog = OfficialSoundCatalog::decode(std::string(R"({"sounds":)") + c.sounds + "}");
        EXPECT_EQ(idsOf(catalog), c.ids) << c.sounds;
        EXPECT_EQ(catalog.issues, c.issues) << c.sounds;
    }
}

TEST(OfficialSoundCatalogReader, ReadsTheFieldsOfAnAcceptedEntry) {
    const auto catalog = OfficialSoundCatalog::decode(R"({"schemaVersion":3,"sounds":[
        {"id":" warm ","family":"synth_pad","bank":2,"program":88,"name":{"zh":" ","en":"Warm Pad"},
         "summary":{"zh":"","en":"Soft"},"tags":[" a","a","","b "],"isDrum":true,"sort":-4,"extra":1},
        {"id":"plain","family":"piano","program":3,"name":"钢琴","summary":{"zh":"","en":""},"tags":["x",1]}]})");
    EXPECT_EQ(catalog.schemaVersion, 3);
    // The one issue is the newer schema version. The unknown "extra" field and the tags array with
    // a number in it are passed over without a text.
    EXPECT_EQ(catalog.issues, std::vector<std::string>{"schemaVersion 3 高于当前 2——按当前解析"});
    ASSERT_EQ(catalog.sounds.size(), 2u);
    const auto& warm = catalog.sounds[0];
    EXPECT_EQ(warm.id, "warm");
    // A blank Chinese name is filled from the English one at decoding, so later code finds a name
    // in both fields.
    EXPECT_EQ(warm.nameZH, "Warm Pad");
    EXPECT_EQ(warm.nameEN, "Warm Pad");
    // Unlike a name, a blank summary stays empty while the other language has text. With both
    // blank, as in "plain", the two become absent.
    EXPECT_EQ(warm.summaryZH, "");
    EXPECT_EQ(warm.summaryEN, "Soft");
    // Tags are trimmed first, then blanks and repeats go: " a", "a", "" and "b " leave a and b.
    EXPECT_EQ(warm.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(warm.isDrum);
    EXPECT_EQ(warm.sort, -4);
    EXPECT_EQ(warm.family, InstrumentFamily::synthPad);
    EXPECT_EQ(warm.bank, 2);
    EXPECT_EQ(warm.program, 88);
    EXPECT_EQ(warm.gmFallback, 88) << "no fallback given: the program";
    const auto& plain = catalog.sounds[1];
    EXPECT_EQ(plain.summaryZH, std::nullopt);
    EXPECT_EQ(plain.summaryEN, std::nullopt);
    EXPECT_TRUE(plain.tags.empty()) << "an array holding a number counts as absent";

    // The language code matches Chinese in spite of its capitals and its region suffix. A blank
    // Chinese summary now falls back to the English text, and an absent one turns into an empty
    // string.
    const auto zh = catalog.makeSounds("ZH_tw");
    EXPECT_EQ(zh[0].summary, "Soft");
    EXPECT_EQ(zh[1].summary, "");
    EXPECT_EQ(zh[1].name, "钢琴");
    EXPECT_EQ(catalog.makeSounds("ja")[1].name, "钢琴");
}

TEST(OfficialSoundCatalogReader, OrdersBySortThenIdentifier) {
    const auto catalog = OfficialSoundCatalog::decode(R"({"sounds":[
        {"id":"b","family":"piano","program":1,"name":"x","sort":5},
        {"id":"a","family":"piano","program":2,"name":"x","sort":5},
        {"id":"c","family":"piano","program":3,"name":"x","sort":1}]})");
    // "c" leads with sort 1. The tie at 5 goes to the identifier, so "a" passes "b" although the
    // text lists "b" first.
    EXPECT_EQ(idsOf(catalog), (std::vector<std::string>{"c", "a", "b"}));
}

TEST(OfficialSoundCatalogReader, AnUndecodableFileGivesTheEmptyCatalogue) {
    for (const char* text :
         {R"({"schemaVersion":"2","sounds":[]})", "[]", "not json", R"({"sounds":{}})", R"({"schemaVersion":2.5})"}) {
        // A new capture for each text keeps the count of warnings at one per decoding.
        testing::LogCapture log;
        const auto catalog = OfficialSoundCatalog::decode(text);
        // Equality takes in the issues as well: this failure is reported in the log and not in the
        // catalogue.
        EXPECT_EQ(catalog, OfficialSoundCatalog{}) << text;
        const auto warnings = log.messages(LogLevel::warn);
        ASSERT_EQ(warnings.size(), 1u) << text;
        EXPECT_EQ(warnings[0].rfind("[OfficialSounds] official-sounds.json 解码失败：", 0), 0u) << warnings[0];
    }
    // A missing field and a null one are both accepted and read as the default, version 2 with no
    // sounds.
    for (const char* text : {"{}", R"({"sounds":[]})", R"({"sounds":null,"schemaVersion":null})"}) {
        const auto catalog = OfficialSoundCatalog::decode(text);
        EXPECT_EQ(catalog.schemaVersion, 2);
        EXPECT_TRUE(catalog.sounds.empty());
        EXPECT_TRUE(catalog.issues.empty());
    }
}

TEST(OfficialSoundCatalogReader, TheShippedCatalogueReadsWithoutIssues) {
    testing::LogCapture log;
    const auto catalog = OfficialSoundCatalog::loadBundled();
    EXPECT_TRUE(catalog.issues.empty());
    EXPECT_EQ(catalog.schemaVersion, 2);
    EXPECT_TRUE(log.messages(LogLevel::warn).empty());
    EXPECT_EQ(OfficialSoundCatalog::bundled(), catalog);
}

}  // namespace
}  // namespace qarn
