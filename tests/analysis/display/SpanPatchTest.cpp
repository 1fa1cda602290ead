/*
 * Checks that updating an analysed song after an edit gives the same matrices as rendering the
 * edited song from scratch. The usual path is renderFull for a base outcome and snapshot, plan to
 * choose between a patch and a full render, then renderSpanPatch with the changed tracks and new
 * length from the plan. Matrices are kept in a shared cache under the fingerprint strings passed
 * in, so the base render has to come before the patch. The fixture clears that cache around each
 * test, and tests clear it again where a comparison render must start fresh.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "analysis/PerTrackMatrixEngine.h"
#include "analysis/TimeFrequencyMatrixCache.h"
#include "analysis/display/DisplayAnalysisCoordinator.h"
#include "audio/mix/MixdownRendererError.h"

namespace qarn {
namespace {

using Coordinator = DisplayAnalysisCoordinator;
namespace TFM = TimeFrequencyMatrixAnalyzer;
using Note = PlaybackTimeline::Note;

// A beat at 120 BPM is 0.5 s or 24000 frames; over 480 ticks that is 50 frames per tick.
constexpr std::int64_t kFramesPerTick = 50;  // 120 BPM at 48 kHz

// A deterministic stand-in for the offline renderer: each timeline note is a sine of its pitch,
// scaled by velocity and the track's volume; the master is their sum under a ceiling that keeps
// the larger of the measured peak and the job's hint at 0.9; the true-peak chunks are the
// per-65536-frame maxima. Equal jobs render equal samples, prefixes included.
struct SineRenderer {
    int renders = 0;
    // Grows with each call and is not reset along with renders, so tests read its last entry.
    std::vector<Coordinator::RenderJob> jobs;

    static std::vector<float> trackAudio(const MixdownRequest& request, const std::string& id, std::int64_t frames) {
        std::vector<float> out(static_cast<std::size_t>(frames));
        const auto volume = request.trackVolumes.find(id);
        // Volumes are in decibels, so -20 gives a gain of 0.1; a track with no entry plays at
        // unity.
        const float gain = volume == request.trackVolumes.end() ? 1.0f : std::pow(10.0f, volume->second / 20);
        for (const Note& note : request.timeline->tracks.at(id).notes) {
            // Note 69 is 440 Hz and 12 notes double the frequency, so note 60 comes to about 261.6
            // Hz.
            const double hz = 440 * std::pow(2.0, (note.note - 69) / 12.0);
            const std::int64_t end = std::min<std::int64_t>(frames, std::int64_t(note.offTick) * kFramesPerTick);
            // The phase runs from frame 0 of the song, not from the note's start, so a sample does
            // not depend on how many frames were asked for. That is what makes a prefix render
            // match the full one. Overlapping notes add up, and velocity 100 gives an amplitude of
            // 0.25.
            for (std::int64_t i = std::int64_t(note.onTick) * kFramesPerTick; i < end; ++i)
                out[std::size_t(i)] += gain * float(note.velocity) / 400 *
                                       float(std::sin(2 * M_PI * hz * double(i) / 48000));
        }
        return out;
    }

    Coordinator::RenderFunction function() {
        return [this](const Coordinator::RenderJob& job, const Coordinator::TrackSink& sink, const CancellationToken&) {
            ++renders;
            // Recorded before the noContent throw, so a failed render still leaves its job behind.
            jobs.push_back(job);
            const MixdownRequest& request = job.request;
            if (!request.timeline || request.timeline->tracks.empty()) throw MixdownRendererError::noContent();
            // An override sets the length of solo and prefix renders; without one the whole song
            // is rendered, which later checks use to recognise a full render.
            const std::int64_t frames = job.totalFramesOverride.value_or(MixdownRenderer::contentTotalFrames(request));
            std::vector<float> mix(static_cast<std::size_t>(frames));
            std::map<std::string, std::vector<float>> tracks;
            for (const auto& [id, events] : request.timeline->tracks) {
                tracks[id] = trackAudio(request, id, frames);
                for (std::size_t i = 0; i < mix.size(); ++i) mix[i] += tracks[id][i];
            }
            for (std::int64_t start = 0; start < frames; start += 512) {
                const std::int64_t n = std::min<std::int64_t>(512, frames - start);
                // Track and mix blocks for the same frames go out in step, with one plane serving
                // as left and right. The mix goes out before the ceiling gain is applied, unlike
                // the returned buffer.
                for (auto& [id, audio] : tracks) sink(id, audio.data() + start, audio.data() + start, n);
                if (job.mixSink) job.mixSink(mix.data() + start, mix.data() + start, n);
            }
            std::vector<float> chunks;
            // Starting from the hint lets a prefix render take the gain of the whole song even
            // when the loudest moment lies beyond the prefix. The hint affects the gain but is not
            // written into the chunks.
            float peak = job.ceilingTruePeakHint.value_or(0);
            // Peaks are taken before the ceiling. The last chunk may be short: 192000 frames give
            // two of 65536 and one of 60928.
            for (std::int64_t start = 0; start < frames; start += 65536) {
                float chunk = 0;
                for (std::int64_t i = start; i < std::min(frames, start + 65536); ++i)
                    chunk = std::max(chunk, std::abs(mix[std::size_t(i)]));
                chunks.push_back(chunk);
                peak = std::max(peak, chunk);
            }
            // A peak of 1.2 gives a gain of 0.75; a peak of 0.9 or less leaves the mix as it is.
            const float ceiling = peak > 0.9f ? 0.9f / peak : 1.0f;
            for (float& v : mix) v *= ceiling;
            return MixdownResult{PCMSampleBuffer({mix, mix}, 48000),
                                 double(frames) / 48000,
                                 0,
                                 0,
                                 -70,
                                 -70,
                                 0,
                                 ceiling,
                                 chunks,
                                 {},
                                 std::nullopt};
        };
    }
};

// Two tracks over four seconds: A has a short note at the start and a long one at the end, B one
// long low note.
MixdownRequest song() {
    MixdownRequest request;
    request.sampleRate = 48000;
    // Without a tail the song is expected to end at its last note: 3840 ticks × 50 = 192000
    // frames, the total the plan test checks.
    request.tailSec = 0;
    request.timeline = PlaybackTimeline{};
    request.timeline->tracks["A"].notes = {{0, 480, 60, 100}, {2400, 3840, 67, 100}};
    request.timeline->tracks["B"].notes = {{0, 3840, 48, 100}};
    // Request and timeline both carry the clock, so an edit to the tempo has to set both, as the
    // tempo case below does.
    request.timeline->tempoSlots = request.tempoSlots;
    request.timeline->timeSignatures = request.timeSignatures;
    // The bytes tell the tracks apart ('A' is 65, 'B' is 66). SineRenderer plays the timeline and
    // does not read them, so a test can change them without changing the sound.
    for (const std::string id : {"A", "B"}) request.midiData[id] = {std::uint8_t(id[0])};
    return request;
}

// Checks the column count fatally before indexing, and stops at the first band that is off by more
// than 1e-3. A fatal failure here leaves this helper, not the test that called it.
void expectClose(const TimeFrequencyMatrix& actual, const TimeFrequencyMatrix& expected, const std::string& what) {
    ASSERT_EQ(actual.frameCount(), expected.frameCount()) << what;
    EXPECT_EQ(actual.bandEdges, expected.bandEdges) << what;
    EXPECT_DOUBLE_EQ(actual.durationSec, expected.durationSec) << what;
    for (int c = 0; c < expected.frameCount(); ++c)
        for (int b = 0; b < expected.bandCount(); ++b)
            ASSERT_NEAR(actual.frames[std::size_t(c)][std::size_t(b)], expected.frames[std::size_t(c)][std::size_t(b)],
                        1e-3)
                << what << " column " << c << " band " << b;
}

class SpanPatchTest : public ::testing::Test {
protected:
    // The cache is shared by the tests in the process and they reuse names such as "base" and
    // "edited", so a leftover matrix could stand in for one that was never rendered.
    void SetUp() override { TimeFrequencyMatrixCache::shared().clearMemory(); }
    void TearDown() override { TimeFrequencyMatrixCache::shared().clearMemory(); }

    // The first render of `base`, then the patch to `edited`, then (caches cleared) a full render
    // of `edited` to compare with.
    struct Run {
        Coordinator::PathResult patched;
        Coordinator::PathResult truth;
        int patchRenders = 0;
    };
    // Takes the route a caller would, with the tracks and length coming from plan. If plan asks
    // for a full render, the test fails with its reason and gets a default Run, so callers assert
    // that the mix is there before using it.
    Run patchAgainstTruth(const MixdownRequest& base, const MixdownRequest& edited) {
        SineRenderer renderer;
        const auto first = Coordinator::renderFull(base, "base", renderer.function(), {});
        const Coordinator::SpanPlan plan = Coordinator::plan(*first.second, edited);
        const auto* patch = std::get_if<Coordinator::Patch>(&plan);
        Run run;
        if (!patch) {
            ADD_FAILURE() << std::get<Coordinator::FullRender>(plan).reason;
            return run;
        }
        // Leaves the base render out of patchRenders.
        renderer.renders = 0;
        run.patched = Coordinator::renderSpanPatch(edited, "edited", *first.second, patch->changed, patch->newTotal,
                                                   renderer.function());
        run.patchRenders = renderer.renders;
        // Without this the full render could meet matrices stored by the base render or the patch
        // and no longer be an independent check.
        TimeFrequencyMatrixCache::shared().clearMemory();
        run.truth = Coordinator::renderFull(edited, "truth", renderer.function(), {});
        return run;
    }
};

TEST_F(SpanPatchTest, PlanNamesWhyAnEditNeedsTheWholeSong) {
    const MixdownRequest base = song();
    // Built by hand, as plan needs no audio. Three ledger chunks cover the 192000 frames at 65536
    // each, and 0.5 is the most that the song's two notes of amplitude 0.25 can reach together.
    const Coordinator::RenderSnapshot snapshot{base, "fp", MixdownRenderer::contentTotalFrames(base),
                                               PeakLedger{{0.5f, 0.5f, 0.5f}, 192000}, 1};
    // Created once, so that the bus list and the send in the reverb case refer to the same id.
    MixBus verb("Verb", 0, 0, false, false, {EffectSlot(EffectType::reverb)});
    const auto noteEdit = [](MixdownRequest& r) { r.timeline->tracks["A"].notes[0].note = 62; };
    struct Case {
        const char* name;
        std::function<void(MixdownRequest&)> edit;
        std::string reason;  // empty: a patch of A
        bool emptyLedger = false;
    };
    // Reasons are compared as exact text. Several cases add the note edit to another change, so
    // that the expected reason also shows which of the two decides.
    const std::vector<Case> cases = {
        {"tempo",
         [](MixdownRequest& r) {
             r.tempoSlots = {TempoSlot(0, 100)};
             r.timeline->tempoSlots = r.tempoSlots;
         },
         "时钟变化（tempo 段/拍号——秒域重排）"},
        {"sample rate", [](MixdownRequest& r) { r.sampleRate = 44100; }, "渲染参数变化（采样率/增益/尾长/块长）"},
        {"master effect", [](MixdownRequest& r) { r.masterEffects = {EffectSlot(EffectType::limiter)}; },
         "主链变化（非线性/有状态模块使差异传播无界）"},
        {"added track",
         [](MixdownRequest& r) {
             r.timeline->tracks["C"].notes = {{0, 480, 72, 100}};
             r.midiData["C"] = {3};
         },
         "轨集合变化（增删轨）"},
        {"latency ledger", noteEdit, "无峰值账本（上次渲染含 PDC 位移或首算）", true},
        {"no change", [](MixdownRequest&) {}, "轨级指纹全同（防御：总指纹不应变化）"},
        {"volume on the edited track",
         [&](MixdownRequest& r) {
             // The note edit alone would allow a patch; the volume change on the same track rules
             // it out.
             noteEdit(r);
             r.trackVolumes["A"] = -3;
         },
         "轨 A 参数类变更（音量/声像/效果/音色——全曲级影响）"},
        {"shortened end",
         [](MixdownRequest& r) {
             // Both tracks have to shrink, or the other would hold the end at tick 3840. A now
             // ends at 480 and B at 1920, so the song ends at frame 96000.
             r.timeline->tracks["A"].notes.pop_back();
             r.timeline->tracks["B"].notes[0].offTick = 1920;
         },
         "末尾缩短（矩阵截断语义）"},
        {"bus with a reverb fed by the edited track",
         [&](MixdownRequest& r) {
             noteEdit(r);
             r.buses = {verb};
             r.trackRoutes["A"].sends = {BusSend(verb.id.string(), -6)};
         },
         "轨 A 送入带效果的总线（总线尾音越出改动跨度——全曲级影响）"},
        {"note edit with a master volume change",
         [&](MixdownRequest& r) {
             // Master volume and mute may change along with a note and the plan is still a patch
             // of A alone.
             noteEdit(r);
             r.masterVolumeDb = -6;
             r.masterMuted = true;
         },
         ""},
    };
    for (const Case& c : cases) {
        MixdownRequest edited = base;
        c.edit(edited);
        Coordinator::RenderSnapshot from = snapshot;
        if (c.emptyLedger) from.ledger = {};
        // The bus and send must already be in the old snapshot; otherwise adding them would itself
        // be a difference, and the case would not isolate a note edit on a routed track. The case
        // is found by its reason text, so this string and the one in the table must change
        // together.
        if (c.reason == "轨 A 送入带效果的总线（总线尾音越出改动跨度——全曲级影响）") {
            from.request.buses = edited.buses;
            from.request.trackRoutes = edited.trackRoutes;
        }
        const Coordinator::SpanPlan plan = Coordinator::plan(from, edited);
        if (c.reason.empty()) {
            const auto* patch = std::get_if<Coordinator::Patch>(&plan);
            ASSERT_TRUE(patch) << c.name;
            EXPECT_EQ(patch->changed, std::vector<std::string>{"A"}) << c.name;
            EXPECT_EQ(patch->newTotal, 192000) << c.name;
        } else {
            const auto* full = std::get_if<Coordinator::FullRender>(&plan);
            ASSERT_TRUE(full) << c.name;
            EXPECT_EQ(full->reason, c.reason) << c.name;
        }
    }
}

// Moves A's first note from 60 to 62, leaving its later note and the whole of B as they were.
TEST_F(SpanPatchTest, AOneNoteEditPatchesOnlyItsColumnsAndMatchesAFullRender) {
    MixdownRequest edited = song();
    edited.timeline->tracks["A"].notes[0].note = 62;
    const Run run = patchAgainstTruth(song(), edited);
    const auto& [outcome, snapshot] = run.patched;
    EXPECT_EQ(run.patchRenders, 3) << "two solo renders of A and one prefix of the mix";
    ASSERT_TRUE(outcome.mix && run.truth.first.mix);
    expectClose(*outcome.mix, *run.truth.first.mix, "mix");
    for (const std::string id : {"A", "B"}) expectClose(outcome.perTrack.at(id), run.truth.first.perTrack.at(id), id);
    ASSERT_TRUE(outcome.mixPatchColumns);
    // The note lasts 0.5 s (24000 frames): only the columns whose windows touch it.
    EXPECT_EQ(outcome.mixPatchColumns->lower, 0);
    // Integer division gives 23, so the upper bound is 24: frame 23 × 1024 = 23552 is still inside
    // the note, while 24 × 1024 = 24576 lies past its end.
    EXPECT_EQ(outcome.mixPatchColumns->upper, 24000 / 1024 + 1);
    EXPECT_EQ(outcome.trackPatchColumns.at("A"), *outcome.mixPatchColumns);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(snapshot->fingerprint, "edited");
    // The patch renders just a prefix of the mix, yet its ledger has to equal the full render's,
    // because the next plan starts from this snapshot.
    EXPECT_EQ(snapshot->ledger, run.truth.second->ledger);
    EXPECT_EQ(TimeFrequencyMatrixCache::shared().matrix("mix", "truth"), run.truth.first.mix);
}

TEST_F(SpanPatchTest, ALongerSongExtendsTheUnchangedTracksFromTheMixRender) {
    MixdownRequest edited = song();
    // Moves the end from tick 3840 to 4800, or from 192000 to 240000 frames, which also takes the
    // peak chunks from three to four. B gets no new notes, but its matrix has to grow to the new
    // length.
    edited.timeline->tracks["A"].notes.push_back({3840, 4800, 72, 100});
    const Run run = patchAgainstTruth(song(), edited);
    const auto& [outcome, snapshot] = run.patched;
    ASSERT_TRUE(outcome.mix);
    expectClose(*outcome.mix, *run.truth.first.mix, "mix");
    for (const std::string id : {"A", "B"}) expectClose(outcome.perTrack.at(id), run.truth.first.perTrack.at(id), id);
    EXPECT_EQ(snapshot->totalFrames, 240000);
    EXPECT_EQ(snapshot->ledger, run.truth.second->ledger);
}

TEST_F(SpanPatchTest, AnEditThatMovesTheCeilingAndOneThatChangesNothingAudible) {
    // Loud enough to bring the ceiling down for the whole song: every column changes level.
    MixdownRequest louder = song();
    // Velocity 127 gives an amplitude of 0.3175. Over the first 480 ticks the song then holds
    // three such notes and B's long one at 0.25, up to 1.2025 in sum, against a ceiling of 0.9.
    louder.timeline->tracks["A"].notes[0].velocity = 127;
    louder.timeline->tracks["B"].notes.push_back({0, 480, 50, 127});
    louder.timeline->tracks["A"].notes.push_back({0, 480, 57, 127});
    {
        SineRenderer renderer;
        const auto first = Coordinator::renderFull(song(), "base", renderer.function(), {});
        ASSERT_EQ(first.second->ceilingGain, 1.0f);
        const auto plan = Coordinator::plan(*first.second, louder);
        const auto* patch = std::get_if<Coordinator::Patch>(&plan);
        // The plan is still a patch, since it sees the requests and the old snapshot but not the
        // new peak. The ceiling change comes to light during rendering.
        ASSERT_TRUE(patch);
        const auto patched = Coordinator::renderSpanPatch(louder, "louder", *first.second, patch->changed,
                                                          patch->newTotal, renderer.function());
        EXPECT_FALSE(patched.first.mixPatchColumns) << "fell back on the full render";
        EXPECT_LT(patched.second->ceilingGain, 1.0f);
        // Has to be read before the comparison render below, whose job would also be the last one
        // and have no override.
        EXPECT_FALSE(renderer.jobs.back().totalFramesOverride);
        TimeFrequencyMatrixCache::shared().clearMemory();
        const auto truth = Coordinator::renderFull(louder, "truth", renderer.function(), {});
        expectClose(*patched.first.mix, *truth.first.mix, "mix after a ceiling change");
    }

    // Another MIDI file for A while its timeline plays the same: a new fingerprint, equal samples.
    TimeFrequencyMatrixCache::shared().clearMemory();
    SineRenderer renderer;
    const auto first = Coordinator::renderFull(song(), "base", renderer.function(), {});
    MixdownRequest silent = song();
    // Replaces byte 65, so A counts as changed and both its versions are rendered solo, but the
    // timeline and therefore the samples are the same.
    silent.midiData["A"] = {99};
    const auto plan = Coordinator::plan(*first.second, silent);
    const auto* patch = std::get_if<Coordinator::Patch>(&plan);
    ASSERT_TRUE(patch);
    renderer.renders = 0;
    const auto patched = Coordinator::renderSpanPatch(silent, "same", *first.second, patch->changed, patch->newTotal,
                                                      renderer.function());
    EXPECT_EQ(renderer.renders, 2) << "no mix render when nothing audible changed";
    EXPECT_FALSE(patched.first.mixPatchColumns);
    EXPECT_EQ(patched.first.mix, first.first.mix);
    // The unchanged matrix must also be found under the new fingerprint, because a later patch
    // looks for its starting mix there.
    EXPECT_EQ(TimeFrequencyMatrixCache::shared().matrix("mix", "same"), first.first.mix);
    EXPECT_EQ(patched.second->ledger, first.second->ledger);
}

TEST_F(SpanPatchTest, ALostMixMatrixTurnsThePatchIntoAFullRender) {
    SineRenderer renderer;
    const auto first = Coordinator::renderFull(song(), "base", renderer.function(), {});
    // Drops the base mix matrix and leaves the track matrices, so the patch has no mix columns to
    // build on.
    TimeFrequencyMatrixCache::shared().remove({Coordinator::mixKey("base")});
    MixdownRequest edited = song();
    edited.timeline->tracks["A"].notes[0].note = 62;
    // Names A directly instead of calling plan, as the fallback under test happens inside
    // renderSpanPatch.
    const auto patched = Coordinator::renderSpanPatch(edited, "edited", *first.second, {"A"},
                                                      MixdownRenderer::contentTotalFrames(edited), renderer.function());
    EXPECT_FALSE(patched.first.mixPatchColumns);
    EXPECT_FALSE(renderer.jobs.back().totalFramesOverride) << "the last render was the whole song";
    EXPECT_TRUE(TimeFrequencyMatrixCache::shared().matrix("mix", "edited"));
}

}  // namespace
}  // namespace qarn
