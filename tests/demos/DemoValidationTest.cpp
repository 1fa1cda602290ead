/*
 * Pins down the rules a demo source must meet and the exact text in which breaches are reported.
 * Manifests and songs are built in the tests, handed to DemoProjectTool, and the returned issues
 * are compared with literal lists, so the order in which the checks report is tested along with
 * their wording. The last test feeds whole packages, good and damaged, through the round-trip
 * check and looks for files left behind.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "DemoSourceFixture.h"
#include "demos/DemoProjectTool.h"
#include "storage/ZipArchive.h"
#include "support/FileText.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;
using Severity = DemoPackIssue::Severity;

// Drops the severity and keeps the order, so expected lists can be plain strings; severity has to
// be asserted separately.
std::vector<std::string> messages(const std::vector<DemoPackIssue>& issues) {
    std::vector<std::string> out;
    for (const auto& issue : issues) out.push_back(issue.message);
    return out;
}

// The defaults raise no issue by themselves, so a case spells out just the field it breaks.
DemoManifestEntry entry(std::string id, int64_t order, bool welcome = false, std::string version = "1",
                        std::string nameKey = "k") {
    return DemoManifestEntry(std::move(id), std::move(nameKey), "s", "", std::move(version), order, welcome);
}

TEST(DemoValidation, PlainDirectoryNames) {
    for (const char* bad : {"", ".", "..", ".hidden", "a/b", "a\\b", "../x"})
        EXPECT_FALSE(DemoProjectTool::isPlainDirectoryName(bad)) << bad;
    for (const char* good : {"a:b", "demo 1", "a.b", "欢迎"})
        EXPECT_TRUE(DemoProjectTool::isPlainDirectoryName(good)) << good;
}

TEST(DemoValidation, ManifestChecksInTheirOrder) {
    struct Case {
        std::vector<DemoManifestEntry> entries;
        std::vector<std::string> expected;
    };
    // The lists also fix the order within one manifest: the third repeats both id and order in its
    // second entry and gets the id message first. A version must be a positive integer over its
    // full length: "+5" and "05" pass, "1.0" and " 1" do not, and twenty nines exceed 64 bits and
    // are refused rather than clamped.
    const Case cases[] = {
        {{entry("a", 0, true), entry("b", 1, true)}, {"welcome=true 条目须恰一条（实=2）"}},
        {{entry("a", 0)}, {"welcome=true 条目须恰一条（实=0）"}},
        {{entry("a", 0, true), entry("a", 0)}, {"条目 id 重复：a", "order 重复：0（a）"}},
        {{entry(".hidden", 0, true), entry("", 1)}, {"条目 id 非法目录名：.hidden", "条目 id 非法目录名："}},
        {{entry("a", 0, true, "1", "  "), DemoManifestEntry("b", "y", "x", "", "1", 1, false)},
         {"nameKey/summaryKey 不可为空：a"}},
        {{entry("a", 0, true, "3"), entry("b", 1, false, "+5"), entry("c", 2, false, "05")}, {}},
        {{entry("a", 0, true, "0"), entry("b", 1, false, "-2"), entry("c", 2, false, "1.0"), entry("d", 3, false, " 1"),
          entry("e", 4, false, "abc"), entry("f", 5, false, "99999999999999999999")},
         {"version 须为正整数串：a=0", "version 须为正整数串：b=-2", "version 须为正整数串：c=1.0",
          "version 须为正整数串：d= 1", "version 须为正整数串：e=abc", "version 须为正整数串：f=99999999999999999999"}},
    };
    testing::TempDir dir;
    for (const Case& c : cases) {
        DemoManifest manifest;
        manifest.projects = c.entries;
        // This folder was not created, so no orphan scan can add to the list, and its absence is
        // not an issue in itself.
        const auto issues = DemoProjectTool::validateManifest(manifest, dir / "absent");
        EXPECT_EQ(messages(issues), c.expected);
        for (const auto& issue : issues) EXPECT_EQ(issue.severity, Severity::error);
    }
    DemoManifest future;
    future.schemaVersion = 2;
    future.projects = {entry("a", 0, true)};
    EXPECT_EQ(messages(DemoProjectTool::validateManifest(future, dir.path())),
              std::vector<std::string>{"schemaVersion 2 ≠ 当前 1"});
}

TEST(DemoValidation, OrphanFoldersAreReportedButToolsFilesAndKnownDemosAreNot) {
    testing::TempDir dir;
    // Only "a" has an entry. "tools" and "handwrite" are exempt by name, whereas ".git" gets no
    // exemption for being hidden.
    for (const char* folder : {"a", "tools", "handwrite", "old", ".git"}) fs::create_directories(dir / folder);
    testing::writeText(dir / "manifest.json", "{}");
    testing::writeText(dir / "old.txt", "");
    testing::writeText(dir / "TAXONOMY.md", "");
    DemoManifest manifest;
    manifest.projects = {entry("a", 0, true)};
    auto found = messages(DemoProjectTool::validateManifest(manifest, dir.path()));
    // Directory iteration has no defined order, so the messages are sorted before they are
    // compared.
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found,
              (std::vector<std::string>{"孤儿源目录（manifest 无条目）：.git", "孤儿源目录（manifest 无条目）：old"}));
}

// A bound track turned into an aggregate of the given layers, the layers appended.
void makeAggregate(Arrangement& song, size_t index, const std::vector<std::pair<std::string, std::string>>& layers) {
    Track& parent = song.tracks[index];
    parent.isAggregate = true;
    // Appending to song.tracks can reallocate it and leave parent dangling, so the id is copied
    // first and the loop reaches the parent by index again.
    const UUID parentID = parent.id;
    for (const auto& [name, sound] : layers) {
        Track layer(sound);
        layer.customName = name;
        layer.aggregateID = parentID;
        song.tracks[index].layerIDs.push_back(layer.id);
        song.tracks.push_back(layer);
    }
}

TEST(DemoValidation, ArrangementRules) {
    struct Case {
        const char* what;
        std::function<void(Arrangement&, DemoProjectTool::Bindings&)> setUp;
        std::vector<DemoPackIssue> expected;
    };
    const UUID ghost = *UUID::fromString("aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee");
    const std::vector<Case> cases = {
        {"a clean aggregate",
         [](Arrangement& s, auto& b) {
             b[0] = "p";
             makeAggregate(s, 0, {{"L", "gm-0"}});
         },
         {}},
        {"a drum track bound to a melodic preset",
         [](Arrangement& s, auto& b) {
             // Track 1 is the drum track, and its only layer is "piano-a", so the binding brings
             // no drum sound. The next case passes with a drum kit layer in the same place.
             b[1] = "factory:piano";
             makeAggregate(s, 1, {{"P", "piano-a"}});
         },
         {{Severity::error, "d：鼓轨「Drums」绑定 factory:piano 无鼓音色层（实=[\"piano-a\"]）——错绑旋律预设"}}},
        {"a drum kit layer",
         [](Arrangement& s, auto& b) {
             b[1] = "k";
             makeAggregate(s, 1, {{"K", "drumkit-rock"}});
         },
         {}},
        {"a binding that was not materialised",
         [](Arrangement&, auto& b) { b[0] = "p"; },
         {{Severity::error, "d：tracks[0] 绑定 p 未物化为聚合轨"}}},
        {"a binding past the last track", [](Arrangement&, auto& b) { b[7] = "p"; }, {}},
        {"a missing layer, a layer with blocks and one of another parent",
         [ghost](Arrangement& s, auto& b) {
             b[0] = "p";
             makeAggregate(s, 0, {{"L", "gm-0"}, {"M", "gm-1"}});
             // The two fixture tracks come first, so L is tracks[2] and M is tracks[3]. With the
             // ghost id in front, the layer list reads ghost, L, M, and the issues follow that
             // order. The ghost was parsed from lower case but is reported in upper case.
             s.tracks[0].layerIDs.insert(s.tracks[0].layerIDs.begin(), ghost);
             s.tracks[2].blocks = {Block(0, 10, {MIDINote()})};
             s.tracks[3].aggregateID = UUID::random();
         },
         {{Severity::error, "d：层轨缺失（AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE）"},
          {Severity::error, "d：层轨 blocks 须恒空（聚合不变式②——L）"},
          {Severity::error, "d：层轨指父不一致（M）"}}},
        {"empty tracks and empty note blocks",
         [](Arrangement& s, auto&) {
             s.tracks[0].blocks.clear();
             s.tracks[1].customName.reset();
             s.tracks[1].blocks.clear();
             // A block without notes is an error, a track without blocks only a warning. Both
             // warnings precede the error, although it belongs to an earlier track than "gm-5". A
             // nameless track shows its sound ID in the warning but "?" in the block error.
             s.tracks[1].blocks = {Block(0, 10)};
             Track quiet("gm-5");
             s.tracks.push_back(quiet);
         },
         {{Severity::warning, "d：轨「Keys」无块（配器进出场可空轨——确认有意"},
          {Severity::warning, "d：轨「gm-5」无块（配器进出场可空轨——确认有意"},
          {Severity::error, "d：轨「?」有空音符块"}}},
        {"surfaces a demo cannot carry",
         [](Arrangement& s, auto&) {
             s.audioTracks = {AudioTrackItem("loop")};
             // Both tracks carry a stored version, from different sources, yet a single issue is
             // expected: the rule reports once per song, not per track.
             s.tracks[0].versions = {TrackVersion(TrackVersion::Source::user, TrackSnapshot{})};
             s.tracks[1].versions = {TrackVersion(TrackVersion::Source::ai, TrackSnapshot{})};
             s.tracks[0].sends = {BusSend()};
             s.usedUserSounds = {"mine"};
         },
         {{Severity::error, "d：演示源不支持 audioTracks（恒空面）"},
          {Severity::error, "d：演示源不支持轨版本存档（恒空面）"},
          {Severity::error, "d：演示源不支持 sends（恒空面）"},
          {Severity::error, "d：演示源须纯内置音色（无内嵌/用户库音色）"}}},
        {"effects on a parent, a dangling route and automation keys",
         [](Arrangement& s, auto&) {
             s.tracks[0].isAggregate = true;
             s.tracks[0].layerIDs = {s.tracks[1].id};
             s.tracks[0].effects = {EffectSlot(EffectType::reverb), EffectSlot(EffectType::delay)};
             MixBus bus("B");
             s.buses = {bus};
             s.tracks[0].outputBusID = bus.id.string();
             // A route must match the bus id exactly: in lower case it counts as dangling.
             // Automation keys are laxer, since the lower-case id of track 0 below is still
             // recognised and only "junk" is reported.
             std::string lower = bus.id.string();
             for (char& c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
             s.tracks[1].outputBusID = lower;
             std::string track = s.tracks[0].id.string();
             for (char& c : track) c = char(std::tolower(static_cast<unsigned char>(c)));
             s.automation[track] = {};
             s.automation["junk"] = {};
         },
         {{Severity::error, "d：聚合父轨「Keys」残留 2 槽死效果（TD-1498：层优先/总线落位）"},
          {Severity::error, ""},  // the route, filled in below
          {Severity::error, "d：automation key 悬空（无此轨）：junk"}}},
    };
    for (const Case& c : cases) {
        Arrangement song("Check",
                         {testing::demoNoteTrack("Keys", "gm-0"), testing::demoNoteTrack("Drums", "drumkit-0", true)});
        DemoProjectTool::Bindings bindings;
        c.setUp(song, bindings);
        auto expected = c.expected;
        // The bus id is known only once setUp has run, so the message that quotes it is completed
        // here; an empty message marks its place.
        for (auto& issue : expected)
            if (issue.message.empty()) issue.message = "d：轨「Drums」路由悬空总线 " + *song.tracks[1].outputBusID;
        EXPECT_EQ(DemoProjectTool::validateArrangement(song, "d", bindings), expected) << c.what;
    }
}

TEST(DemoValidation, RoundTripReportsMissingDocumentsAndDamagedPackagesAndLeavesNoFile) {
    // A private temp folder, so tests running beside this one cannot leave packages in it.
    testing::TempDir dir;
    const fs::path temp = dir.path() / "tmp";
    fs::create_directories(temp);
    testing::ScopedEnv tmpdir("TMPDIR", temp.c_str());
    // If the override had no effect, the final check for an empty folder would prove nothing.
    ASSERT_EQ(fs::temp_directory_path(), temp);
    const std::string good = DemoProjectTool::packData(Arrangement("Fine"));
    EXPECT_FALSE(DemoProjectTool::roundTripIssue(good, "d"));

    // A readable archive whose entry differs from the wanted name only in its capital letter: the
    // lookup is case-sensitive.
    const auto wrongName = DemoProjectTool::roundTripIssue(ZipArchive::writeData({{"Arrangement.json", "{}"}}), "d");
    ASSERT_TRUE(wrongName);
    EXPECT_EQ(*wrongName, DemoPackIssue(Severity::error, "d：包内缺 arrangement.json"));

    // Half an archive loses the zip directory stored at its end; the second one opens but holds
    // unfinished JSON. Both must come back as an issue, not as an exception.
    for (const std::string& damaged :
         {good.substr(0, good.size() / 2), ZipArchive::writeData({{"arrangement.json", "{"}})}) {
        const auto issue = DemoProjectTool::roundTripIssue(damaged, "d");
        ASSERT_TRUE(issue);
        EXPECT_EQ(issue->message.rfind("d：包往返校验失败——", 0), 0u) << issue->message;
        EXPECT_GT(issue->message.size(), std::string("d：包往返校验失败——").size());
    }
    // Covers the good, misnamed and damaged packages alike, so the failure paths have to clean up
    // too.
    EXPECT_TRUE(fs::is_empty(temp));
}

}  // namespace
}  // namespace qarn
