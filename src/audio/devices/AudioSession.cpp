/*
 * Keeps one audio unit running on the chosen devices, or on the system defaults where a choice is
 * unavailable, and publishes the outcome as a state. Every activation goes through activateWith,
 * which tears down the old unit, pairs the devices, opens a stream with fallbacks, optionally
 * starts it and then publishes. The stored choice is kept apart from the selection in effect, so
 * devicesChanged can return to it once its devices are back. A died stream, a stalled callback and
 * a device change all re-enter that same path.
 */
#include "audio/devices/AudioSession.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include "foundation/AIDebug.h"
#include "foundation/Logger.h"
#include "platform/MainLoop.h"
#include "platform/Numeric.h"
#include "platform/RetireQueue.h"

namespace qarn {

namespace audio_session {

// An absent or empty uid finds nothing. The result points into the given vector, so that vector
// must outlive it.
const AudioBackendDevice* find(const std::vector<AudioBackendDevice>& devices, const std::optional<std::string>& uid) {
    if (!uid || uid->empty()) return nullptr;
    for (const auto& device : devices)
        if (device.id == *uid) return &device;
    return nullptr;
}

// Turns away an absent, infinite, NaN, zero or negative rate.
bool usableRate(const std::optional<double>& rate) { return rate && std::isfinite(*rate) && *rate > 0; }

}  // namespace audio_session

using audio_session::find;

AudioSession::AudioSession(std::shared_ptr<AudioDeviceBackend> backend, EventLoop& loop, RetireQueue& retireQueue,
                           double pollIntervalSeconds)
    : backend_(std::move(backend)), loop_(loop), io_(backend_, loop, retireQueue) {
    io_.onStreamDied = [this](const std::string& reason) { streamDied(reason); };
    // Taken before the watcher exists, so the first change has something to be compared with.
    lastSnapshot_ = snapshot();
    try {
        watcher_ = std::make_unique<AudioDeviceWatcher>(
            backend_, loop_, [this] { devicesChanged(); }, pollIntervalSeconds);
    } catch (const std::exception& error) {
        // Without a watcher the session still works but does not hear of device changes.
        Logger::warn(std::string("[AudioSession] 设备变化监听安装失败：") + error.what());
    }
}

// The watcher goes first so that no device change starts an activation during destruction, and the
// handler is cleared so that closing the stream cannot start one either.
AudioSession::~AudioSession() {
    watcher_.reset();
    io_.onStreamDied = nullptr;
    io_.teardown();
}

AudioSession& AudioSession::shared() {
    static AudioSession* session = new AudioSession(AudioDeviceBackend::shared(), MainLoop::shared(),
                                                    RetireQueue::shared());
    return *session;
}

AudioSession::DeviceSnapshot AudioSession::snapshot() {
    DeviceSnapshot now;
    for (const auto& device : backend_->devices()) now.ids.push_back(device.id);
    now.defaultOutput = AudioHAL::defaultOutputUID(*backend_);
    now.defaultInput = AudioHAL::defaultInputUID(*backend_);
    return now;
}

void AudioSession::report(const ActivationStep& step) {
    if (activationObserver) activationObserver(step);
}

// Checks each side by itself: if the chosen output is gone and the input is present, just the
// input is kept and the output later falls to the system default.
AudioDeviceSelection AudioSession::usableSelection(const AudioDeviceSelection& selection,
                                                   const std::vector<AudioBackendDevice>& devices) const {
    AudioDeviceSelection usable;
    if (find(devices, selection.outputUID)) usable.outputUID = selection.outputUID;
    if (find(devices, selection.inputUID)) usable.inputUID = selection.inputUID;
    return usable;
}

// Stores the choice as given, even if its devices are absent now; only the usable part is passed
// on.
AudioSessionState AudioSession::activate(AudioDeviceSelection selection, std::optional<double> sampleRate,
                                         std::optional<std::uint32_t> bufferFrames, bool startNow) {
    selection_ = std::move(selection);
    bufferPreference_ = bufferFrames;
    return activateWith(usableSelection(selection_, backend_->devices()), sampleRate, startNow);
}

// Works on the effective selection and leaves selection_ alone, so a fallback does not overwrite
// the user's choice. Empty sides are filled with the system defaults.
AudioSessionState AudioSession::activateWith(AudioDeviceSelection effective, std::optional<double> sampleRate,
                                             bool startNow) {
    lastNotice.set(std::nullopt);
    std::vector<AudioBackendDevice> devices = backend_->devices();
    std::optional<std::string> outputUID = effective.outputUID ? effective.outputUID
                                                               : AudioHAL::defaultOutputUID(*backend_);
    std::optional<std::string> inputUID = effective.inputUID ? effective.inputUID
                                                             : AudioHAL::defaultInputUID(*backend_);
    const AudioBackendDevice* output = find(devices, outputUID);
    if (!output) {
        // The unit and pairing in place are left as they are.
        lastNotice.set(std::string(noOutputNotice));
        publishState(false);
        return state.get();
    }
    activeSelection_ = effective;
    // True while the session runs on something other than the choice; devicesChanged uses it to
    // decide whether to switch back.
    healed_ = effective != selection_;
    const AudioBackendDevice* input = find(devices, inputUID);

    // The stream is closed before the pairing it may run on is released.
    io_.teardown();
    aggregate_.reset();
    carrierUID_.clear();
    pairedInputUID_.reset();
    report(ActivationStep::teardownCompleted());

    AudioUnitBinding binding;
    binding.outputUID = output->id;
    std::string notice;
    // Without an input the unit only plays. When input and output are one device no pairing is
    // needed, just input channels on it. Two different devices need an aggregate.
    if (!input) {
        binding.wantsInput = false;
    } else if (input->id == output->id) {
        binding.wantsInput = output->inputChannels >= 1;
    } else {
        try {
            aggregate_ = AudioAggregateBuilder::create(0, output->id, 0, input->id, aggregateCreator);
            report(ActivationStep::aggregateRebuilt());
            binding.inputUID = input->id;
            binding.wantsInput = true;
        } catch (const AudioAggregateError& error) {
            notice = std::string(aggregateFallbackNotice) + error.what();
            binding.wantsInput = input->inputChannels >= 1;
        }
    }

    // Settings are remembered per output device; a device seen for the first time gets an empty
    // entry here.
    DeviceMemory& memory = deviceMemory_[output->id];
    std::optional<std::uint32_t> inherited = memory.bufferFrames;
    // The size used last time on this device wins over its current one, and a reported 0 counts as
    // unknown.
    if (!inherited && output->bufferFrames > 0) inherited = output->bufferFrames;
    std::uint32_t bufferSize = BufferPreferencePolicy::resolve(bufferPreference_, inherited);
    binding.bufferFrames = bufferSize;
    bool rateAsked = audio_session::usableRate(sampleRate) && *sampleRate > 0;
    // Without a usable request, the rate last taken by this device is tried again.
    binding.sampleRate = rateAsked ? sampleRate : memory.sampleRate;

    // Opening binds the device, its rate and its buffer size at once. A rate the device refuses
    // is dropped and the stream opened at the device's own; a pairing that cannot open falls back
    // to the output device alone.
    auto tryCreate = [&](const AudioUnitBinding& attempt) -> std::optional<std::string> {
        try {
            io_.create(attempt);
            return std::nullopt;
        } catch (const AudioIOUnitError& error) {
            return std::string(error.what());
        }
    };
    std::optional<std::string> failure = tryCreate(binding);
    // A refused rate costs one more attempt. failure keeps the first attempt's text, and binding
    // changes just when an attempt succeeds, so afterwards it describes the open stream.
    if (failure && binding.sampleRate) {
        AudioUnitBinding withoutRate = binding;
        withoutRate.sampleRate.reset();
        if (!tryCreate(withoutRate)) {
            failure.reset();
            binding = withoutRate;
        }
    }
    if (failure && aggregate_) {
        AudioUnitBinding single = binding;
        single.inputUID.reset();
        // The single stream can record only through the output device, so that device needs input
        // channels as well.
        single.wantsInput = input && input->inputChannels >= 1 && output->inputChannels >= 1;
        if (!tryCreate(single)) {
            notice = std::string(aggregateFallbackNotice) + *failure;
            aggregate_.reset();
            failure.reset();
            binding = single;
        }
    }
    // The old unit is already closed, so format() is null and publishState describes the device
    // from the backend's list.
    if (failure) {
        lastNotice.set(std::string(unitFailedNotice) + *failure);
        publishState(false);
        return state.get();
    }
    carrierUID_ = output->id;
    if (aggregate_) pairedInputUID_ = input->id;

    double streamRate = io_.format() ? io_.format()->sampleRate : 0;
    // Half a hertz of tolerance: 44099.9 counts as 44100, 48000 does not. It is false when the
    // stream was opened without a rate, as after the retry above.
    bool rateTaken = binding.sampleRate && std::fabs(streamRate - *binding.sampleRate) < 0.5;
    if (rateAsked) {
        if (rateTaken) {
            // A rate is remembered only once the stream really runs at it, so a refused one is not
            // tried again by itself.
            memory.sampleRate = *sampleRate;
        } else {
            notice += " 采样率 " + wholeNumberText(*sampleRate) + "Hz 写入失败（设备当前 " +
                      wholeNumberText(streamRate) + "Hz）";
        }
    } else if (!rateTaken) {
        memory.sampleRate.reset();  // the device no longer takes the rate written before
    }
    if (!notice.empty()) lastNotice.set(notice);
    // The next activation without a preference inherits this size.
    memory.bufferFrames = bufferSize;
    report(ActivationStep::bufferApplied(bufferSize));

    bool ok = false;
    // Without startNow the stream stays open but stopped, and the state is published as not
    // running.
    if (startNow && io_.hasInstance()) {
        auto error = io_.start();
        ok = !error;
        if (error) Logger::warn("[AudioSession] 输出启动失败：" + *error);
    }
    report(ActivationStep::ioStarted(ok));
    publishState(ok);
    // Sent after the state is published, so listeners that read the state see the new one.
    sessionDidChange.send(SessionChangeKind::configurationRestarted);
    return state.get();
}

// A running session is returned untouched. Otherwise the stored choice and buffer preference are
// activated again, with the device's remembered rate as no new one is asked for.
AudioSessionState AudioSession::ensureActive(bool startNow) {
    if (state.get().running) return state.get();
    return activate(selection_, std::nullopt, bufferPreference_, startNow);
}

void AudioSession::start() {
    // start answers with an error text, so an empty result means success; on failure the state is
    // left as it was.
    if (io_.hasInstance() && !io_.start()) publishState(true);
}

void AudioSession::stop() {
    io_.stop();
    publishState(false);
}

bool AudioSession::healStalledPlayback(bool playbackActive, std::optional<double> callbackAgeMs, double thresholdMs) {
    // The age is dereferenced right after this, so shouldHeal must answer false when there is
    // none.
    if (!SessionHealPolicy::shouldHeal(state.get().running, playbackActive, callbackAgeMs, thresholdMs)) return false;
    lastNotice.set("输出回调停滞 " + wholeNumberText(*callbackAgeMs) + "ms，已自愈重激活（走当前默认设备）");
    // The defaults for now; the stored choice stays and is tried again when the devices change.
    activateWith(AudioDeviceSelection{}, std::nullopt, true);
    return true;
}

void AudioSession::publishState(bool running) {
    std::vector<AudioBackendDevice> devices = backend_->devices();
    const AudioStreamFormat* format = io_.format();
    const AudioBackendDevice* device = nullptr;
    // The carrier is trusted only while a stream exists; after that come the selected output and
    // the system default.
    if (format) device = find(devices, carrierUID_);
    if (!device) device = find(devices, activeSelection_.outputUID);
    if (!device) device = find(devices, AudioHAL::defaultOutputUID(*backend_));
    AudioSessionState next;
    next.running = running;
    // With no device to describe, only the running flag is set and the rest keeps its defaults.
    if (!device) {
        state.set(std::move(next));
        return;
    }
    next.activeOutputUID = device->id;
    next.activeInputUID = activeSelection_.inputUID ? activeSelection_.inputUID : AudioHAL::defaultInputUID(*backend_);
    double nominal = device->nominalRate.value_or(0);
    // An open stream's own figures win over the device's nominal ones, as the two can differ.
    if (format && format->sampleRate > 0) {
        next.sampleRate = format->sampleRate;
        if (format->sampleRate != nominal)
            AIDebug::log("[TD-1023诊断] 采样率真值分叉：实际流=" + realText(format->sampleRate) +
                         " 标称=" + realText(nominal) + "——采用实际流");
        next.sampleRateIsAuthoritative = format->rateIsAuthoritative;
        next.bufferFrames = format->bufferFrames;
        next.inputLatencyFrames = format->inputLatencyFrames;
        next.outputLatencyFrames = format->outputLatencyFrames;
    } else {
        next.sampleRate = nominal;
        next.bufferFrames = device->bufferFrames;
        next.inputLatencyFrames = device->inputLatencyFrames;
        next.outputLatencyFrames = device->outputLatencyFrames;
    }
    // With a pairing the input channels come from the paired device, not from the output device
    // carrying the stream.
    if (aggregate_) {
        if (const auto* input = find(devices, pairedInputUID_)) next.inputChannels = AudioHAL::channels(*input, true);
    } else if (const auto* input = find(devices, activeSelection_.inputUID)) {
        next.inputChannels = AudioHAL::channels(*input, true);
    }
    next.outputChannels = AudioHAL::channels(*device, false);
    next.isAggregate = aggregate_.has_value();
    state.set(std::move(next));
}

void AudioSession::devicesChanged() {
    DeviceSnapshot now = snapshot();
    bool defaultsChanged = now.defaultOutput != lastSnapshot_.defaultOutput ||
                           now.defaultInput != lastSnapshot_.defaultInput;
    bool listChanged = now.ids != lastSnapshot_.ids;
    lastSnapshot_ = now;
    // If neither the list nor the defaults differ, the watcher still saw something change, so it
    // is reported as a list change. When both differ, both kinds are sent.
    if (listChanged || !defaultsChanged) sessionDidChange.send(SessionChangeKind::deviceList);
    if (defaultsChanged) sessionDidChange.send(SessionChangeKind::defaultDevice);
    publishState(state.get().running);
    // Switches back only when every chosen side is present again: with a chosen output and input
    // unplugged, the return of the output alone is not enough. The running flag carries over, so a
    // stopped session is not started.
    if (healed_ && usableSelection(selection_, backend_->devices()) == selection_) {
        Logger::info("[AudioSession] 所选设备已恢复，切回用户选择");
        activateWith(selection_, std::nullopt, state.get().running);
    }
}

void AudioSession::streamDied(const std::string& reason) {
    Logger::warn("[AudioSession] 输出流已停止：" + reason);
    // A device that went away takes the stream with it: carry on on the defaults, keeping the choice.
    bool wasRunning = state.get().running;
    // wasRunning is read beforehand because activateWith publishes a new state. Chosen devices
    // still listed are kept, and only the missing side falls to the default.
    activateWith(usableSelection(selection_, backend_->devices()), std::nullopt, wasRunning);
}

}  // namespace qarn
