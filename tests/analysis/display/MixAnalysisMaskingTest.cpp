// The analyzeMix tool asked about one track gets its masking block from per-track matrices the
// display analysis coordinator renders with the real offline renderer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "ai/chat/LocalMixAnalysisTool.h"
#include "analysis/MixAnalysisEngine.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "arranger/Arranger.h"
#include "platform/MainLoop.h"
#include "support/Patience.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

class MixAnalysisMaskingTest : public ::testing::Test {
protected:
    void SetUp() override {
        reset();
        addSound("user-sine", "<region> sample=*sine ampeg_release=0.05\n");
        Arrangement song("masking");
        // The pad holds middle C for two bars; the bass, louder, plays the same pitch over the
        // first bar only, so it covers the pad's 200-400 Hz body for about half of it.
        Track pad("user-sine", {Block(0, 3840, {MIDINote(60, 70, 0, 3840)})});
        pad.customName = "Pad";
        Track bass("user-sine", {Block(0, 3840, {MIDINote(60, 127, 0, 1920)})});
        bass.customName = "Bass";
        bass.volumeDb = 6;
        padID = pad.id.string();
        song.tracks = {pad, bass};
        arranger.setArrangement(song);
    }
    void TearDown() override { reset(); }

    static void reset() {
        MixAnalysisEngine::resetReportCache();
        DisplayAnalysisCoordinator::shared().resetForTesting();
        TimeFrequencyMatrixCache::shared().clearMemory();
        MainLoop::resetForTesting();
    }

    std::string ask(AIMixAnalysisTool& tool, const Json& arguments) {
        std::optional<std::string> text;
        tool.analyze(
            arguments, arranger.arrangement(), [this] { return arranger.makeMixdownRequest(); },
            [&](std::string t) { text = std::move(t); });
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return text.has_value(); }, 4 * testing::kPatience));
        return text.value_or("");
    }

    testing::SoundLibraryHome home;
    Arranger arranger;
    std::string padID;

private:
    void addSound(const std::string& id, const std::string& text) {
        const std::filesystem::path folder = home.soundsFolder() / id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (id + ".sfz")) << text;
        home.library().upsert(testing::SoundLibraryHome::userSound(id, id));
    }
};

TEST_F(MixAnalysisMaskingTest, OneTrackAnswersWithTheBandTheOtherTrackCovers) {
    LocalMixAnalysisTool tool;
    const std::string text = ask(tool, {{"track", "Pad"}});
    ASSERT_FALSE(text.starts_with(AIMixAnalysisTool::failurePrefix)) << text;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(text, found, std::regex("\n冲突摘要（[0-9]+ 处）：([0-9]+)-([0-9]+)Hz 被Bass掩蔽")))
        << text;
    // The largest region comes first: the bands around middle C (262 Hz), widened a little by
    // the window's spread.
    EXPECT_LE(std::stoi(found[1]), 262) << text;
    EXPECT_GE(std::stoi(found[2]), 262) << text;
    EXPECT_GE(std::stoi(found[1]), 150) << text;
    EXPECT_LE(std::stoi(found[2]), 500) << text;
    ASSERT_TRUE(tool.lastMixAnalysis());

    // The matrices came from the shared coordinator, which keeps them for the next asker.
    const MixdownRequest request = arranger.makeMixdownRequest();
    EXPECT_TRUE(DisplayAnalysisCoordinator::trackMatrix(request, padID));

    // The whole mix has no target and so no masking block.
    EXPECT_EQ(ask(tool, Json::object()).find("冲突摘要"), std::string::npos);
}

}  // namespace
}  // namespace qarn
