/*
 * Provides the process-wide audio backend, request checks and latency arithmetic, a watcher for
 * device changes and a player for sample buffers. The backend sits in one slot behind one lock and
 * is built on first request unless one was set. The watcher compares snapshots on its own thread
 * and posts changes to the event loop. The player hands a voice to the stream's render callback,
 * and that callback reports the end only through an atomic flag, which a timer on the loop picks
 * up to close the stream and call the completion handler.
 */
#include "platform/AudioDeviceBackend.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

#include "platform/Environment.h"
#include "platform/NullAudioBackend.h"

namespace qarn {

std::string channelName(const AudioBackendDevice& device, int channel, bool input) {
    const auto& names = input ? device.inputChannelNames : device.outputChannelNames;
    if (channel >= 0 && static_cast<std::size_t>(channel) < names.size() && !names[channel].empty())
        return names[channel];
    // Channels count from 0 but are shown from 1, so an unnamed input channel 0 becomes "Input 1".
    // Widening before the addition keeps the largest int from overflowing.
    return std::string(input ? "Input " : "Output ") + std::to_string(static_cast<long long>(channel) + 1);
}

namespace audio_backend {

std::string numberText(double value) {
    char text[64];
    // %g keeps six significant digits: 44100 prints as it is, 1048577 as 1.04858e+06.
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::mutex& sharedBackendLock() {
    static std::mutex lock;
    return lock;
}

// Read or replace the slot only while holding sharedBackendLock().
std::shared_ptr<AudioDeviceBackend>& sharedBackendSlot() {
    static std::shared_ptr<AudioDeviceBackend> backend;
    return backend;
}

}  // namespace audio_backend

using audio_backend::numberText;

// Returns the first problem found, or nothing when the request is usable. A missing rate or buffer
// size passes; a buffer may have 1 to 1048576 frames, both included.
std::optional<std::string> validateAudioStreamRequest(const AudioStreamRequest& request) {
    if (request.outputDevice.empty()) return "no output device given";
    if (request.sampleRate && (!std::isfinite(*request.sampleRate) || *request.sampleRate <= 0))
        return "sample rate not usable: " + numberText(*request.sampleRate);
    if (request.bufferFrames &&
        (!std::isfinite(*request.bufferFrames) || *request.bufferFrames < 1 || *request.bufferFrames > 1 << 20))
        return "buffer size not usable: " + numberText(*request.bufferFrames);
    return std::nullopt;
}

StreamLatencySplit splitStreamLatency(long totalFrames, bool hasInput, bool hasOutput) {
    const long total = std::clamp<long>(totalFrames, 0, std::numeric_limits<std::uint32_t>::max());
    const auto frames = static_cast<std::uint32_t>(total);
    // The output gets the odd frame, so the parts still add up to the total: 5 frames become 2 for
    // input and 3 for output.
    if (hasInput && hasOutput) return {frames / 2, frames - frames / 2};
    if (hasInput) return {frames, 0};
    if (hasOutput) return {0, frames};
    return {};
}

std::shared_ptr<AudioDeviceBackend> AudioDeviceBackend::shared() {
    // Held while the backend is built, so callers arriving together get the same one.
    std::lock_guard guard(audio_backend::sharedBackendLock());
    auto& backend = audio_backend::sharedBackendSlot();
    if (!backend) {
        if (environment::isRunningTests()) backend = std::make_shared<NullAudioBackend>();
        else {
            backend = makeRtAudioBackend();
            // A backend that lists no devices is replaced by the null one. The choice stays in the
            // slot, so a device plugged in later does not change it.
            if (backend->devices().empty()) backend = std::make_shared<NullAudioBackend>();
        }
    }
    return backend;
}

// Callers that already hold the previous backend keep it. Setting null makes the next shared()
// build one again. If the slot held the last reference, the old backend is destroyed under the
// lock, so its destructor must not call shared().
void AudioDeviceBackend::setShared(std::shared_ptr<AudioDeviceBackend> backend) {
    std::lock_guard guard(audio_backend::sharedBackendLock());
    audio_backend::sharedBackendSlot() = std::move(backend);
}

// ---------------------------------------------------------------------------------------------

struct AudioDeviceWatcher::State {
    std::mutex lock;
    std::condition_variable wake;
    // Guarded by lock. The thread and the posted callbacks share this state, so they can still
    // read it after the watcher is gone.
    bool stopping = false;
};

namespace audio_backend {

struct DeviceSnapshot {
    std::vector<AudioBackendDevice> devices;
    std::optional<std::string> defaultOutput;
    std::optional<std::string> defaultInput;
    // Equality covers the defaults too, so a new default device counts as a change even when the
    // list stays the same.
    bool operator==(const DeviceSnapshot&) const = default;
};

DeviceSnapshot snapshotOf(AudioDeviceBackend& backend) {
    return {backend.devices(), backend.defaultOutputDevice(), backend.defaultInputDevice()};
}

}  // namespace audio_backend

// The event loop is kept by reference and must outlive the watcher, whose thread posts to it.
AudioDeviceWatcher::AudioDeviceWatcher(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop,
                                       std::function<void()> onChange, double intervalSeconds)
    : state_(std::make_shared<State>()) {
    // NaN, infinite, negative and tiny intervals all become one millisecond, which keeps the
    // thread from spinning.
    if (!std::isfinite(intervalSeconds) || intervalSeconds < 0.001) intervalSeconds = 0.001;
    auto interval = std::chrono::duration<double>(intervalSeconds);
    // Taken here and not on the thread, so a change made right after construction is still
    // noticed.
    audio_backend::DeviceSnapshot first = audio_backend::snapshotOf(*backend);
    thread_ = Thread("qarn.audio.devicewatch",
                     [state = state_, backend = std::move(backend), &loop, onChange = std::move(onChange), interval,
                      last = std::move(first)]() mutable {
                         for (;;) {
                             {
                                 std::unique_lock guard(state->lock);
                                 // Returns true only when stopping, which ends the thread; a
                                 // timeout gives false and leads to the next poll. The lock is
                                 // released before the devices are queried.
                                 if (state->wake.wait_for(guard, interval, [&] { return state->stopping; })) return;
                             }
                             audio_backend::DeviceSnapshot now = audio_backend::snapshotOf(*backend);
                             if (now == last) continue;
                             last = std::move(now);
                             loop.post([state, onChange] {
                                 {
                                     std::lock_guard guard(state->lock);
                                     // The callback may run after the watcher was destroyed; the
                                     // flag then keeps onChange from being called. The lock is
                                     // dropped before the call because onChange may destroy the
                                     // watcher, whose destructor takes it.
                                     if (state->stopping) return;
                                 }
                                 if (onChange) onChange();
                             });
                         }
                     });
}

AudioDeviceWatcher::~AudioDeviceWatcher() {
    {
        std::lock_guard guard(state_->lock);
        state_->stopping = true;
    }
    // Wakes the thread out of its wait, so the join does not have to sit out the interval.
    state_->wake.notify_all();
    if (thread_.joinable()) thread_.join();
}

// ---------------------------------------------------------------------------------------------

struct AudioBufferPlayer::Voice {
    std::vector<std::vector<float>> planes;
    double step = 1;  // source frames per device frame
    bool loops = false;
    // In source frames, with a fraction. After playback starts only render touches it.
    double position = 0;
    std::atomic<bool> ended{false};

    std::size_t length() const { return planes.empty() ? 0 : planes.front().size(); }

    // Interpolates linearly between two neighbours: at 2.25, with 0.4 at index 2 and 0.8 at index
    // 3, the result is 0.5. After the last sample a loop blends into the first one, otherwise into
    // silence. A plane shorter than the first gives silence past its end.
    float sample(std::size_t plane, double at) const {
        const auto& data = planes[plane];
        std::size_t n = data.size();
        auto index = static_cast<std::size_t>(at);
        if (index >= n) return 0.0f;
        float fraction = static_cast<float>(at - static_cast<double>(index));
        float a = data[index];
        std::size_t nextIndex = index + 1;
        float b = nextIndex < n ? data[nextIndex] : (loops ? data[0] : 0.0f);
        return a + (b - a) * fraction;
    }

    void render(float* const* out, int channels, std::uint32_t frames) noexcept {
        std::size_t n = length();
        for (std::uint32_t f = 0; f < frames; ++f) {
            bool live = n > 0 && !ended.load(std::memory_order_relaxed);
            if (live && position >= static_cast<double>(n)) {
                // The overshoot is carried into the next round: with 1000 frames, position 1000.5
                // becomes 0.5, so the loop keeps its timing.
                if (loops) position = std::fmod(position, static_cast<double>(n));
                else {
                    // Pairs with the acquire load in the end timer. The rest of this block, and
                    // later blocks, are filled with silence.
                    ended.store(true, std::memory_order_release);
                    live = false;
                }
            }
            for (int c = 0; c < channels; ++c) {
                // A single plane feeds every device channel; with more planes, channels beyond the
                // last one stay silent.
                std::size_t plane = planes.size() == 1 ? 0 : static_cast<std::size_t>(c);
                out[c][f] = live && plane < planes.size() ? sample(plane, position) : 0.0f;
            }
            if (live) position += step;
        }
    }
};

AudioBufferPlayer::AudioBufferPlayer(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop)
    : backend_(std::move(backend)), loop_(loop) {}

AudioBufferPlayer::~AudioBufferPlayer() { stop(); }

// Returns an error text, or nothing once playing. Whatever was playing is stopped first, even if
// this call then fails, and its onDone is not called. The members are set only after the stream
// has started, so a failure leaves the player stopped.
std::optional<std::string> AudioBufferPlayer::play(std::vector<std::vector<float>> planes, double sampleRate,
                                                   bool loops, std::function<void()> onDone) {
    stop();
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return "sample rate not usable: " + numberText(sampleRate);
    auto output = backend_->defaultOutputDevice();
    if (!output) return std::string("no output device");
    auto voice = std::make_shared<Voice>();
    voice->planes = std::move(planes);
    voice->loops = loops;
    AudioStreamRequest request;
    request.outputDevice = *output;
    request.sampleRate = sampleRate;
    AudioStreamCallbacks callbacks;
    // The callback shares ownership of the voice, so the samples last as long as the callback
    // does.
    callbacks.render = [voice](float* const* out, int channels, std::uint32_t frames, std::uint64_t) {
        voice->render(out, channels, frames);
    };
    auto opened = backend_->open(request, std::move(callbacks), loop_);
    if (!opened.stream) return opened.error;
    // The device may run at another rate than asked for: 44100 Hz audio on a 48000 Hz device
    // advances 0.91875 source frames per device frame. The rate is known only after opening, so
    // the step is set between open and start.
    voice->step = sampleRate / opened.stream->format().sampleRate;
    if (!std::isfinite(voice->step) || voice->step <= 0) return std::string("device rate not usable");
    if (auto error = opened.stream->start()) return error;
    voice_ = std::move(voice);
    stream_ = std::move(opened.stream);
    onDone_ = std::move(onDone);
    if (!loops) {
        // The stream cannot be closed from its own render callback, so the loop checks the flag
        // every 5 ms. A looping voice never ends and needs no timer.
        endWatch_ = loop_.repeat(0.005, [this] {
            if (voice_ && voice_->ended.load(std::memory_order_acquire)) finish();
        });
    }
    return std::nullopt;
}

void AudioBufferPlayer::finish() {
    // Taken out first because stop() clears the member. It is called last, when the player is
    // already stopped, so the handler may call play() again.
    auto done = std::move(onDone_);
    onDone_ = nullptr;
    stop();
    if (done) done();
}

// Drops onDone without calling it; only finish() reports an end. The timer goes first, then the
// stream is closed before the player lets go of the voice. Calling it with nothing playing does no
// harm.
void AudioBufferPlayer::stop() {
    endWatch_.cancel();
    endWatch_ = {};
    if (stream_) stream_->close();
    stream_.reset();
    voice_.reset();
    onDone_ = nullptr;
}

bool AudioBufferPlayer::isPlaying() const { return stream_ != nullptr; }

}  // namespace qarn
