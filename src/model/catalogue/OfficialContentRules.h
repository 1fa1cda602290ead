#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "model/catalogue/PresetSet.h"
#include "model/catalogue/TrackPresetSummary.h"

namespace qarn {

struct TrackPreset;

// Identifiers, names, version and digest texts, size limits and the overwrite merges of official
// content. Pure; texts compared exactly and case-sensitively.
namespace OfficialContentRules {

inline constexpr std::string_view idPrefix = "official:";
inline constexpr std::string_view cloudPrefix = "cloud:";
inline constexpr int64_t maxPresetPayloadBytes = 2097152;
inline constexpr int64_t maxTemplateBytes = 67108864;

// 1...64 characters, each "a"-"z", "0"-"9", "-" or "_".
bool isSlug(std::string_view text);
// "official:" followed by a slug.
bool isValidItemID(std::string_view text);
// "official:<slug>" to "cloud:<slug>".
std::optional<std::string> summaryID(std::string_view itemID);
// "cloud:<slug>" to "official:<slug>".
std::optional<std::string> itemID(std::string_view summaryID);
// The slug of "official:<slug>" without a leading "template-".
std::optional<std::string> templateEntryID(std::string_view itemID);
// "official:template-" followed by the entry identifier (not checked).
std::string templateItemID(std::string_view entryID);
// Letters, digits, "-" and "_" kept, every other character one "-"; "item" for the empty text.
std::string safeFileName(std::string_view identifier);
// Not empty, ".", ".."; no "/", "\" or ":"; not beginning with ".".
bool isPlainDirectoryName(std::string_view text);
// Dotted versions compared part by part as integers (a part that is no integer counts as 0).
bool isVersion(std::string_view version, std::string_view atLeast);
// 64 digits "0"-"9" or letters "a"-"f".
bool isLowercaseSHA256(std::string_view text);

// What an editor publishes when overwriting an official preset: a field takes the edited value
// only when the edit changed it (`draft` against `initial`), else the published value stays.
TrackPresetSummary mergedSummaryForOverwrite(const TrackPresetSummary& original, const TrackPreset& draft,
                                             const TrackPreset& initial);
PresetSet mergedSetForOverwrite(const PresetSet& original, const PresetSet& draft, const PresetSet& initial);

}  // namespace OfficialContentRules
}  // namespace qarn
