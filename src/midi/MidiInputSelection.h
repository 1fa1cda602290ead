#pragma once
#include <optional>
#include <string>
#include <vector>

namespace qarn {

struct MidiInputDevice {
    std::string stableKey;
    std::string name;
    bool operator==(const MidiInputDevice&) const = default;
};

namespace MidiInputSelection {

// Absent, empty or unknown key: every device; otherwise the first device with that key.
std::vector<MidiInputDevice> resolveAll(const std::vector<MidiInputDevice>& devices,
                                        const std::optional<std::string>& selectedKey);
std::optional<MidiInputDevice> resolve(const std::vector<MidiInputDevice>& devices,
                                       const std::optional<std::string>& selectedKey);
// "A", "A +2", or none for no names.
std::optional<std::string> displayText(const std::vector<std::string>& names);

}  // namespace MidiInputSelection

}  // namespace qarn
