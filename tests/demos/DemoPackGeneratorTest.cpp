/*
 * Runs the path from a demo source tree to installed packs: loading the manifest and projects,
 * materialising presets, applying the mix plan, renumbering, packing, and writing the output
 * folder. The tests lay out their files in temporary directories, and the generating calls return
 * a GenerateResult of manifest, packs and issues. Problems confined to one demo become issues,
 * whereas an unreadable tree or an identifier that is not a plain name throws. Several tests pass
 * generate their own materialise callback, which also lets them alter a song after it was loaded;
 * generateFactory works with the factory presets.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

#include "DemoProgramRun.h"
#include "DemoSourceFixture.h"
#include "demos/DemoProjectTool.h"
#include "platform/Error.h"
#include "platform/Json.h"
#include "storage/ProjectPackage.h"
#include "support/FileText.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

std::string describeIssues(const std::vector<DemoPackIssue>& issues) {
    std::string out;
    for (const auto& issue : issues)
        out += (issue.severity == DemoPackIssue::Severity::error ? "error: " : "warning: ") + issue.message + "\n";
    return out;
}

// Two demos: "alpha" with one track bound to a two-layer factory preset, a per-layer effect, a
// default chain and a bus route; "beta", the welcome demo, with one plain track in 3/4.
void writeTwoDemoTree(const fs::path& root) {
    DemoManifest manifest;
    // alpha is listed first but has order 1 against beta's 0, so the generated manifest must turn
    // them round.
    manifest.projects = {DemoManifestEntry("alpha", "demo.alpha.name", "demo.alpha.summary", "pop", "2", 1, false),
                         DemoManifestEntry("beta", "demo.beta.name", "demo.beta.summary", "jazz", "1", 0, true)};
    manifest.projects[1].key = "D";
    manifest.projects[1].name = InlineLocalizedText{"贝塔", "Beta"};
    testing::writeDemoManifest(root, manifest);

    Arrangement alpha("Alpha");
    // 119.5 here and 120.5 in beta come out as 120 and 121, so halves round up; rounding to the
    // even number would give 120 for both.
    alpha.tempos = {TempoSlot(0, 119.5)};
    alpha.tracks = {testing::demoNoteTrack("键盘", "gm-0")};
    // One of the two layers the preset brings has this name and gets the reverb; the other falls
    // to the "*" chain.
    const Json layerFx = {{"明亮钢琴", Json::array({testing::reverbDeclaration(0.4)})},
                          {"*", Json::array({testing::declarationOf("Delay")})}};
    // preset, layerFx and bus are extra keys in the raw object of track 0, and demoBuses is one in
    // the arrangement object; the tool reads them from the project text, not from Arrangement.
    testing::writeDemoProject(root, "alpha", alpha,
                              {{0, Json{{"preset", "factory:bright-piano"}, {"layerFx", layerFx}, {"bus", "keys"}}}},
                              Json{{"demoBuses", Json::array({Json{{"name", "keys"}, {"reason", "键盘组"}}})}});

    Arrangement beta("Beta");
    beta.tempos = {TempoSlot(0, 120.5)};
    beta.timeSignatures = {TimeSignatureSlot(0, 3, 4)};
    beta.keys = {};
    beta.tracks = {testing::demoNoteTrack("Lead", "gm-73")};
    testing::writeDemoProject(root, "beta", beta);
}

TEST(DemoPackGenerator, TwoRunsGiveIdenticalPacksThatInstallAndOpen) {
    testing::TempDir dir;
    writeTwoDemoTree(dir / "src");
    const auto first = DemoProjectTool::generateFactory(dir / "src");
    EXPECT_TRUE(first.issues.empty()) << describeIssues(first.issues);
    // Compares the results of two runs, pack bytes included, so random identifiers or clock times
    // in a pack would show.
    EXPECT_EQ(DemoProjectTool::generateFactory(dir / "src"), first);
    ASSERT_EQ(first.packs.size(), 2u);
    ASSERT_EQ(first.manifest.projects.size(), 2u);

    // Display order; the generated facts filled in, everything else as in the source.
    const DemoManifestEntry& beta = first.manifest.projects[0];
    const DemoManifestEntry& alpha = first.manifest.projects[1];
    EXPECT_EQ(beta.id, "beta");
    EXPECT_EQ(beta.bpm, 121);
    EXPECT_EQ(beta.timeSignature, "3/4");
    EXPECT_FALSE(beta.key);  // no key change replaces the source's "D"
    EXPECT_EQ(beta.name, (InlineLocalizedText{"贝塔", "Beta"}));
    EXPECT_EQ(alpha.bpm, 120);
    EXPECT_FALSE(alpha.timeSignature);
    // No key is set for alpha anywhere in the tree, so C major comes from what a newly made
    // Arrangement holds.
    EXPECT_EQ(alpha.key, "C");
    EXPECT_EQ(alpha.mode, "major");
    EXPECT_EQ(alpha.version, "2");
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(first.packs[i].entry, first.manifest.projects[i]);
        // Digest and size are taken over the finished archive, so they live in the manifest entry
        // and not in the pack itself.
        EXPECT_EQ(first.packs[i].entry.sha256, DemoProjectTool::sha256Hex(first.packs[i].data));
        EXPECT_EQ(first.packs[i].entry.sizeBytes, int64_t(first.packs[i].data.size()));
    }

    const fs::path out = dir / "out";
    DemoProjectTool::write(first, out);
    EXPECT_EQ(DemoManifest::decode(testing::readText(out / "manifest.json")), first.manifest);
    const fs::path alphaPack = out / "alpha.qarnzip";
    EXPECT_EQ(testing::readText(alphaPack), first.packs[1].data);

    // Outside programs check the pack, so an error shared by the tool's own writer and reader
    // cannot hide. sha256sum prints 64 hex digits before the file name. The three programs must
    // exist under /usr/bin.
    const auto sum = testing::runProgram({"/usr/bin/sha256sum", alphaPack.string()});
    EXPECT_EQ(sum.status, 0);
    EXPECT_EQ(sum.output.substr(0, 64), *alpha.sha256);
    EXPECT_EQ(testing::runProgram({"/usr/bin/unzip", "-t", alphaPack.string()}).status, 0);
    const auto listing = testing::runProgram(
        {"/usr/bin/python3", "-c",
         "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1])\nprint([(i.filename, i.compress_type) for i in "
         "z.infolist()])",
         alphaPack.string()});
    // Type 0 is a stored, uncompressed entry, and arrangement.json is the only one.
    EXPECT_EQ(listing.output, "[('arrangement.json', 0)]\n");

    const auto installed = ProjectPackage::install(alphaPack, dir / "installed");
    const auto snapshot = ProjectDocument::load(installed.projectRoot);
    const Arrangement& song = snapshot.arrangement;
    ASSERT_EQ(song.tracks.size(), 3u);
    EXPECT_TRUE(song.tracks[0].isAggregate);
    EXPECT_EQ(song.tracks[0].id, DemoProjectTool::numberedID(1));
    // The renumbering sets the time to the start of 1970, and seconds here count from the start of
    // 2001: 31 years with 8 leap days are 11323 days, and 11323 times 86400 is 978307200.
    EXPECT_EQ(song.modifiedAt.timeIntervalSinceReferenceDate(), -978307200.0);
    ASSERT_EQ(song.buses.size(), 1u);
    EXPECT_EQ(song.buses[0].name, "keys");
    for (size_t i = 1; i < 3; ++i) {
        const Track& layer = song.tracks[i];
        EXPECT_EQ(layer.outputBusID, song.buses[0].id.string());
        ASSERT_EQ(layer.effects.size(), 1u);
        const EffectType expected = layer.customName == "明亮钢琴" ? EffectType::reverb : EffectType::delay;
        EXPECT_EQ(layer.effects[0].builtinType(), expected) << *layer.customName;
    }
    EXPECT_EQ(song.trackOrder, std::vector<std::string>{song.tracks[0].id.string()});
    const std::string stored = testing::readText(ProjectDocument::arrangementFileURL(installed.projectRoot));
    // Looks at the file text itself: the whole number must keep its ".0".
    EXPECT_NE(stored.find("\"modifiedAt\": -978307200.0,"), std::string::npos);
}

TEST(DemoPackGenerator, AFailedMaterialiseLeavesOnlyThatDemoOutAndValidationErrorsStillPack) {
    testing::TempDir dir;
    writeTwoDemoTree(dir / "src");
    // beta has no binding, so its notes are cleared and an error is found, yet it is packed. alpha
    // has one, so the throw costs it both its pack and its manifest entry. beta's finding stands
    // first because issues follow the display order.
    const auto result = DemoProjectTool::generate(
        dir / "src", [](Arrangement& song, const DemoProjectTool::Bindings& b) {
            if (!b.empty()) throw Error("no presets here");
            song.tracks[0].blocks[0].notes.clear();  // an empty note block: an error finding
        });
    ASSERT_EQ(result.manifest.projects.size(), 1u);
    EXPECT_EQ(result.manifest.projects[0].id, "beta");
    ASSERT_EQ(result.packs.size(), 1u);
    const std::vector<DemoPackIssue> expected = {
        {DemoPackIssue::Severity::error, "beta：轨「Lead」有空音符块"},
        {DemoPackIssue::Severity::error, "alpha：预设物化失败——no presets here"},
    };
    EXPECT_EQ(result.issues, expected) << describeIssues(result.issues);
}

TEST(DemoPackGenerator, FactoryBindingsThatCannotBeMaterialisedAreFindings) {
    testing::TempDir dir;
    DemoManifest manifest;
    manifest.projects = {DemoManifestEntry("one", "k", "s", "", "1", 0, true)};
    testing::writeDemoManifest(dir.path(), manifest);
    testing::writeDemoProject(dir.path(), "one", Arrangement("One", {testing::demoNoteTrack("Lead", "gm-0")}),
                              {{0, Json{{"preset", "factory:no-such-preset"}}}});
    const auto result = DemoProjectTool::generateFactory(dir.path());
    EXPECT_TRUE(result.packs.empty());
    EXPECT_TRUE(result.manifest.projects.empty());
    ASSERT_EQ(result.issues.size(), 1u);
    EXPECT_EQ(result.issues[0].message.rfind("one：预设物化失败——", 0), 0u) << result.issues[0].message;
    EXPECT_GT(result.issues[0].message.size(), std::string("one：预设物化失败——").size());
}

TEST(DemoPackGenerator, FactsComeFromTheFirstTempoMetreAndKey) {
    struct Case {
        std::vector<TempoSlot> tempos;
        std::vector<TimeSignatureSlot> metres;
        std::optional<int64_t> bpm;
        std::optional<std::string> metre;
        bool packed;
    };
    // Only the first entry of a list counts, so 90 and the later 4/4 are ignored. No tempo at all
    // gives 120, while 1e300 does not fit into int64_t and gives none. A first metre of 4/4, like
    // no metre, leaves the source's 6/8 in place; 3/4 replaces it.
    const Case cases[] = {
        {{TempoSlot(0, 119.5), TempoSlot(10, 90)}, {TimeSignatureSlot(0, 4, 4)}, 120, "6/8", true},
        {{TempoSlot(0, 120.5)}, {}, 121, "6/8", true},
        {{}, {TimeSignatureSlot(0, 3, 4), TimeSignatureSlot(10, 4, 4)}, 120, "3/4", true},
        {{TempoSlot(0, 1e300)}, {TimeSignatureSlot(0, 6, 8)}, std::nullopt, "6/8", true},
        // A tempo that is not a number cannot be written at all: no pack.
        {{TempoSlot(0, std::nan(""))}, {}, std::nullopt, std::nullopt, false},
    };
    testing::TempDir dir;
    DemoManifest manifest;
    manifest.projects = {DemoManifestEntry("one", "k", "s", "", "1", 0, true)};
    // Differs from 4/4 and 3/4 so that a metre kept from the source can be told from one taken
    // from the song.
    manifest.projects[0].timeSignature = "6/8";
    testing::writeDemoManifest(dir.path(), manifest);
    testing::writeDemoProject(dir.path(), "one", Arrangement("One", {testing::demoNoteTrack("Lead", "gm-0")}));
    for (const Case& c : cases) {
        // The callback replaces the tempos and metres after loading, so one source tree serves all
        // cases, including a NaN that JSON text could not hold.
        const auto result = DemoProjectTool::generate(dir.path(), [&](Arrangement& song, const auto&) {
            song.tempos = c.tempos;
            song.timeSignatures = c.metres;
        });
        ASSERT_EQ(result.packs.size(), c.packed ? 1u : 0u);
        if (!c.packed) {
            ASSERT_EQ(result.issues.size(), 1u);
            EXPECT_EQ(result.issues[0].message, "one：包编码失败");
            continue;
        }
        const auto& entry = result.manifest.projects.at(0);
        EXPECT_EQ(entry.bpm, c.bpm);
        EXPECT_EQ(entry.timeSignature, c.metre);
        EXPECT_EQ(result.issues.size(), c.bpm ? 0u : 1u) << describeIssues(result.issues);
    }
}

TEST(DemoPackGenerator, SourceManifestFindingsComeFirstAndTheOutputSchemaIsCurrent) {
    testing::TempDir dir;
    testing::writeText(dir / "manifest.json", R"({"schemaVersion": 2, "projects": [{"id": "one", "nameKey": "k",
        "summaryKey": "s", "welcome": true}]})");
    testing::writeDemoProject(dir.path(), "one", Arrangement("One", {testing::demoNoteTrack("Lead", "gm-0")}));
    // The version finding does not stop the run, and the output carries the current version 1
    // instead of the source's 2.
    const auto result = DemoProjectTool::generate(dir.path(), [](Arrangement&, const auto&) {});
    EXPECT_EQ(result.manifest.schemaVersion, 1);
    EXPECT_EQ(result.issues,
              (std::vector<DemoPackIssue>{{DemoPackIssue::Severity::error, "schemaVersion 2 ≠ 当前 1"}}));
}

TEST(DemoPackGenerator, AnUnreadableSourceTreeThrowsWithoutAResult) {
    testing::TempDir dir;
    const auto noop = [](Arrangement&, const DemoProjectTool::Bindings&) {};
    // Each step gets past the previous failure: an empty folder, then a manifest whose b has no
    // project, then a b project without its arrangement.
    EXPECT_THROW(DemoProjectTool::generate(dir.path(), noop), FileError);  // no manifest
    testing::writeText(dir / "manifest.json", R"({"projects": [{"id": "a"}, {"id": "b", "order": 1}]})");
    testing::writeDemoProject(dir.path(), "a", Arrangement("A"));
    EXPECT_THROW(DemoProjectTool::generate(dir.path(), noop), FileError);  // b has no folder
    testing::writeText(dir / "b" / "project.json", R"({"projectVersion": 1})");
    EXPECT_THROW(DemoProjectTool::generate(dir.path(), noop), JsonError);
}

TEST(DemoPackGenerator, IdentifiersThatAreNotPlainNamesAreRefusedBeforeAnyFileIsUsed) {
    testing::TempDir dir;
    const fs::path root = dir / "src";
    // Both project files are broken: reading either would give a JSON error instead.
    testing::writeText(root / "manifest.json",
                       R"({"projects": [{"id": "ok", "order": 0}, {"id": "../x", "order": 1}]})");
    // ok has a good identifier and comes first, so refusing ../x without a JSON error shows that
    // the identifiers are checked before the first project is opened.
    testing::writeText(root / "ok" / "project.json", "{");
    testing::writeText(dir / "x" / "project.json", "{");
    // The JsonError handler must stand before the wider Error one, or a parse error could be taken
    // for the expected refusal.
    try {
        DemoProjectTool::loadSources(root);
        ADD_FAILURE() << "loadSources accepted ../x";
    } catch (const JsonError& e) {
        ADD_FAILURE() << "a project was read: " << e.what();
    } catch (const Error& e) {
        EXPECT_NE(std::string(e.what()).find("\"../x\""), std::string::npos) << e.what();
    }

    DemoProjectTool::GenerateResult result;
    result.packs = {{DemoManifestEntry("fine", "", "", "", "1", 0, true), "bytes"},
                    {DemoManifestEntry("../escaped", "", "", "", "1", 1, false), "bytes"}};
    result.manifest.projects = {result.packs[0].entry, result.packs[1].entry};
    EXPECT_THROW(DemoProjectTool::write(result, dir / "out"), Error);
    // The good pack "fine" is not written either: the check covers the full list before the folder
    // is made.
    EXPECT_FALSE(fs::exists(dir / "out"));
    EXPECT_FALSE(fs::exists(dir / "escaped.qarnzip"));
}

TEST(DemoPackGenerator, WriteReplacesOnlyThePacksTheOldManifestListed) {
    testing::TempDir dir;
    const fs::path out = dir / "out";
    // The old manifest decides what may be deleted. old is listed and goes; mine is not listed and
    // stays; ../outside is listed but leads out of the folder, so it is passed over without a
    // throw.
    testing::writeText(out / "manifest.json", R"({"projects": [{"id": "old"}, {"id": "../outside"}]})");
    testing::writeText(out / "old.qarnzip", "old pack");
    testing::writeText(out / "mine.qarnzip", "a user's project");
    testing::writeText(out / "notes.txt", "notes");
    testing::writeText(dir / "outside.qarnzip", "not ours");

    DemoProjectTool::GenerateResult result;
    DemoManifestEntry entry("new", "k", "s", "", "1", 0, true);
    result.manifest.projects = {entry};
    result.packs = {{entry, "new pack"}};
    DemoProjectTool::write(result, out);
    EXPECT_FALSE(fs::exists(out / "old.qarnzip"));
    EXPECT_EQ(testing::readText(out / "mine.qarnzip"), "a user's project");
    EXPECT_EQ(testing::readText(out / "notes.txt"), "notes");
    EXPECT_EQ(testing::readText(dir / "outside.qarnzip"), "not ours");
    EXPECT_EQ(testing::readText(out / "new.qarnzip"), "new pack");
    EXPECT_EQ(DemoManifest::decode(testing::readText(out / "manifest.json")), result.manifest);

    // An empty result still removes new.qarnzip, because the manifest written a moment ago lists
    // it.
    DemoProjectTool::write(DemoProjectTool::GenerateResult{}, out);
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(out)) names.insert(item.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"manifest.json", "mine.qarnzip", "notes.txt"}));
    EXPECT_EQ(testing::readText(out / "manifest.json"), "{\n  \"projects\": [],\n  \"schemaVersion\": 1\n}");
}

TEST(DemoPackGenerator, BindingsAndMixPlanAreReadFromTheRawTrackObjects) {
    const std::string text = R"({"arrangement": {"tracks": [
        {"preset": "factory:a", "layerFx": {"Lead": [{"kind": {}}], "Pad": "text", "*": [1]}, "bus": "drums"},
        {"preset": 7, "layerFx": [], "bus": 3},
        {"preset": "factory:c"}],
      "demoBuses": [{"name": "drums"}]}})";
    // Bindings keep the index of their track: the second track's 7 is no text and is skipped, and
    // the third track stays 2.
    EXPECT_EQ(DemoProjectTool::presetBindings(text), (DemoProjectTool::Bindings{{0, "factory:a"}, {2, "factory:c"}}));
    const auto plan = DemoProjectTool::mixPlan(text);
    // A layerFx that is not an object gives its track no entry, but a layer with an unusable chain
    // keeps its name with an empty list: "text" is no array, and the 1 inside the "*" array is no
    // object.
    ASSERT_EQ(plan.layerFx.size(), 1u);
    const auto& chains = plan.layerFx.at(0);
    EXPECT_EQ(chains.at("Lead").size(), 1u);
    EXPECT_TRUE(chains.at("Pad").empty());
    EXPECT_TRUE(chains.at("*").empty());
    EXPECT_EQ(plan.trackBus, (std::map<int64_t, std::string>{{0, "drums"}}));
    EXPECT_EQ(plan.buses.size(), 1u);

    // JSON that parses but has another shape counts as no data; text that does not parse throws.
    for (const char* shapeless : {"[]", R"({"arrangement": []})", R"({"arrangement": {"tracks": [1]}})"}) {
        EXPECT_TRUE(DemoProjectTool::presetBindings(shapeless).empty()) << shapeless;
        EXPECT_TRUE(DemoProjectTool::mixPlan(shapeless).layerFx.empty()) << shapeless;
    }
    EXPECT_THROW(DemoProjectTool::presetBindings("{"), JsonError);
    EXPECT_THROW(DemoProjectTool::mixPlan("nope"), JsonError);
}

TEST(DemoPackGenerator, DigestTextIsLowerCaseHexWithLeadingZeros) {
    // The bytes 0x01, 0x03 and 0x00 of this digest keep their leading zero digits.
    EXPECT_EQ(DemoProjectTool::sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(DemoProjectTool::sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace qarn
