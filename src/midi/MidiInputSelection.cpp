/*
 * Narrows the device list to the one with the chosen key, falling back to the whole list, and
 * shortens a list of names for display.
 */
#include "midi/MidiInputSelection.h"

namespace qarn::MidiInputSelection {

std::vector<MidiInputDevice> resolveAll(const std::vector<MidiInputDevice>& devices,
                                        const std::optional<std::string>& selectedKey) {
    if (!selectedKey || selectedKey->empty()) return devices;
    for (const auto& device : devices)
        if (device.stableKey == *selectedKey) return {device};
    return devices;
}

std::optional<MidiInputDevice> resolve(const std::vector<MidiInputDevice>& devices,
                                       const std::optional<std::string>& selectedKey) {
    // Without a matching key this ends up as the first device listed, so none is returned only for
    // an empty device list.
    auto all = resolveAll(devices, selectedKey);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::optional<std::string> displayText(const std::vector<std::string>& names) {
    if (names.empty()) return std::nullopt;
    if (names.size() == 1) return names.front();
    return names.front() + " +" + std::to_string(names.size() - 1);
}

}  // namespace qarn::MidiInputSelection
