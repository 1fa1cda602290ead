/*
 * Sends query strings to the context builder and checks the answers about one fixture song. A
 * query is a group name, optionally followed by parameters after colons, and it ends in one of
 * three ways: an answer, a JSON object with an error text, or no value when the form is not known.
 * Answers in JSON are mostly parsed before comparing, so spacing and key order do not matter,
 * while the note list is searched as plain text. The fixture is built anew for each test, which
 * lets a test change the song or the sound library freely.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "ai/tools/ContextFixture.h"
#include "ai/tools/MusicalContextBuilder.h"

namespace qarn {
namespace {

using testing::ContextFixture;

// Passes no volumes and no pans. An empty optional means the query was not recognised, which
// differs from an answer that reports an error.
std::optional<std::string> ask(const std::string& q, const Arrangement& a) {
    return MusicalContextBuilder::query(q, a, {}, {});
}

class InformationQueries : public ::testing::Test {
protected:
    ContextFixture f;
};

TEST_F(InformationQueries, AnswersOfTheFixture) {
    const std::string bass = "Electric Bass (finger)", piano = "Acoustic Grand Piano", pad = "String Ensemble 1";
    // The piano layer's name is its track's sound name too: it gives what reaches it.
    const std::string layers = R"([{"name":"Pad layer","inst":")" + pad + R"("},{"name":")" + piano + R"(","inst":")" +
                               piano + R"(","ref":")" + f.pianoLayerID + R"("}])";
    struct Case {
        const char* query;
        std::string expected;
    };
    // Track numbers count top-level tracks first and audio tracks after them, so "3" is Vox and
    // the piano's layers have no number. "+2" reads as 2, but a leading space makes the number
    // invalid. A controller filter out of range, such as 999, is ignored, while 64 is valid and
    // finds nothing. "detail" must be lower case, unlike "Master" and "Bass". A bar has 1920
    // ticks, so controller 11 at ticks 1920 and 4000 spans bars "1-2". "chordChanges:1" keeps the
    // chords within the first section, bars 0 to 4.
    const Case cases[] = {
        {"key", R"({"key":"D","mode":"minor"})"},
        {"key:x:y", R"({"key":"D","mode":"minor"})"},
        {"tempo", R"({"tempo":"120@bar0,96@bar16"})"},
        {"tempo:abc", R"({"tempo":"120@bar0,96@bar16"})"},
        {"timeSignature", R"({"timeSignature":"4/4"})"},
        {"notes:", R"({"error":"轨道不存在："})"},
        {"notes:99", R"({"error":"轨道不存在：99"})"},
        {"cc: nobody ", R"({"error":"轨道不存在： nobody "})"},
        {"trackList:3", R"({"track":{"index":"3","audio":true,"name":"Vox","on":false,"clips":0}})"},
        {"trackList:+2",
         R"({"track":{"index":"2","inst":")" + piano + R"(","on":true,"bars":0,"fx":null,"layers":)" + layers + "}}"},
        {"trackList:0", R"({"error":"未知 trackList 参数（可用 N / master / all）"})"},
        {"trackList:4", R"({"error":"未知 trackList 参数（可用 N / master / all）"})"},
        {"trackList: 2", R"({"error":"未知 trackList 参数（可用 N / master / all）"})"},
        {"trackList:bass", R"({"error":"未知 trackList 参数（可用 N / master / all）"})"},
        {"trackList:Master", R"({"master":{"volumeDb":0,"muted":false,"effects":null}})"},
        {"trackList:主输出", R"({"master":{"volumeDb":0,"muted":false,"effects":null}})"},
        {"trackGroup:Bass", R"({"trackGroup":"bass","tracks":[{"n":"1","inst":")" + bass + R"(","on":true}]})"},
        {"trackGroup:", R"({"trackGroup":"","tracks":[]})"},
        {"cc:1", R"({"ccSummary":[{"controller":1,"name":"调制轮","count":1,"bars":"0-0"},
                                   {"controller":11,"name":"表情","count":2,"bars":"1-2"}]})"},
        {"cc:1:64", R"({"ccSummary":[]})"},
        {"cc:1:64:detail", R"({"cc":[]})"},
        {"cc:1::detail", R"({"cc":[{"tick":0,"controller":1,"value":10},{"tick":1920,"controller":11,"value":90},
                                   {"tick":4000,"controller":11,"value":70}]})"},
        {"cc:1:11:DETAIL", R"({"ccSummary":[{"controller":11,"name":"表情","count":2,"bars":"1-2"}]})"},
        {"cc:1:999", R"({"ccSummary":[{"controller":1,"name":"调制轮","count":1,"bars":"0-0"},
                                      {"controller":11,"name":"表情","count":2,"bars":"1-2"}]})"},
        {"chordChanges",
         R"({"chordChanges":[{"bar":0,"chord":"Am/E"},{"bar":1,"chord":"G7/B"},{"bar":4,"chord":"C"}]})"},
        {"chordChanges:1", R"({"chordChanges":[{"bar":0,"chord":"Am/E"},{"bar":1,"chord":"G7/B"}]})"},
        {"chordChanges:2", R"({"chordChanges":[{"bar":4,"chord":"C"}]})"},
        {"sectionTracks:2", R"({"section":{"name":"Verse","start":4,"bars":8,"note":"groove","plan":{"text":"groove"}},
                               "tracksInSection":[]})"},
        {"sectionTracks:1", R"({"section":{"name":"Intro","start":0,"bars":4,"note":"Sparse start。；pad swells",
                               "plan":{"text":"Sparse start。bass only","children":[{"text":"pad swells"}]}},
                               "tracksInSection":[")" +
                                bass + R"("]})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        std::optional<std::string> answer = ask(c.query, f.song);
        // Stops this test before an empty optional is dereferenced.
        ASSERT_TRUE(answer);
        EXPECT_EQ(json::parse(*answer), json::parse(c.expected)) << *answer;
    }
}

TEST_F(InformationQueries, OneTrackListsItsEffects) {
    const EffectSlot& reverb = f.song.tracks[0].effects[0];
    Json track = json::parse(*ask("trackList:1", f.song))["track"];
    EXPECT_EQ(track["index"], "1");
    EXPECT_EQ(track["bars"], 4.0);
    ASSERT_EQ(track["fx"].size(), 1u);
    const Json& fx = track["fx"][0];
    // The JSON library treats 0 and 0.0 as equal, so only a type check shows that an integer was
    // written.
    EXPECT_TRUE(fx["index"].is_number_integer());
    EXPECT_EQ(fx["type"], "Reverb");
    EXPECT_EQ(fx["name"], reverb.displayName());
    EXPECT_EQ(fx["on"], true);
    // The comparison is exact, so the value must be written as 0.3 without the digits a float
    // would add when widened.
    EXPECT_EQ(fx["mix"], 0.3);
    EXPECT_EQ(fx["params"].size(), reverb.params.size());

    // A hosted or retired effect on the master is "retired".
    f.song.masterEffects = {EffectSlot(EffectSlot::RetiredCustom{}, {}, 1), EffectSlot(EffectType::gain)};
    Json master = json::parse(*ask("trackList:master", f.song))["master"];
    EXPECT_EQ(master["effects"][0]["type"], "retired");
    EXPECT_EQ(master["effects"][1]["type"], "Gain");
    // Indexes count from 0, and the retired effect keeps its place, so the gain effect after it
    // has index 1.
    EXPECT_EQ(master["effects"][1]["index"], 1);
}

TEST_F(InformationQueries, KeysThatGiveNoAnswer) {
    // Group names are case-sensitive. "notes", "cc" and "trackGroup" need their colon: bare they
    // give no value, whereas "notes:" gives an error and "trackGroup:" an empty list.
    for (const char* q : {"", "Tempo", "TRACKLIST", "snapshots", "effectPresets", "notes", "cc", "trackGroup"}) {
        SCOPED_TRACE(q);
        EXPECT_FALSE(ask(q, f.song));
    }
}

TEST_F(InformationQueries, ParameterFormsThatListEverything) {
    for (const char* group : {"trackList", "soundList", "sectionTracks", "chordChanges"}) {
        SCOPED_TRACE(group);
        std::string bare(group);
        EXPECT_EQ(ask(bare, f.song), ask(bare + ":", f.song));
    }
    EXPECT_EQ(ask("trackList:ALL", f.song), ask("trackList", f.song));
    Json list = json::parse(*ask("trackList:all", f.song))["trackList"];
    ASSERT_EQ(list.size(), 3u);
    // In the list "fx" is a count; the query for one track gives an array of effects under the
    // same key.
    EXPECT_EQ(list[0]["fx"], 1);
    EXPECT_EQ(list[1]["fx"], 0);
    EXPECT_EQ(list[2]["n"], "3");
    EXPECT_FALSE(list[0].contains("layers"));
    // The song has two sections, so 0 and 3 lie just outside. A section number that cannot be used
    // falls back to the whole list, where trackList would report an error.
    for (const char* q : {"sectionTracks:0", "sectionTracks:3", "sectionTracks:x", "sectionTracks: 1"}) {
        SCOPED_TRACE(q);
        Json all = json::parse(*ask(q, f.song));
        ASSERT_EQ(all["sectionTracks"].size(), 2u);
        EXPECT_EQ(all["sectionTracks"][0]["n"], "1");
        // The plan is given only when a single section is asked for.
        EXPECT_FALSE(all["sectionTracks"][0].contains("plan"));
    }
    EXPECT_EQ(ask("full:anything", f.song), MusicalContextBuilder::build(f.song, {}, {}));
}

TEST_F(InformationQueries, NotesListTheTrackAndItsRange) {
    std::string all = *ask("notes:1", f.song);
    // Searching backwards from position 0 can match only there, so this tests that the text starts
    // with the track's heading.
    EXPECT_EQ(all.rfind("轨道1 ", 0), 0u) << all;
    EXPECT_NE(all.find("- 0.00 E2 d960 v100"), std::string::npos) << all;
    // A range that cannot be read is ignored, and the whole track is listed.
    EXPECT_EQ(ask("notes:1:x", f.song), all);
    EXPECT_EQ(ask("notes:1:4-8", f.song), ask("notes:1:4-8:x", f.song));
    // Either end of a range may be left open. E2 starts at bar 0 and G2 within bar 1, so "1-"
    // keeps only G2 and "-1" only E2: the end bar itself is not included.
    std::string later = *ask("notes:1:1-", f.song);
    EXPECT_EQ(later.find("E2"), std::string::npos) << later;
    EXPECT_NE(later.find("G2"), std::string::npos) << later;
    std::string early = *ask("notes:1:-1", f.song);
    EXPECT_NE(early.find("E2"), std::string::npos) << early;
    EXPECT_EQ(early.find("G2"), std::string::npos) << early;
    // A name reaches the same track.
    EXPECT_EQ(ask("notes:electric bass (finger)", f.song), all);
}

TEST_F(InformationQueries, SoundListCountsTheWholeLibrary) {
    Json all = json::parse(*ask("soundList", f.song));
    ASSERT_EQ(all["sounds"].size(), 40u);
    // The list stops at 40 lines, but the count covers the whole library, even when a filter
    // matches nothing.
    EXPECT_GT(all["count"].get<int>(), 40);
    EXPECT_EQ(all["sounds"][0], "「Acoustic Grand Piano」");
    EXPECT_EQ(ask("soundList:PIANO", f.song), ask("soundList:piano", f.song));
    // A filter of spaces is not the same as no filter: it is used as a search text and matches
    // nothing.
    Json none = json::parse(*ask("soundList:   ", f.song));
    EXPECT_EQ(none["sounds"], Json::array());
    EXPECT_EQ(none["count"], all["count"]);

    Sound mine = testing::SoundLibraryHome::userSound("user-pad", "Pad");
    f.home.library().upsert(mine);
    // A new identifier makes the next upsert add a second sound instead of replacing the first.
    mine.id = "user-glass";
    mine.name = "Glass";
    mine.summary = "明亮";
    f.home.library().upsert(mine);
    Json lines = json::parse(*ask("soundList", f.song))["sounds"];
    // The user's sounds come before the built-in ones. A summary follows a dash, and a sound
    // without one ends after its mark.
    EXPECT_EQ(lines[0], "「Pad」(用户)");
    EXPECT_EQ(lines[1], "「Glass」(用户) \u2014明亮");
}

}  // namespace
}  // namespace qarn
