// The render paths through the real offline renderer, on a small project the test builds:
// generator sounds, an "ext:" track on the test sine instrument and a layered track.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "TestSineInstrument.h"
#include "analysis/PerTrackMatrixEngine.h"
#include "analysis/SpectrogramFingerprint.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "arranger/Arranger.h"
#include "platform/MainLoop.h"
#include "support/SoundLibraryHome.h"

namespace qarn {
namespace {

using Coordinator = DisplayAnalysisCoordinator;

class DisplayRenderEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        TimeFrequencyMatrixCache::shared().clearMemory();
        PluginInstrumentRegistry::install(registry);
        addSound("user-sine", "<region> sample=*sine ampeg_release=0.05\n");
        addSound("user-saw", "<region> sample=*saw ampeg_attack=0.01 ampeg_release=0.1\n");

        Arrangement song("display analysis");
        const auto notes = [](std::uint8_t base, std::uint8_t velocity) {
            return std::vector<Block>{
                Block(0, 3840,
                      {MIDINote(base, velocity, 0, 900), MIDINote(std::uint8_t(base + 7), velocity, 960, 900),
                       MIDINote(std::uint8_t(base + 3), velocity, 1920, 1800)})};
        };
        Track lead("user-sine", notes(72, 127));
        lead.volumeDb = 6;
        Track pad("user-saw", notes(48, 120));
        pad.volumeDb = 6;
        Track ext("ext:vst3:51a7c0de000000020000000000000002", notes(60, 110));
        ext.instrumentState = std::vector<std::uint8_t>{60};
        Track parent("user-sine", notes(55, 127));
        parent.isAggregate = true;
        Track layerA("user-sine");
        Track layerB("user-saw");
        layerA.aggregateID = parent.id;
        layerB.aggregateID = parent.id;
        layerA.volumeDb = -3;
        layerB.panPos = 40;
        parent.layerIDs = {layerA.id, layerB.id};
        parent.volumeDb = 3;
        extID = ext.id.string();
        parentID = parent.id.string();
        song.tracks = {lead, pad, ext, parent, layerA, layerB};
        arranger.setArrangement(song);
    }
    void TearDown() override {
        PluginInstrumentRegistry::install(nullptr);
        TimeFrequencyMatrixCache::shared().clearMemory();
        MainLoop::resetForTesting();
    }

    // The offline renderer with the plug-in instruments lent as the export paths lend them; the
    // last result kept.
    Coordinator::RenderFunction renderer() {
        return [this](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink,
                      const CancellationToken& token) {
            Coordinator::RenderJob lent = job;
            if (lent.request.extInstrumentBackends.empty())
                lent.request.extInstrumentBackends = MixdownRenderer::prefetchExtInstruments(lent.request,
                                                                                             lent.request.sampleRate);
            MixdownResult result = Coordinator::offlineRenderer()(lent, sink, token);
            last = std::make_shared<MixdownResult>(result);
            return result;
        };
    }

    // The largest difference over the cells whose level in `b` is at least `fromDb`.
    static float worstDifference(const TimeFrequencyMatrix& a, const TimeFrequencyMatrix& b, float fromDb = -120) {
        EXPECT_EQ(a.frameCount(), b.frameCount());
        float worst = 0;
        for (std::size_t c = 0; c < std::min(a.frames.size(), b.frames.size()); ++c)
            for (std::size_t k = 0; k < a.frames[c].size(); ++k)
                if (b.frames[c][k] >= fromDb) worst = std::max(worst, std::abs(a.frames[c][k] - b.frames[c][k]));
        return worst;
    }

    testing::SoundLibraryHome home;
    std::shared_ptr<testing::TestSineRegistry> registry = std::make_shared<testing::TestSineRegistry>();
    Arranger arranger;
    std::string extID;
    std::string parentID;
    std::shared_ptr<MixdownResult> last;

private:
    void addSound(const std::string& id, const std::string& text) {
        const std::filesystem::path folder = home.soundsFolder() / id;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / (id + ".sfz")) << text;
        home.library().upsert(testing::SoundLibraryHome::userSound(id, id));
    }
};

TEST_F(DisplayRenderEndToEndTest, TheMixMatrixIsTheWrittenMixWithAndWithoutProgress) {
    const MixdownRequest request = arranger.makeMixdownRequest();
    const std::string fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    for (const bool withProgress : {false, true}) {
        int progressCalls = 0;
        const auto [outcome, snapshot] = Coordinator::renderFull(
            request, fingerprint, renderer(),
            withProgress
                ? Coordinator::ProgressColumns([&](const TimeFrequencyMatrix&, IndexRange) { ++progressCalls; })
                : Coordinator::ProgressColumns());
        ASSERT_TRUE(last);
        ASSERT_LT(last->ceilingGain, 1.0f) << "the project must reach the output ceiling";
        const auto& channels = last->buffer.channels;
        const TimeFrequencyMatrix written = TimeFrequencyMatrixAnalyzer::analyze(
            channels[0].data(), channels[1].data(), std::int64_t(channels[0].size()), request.sampleRate);
        ASSERT_TRUE(outcome.mix);
        // Unscaled, every cell would be off by the gain in dB.
        ASSERT_GT(-20 * std::log10(last->ceilingGain), 0.5f);
        const char* path = withProgress ? "streamed" : "one pass";
        EXPECT_LT(worstDifference(*outcome.mix, written, -60), 1e-4f) << path;
        // Far below a full-scale mix the rounding of the written samples themselves shows: the
        // streamed matrix is the exactly scaled one (2e-4 dB at −80 dB, 1e-3 dB at −100 dB).
        EXPECT_LT(worstDifference(*outcome.mix, written), 1e-2f) << path;
        EXPECT_EQ(progressCalls > 0, withProgress);
        EXPECT_EQ(snapshot->ceilingGain, last->ceilingGain);
        EXPECT_EQ(TimeFrequencyMatrixCache::shared().matrix("mix", fingerprint), outcome.mix);
    }
    EXPECT_GT(registry->lent, 0) << "the ext track played the test instrument";
}

TEST_F(DisplayRenderEndToEndTest, ASoloRenderOfEachTrackEqualsItsMatrixFromTheFullRender) {
    const MixdownRequest request = arranger.makeMixdownRequest();
    const std::string fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    const auto full = Coordinator::renderFull(request, fingerprint, renderer(), {}).first;
    TimeFrequencyMatrixCache::shared().clearMemory();

    const auto solo = Coordinator::renderSoloTracks(request, fingerprint, renderer()).first;
    const auto fingerprints = PerTrackMatrixEngine::trackFingerprints(request);
    ASSERT_EQ(solo.perTrack.size(), fingerprints.size());
    ASSERT_EQ(fingerprints.size(), 4u) << "lead, pad, ext and the layered track";
    for (const auto& [id, trackFingerprint] : fingerprints) {
        ASSERT_TRUE(full.perTrack.contains(id)) << id;
        EXPECT_LT(worstDifference(solo.perTrack.at(id), full.perTrack.at(id)), 1e-4f) << id;
    }
    // The layered track is what its layers add to the mix, not silence.
    const TimeFrequencyMatrix& layered = solo.perTrack.at(parentID);
    float loudest = -120;
    for (const auto& column : layered.frames)
        for (float v : column) loudest = std::max(loudest, v);
    EXPECT_GT(loudest, -40.0f);
}

}  // namespace
}  // namespace qarn
