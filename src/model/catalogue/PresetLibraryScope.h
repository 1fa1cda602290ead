#pragma once
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "model/catalogue/PresetSource.h"

namespace qarn {

// What part of the preset library the user looks at. `source` carries the one source it shows.
struct PresetLibraryScope {
    enum class Case : uint8_t { all, official, source, highScore, recent, signedPresets };

    Case kind = Case::all;
    PresetSource carriedSource = PresetSource::factory;  // meaningful for `source` only

    static constexpr PresetLibraryScope all() { return {Case::all, PresetSource::factory}; }
    static constexpr PresetLibraryScope official() { return {Case::official, PresetSource::factory}; }
    static constexpr PresetLibraryScope source(PresetSource s) { return {Case::source, s}; }
    static constexpr PresetLibraryScope highScore() { return {Case::highScore, PresetSource::factory}; }
    static constexpr PresetLibraryScope recent() { return {Case::recent, PresetSource::factory}; }
    static constexpr PresetLibraryScope signedPresets() { return {Case::signedPresets, PresetSource::factory}; }

    static const std::array<PresetLibraryScope, 3> sourceFamily;  // all, official, source(user)
    static const std::array<PresetLibraryScope, 3> smartGroups;   // highScore, recent, signed

    // False only for a single source.
    bool mixesSources() const { return kind != Case::source; }
    // The category tree applies to all, official and single sources.
    bool supportsCategories() const { return kind == Case::all || kind == Case::official || kind == Case::source; }

    // A signer is shown for factory and cloud presets with a non-empty signer text.
    static bool showsSignature(const std::optional<std::string>& signedBy, PresetSource source);

    constexpr bool operator==(const PresetLibraryScope& other) const {
        return kind == other.kind && (kind != Case::source || carriedSource == other.carriedSource);
    }
};

// The order of the preset library's list.
enum class PresetLibrarySort : uint8_t { category, name, score, source };

namespace preset_library_sort {
inline constexpr std::array<PresetLibrarySort, 4> allCases{PresetLibrarySort::category, PresetLibrarySort::name,
                                                           PresetLibrarySort::score, PresetLibrarySort::source};
// "presetLibrary.sortCategory", ...: the key of the sort's display label.
std::string_view l10nKey(PresetLibrarySort sort);
}  // namespace preset_library_sort

// "category", "name", "score", "source".
std::string_view toString(PresetLibrarySort sort);
template <class E> std::optional<E> fromString(std::string_view text);
template <> std::optional<PresetLibrarySort> fromString<PresetLibrarySort>(std::string_view text);

}  // namespace qarn

template <> struct std::hash<qarn::PresetLibraryScope> {
    size_t operator()(const qarn::PresetLibraryScope& scope) const noexcept {
        size_t h = static_cast<size_t>(scope.kind) * 31;
        if (scope.kind == qarn::PresetLibraryScope::Case::source) h += static_cast<size_t>(scope.carriedSource) + 1;
        return h;
    }
};
template <> struct std::hash<qarn::PresetLibrarySort> {
    size_t operator()(qarn::PresetLibrarySort sort) const noexcept {
        return std::hash<std::string_view>()(qarn::toString(sort));
    }
};
