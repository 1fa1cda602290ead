/*
 * Holds the two fixed scope lists, the rule for showing a signer, and the text forms of the sort
 * orders. Parsing a sort searches `allCases` with `toString`, so the raw texts are spelled in one
 * place. The label keys have their own switch, so a new sort has to be added there as well.
 */
#include "model/catalogue/PresetLibraryScope.h"

namespace qarn {

// The factories are constexpr, so both arrays are constant-initialised and can be read from any
// other static initialiser.
const std::array<PresetLibraryScope, 3> PresetLibraryScope::sourceFamily{
    PresetLibraryScope::all(), PresetLibraryScope::official(), PresetLibraryScope::source(PresetSource::user)};
const std::array<PresetLibraryScope, 3> PresetLibraryScope::smartGroups{
    PresetLibraryScope::highScore(), PresetLibraryScope::recent(), PresetLibraryScope::signedPresets()};

// The user source is refused before the text is looked at; a cloud preset with "" gives false,
// with "X" true.
bool PresetLibraryScope::showsSignature(const std::optional<std::string>& signedBy, PresetSource source) {
    if (source == PresetSource::user) return false;
    return signedBy && !signedBy->empty();
}

std::string_view toString(PresetLibrarySort sort) {
    switch (sort) {
        case PresetLibrarySort::category: return "category";
        case PresetLibrarySort::name: return "name";
        case PresetLibrarySort::score: return "score";
        case PresetLibrarySort::source: return "source";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "category";
}

// Exact and case-sensitive: "name" gives a sort, "Name" gives nothing. A sort left out of
// `allCases` could be written but not read back.
template <> std::optional<PresetLibrarySort> fromString<PresetLibrarySort>(std::string_view text) {
    for (PresetLibrarySort s : preset_library_sort::allCases)
        if (toString(s) == text) return s;
    return std::nullopt;
}

namespace preset_library_sort {
std::string_view l10nKey(PresetLibrarySort sort) {
    switch (sort) {
        case PresetLibrarySort::category: return "presetLibrary.sortCategory";
        case PresetLibrarySort::name: return "presetLibrary.sortName";
        case PresetLibrarySort::score: return "presetLibrary.sortScore";
        case PresetLibrarySort::source: return "presetLibrary.sortSource";
    }
    return "presetLibrary.sortCategory";
}
}  // namespace preset_library_sort

}  // namespace qarn
