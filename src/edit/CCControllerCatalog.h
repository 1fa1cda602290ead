#pragma once
// MIDI controller numbers by name (English or Chinese, spaces and punctuation ignored), their
// display names, on/off controllers, which controllers may be recorded, and which suit an
// instrument family. The tables are built once and never change; every function is thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qarn::CCControllerCatalog {

// How a controller suits an instrument family.
struct NotRecommended {
    std::vector<uint8_t> recommended;  // the family's recommended controllers, in table order
    bool operator==(const NotRecommended&) const = default;
};
struct Compatible {
    bool operator==(const Compatible&) const = default;
};
struct Incompatible {
    bool operator==(const Incompatible&) const = default;
};
using Compatibility = std::variant<NotRecommended, Compatible, Incompatible>;

// Alias (lower case) to controller number.
const std::map<std::string, uint8_t, std::less<>>& aliases();
// Controller number to its Chinese display name, for the controllers of the table.
const std::map<uint8_t, std::string>& displayNames();
// Controllers whose values mean on or off: sustain, portamento, sostenuto, soft pedal, legato.
const std::set<uint8_t>& toggleControllers();
// Family key ("keyboard", "strings", ...) to its recommended controllers, in order.
const std::map<std::string, std::vector<uint8_t>, std::less<>>& recommendedByFamily();
// Family key to the controllers that do not suit it (the pedals on drums, percussion and voice).
const std::map<std::string, std::set<uint8_t>, std::less<>>& incompatibleByFamily();

// The controller a name stands for: the name lower-cased with everything but letters and
// numbers dropped, else the name only lower-cased. A text that is a number 0-127 and nothing
// else ("11", as the tools' schemas offer a name or a number as text) is that controller; digits
// inside a name are never read ("cc64").
std::optional<uint8_t> controllerNumber(std::string_view name);
// The table's display name, or "CC" and the number.
std::string displayName(uint8_t controller);
bool isToggleController(uint8_t controller);
// 1 to 119 except 32: bank select and channel-mode messages are not controller data.
bool isRecordable(uint8_t controller);
// The upper seven bits of a 14-bit pitch-bend value (values above 16383 count as 16383).
uint8_t pitchBendCCValue(uint16_t value14Bit);
// No family: compatible. Otherwise incompatible, compatible (recommended) or not recommended.
Compatibility compatibility(uint8_t controller, const std::optional<std::string>& family);

}  // namespace qarn::CCControllerCatalog
