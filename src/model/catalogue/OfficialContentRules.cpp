/*
 * Checks and converts the identifiers of official content, compares dotted versions, and merges an
 * editor's changes into published records. The conversions that read an item or summary identifier
 * share one path: slugAfter strips an exact prefix and accepts the rest only when isSlug does, so
 * a malformed identifier gives nothing. Both merges start from a copy of the published record and
 * then choose field by field among three rules, which differ in how they treat blank and absent
 * texts. No state is kept between calls.
 */
#include "model/catalogue/OfficialContentRules.h"

#include <vector>

#include "model/catalogue/CatalogueText.h"
#include "model/catalogue/TrackPreset.h"
#include "platform/Numeric.h"
#include "platform/Unicode.h"

namespace qarn::OfficialContentRules {

namespace {

bool isSlugCharacter(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'; }

// The result is a view into `text`, so callers copy it into a string before returning it. A text
// shorter than the prefix is no special case: substr clamps the length and the comparison fails.
std::optional<std::string_view> slugAfter(std::string_view text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return std::nullopt;
    std::string_view rest = text.substr(prefix.size());
    if (!isSlug(rest)) return std::nullopt;
    return rest;
}

// A decimal integer with an optional sign, within the signed 64-bit range; 0 otherwise.
int64_t versionPart(std::string_view part) { return parseSignedDecimal(part).value_or(0); }

// Empty parts are skipped, not counted as 0: "1..2" gives {1, 2}, and the empty text gives an
// empty list. A trailing dot leaves `start` equal to the size, which the loop still accepts and
// finds nothing to add.
std::vector<int64_t> versionParts(std::string_view text) {
    std::vector<int64_t> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t dot = text.find('.', start);
        size_t end = dot == std::string_view::npos ? text.size() : dot;
        if (end > start) parts.push_back(versionPart(text.substr(start, end - start)));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts;
}

// The plain rule: the edited value when the edit changed it, else the published one.
template <class T, class Equal> T plainRule(const T& published, const T& edited, const T& initial, Equal equal) {
    // `published` takes no part in the comparison. With published "B" and initial "A", an edit
    // left at "A" gives "B", while an edit to "C" gives "C", even though the published value has
    // moved away from `initial`.
    return equal(edited, initial) ? published : edited;
}

// The trimmed rule: both compared trimmed (blank as absent); a change gives the trimmed edit.
std::optional<std::string> trimmedRule(const std::optional<std::string>& published,
                                       const std::optional<std::string>& edited,
                                       const std::optional<std::string>& initial) {
    auto e = catalogue_text::normalizedOptional(edited);
    auto i = catalogue_text::normalizedOptional(initial);
    // An edit that only adds outer spaces is no change and returns the published text as it
    // stands. Clearing counts as a change: initial "Piano" and edited " " give an absent value,
    // which drops the published one.
    if (catalogue_text::equal(e, i)) return published;
    return e;
}

// Absent read as the empty text for the comparison; the edit taken unchanged.
std::optional<std::string> absentAsEmptyRule(const std::optional<std::string>& published,
                                             const std::optional<std::string>& edited,
                                             const std::optional<std::string>& initial) {
    // Going from absent to "" or back keeps the published value. Going from "x" to "" is a change
    // and returns the empty text, not an absent value.
    if (catalogue_text::equal(edited.value_or(""), initial.value_or(""))) return published;
    return edited;
}

auto textEqual = [](const auto& a, const auto& b) { return catalogue_text::equal(a, b); };

}  // namespace

bool isSlug(std::string_view text) {
    // The limit counts bytes, which are the same as characters here because the loop lets only
    // ASCII through.
    if (text.empty() || text.size() > 64) return false;
    for (char c : text)
        if (!isSlugCharacter(c)) return false;
    return true;
}

bool isValidItemID(std::string_view text) { return slugAfter(text, idPrefix).has_value(); }

std::optional<std::string> summaryID(std::string_view itemID) {
    auto slug = slugAfter(itemID, idPrefix);
    if (!slug) return std::nullopt;
    return std::string(cloudPrefix) + std::string(*slug);
}

std::optional<std::string> itemID(std::string_view summaryID) {
    auto slug = slugAfter(summaryID, cloudPrefix);
    if (!slug) return std::nullopt;
    return std::string(idPrefix) + std::string(*slug);
}

std::optional<std::string> templateEntryID(std::string_view itemID) {
    auto slug = slugAfter(itemID, idPrefix);
    if (!slug) return std::nullopt;
    constexpr std::string_view templatePrefix = "template-";
    // Both "official:template-lofi" and "official:lofi" give "lofi", so the way back through
    // templateItemID need not restore the original identifier. A slug of exactly "template-" gives
    // the empty text, not nothing.
    if (slug->substr(0, templatePrefix.size()) == templatePrefix)
        return std::string(slug->substr(templatePrefix.size()));
    return std::string(*slug);
}

std::string templateItemID(std::string_view entryID) {
    std::string id;
    // The 9 is the length of "template-", so the three appends fit the reserved space; keep it in
    // step with that literal.
    id.reserve(idPrefix.size() + 9 + entryID.size());
    id.append(idPrefix).append("template-").append(entryID);
    return id;
}

std::string safeFileName(std::string_view identifier) {
    std::string out;
    for (std::string_view character : unicode::characters(identifier)) {
        // A character of more than one byte becomes '\0', which fails the test below, so it yields
        // one "-" and not one per byte. Different identifiers can share a name: "a:b" and "a-b"
        // both give "a-b".
        char c = character.size() == 1 ? character[0] : '\0';
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        out += keep ? c : '-';
    }
    return out.empty() ? "item" : out;
}

bool isPlainDirectoryName(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return false;
    if (text.find_first_of("/\\:") != std::string_view::npos) return false;
    return text.front() != '.';
}

bool isVersion(std::string_view version, std::string_view atLeast) {
    std::vector<int64_t> a = versionParts(version);
    std::vector<int64_t> b = versionParts(atLeast);
    size_t n = std::max(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        // The shorter list is padded with zeros, so "1.2" and "1.2.0" are equal and pass in either
        // order. The first differing part decides: "1.10" passes against "1.9" because 10 > 9.
        int64_t x = i < a.size() ? a[i] : 0;
        int64_t y = i < b.size() ? b[i] : 0;
        if (x != y) return x > y;
    }
    return true;
}

bool isLowercaseSHA256(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

TrackPresetSummary mergedSummaryForOverwrite(const TrackPresetSummary& original, const TrackPreset& draft,
                                             const TrackPreset& initial) {
    TrackPresetSummary out = original;
    out.name = plainRule(original.name, draft.name, initial.name, textEqual);
    out.nameEn = trimmedRule(original.nameEn, draft.nameEn, initial.nameEn);
    out.categoryID = plainRule(original.categoryID, draft.categoryID, initial.categoryID, textEqual);
    out.tags = plainRule(original.tags, draft.tags, initial.tags, textEqual);
    out.mappedSoundIDs = plainRule(original.mappedSoundIDs, draft.mappedSoundIDs, initial.mappedSoundIDs, textEqual);
    // Follows the draft's layers without any comparison, so it can change while the fields around
    // it keep their published values.
    out.layerCount = static_cast<int64_t>(draft.layers.size());
    out.supersedes = absentAsEmptyRule(original.supersedes, draft.supersedes, initial.supersedes);
    out.signedBy = trimmedRule(original.signedBy, draft.signedBy, initial.signedBy);
    return out;
}

PresetSet mergedSetForOverwrite(const PresetSet& original, const PresetSet& draft, const PresetSet& initial) {
    PresetSet out = original;
    out.name = plainRule(original.name, draft.name, initial.name, textEqual);
    out.nameEn = trimmedRule(original.nameEn, draft.nameEn, initial.nameEn);
    out.description = plainRule(original.description, draft.description, initial.description, textEqual);
    out.author = plainRule(original.author, draft.author, initial.author, textEqual);
    out.version = plainRule(original.version, draft.version, initial.version, textEqual);
    // The member list is taken whole from the draft and is not compared with `initial`.
    out.presetIDs = draft.presetIDs;
    out.supersedes = plainRule(original.supersedes, draft.supersedes, initial.supersedes, textEqual);
    return out;
}

}  // namespace qarn::OfficialContentRules
