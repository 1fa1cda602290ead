/*
 * Drives an audio device made of software: open() turns a request into a stream or an error,
 * start() sets it rendering and close() ends it. In stepped mode step() renders the frames asked
 * for and returns them; in freeRunning mode the backend renders on its own clock while the test
 * turns the EventLoop, which also brings device changes, deaths and completions. A capture is set
 * before the streams it records, goes to a ".partial" file, and gets its final name in
 * finishCapture(). AudioBufferPlayer is tested on the same backend.
 */
#include "platform/NullAudioBackend.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/SoundFile.h"
#include "support/AllocationProbe.h"
#include "support/Patience.h"
#include "support/TempDir.h"

namespace qarn {
namespace {

using Planes = std::vector<std::vector<float>>;

// A render callback whose output depends on the block's input and a running count, so two runs
// agree only when the device calls it the same way.
struct EchoCounter {
    // The vectors get their full size here so that the callbacks allocate nothing while an
    // AllocationProbe watches. The input callback copies a whole block into this one, so a block
    // may have at most 4096 frames.
    std::vector<float> lastInput = std::vector<float>(4096, 0.0f);
    std::uint32_t lastInputFrames = 0;
    std::uint64_t blocks = 0;
    // Holds the times of the first 1024 blocks; later blocks are counted but leave no time.
    std::vector<std::uint64_t> hostTimes = std::vector<std::uint64_t>(1024, 0);
    // Turns false for good once a block is rendered without an input call since the block before.
    // An output-only stream therefore clears it at its first block.
    bool inputBeforeRender = true;
    bool sawInput = false;

    // The callbacks hold this object's address, so it must stay in place and outlive the stream
    // that calls them.
    AudioStreamCallbacks callbacks() {
        AudioStreamCallbacks c;
        c.input = [this](const float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
            if (channels > 0) std::copy_n(planes[0], frames, lastInput.data());
            lastInputFrames = frames;
            sawInput = true;
        };
        c.render = [this](float* const* planes, int channels, std::uint32_t frames, std::uint64_t hostTime) {
            if (!sawInput) inputBeforeRender = false;
            sawInput = false;
            if (blocks < hostTimes.size()) hostTimes[blocks] = hostTime;
            // Each term exposes a different mistake: twice the input shows which block was
            // captured, the block count shows the order, and half the channel number shows swapped
            // planes. An input of 0.6 in block 1 gives 1.2 + 1 + 0.5 = 2.7 on channel 1.
            for (int ch = 0; ch < channels; ++ch)
                for (std::uint32_t f = 0; f < frames; ++f)
                    planes[ch][f] = lastInput[f] * 2 + static_cast<float>(blocks) + static_cast<float>(ch) * 0.5f;
            ++blocks;
        };
        return c;
    }
};

// Leaves the rate and the buffer size unset, so the stream takes the device's own 48,000 Hz and
// 512 frames.
AudioStreamRequest nullDuplexRequest() {
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.inputDevice = "null:Null Input";
    request.wantsInput = true;
    return request;
}

TEST(NullAudioBackend, SteppedRendersAreDeterministicWithInputFirstInDeviceBlocks) {
    EventLoop loop;
    std::vector<float> ramp(1300);
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i) * 0.001f;
    Planes outputs[2];
    // Each run gets a new backend and a new counter. With either one kept, the second run would
    // start from a different block count and the outputs could not be equal.
    for (auto& output : outputs) {
        NullAudioBackend backend(NullAudioBackend::Mode::stepped);
        EchoCounter echo;
        auto opened = backend.open(nullDuplexRequest(), echo.callbacks(), loop);
        ASSERT_TRUE(opened.stream) << opened.error;
        const auto& format = opened.stream->format();
        EXPECT_EQ(format.sampleRate, 48000);
        EXPECT_EQ(format.bufferFrames, 512u);
        EXPECT_EQ(format.inputChannels, 2);
        EXPECT_TRUE(format.paired);
        EXPECT_TRUE(backend.step(512).empty()) << "not started yet";
        ASSERT_EQ(opened.stream->start(), std::nullopt);
        // One input plane is enough for a stream of two input channels, since the callback reads
        // channel 0 alone. The last block is cut to the 276 frames left over and is not padded to
        // 512.
        output = backend.step(1300, {ramp});
        EXPECT_EQ(echo.blocks, 3u) << "1300 frames in blocks of 512, 512 and 276";
        EXPECT_EQ(echo.lastInputFrames, 276u);
        EXPECT_TRUE(echo.inputBeforeRender);
        opened.stream->close();
        EXPECT_TRUE(backend.step(512).empty()) << "a closed stream does not render";
    }
    ASSERT_EQ(outputs[0].size(), 2u);
    ASSERT_EQ(outputs[0][0].size(), 1300u);
    EXPECT_EQ(outputs[0], outputs[1]);
    // The three samples lie in blocks 0, 1 and 2, so the block term adds 0, 1 and 2: frame 600
    // falls in 512 to 1023, and frame 1299 gives 2.598 + 2 = 4.598.
    EXPECT_FLOAT_EQ(outputs[0][0][10], ramp[10] * 2);
    EXPECT_FLOAT_EQ(outputs[0][1][600], ramp[600] * 2 + 1 + 0.5f);
    EXPECT_FLOAT_EQ(outputs[0][0][1299], ramp[1299] * 2 + 2);
}

TEST(NullAudioBackend, HostTimeFollowsTheSkewedClock) {
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::stepped);
    backend.setClockSkew(47700.0 / 48000.0);  // claims 48 kHz, runs at 47.7 kHz
    EchoCounter echo;
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    // 47,700 frames in blocks of 100 make 477 blocks, which is exactly one second at the skewed
    // rate.
    request.bufferFrames = 100;
    auto opened = backend.open(request, echo.callbacks(), loop);
    ASSERT_TRUE(opened.stream) << opened.error;
    ASSERT_EQ(opened.stream->start(), std::nullopt);
    // Has to be read after the start and before the first step, as it is the time of block 0 that
    // the others are measured from.
    std::uint64_t first = backend.nextHostTime();
    backend.step(47700);
    ASSERT_EQ(echo.blocks, 477u);
    EXPECT_EQ(echo.hostTimes[0], first);
    // 100 frames at 47,700 Hz: 2,096,436 ns, rounded from the start of the stream.
    EXPECT_EQ(echo.hostTimes[1] - first, 2096436u);
    // Block 476 begins 47,600 frames in, at 997,903,564 ns. Adding up a block length already
    // rounded to 2,096,436 ns would give 997,903,536 instead, 28 ns early, and the error would
    // grow with the length of the stream.
    EXPECT_EQ(echo.hostTimes[476] - first, 1'000'000'000u - 2096436u);
    EXPECT_EQ(backend.nextHostTime() - first, 1'000'000'000u);
    // A stall is not stepping: the clock of the stream stands still.
    EXPECT_EQ(backend.nextHostTime() - first, 1'000'000'000u);
}

TEST(NullAudioBackend, FailuresAndBadNumbersReachTheCallerAsErrors) {
    EventLoop loop;
    // An empty optional leaves that part of the request or backend at its default. Where opens is
    // false, starts is never looked at, because there is no stream to start.
    struct Case {
        const char* label;
        std::optional<NullAudioBackend::Failure> failure;
        std::optional<double> rate;
        std::optional<double> buffer;
        std::string device;
        bool opens;
        bool starts;
    };
    const double nan = std::nan("");
    const double inf = INFINITY;
    // The two rate rows belong together: the failure refuses a request for 44,100 Hz, but a
    // request that names no rate asks for no change and still opens and starts.
    const Case cases[] = {
        {"plain", std::nullopt, std::nullopt, std::nullopt, "null:Null Output", true, true},
        {"no devices", NullAudioBackend::Failure::noDevices, std::nullopt, std::nullopt, "null:Null Output", false,
         false},
        {"open refused", NullAudioBackend::Failure::open, std::nullopt, std::nullopt, "null:Null Output", false, false},
        {"rate refused", NullAudioBackend::Failure::rate, 44100.0, std::nullopt, "null:Null Output", false, false},
        {"rate kept", NullAudioBackend::Failure::rate, std::nullopt, std::nullopt, "null:Null Output", true, true},
        {"start refused", NullAudioBackend::Failure::start, std::nullopt, std::nullopt, "null:Null Output", true,
         false},
        {"NaN rate", std::nullopt, nan, std::nullopt, "null:Null Output", false, false},
        {"infinite rate", std::nullopt, inf, std::nullopt, "null:Null Output", false, false},
        {"negative rate", std::nullopt, -48000.0, std::nullopt, "null:Null Output", false, false},
        {"zero rate", std::nullopt, 0.0, std::nullopt, "null:Null Output", false, false},
        {"NaN buffer", std::nullopt, std::nullopt, nan, "null:Null Output", false, false},
        {"zero buffer", std::nullopt, std::nullopt, 0.0, "null:Null Output", false, false},
        {"huge buffer", std::nullopt, std::nullopt, 1e300, "null:Null Output", false, false},
        {"unknown device", std::nullopt, std::nullopt, std::nullopt, "null:Gone", false, false},
        {"input-only device", std::nullopt, std::nullopt, std::nullopt, "null:Null Input", false, false},
    };
    for (const auto& c : cases) {
        NullAudioBackend backend(NullAudioBackend::Mode::stepped);
        if (c.failure) backend.setFailure(*c.failure, true);
        AudioStreamRequest request;
        request.outputDevice = c.device;
        request.sampleRate = c.rate;
        // Rate and buffer size travel as doubles, so NaN, infinity and 1e300 can arrive here.
        // Converting such a value to an integer is undefined in C++, so it has to be refused
        // before any conversion.
        request.bufferFrames = c.buffer;
        // The callbacks are left empty, so a stream has to open and start without a render
        // function as well.
        auto opened = backend.open(request, {}, loop);
        EXPECT_EQ(opened.stream != nullptr, c.opens) << c.label;
        if (!opened.stream) {
            EXPECT_FALSE(opened.error.empty()) << c.label;
            continue;
        }
        // start() returns the error text, or nothing when it worked, so an empty optional means
        // success. A refused start must also leave the stream not running.
        auto error = opened.stream->start();
        EXPECT_EQ(!error, c.starts) << c.label;
        EXPECT_EQ(opened.stream->isRunning(), c.starts) << c.label;
        if (error) {
            EXPECT_FALSE(error->empty()) << c.label;
        }
    }
    NullAudioBackend none(NullAudioBackend::Mode::stepped);
    none.setFailure(NullAudioBackend::Failure::noDevices, true);
    // The failure hides the devices from the listing and the default too, not just from open().
    EXPECT_TRUE(none.devices().empty());
    EXPECT_EQ(none.defaultOutputDevice(), std::nullopt);
}

TEST(NullAudioBackend, HotPlugAndDefaultChangesRaiseOneChangeEachOnTheLoop) {
    EventLoop loop;
    auto backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    int changes = 0;
    AudioDeviceWatcher watcher(
        backend, loop, [&] { ++changes; }, 0.005);
    // Turning the loop before anything has changed catches a watcher that reports its first look
    // at the devices as a change.
    loop.runFor(0.05);
    EXPECT_EQ(changes, 0) << "nothing changed";
    AudioBackendDevice usb;
    usb.id = "null:USB";
    usb.name = "USB";
    usb.outputChannels = 2;
    usb.nominalRate = 44100;
    backend->addDevice(usb);
    ASSERT_TRUE(loop.runUntil([&] { return changes == 1; }, testing::kPatience));
    // runUntil() returns as soon as the count is 1, so the loop runs on for a while to catch a
    // second report of the same change.
    loop.runFor(0.05);
    EXPECT_EQ(changes, 1);
    backend->setDefaultOutputDevice("null:USB");
    ASSERT_TRUE(loop.runUntil([&] { return changes == 2; }, testing::kPatience));
    loop.runFor(0.05);
    EXPECT_EQ(changes, 2);
}

TEST(NullAudioBackend, RemovingTheDeviceOfARunningStreamReportsItDied) {
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::stepped);
    std::string reason;
    AudioStreamCallbacks callbacks;
    // Stays empty until the stream has died, which makes it the condition the loop below waits
    // for.
    callbacks.died = [&](const std::string& why) { reason = why; };
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    auto opened = backend.open(request, std::move(callbacks), loop);
    ASSERT_TRUE(opened.stream);
    ASSERT_EQ(opened.stream->start(), std::nullopt);
    backend.removeDevice("null:Null Output");
    // No other device steps in as the default output once this one is removed.
    EXPECT_EQ(backend.defaultOutputDevice(), std::nullopt);
    ASSERT_TRUE(loop.runUntil([&] { return !reason.empty(); }, testing::kPatience));
    EXPECT_FALSE(opened.stream->isRunning());
    // A dead stream object can still be called: it refuses to start again and says why.
    EXPECT_EQ(opened.stream->start(), std::optional<std::string>("device is gone"));
}

TEST(NullAudioBackend, RenderThreadAllocatesLocksAndBlocksOnNothing) {
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::stepped);
    EchoCounter echo;
    auto opened = backend.open(nullDuplexRequest(), echo.callbacks(), loop);
    ASSERT_TRUE(opened.stream);
    ASSERT_EQ(opened.stream->start(), std::nullopt);
    backend.step(512);  // first-touch costs of the thread happen before the probe
    // Built before the probe exists, so that making the input is no part of what it measures.
    Planes input{std::vector<float>(4096, 0.25f), std::vector<float>(4096, -0.25f)};
    testing::RenderThreadCounts counts;
    {
        testing::AllocationProbe probe;
        for (int i = 0; i < 20; ++i) backend.step(4096, input);
        // Has to be read while the probe is alive; the comparison waits until its scope has ended.
        counts = probe.renderThreadCounts();
    }
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
    // One block from the warm-up, then 20 steps of 4096 frames, each cut into 8 blocks of 512: 161
    // in all.
    EXPECT_EQ(echo.blocks, 1u + 20u * 8u);

    // The one-buffer player's render side, on the same kind of thread.
    auto shared = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    AudioBufferPlayer player(shared, loop);
    // The steps below ask for 512 + 10 x 4096 = 41,472 frames, more than this looping buffer of
    // 30,000 holds, so the jump back to its start happens under the probe as well.
    ASSERT_EQ(player.play({std::vector<float>(30000, 0.5f)}, 44100, true, nullptr), std::nullopt);
    shared->step(512);
    {
        testing::AllocationProbe probe;
        for (int i = 0; i < 10; ++i) shared->step(4096);
        counts = probe.renderThreadCounts();
    }
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
}

TEST(NullAudioBackend, FreeRunningRendersOnItsOwnClockWithoutAllocatingAndCapturesToWAV) {
    testing::TempDir dir;
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::freeRunning);
    backend.setCapture(dir / "out.wav", 0.1);
    // Atomic because the render callback runs off the test's thread in this mode, while the test
    // polls the count.
    std::atomic<int> blocks{0};
    AudioStreamCallbacks callbacks;
    callbacks.render = [&](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        for (int c = 0; c < channels; ++c) std::fill_n(planes[c], frames, 0.125f * static_cast<float>(c + 1));
        blocks.fetch_add(1);
    };
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.bufferFrames = 256;
    auto opened = backend.open(request, std::move(callbacks), loop);
    ASSERT_TRUE(opened.stream);
    testing::RenderThreadCounts counts;
    {
        // Made before the start, so the render thread's first blocks are counted too: here nothing
        // is warmed up beforehand.
        testing::AllocationProbe probe;
        ASSERT_EQ(opened.stream->start(), std::nullopt);
        // 25 blocks are 6400 frames, more than the 4800 that 0.1 s at 48 kHz allows. The limit is
        // thus reached in the middle of a block: 18 whole blocks make 4608 frames, and the next
        // gives its first 192.
        ASSERT_TRUE(loop.runUntil([&] { return blocks.load() >= 25; }, testing::kPatience));
        counts = probe.renderThreadCounts();
    }
    EXPECT_EQ(counts, testing::RenderThreadCounts{});
    opened.stream->close();
    EXPECT_EQ(backend.finishCapture().problem, "");
    auto file = SoundFile::open(dir / "out.wav");
    ASSERT_TRUE(file);
    EXPECT_EQ(file->channels(), 2);
    EXPECT_EQ(file->sampleRate(), 48000);
    EXPECT_EQ(file->frames(), 4800) << "25 blocks of 256 frames, kept up to the capture's length";
    auto planes = file->readPlanes(4800);
    ASSERT_TRUE(planes);
    // Both levels, 0.125 and 0.25, are exact in binary, so the samples can be compared for
    // equality.
    EXPECT_EQ((*planes)[0][4799], 0.125f);
    EXPECT_EQ((*planes)[1][0], 0.25f);
}

// A ten-minute limit costs the start nothing of its size: the capture is on disk while it plays,
// and what was played is whole in the file once the stream closes.
TEST(NullAudioBackend, ACaptureIsWrittenAsItPlaysAndItsLimitCostsTheStartNoMemory) {
    testing::TempDir dir;
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::freeRunning);
    const auto wav = dir / "long.wav";
    // 600 seconds of stereo floats at 48 kHz come to 230,400,000 bytes, so a buffer made for the
    // whole limit would be far above the 8 MiB allowed below.
    backend.setCapture(wav, 600);
    std::atomic<std::uint64_t> blocks{0};
    AudioStreamCallbacks callbacks;
    callbacks.render = [&](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        // Block n sounds (n mod 1000) / 1000 on the left and half a step more on the right, so
        // that a lost, repeated or swapped block shows up in the file.
        const auto at = static_cast<float>(blocks.fetch_add(1) % 1000);
        for (int c = 0; c < channels; ++c) std::fill_n(planes[c], frames, (at + 0.5f * static_cast<float>(c)) / 1000);
    };
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.bufferFrames = 256;
    auto opened = backend.open(request, std::move(callbacks), loop);
    ASSERT_TRUE(opened.stream);
    std::size_t largest = 0;
    {
        testing::AllocationProbe probe;
        ASSERT_EQ(opened.stream->start(), std::nullopt);
        // Read right after the start and inside the probe's scope, so it covers what starting
        // costs and little of the playing that follows.
        largest = probe.largest();
    }
    EXPECT_LT(largest, std::size_t{8} << 20) << "a ring of a few seconds at most";

    auto partial = wav;
    partial += ".partial";
    // The file may not exist yet when the loop first asks, so the overload that reports an error
    // is used and a failure counts as size 0; the throwing one would end the test.
    const auto onDisk = [&partial] {
        std::error_code error;
        const auto size = std::filesystem::file_size(partial, error);
        return error ? 0 : size;
    };
    // A quarter of a second of stereo floats.
    ASSERT_TRUE(loop.runUntil([&] { return onDisk() > 96000; }, testing::kPatience));
    EXPECT_FALSE(std::filesystem::exists(wav));
    opened.stream->close();
    EXPECT_FALSE(std::filesystem::exists(wav)) << "a later stream goes on in the same file";
    EXPECT_EQ(backend.finishCapture().problem, "");
    EXPECT_FALSE(std::filesystem::exists(partial));

    // Read after close(), when no more blocks are rendered, so the number is final and can be held
    // against the length of the file.
    const auto rendered = blocks.load();
    auto file = SoundFile::open(wav);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->frames(), static_cast<std::int64_t>(rendered * 256)) << "every block, none lost";
    auto planes = file->readPlanes(file->frames());
    ASSERT_TRUE(planes);
    ASSERT_EQ(planes->size(), 2u);
    // Takes the first frame of a block on the left and its last frame on the right, so a shift by
    // a single frame fails as well. The expected values repeat the callback's float arithmetic,
    // which keeps the comparison exact.
    for (std::uint64_t block = 0; block < rendered; ++block) {
        const auto at = static_cast<float>(block % 1000);
        ASSERT_EQ((*planes)[0][block * 256], at / 1000) << block;
        ASSERT_EQ((*planes)[1][block * 256 + 255], (at + 0.5f) / 1000) << block;
    }
}

// The start asks about a capture's path without writing there: the path may be the capture of
// another run, whose partial file is named and left as it is.
TEST(NullAudioBackend, AnUnwritableCapturePathIsNamedWithoutTouchingIt) {
    testing::TempDir dir;
    EXPECT_EQ(NullAudioBackend::captureProblem(dir / "fine.wav"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "the probe leaves nothing";
    // The folder "missing" does not exist, so the text must carry the system's own reason and the
    // full path of the capture.
    const auto missing = NullAudioBackend::captureProblem(dir / "missing" / "x.wav");
    ASSERT_TRUE(missing);
    EXPECT_NE(missing->find("cannot write the capture " + (dir / "missing" / "x.wav").string() +
                            ": No such file or directory"),
              std::string::npos)
        << *missing;
    const auto folder = NullAudioBackend::captureProblem(dir.path());
    ASSERT_TRUE(folder);
    EXPECT_NE(folder->find("it is a folder"), std::string::npos) << *folder;

    const std::string held = "RIFF what another capture wrote";
    writeFileAtomically(dir / "taken.wav.partial", held);
    // Asking about a path and claiming it differ here: a partial file already in place is no
    // problem to captureProblem(), while claimCapture() refuses and fills in the reason.
    EXPECT_EQ(NullAudioBackend::captureProblem(dir / "taken.wav"), std::nullopt);
    EXPECT_EQ(readFile(dir / "taken.wav.partial"), held);
    std::string refusal;
    EXPECT_FALSE(NullAudioBackend::claimCapture(dir / "taken.wav", refusal));
    EXPECT_NE(refusal.find((dir / "taken.wav.partial").string() +
                           " is already there (what a capture that did not finish left); move it away first"),
              std::string::npos)
        << refusal;
    EXPECT_EQ(readFile(dir / "taken.wav.partial"), held);

    // Nor does a capture that finds it there when it begins to write.
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::stepped);
    backend.setCapture(dir / "taken.wav", 1);
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    auto opened = backend.open(request, {}, loop);
    ASSERT_TRUE(opened.stream);
    // The start succeeds although the capture cannot write: the sound goes on, and the refusal
    // comes out in finishCapture().
    ASSERT_EQ(opened.stream->start(), std::nullopt);
    backend.step(4800);
    opened.stream->close();
    EXPECT_NE(backend.finishCapture().problem.find("taken.wav.partial is already there"), std::string::npos);
    EXPECT_EQ(readFile(dir / "taken.wav.partial"), held);
    EXPECT_FALSE(std::filesystem::exists(dir / "taken.wav"));
}

// A claim takes the capture's path at once: a second claim is refused, naming the running capture,
// until the first is gone; a claim nothing took, and a capture that played nothing, leave no file
// and an earlier one of the name as it was; one that played says what its file holds.
TEST(NullAudioBackend, AClaimTakesThePathAtOnceAndACaptureSaysWhatItLeft) {
    testing::TempDir dir;
    const auto wav = dir / "take.wav";
    const auto partial = dir / "take.wav.partial";
    std::string refusal;
    {
        auto claim = NullAudioBackend::claimCapture(wav, refusal);
        ASSERT_TRUE(claim) << refusal;
        // The claim makes the partial file at once, before any stream exists. That file is what a
        // later claim runs into.
        EXPECT_TRUE(std::filesystem::exists(partial));
        // The reason differs from the one for a leftover file: while the first claim is alive, the
        // partial file is said to belong to a capture that still runs.
        EXPECT_FALSE(NullAudioBackend::claimCapture(wav, refusal));
        EXPECT_NE(
            refusal.find(partial.string() + " is already there (the capture of another qarn-host, which still runs)"),
            std::string::npos)
            << refusal;
    }
    EXPECT_FALSE(std::filesystem::exists(partial)) << "a claim nothing took leaves its empty file";

    // Put there so the run that plays nothing can show that it leaves an existing file of the
    // final name alone.
    writeFileAtomically(wav, "an earlier take");
    EventLoop loop;
    // The silent run has to come first, because the one that plays replaces the earlier take which
    // the silent run expects to find.
    for (const bool plays : {false, true}) {
        SCOPED_TRACE(plays ? "played" : "nothing played");
        NullAudioBackend backend(NullAudioBackend::Mode::stepped);
        auto claim = NullAudioBackend::claimCapture(wav, refusal);
        ASSERT_TRUE(claim) << refusal;
        // Takes the claim over, so the path stays claimed for as long as the backend's capture
        // lasts and the local variable no longer holds it.
        backend.setCapture(std::move(claim), 1);
        EXPECT_FALSE(NullAudioBackend::claimCapture(wav, refusal)) << "the capture holds the claim";
        if (plays) {
            AudioStreamRequest request;
            request.outputDevice = "null:Null Output";
            auto opened = backend.open(request, {}, loop);
            ASSERT_TRUE(opened.stream);
            ASSERT_EQ(opened.stream->start(), std::nullopt);
            // 4800 frames are a tenth of the one-second limit, so the file must hold all of them.
            backend.step(4800);
            opened.stream->close();
        }
        const auto outcome = backend.finishCapture();
        EXPECT_EQ(outcome.problem, "");
        EXPECT_FALSE(std::filesystem::exists(partial));
        EXPECT_EQ(outcome.written, plays);
        if (!plays) {
            EXPECT_EQ(outcome.frames, 0u);
            EXPECT_EQ(readFile(wav), "an earlier take");
            continue;
        }
        EXPECT_EQ(outcome.frames, 4800u);
        EXPECT_EQ(outcome.sampleRate, 48000);
        // The size reported must match the finished file, header included, and not just the
        // samples.
        EXPECT_EQ(outcome.bytes, std::filesystem::file_size(wav));
        auto file = SoundFile::open(wav);
        ASSERT_TRUE(file);
        EXPECT_EQ(file->frames(), 4800);
    }
}

// Plays `value` on a new stream of `backend` for at least 4800 frames, then closes it; the frames
// it played.
std::uint64_t playOneStream(NullAudioBackend& backend, NullAudioBackend::Mode mode, EventLoop& loop, float value) {
    // Adds up frames, as each render call contributes the length of its block. The callback shares
    // ownership, so the counter lasts as long as the callback does.
    auto blocks = std::make_shared<std::atomic<std::uint64_t>>(0);
    AudioStreamCallbacks callbacks;
    callbacks.render = [blocks, value](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        for (int c = 0; c < channels; ++c) std::fill_n(planes[c], frames, value);
        blocks->fetch_add(frames);
    };
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.bufferFrames = 256;
    auto opened = backend.open(request, std::move(callbacks), loop);
    EXPECT_TRUE(opened.stream);
    // gtest's ASSERT macros need a function that returns void, so a failed open is reported by the
    // line above and left by hand here.
    if (!opened.stream) return 0;
    EXPECT_EQ(opened.stream->start(), std::nullopt);
    // A stepped backend has rendered exactly 4800 frames when step() returns. A free-running one
    // renders whole blocks of 256 until the loop sees enough, so it plays at least 19 of them,
    // 4864 frames, and often more; callers must use the returned number.
    if (mode == NullAudioBackend::Mode::stepped) backend.step(4800);
    else EXPECT_TRUE(loop.runUntil([&] { return blocks->load() >= 4800; }, testing::kPatience));
    opened.stream->close();
    // Taken after close(), so blocks rendered between the wait and the close are in the sum.
    return blocks->load();
}

// A device reopened after a stall goes on in the same capture: what the first stream played stays
// at its start, and the file is moved into place once, when the capture finishes.
TEST(NullAudioBackend, AReopenedStreamGoesOnInTheSameCapture) {
    for (const auto mode : {NullAudioBackend::Mode::stepped, NullAudioBackend::Mode::freeRunning}) {
        SCOPED_TRACE(mode == NullAudioBackend::Mode::stepped ? "stepped" : "free-running");
        testing::TempDir dir;
        EventLoop loop;
        NullAudioBackend backend(mode);
        const auto wav = dir / "played.wav";
        backend.setCapture(wav, 600);
        // The two streams play different levels, so the file shows where one ends and the other
        // begins.
        const std::uint64_t first = playOneStream(backend, mode, loop, 0.25f);
        const std::uint64_t second = playOneStream(backend, mode, loop, 0.5f);
        EXPECT_FALSE(std::filesystem::exists(wav));
        EXPECT_EQ(backend.finishCapture().problem, "");
        auto file = SoundFile::open(wav);
        ASSERT_TRUE(file);
        ASSERT_EQ(file->frames(), static_cast<std::int64_t>(first + second));
        auto planes = file->readPlanes(file->frames());
        ASSERT_TRUE(planes);
        const std::vector<float>& left = (*planes)[0];
        // Counting the level over the whole of each part proves that there is no gap, no overlap
        // and no silence at the seam: the first stream fills its frames and the second all the
        // rest.
        EXPECT_EQ(std::count(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(first), 0.25f),
                  static_cast<std::ptrdiff_t>(first));
        EXPECT_EQ(std::count(left.begin() + static_cast<std::ptrdiff_t>(first), left.end(), 0.5f),
                  static_cast<std::ptrdiff_t>(second));
    }
}

// A stream started again while it runs keeps the capture it had (none, when it began before the
// capture): the next stream still captures.
TEST(NullAudioBackend, StartingARunningStreamAgainLeavesTheCaptureToTheNextOne) {
    testing::TempDir dir;
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::stepped);
    AudioStreamCallbacks callbacks;
    callbacks.render = [](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        for (int c = 0; c < channels; ++c) std::fill_n(planes[c], frames, 0.25f);
    };
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.bufferFrames = 256;
    auto early = backend.open(request, std::move(callbacks), loop);
    ASSERT_TRUE(early.stream);
    // Started before any capture is set, so this stream has none to write to.
    ASSERT_EQ(early.stream->start(), std::nullopt);
    const auto wav = dir / "played.wav";
    backend.setCapture(wav, 600);
    // Starting it again is no error, but it must not pick up the capture set in between.
    EXPECT_EQ(early.stream->start(), std::nullopt);
    early.stream->close();
    const std::uint64_t played = playOneStream(backend, NullAudioBackend::Mode::stepped, loop, 0.5f);
    EXPECT_EQ(backend.finishCapture().problem, "");
    auto file = SoundFile::open(wav);
    ASSERT_TRUE(file);
    // Holds the second stream's frames alone; the early stream would have claimed the capture for
    // itself if its repeated start had taken it.
    EXPECT_EQ(file->frames(), static_cast<std::int64_t>(played));
}

// With a playing flag, a capture keeps only the blocks rendered while it holds, and its limit
// counts only those; reaching the limit is said once, and is no problem of the capture.
TEST(NullAudioBackend, ACaptureKeepsWhatPlaysAndItsLimitCountsOnlyThat) {
    testing::TempDir dir;
    EventLoop loop;
    NullAudioBackend backend(NullAudioBackend::Mode::freeRunning);
    auto playing = std::make_shared<std::atomic<bool>>(false);
    // Guards the notes, so the function below may be called from another thread than the test's.
    std::mutex noteLock;
    std::vector<std::string> notes;
    const auto wav = dir / "played.wav";
    // 25 blocks of 256 frames.
    backend.setCapture(wav, 6400.0 / 48000, playing, [&](const std::string& line) {
        std::lock_guard guard(noteLock);
        notes.push_back(line);
    });
    std::atomic<int> blocks{0};
    AudioStreamCallbacks callbacks;
    // Blocks 10 to 19, 30 to 39, 50 to 59 and so on play; each sounds its number.
    callbacks.render = [&](float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
        const int block = blocks.fetch_add(1);
        // Set inside the render call, so it already decides about the block being rendered: 9 / 10
        // is 0 and block 9 is dropped, 10 / 10 is 1 and block 10 is kept, 20 / 10 is 2 and block
        // 20 is dropped again.
        playing->store((block / 10) % 2 == 1);
        for (int c = 0; c < channels; ++c) std::fill_n(planes[c], frames, static_cast<float>(block));
    };
    AudioStreamRequest request;
    request.outputDevice = "null:Null Output";
    request.bufferFrames = 256;
    auto opened = backend.open(request, std::move(callbacks), loop);
    ASSERT_TRUE(opened.stream);
    ASSERT_EQ(opened.stream->start(), std::nullopt);
    // The limit is reached at block 54, after 10 + 10 + 5 kept blocks. Waiting for 80 lets blocks
    // 55 to 59 and 70 to 79 play past it, so a note given more than once would be seen.
    ASSERT_TRUE(loop.runUntil([&] { return blocks.load() >= 80; }, testing::kPatience));
    opened.stream->close();
    EXPECT_EQ(backend.finishCapture().problem, "");
    {
        std::lock_guard guard(noteLock);
        ASSERT_EQ(notes.size(), 1u) << ::testing::PrintToString(notes);
        EXPECT_EQ(notes[0], "the capture " + wav.string() +
                                " holds its limit of 0.1 s of play: what plays after it is not in it");
    }
    auto file = SoundFile::open(wav);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->frames(), 6400);
    auto planes = file->readPlanes(6400);
    ASSERT_TRUE(planes);
    // The playing blocks in order up to the limit of 25, with the pauses between them left out.
    const int kept[] = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 30, 31, 32,
                        33, 34, 35, 36, 37, 38, 39, 50, 51, 52, 53, 54};
    for (std::size_t i = 0; i < std::size(kept); ++i) {
        EXPECT_EQ((*planes)[0][i * 256], static_cast<float>(kept[i])) << i;
        EXPECT_EQ((*planes)[1][i * 256 + 255], static_cast<float>(kept[i])) << i;
    }
}

TEST(AudioBufferPlayer, PlaysOnceThenCompletesOnTheLoop) {
    EventLoop loop;
    auto backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    AudioBufferPlayer player(backend, loop);
    // The ramp begins at 0.001 and not at 0, so a first frame that was lost could not pass for
    // silence.
    std::vector<float> mono(700);
    for (std::size_t i = 0; i < mono.size(); ++i) mono[i] = static_cast<float>(i + 1) / 1000.0f;
    int done = 0;
    ASSERT_EQ(player.play({mono}, 48000, false, [&] { ++done; }), std::nullopt);
    // The buffer ends at frame 700, inside the second block of 512, and the rest of that block
    // must be filled with zeros.
    auto out = backend->step(1024);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(std::vector<float>(out[0].begin(), out[0].begin() + 700), mono);
    EXPECT_EQ(out[1][699], mono[699]) << "a mono buffer sounds on both channels";
    EXPECT_EQ(out[0][700], 0.0f);
    ASSERT_TRUE(loop.runUntil([&] { return done == 1; }, testing::kPatience));
    EXPECT_FALSE(player.isPlaying());
    // Turns the loop past the first completion to catch a second one.
    loop.runFor(0.03);
    EXPECT_EQ(done, 1);
}

TEST(AudioBufferPlayer, LoopsResamplesAndStopsWithoutCompletion) {
    EventLoop loop;
    auto backend = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped);
    AudioBufferPlayer player(backend, loop);
    int done = 0;
    // Ten frames out of a looping buffer of four pass its end twice, at frames 4 and 8, without a
    // gap.
    ASSERT_EQ(player.play({{0.f, 1.f, 2.f, 3.f}, {4.f, 5.f, 6.f, 7.f}}, 48000, true, [&] { ++done; }), std::nullopt);
    auto out = backend->step(10);
    EXPECT_EQ(out[0], (std::vector<float>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1}));
    EXPECT_EQ(out[1][5], 5.f);
    loop.runFor(0.03);
    EXPECT_EQ(done, 0);
    // A stopped player does not report completion: the callback is for a buffer that has played to
    // its end.
    player.stop();
    EXPECT_FALSE(player.isPlaying());
    EXPECT_EQ(done, 0);

    // 24 kHz is not among the device's rates: it runs at 48 kHz and the buffer is read at half speed.
    ASSERT_EQ(player.play({{0.f, 1.f, 2.f}}, 24000, false, [&] { ++done; }), std::nullopt);
    out = backend->step(8);
    EXPECT_EQ(out[0], (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 1, 0, 0})) << "the last sample fades to silence";
    ASSERT_TRUE(loop.runUntil([&] { return done == 1; }, testing::kPatience));

    backend->setFailure(NullAudioBackend::Failure::rate, true);
    EXPECT_NE(player.play({{0.f, 1.f, 2.f}}, 44100, false, nullptr), std::nullopt) << "a refused rate is an error";
    backend->setFailure(NullAudioBackend::Failure::rate, false);
    backend->setFailure(NullAudioBackend::Failure::start, true);
    // A refused start comes back as the return value and the completion is not called, so the
    // count stays at the 1 from the buffer before.
    EXPECT_NE(player.play({{0.f}}, 48000, false, [&] { ++done; }), std::nullopt);
    EXPECT_FALSE(player.isPlaying());
    loop.runFor(0.03);
    EXPECT_EQ(done, 1);
}

TEST(AudioDeviceBackend, ChannelNamesFallBackToNumberedNames) {
    AudioBackendDevice device;
    // Both ways a name can be lacking are covered: an empty entry for input 1, and no entry at all
    // for output 1.
    device.inputChannelNames = {"Mic", ""};
    device.outputChannelNames = {"Left"};
    struct Case {
        int channel;
        bool input;
        const char* name;
    };
    // Channels count from 0 but the made-up names count from 1, so channel 1 becomes "Input 2" or
    // "Output 2".
    const Case cases[] = {{0, true, "Mic"}, {1, true, "Input 2"}, {0, false, "Left"}, {1, false, "Output 2"}};
    for (const auto& c : cases) EXPECT_EQ(channelName(device, c.channel, c.input), c.name) << c.channel;
}

}  // namespace
}  // namespace qarn
