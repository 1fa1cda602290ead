/*
 * Reads the key range of each region out of SFZ text and derives per-key region ids, which decide
 * whether a glide may hold its voice. `regionKeyRanges` cuts the text into lines and
 * blank-separated tokens and feeds them to one `RegionScan`, which collects the ranges.
 * `GlideRegionTable::composite` then looks up each key in each member's ranges through
 * `regionIndex`, and `shouldHold` compares two region ids.
 */
#include "audio/mix/GlideRegionMap.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <string>

#include "audio/mix/GlideRegionTable.h"

namespace qarn::GlideRegionMap {

namespace {

int64_t clampKey(int64_t key) { return std::clamp<int64_t>(key, 0, 127); }

std::string lowered(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trimmedSpace(std::string_view text) {
    auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
    while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
    return text;
}

// A whole decimal number with an optional sign. Overlong digit runs saturate instead of failing:
// the caller clamps to a key anyway, so 99999999999999999999 still means "the highest key".
std::optional<int64_t> wholeNumber(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    // Below this bound value * 10 + 9 still fits in 64 bits. Once it is reached, further digits
    // are still checked but no longer added, and negating the result cannot overflow either.
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 10 - 9;
    int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        if (value < limit) value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

// The region being read. A range is stored only by `close`, which therefore runs at each header
// and once more at the end of the text; a region without key opcodes gives 0...127.
struct RegionScan {
    bool open = false;
    std::optional<int64_t> lo, hi;
    std::vector<KeyRange> ranges;

    void close() {
        if (open) ranges.emplace_back(lo.value_or(defaultLoKey), hi.value_or(defaultHiKey));
        open = false;
        lo.reset();
        hi.reset();
    }

    void token(std::string_view token) {
        if (token.size() >= 2 && token.front() == '<' && token.back() == '>') {
            // Any header ends the region before it, so opcodes under a <group> are skipped until
            // the next <region>.
            close();
            open = lowered(trimmedSpace(token.substr(1, token.size() - 2))) == "region";
            return;
        }
        if (!open) return;
        const std::size_t equals = token.find('=');
        if (equals == std::string_view::npos) return;
        const auto value = wholeNumber(token.substr(equals + 1));
        if (!value) return;
        const std::string opcode = lowered(token.substr(0, equals));
        // Later opcodes overwrite earlier ones: key=60 then hikey=64 gives 60...64, while hikey=64
        // then key=60 gives 60...60.
        if (opcode == "lokey") {
            lo = value;
        } else if (opcode == "hikey") {
            hi = value;
        } else if (opcode == "key") {
            lo = value;
            hi = value;
        }
        // pitch_keycenter and keycenter name the root, not the range; the rest are not key opcodes.
    }
};

}  // namespace

KeyRange::KeyRange(int64_t lo, int64_t hi) : lo(clampKey(lo)), hi(clampKey(hi)) {}

std::vector<KeyRange> regionKeyRanges(std::string_view sfzText) {
    RegionScan scan;
    std::size_t at = 0;
    // After a final line break `at` equals the size; that pass sees an empty line and leaves
    // through the break below.
    while (at <= sfzText.size()) {
        // "\r\n" and a lone "\r" both end a line.
        std::size_t end = sfzText.find_first_of("\r\n", at);
        if (end == std::string_view::npos) end = sfzText.size();
        std::string_view line = sfzText.substr(at, end - at);
        if (const std::size_t comment = line.find("//"); comment != std::string_view::npos)
            line = line.substr(0, comment);
        std::size_t t = 0;
        while (t < line.size()) {
            while (t < line.size() && (line[t] == ' ' || line[t] == '\t')) ++t;
            std::size_t stop = t;
            while (stop < line.size() && line[stop] != ' ' && line[stop] != '\t') ++stop;
            if (stop > t) scan.token(line.substr(t, stop - t));
            t = stop;
        }
        if (end == sfzText.size()) break;
        at = end + (sfzText[end] == '\r' && end + 1 < sfzText.size() && sfzText[end + 1] == '\n' ? 2 : 1);
    }
    // No header follows the last region, so it has to be closed here or its range would be lost.
    scan.close();
    return std::move(scan.ranges);
}

std::optional<std::size_t> regionIndex(int64_t note, const std::vector<KeyRange>& ranges) {
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].contains(note)) return i;
    return std::nullopt;
}

std::vector<std::size_t> regionIndices(int64_t note, const std::vector<KeyRange>& ranges) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < ranges.size(); ++i)
        if (ranges[i].contains(note)) out.push_back(i);
    return out;
}

}  // namespace qarn::GlideRegionMap

namespace qarn {

GlideRegionTable GlideRegionTable::composite(const std::vector<std::vector<GlideRegionMap::KeyRange>>& memberRanges) {
    if (memberRanges.empty()) return empty();
    for (const auto& member : memberRanges)
        if (member.empty()) return empty();
    // A signature lists, member by member, the region that plays a key; its position in this list
    // is the id. With one member split at key 60 and another at 72, keys 0...59 get id 0, 60...71
    // id 1 and 72...127 id 2.
    std::vector<std::vector<std::optional<std::size_t>>> signatures;
    std::vector<std::optional<int64_t>> ids(keyCount);
    for (std::size_t key = 0; key < keyCount; ++key) {
        std::vector<std::optional<std::size_t>> signature;
        signature.reserve(memberRanges.size());
        bool any = false;
        for (const auto& member : memberRanges) {
            signature.push_back(GlideRegionMap::regionIndex(static_cast<int64_t>(key), member));
            any = any || signature.back().has_value();
        }
        // A key that no member plays keeps an empty id.
        if (!any) continue;
        const auto found = std::find(signatures.begin(), signatures.end(), signature);
        // For a new signature `found` is the end, so the difference is the index it is about to
        // take. It is read before push_back, which may invalidate the iterator.
        ids[key] = static_cast<int64_t>(found - signatures.begin());
        if (found == signatures.end()) signatures.push_back(std::move(signature));
    }
    return GlideRegionTable(std::move(ids));
}

bool GlideVoicePolicy::shouldHold(GlideSamplePolicy policy, std::optional<int64_t> fromRegion,
                                  std::optional<int64_t> toRegion) {
    switch (policy) {
        case GlideSamplePolicy::hold: return true;
        case GlideSamplePolicy::retrigger: return false;
        // Two keys without a region do not count as sharing one; the next note is struck.
        case GlideSamplePolicy::automatic: return fromRegion && toRegion && *fromRegion == *toRegion;
    }
    return false;
}

}  // namespace qarn
