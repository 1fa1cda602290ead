/*
 * Fixes the exact text, order and location of the change lines built from a list of AI edit
 * records. Edits go through buildItems, which names tracks, buses and the master, merges note
 * edits of one track and returns items; build gives the same lines as one text, joined by line
 * feeds. Names come from the maps passed for the whole list, unless an edit has its own Naming,
 * keyed by its index in the list. The expected strings are what the user reads, so a change of
 * wording has to be made here as well.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "ai/tools/AIChangeSummary.h"

namespace qarn {
namespace ai_change_summary_test {

namespace S = AIChangeSummary;

// Duration and pitch are the same for each note because the summaries checked here depend only on
// how many notes there are and where they start.
Json notesAt(std::vector<double> ticks) {
    Json notes = Json::array();
    for (double tick : ticks) notes.push_back({{"tick", tick}, {"dur", 240}, {"pitch", 60}});
    return notes;
}

std::vector<std::string> lines(const std::vector<AIChangeItem>& items) {
    std::vector<std::string> result;
    for (const AIChangeItem& item : items) result.push_back(item.line);
    return result;
}

TEST(AIChangeItemTest, StoredFormAndLevels) {
    const AIChangeItem bare("setTempo", "~ 速度 → 97 BPM");
    // Fields that were not given are left out of the stored form instead of being written as null.
    EXPECT_EQ(bare.toJSON(), (Json{{"action", "setTempo"}, {"line", "~ 速度 → 97 BPM"}}));
    const AIChangeItem full("addNotes", "+ x", "loc", "2", 0, 2);
    const auto back = AIChangeItem::fromJSON(full.toJSON());
    ASSERT_TRUE(back);
    // Equality takes in the identifier, which is not stored, so a round trip has to be checked
    // field by field.
    EXPECT_NE(*back, full) << "a read item has a new identifier";
    EXPECT_EQ(back->line, full.line);
    EXPECT_EQ(back->barTo, 2);
    // Both action and line must be present, and line must be a string: the number 3 is refused,
    // not converted.
    EXPECT_FALSE(AIChangeItem::fromJSON(Json{{"action", "a"}}));
    EXPECT_FALSE(AIChangeItem::fromJSON(Json{{"action", "a"}, {"line", 3}}));
    // The level follows from the action name alone; the lines here are empty.
    EXPECT_TRUE(AIChangeItem("renderVocal", "").isTrackLevel());
    EXPECT_TRUE(AIChangeItem("removeFromSection", "").isTrackLevel());
    EXPECT_FALSE(AIChangeItem("removeFromSection", "").isNoteLevel());
    EXPECT_TRUE(AIChangeItem("writeNotes", "").isNoteLevel());
    EXPECT_FALSE(AIChangeItem("addNotes", "").isTrackLevel());
}

TEST(AIChangeSummaryTest, NotesOfOneTrackMergeIntoOneLineWithBarsOrTicks) {
    const S::TrackNames names{{"2", "Bass(轨2)"}};
    // The track is given as the number 2 while the names are keyed by the text "2". The later edit
    // holds the earlier ticks, so the range has to be the minimum and maximum over both edits, not
    // the first and last tick met.
    const std::vector<Json> edits{{{"action", "addNotes"}, {"track", 2}, {"notes", notesAt({1920, 2880, 3840})}},
                                  {{"action", "addNotes"}, {"track", 2}, {"notes", notesAt({0, 240, 360, 480})}}};
    // The counts add up, 3 + 4 = 7 notes. With 4/4 from the start, tick 3840 falls in bar index 2,
    // so the item stores bars 0 to 2 and the text, counting from one, shows 1~3.
    const auto withBars = S::buildItems(edits, names, {}, {TimeSignatureSlot(0, 4, 4)}, {});
    ASSERT_EQ(withBars.size(), 1u);
    EXPECT_EQ(withBars[0].line, "+ 轨道「Bass(轨2)」+7 音符");
    EXPECT_EQ(withBars[0].location, "轨道「Bass(轨2)」· 第 1~3 小节");
    EXPECT_EQ(withBars[0].barFrom, 0);
    EXPECT_EQ(withBars[0].barTo, 2);
    EXPECT_EQ(withBars[0].trackRef, "2");

    // Without a time signature no bar can be worked out, so the location falls back to the raw
    // tick range and the bar fields stay empty.
    const auto withTicks = S::buildItems(edits, names, {}, {}, {});
    ASSERT_EQ(withTicks.size(), 1u);
    EXPECT_EQ(withTicks[0].location, "轨道「Bass(轨2)」· tick 0~3840");
    EXPECT_FALSE(withTicks[0].barFrom);
    EXPECT_EQ(S::build(edits, names, {}, {}), "+ 轨道「Bass(轨2)」+7 音符");
    EXPECT_EQ(S::build({}, names, {}, {}), "");
}

TEST(AIChangeSummaryTest, AssemblyOrderTagsAndRanges) {
    // The list is deliberately out of order. The result puts added tracks first, then removed
    // ones, then the content lines of each track, and global settings last, so the tempo edit
    // moves from first place to the end. The addNotes record without notes still counts as one,
    // which gives 1 + 1 + 1 = 3.
    const std::vector<Json> edits{
        {{"action", "setTempo"}, {"tempo", 100}},
        {{"action", "addCustomTrack"}, {"name", "Drums"}, {"drum", true}},
        {{"action", "clearNotes"}, {"track", "1"}},
        {{"action", "addNotes"}, {"track", "1"}, {"notes", notesAt({0})}},
        {{"action", "addNotes"}, {"track", "1"}},
        {{"action", "addNotes"}, {"track", "1"}, {"notes", notesAt({960})}},
        {{"action", "deleteNotes"}, {"track", "3"}, {"ids", {"a", "b", "c", "d", "e"}}},
        {{"action", "deleteNotes"}, {"track", "3"}},
        {{"action", "removeTrack"}, {"track", 3}},
        {{"action", "removeFromSection"}, {"track", "1"}},
    };
    const S::TrackNames names{{"1", "Piano(轨1)"}};
    // Tags are keyed by the edit's index. The three merged addNotes edits carry Verse, Chorus and
    // Verse, and the joined line shows each tag once, in the order first met.
    const S::EditTags tags{{3, "Verse"}, {4, "Chorus"}, {5, "Verse"}};
    EXPECT_EQ(lines(S::buildItems(edits, names, {}, {}, tags)),
              (std::vector<std::string>{"+ 新增轨道「Drums」（鼓）", "- 删除轨道「轨3」",
                                        "- 轨道「Piano(轨1)」清空音符", "+ 轨道「Piano(轨1)」+3 音符（Verse+Chorus）",
                                        "- 轨道「轨3」-5 音符", "- 轨道「轨3」按区间删除音符",
                                        "- 轨道「Piano(轨1)」删除段内内容", "~ 速度 → 100 BPM"}));
}

TEST(AIChangeSummaryTest, GlobalLines) {
    // One edit with the line and location it must give; an empty location means the item has none.
    struct Case {
        Json edit;
        std::string line;
        std::optional<std::string> location;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Covers the limits of each value. A volume of -60 is shown as minus infinity, while -59.94 is
    // still a number, rounded to -59.9. Program 0 has an instrument name and 128 only its number.
    // Tempo is clamped to 40 and 300, so 12.5 reads 40 and 1e300 reads 300, but a tempo that is
    // not a number gives a line without a value. Bars are stored from zero, so atBar 4 is shown as
    // 5. An unknown action is shown by its own name.
    const Case cases[] = {
        {{{"action", "setVolume"}, {"track", "1"}, {"volume", -60}},
         "~ 轨道「轨1」音量 → -∞ dB",
         "轨道「轨1」· 第 1 轨"},
        {{{"action", "setVolume"}, {"track", "1"}, {"volume", -59.94}},
         "~ 轨道「轨1」音量 → -59.9 dB",
         "轨道「轨1」· 第 1 轨"},
        {{{"action", "setVolume"}, {"track", "1"}, {"volume", 0}},
         "~ 轨道「轨1」音量 → 0.0 dB",
         "轨道「轨1」· 第 1 轨"},
        {{{"action", "setInstrument"}, {"track", "1"}, {"program", 0}},
         "~ 轨道「轨1」音色 → Acoustic Grand Piano",
         "轨道「轨1」· 第 1 轨"},
        {{{"action", "setInstrument"}, {"track", "1"}, {"program", 128}},
         "~ 轨道「轨1」音色 → 音色 #128",
         "轨道「轨1」· 第 1 轨"},
        {{{"action", "setMode"}, {"mode", "minor"}}, "~ 调式 → 小调", "全局"},
        {{{"action", "setMode"}, {"mode", "major"}}, "~ 调式 → major", "全局"},
        {{{"action", "setTempo"}, {"tempo", nan}}, "~ 修改速度", "全局"},
        {{{"action", "setTempo"}, {"tempo", 1e300}}, "~ 速度 → 300 BPM", "全局"},
        {{{"action", "setTempo"}, {"tempo", 101.7}}, "~ 速度 → 101.7 BPM", "全局"},
        {{{"action", "setTempo"}, {"tempo", 150}}, "~ 速度 → 150 BPM", "全局"},
        {{{"action", "setTempo"}, {"tempo", 12.5}}, "~ 速度 → 40 BPM", "全局"},
        {{{"action", "addTempoChange"}, {"atBar", 4}, {"tempo", 99.5}}, "~ 第5小节速度变更 → 99.5 BPM", "第 5 小节"},
        {{{"action", "updateTempoChange"}, {"atBar", 4}, {"tempo", 120.1}}, "~ 第5小节速度 → 120.1 BPM", "第 5 小节"},
        {{{"action", "addTimeSignatureChange"}, {"atBar", 7}, {"beatsPerBar", 3}}, "~ 添加拍号变更点", std::nullopt},
        {{{"action", "addTimeSignatureChange"}, {"atBar", 7}, {"beatsPerBar", 3}, {"beatUnit", 4}},
         "~ 第8小节拍号变更 → 3/4",
         "第 8 小节"},
        {{{"action", "addSection"}}, "~ 新增结构「新段」", "全局"},
        {{{"action", "setEffectParam"}, {"track", "master"}, {"key", "mix"}, {"value", 0.5}},
         "~ 主总线参数 mix → 0.50",
         "主总线"},
        {{{"action", "foo"}, {"track", "2"}}, "~ foo", std::nullopt},
    };
    for (const Case& c : cases) {
        // Each edit runs alone and without names, so track "1" can only be labelled by its number.
        const auto items = S::buildItems({c.edit}, {}, {}, {}, {});
        ASSERT_EQ(items.size(), 1u) << c.edit.dump();
        EXPECT_EQ(items[0].line, c.line) << c.edit.dump();
        EXPECT_EQ(items[0].location, c.location) << c.edit.dump();
    }
    // The bars are out of order on purpose: 3, 1, 2 must give the range 1 to 3, shown as 2~4.
    const Json chords = Json::array({Json{{"bar", 3}}, Json{{"bar", 1}}, Json{{"bar", 2}}});
    const auto setChords = S::globalItem("setChords", Json{{"chords", chords}}, {}, {});
    EXPECT_EQ(setChords.location, "第 2~4 小节");
    EXPECT_EQ(setChords.barFrom, 1);
    EXPECT_EQ(setChords.barTo, 3);
}

TEST(AIChangeSummaryTest, TrackTexts) {
    // A whole number held as a double must read "2" and not "2.0", or it would miss the name
    // stored under "2".
    const Json two = 2.0;
    const Json word = "x";
    EXPECT_EQ(S::trackRefValue(&two), "2");
    EXPECT_EQ(S::trackRefValue(nullptr), std::nullopt);
    EXPECT_EQ(S::trackLabel(nullptr, {}), "未知轨道");
    EXPECT_EQ(S::chainTarget(&word, {}, {}), "轨道「x」");
    const Json master = "Master";
    EXPECT_EQ(S::chainTarget(&master, {}, {}), "主总线");
    // A track that is really called Master wins over the master bus; the same word means the bus
    // only when no track has that name.
    EXPECT_EQ(S::chainTarget(&master, {{"1", "Master"}}, {}), "轨道「Master」");
    const Json bus = "FX";
    EXPECT_EQ(S::chainTarget(&bus, {}, {"FX"}), "FX 轨「FX」");
}

// Every line names the kind of thing its command touched: a bus or the master where a mix command
// went there, a track referred to by name by that name (never as "轨" and the name), and a
// rename what it renamed and the name it gave.
TEST(AIChangeSummaryTest, LinesNameTheKindOfThingTheyTouched) {
    // The same label is stored under the track's number and under its identifier, so either kind
    // of reference finds it.
    const S::TrackNames names{{"1", "Piano(轨1)"}, {"P-ID", "Piano(轨1)"}};
    const std::vector<std::string> buses{"Verb"};
    struct Case {
        Json edit;
        std::string line;
        std::optional<std::string> location;
    };
    // Names are cleaned before they are shown. In the rename case the leading space goes, the
    // escape character becomes a space and the trailing direction override and line feed vanish,
    // leaving "Ke [2Jys". A name made only of control characters ends up empty, and the line then
    // leaves the name out. With bars given, the rename speaks of the block at those bars instead
    // of the track.
    const Case cases[] = {
        {{{"action", "setVolume"}, {"track", "Verb"}, {"volume", -6}},
         "~ FX 轨「Verb」音量 → -6.0 dB",
         "FX 轨「Verb」"},
        {{{"action", "setVolume"}, {"track", "master"}, {"volume", -6}}, "~ 主总线音量 → -6.0 dB", "主总线"},
        {{{"action", "setPan"}, {"track", "Verb"}}, "~ FX 轨「Verb」调整声像", "FX 轨「Verb」"},
        {{{"action", "muteTrack"}, {"track", "Verb"}, {"muted", true}}, "~ FX 轨「Verb」静音", "FX 轨「Verb」"},
        {{{"action", "soloTrack"}, {"track", "主输出"}, {"solo", false}}, "~ 主总线取消独奏", "主总线"},
        {{{"action", "addEffect"}, {"track", "Verb"}, {"type", "Reverb"}},
         "+ FX 轨「Verb」添加效果器 Reverb",
         "FX 轨「Verb」"},
        {{{"action", "setVolume"}, {"track", "1"}, {"volume", 0}},
         "~ 轨道「Piano(轨1)」音量 → 0.0 dB",
         "轨道「Piano(轨1)」· 第 1 轨"},
        // A reference nothing names any more: a number stays a track number, a name stays a name.
        {{{"action", "setVolume"}, {"track", "3"}, {"volume", 0}},
         "~ 轨道「轨3」音量 → 0.0 dB",
         "轨道「轨3」· 第 3 轨"},
        {{{"action", "setVolume"}, {"track", "鼓组"}, {"volume", 0}}, "~ 轨道「鼓组」音量 → 0.0 dB", "轨道「鼓组」"},
        {{{"action", "removeTrack"}, {"track", "Lead"}}, "- 删除轨道「Lead」", "轨道「Lead」"},
        {{{"action", "rename"}, {"track", "1"}, {"name", "Keys"}},
         "~ 轨道「Piano(轨1)」改名 →「Keys」",
         "轨道「Piano(轨1)」· 第 1 轨"},
        {{{"action", "rename"}, {"track", "1"}, {"name", " Ke\u001b[2Jys\u202E\n"}},
         "~ 轨道「Piano(轨1)」改名 →「Ke [2Jys」",
         "轨道「Piano(轨1)」· 第 1 轨"},
        {{{"action", "rename"}, {"track", "1"}, {"bars", "4-8"}, {"name", "Verse"}},
         "~ 轨道「Piano(轨1)」小节 4-8 的块改名 →「Verse」",
         "轨道「Piano(轨1)」· 第 1 轨"},
        {{{"action", "rename"}, {"track", "1"}}, "~ 轨道「Piano(轨1)」改名", "轨道「Piano(轨1)」· 第 1 轨"},
        // Track names as they are stored.
        {{{"action", "addCustomTrack"}, {"name", "Le\u0007ad\u202E"}}, "+ 新增轨道「Le ad」", std::nullopt},
        {{{"action", "addVocalSynthTrack"}, {"name", "\u0007\u001b"}}, "+ 新增虚拟歌手轨", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto items = S::buildItems({c.edit}, names, buses, {}, {});
        ASSERT_EQ(items.size(), 1u) << c.edit.dump();
        EXPECT_EQ(items[0].line, c.line) << c.edit.dump();
        EXPECT_EQ(items[0].location, c.location) << c.edit.dump();
    }

    // A track referred to by name is named as the track it resolved to when the command ran.
    const Json byName = {{"action", "setVolume"}, {"track", "piano"}, {"volume", -3}};
    // "piano" is no key of the names, so the label can only be found through the identifier passed
    // last.
    const S::Naming naming = S::namingFor(byName, names, buses, "P-ID");
    EXPECT_EQ(naming.trackID, "P-ID");
    // The lists passed to build are empty here, so the label must come from the naming stored for
    // edit 0. Without a resolved identifier, the next check gets the reference back as it was
    // written.
    EXPECT_EQ(S::build({byName}, {}, {}, {}, {{0, naming}}), "~ 轨道「Piano(轨1)」音量 → -3.0 dB");
    EXPECT_EQ(S::build({byName}, {}, {}, {}, {{0, S::namingFor(byName, names, buses, std::nullopt)}}),
              "~ 轨道「piano」音量 → -3.0 dB");
}

// An edit's own naming keeps what its reference read when it ran, and names the edit in place of the
// names given for the whole list.
TEST(AIChangeSummaryTest, AnEditsOwnNamingNamesItInPlaceOfTheListsNames) {
    // The names as they stood when the edits ran, including a track called Master that must not be
    // taken for the bus.
    const S::TrackNames then{{"1", "Keys(轨1)"}, {"2", "Bass(轨2)"}, {"K-ID", "Keys(轨1)"}, {"Master", "Master"}};
    const std::vector<std::string> busesThen{"FX", "Verb"};
    struct Case {
        Json edit;
        S::Naming naming;
    };
    // A naming keeps just the entry its own reference reads: track 2 keeps the pair under "2", a
    // bus keeps its bus name, and an edit without a track keeps nothing.
    const std::vector<Case> cases = {
        {{{"action", "removeTrack"}, {"track", "1"}},
         {{{"1", "Keys(轨1)"}}, {}, std::nullopt, std::nullopt, std::nullopt}},
        {{{"action", "setVolume"}, {"track", 2}}, {{{"2", "Bass(轨2)"}}, {}, std::nullopt, std::nullopt, std::nullopt}},
        {{{"action", "addEffect"}, {"track", "Verb"}}, {{}, {"Verb"}, std::nullopt, std::nullopt, std::nullopt}},
        {{{"action", "addEffect"}, {"track", "Master"}},
         {{{"Master", "Master"}}, {}, std::nullopt, std::nullopt, std::nullopt}},
        {{{"action", "setTempo"}}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(S::namingFor(c.edit, then, busesThen), c.naming) << c.edit;

    const std::vector<Json> edits{{{"action", "removeTrack"}, {"track", "1"}},
                                  {{"action", "addEffect"}, {"track", "Verb"}, {"type", "Reverb"}},
                                  {{"action", "setVolume"}, {"track", "1"}, {"volume", -6}}};
    S::EditNamings namings;
    // Only the first two edits get a naming of their own; the third has to fall back to the names
    // given for the list.
    for (int64_t i = 0; i < 2; ++i) namings[i] = S::namingFor(edits[static_cast<size_t>(i)], then, busesThen);
    // After Keys was removed, Bass moved up to number 1. The same reference "1" therefore means
    // Keys in the first edit and Bass in the third, and both must read correctly in one summary.
    const S::TrackNames now{{"1", "Bass(轨1)"}};
    EXPECT_EQ(S::build(edits, now, {}, {}, namings),
              "- 删除轨道「Keys(轨1)」\n+ FX 轨「Verb」添加效果器 Reverb\n~ 轨道「Bass(轨1)」音量 → -6.0 dB");
}

// A streamed call is named by the track its stream wrote to, under the reference that names that
// track now; when that track was deleted before the call ran, its line says nothing was written.
TEST(AIChangeSummaryTest, AStreamedCallIsNamedByTheTrackItWroteTo) {
    const S::TrackNames now{{"2", "Lead(轨2)"}, {"3", "Drums(轨3)"}, {"L-ID", "Lead(轨2)"}, {"D-ID", "Drums(轨3)"}};
    const std::vector<Json> edits{{{"action", "addNotes"}, {"track", "3"}, {"notes", notesAt({0, 240})}},
                                  {{"action", "writeCC"}, {"track", "3"}, {"controller", 11}},
                                  {{"action", "addNotes"}, {"track", "3"}, {"notes", notesAt({0, 240, 480})}}};
    // The calls say track 3, but the stream wrote to the track with this identifier. The naming is
    // looked up from that track, and its reference is set to the number the track has now, which
    // becomes the item's trackRef.
    S::Naming wrote = S::namingFor({{"track", "2"}}, now, {}, "L-ID");
    wrote.reference = "2";
    // There is no current name for a deleted track, so the naming carries the name it had.
    S::Naming gone;
    gone.trackID = "X-ID";
    gone.deletedTrack = "Bass";
    const auto items = S::buildItems(edits, now, {}, {}, {}, {{0, wrote}, {1, wrote}, {2, gone}});
    // The first and last edits give the same action and the same track text, yet stay apart
    // because their namings point to different tracks.
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].line, "+ 轨道「Lead(轨2)」+2 音符");
    EXPECT_EQ(items[0].trackRef, "2");
    // A position of 0 means the line starts with this text; what follows it is left open.
    EXPECT_EQ(items[1].line.find("~ 轨道「Lead(轨2)」写 CC11"), 0u) << items[1].line;
    EXPECT_EQ(items[1].location, "轨道「Lead(轨2)」· 第 2 轨");
    EXPECT_NE(items[2].line.find("Bass"), std::string::npos) << items[2].line;
    // The call held three notes, but none of them landed, so the count must not appear.
    EXPECT_EQ(items[2].line.find("+3"), std::string::npos) << items[2].line;
    EXPECT_EQ(items[2].line.find("chat.change"), std::string::npos) << "a text, not its key";
}

}  // namespace ai_change_summary_test
}  // namespace qarn
