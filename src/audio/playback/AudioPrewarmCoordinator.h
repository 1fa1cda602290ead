#pragma once
// Keeps prewarming single-flight for its owner: a new start cancels the running prewarm, and a
// generation keeps the late end of an older run from clearing a newer run's state. Main thread.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "model/document/Arrangement.h"

namespace qarn {

class AudioPrewarmTask;
class PlaybackEngine;

class AudioPrewarmCoordinator {
public:
    // Replaces the call to the engine when given.
    using Starter = std::function<std::shared_ptr<AudioPrewarmTask>(
        const Arrangement& arrangement, const std::optional<std::filesystem::path>& projectRoot, double startBar)>;

    explicit AudioPrewarmCoordinator(Starter starter = {}) : starter_(std::move(starter)) {}
    ~AudioPrewarmCoordinator();
    AudioPrewarmCoordinator(const AudioPrewarmCoordinator&) = delete;
    AudioPrewarmCoordinator& operator=(const AudioPrewarmCoordinator&) = delete;

    // Whether a prewarm now runs; without an engine (and without a starter) none does.
    bool start(PlaybackEngine* engine, const Arrangement& arrangement,
               const std::optional<std::filesystem::path>& projectRoot, double startBar);
    // Cancels a running prewarm and logs the reason; nothing while none runs.
    void cancel(const std::string& reason);

    bool isRunning() const { return isRunning_; }
    std::int64_t startCount() const { return startCount_; }
    std::int64_t cancelCount() const { return cancelCount_; }
    std::int64_t generation() const { return generation_; }

private:
    void cancelPending();

    Starter starter_;
    std::shared_ptr<AudioPrewarmTask> task_;
    std::int64_t generation_ = 0;
    bool isRunning_ = false;
    std::int64_t startCount_ = 0;
    std::int64_t cancelCount_ = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qarn
