// The render paths through the real offline renderer, on a small project the test builds:
// generator sounds, an "ext:" track on the test sine instrument and a layered track.
#include <gtest/gtest.h>
#include <sndfile.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numbers>
#include <variant>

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

// Fixture holding one project that reaches each instrument route: two generator sounds, one
// plug-in instrument and one layered track. Its renderer() wraps the real offline renderer and
// keeps the last result, so a test can compare the coordinator's matrices with the samples
// actually written. The cache, main loop and plug-in registry are process-wide, so they are reset
// on both sides of a test.
class DisplayRenderEndToEndTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        TimeFrequencyMatrixCache::shared().clearMemory();
        PluginInstrumentRegistry::install(registry);
        // `*sine` and `*saw` are generators built into the SFZ player, so the project needs no
        // sample files on disk.
        addSound("user-sine", "<region> sample=*sine ampeg_release=0.05\n");
        addSound("user-saw", "<region> sample=*saw ampeg_attack=0.01 ampeg_release=0.1\n");

        // The three notes cover ticks 0-900, 960-1860 and 1920-3720, leaving short gaps and ending
        // inside the 3840-tick block. For a base of 72 the pitches are 72, 79 and 75.
        Arrangement song("display analysis");
        const auto notes = [](std::uint8_t base, std::uint8_t velocity) {
            return std::vector<Block>{
                Block(0, 3840,
                      {MIDINote(base, velocity, 0, 900), MIDINote(std::uint8_t(base + 7), velocity, 960, 900),
                       MIDINote(std::uint8_t(base + 3), velocity, 1920, 1800)})};
        };
        // High velocities and positive track volumes drive the sum into the output ceiling, which
        // the mix test requires. Lowering them makes its ceilingGain assertion fail.
        Track lead("user-sine", notes(72, 127));
        lead.volumeDb = 6;
        Track pad("user-saw", notes(48, 120));
        pad.volumeDb = 6;
        Track ext("ext:vst3:51a7c0de000000020000000000000002", notes(60, 110));
        ext.instrumentState = std::vector<std::uint8_t>{60};
        Track parent("user-sine", notes(55, 127));
        // A layered track is linked both ways: the parent lists its layers, and each layer names
        // the parent. The notes sit on the parent, while the layers have no blocks and supply only
        // sound, volume and pan.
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
        // The list copies the tracks, so every volume and link has to be set before this point.
        // The order matters too: the span test reaches the lead as tracks[0].
        song.tracks = {lead, pad, ext, parent, layerA, layerB};
        arranger.setArrangement(song);
    }
    void TearDown() override {
        // The registry belongs to this fixture, so it is uninstalled here, before the members are
        // destroyed and the next test starts.
        PluginInstrumentRegistry::install(nullptr);
        TimeFrequencyMatrixCache::shared().clearMemory();
        MainLoop::resetForTesting();
    }

    // The offline renderer with the plug-in instruments lent as the export paths lend them; the
    // last result kept.
    Coordinator::RenderFunction renderer() {
        // The returned function captures this fixture, so it must not outlive the test.
        return [this](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink,
                      const CancellationToken& token) {
            // The job arrives const, so the instruments are added to a copy. A job that already
            // carries backends keeps them.
            Coordinator::RenderJob lent = job;
            if (lent.request.extInstrumentBackends.empty())
                lent.request.extInstrumentBackends = MixdownRenderer::prefetchExtInstruments(lent.request,
                                                                                             lent.request.sampleRate);
            MixdownResult result = Coordinator::offlineRenderer()(lent, sink, token);
            // Each render replaces the previous result. After a solo pass this is therefore only
            // the last track rendered, and if a render throws, the earlier result stays.
            last = std::make_shared<MixdownResult>(result);
            return result;
        };
    }

    // The largest difference over the cells whose level in `b` is at least `fromDb`.
    static float worstDifference(const TimeFrequencyMatrix& a, const TimeFrequencyMatrix& b, float fromDb = -120) {
        // A non-fatal check, because gtest's ASSERT macros cannot be used in a function that
        // returns a value. The loop below stops at the shorter matrix, so a mismatch in length is
        // reported without reading past the end.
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
    // Null until the first render has finished.
    std::shared_ptr<MixdownResult> last;

private:
    void addSound(const std::string& id, const std::string& text) {
        const std::filesystem::path folder = home.soundsFolder() / id;
        std::filesystem::create_directories(folder);
        // The temporary stream closes at the end of this statement, so the file is complete on
        // disk before the library hears of the sound.
        std::ofstream(folder / (id + ".sfz")) << text;
        home.library().upsert(testing::SoundLibraryHome::userSound(id, id));
    }
};

// Both ways of obtaining the mix matrix, from the finished result and streamed during the render,
// are measured against a direct analysis of the samples the renderer returned.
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
        // With a gain of 1 the scaled and unscaled mixes are identical, and the comparison below
        // could not tell whether the gain had been applied.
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
        // The matrix is also stored under the "mix" scope and the audio fingerprint, where later
        // readers look for it.
        EXPECT_EQ(TimeFrequencyMatrixCache::shared().matrix("mix", fingerprint), outcome.mix);
    }
    EXPECT_GT(registry->lent, 0) << "the ext track played the test instrument";
}

TEST_F(DisplayRenderEndToEndTest, ASoloRenderOfEachTrackEqualsItsMatrixFromTheFullRender) {
    const MixdownRequest request = arranger.makeMixdownRequest();
    const std::string fingerprint = SpectrogramFingerprint::audioFingerprint(request);
    const auto full = Coordinator::renderFull(request, fingerprint, renderer(), {}).first;
    // The solo path takes tracks it finds in the cache. Without this it would return the full
    // render's own matrices and the comparison would prove nothing.
    TimeFrequencyMatrixCache::shared().clearMemory();

    const auto solo = Coordinator::renderSoloTracks(request, fingerprint, renderer()).first;
    const auto fingerprints = PerTrackMatrixEngine::trackFingerprints(request);
    ASSERT_EQ(solo.perTrack.size(), fingerprints.size());
    // Six tracks give four fingerprints, because the two layers are counted through their parent.
    ASSERT_EQ(fingerprints.size(), 4u) << "lead, pad, ext and the layered track";
    for (const auto& [id, trackFingerprint] : fingerprints) {
        ASSERT_TRUE(full.perTrack.contains(id)) << id;
        EXPECT_LT(worstDifference(solo.perTrack.at(id), full.perTrack.at(id)), 1e-4f) << id;
    }
    // The layered track is what its layers add to the mix, not silence.
    const TimeFrequencyMatrix& layered = solo.perTrack.at(parentID);
    // Starts at -120 dB, the level of a silent cell, so a matrix of silence or one without columns
    // fails the check below.
    float loudest = -120;
    for (const auto& column : layered.frames)
        for (float v : column) loudest = std::max(loudest, v);
    EXPECT_GT(loudest, -40.0f);
}

// A mono 440 Hz sine of `seconds` at 48 kHz.
void writeSine(const std::filesystem::path& path, double seconds) {
    // Zeroed first, since libsndfile reads the format fields of this struct when it opens a file
    // for writing.
    SF_INFO info{};
    info.samplerate = 48000;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    // A failed ASSERT returns from this helper only; the test is marked as failed but goes on
    // running.
    ASSERT_NE(file, nullptr);
    std::vector<float> samples(std::size_t(seconds * 48000));
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = float(0.3 * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    // The count is in frames, which equals the number of samples only because the file is mono.
    sf_writef_float(file, samples.data(), sf_count_t(samples.size()));
    sf_close(file);
}

// For each edit, renders the project, plans and applies a patch, then renders the edited project
// in full as the reference. The patch has to match that reference, and the columns it left alone
// must not have changed.
TEST_F(DisplayRenderEndToEndTest, SpanPatchesEqualAFullRenderOfTheEditedProject) {
    // Quiet enough that no edit moves the output ceiling, with an audio clip from 1.5 s.
    Arrangement base = arranger.arrangement();
    for (Track& track : base.tracks) track.volumeDb = -18;
    const std::filesystem::path clip = home.soundsFolder() / "clip.wav";
    writeSine(clip, 1.0);
    base.audioTracks.push_back(AudioTrackItem("clip", {AudioClip(ClipAssetRef::external(clip.string()), 2880, 1.0)}));
    const std::string leadID = base.tracks[0].id.string();

    struct Case {
        const char* name;
        std::function<void(Arrangement&)> edit;
        // Whether the edit is expected to lengthen the song.
        bool longer = false;
    };
    // The first edit moves the lead's second note from 79 to 81. The second adds a note 480 ticks
    // into a block at 3840, so it sounds from tick 4320 to 5280, beyond the old last note's end at
    // 3720. The third touches audio rather than MIDI.
    const std::vector<Case> cases = {
        {"one note", [](Arrangement& a) { a.tracks[0].blocks[0].notes.mutate()[1].note += 2; }},
        {"a note past the end",
         [](Arrangement& a) { a.tracks[0].blocks.push_back(Block(3840, 1920, {MIDINote(79, 100, 480, 960)})); }, true},
        {"a clip's gain", [](Arrangement& a) { a.audioTracks[0].clips[0].gain = 0.5f; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeFrequencyMatrixCache::shared().clearMemory();
        arranger.setArrangement(base);
        const MixdownRequest before = arranger.makeMixdownRequest();
        const auto first = Coordinator::renderFull(before, "before", renderer(), {});
        ASSERT_TRUE(first.second);
        // A gain of 1 means the ceiling did nothing. If an edit changed the gain, the level of the
        // whole mix would move and not just the edited span.
        ASSERT_EQ(first.second->ceilingGain, 1.0f);

        // Each case edits its own copy, so the edits do not add up from one case to the next.
        Arrangement edited = base;
        c.edit(edited);
        arranger.setArrangement(edited);
        const MixdownRequest after = arranger.makeMixdownRequest();
        const Coordinator::SpanPlan plan = Coordinator::plan(*first.second, after);
        const auto* patch = std::get_if<Coordinator::Patch>(&plan);
        // The message is evaluated only on failure, when the plan holds a FullRender, so std::get
        // does not throw for a valid patch.
        ASSERT_TRUE(patch) << std::get<Coordinator::FullRender>(plan).reason;
        EXPECT_EQ(patch->newTotal > first.second->totalFrames, c.longer);
        const auto [patched, snapshot] = Coordinator::renderSpanPatch(after, "after", *first.second, patch->changed,
                                                                      patch->newTotal, renderer());
        // Track keys come from track fingerprints, which are the same for both renders of the
        // edited project. The new name "truth" separates only the mix, so the patched entries are
        // cleared as well.
        TimeFrequencyMatrixCache::shared().clearMemory();
        const auto truth = Coordinator::renderFull(after, "truth", renderer(), {}).first;

        ASSERT_TRUE(patched.mix && truth.mix && first.first.mix);
        ASSERT_TRUE(patched.mixPatchColumns) << "patched, not rendered again";
        EXPECT_LT(worstDifference(*patched.mix, *truth.mix), 1e-3f);
        // Every track with a fingerprint (a layer of a layered track has none of its own).
        const auto fingerprints = PerTrackMatrixEngine::trackFingerprints(after);
        // The four tracks of the fixture's project and the audio track added above.
        ASSERT_EQ(fingerprints.size(), 5u);
        for (const auto& [id, trackFingerprint] : fingerprints) {
            ASSERT_TRUE(patched.perTrack.contains(id) && truth.perTrack.contains(id)) << id;
            EXPECT_LT(worstDifference(patched.perTrack.at(id), truth.perTrack.at(id)), 1e-3f) << id;
        }
        // Only the columns the edit touched were redone: outside them the mix did not change.
        const IndexRange cols = *patched.mixPatchColumns;
        EXPECT_LT(cols.upper - cols.lower, std::int64_t(truth.mix->frameCount()));
        const TimeFrequencyMatrix& old = *first.first.mix;
        // A longer song has columns with no old counterpart, so only the shared ones are compared.
        // The old mix is held against the full render, not the patch, which shows that the chosen
        // range misses no change.
        for (std::int64_t col = 0; col < std::min<std::int64_t>(old.frameCount(), truth.mix->frameCount()); ++col) {
            // The range is half open: `upper` is the first column after the patch.
            if (col >= cols.lower && col < cols.upper) continue;
            for (std::size_t band = 0; band < old.frames[std::size_t(col)].size(); ++band)
                ASSERT_NEAR(old.frames[std::size_t(col)][band], truth.mix->frames[std::size_t(col)][band], 1e-3)
                    << "column " << col << " lies outside the patch but changed";
        }
    }
}

}  // namespace
}  // namespace qarn
