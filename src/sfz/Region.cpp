/*
 * Turns a sample name into its built-in generator and formats a load report as one diagnostic
 * line, using exact, case-sensitive names throughout.
 */
#include "sfz/Region.h"

namespace qarn::sfz {

Generator generatorNamed(std::string_view name) {
    if (name == "*sine") return Generator::sine;
    if (name == "*saw") return Generator::saw;
    if (name == "*triangle" || name == "*tri") return Generator::triangle;
    if (name == "*square") return Generator::square;
    if (name == "*noise") return Generator::noise;
    if (name == "*silence") return Generator::silence;
    // An unknown name lands here even with a leading star, and the synth then looks for it as a
    // file.
    return Generator::none;
}

namespace {

void regionAppendCount(std::string& out, const char* label, std::size_t count,
                       const std::vector<std::string>& names = {}) {
    // Zero counts leave no trace, so a load without trouble reads just "regions=12".
    if (count == 0) return;
    out += ' ';
    out += label;
    out += '=';
    out += std::to_string(count);
    if (names.empty()) return;
    out += " (";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += names[i];
    }
    // The names may be fewer than the count: 3 with two names gives "(fil_type, cutoff, ...)".
    if (count > names.size()) out += ", ...";
    out += ')';
}

}  // namespace

std::string LoadReport::describe() const {
    std::string out = "regions=" + std::to_string(regions);
    regionAppendCount(out, "missingSamples", missingSamples, missingSampleNames);
    regionAppendCount(out, "unknownOpcodes", unknownOpcodes, unknownOpcodeNames);
    regionAppendCount(out, "unknownHeaders", unknownHeaders);
    regionAppendCount(out, "skippedDirectives", skippedDirectives);
    regionAppendCount(out, "skippedRegions", skippedRegions);
    return out;
}

}  // namespace qarn::sfz
