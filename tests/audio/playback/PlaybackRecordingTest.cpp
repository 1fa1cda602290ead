/*
 * Tests recording through the playback engine: arming, monitoring, audio takes, loop laps, MIDI
 * takes and the render thread's behaviour over a long take. A rig drives a null audio device by
 * hand, so song time moves only when a test steps it and each input sample can be computed from
 * its frame number. A test arms a track, requests recording, plays, runs the clock forward and
 * stops; the engine then hands clips or notes to its callbacks, where the test collects them.
 * Takes are compared with the input by sample value and by tick. At 48 kHz and 120 BPM a quarter
 * note is 960 ticks, one tick is 50 samples and a 4/4 bar is 96,000 samples.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <mutex>

#include "audio/devices/AudioSession.h"
#include "audio/mix/PlaybackTimeline.h"
#include "audio/playback/PlaybackActionMarks.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackFakes.h"
#include "audio/sources/ClipPeer.h"
#include "foundation/AppPaths.h"
#include "foundation/AudioFileFace.h"
#include "foundation/L10n.h"
#include "midi/MIDIInputMonitor.h"
#include "model/document/AudioTrackItem.h"
#include "platform/Environment.h"
#include "platform/MainLoop.h"
#include "platform/VirtualMidiInputBackend.h"
#include "support/AllocationProbe.h"
#include "support/OrdinaryUser.h"
#include "support/Patience.h"
#include "support/PythonPeer.h"
#include "support/Soxi.h"

// Every fsync of this program passes here, so a test can see which files were made durable.
namespace fsync_watch {
// Guards the flag and the list below, since a flush may come from a thread other than the test's.
std::mutex lock;
bool watching = false;
std::vector<std::string> paths;
}  // namespace fsync_watch

extern "C" int fsync(int fd) {
    using Real = int (*)(int);
    // Looks up the next definition of the symbol after this program's own, which is the C
    // library's. Calling fsync by name here would recurse without end.
    static const auto real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "fsync"));
    {
        // The lock covers the bookkeeping alone and is released before the real flush, so a slow
        // disk does not hold up other threads.
        std::lock_guard held(fsync_watch::lock);
        if (fsync_watch::watching) {
            char target[4096];
            // A descriptor has no name of its own; Linux shows its path as a link under /proc. The
            // path is the one at the time of the flush, so a file renamed afterwards is listed
            // under its earlier name.
            const std::string link = "/proc/self/fd/" + std::to_string(fd);
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
            // The call readlink does not end its result with a zero byte, so the length must be
            // passed along. Zero or a negative result means there is no path to note.
            if (n > 0) fsync_watch::paths.emplace_back(target, static_cast<std::size_t>(n));
        }
    }
    return real(fd);
}

namespace qarn {
namespace {

namespace fs = std::filesystem;

constexpr double rate = 48000;
// This is 2^20. Dividing a frame number by it loses nothing in a 32-bit float for the ranges used
// here, even with a channel offset of 1 added, so samples can be compared for equality and each
// value tells which frame it came from.
constexpr float rampScale = 1048576.0f;

std::string notice(const std::string& key) { return L10n::shared().t(key, key); }

// Starts from the null output at the test rate, so one device serves both directions and the input
// side is all that varies.
AudioBackendDevice withInputs(int inputs, std::uint32_t latency) {
    AudioBackendDevice out = testing::nullOutputAt(rate);
    out.inputChannels = inputs;
    out.inputLatencyFrames = latency;
    return out;
}

// A stepped null device with `inputs` input channels and an input latency, its session and an
// engine playing an empty song in 4/4 at 120 BPM unless told otherwise.
struct RecordingRig {
    testing::TempDir home{true};
    EventLoop loop;
    // Built on the loop, so it has to stay declared after it; members are then destroyed in the
    // reverse order.
    RetireQueue retire{loop};
    testing::ManualClock clock{100};
    std::shared_ptr<NullAudioBackend> device;
    std::unique_ptr<AudioSession> session;
    std::unique_ptr<PlaybackEngine> engine;
    std::vector<TempoSlot> tempos{TempoSlot(0, 120)};
    std::vector<TimeSignatureSlot> signatures{TimeSignatureSlot(0, 4, 4)};

    RecordingRig(int inputs, std::uint32_t latency)
        : RecordingRig({withInputs(inputs, latency)}, "null:Out", inputs > 0) {}
    // `devices` with `output` chosen for both directions, or for output alone.
    RecordingRig(std::vector<AudioBackendDevice> devices, const std::string& output, bool input,
                 std::optional<std::string> inputDevice = std::nullopt) {
        AppPaths::resetForTesting();
        device = std::make_shared<NullAudioBackend>(NullAudioBackend::Mode::stepped, std::move(devices));
        device->setDefaultOutputDevice(output);
        device->setDefaultInputDevice(inputDevice.value_or(output));
        session = std::make_unique<AudioSession>(device, loop, retire, 0.005);
        // The devices chosen, as the shell's device settings store them.
        if (input) session->activate({output, inputDevice.value_or(output)}, rate, std::nullopt, true);
        PlaybackEngine::Services services;
        services.session = session.get();
        services.loop = &loop;
        services.retireQueue = &retire;
        services.now = clock.function();
        engine = std::make_unique<PlaybackEngine>(services);
        // Both providers read the rig's vectors at the time of the call, so a test may replace
        // them after construction but before play. They capture the rig's address, so a rig must
        // not be copied or moved.
        engine->arrangementTempoSlotsProvider = [this] { return tempos; };
        engine->arrangementTimeSignaturesProvider = [this] { return signatures; };
    }
    ~RecordingRig() {
        // The engine holds a plain pointer to the session and must go first. Work that either
        // leaves on the loop is run by the drain while the loop still exists.
        engine.reset();
        session.reset();
        loop.drain();
        AppPaths::resetForTesting();
    }
    bool play(double bar = 0) {
        // The timeline carries tempos and signatures but no clips, so the output is silent and the
        // song never ends by itself before a test stops it.
        PlaybackTimeline timeline;
        timeline.tempoSlots = tempos;
        timeline.timeSignatures = signatures;
        return engine->play(timeline, 120, bar, signatures[0].beatsPerBar, signatures[0].beatUnit, {}, {}, signatures,
                            tempos, {}, {}, {}, {}, {}, {});
    }
    // Runs the clock to `sample` in steps of at most 0.1 s, feeding `input(frame)` per channel, with
    // a live update after every step.
    void runTo(std::uint64_t sample, const std::function<float(int, std::uint64_t)>& input = {}, int channels = 0) {
        while (engine->currentPlaybackSample() < sample) {
            const std::uint64_t at = engine->currentPlaybackSample();
            // 4,800 frames are 0.1 s. The last step is shorter when needed, so the clock lands
            // exactly on the target: 10,000 frames run as 4,800, 4,800 and 400.
            const auto n = static_cast<std::uint32_t>(std::min<std::uint64_t>(sample - at, 4800));
            std::vector<std::vector<float>> planes;
            for (int c = 0; c < channels; ++c) {
                planes.emplace_back(n);
                for (std::uint32_t i = 0; i < n; ++i) planes.back()[i] = input(c, at - startSample + i);
            }
            const auto out = device->step(n, planes);
            // A failed step leaves this function at once; the clock would not move and the loop
            // would otherwise go on for ever.
            ASSERT_FALSE(out.empty());
            loop.drain();
            engine->pumpRecordingLiveTicks();
        }
    }
    // Arms `track` for a mono take from `channel`.
    void armMono(const std::string& track, std::int64_t channel) {
        // The provider answers alike for each track ID, so arming several tracks after this gives
        // them all the same mono channel.
        engine->recordingConfigProvider = [channel](const std::string&) {
            return PlaybackEngine::RecordingInputConfig{true, channel, std::nullopt};
        };
        engine->armAudioTrack(track);
    }
    // Asks for recording and plays from `bar`, the take's first frame kept in `startSample`.
    bool startTake(double bar = 0) {
        // The request has to be set before play, because play is what starts the take of the armed
        // tracks.
        engine->recordRequested = true;
        if (!play(bar)) return false;
        // Read before the first step, so that input frame 0 is the first frame the device delivers
        // to the take.
        startSample = engine->currentPlaybackSample();
        return true;
    }
    // Stays 0 for tests that play from bar 0 without startTake, where the song's sample 0 and the
    // take's first frame are the same.
    std::uint64_t startSample = 0;
};

// --- Arming and monitoring ------------------------------------------------------------------------

TEST(RecordArming, ArmSetsPermissionAndMonitoringFollowTheRules) {
    testing::SteppedDevice rig(rate);
    PlaybackEngine engine(rig.services());
    AudioTrackItem a("A"), b("B"), c("C");
    a.monitorMode = "auto";
    b.monitorMode = "in";
    c.monitorMode = "off";
    const std::string A = a.id.string(), B = b.id.string(), C = c.id.string();
    auto status = PlaybackEngine::CapturePermission::authorized;
    std::vector<std::function<void(bool)>> asked;
    // Captured by reference, so steps further down change the permission simply by assigning to
    // the variable.
    engine.capturePermissionStatus = [&] { return status; };
    // Answers are kept instead of given, which lets later steps deliver them late and out of turn.
    engine.capturePermissionRequest = [&](std::function<void(bool)> answer) { asked.push_back(std::move(answer)); };

    using Set = std::set<std::string>;
    struct Step {
        const char* what;
        std::function<void()> act;
        Set audio, midi, monitored;
        bool always;
        std::optional<std::string> pending;
    };
    // Audio arms add up, and arming one again changes nothing. Arming a MIDI track clears the
    // audio arms and the other way round. A track in mode "in" is monitored whether armed or not,
    // one in "auto" while armed, and one in "off" not even then.
    const std::vector<Step> steps{
        {"modes",
         [&] {
             engine.syncMonitorModes({a, b, c});
         },
         {},
         {},
         {B},
         true,
         {}},
        {"arm audio", [&] { engine.armAudioTrack(A); }, {A}, {}, {A, B}, true, {}},
        {"arm again", [&] { engine.armAudioTrack(A); }, {A}, {}, {A, B}, true, {}},
        {"arm midi", [&] { engine.armMIDITrack("m1"); }, {}, {"m1"}, {B}, true, {}},
        {"midi again", [&] { engine.armMIDITrack("m1"); }, {}, {"m1"}, {B}, true, {}},
        {"audio off-mode", [&] { engine.armAudioTrack(C); }, {C}, {}, {B}, true, {}},
        {"add auto", [&] { engine.armAudioTrack(A); }, {A, C}, {}, {A, B}, true, {}},
        {"prune all valid",
         [&] {
             // The list names the tracks that still exist; an arm whose track is listed survives.
             engine.pruneRecordArms({A, B, C});
         },
         {A, C},
         {},
         {A, B},
         true,
         {}},
        {"prune",
         [&] {
             // Leaving A out drops its arm, and with the arm goes the monitoring that its "auto"
             // mode gave it.
             engine.pruneRecordArms({B, C});
         },
         {C},
         {},
         {B},
         true,
         {}},
        {"disarm", [&] { engine.disarmAudioTrack(C); }, {}, {}, {B}, true, {}},
        {"no always",
         [&] {
             // B is absent from the list, so its always-on monitoring ends with it and no track is
             // left to keep the input open for.
             engine.syncMonitorModes({a, c});
         },
         {},
         {},
         {},
         false,
         {}},
        {"refused",
         [&] {
             status = PlaybackEngine::CapturePermission::denied;
             // With permission denied the arm is refused straight away: nothing becomes pending,
             // no request is sent, and a notice is raised that is checked after the table.
             engine.armAudioTrack(A);
         },
         {},
         {},
         {},
         false,
         {}},
        {"ask",
         [&] {
             status = PlaybackEngine::CapturePermission::undetermined;
             // With permission undecided the track is not armed but remembered as pending, and one
             // request goes out. Asking for another track replaces the pending one.
             engine.armAudioTrack(A);
         },
         {},
         {},
         {},
         false,
         A},
        {"ask for another", [&] { engine.armAudioTrack(C); }, {}, {}, {}, false, C},
        {"late answer",
         [&] {
             // This is the answer to the request made for A, which C has since replaced. A yes
             // must neither arm A nor use up C's pending request.
             asked[0](true);
             rig.loop.drain();
         },
         {},
         {},
         {},
         false,
         C},
        {"answer",
         [&] {
             // The status variable still says undetermined here, so the arm rests on the answer
             // itself and not on a second look at the status.
             asked[1](true);
             // The answer takes effect through the main loop, so the state is compared after the
             // loop has run.
             rig.loop.drain();
         },
         {C},
         {},
         {},
         false,
         {}},
        {"monitor auto",
         [&] {
             engine.syncMonitorModes({a, b, c});
         },
         {C},
         {},
         {B},
         true,
         {}},
        {"clear", [&] { engine.clearRecordArms(); }, {}, {}, {B}, true, {}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        EXPECT_EQ(engine.armedAudioTrackIDs.get(), step.audio);
        EXPECT_EQ(engine.armedMIDITrackIDs.get(), step.midi);
        EXPECT_EQ(engine.monitoringTrackIDs(), step.monitored);
        EXPECT_EQ(engine.hasAlwaysMonitorTrack(), step.always);
        EXPECT_EQ(engine.pendingAudioArmTrackID(), step.pending);
    }
    // One request for A and one for C; the denied arm and the arms made while authorized asked
    // nothing.
    EXPECT_EQ(asked.size(), 2u);
    EXPECT_EQ(engine.recordingIssueNotice.get(), notice("recording.notice.permissionDenied"));
    // The comparison above would also hold if both sides were the bare key, so this shows that a
    // real text was found.
    EXPECT_NE(*engine.recordingIssueNotice.get(), "recording.notice.permissionDenied");

    // Nothing to start while stopped; nothing to finish but the request.
    engine.armAudioTrack(A);
    engine.recordRequested = true;
    engine.startRecordingDuringPlayback(0, 120);
    EXPECT_FALSE(engine.isAnyRecordingActive());
    engine.finalizeActiveRecordings();
    EXPECT_FALSE(engine.recordRequested);
    engine.clearRecordingIssueNotice();
    EXPECT_FALSE(engine.recordingIssueNotice.get());
}

// --- Audio takes ----------------------------------------------------------------------------------

struct Clips {
    std::vector<std::pair<std::string, AudioClip>> finished;
    struct Lap {
        std::string trackID;
        AudioClip clip;
        double tick;
        std::int64_t lap;
    };
    std::vector<Lap> laps;
    void attach(PlaybackEngine& engine) {
        // Both callbacks hold this object's address, so it must still be alive whenever a take is
        // finished, whether by a stop, a pause or the engine's destruction.
        engine.onRecordingFinished = [this](const std::string& id, const AudioClip& clip) {
            finished.emplace_back(id, clip);
        };
        engine.onRecordingLapFinished = [this](const std::string& id, const AudioClip& clip, double tick,
                                               std::int64_t lap) {
            laps.push_back({id, clip, tick, lap});
        };
    }
};

fs::path pathOf(const AudioClip& clip) { return clip.asset().value; }

TEST(AudioRecording, AThreeChannelInputWithChannelFiveRecordsItsLastChannelInTheProject) {
    RecordingRig rig(3, 0);
    Clips clips;
    clips.attach(*rig.engine);
    rig.engine->projectRoot = rig.home / "project";
    // Asks for a stereo take from channel 5 of a device that has channels 0 to 2. The engine falls
    // back to the last one, which is why the sample checks below expect channel 2's offset of 2 *
    // 0.25 = 0.5.
    rig.engine->recordingConfigProvider = [](const std::string&) {
        return PlaybackEngine::RecordingInputConfig{false, 5, std::nullopt};
    };
    rig.engine->armAudioTrack("t1");
    rig.engine->armAudioTrack("t2");
    rig.engine->recordRequested = true;
    ASSERT_TRUE(rig.play(4));
    ASSERT_TRUE(rig.engine->recorder().isRecording());
    EXPECT_TRUE(rig.engine->isAudioRecordingTarget("t2"));
    // The take begins at bar 4, so the start is noted by hand to make the input ramp begin at
    // frame 0.
    rig.startSample = rig.engine->currentPlaybackSample();
    rig.runTo(
        rig.startSample + 24000, [](int c, std::uint64_t i) { return c * 0.25f + static_cast<float>(i) / rampScale; },
        3);
    // The live view exists while the take runs and is gone after the stop; 24,000 frames at 48 kHz
    // are its 0.5 s.
    ASSERT_TRUE(rig.engine->recordingLiveStore().live.get());
    EXPECT_DOUBLE_EQ(rig.engine->recordingLiveStore().live.get()->durationSec, 0.5);
    rig.engine->stop();
    EXPECT_FALSE(rig.engine->recordRequested);
    EXPECT_FALSE(rig.engine->recordingLiveStore().live.get());

    ASSERT_EQ(clips.finished.size(), 2u);
    const AudioClip& clip = clips.finished[0].second;
    // Two armed tracks share one take: both are handed an equal clip, which refers to the same
    // file.
    EXPECT_EQ(clips.finished[1].second, clip);
    // A 4/4 bar is 1,920 ticks, and with a latency of 0 nothing is taken off.
    EXPECT_DOUBLE_EQ(clip.startTick, 4 * 1920);
    EXPECT_DOUBLE_EQ(clip.durationSec, 0.5);
    EXPECT_FALSE(clip.lapIndex);
    const fs::path file = pathOf(clip);
    EXPECT_EQ(file.parent_path(), rig.home / "project" / "assets" / "recordings");
    EXPECT_EQ(file.filename().string().rfind("rec_", 0), 0u);
    EXPECT_EQ(file.extension(), ".wav");
    EXPECT_EQ(testing::soxi(file, "-c"), "2");
    EXPECT_EQ(testing::soxi(file, "-e"), "Floating Point PCM");
    EXPECT_EQ(testing::soxi(file, "-s"), "24000");
    const auto read = AudioFileFace::readWholeFile(file);
    ASSERT_TRUE(read);
    // Both file channels carry the one input channel: the left one at frame 100 and the right one
    // at the last frame equal the same ramp.
    EXPECT_EQ(read->channels[0][100], 0.5f + 100 / rampScale);
    EXPECT_EQ(read->channels[1][23999], 0.5f + 23999 / rampScale);
    EXPECT_EQ(clip.waveformMax.size(), 800u);
    EXPECT_EQ(clip.waveformRightMax.size(), 800u);
}

TEST(AudioRecording, MonoTakesLatencyAndTheEmptyTake) {
    RecordingRig rig(2, 480);
    Clips clips;
    clips.attach(*rig.engine);
    rig.armMono("t", 1);

    // Nothing arrived: a notice and no file.
    rig.engine->recordRequested = true;
    ASSERT_TRUE(rig.play(0));
    // Stopped without one device step, so the take holds no frames. That must give a notice
    // instead of an empty clip.
    rig.engine->stop();
    EXPECT_TRUE(clips.finished.empty());
    EXPECT_EQ(rig.engine->recordingIssueNotice.get(), notice("recording.notice.zeroCapture"));

    // At bar 0 the latency is trimmed from the take; without a project it goes to "Recordings".
    ASSERT_TRUE(rig.startTake());
    rig.runTo(
        rig.startSample + 4800, [](int c, std::uint64_t i) { return c + static_cast<float>(i) / rampScale; }, 2);
    // A pause finishes a take just as a stop does.
    rig.engine->pause();
    ASSERT_EQ(clips.finished.size(), 1u);
    const AudioClip& clip = clips.finished[0].second;
    EXPECT_EQ(pathOf(clip).parent_path(), rig.home / "Recordings");
    EXPECT_EQ(testing::soxi(pathOf(clip), "-c"), "1");
    EXPECT_DOUBLE_EQ(clip.startTick, 0);
    // The clip cannot start before tick 0, so the first 480 frames are cut instead: 4,320 frames
    // are left, 0.09 s.
    EXPECT_DOUBLE_EQ(clip.durationSec, (4800 - 480) / rate);
    EXPECT_TRUE(clip.waveformRightMax.empty());
    const auto read = AudioFileFace::readWholeFile(pathOf(clip));
    ASSERT_TRUE(read);
    // Input channel 1 has offset 1, and the first sample kept is frame 480 of the ramp. This pins
    // down both the channel and the exact cut.
    EXPECT_EQ(read->channels[0][0], 1 + 480 / rampScale);

    // Later in the song the latency moves the clip earlier through the tempo map.
    ASSERT_TRUE(rig.startTake(4));
    rig.runTo(
        rig.startSample + 4800, [](int, std::uint64_t) { return 0.5f; }, 2);
    rig.engine->stop();
    ASSERT_EQ(clips.finished.size(), 2u);
    // 480 frames are 0.01 s, or 9.6 ticks at 960 ticks a second, so the clip starts at 7,680 - 9.6
    // = 7,670.4.
    EXPECT_NEAR(clips.finished[1].second.startTick, 4 * 1920 - 0.01 * 960, 1e-9);
}

// The null backend's own devices declare latencies as a real pair of devices does: the take is
// moved earlier by the input's latency alone, the output's plays no part.
TEST(AudioRecording, ATakeOnTheNullDevicesIsMovedEarlierByTheirDeclaredInputLatency) {
    const auto devices = NullAudioBackend::defaultDevices();
    RecordingRig rig(devices, "null:Null Output", true, "null:Null Input");
    const AudioSessionState state = rig.session->state.get();
    ASSERT_EQ(state.inputLatencyFrames, devices[1].inputLatencyFrames);
    ASSERT_EQ(state.outputLatencyFrames, devices[0].outputLatencyFrames);
    // With a latency of zero the final check would hold even if nothing were moved, so the test
    // insists on a real one.
    ASSERT_GT(state.inputLatencyFrames, 0u);
    Clips clips;
    clips.attach(*rig.engine);
    rig.engine->armAudioTrack("t");
    rig.engine->recordRequested = true;
    ASSERT_TRUE(rig.play(4));
    ASSERT_TRUE(rig.engine->recorder().isRecording());
    rig.startSample = rig.engine->currentPlaybackSample();
    rig.runTo(
        rig.startSample + 4800, [](int, std::uint64_t) { return 0.5f; }, 2);
    rig.engine->stop();
    ASSERT_EQ(clips.finished.size(), 1u);
    // 120 BPM: 960 ticks a second.
    EXPECT_NEAR(clips.finished[0].second.startTick, 4 * 1920 - state.inputLatencyFrames / rate * 960, 1e-9);
}

// A power loss after the project was saved must not leave it pointing at an empty take: the file
// and the rename into its folder are on disk before the clip reaches the project.
TEST(AudioRecording, TheTakeFileAndItsFolderAreFlushedBeforeTheClipIsHandedOver) {
    RecordingRig rig(2, 0);
    rig.engine->projectRoot = rig.home / "project";
    std::vector<std::string> syncedAtHandOver;
    std::optional<fs::path> file;
    // The list is copied inside the callback, so a flush that happens after the hand-over cannot
    // make the test pass.
    rig.engine->onRecordingFinished = [&](const std::string&, const AudioClip& clip) {
        std::lock_guard held(fsync_watch::lock);
        syncedAtHandOver = fsync_watch::paths;
        file = pathOf(clip);
    };
    rig.engine->armAudioTrack("t");
    ASSERT_TRUE(rig.startTake());
    rig.runTo(
        rig.startSample + 4800, [](int, std::uint64_t) { return 0.5f; }, 2);
    {
        // The lock is let go before the stop below. The stop flushes files and runs the callback,
        // both of which take this same non-recursive mutex on their way.
        std::lock_guard held(fsync_watch::lock);
        // Flushes made while the take was running do not count; the list starts empty just before
        // the stop.
        fsync_watch::paths.clear();
        fsync_watch::watching = true;
    }
    rig.engine->stop();
    {
        std::lock_guard held(fsync_watch::lock);
        fsync_watch::watching = false;
    }
    ASSERT_TRUE(file);
    // The recorded paths come from /proc and have symbolic links resolved, so the expected folder
    // must be resolved too before the strings are compared.
    const fs::path folder = fs::canonical(file->parent_path());
    // The content is flushed under its temporary ".part" name, before the rename gives the file
    // the name that the clip carries.
    const std::string written = (folder / file->filename()).string() + ".part";
    EXPECT_NE(std::find(syncedAtHandOver.begin(), syncedAtHandOver.end(), written), syncedAtHandOver.end());
    // A rename is an entry in the folder, so it lasts through a power loss once the folder itself
    // has been flushed.
    EXPECT_NE(std::find(syncedAtHandOver.begin(), syncedAtHandOver.end(), folder.string()), syncedAtHandOver.end());
}

TEST(AudioRecording, WithoutInputNothingStarts) {
    RecordingRig rig(0, 0);
    rig.engine->armAudioTrack("t");
    rig.engine->recordRequested = true;
    ASSERT_TRUE(rig.play(0));
    // Play itself succeeds without an input; just the recording is given up. The request is
    // withdrawn and the user gets a notice.
    EXPECT_FALSE(rig.engine->recorder().isRecording());
    EXPECT_FALSE(rig.engine->recordRequested);
    EXPECT_EQ(rig.engine->recordingIssueNotice.get(), notice("recording.notice.inputUnavailable"));
}

TEST(AudioRecording, AnUnwritableProjectFolderSendsTheTakeToRecordingsWithANotice) {
    // Root passes over permission bits, so the locked folder would not stop it. The test is then
    // run again as an ordinary user and this process has nothing left to do.
    if (testing::rerunAsOrdinaryUser()) return;
    RecordingRig rig(2, 0);
    Clips clips;
    clips.attach(*rig.engine);
    const fs::path project = rig.home / "locked";
    fs::create_directories(project);
    ::chmod(project.c_str(), 0555);
    rig.engine->projectRoot = project;
    rig.engine->armAudioTrack("t");
    ASSERT_TRUE(rig.startTake());
    rig.runTo(
        rig.startSample + 9600, [](int c, std::uint64_t i) { return c + static_cast<float>(i) / rampScale; }, 2);
    // The folder is still locked here, because the stop is what moves the take to its final place.
    // The mode is put back after it.
    rig.engine->stop();
    ::chmod(project.c_str(), 0755);
    ASSERT_EQ(clips.finished.size(), 1u);
    const fs::path file = pathOf(clips.finished[0].second);
    EXPECT_EQ(file.parent_path(), rig.home / "Recordings");
    // The whole take reached the fallback folder: all 9,600 frames, none lost to the failed first
    // attempt.
    EXPECT_EQ(testing::soxi(file, "-s"), "9600");
    EXPECT_EQ(rig.engine->recordingIssueNotice.get(),
              L10n::shared().t("recording.notice.savedToFallback", {{"path", file.string()}}));
    EXPECT_FALSE(fs::exists(project / "assets"));
}

TEST(AudioRecording, ATakeThatCannotBeWrittenAnywhereIsReportedAsLost) {
    RecordingRig rig(2, 0);
    Clips clips;
    clips.attach(*rig.engine);
    // Plain files where the folders would go: no writer, root included, can pass them.
    const fs::path project = rig.home / "project";
    fs::create_directories(project);
    // A plain file named like the needed folder makes creating it fail, first in the project and,
    // by the next line, in the fallback as well.
    std::ofstream(project / "assets") << "x";
    std::ofstream(rig.home / "Recordings") << "x";
    rig.engine->projectRoot = project;
    rig.engine->armAudioTrack("t");
    ASSERT_TRUE(rig.startTake());
    rig.runTo(
        rig.startSample + 4800, [](int, std::uint64_t) { return 0.5f; }, 2);
    rig.engine->stop();
    EXPECT_TRUE(clips.finished.empty());
    const auto text = rig.engine->recordingIssueNotice.get();
    ASSERT_TRUE(text);
    // The error's wording depends on the system, so a marker is put in its place and just the text
    // in front of the marker is compared.
    const std::string lost = L10n::shared().t("recording.notice.writeFailed", {{"error", "@"}});
    EXPECT_EQ(text->substr(0, lost.find('@')), lost.substr(0, lost.find('@')));
}

// --- Loop takes -----------------------------------------------------------------------------------

fs::path lapPeer() {
    fs::path script = fs::path(__FILE__).parent_path() / "lap_peer.py";
    // The script is looked for beside this source file first. When the tests run where the sources
    // are not at hand, the folder above the test data is used instead.
    if (auto data = environment::get("QARN_TEST_DATA"); !fs::exists(script) && data)
        script = fs::path(*data).parent_path() / "audio" / "playback" / "lap_peer.py";
    return script;
}

// A ramp (frame / 2^20, exact in 32-bit floats) and a sox sine recorded over loop 96,000-192,000
// and stopped at 300,000: numpy finds every lap's samples where the laps lie, latency included.
TEST(LoopRecording, AudioLapsHoldTheInputSamplesOfEachPass) {
    const fs::path python = testing::pythonWith("numpy", "python3-numpy");
    // Run once without latency and once with 480 frames, as latency shifts the borders of each
    // lap.
    for (std::uint32_t latency : {0u, 480u}) {
        SCOPED_TRACE(latency);
        RecordingRig rig(2, latency);
        const fs::path sineFile = rig.home / "sine.wav";
        // Seven seconds are 336,000 frames, more than the 300,000 the test plays, so the input
        // function below does not read past the end of the sine.
        testing::runSox({"-D", "-n", "-r", "48000", "-c", "1", "-e", "floating-point", "-b", "32", sineFile.string(),
                         "synth", "7", "sine", "440", "vol", "0.5"});
        const auto sine = AudioFileFace::readWholeFile(sineFile);
        ASSERT_TRUE(sine);
        const std::vector<float>& sineSamples = sine->channels[0];
        Clips clips;
        clips.attach(*rig.engine);
        rig.engine->projectRoot = rig.home / "project";
        rig.engine->armAudioTrack("t");
        rig.engine->recordRequested = true;
        ASSERT_TRUE(rig.play(0));
        // Bars count from 0, so bar 1 to bar 2 is 2 s to 4 s, samples 96,000 to 192,000. The loop
        // is set after play has begun, and the running take picks it up.
        rig.engine->setLoopBars(1, 2, true);
        ASSERT_TRUE(rig.engine->audioLoopSnapshot());
        EXPECT_EQ(*rig.engine->audioLoopSnapshot(), (LoopRecordMath{0, 96000, 192000}));
        // Channel 0 carries the ramp, which tells the exact frame, and channel 1 the sine, which
        // would show a gap or a swap of channels.
        auto input = [&](int c, std::uint64_t i) {
            return c == 0 ? static_cast<float>(i) / rampScale : sineSamples[static_cast<std::size_t>(i)];
        };
        // The playback sample does not jump back at the loop end but counts on, so 200,000 is
        // 8,000 samples into the second pass and past the 480 frames of latency that the first
        // still waits for.
        rig.runTo(200000, input, 2);
        // Lap 0 is whole (once its latency frames are in); lap 1 waits.
        ASSERT_EQ(clips.laps.size(), 1u);
        EXPECT_EQ(clips.laps[0].lap, 0);
        rig.runTo(300000, input, 2);
        rig.engine->stop();
        EXPECT_TRUE(clips.finished.empty());
        ASSERT_EQ(clips.laps.size(), 3u);

        const std::int64_t lat = latency;
        // Input arrives later than the sound it belongs to, so each border moves by the latency.
        // Lap 0 includes the lead-in before the loop, and lap 2 is cut by the stop: 288,480 to
        // 300,000 is 11,520 frames, 0.24 s.
        const std::vector<std::pair<std::int64_t, std::int64_t>> bounds{
            {lat, 192000 + lat}, {192000 + lat, 288000 + lat}, {288000 + lat, 300000}};
        Json expected = Json::object();
        expected["sine"] = sineFile.string();
        expected["rampScale"] = rampScale;
        expected["laps"] = Json::array();
        for (std::size_t k = 0; k < 3; ++k) {
            const auto& lap = clips.laps[k];
            EXPECT_EQ(lap.lap, static_cast<std::int64_t>(k));
            EXPECT_EQ(lap.clip.lapIndex, static_cast<std::int64_t>(k));
            // All laps of one take carry the same group ID, which is what ties them together.
            EXPECT_EQ(lap.clip.lapGroupID, clips.laps[0].clip.lapGroupID);
            EXPECT_TRUE(lap.clip.lapGroupID);
            // Lap 0 begins where the take began, at tick 0. Later laps begin at the loop start,
            // one bar in, at tick 1,920.
            EXPECT_DOUBLE_EQ(lap.tick, k == 0 ? 0 : 1920);
            EXPECT_DOUBLE_EQ(lap.clip.startTick, lap.tick);
            EXPECT_DOUBLE_EQ(lap.clip.fadeInSec, 0.005);
            EXPECT_DOUBLE_EQ(lap.clip.durationSec, static_cast<double>(bounds[k].second - bounds[k].first) / rate);
            EXPECT_EQ(testing::soxi(pathOf(lap.clip), "-s"), std::to_string(bounds[k].second - bounds[k].first));
            EXPECT_EQ(testing::soxi(pathOf(lap.clip), "-b"), "32");
            expected["laps"].push_back(
                {{"path", pathOf(lap.clip).string()}, {"start", bounds[k].first}, {"end", bounds[k].second}});
        }
        const fs::path expectedFile = rig.home / "laps.json";
        // The stream is a temporary and closes at the end of this statement, so the file is
        // complete before the script opens it.
        std::ofstream(expectedFile) << expected.dump();
        EXPECT_EQ(testing::runProgram({python.string(), lapPeer().string(), expectedFile.string()}), 0);
    }
}

// A take that starts at or after the loop end is one clip.
TEST(LoopRecording, ATakeStartedAfterTheLoopIsOneClip) {
    RecordingRig rig(2, 0);
    Clips clips;
    clips.attach(*rig.engine);
    rig.engine->armAudioTrack("t");
    rig.engine->recordRequested = true;
    // Bar 3 is sample 288,000, past the loop end at 192,000, so play never comes round to the
    // loop.
    ASSERT_TRUE(rig.play(3));
    rig.engine->setLoopBars(1, 2, true);
    EXPECT_FALSE(rig.engine->audioLoopSnapshot());
    rig.startSample = rig.engine->currentPlaybackSample();
    rig.runTo(
        rig.startSample + 4800, [](int, std::uint64_t) { return 0.1f; }, 2);
    rig.engine->stop();
    EXPECT_TRUE(clips.laps.empty());
    EXPECT_EQ(clips.finished.size(), 1u);
}

// --- MIDI takes -----------------------------------------------------------------------------------

struct MIDICase {
    const char* name;
    std::vector<TempoSlot> tempos;
    std::vector<TimeSignatureSlot> signatures;
    double loopStart, loopEnd;
    std::uint64_t loopStartSample, loopEndSample, stopAt;
    struct Message {
        // A position on the clock that keeps counting through the laps, so it has to rise from
        // message to message.
        std::uint64_t at;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Message> messages;
    // Start ticks are song positions folded back into the loop. In the 4/4 case note 62 is sent at
    // 252,000, which is 60,000 into lap 1: 96,000 + 60,000 = 156,000 samples, or tick 3,120.
    struct Expected {
        std::uint8_t note;
        std::int64_t lap;
        std::uint32_t start, duration;
    };
    std::vector<Expected> notes;
    // Pitch bend is stored as controller 224 with the upper seven bits of its 14-bit value: the
    // maximum 16,383 becomes 127 and the centre 8,192 becomes 64.
    struct ExpectedCC {
        std::uint8_t controller, value;
        std::int64_t lap;
        std::uint32_t start;
    };
    std::vector<ExpectedCC> events;
};

// In 4/4, controllers 0, 32 and 120 are sent but not expected back: bank select and channel mode
// messages are left out of a take. The bend at 288,000 falls exactly on a border and belongs to
// the lap that begins there. Note 64 has no note-off and lasts until the stop: 60,000 samples,
// 1,200 ticks. In 6/8 a tick is 50 samples up to sample 144,000 and 100 after it, so the
// controller at 204,000 lands on 2,880 + 60,000 / 100 = 3,480.
std::vector<MIDICase> midiCases() {
    // 4/4 at 120 BPM: 50 samples a tick. Loop bars 1-2.
    MIDICase fourFour{"4/4",
                      {TempoSlot(0, 120)},
                      {TimeSignatureSlot(0, 4, 4)},
                      1,
                      2,
                      96000,
                      192000,
                      360000,
                      {{48000, {0x90, 60, 100}},
                       {60000, {0x80, 60, 0}},
                       {72000, {0xB0, 1, 33}},
                       {72000, {0xB0, 0, 5}},
                       {72000, {0xB0, 32, 5}},
                       {72000, {0xB0, 120, 0}},
                       {252000, {0x90, 62, 90}},
                       {264000, {0x80, 62, 0}},
                       {288000, {0xE0, 0x7F, 0x7F}},
                       {294000, {0xE0, 0x00, 0x40}},
                       {297000, {0xE0, 0x00, 0x00}},
                       {300000, {0x90, 64, 80}}},
                      {{60, 0, 960, 240}, {62, 1, 3120, 240}, {64, 2, 2160, 1200}},
                      {{1, 33, 0, 1440}, {224, 127, 2, 1920}, {224, 64, 2, 1920 + 120}, {224, 0, 2, 1920 + 180}}};
    // 6/8 (1,440 ticks a bar) at 120 BPM, 60 BPM from tick 2,880 (3 s). Loop bars 1-3: 1.5 s-6 s.
    MIDICase sixEight{"6/8 with a tempo change",
                      {TempoSlot(0, 120), TempoSlot(2880, 60)},
                      {TimeSignatureSlot(0, 6, 8)},
                      1,
                      3,
                      72000,
                      288000,
                      540000,
                      {{96000, {0x90, 60, 100}},
                       {120000, {0x80, 60, 0}},
                       {168000, {0x90, 62, 100}},
                       {180000, {0x80, 62, 0}},
                       {204000, {0xB0, 7, 90}},
                       {300000, {0x90, 64, 100}},
                       {312000, {0x80, 64, 0}},
                       {516000, {0x90, 65, 100}},
                       {528000, {0x80, 65, 0}}},
                      {{60, 0, 1920, 480}, {62, 0, 3120, 120}, {64, 1, 1680, 240}, {65, 2, 1680, 240}},
                      {{7, 90, 0, 3480}}};
    return {fourFour, sixEight};
}

// The virtual source drives the real input monitor, whose main-thread callbacks feed the capture
// entry points, as the shell wires them.
TEST(LoopRecording, MIDIOverThreeLapsCarriesLapIndicesAndTicks) {
    for (const auto& c : midiCases()) {
        SCOPED_TRACE(c.name);
        // The input monitor reports through the shared main loop, not the rig's own, so that one
        // must start without leftovers from the previous case.
        MainLoop::resetForTesting();
        // No audio input at all: a MIDI take does not need one.
        RecordingRig rig(0, 0);
        // Set before play, since play and the engine's tempo and signature providers read these
        // vectors.
        rig.tempos = c.tempos;
        rig.signatures = c.signatures;
        auto backend = std::make_shared<VirtualMidiInputBackend>();
        auto hub = std::make_shared<MIDIRealtimeHub>(rig.retire);
        auto input = MIDIInputMonitor::create(backend, hub, 3600);
        const std::string source = backend->addSource("Keys", 1);
        int delivered = 0;
        input->onNoteEvent = [&](std::uint8_t note, bool on, std::uint8_t velocity, std::uint8_t) {
            // The capture calls carry no time, so an event is placed at the playback position of
            // the moment the callback runs.
            rig.engine->captureMIDINote(note, on, velocity);
            // Counts what reached the callback, including events that the engine then leaves out
            // of the take.
            ++delivered;
        };
        input->onControlEvent = [&](std::uint8_t controller, std::uint8_t value, std::uint8_t) {
            rig.engine->captureMIDIControl(controller, value);
            ++delivered;
        };
        input->onPitchBendEvent = [&](std::uint16_t value, std::uint8_t) {
            rig.engine->captureMIDIPitchBend(value);
            ++delivered;
        };
        input->start(std::nullopt);

        std::vector<MIDINote> notes;
        std::vector<MIDICCEvent> events;
        int deliveries = 0;
        rig.engine->onMIDIRecordingLapFinished = [&](const std::string& id, const std::vector<MIDINote>& n,
                                                     const std::vector<MIDICCEvent>& e, double bar) {
            EXPECT_EQ(id, "m");
            EXPECT_EQ(bar, 0);
            // Laps are handed over in several calls, some while recording and the rest at the
            // stop, so they are gathered here and checked together.
            notes.insert(notes.end(), n.begin(), n.end());
            events.insert(events.end(), e.begin(), e.end());
            ++deliveries;
        };
        rig.engine->armMIDITrack("m");
        rig.engine->recordRequested = true;
        ASSERT_TRUE(rig.play(0));
        rig.engine->setLoopBars(c.loopStart, c.loopEnd, true);
        ASSERT_TRUE(rig.engine->midiLoopSnapshot());
        EXPECT_EQ(*rig.engine->midiLoopSnapshot(), (LoopRecordMath{0, c.loopStartSample, c.loopEndSample}));
        int sent = 0;
        for (const auto& message : c.messages) {
            rig.runTo(message.at);
            backend->send(source, {message.bytes});
            ++sent;
            // The message must have been captured before the clock moves again, or it would be
            // stamped with a later position. Waiting for the counts to match holds the clock
            // still.
            ASSERT_TRUE(MainLoop::shared().runUntil([&] { return delivered == sent; }, qarn::testing::kPatience));
        }
        rig.runTo(c.stopAt);
        EXPECT_GE(deliveries, 2);  // laps went out while recording
        rig.engine->stop();
        ASSERT_TRUE(rig.engine->midiRecordingLiveStore().live.get() == std::nullopt);

        ASSERT_EQ(notes.size(), c.notes.size());
        for (const auto& expected : c.notes) {
            SCOPED_TRACE(int(expected.note));
            // Each note number occurs once per case, so it is enough to find a note, whatever the
            // order of delivery.
            auto found = std::find_if(notes.begin(), notes.end(),
                                      [&](const MIDINote& n) { return n.note == expected.note; });
            ASSERT_NE(found, notes.end());
            EXPECT_EQ(found->lapIndex, expected.lap);
            EXPECT_EQ(found->startTick, expected.start);
            EXPECT_EQ(found->durationTicks, expected.duration);
            EXPECT_TRUE(found->lapGroupID);
            EXPECT_EQ(found->lapGroupID, notes[0].lapGroupID);
        }
        ASSERT_EQ(events.size(), c.events.size());
        for (std::size_t k = 0; k < events.size(); ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(events[k].controller, c.events[k].controller);
            EXPECT_EQ(events[k].value, c.events[k].value);
            EXPECT_EQ(events[k].lapIndex, c.events[k].lap);
            EXPECT_EQ(events[k].startTick, c.events[k].start);
            // Events are compared in the order sent, and they share their group ID with the notes,
            // so both belong to one take.
            EXPECT_EQ(events[k].lapGroupID, notes[0].lapGroupID);
        }
        // The monitor is released before the shared loop it reports through is reset.
        input.reset();
        MainLoop::resetForTesting();
    }
}

TEST(MIDIRecording, ATakeWithoutALoopIsConvertedOnceAtStop) {
    RecordingRig rig(0, 0);
    std::vector<std::pair<std::string, std::vector<MIDINote>>> takes;
    rig.engine->onMIDIRecordingFinished = [&](const std::string& id, const std::vector<MIDINote>& notes,
                                              const std::vector<MIDICCEvent>&, double bar) {
        EXPECT_EQ(bar, 2);
        takes.emplace_back(id, notes);
    };
    // Lets one armed track record into another: "b" is sent elsewhere, while no value for "a"
    // keeps it as its own target.
    rig.engine->midiRecordTargetProvider = [](const std::string& id) -> std::optional<std::string> {
        if (id == "b") return std::string("redirected");
        return std::nullopt;
    };
    rig.engine->armMIDITrack("b");
    rig.engine->armMIDITrack("a");
    rig.engine->recordRequested = true;
    ASSERT_TRUE(rig.play(2));
    const std::uint64_t start = rig.engine->currentPlaybackSample();
    // The live view follows one track. Armed tracks are a sorted set, so it is "a" although "b"
    // was armed first.
    EXPECT_EQ(rig.engine->midiRecordingLiveStore().live.get()->trackID, "a");
    rig.runTo(start + 24000);
    rig.engine->captureMIDINote(60, true, 100);
    rig.runTo(start + 36000);
    rig.engine->captureMIDINote(60, false, 0);
    rig.engine->captureMIDINote(61, true, 100);
    // On and off come at the same sample. The note keeps a length of one tick, as one of zero
    // could not be seen or heard.
    rig.engine->captureMIDINote(61, false, 0);
    // Left sounding on purpose: the end of the take has to close it.
    rig.engine->captureMIDINote(62, true, 100);
    rig.runTo(start + 48000);
    const auto live = rig.engine->midiRecordingLiveStore().live.get();
    ASSERT_TRUE(live);
    // One second after bar 2, at two seconds a bar, is bar 2.5.
    EXPECT_DOUBLE_EQ(live->currentBar, 2.5);
    // The note still held shows in the live view along with the finished ones.
    EXPECT_EQ(live->notes.size(), 3u);
    rig.engine->finalizeActiveRecordings();
    EXPECT_FALSE(rig.engine->recordRequested);
    ASSERT_EQ(takes.size(), 2u);
    std::set<std::string> targets{takes[0].first, takes[1].first};
    // Compared as a set, since the order in which the two tracks are handed over is not what
    // matters here.
    EXPECT_EQ(targets, (std::set<std::string>{"a", "redirected"}));
    const auto& notes = takes[0].second;
    ASSERT_EQ(notes.size(), 3u);
    // At 120 BPM a note from 0.5 s to 0.75 s is ticks 480 for 240.
    EXPECT_EQ(notes[0].startTick, 480u);
    EXPECT_EQ(notes[0].durationTicks, 240u);
    EXPECT_EQ(notes[1].durationTicks, 1u);
    EXPECT_EQ(notes[2].startTick, 720u);
    // Note 62 runs from 36,000 samples to the end of the take at 48,000: 12,000 / 50 = 240 ticks.
    EXPECT_EQ(notes[2].durationTicks, 240u);
    EXPECT_FALSE(notes[0].lapIndex);
}

// Starting a MIDI take is the user's last action for a crash report, after the start of play.
TEST(MIDIRecording, StartingATakeMarksRecordAfterPlay) {
    // Writes down the marks in the order they come, so the test can compare the sequence and not
    // just the totals.
    struct Marks : PlaybackActionMarks {
        std::vector<std::string> marked;
        void markPlay() override { marked.emplace_back("play"); }
        void markRecord() override { marked.emplace_back("record"); }
    };
    auto marks = std::make_shared<Marks>();
    PlaybackActionMarks::install(marks);
    // Takes the marks out again even when an assertion ends the test early. Declared before the
    // rig, it is destroyed after it, so marks stay installed while the engine shuts down.
    struct Uninstall {
        ~Uninstall() { PlaybackActionMarks::install(nullptr); }
    } uninstall;
    RecordingRig rig(0, 0);
    ASSERT_TRUE(rig.play(0));
    rig.engine->stop();
    rig.engine->armMIDITrack("m");
    rig.engine->recordRequested = true;
    ASSERT_TRUE(rig.play(0));
    rig.engine->stop();
    // The first play has nothing armed and leaves one mark. The second leaves its play mark and
    // then the record mark, so the record is the last action seen.
    EXPECT_EQ(marks->marked, (std::vector<std::string>{"play", "play", "record"}));
}

// Destroying the engine mid-take (the host stops, another project opens) finishes the takes as a
// stop does: the audio file is written and both takes are handed over.
TEST(Recording, ATakeRunningWhenTheEngineGoesIsFinishedAsAStopWould) {
    for (const bool midi : {false, true}) {
        SCOPED_TRACE(midi ? "midi" : "audio");
        RecordingRig rig(2, 0);
        Clips clips;
        clips.attach(*rig.engine);
        std::vector<std::vector<MIDINote>> takes;
        rig.engine->onMIDIRecordingFinished = [&](const std::string&, const std::vector<MIDINote>& notes,
                                                  const std::vector<MIDICCEvent>&, double) { takes.push_back(notes); };
        if (midi) rig.engine->armMIDITrack("m");
        else rig.engine->armAudioTrack("t");
        ASSERT_TRUE(rig.startTake());
        // No note-off follows, so the engine's end has to close the note as well as hand it over.
        if (midi) rig.engine->captureMIDINote(60, true, 100);
        rig.runTo(
            rig.startSample + 9600, [](int, std::uint64_t) { return 0.25f; }, 2);
        // Destroying the engine takes the place of the stop. The callbacks run from inside this
        // call, and the rig's own reset later finds nothing to do.
        rig.engine.reset();
        if (midi) {
            ASSERT_EQ(takes.size(), 1u);
            ASSERT_EQ(takes[0].size(), 1u);
            EXPECT_EQ(takes[0][0].durationTicks, 192u);  // 0.2 s at 120 BPM
        } else {
            ASSERT_EQ(clips.finished.size(), 1u);
            EXPECT_DOUBLE_EQ(clips.finished[0].second.durationSec, 9600 / rate);
            // The length is read from the file on disk, which shows that it was completed and not
            // just announced.
            EXPECT_EQ(testing::soxi(pathOf(clips.finished[0].second), "-s"), "9600");
        }
    }
}

// The main thread stalls past the spare chunks: the user is told as soon as it runs again, and the
// take keeps every frame captured before and after the gap, which reads as silence.
TEST(AudioRecording, AStallPastTheSpareChunksRaisesTheNoticeAndKeepsTheTake) {
    RecordingRig rig(2, 0);
    Clips clips;
    clips.attach(*rig.engine);
    rig.armMono("t", 0);
    ASSERT_TRUE(rig.startTake());
    // The added 1 keeps the ramp from ever being zero, so a zero in the file can only come from
    // the gap.
    const auto ramp = [](int, std::uint64_t i) { return static_cast<float>(i % 4096 + 1) / rampScale; };
    rig.runTo(rig.startSample + 4800, ramp, 1);
    // No drain: nothing on the main loop runs while the device goes on.
    const auto spare = static_cast<std::uint64_t>(AudioRecorder::chunkFrames) * AudioRecorder::spareChunks;
    std::uint64_t fed = 4800;
    // Goes on for at least 48,000 frames, one second, beyond what the spares hold, so that some
    // input is sure to be dropped.
    while (fed < spare + 48000) {
        std::vector<std::vector<float>> planes{std::vector<float>(4800)};
        for (std::uint32_t i = 0; i < 4800; ++i) planes[0][i] = ramp(0, fed + i);
        ASSERT_FALSE(rig.device->step(4800, planes).empty());
        fed += 4800;
    }
    // The device's steps alone raise nothing; the notice appears once the main loop runs, in the
    // drain below.
    EXPECT_FALSE(rig.engine->recordingIssueNotice.get());
    rig.loop.drain();
    EXPECT_EQ(rig.engine->recordingIssueNotice.get(), notice("recording.notice.inputOverflow"));
    EXPECT_GT(rig.engine->recorder().droppedFrames(), 0);
    // Shows that the take goes on after the stall: the main loop runs again at each step, and the
    // frames fed here must be in the file.
    rig.runTo(rig.startSample + fed + 9600, ramp, 1);
    rig.engine->stop();
    ASSERT_EQ(clips.finished.size(), 1u);
    const auto read = AudioFileFace::readWholeFile(pathOf(clips.finished[0].second));
    ASSERT_TRUE(read);
    const auto& samples = read->channels[0];
    // The dropped frames still take up their time in the file, so the part after the gap stays in
    // place.
    ASSERT_EQ(samples.size(), fed + 9600);
    const auto dropped = static_cast<std::uint64_t>(rig.engine->recorder().droppedFrames());
    std::uint64_t silent = 0;
    for (std::uint64_t i = 0; i < samples.size(); ++i) {
        if (samples[i] == 0) ++silent;
        else EXPECT_EQ(samples[i], ramp(0, i)) << i;
    }
    // Exactly as many silent samples as the recorder says it dropped, so no loss goes unreported.
    EXPECT_EQ(silent, dropped);
    EXPECT_EQ(samples[0], ramp(0, 0));
    // The last frame that the spare chunks are sure to cover must have survived the stall.
    EXPECT_EQ(samples[spare - 1], ramp(0, spare - 1));
    EXPECT_EQ(samples.back(), ramp(0, samples.size() - 1));
}

// --- The render thread over a long take ----------------------------------------------------------

TEST(AudioRecording, TenMinutesOfSteppedRecordingNeverAllocateOnTheRenderThread) {
    RecordingRig rig(2, 0);
    Clips clips;
    clips.attach(*rig.engine);
    rig.armMono("t", 0);
    rig.engine->recordRequested = true;
    ASSERT_TRUE(rig.play(0));
    // Ten minutes are 28,800,000 frames, which 4,096 does not divide. The loop ends after 7,032
    // steps with 28,803,072 fed, so the checks below use the number fed and not this one.
    const std::uint64_t total = static_cast<std::uint64_t>(rate) * 600;
    // Built once, before the probe starts, and used again for each step.
    const std::vector<std::vector<float>> planes{std::vector<float>(4096, 0.25f), std::vector<float>(4096, -0.25f)};
    std::uint64_t fed = 0;
    {
        // The probe lives for this block alone, so neither the start nor the stop of the take
        // falls under it.
        testing::AllocationProbe probe;
        while (fed < total) {
            ASSERT_FALSE(rig.device->step(4096, planes).empty());
            fed += 4096;
            // Run at each step because the main thread has to keep the recorder supplied with
            // spare chunks; without it frames would be dropped, as in the stall test.
            rig.loop.drain();
            rig.engine->pumpRecordingLiveTicks();
        }
        // Equal to a default-constructed set of counts: the render thread did none of what the
        // probe counts during the whole take.
        EXPECT_EQ(probe.renderThreadCounts(), testing::RenderThreadCounts{});
    }
    EXPECT_EQ(rig.engine->recorder().droppedFrames(), 0);
    // Each frame fed was recorded, so the quiet render thread was not bought with lost input.
    EXPECT_EQ(rig.engine->recorder().recordedFrames(), static_cast<std::int64_t>(fed));
    rig.engine->stop();
    ASSERT_EQ(clips.finished.size(), 1u);
    EXPECT_DOUBLE_EQ(clips.finished[0].second.durationSec, static_cast<double>(fed) / rate);
}

}  // namespace
}  // namespace qarn
