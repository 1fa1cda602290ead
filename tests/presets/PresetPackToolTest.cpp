/*
 * Checks how preset packs are built and validated, first on small packs made in memory and then on
 * the pack that ships with the program. The validation cases each damage a fresh valid pack and
 * compare the full list of messages, so wording, order and number all count. The last test
 * rebuilds the shipped pack from its source document, can write it out on request, compares the
 * two, and then loads each listed preset through the provider.
 */
#include "presets/PresetPackTool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "foundation/KitResources.h"
#include "presets/FactoryPresetProvider.h"
#include "presets/PresetCategoryTaxonomy.h"
#include "presets/PresetFixtures.h"

namespace qarn {
namespace {

using testing::presetOf;
using Severity = PresetPackIssue::Severity;

// The sounds the validator may resolve in the cases below; other identifiers are either external
// references or errors.
const std::set<std::string> knownSounds{"gm-0", "gm-1"};

// The identifier doubles as the name, so a case about identifiers or parents draws no message
// about names. Without a parent the category is a root.
PresetCategory categoryOf(const std::string& id, std::optional<std::string> parent = std::nullopt) {
    PresetCategory category;
    category.id = id;
    category.parentID = std::move(parent);
    category.name = id;
    return category;
}

// Keeps the order of the issues and drops their severity, which is why severities are asserted
// separately after the table of cases.
std::vector<std::string> messagesOf(const std::vector<PresetPackIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& issue : issues) out.push_back(issue.message);
    return out;
}

// Validation does not stop at the first problem, so one case can hold several faults. Adding a
// check to the validator means placing its message in these lists exactly where it is emitted.
TEST(PresetPackTool, ValidatesInTheDocumentedOrder) {
    struct Case {
        const char* what;
        std::function<void(PresetPack&)> change;
        std::vector<std::string> messages;
    };
    const auto preset = presetOf("Piano", {"gm-0"});
    const std::vector<Case> cases{
        {"versions",
         [](PresetPack& p) {
             // Both version fields are wrong at once, and both must be reported.
             p.schemaVersion = 2;
             p.packVersion = 0;
         },
         {"schemaVersion 2 ≠ 当前 1", "packVersion 0 < 1"}},
        {"categories",
         [](PresetPack& p) {
             // The identifier b occurs three times and gives two messages, one for each repeat
             // after the first. The parent of a does exist, so a draws nothing; a category that is
             // its own parent is reported as a loop and not as dangling as well.
             p.categories = {categoryOf("a", "b"),
                             categoryOf("b"),
                             categoryOf("b"),
                             categoryOf("b"),
                             categoryOf("self", "self"),
                             categoryOf("lost", "nowhere")};
         },
         {"分类 id 重复：b", "分类 id 重复：b", "分类自环：self", "分类 parentID 悬空：lost → nowhere"}},
        {"too many layers",
         [&](PresetPack& p) {
             // Seventeen layers exceed the limit of sixteen. Repeating the same sound across
             // layers is no fault in itself, so gm-0 can fill them all.
             auto big = presetOf("Big", std::vector<std::string>(17, "gm-0"), std::nullopt, std::vector<std::string>{});
             p.entries[0] = PresetPackEntry(big.summary("factory:x"), PresetPackPayload::plain(big.payload()));
             // The summary was taken from the preset and would agree with the payload; overwriting
             // its count with 16 causes the second message, which compares it with the 17 layers
             // actually decoded.
             p.entries[0].summary.layerCount = 16;
         },
         {"层数 17 超上限 16：factory:x", "summary.layerCount 16 ≠ 实际 17：factory:x"}},
        {"entry rows",
         [&](PresetPack& p) {
             // One preset collects the faults of a row: a blank name, an external layer at index
             // 1, an unknown layer at index 2, and an unknown category. Among the applicable
             // sounds, gm-1 is repeated, ext:a is external and zz is unknown. Layer indexes in the
             // messages count from zero.
             auto odd = presetOf("  ", {"gm-1", "ext:vst/synth", "my-s"}, "missing",
                                 std::vector<std::string>{"gm-1", "ext:a", "gm-1", "zz"});
             // Has to be set before the summary and payload are taken, since the entry is built
             // from those.
             odd.supersedes = "user:me";
             p.entries.push_back(PresetPackEntry(odd.summary("user:x"), PresetPackPayload::plain(odd.payload())));
             // A copy of the first entry gives the repeated identifier. It is the third row, so
             // its message follows all those of user:x.
             p.entries.push_back(p.entries[0]);
         },
         {"entry id 缺 factory: 前缀：user:x", "entry 名为空：user:x",
          "预设 supersedes 不得指向 user 内容：user:x → user:me", "entry 引用未知分类：user:x → missing",
          "层[1] 外部插件引用（运行时解析）：ext:vst/synth", "层[2] 音色不可解析：my-s（user:x）",
          "适用音色为外部插件引用（运行时解析）：ext:a", "适用音色重复：gm-1（user:x）",
          "适用音色不可解析：zz（user:x）", "entry id 重复：factory:x"}},
        {"payload",
         [](PresetPack& p) {
             // The opaque payload cannot be decoded, but the checks that need only the summary
             // still run and report first.
             p.entries[0].payload = PresetPackPayload::opaque("abc");
             // The leading space is not trimmed away: it makes the namespace illegal and shows up
             // as a double space in the message.
             p.entries[0].summary.supersedes = " factory:y";
         },
         {"预设 supersedes 命名空间非法（只允许 factory/cloud）：factory:x →  factory:y",
          "payload 不可解码：factory:x——opaquePayload(none)"}},
        {"sets",
         [](PresetPack& p) {
             // The second factory:gone is reported as a repeat and again as absent, since a repeat
             // does not skip the lookup. The member cloud:y gets only the prefix message, because
             // its existence is not checked after that.
             auto bad = testing::setOf("cloud:s", " ", {"factory:gone", "cloud:y", "factory:gone"});
             bad.supersedes = "  ";
             p.sets = {testing::setOf("factory:ok", "Ok", {"factory:x"}), testing::setOf("factory:ok", "Again", {}),
                       bad};
         },
         {"预设套 id 重复：factory:ok", "预设套成员为空：factory:ok", "预设套 id 缺 factory: 前缀：cloud:s",
          "预设套名为空：cloud:s", "预设套 supersedes 为空：cloud:s", "预设套成员不存在：factory:gone（cloud:s）",
          "预设套成员缺 factory: 前缀：cloud:y（cloud:s）", "预设套成员重复：factory:gone（cloud:s）",
          "预设套成员不存在：factory:gone（cloud:s）"}},
    };
    for (const auto& c : cases) {
        // Each case starts from its own pack with the single entry factory:x, so changes cannot
        // leak from one case to the next.
        PresetPack pack = testing::packOf({{"x", preset}});
        c.change(pack);
        EXPECT_EQ(messagesOf(PresetPackTool::validate(pack, nullptr, knownSounds, PresetSource::factory)), c.messages)
            << c.what;
    }
    // An external reference can only be resolved at run time, so it yields warnings and not
    // errors.
    PresetPack external = testing::packOf({{"x", presetOf("P", {"ext:a"})}});
    const auto issues = PresetPackTool::validate(external, nullptr, knownSounds, PresetSource::factory);
    ASSERT_EQ(issues.size(), 2u);
    EXPECT_EQ(issues[0].severity, Severity::warning);
    EXPECT_EQ(issues[1].severity, Severity::warning);
}

TEST(PresetPackTool, MakesPacksThatValidate) {
    auto preset = presetOf("Piano", {"gm-0", "gm-1"});
    // A blank English name must come out of makePack as no name, not as spaces.
    preset.nameEn = "  ";
    // Slugs are given without a namespace; the source argument supplies it, so x becomes cloud:x.
    // The pack must then be validated with the same source, which decides the prefix that is
    // expected.
    const PresetPack pack = PresetPackTool::makePack(3, {{"x", preset}, {"y", preset}}, {}, {}, nullptr,
                                                     PresetSource::cloud);
    EXPECT_EQ(pack.schemaVersion, 1);
    EXPECT_EQ(pack.packVersion, 3);
    ASSERT_EQ(pack.entries.size(), 2u);
    EXPECT_EQ(pack.entries[0].summary.id, "cloud:x");
    EXPECT_EQ(pack.entries[0].summary.layerCount, 2);
    EXPECT_EQ(pack.entries[0].summary.nameEn, std::nullopt);
    EXPECT_TRUE(PresetPackTool::validate(pack, nullptr, knownSounds, PresetSource::cloud).empty());
}

TEST(PresetPackTool, BuiltinSoundsIncludeTheGeneralMIDIAndDrumKitSounds) {
    // General MIDI has 128 programs, counted here from zero, so gm-127 is the last and gm-128 must
    // be absent.
    const auto ids = PresetPackTool::builtinSoundIDSet();
    EXPECT_TRUE(ids.count("gm-0"));
    EXPECT_TRUE(ids.count("gm-127"));
    EXPECT_TRUE(ids.count("drumkit-25"));
    EXPECT_FALSE(ids.count("gm-128"));
}

// The factory pack ships as resources/TrackPresets/Factory/pack-v1.json, built from the presets in
// data/factory-presets/source.json. QARN_WRITE_FACTORY_PACK=1 rewrites it from the sources.
TEST(FactoryPack, TheShippedPackIsBuiltFromItsSourcesAndValidates) {
    const std::filesystem::path source = std::filesystem::path(QARN_SOURCE_DIR) / "data/factory-presets/source.json";
    const Json doc = json::parse(testing::readText(source));
    JsonReader reader(doc);
    std::vector<std::pair<std::string, TrackPreset>> presets;
    // The slug travels beside the preset because makePack derives the entry identifier from it. A
    // vector keeps the order of the source document.
    for (const Json& element : doc.at("presets"))
        presets.emplace_back(element.at("slug").get<std::string>(), TrackPreset::fromJson(element.at("preset")));
    const auto categories = reader.objects(
        "categories", [](const JsonReader& r) { return PresetCategory::fromJson(r.json(), r.path()); });
    const auto sets = reader.objects("sets",
                                     [](const JsonReader& r) { return PresetSet::fromJson(r.json(), r.path()); });
    const PresetPack built = PresetPackTool::makePack(reader.require<int64_t>("packVersion"), presets, categories, sets,
                                                      nullptr, PresetSource::factory);
    // The variable may be unset, so the null check must come before the std::string is made. Only
    // the exact value 1 triggers the rewrite.
    const char* write = std::getenv("QARN_WRITE_FACTORY_PACK");
    if (write && std::string(write) == "1")
        testing::writeText(std::filesystem::path(QARN_SOURCE_DIR) / "resources/TrackPresets/Factory/pack-v1.json",
                           json::write(built.toJson(), json::Style::pretty) + "\n");

    const auto url = KitResources::bundle().url("pack-v1", "json", "TrackPresets/Factory");
    ASSERT_TRUE(url);
    const PresetPack shipped = PresetPack::fromJson(json::parse(testing::readText(*url)));
    EXPECT_EQ(shipped, built) << "rebuild the pack with QARN_WRITE_FACTORY_PACK=1";
    // Warnings are in this list too, so even an external sound reference in the shipped pack would
    // fail the test.
    EXPECT_EQ(messagesOf(PresetPackTool::validate(shipped, nullptr, PresetPackTool::builtinSoundIDSet(),
                                                  PresetSource::factory)),
              std::vector<std::string>{});
    // Ties the categories in the source document to the built-in taxonomy, including their order;
    // a change to one needs the same change in the other.
    EXPECT_EQ(shipped.categories, PresetCategoryTaxonomy::builtin());

    const FactoryPresetProvider provider(url);
    size_t combos = 0;
    for (const auto& summary : provider.list()) {
        // Adds one for each match. A summary without a category compares unequal to the wrapped
        // string, so it needs no separate check.
        combos += summary.categoryID == std::optional<std::string>("combo");
        EXPECT_NO_THROW(provider.load(summary.id)) << summary.id;
    }
    // Lower bounds leave room for the pack to grow without touching this test.
    EXPECT_GE(provider.list().size(), 20u);
    EXPECT_GE(combos, 1u);
    EXPECT_GE(provider.sets().size(), 2u);
}

}  // namespace
}  // namespace qarn
