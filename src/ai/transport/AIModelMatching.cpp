/*
 * Finds the catalog model that best fits a typed name, in three passes of falling strictness: the
 * same id, an id containing the typed characters in order, and finally a vendor whose names begin
 * alike. Each pass runs only if the one before found nothing. Comparisons use lowercased text, and
 * ties go to the earlier catalog entry.
 */
#include <algorithm>
#include <string>

#include "ai/transport/AIVendorCatalog.h"
#include "platform/Unicode.h"

namespace qarn {

namespace {

// The first dash-separated part of an id followed by "-"; the id itself when it has no part.
std::string correctionKey(const std::string& loweredID) {
    size_t start = 0;
    while (start < loweredID.size()) {
        const size_t dash = loweredID.find('-', start);
        const size_t end = dash == std::string::npos ? loweredID.size() : dash;
        if (end > start) return loweredID.substr(start, end - start) + "-";
        // Skips an empty part, so "-x-y" gives "x-".
        start = end + 1;
    }
    return loweredID;
}

}  // namespace

// The score is the candidate's length, so lower is better: a shorter id has fewer characters that
// were not typed. "g4" fits "gpt-4o" with score 6, while "4g" does not fit.
std::optional<int64_t> AIVendorCatalog::subsequenceScore(std::string_view candidate, std::string_view query) {
    const auto have = unicode::characters(candidate);
    const auto want = unicode::characters(query);
    size_t at = 0;
    for (const auto& character : have) {
        if (at == want.size()) break;
        if (character == want[at]) ++at;
    }
    if (at < want.size()) return std::nullopt;
    return static_cast<int64_t>(have.size());
}

int64_t AIVendorCatalog::commonPrefixLength(std::string_view a, std::string_view b) {
    const auto left = unicode::characters(a);
    const auto right = unicode::characters(b);
    int64_t shared = 0;
    while (static_cast<size_t>(shared) < left.size() && static_cast<size_t>(shared) < right.size() &&
           left[shared] == right[shared])
        ++shared;
    return shared;
}

std::optional<AIModelMatch> AIVendorCatalog::matchModel(std::string_view typed) const {
    const std::string trimmed = unicode::trimmed(typed);
    if (trimmed.empty()) return std::nullopt;
    const std::string query = unicode::lowercased(trimmed);

    for (const auto& vendor : vendors)
        for (const auto& model : vendor.models)
            if (unicode::lowercased(model.id) == query)
                return AIModelMatch{vendor, model, AIModelMatch::Quality::exact, false};

    // A single character would fit nearly any id that contains it, so it skips this pass.
    if (unicode::characterCount(query) >= 2) {
        const AIVendor* bestVendor = nullptr;
        const AIVendorModel* bestModel = nullptr;
        int64_t bestScore = 0;
        for (const auto& vendor : vendors) {
            for (const auto& model : vendor.models) {
                const auto score = subsequenceScore(unicode::lowercased(model.id), query);
                if (!score || (bestModel && *score >= bestScore)) continue;
                bestVendor = &vendor;
                bestModel = &model;
                bestScore = *score;
            }
        }
        if (bestModel) return AIModelMatch{*bestVendor, *bestModel, AIModelMatch::Quality::fuzzy, false};
    }

    const AIVendor* bestVendor = nullptr;
    int64_t bestScore = 0;
    for (const auto& vendor : vendors) {
        // The correction returns the vendor's first model, so a vendor without models must be left
        // out.
        if (vendor.custom || vendor.models.empty()) continue;
        int64_t score = std::max(commonPrefixLength(unicode::lowercased(vendor.id), query),
                                 commonPrefixLength(unicode::lowercased(vendor.name), query));
        // The dash in the key lets a three-letter family reach the minimum of 4: "gpt-" scores 4
        // against a typed "gpt-x9", while "gpt" alone would score 3.
        for (const auto& model : vendor.models)
            score = std::max(score, commonPrefixLength(correctionKey(unicode::lowercased(model.id)), query));
        if (score < 4) continue;
        // Here higher is better, the reverse of the pass above.
        if (!bestVendor || score > bestScore) {
            bestVendor = &vendor;
            bestScore = score;
        }
    }
    if (bestVendor)
        return AIModelMatch{*bestVendor, bestVendor->models.front(), AIModelMatch::Quality::corrected, true};
    return std::nullopt;
}

}  // namespace qarn
