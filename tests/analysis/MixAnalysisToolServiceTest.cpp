// The "analyzeMix" tool end to end: the arranger's request, the real offline renderer and SFZ
// engine, the engine's caches and the formatter; a fake supplies the per-track matrices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "analysis/MixAnalysisEngine.h"
#include "analysis/MixAnalysisFormatter.h"
#include "analysis/MixAnalysisProject.h"
#include "analysis/MixAnalysisToolService.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "audio/mix/MixdownRendererError.h"
#include "foundation/AIDebug.h"
#include "platform/MainLoop.h"
#include "platform/Unicode.h"
#include "support/LogCapture.h"
#include "support/Patience.h"

namespace qarn {
namespace {

// These are the two fixed closing lines of a compare call: the first when there is no earlier
// report, the second when nothing changed noticeably.
const char* const noBaseline = "（无上次分析基准——本次已记录，之后再调用 compare 可得差分）";
const char* const converged = "与上次分析相比：各项指标无显著变化（已收敛）";

// Per-track matrices as a test sets them; counts its calls.
class FakeTrackMatrices : public TrackMatrixProviding {
public:
    // Posts the answer instead of calling back directly, so it arrives only when the main loop
    // runs. The answer is copied at the time of the call, and changing the field later does not
    // affect a request already under way.
    void trackMatrices(const MixdownRequest&, std::function<void(Matrices)> completion) override {
        ++calls;
        MainLoop::post([completion = std::move(completion), answer = answer] { completion(answer); });
    }
    Matrices answer;
    int calls = 0;
};

// Builds a grid with one level everywhere; n edges give n - 1 bands. The duration counts one hop
// of 1024 samples between columns plus a last window of 2048, so 99 columns last 98 * 1024 + 2048
// = 102400 samples, about 2.13 s.
TimeFrequencyMatrix toolGrid(int frames, std::vector<double> edges, float level) {
    TimeFrequencyMatrix m;
    m.bandEdges = std::move(edges);
    m.frames.assign(size_t(frames), std::vector<float>(m.bandEdges.size() - 1, level));
    m.sampleRate = 48000;
    m.durationSec = (double(frames - 1) * 1024 + 2048) / 48000;
    return m;
}

// Both ends of the column range are included.
void toolFill(TimeFrequencyMatrix& m, int from, int to, int band, float level) {
    for (int f = from; f <= to; ++f) m.frames[size_t(f)][size_t(band)] = level;
}

// The target's 200-400 Hz body under the bass, 3 dB louder, for 45 % of its duration.
std::map<std::string, TimeFrequencyMatrix> oneConflict(const std::string& target, const std::string& bass) {
    // Band 1 is 200-400 Hz. The bass covers it in columns 10 to 53, at -17 against -20, hence 3
    // dB. Those 44 columns span 43 * 1024 + 2048 = 46080 samples, which is 45 % of 102400.
    const std::vector<double> edges{100, 200, 400, 800, 1600};
    TimeFrequencyMatrix body = toolGrid(99, edges, -30.0f);
    toolFill(body, 0, 98, 1, -20.0f);
    body.durationSec = 102400 / 48000.0;
    TimeFrequencyMatrix cover = toolGrid(99, edges, -120.0f);
    toolFill(cover, 10, 53, 1, -17.0f);
    return {{target, body}, {bass, cover}};
}

// `count` separate stretches of 10 columns in which the other track covers the target.
std::map<std::string, TimeFrequencyMatrix> conflicts(int count, const std::string& target, const std::string& other) {
    // Each stretch takes 10 columns and leaves 10 quiet ones before the next, so that neighbours
    // don't merge. The 200 columns hold at most 10 stretches; a count of 0 leaves the cover at
    // -120 throughout, which means no conflict.
    const std::vector<double> edges{200, 400};
    TimeFrequencyMatrix cover = toolGrid(200, edges, -120.0f);
    for (int i = 0; i < count; ++i) toolFill(cover, i * 20, i * 20 + 9, 0, 0.0f);
    return {{target, toolGrid(200, edges, -10.0f)}, {other, cover}};
}

// Without a newline, rfind gives npos, which wraps to 0 when 1 is added, so the whole text is
// returned.
std::string lastLine(const std::string& text) { return text.substr(text.rfind('\n') + 1); }

// The base class empties the shared caches around each test, while the baselines live in the
// service. Each test therefore builds its own service and starts without an earlier analysis.
class MixAnalysisToolServiceTest : public testing::MixAnalysisTest {
protected:
    // Turns the asynchronous analysis into a plain call by running the main loop until the text
    // arrives. A timeout records a failure and returns an empty string, so the test goes on to its
    // own checks.
    std::string call(MixAnalysisToolService& service, const Json& arguments) {
        std::optional<std::string> text;
        service.analyze(
            arguments, project.arranger.arrangement(), [this] { return project.request(); },
            [&](std::string t) { text = std::move(t); });
        EXPECT_TRUE(MainLoop::shared().runUntil([&] { return text.has_value(); }, 4 * testing::kPatience));
        return text.value_or("");
    }
};

TEST_F(MixAnalysisToolServiceTest, WholeMixWithoutArgumentsIsRecorded) {
    MixAnalysisToolService service;
    const std::string text = call(service, Json::object());
    EXPECT_TRUE(text.starts_with("混音分析（通用参考，时长 9s，立体声）：\n· 整体响度 ")) << text;
    EXPECT_EQ(text.find("结构响度"), std::string::npos);
    ASSERT_TRUE(service.lastMixAnalysis());
    EXPECT_FALSE(service.lastMixAnalysis()->sectionLoudness);
    // Arguments of other types count as absent; a malformed or backward bar range is ignored.
    for (const Json& same :
         {Json{{"track", 2}}, Json{{"bars", "8-4"}}, Json{{"bars", "verse"}}, Json{{"compare", "yes"}}, Json::array()})
        EXPECT_EQ(call(service, same), text) << same.dump();
}

// All three ways of naming the pad must give the identical text. Numbers count from 1, so "2" is
// the second track, and they are passed as strings: a JSON number counts as no track.
TEST_F(MixAnalysisToolServiceTest, OneTrackByNumberIdentifierOrNameWithItsSections) {
    MixAnalysisToolService service;
    const std::string byName = call(service, {{"track", "Pad"}});
    EXPECT_NE(byName.find("\n· 结构响度：Verse "), std::string::npos) << byName;
    EXPECT_NE(byName.find("、Chorus "), std::string::npos) << byName;
    EXPECT_EQ(call(service, {{"track", "2"}}), byName);
    EXPECT_EQ(call(service, {{"track", project.padID}}), byName);
    // The bass alone is another analysis.
    EXPECT_NE(call(service, {{"track", "Bass"}}), byName);
    // A range with a track measures the range only, without sections.
    const std::string ranged = call(service, {{"track", "Pad"}, {"bars", "0-2"}});
    // Two bars at 120 BPM last 4 s.
    EXPECT_TRUE(ranged.starts_with("混音分析（通用参考，时长 4s，")) << ranged;
    EXPECT_EQ(ranged.find("结构响度"), std::string::npos);
}

// The error arrives through the same callback as a result, and no report is stored that a later
// comparison could take as its baseline.
TEST_F(MixAnalysisToolServiceTest, UnknownTrackAnswersTheErrorAndRecordsNothing) {
    MixAnalysisToolService service;
    EXPECT_EQ(call(service, {{"track", "Drums"}}), "错误：找不到轨道「Drums」——请用 trackList 查看轨道编号");
    EXPECT_FALSE(service.lastMixAnalysis());
}

// The other tracks are turned down to -120 rather than removed, so the MIDI data stays equal to
// that of the whole request. Audio tracks, master effects and the other tracks' automation are
// dropped. Without a track to isolate, the master effects stay.
TEST_F(MixAnalysisToolServiceTest, IsolatedRequestSilencesEverythingElse) {
    MixdownRequest whole = project.request();
    AudioTrackItem audio("clip");
    whole.audioTracks = {audio};
    whole.automation[project.bassID] = {AutomationLane()};
    whole.automation[project.padID] = {AutomationLane()};
    whole.masterEffects = {EffectSlot(EffectType::limiter)};
    const MixdownRequest isolated = MixAnalysisToolService::buildAnalysisRequest(project.padID, [&] { return whole; });
    EXPECT_EQ(isolated.trackVolumes.at(project.bassID), -120.0f);
    EXPECT_EQ(isolated.trackVolumes.at(project.padID), whole.trackVolumes.at(project.padID));
    EXPECT_TRUE(isolated.audioTracks.empty());
    EXPECT_TRUE(isolated.vocalSynthTracks.empty());
    EXPECT_EQ(isolated.automation.size(), 1u);
    EXPECT_TRUE(isolated.automation.contains(project.padID));
    EXPECT_TRUE(isolated.masterEffects.empty());
    EXPECT_EQ(isolated.midiData, whole.midiData);
    EXPECT_EQ(MixAnalysisToolService::buildAnalysisRequest(std::nullopt, [&] { return whole; }).masterEffects.size(),
              1u);
}

// Each call stores its report as the baseline for the next one. That is why every change is
// followed by one differing answer and then, with nothing touched, by the converged line.
TEST_F(MixAnalysisToolServiceTest, CompareRecordsTheFirstAnalysisAndSeesEveryChangeOfTheMix) {
    MixAnalysisToolService service;
    EXPECT_EQ(lastLine(call(service, {{"compare", true}})), noBaseline);
    EXPECT_EQ(lastLine(call(service, {{"compare", true}})), converged);

    // Neither the master level nor a solo used to reach the cache key: the engine answered with
    // the old report and the comparison claimed nothing had changed.
    project.arranger.setMasterVolume(-12);
    const std::string quieter = lastLine(call(service, {{"compare", true}}));
    EXPECT_TRUE(quieter.starts_with("这版比上版：整体响度 ")) << quieter;
    EXPECT_EQ(lastLine(call(service, {{"compare", true}})), converged);

    // The solo is audible here only because the project's request sets respectSolo.
    project.arranger.setTrackSolo(project.bassID, true);
    const std::string soloed = lastLine(call(service, {{"compare", true}}));
    EXPECT_TRUE(soloed.starts_with("这版比上版：")) << soloed;
    EXPECT_NE(soloed, converged);
}

TEST_F(MixAnalysisToolServiceTest, FailuresComeBackAsText) {
    MixAnalysisToolService service;
    std::optional<std::string> text;
    AIDebug::enabled = true;
    testing::LogCapture capture;
    // The exception thrown while building the request must not escape the service: it becomes the
    // answer text and, with the debug flag on, a log line.
    service.analyze(
        Json::object(), project.arranger.arrangement(),
        []() -> MixdownRequest { throw MixdownRendererError::noContent(); },
        [&](std::string t) { text = std::move(t); });
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return text.has_value(); }, testing::kPatience));
    // The flag is global, so it is switched off again before the second half and later tests.
    AIDebug::enabled = false;
    EXPECT_EQ(*text, "混音分析失败：没有可渲染的内容（无 MIDI 音符/控制器事件，也无音频片段）");
    EXPECT_THAT(capture.messages(),
                ::testing::Contains(::testing::HasSubstr(
                    "[AI-Debug] analyzeMix 失败：没有可渲染的内容（无 MIDI 音符/控制器事件，也无音频片段）")));

    // A broken effect parameter fails the fingerprint: nothing is analysed or cached under it.
    text.reset();
    service.analyze(
        Json::object(), project.arranger.arrangement(),
        [this] {
            // The request itself is built without an error here; the NaN gain makes the analysis
            // fail afterwards.
            MixdownRequest r = project.request();
            r.masterEffects = {EffectSlot(EffectType::gain, {{"gain_db", NAN}}, 1.0f)};
            return r;
        },
        [&](std::string t) { text = std::move(t); });
    // The text was reset beforehand; otherwise this wait would end at once on the first failure's
    // message.
    ASSERT_TRUE(MainLoop::shared().runUntil([&] { return text.has_value(); }, testing::kPatience));
    EXPECT_TRUE(text->starts_with("混音分析失败：")) << *text;
    EXPECT_FALSE(service.lastMixAnalysis());
}

// The steps build on each other, since the service keeps the last region count per track: 1, then
// 5, then 2, then 0. Reordering them changes the expected comparison lines.
TEST_F(MixAnalysisToolServiceTest, MaskingBlockFromTheTrackMatrices) {
    auto matrices = std::make_shared<FakeTrackMatrices>();
    MixAnalysisToolService service(matrices);
    matrices->answer = oneConflict(project.padID, project.bassID);
    const std::string first = call(service, {{"track", "Pad"}});
    EXPECT_EQ(lastLine(first), "冲突摘要（1 处）：200-400Hz 被Bass掩蔽（差 3dB，持续 45%）") << first;
    EXPECT_EQ(service.lastMaskingRegionCounts().at(project.padID), 1);

    matrices->answer = conflicts(5, project.padID, project.bassID);
    const std::string five = call(service, {{"track", "Pad"}});
    EXPECT_NE(five.find("\n冲突摘要（5 处）："), std::string::npos) << five;
    EXPECT_EQ(five.find("冲突区"), std::string::npos);  // no comparison asked for

    // The count fell from 5 to 2, but the pad's audio is the same, so the report comparison below
    // still says converged. The region counts are compared separately from the report figures.
    matrices->answer = conflicts(2, project.padID, project.bassID);
    const std::string two = call(service, {{"track", "Pad"}, {"compare", true}});
    EXPECT_NE(two.find("\n冲突摘要（2 处）："), std::string::npos) << two;
    EXPECT_NE(two.find("\n冲突区 5→2\n"), std::string::npos) << two;
    EXPECT_EQ(lastLine(two), converged);

    // No conflict and an unchanged count: no block at all; the whole mix asks for no matrices.
    matrices->answer = conflicts(0, project.padID, project.bassID);
    // Records a count of 0 first, so that the following comparison goes from 0 to 0 and has
    // nothing to print.
    call(service, {{"track", "Pad"}});
    const int callsBefore = matrices->calls;
    const std::string quiet = call(service, {{"track", "Pad"}, {"compare", true}});
    EXPECT_EQ(quiet.find("冲突"), std::string::npos) << quiet;
    call(service, Json::object());
    // The one extra call belongs to the pad; the whole mix added none and left the pad's recorded
    // count alone.
    EXPECT_EQ(matrices->calls, callsBefore + 1);
    EXPECT_EQ(service.lastMaskingRegionCounts().at(project.padID), 0);

    // Matrices without the target: no block, nothing recorded for it.
    matrices->answer = std::map<std::string, TimeFrequencyMatrix>{};
    // With an empty answer no count is stored, not even 0, so the map has no entry for the bass.
    const std::string none = call(service, {{"track", "Bass"}});
    EXPECT_EQ(none.find("冲突"), std::string::npos);
    EXPECT_FALSE(service.lastMaskingRegionCounts().contains(project.bassID));
}

TEST_F(MixAnalysisToolServiceTest, TextIsCutAtSixHundredCharacters) {
    Arrangement song = project.arranger.arrangement();
    std::string longName;
    for (int i = 0; i < 200; ++i) longName += "段";
    // Two names of 200 characters each push the text over the cap and make the cut fall inside a
    // name.
    for (SectionMarker& section : song.sections) section.name = longName;
    project.arranger.setArrangement(song);
    MixAnalysisToolService service;
    const std::string text = call(service, {{"track", "Pad"}});
    // Counts characters, not bytes: each "段" takes three bytes in UTF-8. The check below shows
    // that the last one is kept whole.
    EXPECT_EQ(unicode::characterCount(text), MixAnalysisFormatter::receiptHardCap);
    EXPECT_TRUE(text.ends_with("段")) << text;
}

}  // namespace
}  // namespace qarn
