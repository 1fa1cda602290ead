/*
 * Checks how DemoProjectTool::applyLayerMix puts the mix plan of a demo source onto a song: effect
 * chains by layer name, declared buses, and routes from tracks to buses. The call changes the song
 * in place and returns its findings. Plan entries address tracks by their index in song.tracks, so
 * the order built in layeredSong() matters to the expectations. The last test covers slot(), which
 * turns one effect declaration into an EffectSlot or refuses it.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DemoSourceFixture.h"
#include "demos/DemoProjectTool.h"

namespace qarn {
namespace {

using Severity = DemoPackIssue::Severity;

// Track 0 "Keys", an aggregate of the layers "Lead" and "Pad" (tracks 2 and 3, each carrying an
// old effect); track 1 "Plain", a track with one effect and no layers.
Arrangement layeredSong() {
    Arrangement song("Mix");
    Track keys = testing::demoNoteTrack("Keys", "gm-0");
    keys.isAggregate = true;
    keys.effects = {EffectSlot(EffectType::gain)};
    Track plain = testing::demoNoteTrack("Plain", "gm-1");
    plain.effects = {EffectSlot(EffectType::gain)};
    Track lead("gm-2");
    lead.customName = "Lead";
    Track pad("gm-3");
    pad.customName = "Pad";
    // Pointers make the loop edit lead and pad themselves, and it has to run before song.tracks
    // takes its copies of the four tracks.
    for (Track* layer : {&lead, &pad}) {
        layer->aggregateID = keys.id;
        layer->effects = {EffectSlot(EffectType::gain)};
        keys.layerIDs.push_back(layer->id);
    }
    song.tracks = {keys, plain, lead, pad};
    return song;
}

std::vector<std::optional<EffectType>> chainTypes(const Track& track) {
    std::vector<std::optional<EffectType>> out;
    for (const auto& slot : track.effects) out.push_back(slot.builtinType());
    return out;
}

// The snapshot's arrangement stays empty because applyLayerMix is given the song separately; only
// the three plan parts vary. The name "m" is what the expected messages begin with.
DemoProjectTool::SourceProject sourceWith(std::map<int64_t, DemoProjectTool::LayerFx> layerFx,
                                          std::map<int64_t, std::string> buses = {}, std::vector<Json> declared = {}) {
    return DemoProjectTool::SourceProject{"m",
                                          ProjectDocument::Snapshot(1, Arrangement()),
                                          {},
                                          std::move(layerFx),
                                          std::move(buses),
                                          std::move(declared)};
}

TEST(DemoLayerMix, LayerChainsComeFromTheirNameOrTheDefault) {
    using T = std::vector<std::optional<EffectType>>;
    const std::vector<Json> chainA = {testing::declarationOf("Reverb")};
    const std::vector<Json> chainB = {testing::declarationOf("Delay"), testing::declarationOf("Chorus")};
    struct Case {
        const char* what;
        DemoProjectTool::LayerFx map;
        T lead, pad;
        std::vector<std::string> findings;
    };
    // A layer's own name wins over "*" and the two chains are not joined: in the first case Pad
    // gets delay and chorus without the reverb. A layer that matches neither ends with an empty
    // chain, so its old gain effect goes.
    const Case cases[] = {
        {"default and own chain",
         {{"*", chainA}, {"Pad", chainB}},
         {EffectType::reverb},
         {EffectType::delay, EffectType::chorus},
         {}},
        {"only Pad", {{"Pad", chainB}}, {}, {EffectType::delay, EffectType::chorus}, {}},
        {"an unknown layer",
         {{"Bass", chainA}},
         {},
         {},
         {"m：轨「Keys」layerFx 点名层「Bass」不存在（实层=[\"Lead\", \"Pad\"]）"}},
    };
    for (const Case& c : cases) {
        Arrangement song = layeredSong();
        const auto issues = DemoProjectTool::applyLayerMix(song, sourceWith({{0, c.map}}));
        std::vector<std::string> found;
        for (const auto& issue : issues) {
            EXPECT_EQ(issue.severity, Severity::error);
            found.push_back(issue.message);
        }
        EXPECT_EQ(found, c.findings) << c.what;
        EXPECT_EQ(chainTypes(song.tracks[2]), c.lead) << c.what;
        EXPECT_EQ(chainTypes(song.tracks[3]), c.pad) << c.what;
        EXPECT_EQ(chainTypes(song.tracks[0]), T{EffectType::gain}) << c.what;  // the parent is not touched
    }
}

TEST(DemoLayerMix, UnnamedLayersPlainTracksAndTracksPastTheEnd) {
    Arrangement song = layeredSong();
    song.tracks[3].customName.reset();
    const std::vector<Json> chain = {testing::declarationOf("Reverb")};
    const auto issues = DemoProjectTool::applyLayerMix(
        song, sourceWith({{0, {{"", chain}}}, {1, {{"Lead", chain}}}, {9, {{"*", chain}}}}));
    // Only the aggregate's entry gives a finding: the plain track's "Lead" and index 9, past the
    // four tracks, pass silently.
    ASSERT_EQ(issues.size(), 1u);
    // An unnamed layer is listed as "?", and the names are sorted: "?" precedes "Lead" although
    // that layer comes after Lead in the song.
    EXPECT_EQ(issues[0].message, "m：轨「Keys」layerFx 点名层「」不存在（实层=[\"?\", \"Lead\"]）");
    EXPECT_TRUE(song.tracks[2].effects.empty());
    // The chain lookup uses the empty name for an unnamed layer, so the entry "" still reaches it.
    EXPECT_EQ(chainTypes(song.tracks[3]), (std::vector<std::optional<EffectType>>{EffectType::reverb}));
    EXPECT_TRUE(song.tracks[1].effects.empty());  // a plain track's chain is "*" alone
    EXPECT_EQ(song.tracks.size(), 4u);
}

TEST(DemoLayerMix, BusesAreDeclaredWithTheirReasonsAndRoutesReachTheLayers) {
    // Five declarations make three buses: the object without a name and the one whose name is a
    // number are skipped. A missing or empty reason gives a warning, a single space does not, so
    // just the two "dup" entries are reported.
    const std::vector<Json> declared = {
        Json{{"name", "keys"},
             {"reason", " "},
             {"effects", Json::array({testing::reverbDeclaration(0.5), Json{{"kind", "x"}}})}},
        Json{{"name", "dup"}},
        Json{{"name", "dup"}, {"reason", ""}},
        Json::object(),
        Json{{"name", 3}, {"reason", "number"}},
    };
    Arrangement song = layeredSong();
    // std::map keeps the first of the equal keys 1, and index 5 is past the end, which leaves the
    // routes of tracks 0 and 1.
    const auto issues = DemoProjectTool::applyLayerMix(
        song, sourceWith({}, {{0, "dup"}, {1, "keys"}, {1, "keys"}, {5, "keys"}}, declared));
    // The route of a plain track changes nothing; an undeclared bus is reported even for one.
    Arrangement again = layeredSong();
    const auto undeclared = DemoProjectTool::applyLayerMix(again, sourceWith({}, {{1, "nowhere"}}));

    const std::vector<DemoPackIssue> expected = {
        {Severity::warning, "m：总线「dup」缺编组理由（BUSES 声明 reason——谱注明义务）"},
        {Severity::warning, "m：总线「dup」缺编组理由（BUSES 声明 reason——谱注明义务）"},
    };
    EXPECT_EQ(issues, expected);
    ASSERT_EQ(song.buses.size(), 3u);
    EXPECT_EQ(song.buses[0].name, "keys");
    // The declaration whose kind is "x" is dropped without a finding.
    ASSERT_EQ(song.buses[0].effects.size(), 1u);
    EXPECT_FLOAT_EQ(song.buses[0].effects[0].mix, 0.5f);
    EXPECT_FALSE(song.buses[0].ownerTrackID);
    EXPECT_EQ(song.buses[0].volumeDb, 0.0f);
    // Routes go to the later of the two buses named "dup", on the layers only.
    EXPECT_EQ(song.tracks[2].outputBusID, song.buses[2].id.string());
    EXPECT_EQ(song.tracks[3].outputBusID, song.buses[2].id.string());
    EXPECT_FALSE(song.tracks[0].outputBusID);
    EXPECT_FALSE(song.tracks[1].outputBusID);
    EXPECT_EQ(undeclared,
              (std::vector<DemoPackIssue>{{Severity::error, "m：轨「Plain」路由总线「nowhere」未在 BUSES 声明"}}));
}

TEST(DemoLayerMix, SlotDeclarations) {
    const auto plain = DemoProjectTool::slot(testing::declarationOf("Reverb"));
    ASSERT_TRUE(plain);
    const EffectSlot reverb(EffectType::reverb);
    EXPECT_EQ(plain->params, reverb.params);
    EXPECT_FLOAT_EQ(plain->mix, 0.3f);
    EXPECT_TRUE(plain->isEnabled);

    Json declared = testing::declarationOf("Delay");
    declared["params"] = {{"time", 0.25}};
    declared["mix"] = 0.75;
    declared["id"] = "aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee";
    declared["isEnabled"] = false;
    const auto delay = DemoProjectTool::slot(declared);
    ASSERT_TRUE(delay);
    EXPECT_EQ(delay->params, (EffectParamMap{{"time", 0.25f}}));
    EXPECT_FLOAT_EQ(delay->mix, 0.75f);
    EXPECT_EQ(delay->id.string(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
    // The declared false has no effect: the slot comes out enabled.
    EXPECT_TRUE(delay->isEnabled);

    // One value that is not a number sends the whole map back to the effect's defaults, and text
    // that is not a UUID gives the slot another identifier; neither refuses the declaration.
    declared["params"] = {{"time", "fast"}};
    declared["id"] = "not an id";
    const auto defaults = DemoProjectTool::slot(declared);
    ASSERT_TRUE(defaults);
    EXPECT_EQ(defaults->params, EffectSlot(EffectType::delay).params);
    EXPECT_NE(defaults->id.string(), "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");

    // Refusal is for the kind: an unknown effect name, an external effect, no kind, or no object
    // at all.
    for (const Json& refused : {testing::declarationOf("Reverb2"), Json{{"kind", {{"external", {{"_0", "Reverb"}}}}}},
                                Json{{"mix", 1}}, Json::array()})
        EXPECT_FALSE(DemoProjectTool::slot(refused)) << refused.dump();
}

}  // namespace
}  // namespace qarn
