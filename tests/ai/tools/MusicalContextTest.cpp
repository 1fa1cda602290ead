/*
 * Checks the two JSON descriptions of an arrangement: a compact one with short keys, and a full
 * one that also takes volumes and pans by track identifier. Helpers parse the returned text, so
 * output that is not valid JSON fails the test at once. Further cases feed every label and
 * reference back through ArrangementQuery to prove that it leads to its own track. The rest cover
 * empty projects, unsorted changes, values that are not numbers and names that are not valid
 * UTF-8.
 */
#include "ai/tools/MusicalContextBuilder.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <set>

#include "ai/tools/ContextFixture.h"
#include "edit/ArrangementQuery.h"
#include "support/LogCapture.h"

namespace qarn {
namespace {

using testing::ContextFixture;
// Written out instead of looked up, so a wrong lookup cannot change the expected value along with
// the result.
const std::string bassName = "Electric Bass (finger)";
const std::string pianoName = "Acoustic Grand Piano";
const std::string padName = "String Ensemble 1";

Json lightweight(const Arrangement& a) { return json::parse(MusicalContextBuilder::buildLightweight(a)); }
// A track missing from these maps gets volume 1.0 and pan 64, so the empty defaults stand for an
// untouched mixer.
Json full(const Arrangement& a, const MusicalContextBuilder::TrackValues& volumes = {},
          const MusicalContextBuilder::TrackValues& pans = {}) {
    return json::parse(MusicalContextBuilder::build(a, volumes, pans));
}

TEST(MusicalContext, CompactContextOfTheFixture) {
    ContextFixture f;
    // A section's note keeps the first sentence of each plan node, joined by "；": "bass only"
    // follows a full stop and is dropped. The chords end at bar 6, since the last starts at bar 4
    // and lasts 2. Bass feeds the bus twice, by its output and by a send, and each route has its
    // own entry. Only the piano layer needs a "ref", because its name is also its track's sound
    // name.
    Json expected = json::parse(R"({
        "k": "D", "m": "minor", "t": 96.5, "ts": "4/4",
        "tracks": [
            {"n": "1", "inst": ")" +
                                bassName + R"(", "on": true, "fx": 1},
            {"n": "2", "inst": ")" +
                                pianoName + R"(", "on": true, "fx": 0,
             "layers": [{"name": "Pad layer", "inst": ")" +
                                padName + R"("},
                        {"name": ")" +
                                pianoName + R"(", "inst": ")" + pianoName + R"(", "ref": ")" + f.pianoLayerID +
                                R"("}]},
            {"n": "3", "audio": true, "name": "Vox", "clips": 0, "on": false}],
        "bus": [{"name": "Verb", "m": false, "s": false, "fx": 0,
                 "feeds": [")" + bassName +
                                "\u2192out\", \"" + bassName + R"(→send-6.0dB", "Vox→send-∞dB"]}],
        "sec": [{"n": "Intro", "bar": 0, "len": 4, "note": "Sparse start。；pad swells"},
                {"n": "Verse", "bar": 4, "len": 8, "note": "groove"}],
        "ch": {"cnt": 3, "bars": 6},
        "brief": {"vibe": "dark", "intent": {"rhythm": "steady", "melody": "", "harmony": "", "layering": ""},
                  "narrative": "", "boundary": "", "mix": ""}
    })");
    EXPECT_EQ(lightweight(f.song), expected);
    // Position texts are strings, counts numbers.
    Json compact = lightweight(f.song);
    EXPECT_TRUE(compact["tracks"][0]["n"].is_string());
    // The comparison above accepts 1.0 for 1, so the integer type needs a check of its own.
    EXPECT_TRUE(compact["tracks"][0]["fx"].is_number_integer());
}

TEST(MusicalContext, EmptyProjectsLeaveOutEmptyKeys) {
    testing::SoundLibraryHome home;
    Arrangement empty;
    // With no slots left, the builder falls back to C major and 120, and the time signature is
    // left out.
    empty.tempos.clear();
    empty.keys.clear();
    empty.timeSignatures.clear();
    EXPECT_EQ(lightweight(empty), json::parse(R"({"k":"C","m":"major","t":120,"tracks":[]})"));
    Json context = full(empty);
    // Unlike the compact form, the full one keeps "chords" as an empty array.
    EXPECT_EQ(context, json::parse(R"({"key":"C","mode":"major","totalBars":0,"tempo":120,"chords":[],"tracks":[]})"));

    // An empty brief is left out; an aggregate whose layers are all missing has an empty list.
    empty.creativeBrief = CreativeBrief();
    Track aggregate("gm-0");
    aggregate.isAggregate = true;
    // This identifier belongs to no track in the list. The layer is skipped, but the "layers" key
    // stays and marks the track as an aggregate.
    aggregate.layerIDs = {UUID::random()};
    empty.tracks = TrackList(std::vector<Track>{aggregate});
    Json compact = lightweight(empty);
    EXPECT_FALSE(compact.contains("brief"));
    EXPECT_EQ(compact["tracks"][0]["layers"], Json::array());
}

TEST(MusicalContext, FullContextLabelsEveryTrackAndSortsChanges) {
    ContextFixture f;
    MusicalContextBuilder::TrackValues volumes{{f.bassID, 0.5f}}, pans{{f.padLayerID, 10.0f}};
    Json context = full(f.song, volumes, pans);
    // A list of changes prints whole numbers: the tempo that the compact context gives as 96.5
    // appears here as 96.
    EXPECT_EQ(context["tempo"], "120@bar0,96@bar16");
    EXPECT_EQ(context["key"], "D");
    EXPECT_EQ(context["timeSignature"], "4/4");
    // The length does not come from the sections, which reach bar 12, nor from the chords, which
    // reach bar 6.
    EXPECT_EQ(context["totalBars"], 4.0);
    EXPECT_EQ(context["sectionCount"], 2);
    EXPECT_EQ(context["sections"][1],
              json::parse(R"({"index":1,"startBar":4,"bars":8,"name":"Verse","note":"groove"})"));
    EXPECT_EQ(context["chords"], json::parse(R"([{"bar":0,"len":1,"chord":"Am/E"},{"bar":1,"len":1,"chord":"G7/B"},
                                                 {"bar":4,"len":2,"chord":"C"}])"));
    // Two top-level tracks and two layers; the audio track is not listed in the full context.
    ASSERT_EQ(context["tracks"].size(), 4u);
    std::vector<std::string> labels, names;
    for (const Json& t : context["tracks"]) {
        labels.push_back(t["label"]);
        names.push_back(t["name"]);
    }
    // What tools take: a number; a layer, which has none, its name when that reaches it alone (the
    // piano layer's is the sound name of its track too), else its identifier.
    EXPECT_EQ(labels, (std::vector<std::string>{"1", "2", "Pad layer", f.pianoLayerID}));
    EXPECT_EQ(names, (std::vector<std::string>{bassName, "Keys", "Pad layer", pianoName}));
    EXPECT_FALSE(context["tracks"][1].contains("layerOf"));
    EXPECT_EQ(context["tracks"][2].value("layerOf", 0), 2);
    EXPECT_EQ(context["tracks"][3].value("layerOf", 0), 2);
    EXPECT_EQ(context["tracks"][0]["prog"], 33);
    EXPECT_EQ(context["tracks"][0]["vol"], 0.5);
    EXPECT_EQ(context["tracks"][0]["pan"], 64.0);
    EXPECT_EQ(context["tracks"][2]["vol"], 1.0);
    EXPECT_EQ(context["tracks"][2]["pan"], 10.0);
    // "bars" is where the last note ends, and "density" counts the notes of each bar, here one in
    // bar 0 and one in bar 1.
    EXPECT_EQ(context["tracks"][0]["notes"],
              json::parse(R"({"hasMIDI":true,"count":2,"minNote":40,"maxNote":43,"bars":1.25,"density":[1,1]})"));
    EXPECT_EQ(context["tracks"][1]["notes"], json::parse(R"({"hasMIDI":false})"));
}

// The label the full context prints for a track, and the "ref" the compact one gives a layer whose
// name does not reach it, are what a command's "track" takes: each reaches its own track and no
// other, through either reading of a reference, however the layers' names clash.
TEST(MusicalContext, EveryLabelReachesItsTrackThroughTheCommandsReading) {
    testing::SoundLibraryHome home;
    Arrangement a;
    std::vector<Track> tracks;
    // Adds a track and links it both ways: the layer names its parent, and the stored parent lists
    // the layer. The parent is found by identifier because the caller holds a copy, and changing
    // that copy would not reach the list. The return value is a copy as well, so it stays valid
    // when the vector grows.
    auto add = [&](const std::string& sound, std::optional<std::string> name, const Track* parent) {
        Track track(sound);
        track.customName = std::move(name);
        if (parent) {
            track.aggregateID = parent->id;
            for (Track& t : tracks)
                if (t.id == parent->id) t.layerIDs.push_back(track.id);
        }
        tracks.push_back(track);
        return tracks.back();
    };
    add("gm-48", "Strings", nullptr);
    Track keys = add("gm-0", "Keys", nullptr);
    // Marks the stored track, not the copy in "keys". This has to happen before the next add,
    // while it is still the last element.
    tracks.back().isAggregate = true;
    add("gm-48", "Strings", &keys);  // the name of a top-level track
    const std::string pad = add("gm-89", "Pad", &keys).id.string();
    add("gm-14", "Bell", &keys);
    Track stack = add("gm-1", "Stack", nullptr);
    tracks.back().isAggregate = true;
    add("gm-14", "Bell", &stack);  // the name of another layer
    add("gm-2", "2", &stack);      // a name that reads as a track number
    add("gm-3", "", &stack);
    const std::string unnamed = add("gm-88", std::nullopt, &stack).id.string();
    a.tracks = TrackList(tracks);

    const Json context = full(a);
    ASSERT_EQ(context["tracks"].size(), a.tracks.size());
    std::set<std::string> labels;
    // Entries are paired with tracks by position, which relies on the full context keeping the
    // order of the arrangement.
    for (size_t i = 0; i < a.tracks.size(); ++i) {
        const std::string label = context["tracks"][i]["label"];
        const std::string id = a.tracks[i].id.string();
        SCOPED_TRACE(label);
        EXPECT_EQ(ArrangementQuery::resolveTrackID(label, a.tracks), id);
        // The second reading also considers audio tracks; both must agree on the same track.
        EXPECT_EQ(ArrangementQuery::resolveTrackID(label, a.tracks, a.audioTracks), id);
        labels.insert(label);
        if (id == pad) {
            EXPECT_EQ(label, "Pad");
        }
        if (id == unnamed) {
            EXPECT_EQ(label, context["tracks"][i]["name"]);
        }
    }
    // A set drops duplicates, so equal sizes mean that every label is different.
    EXPECT_EQ(labels.size(), a.tracks.size()) << "no two tracks share a label";

    size_t layers = 0;
    const Json compact = lightweight(a);
    for (const Json& entry : compact["tracks"])
        for (const Json& layer : entry.value("layers", Json::array())) {
            // Uses the reference as a reader of the compact context would: "ref" if present,
            // otherwise the name.
            const std::string reference = layer.value("ref", layer["name"].get<std::string>());
            const auto id = ArrangementQuery::resolveTrackID(reference, a.tracks);
            ASSERT_TRUE(id) << reference;
            const Track* track = nullptr;
            for (const Track& t : a.tracks)
                if (t.id.string() == *id) track = &t;
            ASSERT_TRUE(track);
            EXPECT_TRUE(track->aggregateID) << reference << " reaches a layer";
            // Only "Pad" and the unnamed layer, which goes by its sound's name, can be reached by
            // name alone. The other five clash, read as a number or are empty, so they carry a
            // "ref".
            EXPECT_EQ(layer.contains("ref"), reference != "Pad" && *id != unnamed) << reference;
            ++layers;
        }
    // Three layers under "Keys" and four under "Stack". The count also fails if the loops above
    // find nothing to check.
    EXPECT_EQ(layers, 7u);
}

TEST(MusicalContext, TempoAndKeyShapes) {
    testing::SoundLibraryHome home;
    Arrangement a;
    a.tempos = {TempoSlot(0, 96.5)};
    // A single tempo is written as a number with its fraction, not as text with a bar.
    EXPECT_EQ(full(a)["tempo"], 96.5);
    EXPECT_EQ(lightweight(a)["t"], 96.5);
    // The slots are stored out of order on purpose. The full context sorts them by tick, and 7680
    // ticks at 1920 a bar give bar 4. The compact one names a single key, E, which is the first
    // slot stored and not the earliest.
    a.keys = {KeySlot(7680, "E"), KeySlot(0, "C")};
    a.timeSignatures = {TimeSignatureSlot(7680, 3, 4), TimeSignatureSlot(0, 4, 4)};
    EXPECT_EQ(full(a)["key"], "C@bar0,E@bar4");
    EXPECT_EQ(full(a)["timeSignature"], "4/4@bar0,3/4@bar4");
    EXPECT_EQ(lightweight(a)["k"], "E");
    EXPECT_EQ(lightweight(a)["ts"], "4/4@bar0,3/4@bar4");
}

TEST(MusicalContext, NoteSummaryEdges) {
    testing::SoundLibraryHome home;
    Arrangement a;
    Track t("gm-0");
    // A block alone does not count as MIDI content; it needs notes.
    t.blocks.push_back(Block(0, 1920));
    EXPECT_EQ(MusicalContextBuilder::buildNoteSummary(t, a), json::parse(R"({"hasMIDI":false})"));
    // The note ends at tick 960 of a 1920-tick bar, which gives 0.5. The block's full bar does not
    // count towards the length.
    t.blocks[0].notes = std::vector<MIDINote>{MIDINote(60, 100, 0, 960)};
    EXPECT_EQ(MusicalContextBuilder::buildNoteSummary(t, a),
              json::parse(R"({"hasMIDI":true,"count":1,"minNote":60,"maxNote":60,"bars":0.5,"density":[1]})"));
}

TEST(MusicalContext, SectionNotesAreCutAtFortyCharacters) {
    testing::SoundLibraryHome home;
    Arrangement a;
    // Forty characters of three bytes each, 120 bytes in all, so a cut that counted bytes would
    // shorten this text too.
    const std::string forty = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十";
    a.sections = {SectionMarker(UUID::random(), 0, 1920, "A", SectionPlanNode(UUID::random(), forty), 0),
                  SectionMarker(UUID::random(), 1920, 1920, "B", SectionPlanNode(UUID::random(), forty + "x"), 0)};
    Json compact = lightweight(a);
    EXPECT_EQ(compact["sec"][0]["note"], forty);
    // The forty-first character is replaced by an ellipsis, so the result is one character longer
    // than the limit.
    EXPECT_EQ(compact["sec"][1]["note"], forty + "\u2026");
}

TEST(MusicalContext, SendAmountsAndRoutes) {
    testing::SoundLibraryHome home;
    Arrangement a;
    MixBus bus;
    bus.name = "B";
    const std::string id = bus.id.string();
    a.buses = {bus};
    struct Case {
        float amount;
        const char* feed;  // nullptr: not listed
    };
    // At -60 the amount is shown as -∞, just above it as a number, and at -120 the send is not
    // listed. A positive amount gets no plus sign.
    for (Case c : {Case{-60, "Pad→send-∞dB"}, Case{-59.9f, "Pad→send-59.9dB"}, Case{3.5f, "Pad→send3.5dB"},
                   Case{-120, nullptr}}) {
        Track t("gm-0");
        t.customName = "Pad";
        // The second send goes to the same bus at 0 dB and must not show up: the first one
        // decides, even when it is too quiet to be listed.
        t.sends = {BusSend(id, c.amount), BusSend(id, 0)};
        a.tracks = TrackList(std::vector<Track>{t});
        Json feeds = lightweight(a)["bus"][0]["feeds"];
        SCOPED_TRACE(c.amount);
        if (c.feed) EXPECT_EQ(feeds, Json::array({c.feed}));
        else EXPECT_EQ(feeds, Json::array());
    }
}

TEST(MusicalContext, ValuesThatAreNotNumbersNeverBreakTheText) {
    ContextFixture f;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The full context drops the first two tempos and keeps 90, still written with its bar: tick
    // 3840 is bar 2. The compact one falls back to 120 and does not move on to the valid slot.
    f.song.tempos = {TempoSlot(0, nan), TempoSlot(1920, 1e300), TempoSlot(3840, 90)};
    f.song.sections[0].startTick = inf;
    f.song.chords[0].startTick = nan;
    Json context = full(f.song);
    EXPECT_EQ(context["tempo"], "90@bar2");
    // JSON cannot express infinity or NaN, so such a position becomes null and the rest of the
    // text stays readable.
    EXPECT_TRUE(context["sections"][0]["startBar"].is_null());
    Json compact = lightweight(f.song);
    EXPECT_EQ(compact["t"], 120.0);
    EXPECT_TRUE(compact["sec"][0]["bar"].is_null());
    EXPECT_EQ(json::parse(*MusicalContextBuilder::query("tempo", f.song, {}, {})),
              json::parse(R"({"tempo":"90@bar2"})"));
}

TEST(MusicalContext, TextThatCannotBeWrittenGivesAnEmptyObject) {
    ContextFixture f;
    // The byte C3 opens a two-byte character, but 28 cannot continue it, so the JSON library
    // refuses to write this text.
    f.song.tracks[0].customName = std::string("bad \xC3\x28");
    f.song.audioTracks[0].name = "bad \xC3\x28";
    testing::LogCapture log;
    EXPECT_EQ(MusicalContextBuilder::buildLightweight(f.song), "{}");
    // Has to be checked before the full build below, which does log an error; the compact one
    // gives "{}" silently.
    EXPECT_TRUE(log.messages(LogLevel::error).empty());
    EXPECT_EQ(MusicalContextBuilder::build(f.song, {}, {}), "{}");
    EXPECT_EQ(log.messages(LogLevel::error),
              std::vector<std::string>{"[MusicalContext] JSON 序列化失败，请检查 context 中是否有非法类型（如 nil）"});
}

}  // namespace
}  // namespace qarn
