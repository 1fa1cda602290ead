#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qarn {

struct InstrumentMember;

// The sixteen families of the sample library. The stored names are also the family folders of
// the installed SFZ library and the family of a built-in asset reference.
enum class InstrumentFamily : uint8_t {
    piano,
    organ,
    mallet,
    agt,
    egtClean,
    egtDrive,
    bass,
    strings,
    ensemble,
    brass,
    reed,
    pipe,
    synthLead,
    synthPad,
    world,
    drum,
};

namespace instrument_family {

// Declaration order.
inline constexpr std::array<InstrumentFamily, 16> allCases{
    InstrumentFamily::piano,     InstrumentFamily::organ,    InstrumentFamily::mallet, InstrumentFamily::agt,
    InstrumentFamily::egtClean,  InstrumentFamily::egtDrive, InstrumentFamily::bass,   InstrumentFamily::strings,
    InstrumentFamily::ensemble,  InstrumentFamily::brass,    InstrumentFamily::reed,   InstrumentFamily::pipe,
    InstrumentFamily::synthLead, InstrumentFamily::synthPad, InstrumentFamily::world,  InstrumentFamily::drum,
};

// `drum` when the flag is on, else the family whose General MIDI range holds the program.
InstrumentFamily family(uint8_t program, bool isDrum);
// The family of a role code ("key", "egt", ...); `piano` for any code not listed.
InstrumentFamily family(std::string_view instrumentCode);
// The localised name ("family." + stored name), else the stored name.
std::string displayName(InstrumentFamily family);
// The members the family map lists for the family, in file order (empty when none).
std::vector<InstrumentMember> members(InstrumentFamily family);

}  // namespace instrument_family

// The stored name ("piano", "egt_clean", "synth_pad", ...).
std::string_view toString(InstrumentFamily family);

template <class E> std::optional<E> fromString(std::string_view text);
// Exact, case-sensitive stored names.
template <> std::optional<InstrumentFamily> fromString<InstrumentFamily>(std::string_view text);

}  // namespace qarn

template <> struct std::hash<qarn::InstrumentFamily> {
    size_t operator()(qarn::InstrumentFamily family) const noexcept { return static_cast<size_t>(family); }
};
