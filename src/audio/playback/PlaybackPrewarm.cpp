// Audio prewarm: before the first start, the clips of the audio tracks are decoded on a
// low-priority thread exactly as playback builds them, so that the start finds them in the clip
// buffer cache. The thread gets plain values only: the files are resolved here, on the main
// thread, and it writes nothing but the cache.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "audio/devices/AudioSession.h"
#include "audio/playback/AudioPrewarmTask.h"
#include "audio/playback/PlaybackEngine.h"
#include "audio/sources/AudioClipBaseBufferCache.h"
#include "audio/sources/AudioClipTimelineBuilder.h"
#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "platform/Thread.h"
#include "storage/AssetResolver.h"

namespace qarn {

namespace {

// A number as a decimal text that always shows its fraction ("0.0", "1.5").
std::string prewarmDecimal(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    std::string out = text;
    // The %g form of 1 is "1", so ".0" is added. A text with an exponent ("1e+06"), "nan" or "inf"
    // contains one of the listed letters and stays as it is.
    if (out.find_first_of(".eni") == std::string::npos) out += ".0";
    return out;
}

struct PrewarmTrack {
    std::string id;
    std::vector<AudioClip> clips;
};

// Everything the thread reads, copied.
struct PrewarmJob {
    std::vector<PrewarmTrack> tracks;
    // Keyed by the asset's storage description. An asset that did not resolve has no entry here.
    AudioClipTimelineBuilder::ResolvedFiles files;
    std::optional<std::filesystem::path> projectRoot;
    double rate = 0;
    std::vector<TempoSlot> tempos;
    std::vector<TimeSignatureSlot> timeSignatures;
    double startBar = 0;
    PlaybackEngine::BarToSec barToSec;
};

// Builds the tracks one after another and uses each result for a log line alone; the lasting
// effect is what the build leaves in the cache. On Linux a nice value belongs to a thread, so
// passing the kernel thread id to setpriority slows this thread and not the whole process.
void runPrewarm(const PrewarmJob& job, AudioPrewarmTask& task) {
    // The utility class: below the threads that play and edit.
    ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 10);
    const auto start = std::chrono::steady_clock::now();
    // One test serves both levels: it is asked between tracks here, and it is handed to the build
    // so that a long track can be abandoned midway.
    const auto cancelled = [&task] { return task.isCancelled(); };
    const std::size_t total = job.tracks.size();
    for (std::size_t built = 0; built < total; ++built) {
        if (cancelled()) {
            AIDebug::log("[TD-1349] 预热取消（世界切换/关窗）：已建 " + std::to_string(built) + "/" +
                         std::to_string(total) + " 轨");
            return;
        }
        const PrewarmTrack& track = job.tracks[built];
        const AudioClipTimelineBuilder::Built result = AudioClipTimelineBuilder::build(
            track.id, track.clips, job.projectRoot, job.rate, job.tempos, job.startBar, job.timeSignatures,
            job.barToSec, "预热", cancelled, nullptr, &job.files);
        char end[32];
        std::snprintf(end, sizeof end, "%.1f", result.endSec);
        AIDebug::log("[TD-1349] 预热轨完成 " + track.id.substr(0, 8) + " 段=" + std::to_string(result.timeline.size()) +
                     " endSec=" + end);
    }
    // A cancel during the last track is not seen by the loop, which has no further round to check
    // it in. Without this test a cancelled run would log the closing summary as if it had
    // completed.
    if (cancelled()) {
        AIDebug::log("[TD-1349] 预热取消（世界切换/关窗）：尾段不发布");
        return;
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    char line[160];
    std::snprintf(line, sizeof line, "[TD-1349] 预热收口 %.0fms 缓存=%.0fMB/%.0fMB 段=%d", elapsedMs,
                  static_cast<double>(AudioClipBaseBufferCache::cachedByteCount()) / 1048576.0, 480.0,
                  static_cast<int>(AudioClipBaseBufferCache::count()));
    AIDebug::log(line);
}

}  // namespace

// A reported rate of 0 does not fail by itself: the answer is whether the engine has a render rate
// afterwards, which may be one it already had.
bool PlaybackEngine::prepareDeviceRateForPreload() {
    const double reported = session().state.get().sampleRate;
    if (reported > 0) applyReportedRate(reported, false);
    return currentRenderSampleRate() > 0;
}

// Returns null when there is nothing to build, no sample rate is known or the thread cannot start.
// The job must be filled completely before the thread is created, because the thread reads it
// without a lock.
std::shared_ptr<AudioPrewarmTask> PlaybackEngine::prewarmAudioTimelines(
    const Arrangement& arrangement, const std::optional<std::filesystem::path>& projectRoot, double startBar) {
    auto job = std::make_shared<PrewarmJob>();
    for (const auto& track : arrangement.audioTracks)
        if (track.isEnabled && !track.clips.empty()) job->tracks.push_back({track.id.string(), track.clips});
    // These early returns come before the cancel further down, so a call with nothing to build
    // leaves an earlier prewarm running.
    if (job->tracks.empty()) return nullptr;
    if (!prepareDeviceRateForPreload()) return nullptr;
    const double rate = currentRenderSampleRate();

    // The first tempo and time signature serve as base values, with 120 and 4/4 when the lists are
    // empty; the full lists are passed along as well.
    const double tempo = arrangement.tempos.empty() ? 120.0 : arrangement.tempos.front().tempo;
    const std::int64_t beatsPerBar = arrangement.timeSignatures.empty()
                                         ? 4
                                         : arrangement.timeSignatures.front().beatsPerBar;
    const std::int64_t beatUnit = arrangement.timeSignatures.empty() ? 4 : arrangement.timeSignatures.front().beatUnit;
    job->barToSec = makeBarToSecCore(tempo, beatsPerBar, beatUnit, arrangement.timeSignatures, arrangement.tempos);
    job->projectRoot = projectRoot;
    job->rate = rate;
    job->tempos = arrangement.tempos;
    job->timeSignatures = arrangement.timeSignatures;
    job->startBar = startBar;
    // The resolver's answers are taken here; a file that goes away later is skipped by the build.
    for (const auto& track : job->tracks)
        for (const auto& clip : track.clips) {
            // Clips that share an asset share a key, so a resolved file is looked up once however
            // many clips use it.
            const std::string key = clip.asset().storageDescription();
            if (job->files.count(key)) continue;
            const auto resolved = AssetResolver::resolve(clip.asset(), projectRoot);
            if (resolved.isOK()) job->files.emplace(key, resolved.url);
        }
    AIDebug::log("[TD-1349] 预热开始：音频轨=" + std::to_string(job->tracks.size()) +
                 " 率=" + std::to_string(std::llround(rate)) + " 起点=" + prewarmDecimal(startBar) + " 会话率=-1");

    // The count goes up before the old task is cancelled, so its completion callback no longer
    // matches and leaves prewarmTask_ alone.
    ++prewarmGeneration_;
    if (prewarmTask_) prewarmTask_->cancel();
    auto task = std::make_shared<AudioPrewarmTask>(*services_.loop);
    try {
        // The lambda owns a share of both job and task, so the detached thread can outlast this
        // call and the engine's own reference.
        Thread("qarn.audio.prewarm", [job, task] {
            runPrewarm(*job, *task);
            task->finish();
        }).detach();
    } catch (const ThreadError& error) {
        Logger::warn(std::string("[TD-1349] 预热线程无法启动: ") + error.what());
        return nullptr;
    }
    // Entries whose task is gone or finished are dropped before the new one is added, so the list
    // does not grow with each prewarm.
    std::erase_if(prewarmThreads_, [](const std::weak_ptr<AudioPrewarmTask>& weak) {
        auto held = weak.lock();
        return !held || held->isFinished();
    });
    prewarmThreads_.push_back(task);
    // This number belongs to one run. If the count was 4, it became 5 above and is 6 now; a later
    // cancelAudioPrewarm makes it 7, and the callback holding 6 then does nothing.
    const std::uint64_t generation = ++prewarmGeneration_;
    prewarmTask_ = task;
    std::weak_ptr<int> alive = alive_;
    // The alive test must come first: once the engine is gone, reading prewarmGeneration_ through
    // this would touch freed memory.
    task->whenFinished([this, alive, generation] {
        if (alive.expired() || prewarmGeneration_ != generation) return;
        prewarmTask_.reset();
    });
    return task;
}

// Asks the thread to stop and does not wait for it. The thread ends at its next cancel check,
// keeping its own hold on the task until then.
void PlaybackEngine::cancelAudioPrewarm() {
    ++prewarmGeneration_;
    if (prewarmTask_) prewarmTask_->cancel();
    prewarmTask_.reset();
}

}  // namespace qarn
