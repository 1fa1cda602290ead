#pragma once
// The texts of a finished export's card: duration, sample rate and the one-line summary.
#include <cstdint>
#include <string>

#include "ui/ExportTaskPhase.h"

namespace qarn::ExportDoneStats {

// The localised "export.duration" with the seconds written "%.1f".
std::string durationText(double seconds);
// Kilohertz "%.1f" without a trailing ".0": 44100 gives "44.1", 48000 gives "48".
std::string sampleRateKHz(double hertz);
// The localised "export.sampleRate" with the kilohertz and " kHz".
std::string sampleRateText(double hertz);
// Size, format, duration, rate, loudness and true peak (with a clipping warning above 0 dBTP),
// the items present joined by " · ".
std::string doneStatsLine(const ExportResultCard& card);
// A file size in decimal units (1 KB = 1000 bytes): "512 bytes", "346 KB", "1.2 MB", "3.46 GB".
std::string fileSizeText(std::int64_t bytes);

}  // namespace qarn::ExportDoneStats
