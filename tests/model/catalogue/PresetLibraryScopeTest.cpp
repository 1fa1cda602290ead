/*
 * Checks the small value types that the preset library filters and sorts by. Preset sources and
 * sort orders convert to and from exact texts, a source can be read off an identifier, and scopes
 * answer fixed questions about what they cover. The tests are table driven, so a new case needs
 * its row here. The sort test changes the shared L10n instance and has to reset it before it ends.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "foundation/L10n.h"
#include "model/catalogue/PresetLibraryScope.h"
#include "model/catalogue/PresetSource.h"

namespace qarn {
namespace {

using Scope = PresetLibraryScope;

TEST(PresetSource, RawValuesPrefixesAndNamespaces) {
    EXPECT_EQ(preset_source::allCases,
              (std::array<PresetSource, 3>{PresetSource::factory, PresetSource::user, PresetSource::cloud}));
    EXPECT_EQ(preset_source::idPrefix(PresetSource::cloud), "cloud:");
    for (PresetSource s : preset_source::allCases) EXPECT_EQ(fromString<PresetSource>(toString(s)), s);
    // Parsing is exact: another case, a leading space or an empty text gives nullopt, not a
    // default source.
    for (const char* bad : {"Factory", "official", " user", ""}) EXPECT_EQ(fromString<PresetSource>(bad), std::nullopt);

    struct Case {
        const char* id;
        std::optional<PresetSource> source;
    };
    // The colon is part of the match and the rest is free: "user:" already names a source, while a
    // bare "factory" does not.
    const Case cases[] = {{"factory:piano", PresetSource::factory},
                          {"user:", PresetSource::user},
                          {"cloud:x", PresetSource::cloud},
                          {"Cloud:x", std::nullopt},
                          {"official:x", std::nullopt},
                          {"factory", std::nullopt},
                          {"", std::nullopt}};
    for (const Case& c : cases) EXPECT_EQ(preset_source::fromIDNamespace(c.id), c.source) << c.id;
}

TEST(PresetLibraryScope, PropertiesOfEveryCase) {
    struct Case {
        Scope scope;
        bool mixes;
        bool categories;
    };
    // Only the three single-source scopes do not mix sources, and only the three smart groups lack
    // categories.
    const Case cases[] = {
        {Scope::all(), true, true},
        {Scope::official(), true, true},
        {Scope::source(PresetSource::factory), false, true},
        {Scope::source(PresetSource::user), false, true},
        {Scope::source(PresetSource::cloud), false, true},
        {Scope::highScore(), true, false},
        {Scope::recent(), true, false},
        {Scope::signedPresets(), true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.scope.mixesSources(), c.mixes);
        EXPECT_EQ(c.scope.supportsCategories(), c.categories);
    }
    EXPECT_EQ(Scope::sourceFamily,
              (std::array<Scope, 3>{Scope::all(), Scope::official(), Scope::source(PresetSource::user)}));
    EXPECT_EQ(Scope::smartGroups, (std::array<Scope, 3>{Scope::highScore(), Scope::recent(), Scope::signedPresets()}));

    EXPECT_EQ(Scope::source(PresetSource::user), Scope::source(PresetSource::user));
    EXPECT_NE(Scope::source(PresetSource::user), Scope::source(PresetSource::factory));
    EXPECT_NE(Scope::source(PresetSource::user), Scope::all());
    std::unordered_set<Scope> set;
    // The eight scopes differ, so inserting the user source again must leave 8. A hash that
    // disagreed with equality could let the copy in as a ninth.
    for (const Case& c : cases) set.insert(c.scope);
    set.insert(Scope::source(PresetSource::user));
    EXPECT_EQ(set.size(), 8u);
}

TEST(PresetLibraryScope, SignatureShownOnlyForOfficialSourcesWithASigner) {
    for (PresetSource s : preset_source::allCases) {
        EXPECT_FALSE(Scope::showsSignature(std::nullopt, s));
        // An empty signer counts as no signer, even for factory and cloud presets.
        EXPECT_FALSE(Scope::showsSignature(std::string(), s));
        EXPECT_EQ(Scope::showsSignature(std::string("Qarn"), s), s != PresetSource::user);
    }
}

TEST(PresetLibrarySort, RawValuesAndLocalisationKeys) {
    const char* raws[] = {"category", "name", "score", "source"};
    const char* keys[] = {"presetLibrary.sortCategory", "presetLibrary.sortName", "presetLibrary.sortScore",
                          "presetLibrary.sortSource"};
    // The index ties the three lists together, so reordering allCases breaks this test even if the
    // texts stay the same.
    for (size_t i = 0; i < 4; ++i) {
        PresetLibrarySort s = preset_library_sort::allCases[i];
        EXPECT_EQ(toString(s), raws[i]);
        EXPECT_EQ(preset_library_sort::l10nKey(s), keys[i]);
        EXPECT_EQ(fromString<PresetLibrarySort>(raws[i]), s);
        for (const char* language : {"zh", "en"}) {
            L10n::shared().setPreferredLanguage(language);
            // A lookup that gives back the key itself is taken as a missing translation.
            EXPECT_NE(L10n::shared().t(std::string(keys[i])), keys[i]) << language << " pack lacks " << keys[i];
        }
    }
    // The language was set on a shared instance; without the reset, later tests in the same
    // process would start with "en".
    L10n::resetForTesting();
    for (const char* bad : {"Score", " score", "score ", ""})
        EXPECT_EQ(fromString<PresetLibrarySort>(bad), std::nullopt);
}

}  // namespace
}  // namespace qarn
