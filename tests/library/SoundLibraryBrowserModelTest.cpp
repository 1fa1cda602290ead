/*
 * Checks how the browser model arranges a sound library: into ordered sections, into instrument
 * families, by the one home section of a sound, and into search results. The inputs are plain
 * values made by the helpers below, except for the installed plug-ins, which the model reads from
 * the shared InstalledPluginList. Tests that need plug-ins call install() before they ask the
 * model, and the fixture clears the shared list afterwards. Plug-ins come back from the model as
 * sounds with ids that start with "ext:".
 */
#include "library/SoundLibraryBrowserModel.h"

#include <gtest/gtest.h>

#include <memory>

#include "library/SoundResolver.h"
#include "plugins/InstalledPluginList.h"

namespace qarn {
namespace {

namespace browser = SoundLibraryBrowserModel;

// The family sits in the asset and decides where the sound is filed, unless the drum flag, a
// category or a file asset takes over.
Sound builtinSound(std::string id, InstrumentFamily family, bool drum = false) {
    Sound s;
    s.id = std::move(id);
    s.name = s.id;
    s.isDrum = drum;
    s.asset = SoundAssetRef::builtinAsset(family, 0, 0);
    return s;
}

// A file asset carries no family, so the program number stands in for it: 40 files under strings
// and 33 under bass.
Sound userSound(std::string id, uint8_t program, std::optional<std::string> category = std::nullopt) {
    Sound s;
    s.id = std::move(id);
    s.name = s.id;
    s.origin = SoundOrigin::user;
    s.gmFallback = program;
    s.asset = SoundAssetRef::userFile(s.id + ".sfz");
    s.categoryID = std::move(category);
    return s;
}

SoundCategory category(std::string id, int64_t order) { return SoundCategory{id, id + " name", "star", order}; }

// The category text matters beyond display, since a plug-in sound gets its drum flag from it.
PluginDescriptor plugin(std::string id, PluginFormat format, std::string name, std::string maker, bool instrument,
                        std::string category = "Synth") {
    PluginDescriptor d;
    d.id = std::move(id);
    d.format = format;
    d.name = std::move(name);
    d.manufacturerName = std::move(maker);
    d.category = std::move(category);
    d.isInstrument = instrument;
    return d;
}

std::vector<std::string> sectionIDs(const std::vector<browser::Section>& sections) {
    std::vector<std::string> ids;
    for (const auto& s : sections) ids.push_back(s.id);
    return ids;
}

std::vector<std::string> soundIDs(const std::vector<Sound>& sounds) {
    std::vector<std::string> ids;
    for (const Sound& s : sounds) ids.push_back(s.id);
    return ids;
}

// The destructor takes the plug-in list away again, because it is shared by the whole process and
// would otherwise add sections and search hits to later tests. A test that does not call install()
// therefore runs without plug-ins.
class SoundLibraryBrowserModelTest : public ::testing::Test {
protected:
    ~SoundLibraryBrowserModelTest() override { InstalledPluginList::setShared(nullptr); }
    void install(std::vector<PluginDescriptor> plugins) {
        InstalledPluginList::setShared(std::make_shared<FixedPluginList>(std::move(plugins)));
    }
};

TEST_F(SoundLibraryBrowserModelTest, OnlyFamilySectionsInFamilyOrderForAPlainLibrary) {
    // Given in the order drum, bass, piano, organ, so the expected order can come only from the
    // families themselves. A family without sounds, such as strings, gets no section.
    const std::vector<Sound> library = {
        builtinSound("kit", InstrumentFamily::drum, true), builtinSound("bass", InstrumentFamily::bass),
        builtinSound("piano", InstrumentFamily::piano), builtinSound("organ", InstrumentFamily::organ)};
    const auto sections = browser::sections({}, {}, {}, library);
    EXPECT_EQ(sectionIDs(sections), (std::vector<std::string>{"piano", "organ", "bass", "drum"}));
    EXPECT_EQ(sections.back().kind, browser::Section::Kind(browser::Section::Family{InstrumentFamily::drum}));
}

TEST_F(SoundLibraryBrowserModelTest, SectionsComeInOrderWithTheirSounds) {
    // The order of the list is mixed on purpose: the VST3 section must come before the AU one,
    // Alpha before Beta inside it, and Reverb must be left out because it is not an instrument.
    install({plugin("au:z", PluginFormat::au, "Zed", "Maker", true),
             plugin("vst3:b", PluginFormat::vst3, "Beta", "Maker", true),
             plugin("vst3:a", PluginFormat::vst3, "Alpha", "Maker", true),
             plugin("vst3:fx", PluginFormat::vst3, "Reverb", "Maker", false)});
    // Filing a built-in sound moves it from its family to the category, so no strings section is
    // expected below.
    Sound filedBuiltin = builtinSound("strings", InstrumentFamily::strings);
    filedBuiltin.categoryID = "c2";
    const std::vector<Sound> library = {
        builtinSound("piano", InstrumentFamily::piano),
        filedBuiltin,
        userSound("mine", 40),
        userSound("filed", 0, "c0b"),
        userSound("orphan", 0, "gone"),
    };
    // c2 comes first here but last in the result because the order value decides; c0a and c0b
    // share order 0 and keep their places.
    const std::vector<SoundCategory> categories = {category("c2", 2), category("c0a", 0), category("c0b", 0)};
    // Ids that match no sound are dropped from both lists. The recent list keeps the repeated
    // "mine", so it appears twice in that section.
    const auto sections = browser::sections({"piano", "missing"}, {"mine", "nothing", "mine"}, categories, library);

    EXPECT_EQ(sectionIDs(sections),
              (std::vector<std::string>{"@favorites", "@recent", "c0a", "c0b", "c2", "piano", "@ungrouped",
                                        "@installedPlugins.vst3", "@installedPlugins.au"}));
    // Favorites and recent repeat sounds that also appear elsewhere: piano is here and in its
    // family section, mine in recent and in the ungrouped section.
    EXPECT_EQ(soundIDs(sections[0].sounds), (std::vector<std::string>{"piano"}));
    EXPECT_EQ(soundIDs(sections[1].sounds), (std::vector<std::string>{"mine", "mine"}));
    // A user category is shown even when it holds no sound, unlike the favorites, recent and
    // family sections.
    EXPECT_TRUE(sections[2].sounds.empty());
    EXPECT_EQ(sections[2].kind, browser::Section::Kind(browser::Section::UserCategory{categories[1]}));
    EXPECT_EQ(soundIDs(sections[3].sounds), (std::vector<std::string>{"filed"}));
    EXPECT_EQ(soundIDs(sections[4].sounds), (std::vector<std::string>{"strings"}));
    EXPECT_EQ(soundIDs(sections[5].sounds), (std::vector<std::string>{"piano"}));
    // Program 40 would point to strings, but an unfiled user sound goes to the ungrouped section
    // instead.
    EXPECT_EQ(soundIDs(sections[6].sounds), (std::vector<std::string>{"mine"}));
    EXPECT_EQ(soundIDs(sections[7].sounds), (std::vector<std::string>{"ext:vst3:a", "ext:vst3:b"}));
    EXPECT_EQ(sections[8].kind, browser::Section::Kind(browser::Section::InstalledPlugins{PluginFormat::au}));
    // The category of this sound is not in the list, and sections() places the sound nowhere.
    for (const auto& s : sections)
        for (const Sound& sound : s.sounds) EXPECT_NE(sound.id, "orphan") << s.id;
}

TEST_F(SoundLibraryBrowserModelTest, FavouritesAndRecentLeftOutWhenNothingIsFound) {
    const auto sections = browser::sections({"x"}, {"y"}, {}, {builtinSound("piano", InstrumentFamily::piano)});
    EXPECT_EQ(sectionIDs(sections), (std::vector<std::string>{"piano"}));
}

TEST_F(SoundLibraryBrowserModelTest, FamiliesFileUserSoundsByProgramAndDrumsAsDrum) {
    // Still of built-in origin, but with a file as its asset. Its family now comes from program
    // 33, which gives bass, and not from the piano passed to the helper, so the kind of asset
    // decides and not the origin.
    Sound builtinWithFile = builtinSound("file", InstrumentFamily::piano);
    builtinWithFile.asset = SoundAssetRef::userFile("x.sfz");
    builtinWithFile.gmFallback = 33;
    // Program 0 alone would mean piano; the drum flag outranks it.
    Sound userDrum = userSound("userDrum", 0);
    userDrum.isDrum = true;
    const auto groups = browser::families(
        {userSound("u", 41), builtinWithFile, userDrum, builtinSound("lead", InstrumentFamily::synthLead)});
    // The groups follow the order of the families, not of the input, in which the program 41
    // strings sound came first.
    ASSERT_EQ(groups.size(), 4u);
    EXPECT_EQ(groups[0].first, InstrumentFamily::bass);
    EXPECT_EQ(soundIDs(groups[0].second), (std::vector<std::string>{"file"}));
    EXPECT_EQ(groups[1].first, InstrumentFamily::strings);
    EXPECT_EQ(groups[2].first, InstrumentFamily::synthLead);
    EXPECT_EQ(groups[3].first, InstrumentFamily::drum);
}

TEST_F(SoundLibraryBrowserModelTest, HomeSectionByTheFirstRuleThatApplies) {
    const std::vector<SoundCategory> categories = {category("c", 0)};
    Sound filed = builtinSound("filed", InstrumentFamily::piano);
    filed.categoryID = "c";
    Sound builtinOrphan = builtinSound("orphan", InstrumentFamily::brass);
    builtinOrphan.categoryID = "gone";
    Sound builtinFile = builtinSound("file", InstrumentFamily::piano);
    builtinFile.asset = SoundAssetRef::userFile("x.sfz");
    builtinFile.gmFallback = 40;
    struct Case {
        Sound sound;
        const char* home;
    };
    // The rules apply in this order: a category that exists, then "@ungrouped" for user sounds,
    // then the drum flag, then the program of a file asset, and last the family of the asset. An
    // unknown category is skipped, so the orphan ends in brass. The kit has a piano asset, yet its
    // flag sends it to drum.
    const Case cases[] = {
        {filed, "c"},
        {userSound("u", 0, "c"), "c"},
        {userSound("u", 0), "@ungrouped"},
        {userSound("u", 0, "gone"), "@ungrouped"},
        {builtinSound("kit", InstrumentFamily::piano, true), "drum"},
        {builtinFile, "strings"},
        {builtinOrphan, "brass"},
        {builtinSound("clean", InstrumentFamily::egtClean), "egt_clean"},
    };
    for (const Case& c : cases) EXPECT_EQ(browser::homeSectionID(c.sound, categories), c.home) << c.sound.id;
}

TEST_F(SoundLibraryBrowserModelTest, InstalledInstrumentsBecomeSounds) {
    // With no shared list set the answer is empty rather than an error.
    EXPECT_TRUE(browser::installedInstrumentSounds().empty());
    install({plugin("vst3:kit", PluginFormat::vst3, "Kit", "Beats", true, "Instrument|DRUM"),
             plugin("au:b", PluginFormat::au, "Bee", "Acme", true),
             plugin("au:a", PluginFormat::au, "Ant", "Acme", true),
             plugin("au:fx", PluginFormat::au, "Echo", "Acme", false)});
    const std::vector<Sound> sounds = browser::installedInstrumentSounds();
    // The result runs Ant, Bee, Kit although Kit was installed first, and the effect Echo is gone.
    // In this flat list the AU plug-ins stand before the VST3 one, unlike the sections.
    EXPECT_EQ(soundIDs(sounds), (std::vector<std::string>{"ext:au:a", "ext:au:b", "ext:vst3:kit"}));
    const Sound& kit = sounds[2];
    EXPECT_EQ(kit.name, "Kit · Beats · VST3");
    EXPECT_EQ(sounds[0].name, "Ant · Acme · AU");
    EXPECT_EQ(kit.summary, "已安装插件");
    EXPECT_EQ(kit.tags, (std::vector<std::string>{"plugin", "instrument"}));
    // The flag comes from "DRUM" inside "Instrument|DRUM", so neither letter case nor the text
    // around it prevents the match.
    EXPECT_TRUE(kit.isDrum);
    EXPECT_FALSE(sounds[0].isDrum);
    EXPECT_EQ(kit.origin, SoundOrigin::builtin);
    // A plug-in sound carries the piano asset at 0, 0 whatever it plays, even for this drum kit,
    // so the asset says nothing about the plug-in.
    EXPECT_EQ(kit.asset, SoundAssetRef::builtinAsset(InstrumentFamily::piano, 0, 0));
    EXPECT_FALSE(kit.categoryID);
}

TEST_F(SoundLibraryBrowserModelTest, SearchCoversInstalledInstrumentsAndRefusesBlankQueries) {
    install({plugin("vst3:p", PluginFormat::vst3, "Super Piano", "Acme", true)});
    std::vector<Sound> library;
    for (int i = 0; i < 40; ++i) library.push_back(builtinSound("Piano " + std::to_string(i), InstrumentFamily::piano));
    // A blank query gives no value at all, which callers can tell apart from a search that found
    // nothing.
    EXPECT_FALSE(browser::searchResults(" \n ", library));
    const auto all = browser::searchResults(" piano ", library);
    ASSERT_TRUE(all);
    // The 40 library sounds and the plug-in all match, so 30 is the limit on results; the spaces
    // around the query are trimmed.
    EXPECT_EQ(all->size(), 30u);
    // With an empty library the plug-in alone is found, which shows that the search adds installed
    // instruments itself.
    const auto onlyPlugin = browser::searchResults("piano", {});
    ASSERT_TRUE(onlyPlugin);
    EXPECT_EQ(soundIDs(*onlyPlugin), (std::vector<std::string>{"ext:vst3:p"}));
    EXPECT_EQ(SoundResolver::matchScore("piano", onlyPlugin->front()), 60);
}

}  // namespace
}  // namespace qarn
