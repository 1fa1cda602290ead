/*
 * Maps a count to its plural category by integer arithmetic on the magnitude. `category` tries the
 * two code tables first and then the codes with a branch of their own. `isKnown` shares the tables
 * but names the other codes again, so a new branch has to be entered there as well.
 */
#include "foundation/PluralRules.h"

#include <algorithm>
#include <array>

namespace qarn::PluralRules {

namespace {

constexpr std::array<std::string_view, 7> noPlural = {"zh", "ja", "ko", "th", "vi", "id", "ms"};
constexpr std::array<std::string_view, 11> oneOther = {"en", "de", "fr", "es", "pt", "it",
                                                       "nl", "sv", "tr", "he", "hi"};

template <std::size_t N> bool among(const std::array<std::string_view, N>& codes, std::string_view rule) {
    return std::find(codes.begin(), codes.end(), rule) != codes.end();
}

bool isFewSlavic(std::uint64_t n) {
    // The last digit selects 2 to 4 and the last two digits take out 12 to 14: 22 and 104 qualify,
    // 12 and 113 do not.
    const std::uint64_t d = n % 10, h = n % 100;
    return d >= 2 && d <= 4 && !(h >= 12 && h <= 14);
}

}  // namespace

std::string category(std::string_view rule, std::int64_t count) {
    // Magnitude without overflow at the most negative count.
    const std::uint64_t n = count < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(count)
                                      : static_cast<std::uint64_t>(count);
    if (among(noPlural, rule)) return "other";
    if (among(oneOther, rule)) return n == 1 ? "one" : "other";
    if (rule == "ru" || rule == "uk") {
        // 21 and 101 are "one", while 11 and 111 fall through to "other".
        if (n % 10 == 1 && n % 100 != 11) return "one";
        return isFewSlavic(n) ? "few" : "other";
    }
    if (rule == "pl") {
        // Only 1 itself counts here, so 21 is "other", unlike in the branch above.
        if (n == 1) return "one";
        return isFewSlavic(n) ? "few" : "other";
    }
    if (rule == "ar") {
        if (n == 0) return "zero";
        if (n == 1) return "one";
        if (n == 2) return "two";
        // From 3 on the last two digits decide: 103 is "few", 111 is "many", and 100 to 102 are
        // "other".
        const std::uint64_t h = n % 100;
        if (h >= 3 && h <= 10) return "few";
        if (h >= 11) return "many";
        return "other";
    }
    return "other";
}

bool isKnown(std::string_view rule) {
    return among(noPlural, rule) || among(oneOther, rule) || rule == "ru" || rule == "uk" || rule == "pl" ||
           rule == "ar";
}

}  // namespace qarn::PluralRules
