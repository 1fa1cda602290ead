#pragma once
// The export window's choices: what is written, over which span, at which rate and depth.
#include <optional>
#include <string>
#include <vector>

namespace qarn {

enum class ExportFormat { wavMix = 0, aac = 1, stems = 2, midi = 3 };

namespace ExportFormats {
// Every format, in the window's order.
const std::vector<ExportFormat>& allCases();
std::optional<ExportFormat> fromRawValue(int rawValue);
inline int rawValue(ExportFormat format) { return static_cast<int>(format); }
// Without the dot: "wav", "m4a", "wav", "mid".
std::string fileExtension(ExportFormat format);
// Whether the bit-depth choice applies to the format.
bool usesWavBitDepth(ExportFormat format);
}  // namespace ExportFormats

enum class ExportScope { full, selection };

namespace ExportScopes {
// `selection` only for the picker's index 1 while a selection is available.
ExportScope resolve(int onPickIndex, bool selectionAvailable);
}  // namespace ExportScopes

enum class ExportSampleRate { k44100, k48000 };

namespace ExportSampleRates {
double rawValue(ExportSampleRate rate);
std::optional<ExportSampleRate> fromRawValue(double hertz);
}  // namespace ExportSampleRates

enum class ExportWavBitDepth { pcm16 = 16, pcm24 = 24, float32 = 32 };

namespace ExportWavBitDepths {
const std::vector<ExportWavBitDepth>& allCases();
std::optional<ExportWavBitDepth> fromRawValue(int bits);
inline int rawValue(ExportWavBitDepth depth) { return static_cast<int>(depth); }
}  // namespace ExportWavBitDepths

struct ExportParams {
    ExportFormat format = ExportFormat::wavMix;
    ExportScope scope = ExportScope::full;
    ExportSampleRate sampleRate = ExportSampleRate::k44100;
    ExportWavBitDepth wavBitDepth = ExportWavBitDepth::float32;
    bool includeMasterMix = true;

    bool operator==(const ExportParams&) const = default;
};

// Layout of the export window, in points.
struct ExportWindowMetrics {
    static constexpr double windowWidth = 380;
    static constexpr double windowHeight = 340;
    static constexpr double padding = 22;
    static constexpr double rowSpacing = 14;
    static constexpr double rowLabelSpacing = 4;
    static constexpr double controlHeight = 22;
};

}  // namespace qarn
