// Record arming, input monitoring, and audio, MIDI and loop takes.
#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <system_error>

#include "audio/devices/AudioSession.h"
#include "audio/playback/LoopLapTracker.h"
#include "audio/playback/PlaybackActionMarks.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/playback/PlaybackEngineParts.h"
#include "foundation/AIDebug.h"
#include "foundation/AudioFileFace.h"
#include "foundation/L10n.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "platform/Error.h"
#include "platform/Files.h"
#include "platform/MonotonicClock.h"
#include "platform/UUID.h"

namespace qarn {

// State of the audio and the MIDI take in progress, one of each at most. Positions, tempo maps and
// targets are copied in at the start, so edits made while recording do not shift material already
// captured.
struct PlaybackEngine::Recording {
    AudioRecorder recorder;
    RecordingLiveStore liveStore;
    // Set while the recorder is registered with the session's input. Whoever removes the consumer
    // must reset it, or the next take would not register again.
    std::optional<std::uint64_t> inputHandle;
    // The tracks armed when the take began. Arming or disarming later does not change who receives
    // it.
    std::set<std::string> audioTargets;
    double startBar = 0;
    std::vector<TimeSignatureSlot> timeSignatures;
    std::vector<TempoSlot> tempoSlots;
    TimerHandle liveTimer;

    std::unique_ptr<MIDIRecorder> midi;
    MIDIRecordingLiveStore midiLiveStore;
    std::set<std::string> midiTargets;
    double midiStartBar = 0;
    double midiTempo = 120;
    std::vector<TempoSlot> midiTempoSlots;
    // Absolute tick of the take's start. Converted notes and controller events are stored relative
    // to it.
    double midiStartTick = 0;
    std::vector<TimeSignatureSlot> midiTimeSignatures;
    // Playback time at the start; outside a loop the live display measures elapsed time from here.
    double midiStartPlaybackSec = 0;
    TimerHandle midiLiveTimer;
    std::string midiLiveTrackID;
    double midiLiveStartBar = 0;

    // Loops.
    std::uint64_t audioRecordStartSample = 0;
    // Input latency in frames as read at the start, so that the laps of a take are all cut with
    // the same offset.
    std::int64_t audioLoopLatencyFrames = 0;
    double audioLoopRecordStartTick = 0;
    double audioLoopLoopStartTick = 0;
    // End frame of the last lap delivered or given up. Segments that begin before it are skipped,
    // which keeps a lap from being handed out twice.
    std::int64_t audioLoopWrittenFrames = 0;
    // Shared by the laps of one take, so that their clips can be recognised as belonging together.
    std::optional<std::string> audioLapGroupID;
    // Present while the take is split into laps. finalizeRecording picks the lap path or the
    // single-clip path by it.
    std::unique_ptr<LoopLapTracker> audioLoop;
    std::uint64_t midiRecordStartSample = 0;
    // How many entries at the front of the recorder's note and controller lists have already been
    // handed out with earlier laps.
    std::size_t midiLapDeliveredNotes = 0;
    std::size_t midiLapDeliveredCCs = 0;
    std::optional<std::string> midiLapGroupID;
    std::unique_ptr<LoopLapTracker> midiLoop;
};

namespace {

std::string shortID(const std::string& id) { return id.substr(0, std::min<std::size_t>(8, id.size())); }

std::string text(const std::string& key) { return L10n::shared().t(key, key); }

std::string text(const std::string& key, const L10n::Values& values) {
    std::string out = L10n::shared().t(key, values);
    return out.empty() ? key : out;
}

// Seventeen significant digits are enough to tell any two doubles apart, at the price of texts
// like 0.10000000000000001. A whole number gets a fraction: 4 becomes "4.0".
std::string decimal(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    std::string out = buffer;
    if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
    return out;
}

std::string twoDecimals(double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.2f", value);
    return buffer;
}

// Ticks and seconds that are negative or not finite count as 0 before any conversion.
double usable(double value) { return std::isfinite(value) && value > 0 ? value : 0; }

// Written as !(tick > 0) so that NaN also gives 0. Large values stop at the type's maximum,
// because converting an out-of-range double to an integer is undefined. Fractions are cut off:
// 479.9 gives 479.
std::uint32_t storedTick(double tick) {
    if (!(tick > 0)) return 0;
    if (tick >= static_cast<double>(std::numeric_limits<std::uint32_t>::max()))
        return std::numeric_limits<std::uint32_t>::max();
    return static_cast<std::uint32_t>(tick);
}

// The fields without "Right" in their name take the left channel.
void applyPeaks(const WaveformExtractor::Peaks& peaks, AudioClip& clip) {
    clip.waveformMax = peaks.maxL;
    clip.waveformMin = peaks.minL;
    clip.waveformRightMax = peaks.maxR;
    clip.waveformRightMin = peaks.minR;
}

// The samples go to a temporary file beside the target, which is renamed into place only once whole
// and on disk, and the rename is made durable before the project can refer to the take.
void writeAtomically(const PCMSampleBuffer& buffer, const std::filesystem::path& url) {
    std::filesystem::path partial = url;
    partial += ".part";
    try {
        AudioFileFace::writeWAV(buffer, partial, 32);
        if (const int code = syncFile(partial))
            throw AudioFileError(AudioFileError::Code::writeFailed, url.string() + ": " + systemErrorText(code));
    } catch (...) {
        // The removal reports into its own error code and so cannot throw over the exception being
        // handled; the bare throw then passes on the original one.
        std::error_code ignored;
        std::filesystem::remove(partial, ignored);
        throw;
    }
    std::error_code error;
    std::filesystem::rename(partial, url, error);
    if (error) {
        std::filesystem::remove(partial, error);
        throw AudioFileError(AudioFileError::Code::writeFailed, url.string() + ": " + error.message());
    }
    syncFolder(url.parent_path());
}

}  // namespace

std::shared_ptr<PlaybackEngine::Recording> PlaybackEngine::makeRecording() { return std::make_shared<Recording>(); }

// Teardown without delivery: no file is written and no handler is called, so a take that should be
// kept must be finalized first. The session pointer is tested because it may be absent at this
// point.
void PlaybackEngine::releaseRecording() {
    recording_->liveTimer.cancel();
    recording_->midiLiveTimer.cancel();
    if (recording_->inputHandle && services_.session) services_.session->removeInputConsumer(*recording_->inputHandle);
    recording_->inputHandle.reset();
    recording_->recorder.halt();
}

// --- Arming and monitoring ----------------------------------------------------------------------

void PlaybackEngine::armAudioTrack(const std::string& trackID) {
    if (armedAudioTrackIDs.get().count(trackID)) return;
    // The wish is noted before permission is asked, because the answer can come much later. If
    // track A is armed and then B while the question is open, A's answer no longer matches and is
    // dropped.
    pendingAudioArmTrackID_ = trackID;
    // With no status provider installed, capture counts as permitted.
    const CapturePermission status = capturePermissionStatus ? capturePermissionStatus()
                                                             : CapturePermission::authorized;
    if (status != CapturePermission::undetermined) {
        completePendingAudioArm(trackID, status == CapturePermission::authorized);
        return;
    }
    // An undecided permission with no way to ask for it is treated as a refusal, so the pending
    // arm does not hang.
    if (!capturePermissionRequest) {
        completePendingAudioArm(trackID, false);
        return;
    }
    // The answer may arrive on another thread, so it is posted to the event loop, and the engine's
    // lifetime is checked there. The loop pointer is captured separately so that the outer
    // callback does not read a member of an engine that may be gone.
    std::weak_ptr<int> alive = alive_;
    EventLoop* loop = services_.loop;
    capturePermissionRequest([this, alive, loop, trackID](bool granted) {
        loop->post([this, alive, trackID, granted] {
            if (!alive.expired()) completePendingAudioArm(trackID, granted);
        });
    });
}

// Runs either directly from armAudioTrack or from the posted answer. An id that is no longer the
// pending one means the user has moved on, and the result is ignored whether granted or not.
void PlaybackEngine::completePendingAudioArm(const std::string& trackID, bool granted) {
    if (pendingAudioArmTrackID_ != trackID) {
        AIDebug::log("[TD1143] arm探针·放弃：迟到回调丢弃（目标已切换）tid=" + shortID(trackID));
        return;
    }
    // Cleared before acting, so that a second answer for the same track finds nothing pending.
    pendingAudioArmTrackID_.reset();
    if (granted) {
        armAudioTrackGranted(trackID);
        return;
    }
    recordingIssueNotice.set(text("recording.notice.permissionDenied"));
    AIDebug::log("[TD1143] arm探针·放弃：麦克风权限未授予 tid=" + shortID(trackID));
    Logger::warn("[TD-683.1] 麦克风权限未授予，音频轨未武装录音");
}

// Audio and MIDI arms exclude each other: arming an audio track clears the MIDI arms, and
// armMIDITrack does the reverse. Audio arms add up, so several tracks can share a take.
void PlaybackEngine::armAudioTrackGranted(const std::string& trackID) {
    auto armed = armedAudioTrackIDs.get();
    armed.insert(trackID);
    armedAudioTrackIDs.set(armed);
    if (!armedMIDITrackIDs.get().empty()) armedMIDITrackIDs.set({});
    refreshMonitoring();
    AIDebug::log("[TD1143] arm探针·武装落地 tid=" + shortID(trackID) + " audio=" + std::to_string(armed.size()));
}

void PlaybackEngine::disarmAudioTrack(const std::string& trackID) {
    auto armed = armedAudioTrackIDs.get();
    if (armed.erase(trackID)) armedAudioTrackIDs.set(armed);
    // Withdraws a request still waiting for permission too; otherwise a late grant would arm the
    // track after the user had disarmed it.
    if (pendingAudioArmTrackID_ == trackID) pendingAudioArmTrackID_.reset();
    refreshMonitoring();
}

void PlaybackEngine::armMIDITrack(const std::string& trackID) {
    auto armed = armedMIDITrackIDs.get();
    // The insertion is made on a copy. If the id was already there, the method ends before
    // touching the audio arms or a pending request.
    if (!armed.insert(trackID).second) return;
    armedMIDITrackIDs.set(armed);
    if (!armedAudioTrackIDs.get().empty()) armedAudioTrackIDs.set({});
    pendingAudioArmTrackID_.reset();
    // An "auto" track that lost its arm here stops being monitored at once.
    refreshMonitoring();
}

// Monitoring needs no refresh here, since it depends on the audio arms and the monitor modes and
// not on MIDI arms.
void PlaybackEngine::disarmMIDITrack(const std::string& trackID) {
    auto armed = armedMIDITrackIDs.get();
    if (armed.erase(trackID)) armedMIDITrackIDs.set(armed);
}

// Also forgets a pending request, so a permission answer that arrives afterwards cannot bring an
// arm back.
void PlaybackEngine::clearRecordArms() {
    if (!armedAudioTrackIDs.get().empty()) armedAudioTrackIDs.set({});
    if (!armedMIDITrackIDs.get().empty()) armedMIDITrackIDs.set({});
    pendingAudioArmTrackID_.reset();
    refreshMonitoring();
}

// Removes arms whose track is not in the given set, for instance after a track was deleted.
void PlaybackEngine::pruneRecordArms(const std::set<std::string>& validTrackIDs) {
    auto prune = [&validTrackIDs](Observable<std::set<std::string>>& set) {
        auto ids = set.get();
        // When nothing needs to go, the observable is not set, and the false result spares the
        // monitoring refresh.
        if (std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return validTrackIDs.count(id) > 0; }))
            return false;
        std::erase_if(ids, [&](const std::string& id) { return validTrackIDs.count(id) == 0; });
        set.set(ids);
        return true;
    };
    const bool audioChanged = prune(armedAudioTrackIDs);
    prune(armedMIDITrackIDs);
    if (audioChanged) refreshMonitoring();
    // A track that disappears while its permission question is open must not be armed by the
    // answer.
    if (pendingAudioArmTrackID_ && !validTrackIDs.count(*pendingAudioArmTrackID_)) pendingAudioArmTrackID_.reset();
}

// The map is rebuilt from scratch, so tracks that are gone stop counting at once. An "auto" track
// depends on the arms as well, which is why the monitored set is worked out again.
void PlaybackEngine::syncMonitorModes(const std::vector<AudioTrackItem>& audioTracks) {
    monitorModes_.clear();
    for (const auto& track : audioTracks) monitorModes_[track.id.string()] = track.monitorMode;
    refreshMonitoring();
}

// Derives the monitored set anew, and has to run after a change to the audio arms or the modes.
// Mode "in" is monitored armed or not, "auto" while armed, other modes not at all. With A on "in",
// B on "auto" and armed, and C on "auto" and unarmed, the result is A and B, and the always flag
// is set because of A.
void PlaybackEngine::refreshMonitoring() {
    std::set<std::string> monitored;
    bool always = false;
    const auto armed = armedAudioTrackIDs.get();
    for (const auto& [trackID, mode] : monitorModes_) {
        if (mode == "in") {
            monitored.insert(trackID);
            always = true;
        } else if (mode == "auto" && armed.count(trackID)) {
            monitored.insert(trackID);
        }
    }
    hasAlwaysMonitorTrack_ = always;
    setMonitoringTrackIDs(std::move(monitored));
}

// Joins a pass that is already running. The two start methods test the request and their own arms,
// so a side with nothing armed stays idle.
void PlaybackEngine::startRecordingDuringPlayback(double startBar, double tempo) {
    if (!isPlaying()) return;
    startRecordingIfArmed(startBar);
    startMIDIRecordingIfArmed(startBar, tempo);
}

// Either finalizer returns at once if its side is not recording. Clearing the request last means
// the next start plays without recording until recording is requested again.
void PlaybackEngine::finalizeActiveRecordings() {
    finalizeRecording();
    finalizeMIDIRecording();
    recordRequested = false;
}

// The MIDI recorder is created on first use, hence the null test.
bool PlaybackEngine::isAnyRecordingActive() const {
    return recording_->recorder.isRecording() || (recording_->midi && recording_->midi->isRecording());
}

// Used for monitoring: a refusal is logged, and the arms are left alone. The callback captures the
// loop and not the engine, so it needs no lifetime check.
void PlaybackEngine::requestMicAccessIfNeeded() {
    const CapturePermission status = capturePermissionStatus ? capturePermissionStatus()
                                                             : CapturePermission::authorized;
    if (status == CapturePermission::authorized) return;
    if (status != CapturePermission::undetermined || !capturePermissionRequest) {
        Logger::warn("[TD-751] 麦克风权限未授予——监听将无声");
        return;
    }
    EventLoop* loop = services_.loop;
    capturePermissionRequest([loop](bool granted) {
        if (!granted) loop->post([] { Logger::warn("[TD-751] 麦克风权限未授予——监听将无声"); });
    });
}

// --- Audio takes --------------------------------------------------------------------------------

AudioRecorder& PlaybackEngine::recorder() { return recording_->recorder; }
RecordingLiveStore& PlaybackEngine::recordingLiveStore() { return recording_->liveStore; }
double PlaybackEngine::recordingStartBar() const { return recording_->startBar; }

// Answers from the targets frozen at the start of the take, which may differ from the tracks armed
// now.
bool PlaybackEngine::isAudioRecordingTarget(const std::string& trackID) const {
    return recording_->audioTargets.count(trackID) > 0;
}

// Held at 1 or more, because callers use the rate for conversions between samples and seconds.
double PlaybackEngine::playbackRateForRecording() const { return std::max(currentRenderSampleRate(), 1.0); }

// Places a take earlier by the input latency, since sound reaches the recorder late. A start at
// 2.0 s with 0.1 s latency moves to the tick of 1.9 s with nothing trimmed. A start at 0.03 s
// cannot move back that far: it lands on tick 0, and round(0.07 * 48000) = 3360 frames are cut
// from the front at 48 kHz.
PlaybackEngine::TakePlacement PlaybackEngine::placeTake(double startBar, double latencySec, double rate,
                                                        const std::vector<TimeSignatureSlot>& signatures,
                                                        const std::vector<TempoSlot>& tempos) {
    const double startTick = AppConstants::barToTick(usable(startBar), signatures);
    const double latency = usable(latencySec);
    // usable has already turned a negative or non-finite latency into 0, so such a take stays
    // where it started.
    if (!(latency > 0)) return {usable(startTick), 0};
    const double startSec = usable(AppConstants::tickToSec(usable(startTick), tempos));
    if (startSec >= latency) return {usable(AppConstants::secToTick(startSec - latency, tempos)), 0};
    const double trim = std::round((latency - startSec) * usable(rate));
    // The cap keeps the conversion to a 64-bit integer within range.
    return {0, static_cast<std::int64_t>(std::min(trim, 9.0e15))};
}

// Starts one audio take for the armed tracks. It does nothing without a request, without arms or
// while a take runs, so repeated calls are harmless. The recorder starts before it is connected to
// the input, and the loop session comes last because it reads the positions stored here.
void PlaybackEngine::startRecordingIfArmed(double startBar) {
    Recording& r = *recording_;
    const auto armed = armedAudioTrackIDs.get();
    if (recordRequested && armed.empty() && !r.recorder.isRecording())
        AIDebug::log("[TD1143] 开录放弃：录音意图在但零武装音频轨——播放不带录");
    if (!recordRequested || armed.empty() || r.recorder.isRecording()) return;
    // An installed provider decides; otherwise the session must list at least one input channel.
    const bool inputAvailable = recordingInputAvailable ? recordingInputAvailable()
                                                        : !session().state.get().inputChannels.empty();
    if (!inputAvailable) {
        recordingIssueNotice.set(text("recording.notice.inputUnavailable"));
        Logger::warn("[TD-997.10] 录音输入不可用——取消本轮录音（会话输入通道为空）");
        // Dropping the request lets playback go on as a plain pass instead of trying the missing
        // input again.
        recordRequested = false;
        return;
    }
    r.startBar = usable(startBar);
    r.audioTargets = armed;
    // Without providers the maps stay empty; finalizeRecording then falls back to a single tempo.
    r.timeSignatures = arrangementTimeSignaturesProvider ? arrangementTimeSignaturesProvider()
                                                         : std::vector<TimeSignatureSlot>{};
    r.tempoSlots = arrangementTempoSlotsProvider ? arrangementTempoSlotsProvider() : std::vector<TempoSlot>{};

    RecordingInputConfig config;
    // One recorder feeds the whole set of armed tracks, so the settings of the first id in sorted
    // order apply to them all.
    if (recordingConfigProvider) config = recordingConfigProvider(*armed.begin());
    const AudioSessionState state = session().state.get();
    r.recorder.start(config.isMono, config.inputChannel, state.sampleRate);

    // The input side holds the engine's box weakly, like the monitor input, so a block that is
    // still running when the engine goes never reaches a recorder that is gone.
    if (!r.inputHandle) {
        std::weak_ptr<PlaybackEngine*> weak = box_;
        AudioRecorder* target = &r.recorder;
        r.inputHandle = session().addInputConsumer(
            [weak, target](const float* const* planes, int channels, std::uint32_t frames, std::uint64_t) {
                auto held = weak.lock();
                if (!held) return;
                // Signals the main thread at the block where the count of dropped frames leaves
                // zero, and not again for further losses while it stays above zero.
                const bool whole = target->droppedFrames() == 0;
                target->accumulate(planes, channels, frames);
                if (whole && target->droppedFrames() > 0) (*held)->hop_->raise(MainHop::recordingOverflow);
            });
    }

    r.liveTimer.cancel();
    std::weak_ptr<int> alive = alive_;
    // The timer runs on the event loop and may fire after the engine is gone, so the callback
    // tests alive before it touches this.
    r.liveTimer = services_.loop->repeat(recordingLiveInterval, [this, alive] {
        if (!alive.expired()) recordingLiveUpdate();
    });

    // Clock position that ties frame counts to laps: the loop snapshot is built from it.
    r.audioRecordStartSample = hub_->clock.position();
    r.audioLoopLatencyFrames = static_cast<std::int64_t>(state.inputLatencyFrames);
    r.audioLoopRecordStartTick = AppConstants::barToTick(r.startBar, r.timeSignatures);
    // Without loop bars the record start stands in. refreshAudioLoopSession replaces this value if
    // loop bars are there when the laps begin.
    r.audioLoopLoopStartTick = loopBarsState ? AppConstants::barToTick(usable(loopBarsState->start), r.timeSignatures)
                                             : r.audioLoopRecordStartTick;
    r.audioLoopWrittenFrames = 0;
    r.audioLapGroupID = UUID::random().string();
    // Must follow the assignments above and the recorder's start, because it builds the tracker
    // from them and returns unless the recorder is running.
    refreshAudioLoopSession();

    const std::string loopNote = r.audioLoop ? "，循环圈交付开启（TD-1033）" : "";
    AIDebug::log("[TD1143] 开录落地：" + std::to_string(armed.size()) + " 轨武装 起点 bar=" + decimal(r.startBar) +
                 " mono=" + (config.isMono ? "true" : "false") + " ch=" + std::to_string(config.inputChannel) +
                 loopNote);
    Logger::info("[TD-131] 开始录音：" + std::to_string(armed.size()) + " 轨武装，起点 bar=" + decimal(r.startBar) +
                 "，单声道=" + (config.isMono ? "true" : "false") + "，通道=" + std::to_string(config.inputChannel) +
                 loopNote);
}

// Clearing the live state removes the preview of the take; it is left untouched when already
// empty.
void PlaybackEngine::stopRecordingLiveTimer() {
    recording_->liveTimer.cancel();
    recording_->liveTimer = TimerHandle{};
    if (recording_->liveStore.live.get()) recording_->liveStore.live.set(std::nullopt);
}

void PlaybackEngine::recordingLiveUpdate() {
    Recording& r = *recording_;
    if (!r.recorder.isRecording()) return;
    // Collected first, so that the frame count and peaks below include the input that has arrived
    // since the last tick.
    r.recorder.collect();
    std::optional<double> loopSeconds;
    if (r.audioLoop) {
        // Polling the tracker can itself deliver laps through its boundary callback.
        r.audioLoop->poll();
        // A lap whose frames arrived after its boundary was passed goes as soon as it is whole.
        deliverPendingAudioLaps();
        loopSeconds = r.audioLoop->snapshot().blockRelativeSec(currentPlaybackSample(), playbackRateForRecording());
    }
    const std::int64_t frames = r.recorder.recordedFrames();
    // Before the first frames arrive the live state is left as it is, so no zero-length preview
    // appears.
    if (frames <= 0) return;
    double duration = static_cast<double>(frames) / r.recorder.sampleRate();
    // In a loop the preview shows the current round and not the whole recording: with 10 s
    // recorded and the playhead 1.5 s into the block, the length is 1.5 s.
    if (loopSeconds && *loopSeconds < duration) duration = *loopSeconds;
    r.liveStore.live.set(AudioRecordingLiveState{r.startBar, duration, r.recorder.livePeaks(livePeakBuckets)});
}

// Asks the recorder again instead of relying on the signal, since the take may have ended by the
// time it is handled.
void PlaybackEngine::noteRecordingOverflow() {
    const AudioRecorder& recorder = recording_->recorder;
    if (recorder.isRecording() && recorder.droppedFrames() > 0)
        recordingIssueNotice.set(text("recording.notice.inputOverflow"));
}

// Runs the live updates at once, independent of their timers.
void PlaybackEngine::pumpRecordingLiveTicks() {
    if (recording_->midi && recording_->midi->isRecording()) midiRecordingLiveUpdate();
    if (recording_->recorder.isRecording()) recordingLiveUpdate();
}

// Can be called repeatedly: the reset handle makes a second call do nothing and lets the next take
// register anew.
void PlaybackEngine::removeRecordingInput() {
    if (recording_->inputHandle) {
        session().removeInputConsumer(*recording_->inputHandle);
        recording_->inputHandle.reset();
    }
}

// Tries the project's location and then the fallback, and returns nothing when no attempt
// succeeded. Both the single take and the laps go through here; the tag argument only marks the
// log lines.
std::optional<std::filesystem::path> PlaybackEngine::writeTakeFile(const PCMSampleBuffer& buffer, const char* ticket) {
    const std::filesystem::path first = AudioRecorder::newRecordingURL(projectRoot);
    try {
        writeAtomically(buffer, first);
        return first;
    } catch (const std::exception& error) {
        Logger::error(std::string(ticket) + " 录音文件写入失败: " + describeError(error));
        // Without a project the first attempt already used the fallback location, so a second one
        // would repeat the same failure.
        if (!projectRoot) {
            recordingIssueNotice.set(
                text("recording.notice.writeFailed", L10n::Values{{"error", describeError(error)}}));
            return std::nullopt;
        }
    }
    // The samples are still here: the application-support folder is the second home of a take.
    const std::filesystem::path second = AudioRecorder::newRecordingURL(std::nullopt);
    try {
        writeAtomically(buffer, second);
        // The take is saved, but outside the project, so the user is told where it went.
        recordingIssueNotice.set(text("recording.notice.savedToFallback", L10n::Values{{"path", second.string()}}));
        Logger::warn(std::string(ticket) + " 录音已改存到 " + second.string());
        return second;
    } catch (const std::exception& error) {
        Logger::error(std::string(ticket) + " 录音文件写入失败: " + describeError(error));
        recordingIssueNotice.set(text("recording.notice.writeFailed", L10n::Values{{"error", describeError(error)}}));
        return std::nullopt;
    }
}

// Ends an audio take. The timer and the input go first, so nothing is added while the samples are
// read. A looped take hands over its remaining lap; a plain one is shifted by the latency, written
// once and given to its targets. Failures end in a notice and no clip.
void PlaybackEngine::finalizeRecording() {
    Recording& r = *recording_;
    if (!r.recorder.isRecording()) return;
    stopRecordingLiveTimer();
    removeRecordingInput();
    r.recorder.halt();
    // If channels were missing and frames were dropped as well, the overflow notice replaces this
    // one.
    if (r.recorder.sawMissingChannel()) recordingIssueNotice.set(text("recording.notice.inputChannelMissing"));
    if (r.recorder.droppedFrames() > 0) {
        recordingIssueNotice.set(text("recording.notice.inputOverflow"));
        Logger::warn("[TD-131] 录音输入溢出：" + std::to_string(r.recorder.droppedFrames()) + " 帧记为静音");
    }
    // The branch comes before the recorder is stopped, because the last lap is still sliced out of
    // it.
    if (r.audioLoop) {
        finishAudioLoopTake();
        return;
    }
    const std::set<std::string> targets = std::move(r.audioTargets);
    // A moved-from set has no guaranteed content, so it is emptied explicitly.
    r.audioTargets.clear();
    std::optional<PCMSampleBuffer> buffer = r.recorder.stop();
    if (!buffer || buffer->frameCount() == 0) {
        recordingIssueNotice.set(text("recording.notice.zeroCapture"));
        AIDebug::log("[TD1143] 录音收尾：缓冲空（零帧——无输入数据/泵未启动形态）");
        return;
    }
    const double rate = buffer->sampleRate();
    const double latencySec = rate > 0 ? static_cast<double>(session().state.get().inputLatencyFrames) / rate : 0;
    std::vector<TempoSlot> tempos = r.tempoSlots;
    // A take needs some tempo to turn seconds into ticks: the playback tempo if positive,
    // otherwise the default, valid from position 0.
    if (tempos.empty()) tempos.emplace_back(0, playbackTempo > 0 ? playbackTempo : AppConstants::defaultTempo);
    const TakePlacement placement = placeTake(r.startBar, latencySec, rate, r.timeSignatures, tempos);
    if (placement.trimFrames > 0) {
        // Limited to what was recorded. A take shorter than the trim loses all its frames and is
        // reported as empty below.
        const auto trim = static_cast<std::size_t>(
            std::min<std::int64_t>(placement.trimFrames, static_cast<std::int64_t>(buffer->frameCount())));
        // The same number of frames leaves each channel, which keeps them aligned.
        for (auto& plane : buffer->channels)
            plane.erase(plane.begin(), plane.begin() + static_cast<std::ptrdiff_t>(trim));
        if (buffer->frameCount() == 0) {
            recordingIssueNotice.set(text("recording.notice.zeroCapture"));
            return;
        }
    }
    const auto url = writeTakeFile(*buffer, "[TD-131]");
    if (!url) {
        AIDebug::log("[TD1143] 录音收尾失败：WAV 两处写入均失败——本轮无 clip");
        return;
    }
    // Measured after trimming, so the clip's length matches the file.
    const double duration = static_cast<double>(buffer->frameCount()) / rate;
    AudioClip clip(ClipAssetRef::external(std::filesystem::absolute(*url).string()), placement.startTick, duration);
    applyPeaks(WaveformExtractor::peaks(*buffer, livePeakBuckets, false), clip);
    AIDebug::log("[TD1143] 录音收尾：缓冲 " + twoDecimals(duration) + "s " + std::to_string(buffer->frameCount()) +
                 " 帧 " + url->filename().string() +
                 (onRecordingFinished ? std::string(" 有消费方") : std::string(" 无消费方（断链！clip 不会落轨）")));
    // The targets receive the same clip and therefore refer to the same file.
    for (const auto& trackID : targets)
        if (onRecordingFinished) onRecordingFinished(trackID, clip);
    Logger::info("[TD-131] 录音完成：" + std::to_string(targets.size()) + " 轨，时长 " + twoDecimals(duration) +
                 "s → " + url->filename().string());
}

// --- MIDI takes ---------------------------------------------------------------------------------

MIDIRecorder& PlaybackEngine::midiRecorder() {
    // Created on first use. Its clock reads playback time, so notes are timed against the music
    // and not the wall clock; the monotonic fallback covers a recorder that is asked for the time
    // after the engine is gone.
    if (!recording_->midi) {
        std::weak_ptr<int> alive = alive_;
        recording_->midi = std::make_unique<MIDIRecorder>([this, alive] {
            if (alive.expired()) return MonotonicClock::seconds();
            return currentPlaybackSec();
        });
    }
    return *recording_->midi;
}

MIDIRecordingLiveStore& PlaybackEngine::midiRecordingLiveStore() { return recording_->midiLiveStore; }

// The map captured at the start takes precedence, and the argument counts only when that map is
// empty. The result has at least one slot, which the tick conversions below rely on.
std::vector<TempoSlot> PlaybackEngine::midiTempoMap(double tempo) const {
    if (!recording_->midiTempoSlots.empty()) return recording_->midiTempoSlots;
    return {TempoSlot(0, std::isfinite(tempo) && tempo > 0 ? tempo : AppConstants::defaultTempo)};
}

// Freezes the position, tempo map and targets and then starts the recorder. Capturing the start
// tick here lets later conversions place notes correctly even if the arrangement's tempo is edited
// meanwhile.
void PlaybackEngine::startMIDIRecordingIfArmed(double startBar, double tempo) {
    Recording& r = *recording_;
    const auto armed = armedMIDITrackIDs.get();
    MIDIRecorder& recorder = midiRecorder();
    if (!recordRequested || armed.empty() || recorder.isRecording()) return;
    if (auto marks = PlaybackActionMarks::installed()) marks->markRecord();
    r.midiStartBar = usable(startBar);
    r.midiTempo = std::isfinite(tempo) && tempo > 0 ? tempo : AppConstants::defaultTempo;
    r.midiTempoSlots = arrangementTempoSlotsProvider ? arrangementTempoSlotsProvider() : std::vector<TempoSlot>{};
    r.midiTimeSignatures = arrangementTimeSignaturesProvider ? arrangementTimeSignaturesProvider()
                                                             : std::vector<TimeSignatureSlot>{};
    r.midiStartTick = usable(AppConstants::barToTick(r.midiStartBar, r.midiTimeSignatures));
    r.midiStartPlaybackSec = currentPlaybackSec();
    r.midiTargets.clear();
    // A provider may redirect an armed track to another target. Because the targets form a set,
    // two armed tracks that lead to the same target deliver to it once.
    for (const auto& id : armed) {
        std::optional<std::string> target;
        if (midiRecordTargetProvider) target = midiRecordTargetProvider(id);
        r.midiTargets.insert(target.value_or(id));
    }
    // The preview belongs to the first armed track itself, not to the target it may be redirected
    // to.
    r.midiLiveTrackID = *armed.begin();
    r.midiLiveStartBar = r.midiStartBar;
    recorder.start();
    // An empty live state is published right away instead of after the first timer interval.
    r.midiLiveStore.live.set(MIDIRecordingLiveState{r.midiLiveTrackID, r.midiStartBar, r.midiStartBar, {}});
    r.midiLiveTimer.cancel();
    std::weak_ptr<int> alive = alive_;
    r.midiLiveTimer = services_.loop->repeat(recordingLiveInterval, [this, alive] {
        if (!alive.expired()) midiRecordingLiveUpdate();
    });
    r.midiRecordStartSample = currentPlaybackSample();
    r.midiLapDeliveredNotes = 0;
    r.midiLapDeliveredCCs = 0;
    r.midiLapGroupID = UUID::random().string();
    // Comes after the recorder's start and the start sample, both of which it checks or uses.
    refreshMIDILoopSession();
    Logger::info("[TD-134] 开始 MIDI 录音：" + std::to_string(armed.size()) +
                 " 轨目标，起点 bar=" + decimal(r.midiStartBar) + "，tempo=" + decimal(r.midiTempo) +
                 (r.midiLoop ? "，循环圈交付开启（TD-1033）" : ""));
}

void PlaybackEngine::captureMIDINote(std::uint8_t note, bool isNoteOn, std::uint8_t velocity) {
    // Goes to the stored recorder directly and not through midiRecorder(), so playing a note
    // outside a take does not create one.
    if (!recording_->midi || !recording_->midi->isRecording()) return;
    if (isNoteOn) recording_->midi->noteOn(note, velocity);
    else recording_->midi->noteOff(note);
}

void PlaybackEngine::captureMIDIControl(std::uint8_t controller, std::uint8_t value) {
    if (recording_->midi && recording_->midi->isRecording()) recording_->midi->recordCC(controller, value);
}

void PlaybackEngine::captureMIDIPitchBend(std::uint16_t value) {
    if (recording_->midi && recording_->midi->isRecording()) recording_->midi->recordPitchBend(value);
}

// Turns recorded seconds into ticks relative to the take's start. The start tick's own time is
// added before the lookup, so tempo changes after that point count: if the take starts at 10 s, a
// note at 0.5 s is looked up at 10.5 s, and the start tick is then subtracted.
std::vector<MIDINote> PlaybackEngine::convertRecordedToMIDINotes(const std::vector<MIDIRecorder::RecordedNote>& notes,
                                                                 double tempo) const {
    const auto tempos = midiTempoMap(tempo);
    const double s = recording_->midiStartTick;
    const double base = usable(AppConstants::tickToSec(s, tempos));
    std::vector<MIDINote> out;
    out.reserve(notes.size());
    for (const auto& note : notes) {
        const double start = usable(AppConstants::secToTick(base + usable(note.startTime), tempos) - s);
        const double end = usable(AppConstants::secToTick(base + usable(note.endTime), tempos) - s);
        const std::uint32_t startTick = storedTick(start);
        const std::uint32_t endTick = storedTick(end);
        // The length is the difference of the two truncated ticks and at least 1. A very short
        // note from 100.2 to 100.9 has both ends at 100 and gets length 1 instead of vanishing.
        out.emplace_back(note.note, note.velocity, startTick,
                         std::max<std::uint32_t>(endTick > startTick ? endTick - startTick : 0, 1));
    }
    return out;
}

// Same conversion as for notes, with a single time per event.
std::vector<MIDICCEvent> PlaybackEngine::convertRecordedToCCEvents(const std::vector<MIDIRecorder::RecordedCC>& events,
                                                                   double tempo) const {
    const auto tempos = midiTempoMap(tempo);
    const double s = recording_->midiStartTick;
    const double base = usable(AppConstants::tickToSec(s, tempos));
    std::vector<MIDICCEvent> out;
    out.reserve(events.size());
    for (const auto& event : events)
        out.emplace_back(event.controller, event.value,
                         storedTick(usable(AppConstants::secToTick(base + usable(event.time), tempos) - s)));
    return out;
}

// Turns elapsed seconds into an absolute bar for the display. The clamp on the difference keeps
// rounding from showing a position before the take's start.
double PlaybackEngine::midiRecordingDisplayBar(double elapsedSec) const {
    const auto tempos = midiTempoMap(recording_->midiTempo);
    const double s = recording_->midiStartTick;
    const double ticks = AppConstants::secToTick(usable(AppConstants::tickToSec(s, tempos)) + usable(elapsedSec),
                                                 tempos);
    return AppConstants::tickToBar(s + usable(ticks - s), recording_->midiTimeSignatures);
}

void PlaybackEngine::stopMIDIRecordingLiveTimer() {
    recording_->midiLiveTimer.cancel();
    recording_->midiLiveTimer = TimerHandle{};
    if (recording_->midiLiveStore.live.get()) recording_->midiLiveStore.live.set(std::nullopt);
}

// Publishes the notes so far. In a loop, both the playhead and the notes are folded into the
// repeating block, so the preview stays within it; outside a loop they run on from the start.
void PlaybackEngine::midiRecordingLiveUpdate() {
    Recording& r = *recording_;
    if (!r.midi || !r.midi->isRecording()) return;
    double elapsed = 0;
    std::optional<LoopRecordMath> session;
    if (r.midiLoop) {
        r.midiLoop->poll();
        session = r.midiLoop->snapshot();
        elapsed = session->blockRelativeSec(currentPlaybackSample(), playbackRateForRecording());
    } else {
        // A playhead that lies before the start of the take counts as no time elapsed.
        elapsed = usable(currentPlaybackSec() - r.midiStartPlaybackSec);
    }
    const auto notes = foldLiveNotes(r.midi->currentNotes(), session, r.midiRecordStartSample,
                                     playbackRateForRecording());
    r.midiLiveStore.live.set(MIDIRecordingLiveState{r.midiLiveTrackID, r.midiLiveStartBar,
                                                    midiRecordingDisplayBar(elapsed),
                                                    convertRecordedToMIDINotes(notes, r.midiTempo)});
}

// Stops the recorder before anything else is decided, because finishMIDILoopTake tells a final
// call from a lap delivery by whether the recorder still runs. The targets are copied first, as
// the stored set is cleared before the handlers are called.
void PlaybackEngine::finalizeMIDIRecording() {
    Recording& r = *recording_;
    if (!r.midi || !r.midi->isRecording()) return;
    const std::set<std::string> targets = r.midiTargets;
    const std::vector<MIDIRecorder::RecordedNote> notes = r.midi->stop();
    const std::vector<MIDIRecorder::RecordedCC> events = r.midi->takeRecordedCCs();
    r.midiTargets.clear();
    stopMIDIRecordingLiveTimer();
    if (r.midiLoop) {
        finishMIDILoopTake(notes, events, targets);
        return;
    }
    // A take in which nothing was played ends without calling the handler.
    if (notes.empty() && events.empty()) return;
    const auto converted = convertRecordedToMIDINotes(notes, r.midiTempo);
    const auto convertedEvents = convertRecordedToCCEvents(events, r.midiTempo);
    for (const auto& trackID : targets) {
        Logger::info("[TD-134] MIDI 录音完成：" + std::to_string(converted.size()) + " 个音符 + " +
                     std::to_string(convertedEvents.size()) + " 条 CC → 轨 " + trackID);
        // The note ticks are relative, so the start bar travels with them.
        if (onMIDIRecordingFinished) onMIDIRecordingFinished(trackID, converted, convertedEvents, r.midiStartBar);
    }
}

// --- Loop takes ---------------------------------------------------------------------------------

std::optional<LoopRecordMath> PlaybackEngine::makeLoopSnapshot(std::uint64_t recordSample) {
    if (!loopEngagedThisPass) return std::nullopt;
    const auto [start, end] = hub_->loopRegion();
    // A take that begins at or after the loop's end does not enter the loop and is kept as a
    // single take. With a loop from 48000 to 96000, a start at 24000 is accepted and one at 96000
    // is not.
    if (!start || !end || *start >= *end || recordSample >= *end) return std::nullopt;
    return LoopRecordMath{recordSample, *start, *end};
}

std::optional<LoopRecordMath> PlaybackEngine::audioLoopSnapshot() const {
    if (!recording_->audioLoop) return std::nullopt;
    return recording_->audioLoop->snapshot();
}

std::optional<LoopRecordMath> PlaybackEngine::midiLoopSnapshot() const {
    if (!recording_->midiLoop) return std::nullopt;
    return recording_->midiLoop->snapshot();
}

// Can be called again at any time: it builds the tracker once per take, as soon as a usable loop
// exists, so a loop switched on during recording still produces laps.
void PlaybackEngine::refreshAudioLoopSession() {
    Recording& r = *recording_;
    if (r.audioLoop || !r.recorder.isRecording()) return;
    const auto snapshot = makeLoopSnapshot(r.audioRecordStartSample);
    if (!snapshot) return;
    // The loop may have been set after the take started: its start is read when the laps begin.
    if (loopBarsState)
        r.audioLoopLoopStartTick = AppConstants::barToTick(usable(loopBarsState->start), r.timeSignatures);
    std::weak_ptr<int> alive = alive_;
    // Both callbacks can be invoked late, so they test alive first. The boundary arguments are
    // ignored, because the delivery works out from the recorded frames which laps are ready.
    r.audioLoop = std::make_unique<LoopLapTracker>(
        *snapshot, [this, alive]() -> std::uint64_t { return alive.expired() ? 0 : currentPlaybackSample(); },
        [this, alive](std::int64_t, std::uint64_t) {
            if (!alive.expired()) deliverPendingAudioLaps();
        });
    Logger::info("[TD-1033] 音频循环圈会话建立：record=" + std::to_string(snapshot->recordStartSample) +
                 " loop=" + std::to_string(snapshot->loopStartSample) + "~" + std::to_string(snapshot->loopEndSample));
}

// MIDI counterpart of the audio version, with the same once-per-take rule.
void PlaybackEngine::refreshMIDILoopSession() {
    Recording& r = *recording_;
    if (r.midiLoop || !r.midi || !r.midi->isRecording()) return;
    const auto snapshot = makeLoopSnapshot(r.midiRecordStartSample);
    if (!snapshot) return;
    std::weak_ptr<int> alive = alive_;
    r.midiLoop = std::make_unique<LoopLapTracker>(
        *snapshot, [this, alive]() -> std::uint64_t { return alive.expired() ? 0 : currentPlaybackSample(); },
        [this, alive](std::int64_t, std::uint64_t) {
            if (!alive.expired()) deliverMIDILaps();
        });
    Logger::info("[TD-1033] MIDI 循环圈会话建立：record=" + std::to_string(snapshot->recordStartSample) +
                 " loop=" + std::to_string(snapshot->loopStartSample) + "~" + std::to_string(snapshot->loopEndSample));
}

// Writes out the laps that are ready. It is reached from the live timer, from a lap boundary and,
// with finalizing set, from the end of the take, when an unfinished lap is delivered too.
void PlaybackEngine::deliverPendingAudioLaps(bool finalizing) {
    Recording& r = *recording_;
    if (!r.audioLoop || !r.recorder.isRecording()) return;
    r.recorder.collect();
    const std::int64_t frames = r.recorder.availableFrames();
    if (frames <= 0) return;
    const LoopRecordMath& snapshot = r.audioLoop->snapshot();
    // The segments are computed afresh from the frames available since the start, so a segment's
    // place in the list is its lap number, including laps already delivered.
    const auto segments = snapshot.audioLapSegments(frames, r.audioLoopLatencyFrames, r.audioLoopRecordStartTick,
                                                    r.audioLoopLoopStartTick);
    const double rate = r.recorder.sampleRate();
    for (std::size_t lap = 0; lap < segments.size(); ++lap) {
        const auto& segment = segments[lap];
        // With 96000 frames written, the segments from 0 and from 48000 are skipped and the one
        // from 96000 is considered. Empty segments are passed over as well.
        if (segment.startFrame >= segment.endFrame || segment.startFrame < r.audioLoopWrittenFrames) continue;
        const auto index = static_cast<std::int64_t>(lap);
        // Input lags behind the playhead by the latency, so a lap can still lack frames when its
        // boundary passes. If the third lap should end at 144000 and 130000 frames are there, it
        // waits for a later call; the laps after it cannot be complete either.
        if (!finalizing && segment.endFrame < snapshot.lapEndFrame(index, r.audioLoopLatencyFrames)) break;
        const PCMSampleBuffer slice = r.recorder.slice(segment.startFrame, segment.endFrame);
        const auto url = writeTakeFile(slice, "[TD-1033]");
        if (!url) {
            Logger::error("[TD-1033] 圈音频写入失败（跳过该圈）: lap=" + std::to_string(lap));
            // A lap that could not be written counts as done; otherwise each timer tick would try
            // it again and repeat the notice.
            r.audioLoopWrittenFrames = segment.endFrame;
            continue;
        }
        AudioClip clip(ClipAssetRef::external(std::filesystem::absolute(*url).string()), segment.desiredStartTick,
                       static_cast<double>(segment.endFrame - segment.startFrame) / rate);
        // A lap is cut wherever the loop boundary falls, even in the middle of a sound; five
        // milliseconds of fade at both ends soften the cut.
        clip.fadeInSec = 0.005;
        clip.fadeOutSec = 0.005;
        clip.lapIndex = index;
        clip.lapGroupID = r.audioLapGroupID;
        applyPeaks(WaveformExtractor::peaks(slice, livePeakBuckets, false), clip);
        for (const auto& trackID : r.audioTargets) {
            Logger::info("[TD-1033] 音频圈交付：lap=" + std::to_string(lap) + " 帧[" +
                         std::to_string(segment.startFrame) + "," + std::to_string(segment.endFrame) + ") → " +
                         url->filename().string());
            if (onRecordingLapFinished) onRecordingLapFinished(trackID, clip, segment.desiredStartTick, index);
        }
        r.audioLoopWrittenFrames = segment.endFrame;
    }
}

// The remaining lap goes out first, since the delivery needs the tracker, the targets, the group
// id and the recorder's samples. What stop() returns is not used: the laps were already written
// slice by slice.
void PlaybackEngine::finishAudioLoopTake() {
    Recording& r = *recording_;
    deliverPendingAudioLaps(true);
    const std::size_t targets = r.audioTargets.size();
    r.audioLoop.reset();
    r.audioLoopWrittenFrames = 0;
    r.audioLapGroupID.reset();
    r.audioTargets.clear();
    r.recorder.stop();
    AIDebug::log("[TD1143] 录音收尾：循环圈会话收官（" + std::to_string(targets) + " 轨按圈交付）");
    Logger::info("[TD-131] 循环录音完成（TD-1033）：" + std::to_string(targets) + " 轨按圈交付");
}

namespace {

// Places recorded times within laps. It keeps references to the snapshot and the tempo map, so it
// must not outlive the variables it was built from.
struct LapPlacer {
    const LoopRecordMath& snapshot;
    double rate;
    double startTick;
    double base;
    const std::vector<TempoSlot>& tempos;
    std::optional<std::string> group;

    std::uint64_t clockSample(double seconds) const {
        // Whole frames from the start: 1.5 s at 48000 is 72000 frames, and a take begun at sample
        // 10000 gives 82000. The cap lies just below the 64-bit limit, so the conversion stays
        // defined.
        const double frames = std::floor(rate * usable(seconds));
        return snapshot.recordStartSample + static_cast<std::uint64_t>(std::min(frames, 1.8e19));
    }
    double relativeTick(double seconds) const {
        return usable(AppConstants::secToTick(base + usable(seconds), tempos) - startTick);
    }
};

}  // namespace

// Hands out what was added since the previous delivery, by copying the tail of the recorder's
// lists behind the two counters.
void PlaybackEngine::deliverMIDILaps() {
    Recording& r = *recording_;
    if (!r.midiLoop || !r.midi || !r.midi->isRecording()) return;
    const auto& recorded = r.midi->recorded();
    const auto& events = r.midi->recordedCCs();
    if (r.midiLapDeliveredNotes >= recorded.size() && r.midiLapDeliveredCCs >= events.size()) return;
    std::vector<MIDIRecorder::RecordedNote> notes(
        recorded.begin() + static_cast<std::ptrdiff_t>(r.midiLapDeliveredNotes), recorded.end());
    std::vector<MIDIRecorder::RecordedCC> ccs(events.begin() + static_cast<std::ptrdiff_t>(r.midiLapDeliveredCCs),
                                              events.end());
    // The counters move before the handlers run, so a delivery triggered from inside a handler
    // finds nothing new.
    r.midiLapDeliveredNotes = recorded.size();
    r.midiLapDeliveredCCs = events.size();
    finishMIDILoopTake(notes, ccs, r.midiTargets);
}

// Assigns notes and events to their laps and delivers them. The handlers run outside the
// conversion loops, after the session fields have been cleared in the final case.
void PlaybackEngine::finishMIDILoopTake(const std::vector<MIDIRecorder::RecordedNote>& all,
                                        const std::vector<MIDIRecorder::RecordedCC>& allEvents,
                                        const std::set<std::string>& targets) {
    Recording& r = *recording_;
    if (!r.midiLoop) return;
    // Called by a lap delivery with only the new material, or at the end with the whole take.
    const bool finishing = !r.midi->isRecording();
    // The final call receives the whole take, so the part delivered with earlier laps is passed
    // over: with 12 notes and 9 already out, it starts at index 9. A lap delivery has cut its list
    // beforehand and skips nothing.
    const std::size_t skipNotes = finishing ? std::min(r.midiLapDeliveredNotes, all.size()) : 0;
    const std::size_t skipCCs = finishing ? std::min(r.midiLapDeliveredCCs, allEvents.size()) : 0;
    // Copied, because the placer refers to it while the tracker that owns the original is reset
    // further down.
    const LoopRecordMath snapshot = r.midiLoop->snapshot();
    const auto tempos = midiTempoMap(r.midiTempo);
    const LapPlacer placer{snapshot,        playbackRateForRecording(),
                           r.midiStartTick, usable(AppConstants::tickToSec(r.midiStartTick, tempos)),
                           tempos,          r.midiLapGroupID};
    std::vector<MIDINote> notes;
    for (std::size_t i = skipNotes; i < all.size(); ++i) {
        const auto& note = all[i];
        // The lap is decided by where the note begins. Its end is the folded start plus its
        // length, so a note held across the boundary runs past the loop's end instead of wrapping
        // to an earlier time.
        const std::uint64_t s = placer.clockSample(note.startTime);
        const double p = snapshot.blockRelativeSec(s, placer.rate);
        const double start = placer.relativeTick(p);
        const double end = placer.relativeTick(p + std::max(note.endTime - note.startTime, 0.0));
        const std::uint32_t startTick = storedTick(start);
        const std::uint32_t endTick = storedTick(end);
        notes.emplace_back(note.note, note.velocity, startTick,
                           std::max<std::uint32_t>(endTick > startTick ? endTick - startTick : 0, 1), std::nullopt,
                           false, snapshot.lapIndex(s), placer.group);
    }
    std::vector<MIDICCEvent> events;
    for (std::size_t i = skipCCs; i < allEvents.size(); ++i) {
        const auto& event = allEvents[i];
        const std::uint64_t s = placer.clockSample(event.time);
        events.emplace_back(event.controller, event.value,
                            storedTick(placer.relativeTick(snapshot.blockRelativeSec(s, placer.rate))),
                            snapshot.lapIndex(s), placer.group);
    }
    if (finishing) {
        // Cleared before the handlers are called, so that they already see the loop session as
        // finished.
        r.midiLoop.reset();
        r.midiLapDeliveredNotes = 0;
        r.midiLapDeliveredCCs = 0;
        r.midiLapGroupID.reset();
    }
    // A lap without playing causes no handler call; the reset above has still taken place.
    if (notes.empty() && events.empty()) return;
    for (const auto& trackID : targets) {
        if (finishing)
            Logger::info("[TD-1033] MIDI 循环录制收尾：余部 " + std::to_string(notes.size()) + " 音符 + " +
                         std::to_string(events.size()) + " CC → 轨 " + trackID);
        else
            Logger::info("[TD-1033] MIDI 圈交付：+" + std::to_string(notes.size()) + " 音符 +" +
                         std::to_string(events.size()) + " CC → 轨 " + trackID);
        if (onMIDIRecordingLapFinished) onMIDIRecordingLapFinished(trackID, notes, events, r.midiStartBar);
    }
}

// Preview counterpart of the lap placement: it folds note times into the repeating block but keeps
// them in seconds and carries no lap number, so notes from different rounds lie on top of each
// other. Without a loop the notes come back unchanged.
std::vector<MIDIRecorder::RecordedNote> PlaybackEngine::foldLiveNotes(
    const std::vector<MIDIRecorder::RecordedNote>& notes, const std::optional<LoopRecordMath>& session,
    std::uint64_t recordStartSample, double sampleRate) {
    if (!session) return notes;
    // Values of 1 or less, and NaN, become 1, so the rate is usable for both the frame count and
    // the folding.
    const double rate = sampleRate > 1 ? sampleRate : 1;
    std::vector<MIDIRecorder::RecordedNote> out;
    out.reserve(notes.size());
    for (auto note : notes) {
        const double frames = std::min(std::floor(rate * usable(note.startTime)), 1.8e19);
        const std::uint64_t s = recordStartSample + static_cast<std::uint64_t>(frames);
        // Taken before the start is overwritten, and held at zero or more, so that the folded note
        // keeps its original length.
        const double length = std::max(note.endTime - note.startTime, 0.0);
        note.startTime = session->blockRelativeSec(s, rate);
        note.endTime = note.startTime + length;
        out.push_back(note);
    }
    return out;
}

}  // namespace qarn
