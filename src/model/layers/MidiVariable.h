#pragma once
// The variables a filter script reads and, for three of them, assigns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "model/layers/MidiExpressionDomain.h"

namespace qarn {

class MidiVariable {
public:
    enum class Case : std::uint8_t {
        pitch,
        velocity,
        channel,
        transpose,
        controlNumber,
        controlValue,
        bend,
        controlState
    };

    static constexpr MidiVariable pitch() { return MidiVariable(Case::pitch); }
    static constexpr MidiVariable velocity() { return MidiVariable(Case::velocity); }
    static constexpr MidiVariable channel() { return MidiVariable(Case::channel); }
    static constexpr MidiVariable transpose() { return MidiVariable(Case::transpose); }
    static constexpr MidiVariable controlNumber() { return MidiVariable(Case::controlNumber); }
    static constexpr MidiVariable controlValue() { return MidiVariable(Case::controlValue); }
    static constexpr MidiVariable bend() { return MidiVariable(Case::bend); }
    // The last value of controller `number` ("cc" followed by the number in scripts).
    static constexpr MidiVariable controlState(std::uint8_t number) { return MidiVariable(Case::controlState, number); }

    // The variable a script name stands for: the seven fixed names exactly, or "cc" followed by
    // ASCII digits reading 0...127 (leading zeros allowed). Names compare by canonical equivalence.
    static std::optional<MidiVariable> parse(std::string_view name);

    constexpr Case kind() const { return case_; }
    // The controller of `controlState`; 0 for the other cases.
    constexpr std::uint8_t controller() const { return controller_; }

    bool isAvailable(MidiExpressionDomain domain) const;
    // Only pitch, velocity and transpose.
    bool isAssignable() const { return case_ == Case::pitch || case_ == Case::velocity || case_ == Case::transpose; }
    std::string sourceName() const;

    friend constexpr bool operator==(MidiVariable a, MidiVariable b) {
        return a.case_ == b.case_ && a.controller_ == b.controller_;
    }

private:
    constexpr explicit MidiVariable(Case c, std::uint8_t controller = 0) : case_(c), controller_(controller) {}

    Case case_;
    std::uint8_t controller_;
};

}  // namespace qarn

template <> struct std::hash<qarn::MidiVariable> {
    std::size_t operator()(qarn::MidiVariable v) const noexcept {
        return (static_cast<std::size_t>(v.kind()) << 8) | v.controller();
    }
};
