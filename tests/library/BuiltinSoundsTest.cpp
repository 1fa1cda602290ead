/*
 * Pins down the built-in sound list and the way catalogue entries become sounds. The built-in list
 * has a fixed layout of 137 sounds: programs 0 to 127 at the index equal to their number, then
 * nine drum kits from index 128, and the tests index into it on that basis. The catalogue test
 * fills its entries by hand and checks how names and summaries fall back between Chinese and
 * English.
 */
#include <gtest/gtest.h>

#include "library/OfficialSoundCatalog.h"
#include "library/SoundLibraryStore.h"

namespace qarn {
namespace {

TEST(BuiltinSounds, ProgramsThenKits) {
    const std::vector<Sound> list = SoundLibraryStore::buildBuiltinLibrary();
    ASSERT_EQ(list.size(), 137u);
    // A second build must equal the first, so nothing in a sound may depend on chance or on the
    // call.
    EXPECT_EQ(list, SoundLibraryStore::buildBuiltinLibrary());

    const Sound& piano = list[0];
    EXPECT_EQ(piano.id, "gm-0");
    EXPECT_EQ(piano.name, "Acoustic Grand Piano");
    EXPECT_EQ(piano.origin, SoundOrigin::builtin);
    EXPECT_EQ(piano.asset, SoundAssetRef::builtinAsset(InstrumentFamily::piano, 0, 0));
    EXPECT_EQ(list[127].id, "gm-127");
    EXPECT_EQ(list[127].name, "Gunshot");

    struct Case {
        int program;
        InstrumentFamily family;
    };
    for (const Case& c :
         {Case{24, InstrumentFamily::agt}, Case{104, InstrumentFamily::world}, Case{127, InstrumentFamily::world},
          Case{16, InstrumentFamily::organ}, Case{88, InstrumentFamily::synthPad}}) {
        // Index, identifier number, asset program and fallback all agree: program 24 is list[24],
        // "gm-24", and plays program 24 of bank 0.
        const Sound& s = list[size_t(c.program)];
        EXPECT_EQ(s.id, "gm-" + std::to_string(c.program));
        EXPECT_EQ(s.asset, SoundAssetRef::builtinAsset(c.family, 0, uint8_t(c.program))) << c.program;
        EXPECT_EQ(s.gmFallback, c.program);
        EXPECT_FALSE(s.isDrum);
    }
    // Program 47 stands apart from the run 112 to 119 but carries the same single tag.
    for (int p : {47, 112, 113, 114, 115, 116, 117, 118, 119}) {
        EXPECT_EQ(list[size_t(p)].tags, std::vector<std::string>{"percussion"}) << p;
    }
    EXPECT_EQ(list[0].tags, std::vector<std::string>{"keyboard"});
    for (const Sound& s : list) {
        EXPECT_TRUE(s.summary.empty()) << s.id;
        EXPECT_EQ(s.categoryID, std::nullopt) << s.id;
        // A sound may have no tag, but not more than one.
        EXPECT_LE(s.tags.size(), 1u) << s.id;
    }
}

TEST(BuiltinSounds, KitsPlayFromBank128) {
    const std::vector<Sound> list = SoundLibraryStore::buildBuiltinLibrary();
    const std::vector<std::pair<int, std::string>> kits{
        {0, "Standard Kit"}, {8, "Room Kit"},   {16, "Power Kit"},     {24, "Electronic Kit"}, {25, "TR-808 Kit"},
        {32, "Jazz Kit"},    {40, "Brush Kit"}, {48, "Orchestra Kit"}, {56, "SFX Kit"}};
    for (size_t i = 0; i < kits.size(); ++i) {
        // The position in the list is not the kit number: i = 4 reads list[132], which is
        // "drumkit-25", the TR-808 Kit.
        const Sound& kit = list[128 + i];
        EXPECT_EQ(kit.id, "drumkit-" + std::to_string(kits[i].first));
        EXPECT_EQ(kit.name, kits[i].second);
        EXPECT_TRUE(kit.isDrum);
        EXPECT_EQ(kit.gmFallback, kits[i].first);
        EXPECT_EQ(kit.tags, std::vector<std::string>{"drum"});
        // The kit number becomes the program within bank 128, whereas the melodic sounds use bank
        // 0.
        EXPECT_EQ(kit.asset, SoundAssetRef::builtinAsset(InstrumentFamily::drum, 128, uint8_t(kits[i].first)));
    }
}

TEST(OfficialSoundCatalog, SoundsInTheInterfaceLanguage) {
    OfficialSoundCatalog catalog;
    OfficialSoundCatalog::Entry both;
    both.id = "o-both";
    both.nameZH = "弦乐";
    both.nameEN = "Strings";
    both.summaryEN = "Warm";
    both.tags = {"strings"};
    both.gmFallback = 48;
    both.family = InstrumentFamily::strings;
    both.bank = 1;
    both.program = 48;
    // This entry has a Chinese name and nothing in English, so the English list has to borrow the
    // Chinese name. The next entry is the reverse case.
    OfficialSoundCatalog::Entry chineseOnly;
    chineseOnly.id = "o-zh";
    chineseOnly.nameZH = "古筝";
    OfficialSoundCatalog::Entry emptyChinese;
    emptyChinese.id = "o-en";
    emptyChinese.nameEN = "Koto";
    emptyChinese.isDrum = true;
    catalog.sounds = {both, chineseOnly, emptyChinese};

    const auto zh = catalog.makeSounds("zh-Hans");
    ASSERT_EQ(zh.size(), 3u);
    EXPECT_EQ(zh[0].name, "弦乐");
    EXPECT_EQ(zh[0].summary, "Warm") << "no Chinese summary: the English one";
    EXPECT_EQ(zh[1].name, "古筝");
    EXPECT_EQ(zh[2].name, "Koto") << "an empty Chinese name: the English one";
    // The language is matched without regard to case, and "zh-Hans" above shows that a suffix
    // after "zh" is accepted too.
    EXPECT_EQ(catalog.makeSounds("ZH")[0].name, "弦乐");

    const auto en = catalog.makeSounds("en");
    EXPECT_EQ(en[0].name, "Strings");
    EXPECT_EQ(en[1].name, "古筝") << "no English name: the Chinese one";
    // With no summary in either language there is nothing to fall back to, and the text stays
    // empty.
    EXPECT_EQ(en[1].summary, "");
    EXPECT_EQ(en[0].origin, SoundOrigin::builtin);
    EXPECT_EQ(en[0].tags, std::vector<std::string>{"strings"});
    EXPECT_EQ(en[0].asset, SoundAssetRef::builtinAsset(InstrumentFamily::strings, 1, 48));
    EXPECT_EQ(en[0].categoryID, std::nullopt);
    EXPECT_TRUE(en[2].isDrum);

    // The bundled catalogue holds no entries, which is why the conversion is tested on a catalogue
    // built here.
    EXPECT_TRUE(OfficialSoundCatalog::bundled().sounds.empty());
}

}  // namespace
}  // namespace qarn
