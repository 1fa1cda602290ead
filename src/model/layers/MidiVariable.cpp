/*
 * Translates between script names and variables, and tells which variables an event domain offers.
 * Parsing tries the fixed names first and then reads "cc" plus digits as a controller number;
 * sourceName goes the other way.
 */
#include "model/layers/MidiVariable.h"

#include "model/layers/MidiScriptText.h"

namespace qarn {

std::optional<MidiVariable> MidiVariable::parse(std::string_view rawName) {
    const std::string name = midiscript::nfc(rawName);
    if (name == "pitch") return pitch();
    if (name == "velocity") return velocity();
    if (name == "channel") return channel();
    if (name == "transpose") return transpose();
    if (name == "cc") return controlNumber();
    if (name == "value") return controlValue();
    if (name == "bend") return bend();
    // The bare "cc" has already returned as controlNumber, so at least one character follows the
    // prefix from here on.
    if (name.size() <= 2 || name.compare(0, 2, "cc") != 0) return std::nullopt;
    unsigned number = 0;
    for (std::size_t i = 2; i < name.size(); ++i) {
        const char c = name[i];
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps `number` at 1279 or less before the test, so long digit
        // strings cannot overflow. "cc007" gives 7, while "cc128" stops at its last digit.
        if (number > 127) return std::nullopt;
    }
    return controlState(static_cast<std::uint8_t>(number));
}

bool MidiVariable::isAvailable(MidiExpressionDomain domain) const {
    const bool note = domain == MidiExpressionDomain::note;
    switch (case_) {
        case Case::pitch:
        case Case::velocity:
        case Case::transpose:
        // Controller states belong to note scripts, while the number and value of a control event
        // belong to the other domains.
        case Case::controlState: return note;
        case Case::channel: return true;
        case Case::controlNumber:
        case Case::controlValue:
        case Case::bend: return !note;
    }
    return false;
}

std::string MidiVariable::sourceName() const {
    switch (case_) {
        case Case::pitch: return "pitch";
        case Case::velocity: return "velocity";
        case Case::channel: return "channel";
        case Case::transpose: return "transpose";
        case Case::controlNumber: return "cc";
        case Case::controlValue: return "value";
        case Case::bend: return "bend";
        // Leading zeros are not kept: "cc007" comes back as "cc7", which parses to the same
        // variable.
        case Case::controlState: return "cc" + std::to_string(controller_);
    }
    return {};
}

}  // namespace qarn
