/*
 * Describes what a controller lane shows and how tall and in which curve style it is drawn. An
 * option is a kind plus, for controllers, a number and a name; the factories fill in the fields
 * that fit each kind. Equality and the hash declared at the end let options serve as keys in
 * unordered containers.
 */
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

// What one controller lane under the piano roll shows.
struct MIDIControllerOption {
    enum class Case { velocity, cc, pitchBend };

    Case kind = Case::velocity;
    uint8_t number = 0;  // cc only
    std::string name;    // cc only

    // Lies above the MIDI controller range of 0 to 127, so it cannot collide with a real
    // controller.
    static constexpr uint8_t pitchBendController = 224;

    static MIDIControllerOption velocity() { return {Case::velocity, 0, {}}; }
    static MIDIControllerOption cc(uint8_t number, std::string name) { return {Case::cc, number, std::move(name)}; }
    static MIDIControllerOption pitchBend() { return {Case::pitchBend, 0, {}}; }

    std::string id() const;
    std::string displayName() const;
    std::string valueText(uint8_t value) const;

    static double pitchBendSemitones(uint8_t value);
    static const std::vector<MIDIControllerOption>& commonCCs();
    static const std::vector<MIDIControllerOption>& allOptions();

    // Two controller options with the same number but different names are unequal; any change here
    // must be carried into the hash.
    bool operator==(const MIDIControllerOption& o) const {
        return kind == o.kind && (kind != Case::cc || (number == o.number && name == o.name));
    }
};

enum class RollLaneCurve { step, ramp };
const char* toString(RollLaneCurve curve);
// Accepts exactly the texts toString gives; any other text yields nullopt.
std::optional<RollLaneCurve> rollLaneCurveFromString(std::string_view text);

// One lane under the piano roll; not stored in the document.
struct RollLaneSlot {
    static constexpr double defaultHeight = 100;
    static constexpr double minHeight = 60;
    static constexpr double maxHeight = 320;

    MIDIControllerOption option;
    double height = defaultHeight;
    RollLaneCurve curve = RollLaneCurve::step;

    // Limits the height on construction only; a later assignment to the field is not checked.
    RollLaneSlot(MIDIControllerOption option, double height, RollLaneCurve curve = RollLaneCurve::step);
    bool operator==(const RollLaneSlot&) const = default;
};

}  // namespace qarn

template <> struct std::hash<qarn::MIDIControllerOption> {
    size_t operator()(const qarn::MIDIControllerOption& option) const noexcept;
};
