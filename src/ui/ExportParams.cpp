/*
 * Converts the export choices between their enums and the raw numbers, file extensions and picker
 * positions used elsewhere. Conversions from a raw number give nothing for a value outside the
 * known set.
 */
#include "ui/ExportParams.h"

namespace qarn {

const std::vector<ExportFormat>& ExportFormats::allCases() {
    static const std::vector<ExportFormat> all{ExportFormat::wavMix, ExportFormat::aac, ExportFormat::stems,
                                               ExportFormat::midi};
    return all;
}

std::optional<ExportFormat> ExportFormats::fromRawValue(int rawValue) {
    // The bounds follow the enumerator values 0 to 3 and have to change with them, since the cast
    // itself checks nothing.
    if (rawValue < 0 || rawValue > 3) return std::nullopt;
    return static_cast<ExportFormat>(rawValue);
}

std::string ExportFormats::fileExtension(ExportFormat format) {
    switch (format) {
        case ExportFormat::aac: return "m4a";
        case ExportFormat::midi: return "mid";
        // Stems are WAV files too, so both formats share the result below the switch.
        case ExportFormat::wavMix:
        case ExportFormat::stems: break;
    }
    return "wav";
}

bool ExportFormats::usesWavBitDepth(ExportFormat format) {
    return format == ExportFormat::wavMix || format == ExportFormat::stems;
}

ExportScope ExportScopes::resolve(int onPickIndex, bool selectionAvailable) {
    // Index 1 without an available selection falls back to the whole song.
    return onPickIndex == 1 && selectionAvailable ? ExportScope::selection : ExportScope::full;
}

double ExportSampleRates::rawValue(ExportSampleRate rate) { return rate == ExportSampleRate::k48000 ? 48000 : 44100; }

std::optional<ExportSampleRate> ExportSampleRates::fromRawValue(double hertz) {
    // Exact comparison works because both rates are whole numbers that a double holds exactly;
    // 44100.5 gives nothing.
    if (hertz == 44100) return ExportSampleRate::k44100;
    if (hertz == 48000) return ExportSampleRate::k48000;
    return std::nullopt;
}

const std::vector<ExportWavBitDepth>& ExportWavBitDepths::allCases() {
    static const std::vector<ExportWavBitDepth> all{ExportWavBitDepth::pcm16, ExportWavBitDepth::pcm24,
                                                    ExportWavBitDepth::float32};
    return all;
}

std::optional<ExportWavBitDepth> ExportWavBitDepths::fromRawValue(int bits) {
    // The enumerators' values are the bit counts themselves, so a checked number can be cast
    // directly.
    if (bits == 16 || bits == 24 || bits == 32) return static_cast<ExportWavBitDepth>(bits);
    return std::nullopt;
}

}  // namespace qarn
