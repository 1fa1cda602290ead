/*
 * Runs audio streams through RtAudio on PulseAudio or ALSA, picking one of the two when the
 * backend is built. Listing and default-device queries share one long-lived probe instance, while
 * each opened stream gets an instance of its own. The library's real-time callback reaches the
 * client's callbacks through a Glue block, which the Stream owns and must keep alive until the
 * library has closed the stream. Errors only set a flag in that block; a timer on the event loop
 * notices it, stops the stream and reports the death there. Open devices are also recorded in a
 * Held table shared by the backend and its streams, so listings can still describe them.
 */
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/AudioDeviceBackend.h"
#include "platform/Environment.h"
#include "platform/MonotonicClock.h"
#include "platform/RenderThread.h"
#include "platform/SoundLibraries.h"

namespace qarn {

namespace rtaudio_backend {

// Calls through this table come after loadRtAudio() has succeeded: the constructor sets api_ only
// then, and the other paths need api_ or an instance made with it.
const sound_libraries::RtAudioLibrary& library() { return sound_libraries::rtaudio(); }

// Lets unique_ptr own an RtAudio instance. unique_ptr skips the deleter for null, so destroy() is
// not reached with a null instance.
struct Destroy {
    void operator()(rtaudio_t audio) const { library().destroy(audio); }
};
using Audio = std::unique_ptr<struct rtaudio, Destroy>;

// The library keeps the last failure's text until the next one; callers ask only after a call
// that failed by its result or by the state it left.
std::string failure(rtaudio_t audio, const char* fallback) {
    const char* text = library().error(audio);
    // The text is copied before trimming, because the library's buffer changes with its next
    // failure. For example "\nno device \n" becomes "no device", and a text of blanks alone gives
    // the fallback.
    std::string line = text ? text : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
    while (!line.empty() && (line.front() == '\n' || line.front() == ' ')) line.erase(line.begin());
    return line.empty() ? std::string(fallback) : line;
}

// An instance for one API, or none when the library cannot make one.
Audio create(rtaudio_api_t api) {
    Audio audio(library().create(api));
    if (!audio) return nullptr;
    // Creation can return an instance and still record an error. Such an instance counts as a
    // failure, and the unique_ptr destroys it on the way out.
    const char* error = library().error(audio.get());
    if (error && *error) return nullptr;
    library().show_warnings(audio.get(), 0);
    return audio;
}

// Makes no connection: a non-empty PULSE_SERVER is enough, and otherwise the socket pulse/native
// must exist under XDG_RUNTIME_DIR. The error_code overload turns a file system failure into false
// instead of an exception.
bool pulseServerAnswers() {
    if (auto server = environment::get("PULSE_SERVER"); server && !server->empty()) return true;
    auto runtime = environment::get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(*runtime) / "pulse" / "native", error);
}

// Looks for PCM device nodes, such as pcmC0D0p, without opening them. A missing or unreadable
// /dev/snd sets the error, so the loop is not entered and the answer is false.
bool alsaHasCards() {
    std::error_code error;
    std::filesystem::directory_iterator it("/dev/snd", error), end;
    for (; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind("pcmC", 0) == 0) return true;
    return false;
}

// An RtAudio build contains only the APIs chosen when it was compiled, so a running server or a
// present card does not yet mean this library can use it.
bool compiled(rtaudio_api_t api) {
    const rtaudio_api_t* apis = library().compiled_api();
    unsigned count = library().get_num_compiled_apis();
    for (unsigned i = 0; apis && i < count; ++i)
        if (apis[i] == api) return true;
    return false;
}

// The state the real-time callback reads: preallocated plane tables and the counters.
struct Glue {
    // Set before the stream opens and not changed afterwards, so the real-time thread reads it
    // without a lock.
    AudioStreamCallbacks callbacks;
    int inputChannels = 0;
    int outputChannels = 0;
    // Both tables are sized to the channel counts in open(); render() only overwrites the
    // pointers, so it does not allocate.
    std::vector<const float*> inputPlanes;
    std::vector<float*> outputPlanes;
    std::atomic<std::uint64_t> underflows{0};
    std::atomic<std::uint64_t> overflows{0};
    // Raised by streamError() and polled by Stream::watch(), which does the actual stopping on the
    // loop.
    std::atomic<bool> failed{false};
};

// RtAudio's error callback has no context; the one stream we run is found through here.
std::atomic<Glue*> currentGlue{nullptr};

// The text is not read: the library passes it in a form of its own.
void streamError(rtaudio_error_t type, const char*) {
    // Warnings leave the stream usable, so only real errors mark it as failed.
    if (type == RTAUDIO_ERROR_WARNING || type == RTAUDIO_ERROR_DEBUG_WARNING) return;
    if (Glue* glue = currentGlue.load(std::memory_order_acquire)) glue->failed.store(true, std::memory_order_release);
}

// The real-time callback: pointer arithmetic over preallocated tables, two calls, two counters.
int render(void* output, void* input, unsigned int frames, double, rtaudio_stream_status_t status, void* context) {
    auto* glue = static_cast<Glue*>(context);
    // The library creates this thread, so it can only be marked from inside the callback. The
    // check keeps later blocks from entering again.
    if (!RenderThread::isCurrent()) RenderThread::enter();
    if (status & RTAUDIO_STATUS_OUTPUT_UNDERFLOW) glue->underflows.fetch_add(1, std::memory_order_relaxed);
    if (status & RTAUDIO_STATUS_INPUT_OVERFLOW) glue->overflows.fetch_add(1, std::memory_order_relaxed);
    // Taken once, so the input and output callbacks of one block get the same time.
    std::uint64_t hostTime = MonotonicClock::nowNanos();
    if (input && glue->inputChannels > 0 && glue->callbacks.input) {
        auto* base = static_cast<const float*>(input);
        // The buffer is non-interleaved: each channel's frames lie together. With 512 frames,
        // channel 0 starts at base and channel 1 at base + 512. The stride is this call's frame
        // count, not the size asked for at opening.
        for (int c = 0; c < glue->inputChannels; ++c)
            glue->inputPlanes[c] = base + static_cast<std::size_t>(c) * frames;
        glue->callbacks.input(glue->inputPlanes.data(), glue->inputChannels, frames, hostTime);
    }
    if (output) {
        auto* base = static_cast<float*>(output);
        for (int c = 0; c < glue->outputChannels; ++c) {
            glue->outputPlanes[c] = base + static_cast<std::size_t>(c) * frames;
            // Silence goes in first, so channels the client leaves unwritten, or a missing render
            // callback, do not play old buffer contents.
            std::fill_n(glue->outputPlanes[c], frames, 0.0f);
        }
        if (glue->callbacks.render)
            glue->callbacks.render(glue->outputPlanes.data(), glue->outputChannels, frames, hostTime);
    }
    // Zero tells RtAudio to keep the stream running; other values ask it to stop.
    return 0;
}

// Devices of our open streams, kept in the list while a probe cannot open them (ALSA refuses a
// second open of a card we hold).
struct Held {
    // Separate from the backend's lock, because streams release their devices without taking that
    // one.
    std::mutex lock;
    std::map<std::string, AudioBackendDevice> devices;
    std::map<std::string, int> counts;

    // Counts users per device. Two streams on one device bring the count to 2; the first release
    // leaves 1 and keeps the description, the second reaches 0 and removes it. Each hold therefore
    // needs exactly one release.
    void hold(const AudioBackendDevice& device) {
        std::lock_guard guard(lock);
        devices[device.id] = device;
        ++counts[device.id];
    }
    void release(const std::string& id) {
        std::lock_guard guard(lock);
        if (--counts[id] > 0) return;
        counts.erase(id);
        devices.erase(id);
    }
    std::optional<AudioBackendDevice> find(const std::string& id) {
        std::lock_guard guard(lock);
        auto found = devices.find(id);
        if (found == devices.end()) return std::nullopt;
        return found->second;
    }
};

// Owns one open RtAudio stream together with what its callback uses. start() and stopStream() may
// alternate; closeStream() is final, and a later start() only returns an error.
class Stream final : public AudioStream {
public:
    // Expects a stream that is already open and devices already held under heldIDs, so that
    // closing can release them without further bookkeeping.
    Stream(Audio audio, std::unique_ptr<Glue> glue, AudioStreamFormat format, std::shared_ptr<Held> held,
           std::vector<std::string> heldIDs, EventLoop& loop)
        : audio_(std::move(audio)), glue_(std::move(glue)), format_(format), held_(std::move(held)),
          heldIDs_(std::move(heldIDs)), loop_(loop) {}
    // The explicit close matters: members are destroyed in reverse order, which would free glue_
    // before audio_ while the callback could still be using it.
    ~Stream() override { closeStream(); }

    const AudioStreamFormat& format() const override { return format_; }

    std::optional<std::string> start() override {
        if (!audio_) return std::string("stream is closed");
        if (!library().is_stream_running(audio_.get())) {
            library().start_stream(audio_.get());
            // Success is judged by the state the library is left in, not by the result of the
            // start call.
            if (!library().is_stream_running(audio_.get())) return failure(audio_.get(), "audio device error");
        }
        started_ = true;
        // A repeated start() keeps the timer already pending, so one stream has no more than one
        // watch.
        if (!watch_.isPending()) watch_ = loop_.repeat(0.25, [this] { watch(); });
        return std::nullopt;
    }

    void stop() override { stopStream(); }
    void close() override { closeStream(); }

    // Clears started_ and cancels the timer before touching the library, so a requested stop is
    // not mistaken for a dead stream. It can be called repeatedly, and after closing.
    void stopStream() {
        started_ = false;
        watch_.cancel();
        if (!audio_) return;
        if (library().is_stream_running(audio_.get())) library().stop_stream(audio_.get());
    }

    void closeStream() {
        stopStream();
        // A null audio_ marks a stream closed before. Returning here keeps the devices from being
        // released twice.
        if (!audio_) return;
        if (library().is_stream_open(audio_.get())) library().close_stream(audio_.get());
        Glue* expected = glue_.get();
        // Clears the pointer only if it still names this stream's glue; when a newer stream has
        // put its own there, that one stays.
        currentGlue.compare_exchange_strong(expected, nullptr);
        // The instance goes before the glue, which lives on as a member, so xruns() still works on
        // a closed stream.
        audio_.reset();
        for (const auto& id : heldIDs_) held_->release(id);
        heldIDs_.clear();
    }

    bool isRunning() const override { return audio_ && started_ && library().is_stream_running(audio_.get()); }

    AudioXrunCounts xruns() const override {
        // Totals since the stream was opened. The two counters are independent and order no other
        // data, so relaxed loads suffice.
        return {glue_->underflows.load(std::memory_order_relaxed), glue_->overflows.load(std::memory_order_relaxed)};
    }

private:
    void watch() {
        if (!started_ || !audio_) return;
        // Catches both a reported error and a stream that ended without one. A failure is noticed
        // at the next tick, up to about a quarter of a second later.
        if (!glue_->failed.load(std::memory_order_acquire) && library().is_stream_running(audio_.get())) return;
        // Stopping first cancels the timer, so the death is not reported again on the next tick.
        stopStream();
        if (glue_->callbacks.died) glue_->callbacks.died("audio stream stopped");
    }

    Audio audio_;
    std::unique_ptr<Glue> glue_;
    AudioStreamFormat format_;
    std::shared_ptr<Held> held_;
    std::vector<std::string> heldIDs_;
    EventLoop& loop_;
    TimerHandle watch_;
    bool started_ = false;
};

class Backend : public AudioDeviceBackend {
public:
    explicit Backend(std::function<void(const std::string&)> log) {
        // A JACK client must never start a server of its own from a library call.
        ::setenv("JACK_NO_START_SERVER", "1", 1);  // NOLINT(concurrency-mt-unsafe): once, before any stream
        // PulseAudio is preferred when both are present, and ALSA is the fallback, also when the
        // library was built without PulseAudio. With neither present the library is not loaded at
        // all. The else-if chain calls compiled() only after loading succeeded.
        const bool pulse = pulseServerAnswers();
        const bool alsa = alsaHasCards();
        const char* absence = "no sound devices (no PulseAudio server, no ALSA card)";
        if ((pulse || alsa) && !sound_libraries::loadRtAudio()) absence = "the RtAudio library cannot be opened";
        else if (pulse && compiled(RTAUDIO_API_LINUX_PULSE)) api_ = RTAUDIO_API_LINUX_PULSE;
        else if (alsa && compiled(RTAUDIO_API_LINUX_ALSA)) api_ = RTAUDIO_API_LINUX_ALSA;
        if (api_) return;
        std::string line = std::string("[AudioDeviceBackend] ") + absence + ": audio devices are off";
        if (log) log(line);
        else std::fprintf(stderr, "%s\n", line.c_str());
    }

    std::vector<AudioBackendDevice> devices() override {
        std::lock_guard guard(lock_);
        std::vector<AudioBackendDevice> list;
        rtaudio_t probe = prober();
        if (!probe) return list;
        int count = library().device_count(probe);
        for (int i = 0; i < count; ++i) {
            rtaudio_device_info_t info = library().get_device_info(probe, i);
            std::string id = idOf(info, static_cast<unsigned>(i));
            // A device that could not be probed is listed with the description saved when a stream
            // opened it; one that no stream holds is left out.
            if (!info.probed) {
                if (auto kept = held_->find(id)) list.push_back(*kept);
                continue;
            }
            list.push_back(describe(info, id));
        }
        return list;
    }

    std::optional<std::string> defaultOutputDevice() override { return defaultDevice(false); }
    std::optional<std::string> defaultInputDevice() override { return defaultDevice(true); }

    // Finds the devices, opens the library stream and wraps it in a Stream that is not yet
    // started. Each failure returns no stream and a message; devices are held only after the
    // opening succeeded, so the failure paths have nothing to release.
    AudioOpenResult open(const AudioStreamRequest& request, AudioStreamCallbacks callbacks, EventLoop& loop) override {
        if (auto error = validateAudioStreamRequest(request)) return {nullptr, *error};
        if (!api_) return {nullptr, "no audio devices"};
        std::lock_guard guard(lock_);
        Audio audio = create(*api_);
        if (!audio) return {nullptr, "audio device error"};
        // Looked up on the new instance rather than the probe, since the index found is passed to
        // this same instance as the device id.
        auto output = find(audio.get(), request.outputDevice);
        if (!output) return {nullptr, "no such output device: " + request.outputDevice};
        if (output->second.outputChannels < 1) return {nullptr, "device has no outputs: " + request.outputDevice};
        std::optional<std::pair<unsigned, AudioBackendDevice>> input;
        if (request.wantsInput) {
            std::string inputID = request.inputDevice.value_or(request.outputDevice);
            input = inputID == request.outputDevice ? output : find(audio.get(), inputID);
            if (!input) return {nullptr, "no such input device: " + inputID};
            // A device without inputs does not fail the request: the stream opens for output only,
            // with no input channels.
            if (input->second.inputChannels < 1) input.reset();
        }
        // The requested rate wins, then the device's nominal rate, then 48000. The limit below
        // keeps the rounded value within an unsigned int.
        double rate = request.sampleRate.value_or(output->second.nominalRate.value_or(48000));
        if (rate > 1e7) return {nullptr, "sample rate not usable"};
        auto glue = std::make_unique<Glue>();
        glue->callbacks = std::move(callbacks);
        glue->outputChannels = output->second.outputChannels;
        glue->inputChannels = input ? input->second.inputChannels : 0;
        glue->outputPlanes.assign(static_cast<std::size_t>(glue->outputChannels), nullptr);
        glue->inputPlanes.assign(static_cast<std::size_t>(glue->inputChannels), nullptr);
        rtaudio_stream_parameters_t outParams{};
        outParams.device_id = output->first;
        outParams.num_channels = static_cast<unsigned>(glue->outputChannels);
        rtaudio_stream_parameters_t inParams{};
        if (input) {
            inParams.device_id = input->first;
            inParams.num_channels = static_cast<unsigned>(glue->inputChannels);
        }
        rtaudio_stream_options_t options{};
        // The non-interleaved flag must stay in step with render(), which computes one plane per
        // channel.
        options.flags = RTAUDIO_FLAGS_NONINTERLEAVED | RTAUDIO_FLAGS_SCHEDULE_REALTIME;
        options.priority = 70;
        std::snprintf(options.name, sizeof options.name, "%s", "Qarn");
        // RtAudio may change this value to the block size it really uses, which is why the format
        // takes frames after the opening.
        unsigned frames = request.bufferFrames ? static_cast<unsigned>(std::lround(*request.bufferFrames)) : 512;
        library().open_stream(audio.get(), &outParams, input ? &inParams : nullptr, RTAUDIO_FORMAT_FLOAT32,
                              static_cast<unsigned>(std::lround(rate)), &frames, &render, glue.get(), &options,
                              &streamError);
        if (!library().is_stream_open(audio.get())) return {nullptr, failure(audio.get(), "audio device error")};
        // From here streamError() can find this stream. The release store pairs with its acquire
        // load, so the filled-in glue is visible there.
        currentGlue.store(glue.get(), std::memory_order_release);
        AudioStreamFormat format;
        format.sampleRate = library().get_stream_sample_rate(audio.get());
        format.bufferFrames = frames;
        // RtAudio reports only the sum of the directions the stream was opened with.
        const StreamLatencySplit latency = splitStreamLatency(library().get_stream_latency(audio.get()),
                                                              input.has_value(), true);
        format.inputLatencyFrames = latency.inputFrames;
        format.outputLatencyFrames = latency.outputFrames;
        format.inputChannels = glue->inputChannels;
        format.outputChannels = glue->outputChannels;
        // True only when input and output are different devices. One device used both ways is held
        // once, so its ID is released once too.
        format.paired = input && input->second.id != output->second.id;
        // The stream runs at the rate read back: a sound server resamples to it, and a card's
        // crystal is off by parts per million, far below a correction; callback times arrive
        // in bursts too uneven to measure a clock by anyway.
        format.rateIsAuthoritative = true;
        std::vector<std::string> heldIDs{output->second.id};
        held_->hold(output->second);
        if (format.paired) {
            heldIDs.push_back(input->second.id);
            held_->hold(input->second);
        }
        return {std::make_unique<Stream>(std::move(audio), std::move(glue), format, held_, std::move(heldIDs), loop),
                {}};
    }

private:
    // Creates the probe instance on first use and keeps it; after a failed creation the next call
    // tries again. Callers hold lock_, which guards probe_.
    rtaudio_t prober() {
        if (!api_) return nullptr;
        if (!probe_) probe_ = create(*api_);
        return probe_.get();
    }

    // The API name prefixes the device name, so IDs from PulseAudio and ALSA do not collide. A
    // nameless device at index 3 under ALSA becomes "alsa:#3". Requires api_ to be set.
    std::string idOf(const rtaudio_device_info_t& info, unsigned index) const {
        const char* name = library().api_name(*api_);
        std::string api = name ? name : "";
        // A nameless device has no stable identity; its index is the best there is.
        return info.name[0] == 0 ? api + ":#" + std::to_string(index) : api + ":" + info.name;
    }

    static AudioBackendDevice describe(const rtaudio_device_info_t& info, const std::string& id) {
        AudioBackendDevice device;
        device.id = id;
        device.name = info.name[0] == 0 ? std::string(unknownAudioDeviceName) : std::string(info.name);
        device.outputChannels = static_cast<int>(info.output_channels);
        device.inputChannels = static_cast<int>(info.input_channels);
        // The list ends at the first zero when shorter than the table.
        for (int rate : info.sample_rates) {
            if (rate <= 0) break;
            device.supportedRates.push_back(static_cast<unsigned>(rate));
        }
        // Without a preferred rate the first supported one is used: a list of 44100, 48000, 0
        // gives 44100. With neither, nominalRate stays empty and open() falls back to 48000.
        if (info.preferred_sample_rate > 0) device.nominalRate = info.preferred_sample_rate;
        else if (!device.supportedRates.empty()) device.nominalRate = device.supportedRates.front();
        return device;
    }

    std::optional<std::pair<unsigned, AudioBackendDevice>> find(rtaudio_t audio, const std::string& id) {
        int count = library().device_count(audio);
        for (int i = 0; i < count; ++i) {
            auto index = static_cast<unsigned>(i);
            rtaudio_device_info_t info = library().get_device_info(audio, i);
            if (idOf(info, index) != id) continue;
            if (info.probed) return std::pair{index, describe(info, id)};
            // The device is present but cannot be probed, so the saved description is paired with
            // its current index. Without one, its channel counts are unknown and the search fails.
            if (auto kept = held_->find(id)) return std::pair{index, *kept};
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::string> defaultDevice(bool input) {
        std::lock_guard guard(lock_);
        rtaudio_t probe = prober();
        if (!probe) return std::nullopt;
        // With no devices, the default index would not name one.
        if (library().device_count(probe) <= 0) return std::nullopt;
        unsigned index = input ? library().get_default_input_device(probe) : library().get_default_output_device(probe);
        rtaudio_device_info_t info = library().get_device_info(probe, static_cast<int>(index));
        return idOf(info, index);
    }

    // Serialises listing, default queries and opening, and with them the use of the probe
    // instance.
    std::mutex lock_;
    // Empty when no usable API was found: listings are then empty, defaults are absent and open()
    // returns an error.
    std::optional<rtaudio_api_t> api_;
    Audio probe_;
    // Shared with the streams, which may outlive the backend and still have to release their
    // devices.
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace rtaudio_backend

std::shared_ptr<AudioDeviceBackend> makeRtAudioBackend(std::function<void(const std::string&)> log) {
    return std::make_shared<rtaudio_backend::Backend>(std::move(log));
}

}  // namespace qarn
