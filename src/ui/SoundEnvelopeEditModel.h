#pragma once
// The sound panel's attack and release overrides of a MIDI track's sampled sound, in
// milliseconds. Every edit is sanitised at once and shown; the settled pair reaches the owner's
// write function once, after the edits have paused for the debounce interval, so a dragged slider
// writes once instead of hundreds of times. Main thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "audio/sources/SoundLoadInjection.h"
#include "platform/Observable.h"
#include "platform/Task.h"

namespace qarn {

namespace SoundEnvelopeEditing {
// Plug-in instruments ("ext:") have no sampled envelope to override.
bool canEdit(const std::string& soundID);
}  // namespace SoundEnvelopeEditing

struct SoundEnvelopeEditCoalescer {
    static constexpr std::int64_t debounceMs = 200;

    std::optional<SoundEnvelopeForLoad> pending;

    // Absent when absent or not finite; else whole milliseconds within 0...2000 (attack) or
    // 0...5000 (release), halves rounded away from zero.
    static std::optional<std::int64_t> attackRule(std::optional<double> ms);
    static std::optional<std::int64_t> releaseRule(std::optional<double> ms);

    void stage(std::optional<double> attackMs, std::optional<double> releaseMs);
    std::optional<SoundEnvelopeForLoad> takePending();
};

class SoundEnvelopeEditModel : public std::enable_shared_from_this<SoundEnvelopeEditModel> {
public:
    using Write = std::function<void(const std::string& trackID, std::optional<double> attackMs,
                                     std::optional<double> releaseMs)>;

    // Held by shared pointer: the debounce wait holds the model weakly, so a model released before
    // its wait ends drops the pending edit (call flushNow() first to keep it). A negative interval
    // counts as 0, which still writes on a later main-loop turn, never inside the edit.
    static std::shared_ptr<SoundEnvelopeEditModel> make(std::string trackID, std::optional<double> attackMs,
                                                        std::optional<double> releaseMs, std::int64_t debounceMs,
                                                        Write write);
    ~SoundEnvelopeEditModel();
    SoundEnvelopeEditModel(const SoundEnvelopeEditModel&) = delete;
    SoundEnvelopeEditModel& operator=(const SoundEnvelopeEditModel&) = delete;

    Observable<std::optional<double>> attackMs;   // absent: the sound's own attack
    Observable<std::optional<double>> releaseMs;  // absent: the sound's own release

    const std::string& trackID() const { return trackID_; }
    std::int64_t debounceMs() const { return debounceMs_; }
    const SoundEnvelopeEditCoalescer& coalescer() const { return coalescer_; }
    bool hasFlushTask() const { return flushTask_.has_value(); }

    void setAttack(std::optional<double> ms);
    void setRelease(std::optional<double> ms);
    // Writes the pending change now, if any; always both values.
    void flushNow();

private:
    SoundEnvelopeEditModel(std::string trackID, std::optional<double> attackMs, std::optional<double> releaseMs,
                           std::int64_t debounceMs, Write write);
    void stage();
    static Task<void> flushLater(std::weak_ptr<SoundEnvelopeEditModel> model, std::int64_t debounceMs,
                                 CancellationToken token);

    std::string trackID_;
    std::int64_t debounceMs_;
    Write write_;
    SoundEnvelopeEditCoalescer coalescer_;
    std::optional<TaskHandle> flushTask_;
};

}  // namespace qarn
