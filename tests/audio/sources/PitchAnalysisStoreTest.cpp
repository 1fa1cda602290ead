/*
 * Checks that a pitch analysis survives saving and loading through two layers: a process-wide
 * memory keyed by asset, and a JSON sidecar file below a project folder. The tests save a small
 * fixed result or write sidecar text directly, clear the memory when the disk has to answer, and
 * compare what load returns. Sidecars that cannot be decoded, or whose values are out of range,
 * must load as nothing. Because the memory is static, the fixture clears it before and after each
 * test.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <thread>

#include "audio/sources/PitchAnalysisStore.h"
#include "platform/Files.h"
#include "support/LogCapture.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// Six frames 0.0107 s apart, the first unvoiced, and one note that runs from frame 1 (0.0107) to
// frame 5 (5 * 0.0107 = 0.0535), so it lies inside the frames as a valid sidecar requires. The
// shift makes results that compare unequal: sampleResult(5) has frames at 225 Hz and a note
// centred on 57.05.
PitchAnalyzer::Result sampleResult(double shift = 0) {
    std::vector<HumFrame> frames;
    for (int i = 0; i < 6; ++i) frames.push_back({i * 0.0107, 220.0 + shift, 57.0, 0.05f, 0.9, i > 0});
    TunedNote note(0, 0.0107, 0.0535, 57.0 + shift / 100);
    note.bend = {{0.5, 1.25}};
    note.gain = 0.8f;
    return {frames, {note}};
}

// Opening the stream truncates the file, so a second call for the same path replaces the earlier
// text.
void writeSidecarText(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

class PitchAnalysisStoreTest : public ::testing::Test {
protected:
    void SetUp() override { PitchAnalysisStore::clearMemory(); }
    void TearDown() override { PitchAnalysisStore::clearMemory(); }
    testing::TempDir dir;
};

TEST_F(PitchAnalysisStoreTest, AssetKeyIsUnpaddedFnv1a) {
    EXPECT_EQ(PitchAnalysisStore::assetKey(ClipAssetRef::project("a1")), "69a5c50f4739d281");
    EXPECT_EQ(PitchAnalysisStore::assetKey(ClipAssetRef::project("x")),
              PitchAnalysisStore::assetKey(ClipAssetRef::project("x")));
    // The same text as a project asset and as an external one must give different keys, so the
    // kind of reference takes part in the key.
    EXPECT_NE(PitchAnalysisStore::assetKey(ClipAssetRef::project("/a/b.wav")),
              PitchAnalysisStore::assetKey(ClipAssetRef::external("/a/b.wav")));
    // A hash below 2^60 is written with 15 digits, not padded.
    EXPECT_EQ(PitchAnalysisStore::assetKey(ClipAssetRef::project("asset-10")), "4ee766fb0f1cf55");
}

TEST_F(PitchAnalysisStoreTest, SaveWritesCompactSidecarAndLoadReadsIt) {
    const auto asset = ClipAssetRef::external("/music/take 1.wav");
    const auto result = sampleResult();
    const fs::path folder = dir.path() / ".appdata" / "pitch";
    EXPECT_FALSE(PitchAnalysisStore::load(asset, dir.path()));
    EXPECT_FALSE(fs::exists(folder));  // load never creates it

    PitchAnalysisStore::save(result, asset, dir.path());
    const fs::path file = PitchAnalysisStore::sidecarPath(dir.path(), asset);
    EXPECT_EQ(file, folder / (PitchAnalysisStore::assetKey(asset) + ".json"));
    const std::string bytes = readFile(file);
    // The sidecar is one line of JSON, and slashes are not written in escaped form.
    EXPECT_EQ(bytes.find('\n'), std::string::npos);
    EXPECT_EQ(bytes.find("\\/"), std::string::npos);
    // The prefix fixes three things at once: keys come in alphabetical order, whole numbers keep
    // their ".0", and the float rms is written as the short 0.05 instead of the longer digits
    // 0.05f has as a double.
    EXPECT_EQ(bytes.rfind(R"({"frames":[{"clarity":0.9,"midi":57.0,"pitchHz":220.0,"rms":0.05,"timeSec":0.0,)", 0), 0u);
    EXPECT_NE(bytes.find(R"("bend":[{"semis":1.25,"u":0.5}])"), std::string::npos);

    // save also fills the memory, so without this the next load could succeed without reading the
    // file.
    PitchAnalysisStore::clearMemory();
    EXPECT_EQ(PitchAnalysisStore::load(asset, dir.path()), result);
    // Remembered now: the sidecar is not read again.
    fs::remove(file);
    EXPECT_EQ(PitchAnalysisStore::load(asset, dir.path()), result);
    // With no project folder there is no sidecar to look for, so only the memory can answer.
    EXPECT_EQ(PitchAnalysisStore::load(asset, std::nullopt), result);
    PitchAnalysisStore::clearMemory();
    // With both the file and the memory gone, nothing is left to load, which shows that the two
    // loads before were answered from memory.
    EXPECT_FALSE(PitchAnalysisStore::load(asset, dir.path()));
}

TEST_F(PitchAnalysisStoreTest, MemoryIsKeyedByAssetAlone) {
    const auto asset = ClipAssetRef::project("shared");
    // A save without a folder goes to the memory alone; no .appdata folder may appear in dir.
    PitchAnalysisStore::save(sampleResult(), asset, std::nullopt);
    EXPECT_EQ(PitchAnalysisStore::load(asset, std::nullopt), sampleResult());
    EXPECT_FALSE(fs::exists(dir.path() / ".appdata"));

    testing::TempDir other;
    PitchAnalysisStore::save(sampleResult(5), asset, other.path());
    // dir never had a sidecar for this asset, yet load returns the result saved for the other
    // folder, because the folder is not part of the memory's key.
    EXPECT_EQ(PitchAnalysisStore::load(asset, dir.path()), sampleResult(5));
    PitchAnalysisStore::clearMemory();
    // This miss must not be remembered as "no analysis": the next load names the folder that holds
    // the sidecar and has to find it.
    EXPECT_FALSE(PitchAnalysisStore::load(asset, std::nullopt));
    EXPECT_EQ(PitchAnalysisStore::load(asset, other.path()), sampleResult(5));
}

TEST_F(PitchAnalysisStoreTest, UndecodableSidecarsLoadAsNothingSilently) {
    testing::LogCapture log;
    const auto asset = ClipAssetRef::project("broken");
    const fs::path file = PitchAnalysisStore::sidecarPath(dir.path(), asset);
    Json good = json::parse(PitchAnalysisStore::encode(sampleResult()));
    // Each variant lacks one required key at a different depth: the top level, a note and a frame.
    Json noNotes = good;
    noNotes.erase("notes");
    Json noBend = good;
    noBend["notes"][0].erase("bend");
    Json noClarity = good;
    noClarity["frames"][2].erase("clarity");
    for (const std::string& text : {std::string("{not json"), json::write(noNotes), json::write(noBend),
                                    json::write(noClarity), std::string("[]")}) {
        writeSidecarText(file, text);
        EXPECT_FALSE(PitchAnalysisStore::load(asset, dir.path())) << text;
        EXPECT_EQ(readFile(file), text);  // left as it is
    }
    // Undecodable text is dropped without a log message at any level, unlike the decodable but
    // absurd values in the next test, which warn.
    EXPECT_TRUE(log.messages().empty());
    // Unknown keys are ignored at the top level and inside a frame. The same asset has just failed
    // to load five times, so this also shows that such a failure does not block a later, readable
    // sidecar.
    Json extra = good;
    extra["later"] = true;
    extra["frames"][0]["more"] = 1;
    writeSidecarText(file, json::write(extra));
    EXPECT_EQ(PitchAnalysisStore::load(asset, dir.path()), sampleResult());
}

// A sidecar that came with an installed package holds values no analysis makes: it is refused,
// logged once, and the asset simply has no analysis.
TEST_F(PitchAnalysisStoreTest, AbsurdSidecarsAreRefused) {
    const Json good = json::parse(PitchAnalysisStore::encode(sampleResult()));
    struct Case {
        const char* what;
        std::function<void(Json&)> spoil;
    };
    // Each entry spoils a fresh copy of a valid result. For example, frame 3 at 0.001 s comes
    // after frame 2 at 0.0214 s, and a note ending at 1.0 s runs past the last frame at 0.0535 s.
    const Case cases[] = {
        {"tiny pitch", [](Json& j) { j["frames"][1]["pitchHz"] = 1e-9; }},
        {"huge pitch", [](Json& j) { j["frames"][1]["pitchHz"] = 1e12; }},
        {"pitch just below 20", [](Json& j) { j["frames"][1]["pitchHz"] = 19.99; }},
        {"negative time", [](Json& j) { j["frames"][0]["timeSec"] = -1.0; }},
        {"descending times", [](Json& j) { j["frames"][3]["timeSec"] = 0.001; }},
        {"huge time",
         [](Json& j) {
             j["frames"][5]["timeSec"] = 1e300;
             j["notes"][0]["startSec"] = 1e299;
         }},
        {"note before the frames", [](Json& j) { j["frames"][0]["timeSec"] = 0.011; }},
        {"note past the frames", [](Json& j) { j["notes"][0]["endSec"] = 1.0; }},
        {"note ending before it starts", [](Json& j) { j["notes"][0]["endSec"] = 0.0; }},
        {"more notes than frames",
         [](Json& j) {
             // Six copies added to the one note make seven notes for six frames.
             for (int i = 0; i < 6; ++i) j["notes"].push_back(j["notes"][0]);
         }},
        {"too many bend points",
         [](Json& j) {
             Json points = Json::array();
             for (int i = 0; i < 5000; ++i) points.push_back({{"u", 0.5}, {"semis", 0.0}});
             j["notes"][0]["bend"] = points;
         }},
    };
    for (const Case& c : cases) {
        // The case name is part of the asset, so each case has a sidecar path of its own and its
        // warning is counted apart from the others.
        const auto asset = ClipAssetRef::project(std::string("absurd ") + c.what);
        Json spoiled = good;
        c.spoil(spoiled);
        writeSidecarText(PitchAnalysisStore::sidecarPath(dir.path(), asset), json::write(spoiled));
        testing::LogCapture log;
        EXPECT_FALSE(PitchAnalysisStore::load(asset, dir.path())) << c.what;
        // The second load is refused as well but must add no second warning; the count below
        // covers both calls.
        EXPECT_FALSE(PitchAnalysisStore::load(asset, dir.path())) << c.what;
        const auto warnings = log.messages(LogLevel::warn);
        ASSERT_EQ(warnings.size(), 1u) << c.what;
        EXPECT_EQ(warnings[0].rfind("[修音] 分析旁车无效，已忽略：", 0), 0u) << warnings[0];
    }
    // The limits themselves are allowed, as are unvoiced frames without a pitch.
    Json edges = good;
    // 20 loads here while 19.99 is refused above, so the lower limit is inclusive.
    edges["frames"][1]["pitchHz"] = 20.0;
    edges["frames"][2]["pitchHz"] = 5000.0;
    // A pitch of 0 is accepted although it lies below the limit of 20.
    edges["frames"][3]["pitchHz"] = 0.0;
    const auto asset = ClipAssetRef::project("edges");
    writeSidecarText(PitchAnalysisStore::sidecarPath(dir.path(), asset), json::write(edges));
    EXPECT_TRUE(PitchAnalysisStore::load(asset, dir.path()));
}

TEST_F(PitchAnalysisStoreTest, FailedSaveWarnsAndKeepsTheMemory) {
    testing::LogCapture log;
    const auto asset = ClipAssetRef::project("unsaved");
    // A file where the folder should be.
    writeSidecarText(dir.path() / ".appdata" / "pitch", "in the way");
    PitchAnalysisStore::save(sampleResult(), asset, dir.path());
    auto warnings = log.messages(LogLevel::warn);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].rfind("[修音] 分析旁车写入失败：", 0), 0u);
    // The result is remembered even though writing failed, so the analysis stays usable until the
    // memory is cleared.
    EXPECT_EQ(PitchAnalysisStore::load(asset, dir.path()), sampleResult());

    // Numbers JSON cannot carry fail the encoding.
    testing::TempDir other;
    auto bad = sampleResult();
    bad.frames[0].clarity = NAN;
    // Clearing the log drops the warning from the first failed save, so the count below belongs to
    // the NaN alone.
    log.clear();
    PitchAnalysisStore::save(bad, ClipAssetRef::project("nan"), other.path());
    EXPECT_EQ(log.messages(LogLevel::warn).size(), 1u);
    // A failed encoding must leave no file behind, not even an empty or partial one.
    EXPECT_FALSE(fs::exists(PitchAnalysisStore::sidecarPath(other.path(), ClipAssetRef::project("nan"))));
}

TEST_F(PitchAnalysisStoreTest, ParallelLoadsAndSavesAgree) {
    const auto asset = ClipAssetRef::project("busy");
    // The sidecar has to exist before the threads start, because threads 0 and 2 only load and may
    // find the memory cleared.
    PitchAnalysisStore::save(sampleResult(), asset, dir.path());
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            // Threads 1 and 3 rewrite the sidecar while others clear the memory, so loads fall
            // back to the disk at unpredictable moments. The saved content is the same each time,
            // so a missing or different result means that a load saw a half-finished write or a
            // torn memory entry.
            for (int i = 0; i < 50; ++i) {
                if (t % 2) PitchAnalysisStore::save(sampleResult(), asset, dir.path());
                auto loaded = PitchAnalysisStore::load(asset, dir.path());
                if (!loaded || *loaded != sampleResult()) ++mismatches;
                if (i % 10 == 0) PitchAnalysisStore::clearMemory();
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qarn
