// Generated audio onto the timeline: one WAV file and one clip per bar, a short pause between bars.
#include <algorithm>
#include <cmath>
#include <system_error>

#include "arranger/Arranger.h"
#include "audio/sources/WaveformExtractor.h"
#include "audio/sources/synth/SFZPatternRenderer.h"
#include "editors/generation/AudioGenerationService.h"
#include "foundation/AppPaths.h"
#include "foundation/Logger.h"
#include "model/document/AppConstants.h"
#include "model/document/AudioClip.h"
#include "platform/MainLoop.h"
#include "platform/NotificationCenter.h"
#include "platform/UUID.h"

namespace qarn::AudioGenerationService {

namespace {

// The same value goes into barToTick and tickToSec, so the ticks one produces are in the unit the
// other reads.
constexpr double placementTPQ = 480;

// One placement run; it moves from bar to bar through main-loop callbacks.
struct PlacementRun : std::enable_shared_from_this<PlacementRun> {
    std::shared_ptr<Arranger> arranger;
    std::vector<float> samples;
    std::string trackID;
    int64_t startBar = 0;
    int64_t bars = 0;
    std::vector<TempoSlot> tempoSlots;
    std::vector<TimeSignatureSlot> timeSignatures;
    double sampleRate = 0;
    std::function<void()> done;
    CancellationToken cancel;

    std::filesystem::path folder;
    // First sample not yet assigned to a bar.
    std::size_t offset = 0;
    // Bars whose file could not be written; bars left without samples do not count.
    int64_t failures = 0;
    int64_t barIndex = 0;
    TimerHandle pause;
    // Registered at the first pause and kept until finish.
    std::optional<CancellationToken::Registration> cancelWatch;

    void finish() {
        // The watch goes before done is called, and done is emptied afterwards so it cannot run
        // twice from here.
        if (cancelWatch) cancelWatch->remove();
        cancelWatch.reset();
        if (done) done();
        done = nullptr;
    }

    // The bar's frame count at the captured tempo and metre; 0 or less when it has none.
    double frameCountOfBar(int64_t bar) const {
        // Taking the difference of two absolute times lets tempo changes inside the bar count. A
        // bar of 2 s at 44100 gives 88200 frames.
        const double startTick = AppConstants::barToTick(static_cast<double>(bar), timeSignatures, placementTPQ);
        const double endTick = AppConstants::barToTick(static_cast<double>(bar + 1), timeSignatures, placementTPQ);
        const double seconds = AppConstants::tickToSec(endTick, tempoSlots, placementTPQ) -
                               AppConstants::tickToSec(startTick, tempoSlots, placementTPQ);
        return std::round(sampleRate * seconds);
    }

    void placeBar() {
        const int64_t bar = startBar + barIndex;
        const double barFrames = frameCountOfBar(bar);
        // The min keeps this unsigned subtraction from wrapping.
        const std::size_t left = samples.size() - std::min(offset, samples.size());
        // The last piece may be short: 200000 samples in bars of 88200 give 88200, 88200 and
        // 23600. Samples beyond the last requested bar are not placed.
        const double chunkFrames = std::min(static_cast<double>(left), barFrames);
        if (!(chunkFrames >= 1)) return;  // nothing of this bar: no file, offset kept
        const auto chunkLength = static_cast<std::size_t>(chunkFrames);
        std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(offset),
                                 samples.begin() + static_cast<std::ptrdiff_t>(offset + chunkLength));
        // Advanced before the write, so a failed file leaves its bar empty and later audio still
        // lands on its own bars.
        offset += chunkLength;

        // A random name keeps a new run from overwriting files that earlier clips refer to.
        const std::filesystem::path url = folder / ("gen-" + UUID::random().string() + ".wav");
        try {
            SynthWAV::writeMono(chunk, sampleRate, url);
        } catch (const std::exception& e) {
            Logger::error(std::string("[TD-614] 生成块写盘失败: ") + e.what());
            // No clip is added for this bar, and the run goes on with the next.
            ++failures;
            return;
        }

        const double startTick = AppConstants::barToTick(static_cast<double>(bar), timeSignatures, placementTPQ);
        // The duration comes from the samples written, so the last clip can be shorter than its
        // bar.
        AudioClip clip(ClipAssetRef::external(url.string()), startTick, static_cast<double>(chunkLength) / sampleRate);
        if (sampleRate > 0) {
            const std::optional<PCMSampleBuffer> mono = SynthWAV::buffer(chunk, sampleRate);
            // Peaks are optional: without them the clip is still added.
            if (mono)
                WaveformExtractor::apply(WaveformExtractor::peaks(*mono, WaveformExtractor::defaultBuckets, false),
                                         clip);
        }
        arranger->addAudioClipToTrack(trackID, clip);
    }

    // One bar: cancellation is looked at first, then (after the first bar) the pause, then the bar
    // is placed whatever happened during the pause.
    void step() {
        // Checked before cancellation, so a run that has placed its last bar counts as complete
        // and reports its failures.
        if (barIndex >= bars) {
            if (failures > 0) postGenerationFailure(summary());
            finish();
            return;
        }
        // Clips already placed stay, and done is still called, but no failure message is posted.
        if (cancel.isCancelled()) {
            Logger::info("[TD-614] 生成任务已取消，停止上轨（已完成 " + std::to_string(barIndex) + "/" +
                         std::to_string(bars) + " 块）");
            finish();
            return;
        }
        if (barIndex == 0) {
            placeAndContinue();
            return;
        }
        // The pause keeps the main loop serving; a cancellation cuts it short.
        pause = MainLoop::shared().postAfter(barPauseSec, [self = shared_from_this()] { self->placeAndContinue(); });
        // step comes back for each bar, but one registration is enough: the callback reads
        // whichever pause is current when it fires.
        if (!cancelWatch) {
            // Held weakly, so the token's callback does not keep a finished run alive.
            std::weak_ptr<PlacementRun> weak = weak_from_this();
            cancelWatch = cancel.onCancel([weak] {
                auto self = weak.lock();
                // Posting only when the timer was really cancelled prevents the bar from being
                // placed twice. Cancelling in the pause before the third of eight bars still
                // places that bar, then stops at 3/8.
                if (self && self->pause.cancel()) MainLoop::post([self] { self->placeAndContinue(); });
            });
        }
    }

    // Calls step and is called by it, yet the stack does not grow with the bars, since after the
    // first one step returns once the timer is set. The callbacks hold the run alive meanwhile.
    void placeAndContinue() {
        placeBar();
        ++barIndex;
        step();
    }

    std::string summary() const {
        // Reached only with at least one failure, so equality means that not one bar succeeded.
        if (failures == bars) {
            return "音频生成失败：全部 " + std::to_string(failures) + " 块写盘失败（未上轨）——检查磁盘空间后重试";
        }
        return "音频生成部分失败：" + std::to_string(failures) + "/" + std::to_string(bars) +
               " 块写盘失败（其余已上轨）";
    }
};

}  // namespace

std::filesystem::path generatedAudioDirectory() {
    std::filesystem::path folder = AppPaths::appSupportRoot() / generatedAudioFolderName;
    // A failure to create the folder does not throw here; the path is returned either way.
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

void postGenerationFailure(const std::string& message) {
    NotificationCenter::defaultCenter().post(audioGenerationFailed, {{"message", message}});
}

void appendGeneratedChunks(std::shared_ptr<Arranger> arranger, std::vector<float> samples, std::string trackID,
                           int64_t startBar, int64_t bars, std::vector<TempoSlot> tempoSlots,
                           std::vector<TimeSignatureSlot> timeSignatures, double sampleRate, std::function<void()> done,
                           CancellationToken cancel) {
    // done is called even here, because the caller counts on it to learn that the job is over.
    if (samples.empty()) {
        Logger::error("[TD-614] 生成结果为空，未上轨");
        if (done) done();
        return;
    }
    // Has to be owned by a shared_ptr before step runs, since step uses shared_from_this.
    auto run = std::make_shared<PlacementRun>();
    run->arranger = std::move(arranger);
    run->samples = std::move(samples);
    run->trackID = std::move(trackID);
    run->startBar = startBar;
    run->bars = bars;
    run->tempoSlots = std::move(tempoSlots);
    run->timeSignatures = std::move(timeSignatures);
    run->sampleRate = sampleRate;
    run->done = std::move(done);
    run->cancel = std::move(cancel);
    run->folder = generatedAudioDirectory();
    // The first bar is placed inside this call; later ones follow from the main loop.
    run->step();
}

}  // namespace qarn::AudioGenerationService
