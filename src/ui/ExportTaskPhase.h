#pragma once
// What the export window shows: nothing yet, progress, the facts of a finished export, or a failure.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "ui/ExportParams.h"

namespace qarn {

// The facts of a finished export; each figure is absent when the export did not measure it.
struct ExportResultCard {
    std::filesystem::path url;  // the file written, or the folder of the stems
    bool isDirectory = false;
    ExportFormat format = ExportFormat::wavMix;
    std::optional<std::int64_t> byteCount;
    std::optional<int> stemCount;
    std::optional<double> durationSec;
    std::optional<double> sampleRate;
    std::optional<int> wavBitDepth;
    std::optional<double> lufs;
    std::optional<double> truePeakDb;

    bool operator==(const ExportResultCard&) const = default;
};

struct ExportTaskPhase {
    struct Idle {
        bool operator==(const Idle&) const = default;
    };
    struct Exporting {
        double progress = 0;  // fraction done, 0 to 1
        bool operator==(const Exporting&) const = default;
    };
    struct Done {
        ExportResultCard card;
        bool operator==(const Done&) const = default;
    };
    struct Failed {
        std::string message;
        bool operator==(const Failed&) const = default;
    };

    std::variant<Idle, Exporting, Done, Failed> value;

    static ExportTaskPhase idle() { return {Idle{}}; }
    static ExportTaskPhase exporting(double progress) { return {Exporting{progress}}; }
    static ExportTaskPhase done(ExportResultCard card) { return {Done{std::move(card)}}; }
    static ExportTaskPhase failed(std::string message) { return {Failed{std::move(message)}}; }

    bool operator==(const ExportTaskPhase&) const = default;
};

}  // namespace qarn
