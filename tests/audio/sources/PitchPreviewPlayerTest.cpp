/*
 * Drives the preview player through a stepped null audio device, so that the tests decide when
 * output advances and can count the frames that sound. Audio reaches the player by sync from a
 * file or by prime from memory; edited notes are rendered into a cache, mixBuffer lays them over
 * the source, and play or auditionBurst sends a buffer to the playback. Background renders,
 * decodes and the natural end of a playback arrive through the event loop, so a test has to run
 * the loop before it looks at their effects.
 */
#include "audio/sources/PitchPreviewPlayer.h"

#include <gtest/gtest.h>

#include <cmath>

#include "foundation/AudioFileFace.h"
#include "platform/EventLoop.h"
#include "platform/NullAudioBackend.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

namespace fs = std::filesystem;

// A sawtooth that repeats after 100 samples and stays between 0.25 and 0.745. It never touches
// zero, which soundingFrames needs in order to find the end of the sound. The right channel is the
// left one inverted, and mono is a copy of the left.
AudioFileProcessor::DecodedRegion previewRamp(std::size_t frames, bool stereo) {
    AudioFileProcessor::DecodedRegion region;
    region.sampleRate = 48000;
    for (std::size_t i = 0; i < frames; ++i) {
        region.left.push_back(0.25f + 0.5f * static_cast<float>(i % 100) / 100.0f);
        if (stereo) region.right.push_back(-region.left.back());
    }
    region.mono = region.left;
    return region;
}

fs::path writeConstantFile(const fs::path& path, float value, std::size_t frames) {
    AudioFileFace::writeWAV(PCMSampleBuffer({std::vector<float>(frames, value)}, 48000), path);
    return path;
}

// A gain of 1 leaves the note without an edit; another value makes it one that needs rendering.
TunedNote previewNote(std::int64_t index, double start, double end, float gain = 1.0f) {
    TunedNote note(index, start, end, 60);
    note.gain = gain;
    return note;
}

// Counts the stops that reach the device playback beneath it.
class CountingPlayback : public PitchPreviewPlayback {
public:
    CountingPlayback(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop) : device(std::move(backend), loop) {}
    bool play(const PCMSampleBuffer& buffer, bool loops, std::function<void()> onDone) override {
        return device.play(buffer, loops, std::move(onDone));
    }
    void stop() override {
        // Counted before forwarding, so a stop that finds nothing playing shows up as well.
        ++stops;
        device.stop();
    }
    // Held as the concrete type so that tests can read the device's last error.
    PitchPreviewDevicePlayback device;
    int stops = 0;
};

class PitchPreviewPlayerTest : public ::testing::Test {
protected:
    // A null player counts as finished, and kPatience limits the wait so that stuck work cannot
    // hang the run.
    void TearDown() override {
        // Background work hands its results to this loop: let it finish first.
        loop.runUntil([&] { return !player || (player->inflightCount() == 0 && !player->isDecoding()); },
                      testing::kPatience);
    }

    // Frames of the device's output, from the start, until its first silent sample.
    std::size_t soundingFrames(std::uint32_t stepFrames) {
        // Takes the given number of frames from the device and looks at channel 0 only. No output
        // at all counts as 0; sound that never falls silent gives stepFrames itself, so the step
        // must be longer than the sound whose end is sought.
        auto out = backend->step(stepFrames);
        if (out.empty()) return 0;
        std::size_t n = 0;
        while (n < out[0].size() && out[0][n] != 0.0f) ++n;
        return n;
    }

    testing::TempDir dir;
    // The order of these members matters: the playback is built from the backend and the loop, and
    // the player from the playback and the loop. Destruction runs in reverse, so the fixture lets
    // go of the player while the loop still exists.
    EventLoop loop;
    std::shared_ptr<NullAudioBackend> backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    std::shared_ptr<CountingPlayback> playback = std::make_shared<CountingPlayback>(backend, loop);
    std::shared_ptr<PitchPreviewPlayer> player = PitchPreviewPlayer::create(playback, &loop);
};

TEST_F(PitchPreviewPlayerTest, SyncRendersEachEditedNoteOnceAndFollowsEdits) {
    auto source = dir / "voice.wav";
    AudioFileFace::writeWAV(PCMSampleBuffer({previewRamp(48000, false).left}, 48000), source);
    auto gained = previewNote(0, 0.1, 0.2, 0.5f);
    auto plain = previewNote(1, 0.3, 0.4);
    auto unvoiced = previewNote(2, 0.5, 0.6);
    unvoiced.targetSemis = 3;  // no pitch frames: rendered, but not applied
    player->sync(source, {}, {gained, plain, unvoiced}, true);
    // The unedited note needs no render and is ready anyway; only the gain edit and the pitch edit
    // count.
    EXPECT_EQ(player->renderCount(), 2);
    EXPECT_EQ(player->cachedCount(), 2u);
    for (const auto& note : {gained, plain, unvoiced}) EXPECT_TRUE(player->isReady(note)) << note.index;
    player->sync(source, {}, {gained, plain, unvoiced}, true);
    EXPECT_EQ(player->renderCount(), 2) << "nothing new to render";

    // The same note with another gain is a different request, so the render made for 0.5 must not
    // pass for it.
    auto quieter = gained;
    quieter.gain = 0.25f;
    EXPECT_FALSE(player->isReady(quieter));
    player->sync(source, {}, {quieter, plain, unvoiced}, true);
    EXPECT_EQ(player->renderCount(), 3);
    EXPECT_EQ(player->cachedCount(), 2u) << "the old value's entry left";
    EXPECT_FALSE(player->isReady(gained));

    auto window = player->mixBuffer(0, 1);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->channelCount(), 1u);
    ASSERT_EQ(window->frameCount(), 48000u);
    const auto ramp = previewRamp(48000, false).left;
    // Sample 7200 is 0.15 s, in the middle of the first note, and carries the newer gain of 0.25.
    EXPECT_FLOAT_EQ(window->channels[0][7200], ramp[7200] * 0.25f);
    // Sample 26400 is 0.55 s, inside the note whose pitch edit had no frames to work on, so the
    // source must come through unchanged.
    EXPECT_EQ(window->channels[0][26400], ramp[26400]) << "an entry that is not applied is left out";
    EXPECT_EQ(window->channels[0][100], ramp[100]);
    auto part = player->mixBuffer(0.15, 0.16);
    ASSERT_TRUE(part);
    EXPECT_EQ(part->frameCount(), 480u);
    // A window counts from its own start: its frame 0 is sample 7200 of the source.
    EXPECT_FLOAT_EQ(part->channels[0][0], ramp[7200] * 0.25f);

    struct Case {
        double from, to;
    };
    // An empty span, a reversed one, one past the end, one before the start and a NaN bound all
    // give no buffer.
    for (const auto& c : {Case{0.5, 0.5}, Case{0.6, 0.1}, Case{2, 3}, Case{-2, -1}, Case{std::nan(""), 1}})
        EXPECT_FALSE(player->mixBuffer(c.from, c.to)) << c.from << "…" << c.to;
}

TEST_F(PitchPreviewPlayerTest, BackgroundRenderOfAnEarlierSourceIsDropped) {
    auto first = writeConstantFile(dir / "first.wav", 0.5f, 24000);
    auto second = writeConstantFile(dir / "second.wav", 0.2f, 24000);
    auto note = previewNote(0, 0.1, 0.3, 0.5f);
    player->sync(first, {}, {note}, false);
    // With false as the last argument sync returns before the render is finished, so the note is
    // in flight and not yet ready.
    EXPECT_EQ(player->inflightCount(), 1u);
    EXPECT_FALSE(player->isReady(note));
    player->sync(second, {}, {note}, false);  // both renders finish on the loop after this
    // One and not two: the change of source has already written off the first render.
    EXPECT_EQ(player->inflightCount(), 1u);
    ASSERT_TRUE(loop.runUntil([&] { return player->inflightCount() == 0; }, testing::kPatience));
    // A little more loop time gives the late result of the first file a chance to arrive; the
    // count of 1 below shows that it was not taken in.
    loop.runFor(0.02);
    EXPECT_EQ(player->renderCount(), 1);
    EXPECT_TRUE(player->isReady(note));
    auto window = player->mixBuffer(0.19, 0.2);
    ASSERT_TRUE(window);
    // 0.2 × 0.5 = 0.1, whereas the first file would have given 0.25.
    EXPECT_FLOAT_EQ(window->channels[0][0], 0.1f) << "the second file at half gain, not the first";
}

TEST_F(PitchPreviewPlayerTest, PlayEndsOnceLoopsUntilStoppedAndHandsOverToTheNext) {
    PCMSampleBuffer shortBuffer({std::vector<float>(100, 0.5f)}, 48000);
    int done = 0;
    std::vector<bool> playing;
    auto subscription = player->isPlaying.subscribe([&](bool value) { playing.push_back(value); });
    player->play(shortBuffer, false, [&] { ++done; });
    EXPECT_TRUE(player->isPlaying.get());
    EXPECT_EQ(soundingFrames(512), 100u);
    // The device has already run past the 100 frames, but the player learns of the end only while
    // the loop runs.
    ASSERT_TRUE(loop.runUntil([&] { return !player->isPlaying.get(); }, testing::kPatience));
    EXPECT_EQ(done, 1);
    // The list starts with true, so subscribing did not itself report the idle state.
    EXPECT_EQ(playing, (std::vector<bool>{true, false}));

    int looped = 0;
    player->play(shortBuffer, true, [&] { ++looped; });
    // 1000 frames are ten passes of the buffer, with no silent sample where one pass meets the
    // next.
    EXPECT_EQ(soundingFrames(1000), 1000u);
    loop.runFor(0.03);
    EXPECT_TRUE(player->isPlaying.get());
    EXPECT_EQ(looped, 0);

    std::vector<std::string> order;
    player->play(shortBuffer, false, [&] { order.push_back("second done"); });
    // Starting a new preview runs the callback of the old one before play returns, so a caller
    // waiting on a loop is not left hanging.
    EXPECT_EQ(looped, 1) << "the looping preview ended first";
    player->stop();
    // An explicit stop also runs the callback, at once and without the loop.
    EXPECT_EQ(order, (std::vector<std::string>{"second done"}));
    EXPECT_FALSE(player->isPlaying.get());

    int stops = playback->stops;
    player->stop();
    EXPECT_EQ(playback->stops, stops) << "stop while idle leaves the playback alone";
}

TEST_F(PitchPreviewPlayerTest, OutputThatCannotStartCompletesAtOnce) {
    PCMSampleBuffer buffer({std::vector<float>(100, 0.5f)}, 48000);
    for (auto failure :
         {NullAudioBackend::Failure::start, NullAudioBackend::Failure::noDevices, NullAudioBackend::Failure::open}) {
        backend->setFailure(failure, true);
        int done = 0;
        player->play(buffer, false, [&] { ++done; });
        EXPECT_FALSE(player->isPlaying.get());
        // The callback has run by the time play returns, so callers must be ready for it inside
        // the call.
        EXPECT_EQ(done, 1);
        EXPECT_FALSE(playback->device.lastError().empty());
        // Running the loop would bring out a second, delayed completion; the count has to stay at
        // 1.
        loop.runFor(0.02);
        EXPECT_EQ(done, 1);
        // Cleared again so that the next round meets only its own failure.
        backend->setFailure(failure, false);
    }
}

TEST_F(PitchPreviewPlayerTest, AuditionBurstPlaysTheStartOfOneNote) {
    auto source = dir / "voice.wav";
    // prime hands over two seconds of decoded audio directly, so no file has to exist at the
    // source path.
    player->prime(source, previewRamp(96000, true));
    struct Case {
        double start, end, window;
        float gain;
        std::size_t frames;
    };
    // Expected frames are seconds × 48000. The window is first cut to the note, then raised to at
    // least 50 ms (2400 frames), and last cut to the audio: from 1.99 s only 0.01 s is left, so
    // 480 wins over the minimum.
    const Case cases[] = {
        {0.2, 1.2, 0.02, 0.5f, 2400},  // never below 50 ms
        {0.2, 1.2, 0.3, 0.5f, 14400},  // the window
        {0.2, 0.23, 0.3, 0.5f, 2400},  // past the end of a short note
        {1.99, 2.5, 0.3, 0.5f, 480},   // as far as the audio reaches
        {0.2, 1.2, 0.3, 1.0f, 14400},  // no edit: the audio as it is
        {2.5, 3.0, 0.3, 1.0f, 0},      // nothing to play
    };
    for (const auto& c : cases) {
        // Ends the burst of the previous case, which would otherwise still be playing when the
        // last case expects silence.
        player->stop();
        player->auditionBurst(previewNote(0, c.start, c.end, c.gain), {}, source, c.window);
        EXPECT_EQ(player->isPlaying.get(), c.frames > 0) << c.start;
        if (c.frames > 0) {
            // 20000 is more than the longest burst of 14400, so the end of the sound falls within
            // the step.
            EXPECT_EQ(soundingFrames(20000), c.frames) << c.start << " " << c.window;
        }
    }
    EXPECT_EQ(player->renderCount(), 0) << "bursts stay out of the cache";
    EXPECT_EQ(player->cachedCount(), 0u);
}

TEST_F(PitchPreviewPlayerTest, AuditionBurstWithoutAudioDecodesOnceAndPlaysNothing) {
    auto source = writeConstantFile(dir / "voice.wav", 0.5f, 48000);
    auto note = previewNote(0, 0.1, 0.5, 0.5f);
    // Without loaded audio the call starts a decode instead of playing; here the decode has no
    // file to read.
    player->auditionBurst(note, {}, dir / "missing.wav", 0.1);
    EXPECT_TRUE(player->isDecoding());
    ASSERT_TRUE(loop.runUntil([&] { return !player->isDecoding(); }, testing::kPatience));
    EXPECT_FALSE(player->mixBuffer(0, 1)) << "a failed decode loads nothing";

    player->auditionBurst(note, {}, source, 0.1);
    player->auditionBurst(note, {}, source, 0.1);  // while decoding: nothing
    // The earlier failure does not block a new decode.
    EXPECT_TRUE(player->isDecoding());
    EXPECT_FALSE(player->isPlaying.get());
    ASSERT_TRUE(loop.runUntil([&] { return !player->isDecoding(); }, testing::kPatience));
    // The finished decode does not start the burst that asked for it; it takes another call, now
    // with the audio loaded.
    EXPECT_FALSE(player->isPlaying.get());
    player->auditionBurst(note, {}, source, 0.1);
    EXPECT_TRUE(player->isPlaying.get());
    // 0.1 s is 4800 frames, and the note is long enough not to shorten it.
    EXPECT_EQ(soundingFrames(10000), 4800u);
}

}  // namespace
}  // namespace qarn
