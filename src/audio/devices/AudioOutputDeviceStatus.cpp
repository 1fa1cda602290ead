/*
 * Turns the chosen device, the list of outputs, the session's active output and the system default
 * into one displayable snapshot. install reads the current values and subscribes to three streams;
 * each change is stored in its field and followed by a full recompute. recompute distinguishes no
 * devices, following the system, a chosen device that is present and one that is missing, and
 * publishes when the result differs. standardInputs adapts the settings, device manager and
 * session to these streams, so the logic itself depends on plain functions.
 */
#include "audio/devices/AudioOutputDeviceStatus.h"

#include <utility>

#include "audio/devices/AudioDeviceManager.h"
#include "audio/devices/AudioSession.h"
#include "foundation/AIDebug.h"
#include "foundation/L10n.h"
#include "model/settings/SettingsStore.h"
#include "platform/AudioDeviceBackend.h"

namespace qarn {

namespace device_status {

// Keys are looked up by their literal text, so the key-coverage check sees them.
std::string withName(const std::string& raw, const std::string& name) {
    return L10n::interpolate(raw, L10n::Values{{"name", name}});
}

// The placeholder name for unknown devices counts as no name, so the indicator can look for a
// better candidate.
bool usableName(const std::string& name) { return !name.empty() && name != unknownAudioDeviceName; }

// The result points into the given vector and is valid until that vector changes.
const AudioOutputDeviceEntry* findEntry(const std::vector<AudioOutputDeviceEntry>& devices, const std::string& uid) {
    for (const auto& entry : devices)
        if (entry.uid == uid) return &entry;
    return nullptr;
}

std::vector<AudioOutputDeviceEntry> entriesOf(const std::vector<AudioDeviceInfo>& devices) {
    std::vector<AudioOutputDeviceEntry> entries;
    entries.reserve(devices.size());
    for (const auto& info : devices) entries.push_back({info.uid, info.name});
    return entries;
}

AudioOutputDeviceStatus::SelectedDevice selectedOf(const AppSettings& settings) {
    return {settings.audioOutputDeviceUID, settings.audioOutputDeviceName};
}

}  // namespace device_status

AudioOutputDeviceStatus::AudioOutputDeviceStatus(std::optional<Inputs> inputs) {
    if (inputs) install(std::move(*inputs));
}

// Never deleted, so the reference and its subscriptions last until the process ends.
AudioOutputDeviceStatus& AudioOutputDeviceStatus::shared() {
    static AudioOutputDeviceStatus* status = new AudioOutputDeviceStatus();
    return *status;
}

// The functions capture all three objects by reference, so these must outlive the returned inputs
// and every subscription made through them.
AudioOutputDeviceStatus::Inputs AudioOutputDeviceStatus::standardInputs(SettingsStore& settings,
                                                                        AudioDeviceManager& manager,
                                                                        AudioSession& session) {
    Inputs inputs;
    inputs.selection.current = [&settings] { return device_status::selectedOf(settings.settings()); };
    inputs.selection.subscribe = [&settings](std::function<void(const SelectedDevice&)> handler) {
        // The settings report whole values; the wrapper passes on just the chosen device, so the
        // handler may run although the choice is unchanged.
        return settings.subscribe(
            [handler = std::move(handler)](const AppSettings& next) { handler(device_status::selectedOf(next)); });
    };
    inputs.devices.current = [&manager] { return device_status::entriesOf(manager.outputDevices.get()); };
    inputs.devices.subscribe = [&manager](std::function<void(const std::vector<AudioOutputDeviceEntry>&)> handler) {
        return manager.outputDevices.subscribe(
            [handler = std::move(handler)](const std::vector<AudioDeviceInfo>& next) {
                handler(device_status::entriesOf(next));
            });
    };
    inputs.activeUID.current = [&session] { return session.state.get().activeOutputUID; };
    inputs.activeUID.subscribe = [&session](std::function<void(const std::optional<std::string>&)> handler) {
        return session.state.subscribe(
            [handler = std::move(handler)](const AudioSessionState& next) { handler(next.activeOutputUID); });
    };
    inputs.defaultUID = [&manager] { return manager.defaultOutputDeviceUID(); };
    return inputs;
}

void AudioOutputDeviceStatus::install(Inputs inputs) {
    // Old subscriptions go first, since their handlers write the same fields that are about to be
    // filled from the new inputs.
    cancellables_.clear();
    inputs_ = std::move(inputs);
    Inputs& in = *inputs_;
    // A missing function leaves the field at its previous value.
    if (in.selection.current) selection_ = in.selection.current();
    if (in.devices.current) devices_ = in.devices.current();
    if (in.activeUID.current) activeUID_ = in.activeUID.current();
    if (in.selection.subscribe)
        cancellables_.push_back(in.selection.subscribe([this](const SelectedDevice& next) {
            // The handlers capture this, which works because the object cannot be copied and owns
            // the subscriptions.
            selection_ = next;
            recompute();
        }));
    if (in.devices.subscribe)
        cancellables_.push_back(in.devices.subscribe([this](const std::vector<AudioOutputDeviceEntry>& next) {
            devices_ = next;
            recompute();
        }));
    if (in.activeUID.subscribe)
        cancellables_.push_back(in.activeUID.subscribe([this](const std::optional<std::string>& next) {
            activeUID_ = next;
            recompute();
        }));
    // Builds the first snapshot from the values read above, without relying on a stream to report
    // at subscription.
    recompute();
}

void AudioOutputDeviceStatus::recompute() {
    using device_status::findEntry;
    using device_status::withName;
    L10n& l10n = L10n::shared();
    using device_status::usableName;
    Snapshot next;
    // With no outputs the text is the same whatever was chosen, and hasOutputDevice stays false;
    // the choice still decides isFollowingSystem.
    if (devices_.empty()) {
        next.uid = activeUID_;
        next.displayName = next.statusText = l10n.t("audioStatus.noOutput");
        next.isFollowingSystem = !selection_.uid;
    } else if (!selection_.uid) {
        // The default has no stream of its own; it is asked for on each pass that follows the
        // system.
        std::optional<std::string> defaultUID;
        if (inputs_ && inputs_->defaultUID) defaultUID = inputs_->defaultUID();
        std::vector<std::string> candidates;
        // Order of preference: the output the session really uses, then the system default, then
        // the first in the list. If the active device has no usable name but the default is called
        // Speakers, the default is picked.
        if (activeUID_) candidates.push_back(*activeUID_);
        if (defaultUID) candidates.push_back(*defaultUID);
        candidates.push_back(devices_.front().uid);
        const AudioOutputDeviceEntry* picked = nullptr;
        for (const auto& uid : candidates) {
            const auto* entry = findEntry(devices_, uid);
            if (entry && usableName(entry->name)) {
                picked = entry;
                break;
            }
        }
        // The first device was itself a candidate, so reaching this fallback means its name is
        // unusable and the unreadable text with the UID note follows.
        if (!picked) picked = &devices_.front();
        if (usableName(picked->name)) {
            next.displayName = picked->name;
            next.statusText = withName(l10n.t("audioStatus.followingSystem"), picked->name);
        } else {
            next.displayName = next.statusText = l10n.t("audioStatus.unreadableDefault");
            next.tooltipNote = "UID: " + picked->uid;
        }
        next.uid = picked->uid;
        next.isFollowingSystem = true;
        next.isConnected = findEntry(devices_, picked->uid) != nullptr;
        next.hasOutputDevice = true;
        AIDebug::log("[AudioStatus] following active=" + activeUID_.value_or("nil") +
                     " default=" + defaultUID.value_or("nil") + " picked=" + picked->uid +
                     " count=" + std::to_string(devices_.size()) + " name=" + next.displayName);
    } else if (const auto* entry = findEntry(devices_, *selection_.uid)) {
        next.uid = selection_.uid;
        next.displayName = next.statusText = entry->name;
        next.isFollowingSystem = false;
        next.isConnected = true;
        next.hasOutputDevice = true;
    } else {
        // A device that is gone has no list entry, so the name saved with the choice stands in, or
        // the uid if none was saved.
        std::string name = selection_.name && !selection_.name->empty() ? *selection_.name : *selection_.uid;
        next.uid = selection_.uid;
        next.displayName = name;
        next.statusText = withName(l10n.t("audioStatus.missingSelected"), name);
        next.isFollowingSystem = false;
        next.isMissingSelected = true;
        // Tells that outputs exist, not that the chosen one is there; isConnected stays false.
        next.hasOutputDevice = true;
    }
    // Many inputs lead to the same snapshot; observers are spared a set that changes nothing.
    if (next == snapshot.get()) return;
    snapshot.set(std::move(next));
}

}  // namespace qarn
