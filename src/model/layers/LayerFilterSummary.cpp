/*
 * Turns a layer's filter into a short label that names only what differs from neutral. The filter
 * is normalised first, so the parts are built from clamped and ordered values, in the order key,
 * velocity, transpose.
 */
#include "model/layers/LayerFilterSummary.h"

#include <algorithm>
#include <vector>

namespace qarn {

namespace {
constexpr const char* enDash = "\xE2\x80\x93";     // U+2013
constexpr const char* minusSign = "\xE2\x88\x92";  // U+2212
}  // namespace

std::string LayerFilterSummary::keyName(std::int64_t key) {
    static const char* const names[] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
    const std::int64_t k = std::clamp<std::int64_t>(key, 0, 127);
    // Key 61 gives 61 % 12 = 1 and 61 / 12 - 2 = 3, hence "C#3". The clamp above keeps the index
    // from going negative.
    return std::string(names[k % 12]) + std::to_string(k / 12 - 2);
}

std::string LayerFilterSummary::transposeText(std::int64_t semitones) {
    if (semitones == 0) return "0";
    if (semitones > 0) return "+" + std::to_string(semitones);
    // Negating as unsigned also works for the smallest 64-bit value, whose magnitude has no signed
    // form.
    const std::uint64_t magnitude = 0 - static_cast<std::uint64_t>(semitones);
    return minusSign + std::to_string(magnitude);
}

std::optional<std::string> LayerFilterSummary::text(const std::optional<LayerFilter>& filter,
                                                    const std::optional<std::string>& scriptBadge) {
    // A badge that is present wins even when its text is empty; the filter is then not looked at.
    if (scriptBadge) return scriptBadge;
    const std::optional<LayerFilter> f = LayerFilter::normalized(filter);
    if (!f) return std::nullopt;
    std::vector<std::string> parts;
    // A window of one key is named once: 60 to 60 gives "C3", 36 to 59 gives "C1–B2".
    if (f->keyLow != 0 || f->keyHigh != 127)
        parts.push_back(f->keyLow == f->keyHigh ? keyName(f->keyLow)
                                                : keyName(f->keyLow) + enDash + keyName(f->keyHigh));
    if (f->velLow != 1 || f->velHigh != 127)
        parts.push_back(f->velLow == f->velHigh
                            ? "v" + std::to_string(f->velLow)
                            : "v" + std::to_string(f->velLow) + enDash + std::to_string(f->velHigh));
    if (f->transpose != 0) parts.push_back(transposeText(f->transpose));
    if (parts.empty()) return std::nullopt;
    std::string out = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) out += std::string(separator) + parts[i];
    return out;
}

}  // namespace qarn
