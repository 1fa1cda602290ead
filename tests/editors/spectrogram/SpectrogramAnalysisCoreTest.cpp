/*
 * Runs the spectrogram's analysis core against a fake matrix provider and a manual clock. A
 * refresh waits 2 s or is kicked at once, the provider is asked with an audio fingerprint, and the
 * test decides when and in what order the answers arrive. The pending and last fingerprints decide
 * whether audio is analysed again and whether a delivery may still be shown. Tasks advance as the
 * main loop is drained, so the tests drain it before they look at a result.
 */
#include <gtest/gtest.h>

#include <map>

#include "arranger/Arranger.h"
#include "editors/spectrogram/SpectrogramAnalysisCore.h"
#include "platform/MainLoop.h"
#include "platform/NetworkError.h"
#include "support/ManualClock.h"
#include "support/ScopedEnv.h"

namespace qarn {
namespace {

using Delivery = SpectrogramAnalysisCore::MatrixDelivery;

// Size and level differ between deliveries, so comparing matrices tells which one the core shows.
// The duration of 1 is what the diagnostics print as 1.00.
TimeFrequencyMatrix matrixOf(int columns, float level) {
    TimeFrequencyMatrix m;
    m.frames.assign(std::size_t(columns), std::vector<float>(64, level));
    m.sampleRate = 48000;
    m.durationSec = 1;
    return m;
}

// Answers each fingerprint when the test says so; a cancelled caller fails as the coordinator's do.
struct FakeProvider {
    std::vector<std::string> asked;
    std::map<std::string, AsyncResult<Delivery>> answers;

    static Task<Delivery> wait(AsyncResult<Delivery> answer) { co_return co_await answer; }

    SpectrogramAnalysisCore::MatrixProvider function() {
        return [this](MixdownRequest, std::string fingerprint, CancellationToken token) {
            asked.push_back(fingerprint);
            AsyncResult<Delivery> answer;
            // Asking again for the same audio replaces the earlier answer, so the test settles the
            // latest request.
            answers[fingerprint] = answer;
            // Kept alive by the answer itself: cancellation fails it.
            auto registration = std::make_shared<CancellationToken::Registration>(
                token.onCancel([answer]() mutable { answer.fail(std::make_exception_ptr(CancelledError())); }));
            registrations.push_back(registration);
            return wait(answer);
        };
    }
    std::vector<std::shared_ptr<CancellationToken::Registration>> registrations;
};

class SpectrogramAnalysisCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        MainLoop::resetForTesting();
        clock.driveTaskClock();
        Arrangement song("spectrogram");
        song.tracks = {Track("user-sine")};
        arranger.setArrangement(song);
        core = SpectrogramAnalysisCore::make();
        core->contextProvider = [this] { return std::optional(SpectrogramAnalysisCore::Context{&arranger, {}}); };
        core->matrixProvider = provider.function();
        core->redraw = [this] { ++redraws; };
        core->onStateChange = [this] { states.push_back(core->state()); };
        core->isPlaying = [this] { return playing; };
    }
    void TearDown() override {
        // The core's callbacks capture this fixture, so the core is released while the fixture is
        // still whole.
        core.reset();
        MainLoop::resetForTesting();
    }

    // Work started before the clock moves starts at the earlier time.
    void at(double seconds) {
        MainLoop::shared().drain();
        clock.set(seconds);
        MainLoop::shared().drain();
    }
    // Swaps in one block with one note, so a new pitch means new audio and a new fingerprint. The
    // core is not told here; the test asks for the refresh.
    void edit(std::uint8_t pitch) {
        Arrangement song = arranger.arrangement();
        song.tracks[0].blocks = {Block(0, 960, {MIDINote(pitch, 100, 0, 480)})};
        arranger.setArrangement(song);
    }
    void answer(const std::string& fingerprint, TimeFrequencyMatrix matrix) {
        // The lookup throws for a fingerprint that was never asked. The drain makes the core apply
        // the delivery before this returns.
        provider.answers.at(fingerprint).set(Delivery{std::move(matrix), std::nullopt});
        MainLoop::shared().drain();
    }

    testing::ManualClock clock;
    Arranger arranger;
    FakeProvider provider;
    std::shared_ptr<SpectrogramAnalysisCore> core;
    int redraws = 0;
    bool playing = false;
    std::vector<SpectrogramDisplayState> states;
};

TEST_F(SpectrogramAnalysisCoreTest, EditsAreDebouncedAnalysedOnceAndTheFirstMatrixFadesIn) {
    core->scheduleRefresh();
    at(1);
    edit(64);
    core->scheduleRefresh();
    at(1.99);
    EXPECT_TRUE(provider.asked.empty());
    at(2);
    ASSERT_EQ(provider.asked.size(), 1u) << "one analysis, 2 s after the first edit";
    EXPECT_EQ(core->state(), SpectrogramDisplayState::analyzing);
    EXPECT_EQ(core->pendingAudioFP(), provider.asked[0]);

    answer(provider.asked[0], matrixOf(3, -40));
    EXPECT_EQ(core->state(), SpectrogramDisplayState::ready);
    EXPECT_EQ(core->lastAudioFP(), provider.asked[0]);
    EXPECT_FALSE(core->pendingAudioFP());
    EXPECT_EQ(core->analysisRunCount(), 1);
    // The fade starts at 2.0 and takes 0.3 s: at 2.15 that is 0.15 / 0.3 = 0.5, and earlier times
    // are clamped to 0.
    EXPECT_DOUBLE_EQ(core->fadeAlpha(1.9), 0);
    EXPECT_DOUBLE_EQ(core->fadeAlpha(2.0), 0);
    EXPECT_NEAR(core->fadeAlpha(2.15), 0.5, 1e-9);
    const int before = redraws;
    at(2.1);
    at(2.2);
    at(2.34);
    EXPECT_EQ(redraws, before + 3) << "the fade's three steps";
    EXPECT_DOUBLE_EQ(core->fadeAlpha(2.34), 1);
    // While the fade ran, 2.2 would have given about 0.67; once it is over, that earlier time
    // gives 1 too.
    EXPECT_DOUBLE_EQ(core->fadeAlpha(2.2), 1) << "the fade has ended";

    // The same audio again: nothing at all happens.
    states.clear();
    // The fingerprint equals the last one, so after the wait no run starts and no state is
    // published. Kicking returns false for the same reason.
    core->scheduleRefresh();
    at(10);
    EXPECT_EQ(core->analysisRunCount(), 1);
    EXPECT_TRUE(states.empty());
    EXPECT_FALSE(core->kickRefreshSync());

    // A later matrix replaces the shown one without a fade.
    edit(67);
    ASSERT_TRUE(core->kickRefreshSync());
    MainLoop::shared().drain();
    answer(provider.asked.back(), matrixOf(4, -30));
    EXPECT_DOUBLE_EQ(core->fadeAlpha(10), 1);
}

TEST_F(SpectrogramAnalysisCoreTest, ALateDeliveryOfOlderAudioNeverReplacesTheNewerOne) {
    ASSERT_TRUE(core->kickRefreshSync());
    MainLoop::shared().drain();
    const std::string older = provider.asked.at(0);
    edit(70);
    // Forced: the caches and both fingerprints are dropped, the older delivery keeps running.
    std::vector<std::string> invalidated;
    core->invalidateCaches = [&](const MixdownRequest&, const std::string& fp) { invalidated.push_back(fp); };
    core->forceReanalyze();
    MainLoop::shared().drain();
    ASSERT_EQ(provider.asked.size(), 2u);
    const std::string newer = provider.asked[1];
    EXPECT_EQ(invalidated, std::vector<std::string>{newer});
    // Answered in reverse order: the older delivery arrives last and must not replace the 5
    // columns already shown.
    answer(newer, matrixOf(5, -20));
    answer(older, matrixOf(2, -60));
    EXPECT_EQ(core->state(), SpectrogramDisplayState::ready);
    EXPECT_EQ(core->lastMatrix(), matrixOf(5, -20));
    EXPECT_EQ(core->lastAudioFP(), newer);

    // A failure empties the view and forgets the audio, so the same audio is analysed again.
    edit(72);
    ASSERT_TRUE(core->kickRefreshSync());
    MainLoop::shared().drain();
    provider.answers.at(provider.asked.back()).fail(std::make_exception_ptr(std::runtime_error("boom")));
    MainLoop::shared().drain();
    EXPECT_EQ(core->state(), SpectrogramDisplayState::empty);
    EXPECT_FALSE(core->lastMatrix());
    EXPECT_FALSE(core->lastAudioFP());
    EXPECT_TRUE(core->kickRefreshSync());
}

TEST_F(SpectrogramAnalysisCoreTest, PlaybackCancelsTheAnalysisAndStoppingAnalysesTheSameAudioAgain) {
    core->scheduleRefresh();
    at(2);
    ASSERT_EQ(provider.asked.size(), 1u);
    // Set before the notification, since the core also asks isPlaying itself, as the ignored
    // partial matrix below shows. The cancel fails the provider's answer with CancelledError,
    // which leaves the state at analyzing, whereas an ordinary failure ends in empty.
    playing = true;
    core->notePlaybackStateChanged(true);
    MainLoop::shared().drain();
    EXPECT_EQ(core->state(), SpectrogramDisplayState::analyzing);
    EXPECT_FALSE(core->pendingAudioFP()) << "released by the cancelled delivery";
    // Partial matrices are not applied while playing.
    core->applyProgressColumns(matrixOf(1, -50), provider.asked[0]);
    EXPECT_FALSE(core->lastMatrix());

    playing = false;
    // The replayed refresh goes through the 2 s wait: stopped at 2, it asks at 4. The cancelled
    // run never set the last fingerprint, so the same audio counts as new.
    core->notePlaybackStateChanged(false);
    at(3.99);
    EXPECT_EQ(provider.asked.size(), 1u);
    at(4);
    ASSERT_EQ(provider.asked.size(), 2u);
    EXPECT_EQ(provider.asked[1], provider.asked[0]);
    // A partial matrix is taken if its fingerprint is the pending one, and it leaves the state at
    // analyzing.
    core->applyProgressColumns(matrixOf(1, -50), "another");
    EXPECT_FALSE(core->lastMatrix());
    core->applyProgressColumns(matrixOf(1, -50), provider.asked[1]);
    EXPECT_EQ(core->lastMatrix(), matrixOf(1, -50));
    EXPECT_EQ(core->state(), SpectrogramDisplayState::analyzing);
}

TEST_F(SpectrogramAnalysisCoreTest, DiagnosticsGoToStandardOutputOnlyWhenAskedForExactly) {
    for (const char* value : {"1", "true", ""}) {
        testing::ScopedEnv diag("QARN_SPEC_DIAG", value);
        // Forgets the audio of the previous pass; otherwise the kick would find it unchanged and
        // return false.
        core->resetForRebind();
        ::testing::internal::CaptureStdout();
        ASSERT_TRUE(core->kickRefreshSync());
        MainLoop::shared().drain();
        core->applyProgressColumns(matrixOf(2, -50), provider.asked.back());
        // The repeated partial prints its progressive line but no set line, as an equal matrix is
        // already shown. The last set line still says analyzing: it is printed before the state
        // turns ready.
        core->applyProgressColumns(matrixOf(2, -50), provider.asked.back());
        answer(provider.asked.back(), matrixOf(3, -40));
        const std::string out = ::testing::internal::GetCapturedStdout();
        if (std::string(value) == "1")
            EXPECT_EQ(out,
                      "[spectrogram] progressive frames=2 dur=1.00 state=analyzing\n"
                      "[spectrogram] set frames=2 dur=1.00 state=analyzing\n"
                      "[spectrogram] progressive frames=2 dur=1.00 state=analyzing\n"
                      "[spectrogram] set frames=3 dur=1.00 state=analyzing\n");
        else EXPECT_EQ(out, "") << value;
    }
}

}  // namespace
}  // namespace qarn
