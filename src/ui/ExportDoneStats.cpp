/*
 * Turns the figures of a finished export into the short texts shown on its card. Numbers are
 * formatted first, then trimmed of needless zeros where that reads better, and put into a
 * localised template as its value "v". The summary line reuses the single-figure functions, so a
 * duration or rate reads the same there as on its own. Figures the card lacks are left out.
 */
#include "ui/ExportDoneStats.h"

#include <cmath>
#include <cstdio>
#include <vector>

#include "foundation/L10n.h"

namespace qarn::ExportDoneStats {

namespace {

// snprintf formats in the C locale unless the program changed LC_NUMERIC, which it never does.
std::string fixed(double value, int decimals) {
    char text[64];
    std::snprintf(text, sizeof text, "%.*f", decimals, value);
    return text;
}

std::string oneDecimal(double value) { return fixed(value, 1); }

// The early return matters for text without a decimal point: "350" would otherwise lose its zero
// and become "35". With a point, "2.50" becomes "2.5" and "2.0" becomes "2".
std::string withoutTrailingZeros(std::string text) {
    if (text.find('.') == std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

std::string localized(const std::string& key, const std::string& value) {
    return L10n::shared().t(key, L10n::Values{{"v", value}});
}

}  // namespace

std::string durationText(double seconds) { return localized("export.duration", oneDecimal(seconds)); }

std::string sampleRateKHz(double hertz) {
    std::string text = oneDecimal(hertz / 1000);
    // Only a whole ".0" goes, so 48000 turns from "48.0" into "48" while 44100 stays "44.1".
    if (text.size() >= 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text;
}

std::string sampleRateText(double hertz) { return localized("export.sampleRate", sampleRateKHz(hertz) + " kHz"); }

// Picks the first unit in which the rounded figure stays below 1000. For 1,234,567 bytes, KB would
// give 1235 and is passed over; MB gives 1.2, so the text is "1.2 MB".
std::string fileSizeText(std::int64_t bytes) {
    if (bytes == 1) return "1 byte";
    if (bytes < 1000) return std::to_string(bytes) + " bytes";
    struct Unit {
        const char* name;
        double size;
        int decimals;
    };
    static const Unit units[] = {{"KB", 1e3, 0}, {"MB", 1e6, 1}, {"GB", 1e9, 2}, {"TB", 1e12, 2}, {"PB", 1e15, 2}};
    const double value = static_cast<double>(bytes);
    for (std::size_t i = 0; i < std::size(units); ++i) {
        const Unit& unit = units[i];
        const double scaled = value / unit.size;
        // Rounds to the decimals that will be printed, so the unit is chosen by the figure the
        // reader sees rather than by the exact quotient.
        const double factor = std::pow(10.0, unit.decimals);
        // 999,999 bytes round to 1,000 KB, which is written as the next unit.
        if (std::round(scaled * factor) / factor >= 1000 && i + 1 < std::size(units)) continue;
        return withoutTrailingZeros(fixed(scaled, unit.decimals)) + " " + unit.name;
    }
    return std::to_string(bytes) + " bytes";
}

std::string doneStatsLine(const ExportResultCard& card) {
    std::vector<std::string> items;
    // A size of zero is treated like an absent one and adds no item.
    if (card.byteCount && *card.byteCount >= 1) items.push_back(fileSizeText(*card.byteCount));
    switch (card.format) {
        case ExportFormat::wavMix:
        case ExportFormat::aac: {
            std::string item = card.format == ExportFormat::wavMix ? "WAV" : "AAC";
            // The depth is joined to the format name as one item. An AAC card from ExportMixWriter
            // has no depth, so it shows just "AAC".
            if (card.wavBitDepth) {
                item += " · ";
                item += *card.wavBitDepth == 32
                            ? L10n::shared().t("export.depth32")
                            : std::to_string(*card.wavBitDepth) + L10n::shared().t("export.bitUnit");
            }
            items.push_back(std::move(item));
            break;
        }
        case ExportFormat::stems:
            if (card.stemCount) items.push_back(localized("export.stems.fileCount", std::to_string(*card.stemCount)));
            break;
        case ExportFormat::midi: items.push_back("MIDI"); break;
    }
    if (card.durationSec) items.push_back(durationText(*card.durationSec));
    if (card.sampleRate) items.push_back(sampleRateText(*card.sampleRate));
    if (card.lufs) items.push_back("LUFS " + oneDecimal(*card.lufs));
    if (card.truePeakDb) {
        items.push_back(localized("export.truePeak", oneDecimal(*card.truePeakDb)));
        // The test uses the unrounded peak, so 0.04 is shown as "0.0" and still brings the
        // warning.
        if (*card.truePeakDb > 0) items.push_back("⚠️ " + L10n::shared().t("export.clipping"));
    }
    std::string line;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) line += " · ";
        line += items[i];
    }
    return line;
}

}  // namespace qarn::ExportDoneStats
