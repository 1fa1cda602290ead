#pragma once
// The output-device indicator: which device the user chose (or none: follow the system), which
// output devices exist, and which one the session uses, turned into one snapshot with texts from
// the language packs. It explains following the system default and a chosen device that is gone;
// it never writes settings or changes devices. Main thread.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/Observable.h"
#include "platform/Subscription.h"

namespace qarn {

class SettingsStore;
class AudioDeviceManager;
class AudioSession;

struct AudioOutputDeviceEntry {
    std::string uid;
    std::string name;
    bool operator==(const AudioOutputDeviceEntry&) const = default;
};

class AudioOutputDeviceStatus {
public:
    struct SelectedDevice {
        std::optional<std::string> uid;
        std::optional<std::string> name;
        bool operator==(const SelectedDevice&) const = default;
    };

    // A value that changes: its current value, and a subscription to its changes.
    template <class T> struct Stream {
        std::function<T()> current;
        std::function<Subscription(std::function<void(const T&)>)> subscribe;
    };

    struct Inputs {
        Stream<SelectedDevice> selection;
        Stream<std::vector<AudioOutputDeviceEntry>> devices;
        Stream<std::optional<std::string>> activeUID;
        std::function<std::optional<std::string>()> defaultUID;
    };

    struct Snapshot {
        std::optional<std::string> uid;
        std::string displayName;
        bool isFollowingSystem = true;
        bool isConnected = false;
        bool isMissingSelected = false;
        bool hasOutputDevice = false;
        std::string statusText;
        std::string tooltipNote;

        static Snapshot placeholder() { return {}; }
        bool operator==(const Snapshot&) const = default;
    };

    explicit AudioOutputDeviceStatus(std::optional<Inputs> inputs = std::nullopt);
    AudioOutputDeviceStatus(const AudioOutputDeviceStatus&) = delete;
    AudioOutputDeviceStatus& operator=(const AudioOutputDeviceStatus&) = delete;

    // Without inputs: the placeholder until `install`.
    static AudioOutputDeviceStatus& shared();
    // The standard wiring: the settings' chosen output, the device list's outputs, the session's
    // active output and the system default.
    static Inputs standardInputs(SettingsStore& settings, AudioDeviceManager& manager, AudioSession& session);

    // Replaces the inputs and their subscriptions, then recomputes.
    void install(Inputs inputs);

    Observable<Snapshot> snapshot;

private:
    void recompute();

    SelectedDevice selection_;
    std::vector<AudioOutputDeviceEntry> devices_;
    std::optional<std::string> activeUID_;
    std::optional<Inputs> inputs_;
    std::vector<Subscription> cancellables_;
};

}  // namespace qarn
