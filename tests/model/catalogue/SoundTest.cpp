/*
 * Covers the sound records of the catalogue: the sound itself, the reference to its audio asset,
 * user categories and usage counts. The tests write a valid value, read it back, then remove or
 * replace single keys to find where reading must fail. An asset reference is a tagged choice,
 * stored as an object whose one recognised key names the case. Reading is strict: only a sound's
 * category may be missing or null, and numbers must fit their range.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <unordered_set>

#include "model/catalogue/Sound.h"
#include "model/catalogue/SoundCategory.h"
#include "model/catalogue/SoundUsage.h"
#include "platform/Json.h"

namespace qarn {
namespace {

// The valid baseline of this file. Its category is unset, so tests of optional and required keys
// can start from the smallest full record.
Sound pianoSound() {
    return Sound{"gm-0",
                 SoundOrigin::builtin,
                 "Acoustic Grand Piano",
                 "",
                 {"keyboard"},
                 false,
                 0,
                 SoundAssetRef::builtinAsset(InstrumentFamily::piano, 0, 0),
                 std::nullopt};
}

Json soundJson() { return pianoSound().toJson(); }

TEST(Sound, RoundTripsAndWritesCategoryOnlyWhenSet) {
    Sound s = pianoSound();
    Json j = s.toJson();
    EXPECT_FALSE(j.contains("categoryID"));
    // Nine fields less the unset category leave eight keys.
    EXPECT_EQ(j.size(), 8u);
    EXPECT_EQ(Sound::fromJson(j), s);

    s.categoryID = "user-1";
    s.origin = SoundOrigin::user;
    s.asset = SoundAssetRef::userFile("My/Kick.wav");
    EXPECT_EQ(Sound::fromJson(json::parse(json::write(s.toJson()))), s);
    // The payload of the case sits under "_0", and the writer escapes the slash as \/. Parsing
    // turns it back, so the stored path is unchanged.
    EXPECT_EQ(json::write(s.asset.toJson()), R"({"userFile":{"_0":"My\/Kick.wav"}})");

    Json nullCategory = soundJson();
    // Null reads as no category, the only key of a sound for which null is accepted.
    nullCategory["categoryID"] = nullptr;
    EXPECT_EQ(Sound::fromJson(nullCategory).categoryID, std::nullopt);
}

TEST(Sound, EveryKeyButCategoryIsRequired) {
    for (const char* key : {"id", "origin", "name", "summary", "tags", "isDrum", "gmFallback", "asset"}) {
        Json j = soundJson();
        j.erase(key);
        EXPECT_THROW(Sound::fromJson(j), JsonError) << key;
        // The key was just erased, so this puts it back as null. For a required key, null is
        // refused just like absence.
        j[key] = nullptr;
        EXPECT_THROW(Sound::fromJson(j), JsonError) << key;
    }
}

TEST(Sound, RejectsValuesOutOfTheirDomain) {
    struct Case {
        const char* key;
        Json value;
        bool reads;
    };
    // gmFallback takes whole numbers from 0 to 255: 255 reads, while 256 fails instead of wrapping
    // to 0. Types are not converted either, so 1 is no boolean and "1" no number, and origin texts
    // must match in case.
    const Case cases[] = {
        {"gmFallback", 255, true},         {"gmFallback", 256, false},   {"gmFallback", -1, false},
        {"gmFallback", 1.5, false},        {"gmFallback", "1", false},   {"origin", "user", true},
        {"origin", "User", false},         {"origin", "factory", false}, {"isDrum", 1, false},
        {"tags", Json::array({1}), false}, {"tags", "keyboard", false},  {"name", 3, false},
        {"categoryID", 5, false},
    };
    for (const Case& c : cases) {
        Json j = soundJson();
        j[c.key] = c.value;
        if (c.reads) EXPECT_NO_THROW(Sound::fromJson(j)) << c.key << " " << c.value;
        else EXPECT_THROW(Sound::fromJson(j), JsonError) << c.key << " " << c.value;
    }
}

TEST(Sound, EqualityComparesEveryFieldAndTagOrder) {
    Sound a = pianoSound();
    a.tags = {"x", "y"};
    Sound b = a;
    EXPECT_EQ(a, b);
    b.tags = {"y", "x"};
    EXPECT_NE(a, b);
    b = a;
    b.id = "gm-1";
    EXPECT_NE(a, b);
    b = a;
    // An empty category identifier is a value of its own and differs from no category.
    b.categoryID = "";
    EXPECT_NE(a, b);
    b = a;
    b.gmFallback = 1;
    EXPECT_NE(a, b);
    b = a;
    // Only the second argument changes, which is enough to make the assets, and so the sounds,
    // unequal.
    b.asset = SoundAssetRef::builtinAsset(InstrumentFamily::piano, 1, 0);
    EXPECT_NE(a, b);
}

TEST(SoundAssetRef, ReadsExactlyOneCase) {
    struct Case {
        const char* text;
        std::optional<SoundAssetRef> value;  // nothing: fails
    };
    // Accepted references reach the limits of their fields: bank goes up to 65535 and program up
    // to 255, and one more fails. An unknown key beside a recognised one is ignored, but a
    // recognised key with null, a bare text or missing fields is refused.
    const Case cases[] = {
        {R"({"builtinAsset": {"family": "synth_pad", "bank": 0, "program": 88}})",
         SoundAssetRef::builtinAsset(InstrumentFamily::synthPad, 0, 88)},
        {R"({"builtinAsset": {"family": "drum", "bank": 128, "program": 25}, "extra": 1})",
         SoundAssetRef::builtinAsset(InstrumentFamily::drum, 128, 25)},
        {R"({"builtinAsset": {"family": "egt_clean", "bank": 65535, "program": 255}})",
         SoundAssetRef::builtinAsset(InstrumentFamily::egtClean, 65535, 255)},
        {R"({"userFile": {"_0": "a/b.sfz"}})", SoundAssetRef::userFile("a/b.sfz")},
        {R"({"builtinAsset": {"family": "Drum", "bank": 0, "program": 0}})", std::nullopt},
        {R"({"builtinAsset": {"family": "drum", "bank": 65536, "program": 0}})", std::nullopt},
        {R"({"builtinAsset": {"family": "drum", "bank": 0, "program": 256}})", std::nullopt},
        {R"({"builtinAsset": {"family": "drum", "bank": 0}})", std::nullopt},
        {R"({"builtinAsset": null})", std::nullopt},
        {R"({"userFile": {}})", std::nullopt},
        {R"({"userFile": {"_0": 1}})", std::nullopt},
        {R"({"userFile": "a.wav"})", std::nullopt},
        {R"("userFile")", std::nullopt},
    };
    for (const Case& c : cases) {
        if (c.value) {
            SoundAssetRef ref = SoundAssetRef::fromJson(json::parse(c.text));
            EXPECT_EQ(ref, *c.value) << c.text;
            // Writing and reading again must agree, which also shows that an ignored extra key
            // leaves no trace in the value.
            EXPECT_EQ(SoundAssetRef::fromJson(ref.toJson()), ref) << c.text;
        } else {
            EXPECT_THROW(SoundAssetRef::fromJson(json::parse(c.text)), JsonError) << c.text;
        }
    }
    // No recognised key and two recognised keys are the same error. {"other": 1} counts as none
    // because unknown keys are not cases.
    for (const char* text :
         {R"({})", R"({"other": 1})",
          R"({"builtinAsset": {"family": "drum", "bank": 0, "program": 0}, "userFile": {"_0": "x"}})"}) {
        try {
            SoundAssetRef::fromJson(json::parse(text));
            ADD_FAILURE() << text;
        } catch (const JsonError& e) {
            // The wording is compared exactly, so changing the message in the reader breaks this
            // test.
            EXPECT_EQ(e.message(), "Invalid number of keys found, expected one.") << text;
        }
    }
}

TEST(SoundAssetRef, HashesByCaseAndPayload) {
    // Five references go in and three remain: the two equal bass references and the two equal
    // files each collapse into one, while bank 128 stays apart from bank 0.
    std::unordered_set<SoundAssetRef> set{SoundAssetRef::builtinAsset(InstrumentFamily::bass, 0, 33),
                                          SoundAssetRef::builtinAsset(InstrumentFamily::bass, 0, 33),
                                          SoundAssetRef::builtinAsset(InstrumentFamily::bass, 128, 33),
                                          SoundAssetRef::userFile("a"), SoundAssetRef::userFile("a")};
    EXPECT_EQ(set.size(), 3u);
}

TEST(SoundCategory, AllFourKeysRequired) {
    SoundCategory c{"user-1", "Drums", "folder", 3};
    EXPECT_EQ(SoundCategory::fromJson(c.toJson()), c);
    for (const char* key : {"id", "name", "symbol", "order"}) {
        Json j = c.toJson();
        j.erase(key);
        EXPECT_THROW(SoundCategory::fromJson(j), JsonError) << key;
    }
    Json fractional = c.toJson();
    // The order must be a whole number; 1.5 is refused, not rounded.
    fractional["order"] = 1.5;
    EXPECT_THROW(SoundCategory::fromJson(fractional), JsonError);
    EXPECT_NE(c, (SoundCategory{"user-1", "Other", "folder", 3}));
}

TEST(SoundUsage, PlainAndISODateForms) {
    SoundUsage u = SoundUsage::fromJson(json::parse(R"({"lastUsedAt": 0, "count": 3})"));
    EXPECT_EQ(u.count, 3);
    // Dates in the plain form are seconds counted from the start of 2001 in UTC, not from 1970.
    EXPECT_EQ(u.lastUsedAt.iso8601(), "2001-01-01T00:00:00Z");
    EXPECT_EQ(SoundUsage::fromJson(u.toJson()), u);

    // 86400.5 is one day and half a second after that start. The plain form keeps the half second.
    SoundUsage later{Date(86400.5), 7};
    EXPECT_EQ(SoundUsage::fromJson(later.toJson()), later);
    Json iso = later.toJson(SoundUsage::DateForm::iso8601);
    EXPECT_EQ(iso["lastUsedAt"], "2001-01-02T00:00:00Z");
    // The ISO text holds whole seconds, so 86400.5 comes back as 86400. The reader has to be told
    // the form, the same one used for writing.
    EXPECT_EQ(SoundUsage::fromJson(iso, {}, SoundUsage::DateForm::iso8601).lastUsedAt, Date(86400));

    EXPECT_THROW(SoundUsage::fromJson(json::parse(R"({"lastUsedAt": 0})")), JsonError);
    EXPECT_THROW(SoundUsage::fromJson(json::parse(R"({"count": 1})")), JsonError);
    // A text that is no ISO date fails the read instead of giving a default date.
    EXPECT_THROW(SoundUsage::fromJson(json::parse(R"({"lastUsedAt": "yesterday", "count": 1})"), {},
                                      SoundUsage::DateForm::iso8601),
                 JsonError);
}

}  // namespace
}  // namespace qarn
