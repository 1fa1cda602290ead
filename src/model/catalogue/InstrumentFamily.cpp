/*
 * Ties the instrument families to their stored names, to programs and to role codes, and passes
 * member look-ups on to the shared family map store. The numeric value of an enumerator is its
 * index in the name table, so the enum and the table must keep the same order. Translation keys
 * and family map look-ups are then built from the stored name.
 */
#include "model/catalogue/InstrumentFamily.h"

#include "foundation/L10n.h"
#include "model/catalogue/FamilyMapStore.h"
#include "model/catalogue/InstrumentMember.h"

namespace qarn {

namespace {
// Entry i names the enumerator with value i: egtClean is 4 and gives "egt_clean". Changing a name
// also changes the key under which translations and family map entries are found.
constexpr std::array<std::string_view, 16> storedNames{
    "piano",    "organ", "mallet", "agt",  "egt_clean",  "egt_drive", "bass",  "strings",
    "ensemble", "brass", "reed",   "pipe", "synth_lead", "synth_pad", "world", "drum",
};
}  // namespace

std::string_view toString(InstrumentFamily family) { return storedNames[static_cast<size_t>(family)]; }

template <> std::optional<InstrumentFamily> fromString<InstrumentFamily>(std::string_view text) {
    for (size_t i = 0; i < storedNames.size(); ++i)
        if (storedNames[i] == text) return static_cast<InstrumentFamily>(i);
    return std::nullopt;
}

namespace instrument_family {

InstrumentFamily family(uint8_t program, bool isDrum) {
    if (isDrum) return InstrumentFamily::drum;
    // Upper bounds are tested in ascending order, so each line needs only the end of its range: 26
    // is past the limit of 25 and is caught by 28, giving egtClean. Swapping two lines would let
    // the wider bound swallow the narrower one. Everything from 104 up is world, values above 127
    // included.
    if (program <= 7) return InstrumentFamily::piano;
    if (program <= 15) return InstrumentFamily::mallet;
    if (program <= 23) return InstrumentFamily::organ;
    if (program <= 25) return InstrumentFamily::agt;
    if (program <= 28) return InstrumentFamily::egtClean;
    if (program <= 31) return InstrumentFamily::egtDrive;
    if (program <= 39) return InstrumentFamily::bass;
    if (program <= 47) return InstrumentFamily::strings;
    if (program <= 55) return InstrumentFamily::ensemble;
    if (program <= 63) return InstrumentFamily::brass;
    if (program <= 71) return InstrumentFamily::reed;
    if (program <= 79) return InstrumentFamily::pipe;
    if (program <= 87) return InstrumentFamily::synthLead;
    if (program <= 103) return InstrumentFamily::synthPad;
    return InstrumentFamily::world;
}

InstrumentFamily family(std::string_view code) {
    struct Row {
        std::string_view code;
        InstrumentFamily family;
    };
    // Codes can share a family, so a family does not lead back to one code: "key" and "ep" both
    // give piano. The comparison is exact and case-sensitive.
    static constexpr Row rows[] = {
        {"key", InstrumentFamily::piano},       {"ep", InstrumentFamily::piano},
        {"bar", InstrumentFamily::mallet},      {"agt", InstrumentFamily::agt},
        {"egt", InstrumentFamily::egtClean},    {"egt2", InstrumentFamily::egtClean},
        {"sgegt", InstrumentFamily::egtDrive},  {"bass", InstrumentFamily::bass},
        {"strings", InstrumentFamily::strings}, {"voice", InstrumentFamily::ensemble},
        {"brass", InstrumentFamily::brass},     {"sy", InstrumentFamily::synthLead},
        {"pad", InstrumentFamily::synthPad},    {"drum", InstrumentFamily::drum},
    };
    for (const Row& row : rows)
        if (row.code == code) return row.family;
    return InstrumentFamily::piano;
}

std::string displayName(InstrumentFamily family) {
    std::string name(toString(family));
    return L10n::shared().t("family." + name, name);
}

std::vector<InstrumentMember> members(InstrumentFamily family) { return FamilyMapStore::shared().members(family); }

}  // namespace instrument_family
}  // namespace qarn
