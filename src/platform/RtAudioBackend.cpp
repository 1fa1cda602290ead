#include <alsa/asoundlib.h>
#include <rtaudio/RtAudio.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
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

namespace qarn {

namespace rtaudio_backend {

// Without a card libasound prints its complaints to standard error; we report through our log.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

bool pulseServerAnswers() {
    if (auto server = environment::get("PULSE_SERVER"); server && !server->empty()) return true;
    auto runtime = environment::get("XDG_RUNTIME_DIR");
    if (!runtime || runtime->empty()) return false;
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(*runtime) / "pulse" / "native", error);
}

bool alsaHasCards() {
    std::error_code error;
    std::filesystem::directory_iterator it("/dev/snd", error), end;
    for (; !error && it != end; it.increment(error))
        if (it->path().filename().string().rfind("pcmC", 0) == 0) return true;
    return false;
}

bool compiled(RtAudio::Api api) {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    for (auto each : apis)
        if (each == api) return true;
    return false;
}

// The state the real-time callback reads: preallocated plane tables and the counters.
struct Glue {
    AudioStreamCallbacks callbacks;
    int inputChannels = 0;
    int outputChannels = 0;
    std::vector<const float*> inputPlanes;
    std::vector<float*> outputPlanes;
    std::atomic<std::uint64_t> underflows{0};
    std::atomic<std::uint64_t> overflows{0};
    std::atomic<bool> failed{false};
};

// RtAudio's error callback has no context; the one stream we run is found through here.
std::atomic<Glue*> currentGlue{nullptr};

void streamError(RtAudioError::Type type, const std::string&) {
    if (type == RtAudioError::WARNING || type == RtAudioError::DEBUG_WARNING) return;
    if (Glue* glue = currentGlue.load(std::memory_order_acquire)) glue->failed.store(true, std::memory_order_release);
}

// The real-time callback: pointer arithmetic over preallocated tables, two calls, two counters.
int render(void* output, void* input, unsigned int frames, double, RtAudioStreamStatus status, void* context) {
    auto* glue = static_cast<Glue*>(context);
    if (!RenderThread::isCurrent()) RenderThread::enter();
    if (status & RTAUDIO_OUTPUT_UNDERFLOW) glue->underflows.fetch_add(1, std::memory_order_relaxed);
    if (status & RTAUDIO_INPUT_OVERFLOW) glue->overflows.fetch_add(1, std::memory_order_relaxed);
    std::uint64_t hostTime = MonotonicClock::nowNanos();
    if (input && glue->inputChannels > 0 && glue->callbacks.input) {
        auto* base = static_cast<const float*>(input);
        for (int c = 0; c < glue->inputChannels; ++c)
            glue->inputPlanes[c] = base + static_cast<std::size_t>(c) * frames;
        glue->callbacks.input(glue->inputPlanes.data(), glue->inputChannels, frames, hostTime);
    }
    if (output) {
        auto* base = static_cast<float*>(output);
        for (int c = 0; c < glue->outputChannels; ++c) {
            glue->outputPlanes[c] = base + static_cast<std::size_t>(c) * frames;
            std::fill_n(glue->outputPlanes[c], frames, 0.0f);
        }
        if (glue->callbacks.render)
            glue->callbacks.render(glue->outputPlanes.data(), glue->outputChannels, frames, hostTime);
    }
    return 0;
}

// Devices of our open streams, kept in the list while a probe cannot open them (ALSA refuses a
// second open of a card we hold).
struct Held {
    std::mutex lock;
    std::map<std::string, AudioBackendDevice> devices;
    std::map<std::string, int> counts;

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

std::string errorText(const std::exception& error) {
    std::string text = error.what();
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    while (!text.empty() && (text.front() == '\n' || text.front() == ' ')) text.erase(text.begin());
    return text.empty() ? std::string("audio device error") : text;
}

class Stream final : public AudioStream {
public:
    Stream(std::unique_ptr<RtAudio> audio, std::unique_ptr<Glue> glue, AudioStreamFormat format,
           std::shared_ptr<Held> held, std::vector<std::string> heldIDs, EventLoop& loop)
        : audio_(std::move(audio)), glue_(std::move(glue)), format_(format), held_(std::move(held)),
          heldIDs_(std::move(heldIDs)), loop_(loop) {}
    ~Stream() override { closeStream(); }

    const AudioStreamFormat& format() const override { return format_; }

    std::optional<std::string> start() override {
        if (!audio_) return std::string("stream is closed");
        try {
            if (!audio_->isStreamRunning()) audio_->startStream();
        } catch (const std::exception& error) {
            return errorText(error);
        }
        started_ = true;
        if (!watch_.isPending()) watch_ = loop_.repeat(0.25, [this] { watch(); });
        return std::nullopt;
    }

    void stop() override { stopStream(); }
    void close() override { closeStream(); }

    void stopStream() {
        started_ = false;
        watch_.cancel();
        if (!audio_) return;
        try {
            if (audio_->isStreamRunning()) audio_->stopStream();
        } catch (const std::exception&) {}
    }

    void closeStream() {
        stopStream();
        if (!audio_) return;
        try {
            if (audio_->isStreamOpen()) audio_->closeStream();
        } catch (const std::exception&) {}
        Glue* expected = glue_.get();
        currentGlue.compare_exchange_strong(expected, nullptr);
        audio_.reset();
        for (const auto& id : heldIDs_) held_->release(id);
        heldIDs_.clear();
    }

    bool isRunning() const override { return audio_ && started_ && audio_->isStreamRunning(); }

    AudioXrunCounts xruns() const override {
        return {glue_->underflows.load(std::memory_order_relaxed), glue_->overflows.load(std::memory_order_relaxed)};
    }

private:
    void watch() {
        if (!started_ || !audio_) return;
        if (!glue_->failed.load(std::memory_order_acquire) && audio_->isStreamRunning()) return;
        stopStream();
        if (glue_->callbacks.died) glue_->callbacks.died("audio stream stopped");
    }

    std::unique_ptr<RtAudio> audio_;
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
        snd_lib_error_set_handler(&quietAlsa);
        if (pulseServerAnswers() && compiled(RtAudio::LINUX_PULSE)) api_ = RtAudio::LINUX_PULSE;
        else if (alsaHasCards() && compiled(RtAudio::LINUX_ALSA)) api_ = RtAudio::LINUX_ALSA;
        else {
            std::string line =
                "[AudioDeviceBackend] no sound devices (no PulseAudio server, no ALSA card): "
                "audio devices are off";
            if (log) log(line);
            else std::fprintf(stderr, "%s\n", line.c_str());
        }
    }

    std::vector<AudioBackendDevice> devices() override {
        std::lock_guard guard(lock_);
        std::vector<AudioBackendDevice> list;
        RtAudio* probe = prober();
        if (!probe) return list;
        try {
            unsigned count = probe->getDeviceCount();
            for (unsigned i = 0; i < count; ++i) {
                RtAudio::DeviceInfo info = probe->getDeviceInfo(i);
                std::string id = idOf(info, i);
                if (!info.probed) {
                    if (auto kept = held_->find(id)) list.push_back(*kept);
                    continue;
                }
                list.push_back(describe(info, id));
            }
        } catch (const std::exception&) {
            list.clear();
        }
        return list;
    }

    std::optional<std::string> defaultOutputDevice() override { return defaultDevice(false); }
    std::optional<std::string> defaultInputDevice() override { return defaultDevice(true); }

    AudioOpenResult open(const AudioStreamRequest& request, AudioStreamCallbacks callbacks, EventLoop& loop) override {
        if (auto error = validateAudioStreamRequest(request)) return {nullptr, *error};
        if (!api_) return {nullptr, "no audio devices"};
        std::lock_guard guard(lock_);
        try {
            auto audio = std::make_unique<RtAudio>(*api_);
            audio->showWarnings(false);
            auto output = find(*audio, request.outputDevice);
            if (!output) return {nullptr, "no such output device: " + request.outputDevice};
            if (output->second.outputChannels < 1) return {nullptr, "device has no outputs: " + request.outputDevice};
            std::optional<std::pair<unsigned, AudioBackendDevice>> input;
            if (request.wantsInput) {
                std::string inputID = request.inputDevice.value_or(request.outputDevice);
                input = inputID == request.outputDevice ? output : find(*audio, inputID);
                if (!input) return {nullptr, "no such input device: " + inputID};
                if (input->second.inputChannels < 1) input.reset();
            }
            double rate = request.sampleRate.value_or(output->second.nominalRate.value_or(48000));
            if (rate > 1e7) return {nullptr, "sample rate not usable"};
            auto glue = std::make_unique<Glue>();
            glue->callbacks = std::move(callbacks);
            glue->outputChannels = output->second.outputChannels;
            glue->inputChannels = input ? input->second.inputChannels : 0;
            glue->outputPlanes.assign(static_cast<std::size_t>(glue->outputChannels), nullptr);
            glue->inputPlanes.assign(static_cast<std::size_t>(glue->inputChannels), nullptr);
            RtAudio::StreamParameters outParams;
            outParams.deviceId = output->first;
            outParams.nChannels = static_cast<unsigned>(glue->outputChannels);
            RtAudio::StreamParameters inParams;
            if (input) {
                inParams.deviceId = input->first;
                inParams.nChannels = static_cast<unsigned>(glue->inputChannels);
            }
            RtAudio::StreamOptions options;
            options.flags = RTAUDIO_NONINTERLEAVED | RTAUDIO_SCHEDULE_REALTIME;
            options.priority = 70;
            options.streamName = "Qarn";
            unsigned frames = request.bufferFrames ? static_cast<unsigned>(std::lround(*request.bufferFrames)) : 512;
            audio->openStream(&outParams, input ? &inParams : nullptr, RTAUDIO_FLOAT32,
                              static_cast<unsigned>(std::lround(rate)), &frames, &render, glue.get(), &options,
                              &streamError);
            currentGlue.store(glue.get(), std::memory_order_release);
            AudioStreamFormat format;
            format.sampleRate = audio->getStreamSampleRate();
            format.bufferFrames = frames;
            // RtAudio reports only the sum of both directions.
            long latency = audio->getStreamLatency();
            format.outputLatencyFrames = latency > 0 ? static_cast<std::uint32_t>(latency) : 0;
            format.inputChannels = glue->inputChannels;
            format.outputChannels = glue->outputChannels;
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
            return {
                std::make_unique<Stream>(std::move(audio), std::move(glue), format, held_, std::move(heldIDs), loop),
                {}};
        } catch (const std::exception& error) {
            return {nullptr, errorText(error)};
        }
    }

private:
    RtAudio* prober() {
        if (!api_) return nullptr;
        if (!probe_) {
            try {
                probe_ = std::make_unique<RtAudio>(*api_);
                probe_->showWarnings(false);
            } catch (const std::exception&) {
                return nullptr;
            }
        }
        return probe_.get();
    }

    std::string idOf(const RtAudio::DeviceInfo& info, unsigned index) const {
        std::string api = RtAudio::getApiName(*api_);
        // A nameless device has no stable identity; its index is the best there is.
        return info.name.empty() ? api + ":#" + std::to_string(index) : api + ":" + info.name;
    }

    static AudioBackendDevice describe(const RtAudio::DeviceInfo& info, const std::string& id) {
        AudioBackendDevice device;
        device.id = id;
        device.name = info.name.empty() ? std::string(unknownAudioDeviceName) : info.name;
        device.outputChannels = static_cast<int>(info.outputChannels);
        device.inputChannels = static_cast<int>(info.inputChannels);
        for (unsigned rate : info.sampleRates) device.supportedRates.push_back(rate);
        if (info.preferredSampleRate > 0) device.nominalRate = info.preferredSampleRate;
        else if (!info.sampleRates.empty()) device.nominalRate = info.sampleRates.front();
        return device;
    }

    std::optional<std::pair<unsigned, AudioBackendDevice>> find(RtAudio& audio, const std::string& id) {
        unsigned count = audio.getDeviceCount();
        for (unsigned i = 0; i < count; ++i) {
            RtAudio::DeviceInfo info = audio.getDeviceInfo(i);
            if (idOf(info, i) != id) continue;
            if (info.probed) return std::pair{i, describe(info, id)};
            if (auto kept = held_->find(id)) return std::pair{i, *kept};
            return std::nullopt;
        }
        return std::nullopt;
    }

    std::optional<std::string> defaultDevice(bool input) {
        std::lock_guard guard(lock_);
        RtAudio* probe = prober();
        if (!probe) return std::nullopt;
        try {
            if (probe->getDeviceCount() == 0) return std::nullopt;
            unsigned index = input ? probe->getDefaultInputDevice() : probe->getDefaultOutputDevice();
            RtAudio::DeviceInfo info = probe->getDeviceInfo(index);
            return idOf(info, index);
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::mutex lock_;
    std::optional<RtAudio::Api> api_;
    std::unique_ptr<RtAudio> probe_;
    std::shared_ptr<Held> held_ = std::make_shared<Held>();
};

}  // namespace rtaudio_backend

std::shared_ptr<AudioDeviceBackend> makeRtAudioBackend(std::function<void(const std::string&)> log) {
    return std::make_shared<rtaudio_backend::Backend>(std::move(log));
}

}  // namespace qarn
