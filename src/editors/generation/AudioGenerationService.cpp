/*
 * Turns a generateAudio command into clips on an audio track while the caller gets an immediate
 * reply. The command is checked on the spot, then answered with an error text or fixed as a job
 * that is posted to the main loop. Drums that ask for SFZ go to that renderer; the rest, and
 * failed SFZ renders, are synthesised on a worker. The samples then go to bar-by-bar placement. A
 * shared counter rises when a job is accepted and falls when placement ends, and drainGenerations
 * waits on it.
 */
#include "editors/generation/AudioGenerationService.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <future>
#include <nlohmann/json.hpp>

#include "ai/tools/AICommand.h"
#include "ai/tools/AICommandValidator.h"
#include "arranger/Arranger.h"
#include "audio/sources/synth/SFZPatternRenderer.h"
#include "audio/sources/synth/SynthEngine.h"
#include "audio/sources/synth/SynthSpec.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "model/document/AudioTrackItem.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "platform/WorkerPool.h"

namespace qarn::AudioGenerationService {

namespace {

constexpr double generationTPQ = 480;
constexpr const char* missingTrackReply = "错误：generateAudio 音频轨不存在（先 addAudioTrack 或引用已有音频轨）";
constexpr const char* barsReply = "错误：generateAudio bars 无效（需 \"起-止\" 小节范围）";

// Main thread only; atomic so a waiting worker may read it.
std::atomic<int64_t> pending{0};

// Everything a job needs, fixed when the command is accepted.
struct GenerationJob {
    SynthSpec sound;
    double startTick = 0;
    double endTick = 0;
    int64_t beatsPerBar = 4;
    // Copies, so a tempo or metre edit during rendering does not change the job's bar lengths or
    // positions.
    std::vector<TempoSlot> tempoSlots;
    std::vector<TimeSignatureSlot> timeSignatures;
    double durationSec = 0;
    int64_t firstBar = 0;
    int64_t bars = 0;
    double secondsPerBeat = 0;
    std::shared_ptr<Arranger> arranger;
    std::string trackID;
};

std::string styleLabel(SynthStyle style) {
    switch (style) {
        case SynthStyle::drums: return "鼓组";
        case SynthStyle::synth: return "合成器";
        case SynthStyle::fm: return "FM";
        case SynthStyle::pluck: return "拨弦";
    }
    return "";
}

std::string errorText(const std::exception_ptr& error) {
    try {
        // Rethrowing is how the exception inside an exception_ptr is read; one not derived from
        // std::exception gets the fixed text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

// Track numbers count the MIDI tracks first, then the audio tracks, from 1.
std::optional<std::string> resolveAudioTrack(const Arranger& arranger, const std::string& ref) {
    const Arrangement& arrangement = arranger.arrangement();
    // An id match comes first, then a track number, then a name. A track named "2" is therefore
    // found by name only when 2 is not an audio track's number.
    for (const AudioTrackItem& track : arrangement.audioTracks) {
        if (track.id.string() == ref) return track.id.string();
    }
    const auto midiCount = static_cast<int64_t>(arrangement.tracks.size());
    const auto audioCount = static_cast<int64_t>(arrangement.audioTracks.size());
    if (const std::optional<int64_t> number = parseSignedDecimal(ref)) {
        // With 3 MIDI and 2 audio tracks, "4" is the first audio track and "5" the second. "3" and
        // "6" fall through to the name search.
        if (*number > midiCount && *number - midiCount <= audioCount) {
            return arrangement.audioTracks[static_cast<std::size_t>(*number - midiCount - 1)].id.string();
        }
    }
    // The first track in list order wins when names repeat.
    for (const AudioTrackItem& track : arrangement.audioTracks) {
        if (track.name == ref) return track.id.string();
    }
    return std::nullopt;
}

void finishJob() {
    int64_t count = pending.load();
    // Lowers the count but stops at 0, so a job that ends after resetForTesting cannot make it
    // negative. A failed exchange reloads count, and the loop tests it again.
    while (count > 0 && !pending.compare_exchange_weak(count, count - 1)) {}
}

void place(const std::shared_ptr<GenerationJob>& job, std::vector<float> samples) {
    // finishJob travels along as the completion callback; placement calls it for empty samples
    // too, so the count falls in that case as well.
    appendGeneratedChunks(job->arranger, std::move(samples), job->trackID, job->firstBar, job->bars, job->tempoSlots,
                          job->timeSignatures, sampleRate, finishJob);
}

// Pure synthesis on a worker; the samples come back to the main loop for placement.
void renderMath(const std::shared_ptr<GenerationJob>& job) {
    WorkerPool::shared().submit([job] {
        std::vector<float> samples = SynthEngine::renderSegment(job->sound, job->durationSec, job->bars,
                                                                job->secondsPerBeat, job->beatsPerBar, sampleRate);
        // mutable lets the captured samples be moved out; in a const lambda the move would become
        // a copy.
        MainLoop::post([job, samples = std::move(samples)]() mutable { place(job, std::move(samples)); });
    });
}

void runJob(const std::shared_ptr<GenerationJob>& job) {
    // Both conditions must hold for SFZ; another style goes to synthesis even when its source is
    // sfz.
    if (job->sound.style != SynthStyle::drums || job->sound.renderSource != SynthRenderSource::sfz) {
        renderMath(job);
        return;
    }
    // The length passed is at least one tick, even for an empty range.
    SFZPatternRenderer::render(job->sound, std::max(job->endTick - job->startTick, 1.0), job->beatsPerBar,
                               job->tempoSlots, job->timeSignatures, sampleRate, Arranger::defaultSFZAssetResolver(),
                               [job](SFZPatternRenderer::Outcome outcome) {
                                   // Either outcome leads on to placement: samples go there
                                   // directly, an error by way of renderMath. The pending count
                                   // therefore comes down after a failed SFZ render too.
                                   if (auto* samples = std::get_if<std::vector<float>>(&outcome)) {
                                       place(job, std::move(*samples));
                                       return;
                                   }
                                   Logger::warn("[TD-614] SFZ 渲染失败（" +
                                                errorText(std::get<std::exception_ptr>(outcome)) +
                                                "），已回退数学合成");
                                   renderMath(job);
                               });
}

// Not above a day; NaN and negative waits are no wait.
double boundedTimeout(double seconds) { return seconds > 0 ? std::min(seconds, 86400.0) : 0.0; }

}  // namespace

int64_t pendingCount() { return pending.load(); }

void resetForTesting() { pending.store(0); }

std::string addAudioTrack(Arranger& arranger, const std::optional<std::string>& name, std::optional<bool> mono) {
    // The default name is numbered before the track is added: with two audio tracks present, the
    // new one gets 3.
    const std::string trackName = name ? *name
                                       : "音频轨 " + std::to_string(arranger.arrangement().audioTracks.size() + 1);
    AudioTrackItem track(trackName, {}, mono.value_or(false));
    arranger.addAudioTrack(track);
    const Arrangement& arrangement = arranger.arrangement();
    // Counted after the addition, so a track appended at the end gets the number resolveAudioTrack
    // accepts: 3 MIDI tracks and 2 audio tracks, the new one included, give 5.
    const std::string number = std::to_string(arrangement.tracks.size() + arrangement.audioTracks.size());
    return "已添加音频轨「" + trackName + "」（轨道编号 " + number + "，" + (track.isMono ? "单声道" : "立体声") +
           "；后续引用该轨用编号 " + number + " 或名称「" + trackName + "」）";
}

// Each check comes before the job is counted, so a refused command has nothing to take back.
std::string generateAudio(const std::shared_ptr<Arranger>& arranger, const AICommand& command) {
    const Json* trackValue = command.params().contains("track") ? &command.params().at("track") : nullptr;
    // A missing, non-string or empty track gets the same reply. The type is tested before get_ref,
    // which throws on a mismatch.
    if (!trackValue || !trackValue->is_string() || trackValue->get_ref<const std::string&>().empty()) {
        return missingTrackReply;
    }
    const std::optional<std::string> trackID = resolveAudioTrack(*arranger, trackValue->get_ref<const std::string&>());
    if (!trackID) return missingTrackReply;

    auto parsed = SynthSpec::parse(command.params());
    if (auto* error = std::get_if<AICommandError>(&parsed)) return "错误：" + error->message();

    const std::optional<AICommandValidator::BarSpan> span = AICommandValidator::parseBars(
        command.string("bars").value_or(""));
    // The whole range is rendered into memory at once: a bounded range keeps that bounded.
    if (!span || span->start < 0 || span->length <= 0 || span->length > maxBars) return barsReply;

    // From here on the job carries its own values, so rendering does not read the arrangement
    // again.
    auto job = std::make_shared<GenerationJob>();
    job->sound = std::move(std::get<SynthSpec>(parsed));
    const Arrangement& arrangement = arranger->arrangement();
    job->timeSignatures = arrangement.timeSignatures;
    job->tempoSlots = arrangement.tempos;
    job->firstBar = span->start;
    job->bars = span->length;
    const auto first = static_cast<double>(span->start);
    job->startTick = AppConstants::barToTick(first, job->timeSignatures, generationTPQ);
    job->endTick = AppConstants::barToTick(first + static_cast<double>(span->length), job->timeSignatures,
                                           generationTPQ);
    const auto secondsAt = [&](double tick) { return AppConstants::tickToSec(tick, job->tempoSlots, generationTPQ); };
    // A difference of absolute times, so tempo changes within the range are included.
    job->durationSec = secondsAt(job->endTick) - secondsAt(job->startTick);
    // Written as a negation so that a NaN duration is refused too.
    if (!(job->durationSec <= maxSeconds)) return barsReply;
    job->beatsPerBar = arrangement.timeSignatureAtTick(job->startTick).beatsPerBar;
    const double firstBarTicks = AppConstants::barToTick(first + 1, job->timeSignatures, generationTPQ) -
                                 job->startTick;
    const double firstBarSec = secondsAt(job->startTick + firstBarTicks) - secondsAt(job->startTick);
    // One beat length, taken from the first bar, serves the whole range: a first bar of 2 s with 4
    // beats gives 0.5 s. The divisor is at least 1, so a beat count of 0 does not divide by zero.
    job->secondsPerBeat = firstBarSec / static_cast<double>(job->beatsPerBar < 1 ? 1 : job->beatsPerBar);
    job->arranger = arranger;
    job->trackID = *trackID;

    // The id stands in until the matching track supplies its name.
    std::string displayName = *trackID;
    for (const AudioTrackItem& track : arrangement.audioTracks) {
        if (track.id.string() == *trackID) displayName = track.name;
    }
    const std::string label = styleLabel(job->sound.style);
    const char* source = job->sound.renderSource == SynthRenderSource::sfz ? "sfz" : "math";

    // Raised before posting, so a drain started right after the reply already sees this job.
    ++pending;
    MainLoop::post([job] { runJob(job); });
    return "已开始生成 " + std::to_string(span->length) + " 小节" + label + "（" + source + "）到音频轨「" +
           displayName + "」，音频将逐小节上轨";
}

std::string generateAudio(Arranger& arranger, const AICommand& command) {
    // The empty deleter makes a shared_ptr that does not own the arranger. The caller must keep it
    // alive until the job has finished, since the job goes on using it after this returns.
    return generateAudio(std::shared_ptr<Arranger>(&arranger, [](Arranger*) {}), command);
}

void drainGenerations(double timeoutSec, std::function<void()> done) {
    struct Drain {
        std::chrono::steady_clock::time_point deadline;
        std::function<void()> done;
        // Polls through the main loop. Passing self into the timer callback keeps the Drain alive
        // between looks.
        void look(const std::shared_ptr<Drain>& self) {
            // A timeout of 0 has already passed at the first look, so done follows without
            // waiting.
            if (pending.load() > 0 && std::chrono::steady_clock::now() < deadline) {
                MainLoop::shared().postAfter(drainPollSec, [self] { self->look(self); });
                return;
            }
            // Read again because the last job may have ended at the deadline. Jobs still running
            // are not stopped, only reported.
            if (const int64_t left = pending.load(); left > 0) {
                Logger::warn("[TD-641.9] 生成 drain 超时（" + std::to_string(left) + " 个任务仍在跑），收尾继续");
            }
            if (done) done();
        }
    };
    auto drain = std::make_shared<Drain>();
    // A steady clock keeps the deadline unaffected by changes to the system time.
    drain->deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(boundedTimeout(timeoutSec)));
    drain->done = std::move(done);
    // Posted, so the looks happen on the main loop whichever thread asked.
    MainLoop::post([drain] { drain->look(drain); });
}

void drainGenerations(double timeoutSec) {
    // Blocking the main thread would stop the very loop that runs the jobs and the polling, so
    // here the loop is served until the drain is over.
    if (MainLoop::isMainThread()) {
        auto over = std::make_shared<bool>(false);
        drainGenerations(timeoutSec, [over] { *over = true; });
        // The extra second lets the drain's own deadline come first.
        MainLoop::shared().runUntil([over] { return *over; }, boundedTimeout(timeoutSec) + 1);
        return;
    }
    // Shared with the callback, which may still set it after the wait below has given up and this
    // call has returned.
    auto finished = std::make_shared<std::promise<void>>();
    std::future<void> waited = finished->get_future();
    drainGenerations(timeoutSec, [finished] { finished->set_value(); });
    waited.wait_for(std::chrono::duration<double>(boundedTimeout(timeoutSec) + 1));
}

}  // namespace qarn::AudioGenerationService
