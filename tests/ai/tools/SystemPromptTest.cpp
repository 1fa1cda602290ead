/*
 * Pins down the text given to the assistant: the effect parameter table, covering built-in effects
 * and installed plugins, and the system prompt that ends with that table. The plugin list, the
 * parameter catalogue and the resource bundle are shared state, so tests install their own and the
 * fixtures' destructors reset them. Helpers build parameters and plugins with predictable labels
 * and fingerprints. The prompt tests call EffectAISchema::build for the expected ending, so a
 * change of table wording does not break them.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "ai/tools/EffectAISchema.h"
#include "ai/tools/MusicalContextBuilder.h"
#include "foundation/KitResources.h"
#include "model/mixer/EffectParamDef.h"
#include "plugins/InstalledPluginList.h"
#include "plugins/PluginParamCatalog.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

// Searching backwards from position 0 can match at the start alone, so a long text is not scanned.
bool startsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& text, const std::string& suffix) {
    // The size test must come first: for a shorter text the subtraction would wrap around and
    // compare would throw.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

EffectParamDef param(std::string key, float lo, float hi, float def, bool integer = false,
                     std::vector<std::string> values = {}, bool log = false, std::string unit = "") {
    EffectParamDef p;
    p.key = std::move(key);
    // Reads p.key because key has been moved from. The added L lets expected lines tell label from
    // key.
    p.label = "L" + p.key;
    p.unit = std::move(unit);
    p.minValue = lo;
    p.maxValue = hi;
    p.defaultValue = def;
    p.isInteger = integer;
    p.enumValues = std::move(values);
    p.isLogarithmic = log;
    return p;
}

PluginDescriptor plugin(const std::string& name, bool instrument = false) {
    PluginDescriptor d;
    // The id shows up as the fingerprint in the table, and together with version "1" it forms the
    // lookup key FixedParams uses, such as "vst3:Verb@1".
    d.id = "vst3:" + name;
    d.name = name;
    d.manufacturerName = "Maker";
    d.version = "1";
    d.isInstrument = instrument;
    return d;
}

class FixedParams final : public PluginParamCatalog {
public:
    std::map<std::string, std::vector<EffectParamDef>> params;
    // An unknown plugin gives an empty list, which the table shows as 0 parameters.
    std::vector<EffectParamDef> cachedDefs(const std::string& fingerprint, const std::string& version) const override {
        auto found = params.find(fingerprint + "@" + version);
        return found == params.end() ? std::vector<EffectParamDef>{} : found->second;
    }
};

class EffectTable : public ::testing::Test {
protected:
    // Clears the shared list and catalogue after each test, so plugins installed here do not leak
    // into another test's table.
    ~EffectTable() override {
        InstalledPluginList::setShared(nullptr);
        PluginParamCatalog::resetForTesting();
    }
    void installPlugins(std::vector<PluginDescriptor> list) {
        InstalledPluginList::setShared(std::make_shared<FixedPluginList>(std::move(list)));
    }
};

TEST_F(EffectTable, BuiltInEffectsAndEqualiserLines) {
    std::string table = EffectAISchema::build();
    EXPECT_TRUE(startsWith(table, "【效果器参数表·自动生成·权威】\nGain（增益，无干湿比）\n")) << table.substr(0, 200);
    // The leading and trailing newlines tie each text to whole lines. The sixteen equaliser bands
    // share one bandN pattern instead of being listed separately, and the next effect follows
    // without a blank line.
    for (const char* line : {"\nEQ（均衡器，无干湿比）\n  band0..band15 "
                             "十六段同构（N=0..15，各段默认频率对数铺开：31,47,71,108,164,249,377,"
                             "572,867,1315,1995,3025,4587,6957,10550,16000）\n",
                             "\n  bandN_q Q值 默认=0.7 | 连续 0.1..24（品质因数，越小带宽越宽）\n",
                             "\n  bandN_enabled 启用 默认=1 | 枚举：0=关 1=开\nCompressor（压缩器，支持干湿比）\n",
                             "\nStereoWiden（立体声展宽，无干湿比）\n"}) {
        EXPECT_NE(table.find(line), std::string::npos) << line;
    }
    EXPECT_EQ(table.find("time_link"), std::string::npos);
    // With no plugins installed the table has no blank line; one appears only as the separator
    // before the plugin section.
    EXPECT_EQ(table.find("\n\n"), std::string::npos);
    EXPECT_EQ(EffectAISchema::buildExternalSection(), "");
    // Every line of a built-in parameter follows the key-label-default-tags shape.
    for (const EffectParamDef& def : EffectParamDef::defaults(EffectType::compressor))
        EXPECT_NE(table.find("\n  " + def.key + " " + def.label), std::string::npos) << def.key;
}

TEST_F(EffectTable, NumberTexts) {
    struct Case {
        double value;
        const char* text;
    };
    // Whole numbers print without decimals and others with two. 1e30 exceeds any 64-bit integer,
    // so it must be formatted as a double; the digits are the exact value of the nearest double.
    for (Case c : {Case{20, "20"}, Case{-18, "-18"}, Case{16000, "16000"}, Case{0.25, "0.25"}, Case{0.7, "0.70"},
                   Case{0.5, "0.50"}, Case{-0.1, "-0.10"}, Case{1e30, "1000000000000000019884624838656"}}) {
        EXPECT_EQ(EffectAISchema::numberText(c.value), c.text) << c.value;
    }
}

TEST_F(EffectTable, PluginSection) {
    // Instruments are not effects, so a list holding nothing else gives no section at all.
    installPlugins({plugin("Synth", true)});
    EXPECT_EQ(EffectAISchema::buildExternalSection(), "");
    installPlugins({plugin("Synth", true), plugin("Verb")});
    auto catalog = std::make_shared<FixedParams>();
    std::vector<EffectParamDef> ten;
    // Ten parameters are more than the summary lists: the count says 10, but just the first four
    // are written out.
    for (int i = 0; i < 10; ++i) ten.push_back(param(std::to_string(i), 0, 1, 0.5f, false, {}, false, "dB"));
    catalog->params["vst3:Verb@1"] = ten;
    PluginParamCatalog::setShared(PluginFormat::vst3, catalog);
    std::string section = EffectAISchema::buildExternalSection();
    EXPECT_EQ(
        section,
        "\n【已安装第三方效果器·自动生成·摘要】（moduleIndex 定位后 key=参数 ID "
        "数字串；干湿/旁通同内置语义；全量参数可要"
        "求列出）\n- Verb（Maker，VST3，指纹 vst3:Verb，10 参数）\n  0=L0 0..1dB;   1=L1 0..1dB;   2=L2 0..1dB;   "
        "3=L3 0..1dB");
    std::string table = EffectAISchema::build();
    // The section already starts with a newline. Dropping it and expecting two checks that exactly
    // one blank line's worth of newlines joins it to the table.
    EXPECT_TRUE(endsWith(table, "\n\n" + section.substr(1)));

    // Four plugins are the most shown here without a note about further ones. None of them has
    // catalogue entries, so D gets the line offering just mix and bypass.
    std::vector<PluginDescriptor> four{plugin("A"), plugin("B"), plugin("C"), plugin("D")};
    installPlugins(four);
    section = EffectAISchema::buildExternalSection();
    EXPECT_EQ(section.find("（另有"), std::string::npos);
    EXPECT_NE(section.find("- D（Maker，VST3，指纹 vst3:D，0 参数）\n  无参数信息——可调干湿比/旁通"),
              std::string::npos);
    // The fifth plugin is folded into the closing note, which counts it although its format
    // differs. It must be installed again because installPlugins took its own copy of the list.
    four.push_back(plugin("E"));
    four.back().format = PluginFormat::au;
    installPlugins(four);
    // The table reads the list again on every call.
    EXPECT_TRUE(endsWith(EffectAISchema::build(), "\n（另有 1 枚——需要时列出）"));
}

TEST_F(EffectTable, ParameterLines) {
    EffectParamDef described = param("depth", 0, 100, 50, false, {}, false, "%");
    described.description = "调制深度";
    struct Case {
        EffectParamDef def;
        const char* line;
    };
    // Integer ranges lose their fraction, so 1.7..8.2 becomes 1..8. Named values take precedence
    // over the integer form, as mode is both. Unit and description appear when they are not empty.
    const Case cases[] = {
        {param("mix", 0, 1, 0.5f), "  mix Lmix 默认=0.50 | 连续 0..1"},
        {param("voices", 1.7f, 8.2f, 2, true), "  voices Lvoices 默认=2 | 整数 1..8"},
        {param("mode", 0, 2, 0, true, {"A", "B", "C"}), "  mode Lmode 默认=0 | 枚举：0=A 1=B 2=C"},
        {param("freq", 20, 20000, 1000, false, {}, true, "Hz"), "  freq Lfreq Hz 默认=1000 | 对数刻度，连续 20..20000"},
        {described, "  depth Ldepth % 默认=50 | 连续 0..100（调制深度）"},
    };
    for (const Case& c : cases) EXPECT_EQ(EffectAISchema::parameterLine(c.def), c.line);
}

class SystemPrompt : public ::testing::Test {
protected:
    ~SystemPrompt() override { KitResources::resetForTesting(); }
    // Without a body the bundle points at an empty directory, which tests a missing resource.
    // Binary mode keeps the bytes as given, and the temporary stream is closed at the end of its
    // statement, before the bundle is used.
    void useResource(const std::optional<std::string>& body) {
        if (body) std::ofstream(dir / "ai_system_prompt.md", std::ios::binary) << *body;
        KitResources::setBundleForTesting(dir.path());
    }
    testing::TempDir dir;
};

TEST_F(SystemPrompt, FillsPlaceholdersAndAppendsTheTable) {
    const std::string table = "\n\n" + EffectAISchema::build();
    // A repeated placeholder is filled at each place, while an unknown one such as {{OTHER}} stays
    // in the text.
    useResource(std::string("A{{HONESTY_INFO}}B{{HONESTY_INFO}}\n{{SOUND_PRODUCT_MODEL}}{{OTHER}}"));
    EXPECT_EQ(MusicalContextBuilder::systemPrompt(), std::string("A") + MusicalContextBuilder::honestyInfo + "B" +
                                                         MusicalContextBuilder::honestyInfo + "\n" +
                                                         SoundProductModelPrompt::section + "{{OTHER}}" + table);
}

TEST_F(SystemPrompt, FallsBackWithoutAUsableResource) {
    const std::string fallback = std::string("你是 Qarn 的 AI 助手。") + MusicalContextBuilder::honestyInfo +
                                 "用户用自然语言描述想要的编曲效果。\n...（详见 Resources/ai_system_prompt.md）\n\n" +
                                 EffectAISchema::build();
    useResource(std::nullopt);
    EXPECT_EQ(MusicalContextBuilder::systemPrompt(), fallback);
    // The byte C3 opens a two-byte UTF-8 sequence that 28 cannot continue, so the file is invalid
    // and the whole text is given up, not just the bad bytes.
    useResource(std::string("bad \xC3\x28 text {{HONESTY_INFO}}"));
    EXPECT_EQ(MusicalContextBuilder::systemPrompt(), fallback);
    // The space after the first sentence belongs to honestyInfo, as the fallback is joined without
    // one.
    EXPECT_TRUE(startsWith(fallback, "你是 Qarn 的 AI 助手。 工具执行失败"));
}

// The bundled resource: Chinese, with both placeholders and no other.
TEST_F(SystemPrompt, BundledResourceFillsBothPlaceholders) {
    // Drops any bundle set by an earlier test, so the real resource is looked up.
    KitResources::resetForTesting();
    std::string prompt = MusicalContextBuilder::systemPrompt();
    EXPECT_EQ(prompt.find("{{"), std::string::npos);
    EXPECT_NE(prompt.find(MusicalContextBuilder::honestyInfo), std::string::npos);
    EXPECT_NE(prompt.find(SoundProductModelPrompt::section), std::string::npos);
    // That wording opens the fallback, so its absence shows the prompt came from the resource.
    EXPECT_EQ(prompt.find("你是 Qarn 的 AI 助手。 工具"), std::string::npos);
    EXPECT_TRUE(endsWith(prompt, EffectAISchema::build()));
}

}  // namespace
}  // namespace qarn
