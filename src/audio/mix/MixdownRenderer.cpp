/*
 * Turns a mixdown request into a finished mix by running the render engine on a thread made for
 * that one render, and works out how long a request's content will last. Blocking and asynchronous
 * entry points alike fill an EngineArguments and hand it to a Job, which keeps the request copy,
 * the processors and the engine's leftovers together until the thread has been joined. Blocking
 * calls rethrow a failure to their caller; asynchronous ones post the outcome to the main loop.
 * The parallel switch is process-wide state behind a lock, taken from the environment on first
 * read.
 */
#include "audio/mix/MixdownRenderer.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "audio/mix/MixdownMidiEvents.h"
#include "audio/mix/MixdownRenderEngine.h"
#include "audio/mix/MixdownRendererError.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "audio/sources/ExternalInstrumentBackend.h"
#include "audio/sources/PitchAnalyzer.h"
#include "audio/sources/PluginInstrumentRegistry.h"
#include "audio/sources/VocalSynthClipFactory.h"
#include "foundation/AIDebug.h"
#include "foundation/AudioFileFace.h"
#include "foundation/LockedBox.h"
#include "model/document/AppConstants.h"
#include "platform/MainLoop.h"
#include "platform/Thread.h"
#include "storage/AssetResolver.h"

namespace qarn::MixdownRenderer {

namespace {

// An empty optional means nobody has decided yet, which is different from false: the next read
// then consults the environment.
LockedBox<std::optional<bool>>& parallelBox() {
    static LockedBox<std::optional<bool>> box{std::nullopt};
    return box;
}

// One render: the request and its processors, what the engine was given and made, and the outcome.
// The engine runs on `thread`; everything else is made and released on the thread that started it.
struct Job {
    std::shared_ptr<const MixdownRequest> request;
    std::shared_ptr<const PreparedEffects> effects;
    EngineArguments arguments;
    // Filled on the render thread but released with the job. Members are destroyed in reverse
    // order, so this goes while the request and effects above it still exist.
    RunState run;
    std::optional<MixdownResult> result;
    // Starts as a failure, so a job whose engine never finished can't be mistaken for a success; a
    // null error therefore implies that result holds a value.
    std::exception_ptr error = std::make_exception_ptr(MixdownRendererError::noContent());
    Completion completion;
    CancellationToken::Registration cancellation;
    Thread thread;

    // Nothing may escape a thread's body, so whatever the engine throws is kept here for the
    // joining side to rethrow or deliver. The error is cleared only after the result is stored.
    void runEngineHere() {
        try {
            result = runEngine(request, effects, arguments, run);
            error = nullptr;
        } catch (...) {
            error = std::current_exception();
        }
    }
};

// Checks the request before copying it or building processors, so a bad one fails early. The job
// keeps its own copy because an asynchronous caller's request may be gone before the render ends,
// and the processors are built from that copy on the calling thread.
std::unique_ptr<Job> prepare(const MixdownRequest& request, EngineArguments arguments) {
    checkRequest(request, arguments.totalFramesOverride);
    auto job = std::make_unique<Job>();
    job->request = std::make_shared<const MixdownRequest>(request);
    job->effects = std::make_shared<const PreparedEffects>(makeProcessors(*job->request));
    job->arguments = std::move(arguments);
    return job;
}

MixdownResult runBlocking(const MixdownRequest& request, EngineArguments arguments) {
    std::unique_ptr<Job> job = prepare(request, std::move(arguments));
    Job* raw = job.get();
    job->thread = Thread("mixdown-render", [raw] { raw->runEngineHere(); });
    // Joining comes before any look at error or result, since the render thread writes both
    // without a lock. It also keeps the raw job pointer valid for as long as the thread uses it.
    job->thread.join();
    if (job->error) std::rethrow_exception(job->error);
    return std::move(*job->result);
}

// Reports failures of preparation and thread start through the completion instead of throwing, and
// posts them so that the completion isn't entered from inside this call.
void startAsync(const MixdownRequest& request, EngineArguments arguments, Completion completion,
                const CancellationToken& token) {
    std::shared_ptr<Job> job;
    try {
        arguments.abort = std::make_shared<AbortFlag>();
        job = prepare(request, std::move(arguments));
    } catch (...) {
        MainLoop::post([completion = std::move(completion), error = std::current_exception()] {
            if (completion) completion(error);
        });
        return;
    }
    job->completion = std::move(completion);
    // Captures only the abort flag, not the job, so the registration doesn't keep the job alive
    // and a cancel touches nothing but the flag.
    job->cancellation = token.onCancel([abort = job->arguments.abort] { abort->raise(); });
    Job* raw = job.get();
    // Runs on the main loop once the engine is done. The join must precede reading the outcome,
    // and the completion is moved out before this closure lets go of the job, because it lives
    // inside it. The closure's shared hold is what keeps the raw pointer valid during the render.
    const auto finish = [job]() mutable {
        job->thread.join();
        job->cancellation.remove();
        Outcome outcome = job->error ? Outcome(job->error) : Outcome(std::move(*job->result));
        Completion completion = std::move(job->completion);
        job.reset();
        if (completion) completion(std::move(outcome));
    };
    try {
        job->thread = Thread("mixdown-render", [raw, finish]() mutable {
            raw->runEngineHere();
            auto deliver = std::move(finish);
            // Without a main loop to hand over to, nobody joins this thread.
            if (!MainLoop::post(deliver)) raw->thread.detach();
        });
    } catch (...) {
        // The thread never started, so finish won't run and the completion is still in the job to
        // be taken from here.
        job->cancellation.remove();
        MainLoop::post([completion = std::move(job->completion), error = std::current_exception()] {
            if (completion) completion(error);
        });
    }
}

}  // namespace

// The first call settles the answer and later changes to the variable go unnoticed. Only the exact
// text "0" turns parallel rendering off: unset, empty, "00" and "false" all leave it on.
bool parallelRenderEnabled() {
    return parallelBox().withLock([](std::optional<bool>& value) {
        if (!value) {
            const char* text = std::getenv("QARN_MIX_PARALLEL");
            value = !(text && std::strcmp(text, "0") == 0);
        }
        return *value;
    });
}

// Overrides the environment, whether or not it has been read already.
void setParallelRenderEnabled(bool enabled) {
    parallelBox().withLock([enabled](std::optional<bool>& value) { value = enabled; });
}

void resetParallelRenderForTesting() {
    parallelBox().withLock([](std::optional<bool>& value) { value.reset(); });
}

MixdownResult render(const MixdownRequest& request) { return runBlocking(request, {}); }

MixdownResult renderPerTrack(const MixdownRequest& request, TrackSink perTrack, Progress progress) {
    EngineArguments arguments;
    arguments.perTrack = std::move(perTrack);
    arguments.progress = std::move(progress);
    return runBlocking(request, std::move(arguments));
}

void renderAsync(const MixdownRequest& request, RenderPriority, Progress progress, Completion completion,
                 CancellationToken token) {
    PitchEditDiag::log([] { return std::string("[TD-1334] 导出渲染开始（MixdownRenderer）"); });
    EngineArguments arguments;
    arguments.progress = std::move(progress);
    startAsync(request, std::move(arguments), std::move(completion), token);
}

// The override is checked during preparation, so an unusable one arrives as a failed completion,
// not as an exception here.
void renderPerTrackAsync(const MixdownRequest& request, RenderPriority, std::optional<std::int64_t> totalFramesOverride,
                         std::optional<float> ceilingTruePeakHint, TrackSink perTrack, MixSink mixSink,
                         Progress progress, Completion completion, CancellationToken token, bool tracksOnly) {
    EngineArguments arguments;
    arguments.progress = std::move(progress);
    arguments.perTrack = std::move(perTrack);
    arguments.mixSink = std::move(mixSink);
    arguments.totalFramesOverride = totalFramesOverride;
    arguments.ceilingTruePeakHint = ceilingTruePeakHint;
    arguments.tracksOnly = tracksOnly;
    startAsync(request, std::move(arguments), std::move(completion), token);
}

void renderStreamedAsync(const MixdownRequest& request, std::function<void(std::int64_t)> onLength, MixSink mixSink,
                         Completion completion, CancellationToken token) {
    EngineArguments arguments;
    arguments.mixSink = std::move(mixSink);
    arguments.onLength = std::move(onLength);
    // The mix leaves through the sink alone, so no master is kept, measured or ceiled.
    arguments.tracksOnly = true;
    startAsync(request, std::move(arguments), std::move(completion), token);
}

// A track whose backend can't be had is logged and left out of the map, so callers must treat a
// missing key as a failed loan. Tracks without the "ext:" prefix are absent too.
std::map<std::string, std::shared_ptr<ExternalInstrumentBackend>> prefetchExtInstruments(const MixdownRequest& request,
                                                                                         double sampleRate) {
    std::map<std::string, std::shared_ptr<ExternalInstrumentBackend>> lent;
    const std::shared_ptr<PluginInstrumentRegistry> registry = PluginInstrumentRegistry::shared();
    static const std::vector<std::uint8_t> noState;
    for (const auto& [trackID, soundID] : request.trackSoundIDs) {
        if (soundID.rfind("ext:", 0) != 0) continue;
        const auto state = request.trackInstrumentStates.find(trackID);
        auto backend = registry->renderInstance(trackID, soundID, sampleRate,
                                                state == request.trackInstrumentStates.end() ? noState : state->second);
        if (backend) {
            lent[trackID] = std::move(backend);
        } else {
            AIDebug::log("[Mixdown] TD-1053 警示：ext 轨 " + trackID.substr(0, 8) +
                         " 借用失败（回退 Sfizz 装载=钢琴）");
        }
    }
    return lent;
}

// Returns the latest end among MIDI, audible audio clips and audible vocal renders, plus the tail,
// in frames. Zero stands for an unusable rate, no content or a length that can't be represented.
std::int64_t contentTotalFrames(const MixdownRequest& request) {
    if (!std::isfinite(request.sampleRate) || request.sampleRate <= 0) return 0;
    double end = request.timeline ? midiEvents(*request.timeline, request.tempoSlots).maxEndSec
                                  : midiEvents(request.midiData, request.tempoSlots).maxEndSec;
    const auto barToSec = [&request](double bar) {
        return AppConstants::tickToSec(AppConstants::barToTick(bar, request.timeSignatures, 480), request.tempoSlots,
                                       480);
    };
    AudioClipTimelineBuilder::DecodedReads reads;
    const auto endOf = [&](const std::string& id, const std::vector<AudioClip>& clips) {
        const double clipEnd = AudioClipTimelineBuilder::build(id, clips, request.projectRoot, request.sampleRate,
                                                               request.tempoSlots, 0, request.timeSignatures, barToSec,
                                                               "-", {}, &reads)
                                   .endSec;
        // Written as a greater-than test so that a NaN end is ignored instead of replacing the
        // maximum.
        if (clipEnd > end) end = clipEnd;
    };
    for (const AudioTrackItem& item : request.audioTracks)
        if (request.isAudioTrackAudible(item)) endOf(item.id.string(), item.clips);
    for (const Track& track : request.vocalSynthTracks) {
        if (!request.isVocalSynthTrackAudible(track) || !track.vocalRender) continue;
        const AssetResolver::Resolved resolved = AssetResolver::resolve(*track.vocalRender, request.projectRoot);
        if (!resolved.isOK()) continue;
        const auto metadata = AudioFileFace::readMetadata(resolved.url);
        // Also turns away a NaN rate, and guards the division below.
        if (!metadata || !(metadata->sampleRate > 0)) continue;
        const double startBar = VocalSynthClipFactory::firstNoteStartBar(track, request.timeSignatures, 480);
        // Stands in for the rendered vocal as one clip starting at the track's first note. Its
        // length uses the file's own rate, not the request's: 96000 frames at 48000 give 2
        // seconds.
        AudioClip clip(ClipAssetRef::external(std::filesystem::absolute(resolved.url).string()),
                       AppConstants::barToTick(startBar, request.timeSignatures, 480),
                       static_cast<double>(metadata->frameCount) / metadata->sampleRate);
        endOf(track.id.string(), {clip});
    }
    if (!(end > 0)) return 0;
    // A negative or NaN tail counts as none.
    const double tail = request.tailSec >= 0 ? request.tailSec : 0.0;
    // Rounds up so a partial last frame is kept: 1.00001 seconds at 44100 is 44100.441, giving
    // 44101.
    const double frames = std::ceil(request.sampleRate * (end + tail));
    // The bound sits just under the 64-bit limit of about 9.22e18, beyond which the cast would be
    // undefined; NaN and infinity fail the test as well.
    if (!(frames >= 0 && frames < 9.0e18)) return 0;
    return static_cast<std::int64_t>(frames);
}

void write(const MixdownResult& result, const std::filesystem::path& url, int bitDepth) {
    AudioFileFace::writeWAV(result.buffer, url, bitDepth);
}

}  // namespace qarn::MixdownRenderer
