/*
 * Runs at most one prewarm at a time, on the engine or an injected starter, and clears its state
 * through a callback when the task finishes. The generation ties each callback to its run: a first
 * start takes 1, replacing it moves to 2 and then 3, so the callback holding 1 does nothing.
 */
#include "audio/playback/AudioPrewarmCoordinator.h"

#include "audio/playback/AudioPrewarmTask.h"
#include "audio/playback/PlaybackEngine.h"
#include "foundation/Logger.h"

namespace qarn {

AudioPrewarmCoordinator::~AudioPrewarmCoordinator() { cancelPending(); }

bool AudioPrewarmCoordinator::start(PlaybackEngine* engine, const Arrangement& arrangement,
                                    const std::optional<std::filesystem::path>& projectRoot, double startBar) {
    if (task_) cancelPending();
    const std::int64_t generation = ++generation_;
    ++startCount_;
    std::shared_ptr<AudioPrewarmTask> task;
    if (starter_) task = starter_(arrangement, projectRoot, startBar);
    else if (engine) task = engine->prewarmAudioTimelines(arrangement, projectRoot, startBar);
    if (!task) {
        isRunning_ = false;
        return false;
    }
    task_ = task;
    isRunning_ = true;
    std::weak_ptr<int> alive = alive_;
    task->whenFinished([this, alive, generation] {
        // The expiry test must come first, as the coordinator may be destroyed by now and
        // generation_ is read through it.
        if (alive.expired() || generation_ != generation) return;
        task_.reset();
        isRunning_ = false;
    });
    return true;
}

void AudioPrewarmCoordinator::cancelPending() {
    if (!task_) return;
    auto task = std::move(task_);
    ++generation_;
    isRunning_ = false;
    task->cancel();
}

void AudioPrewarmCoordinator::cancel(const std::string& reason) {
    if (!task_) return;
    cancelPending();
    ++cancelCount_;
    Logger::info("[TD-1349] 预热取消：" + reason);
}

}  // namespace qarn
