/*
 * Writes a rendered mix, or a slice of it, to disk as WAV or AAC and reports the outcome as a
 * result card. The format is checked first, then the region is cut, the extension settled and the
 * file written. The card is filled last, from the audio actually written and the file on disk.
 * Failures leave as exceptions, so a returned card means the writer finished.
 */
#include "ui/ExportMixWriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "audio/mix/MixdownRenderer.h"
#include "foundation/AudioFileFace.h"
#include "platform/Files.h"
#include "platform/UUID.h"
#include "ui/ExportFileName.h"

namespace qarn {

ExportMixFormatError::ExportMixFormatError(ExportFormat format)
    : Error("Only a WAV or AAC mix is written from a rendered mix"), format_(format) {}

std::string ExportMixFormatError::describe() const {
    return "notAMixFormat(" + std::to_string(ExportFormats::rawValue(format_)) + ")";
}

namespace {

namespace fs = std::filesystem;

// The WAV writers write in place; a temporary file beside the target, renamed over it once
// complete, keeps a failed export from leaving half a file where an old one was.
void writeWAVAtomically(const MixdownResult& mix, const fs::path& target, int bitDepth) {
    // Twelve characters of a random UUID, dashes skipped, keep temporary names of separate exports
    // apart.
    std::string suffix;
    for (char c : UUID::random().string())
        if (c != '-' && suffix.size() < 12) suffix += c;
    // A bare file name has an empty parent path, so "." stands in. The temporary file has to share
    // the target's folder because rename cannot move a file between file systems.
    const fs::path folder = target.parent_path().empty() ? fs::path(".") : target.parent_path();
    const fs::path temporary = folder / (temporaryFileStem(target.filename().string()) + suffix);
    try {
        MixdownRenderer::write(mix, temporary, bitDepth);
        // The data is synced before the rename; otherwise a crash could leave the target's name on
        // a file whose contents never reached the disk.
        if (const int code = syncFile(temporary)) throw FileError(temporary, "fsync", code);
        std::error_code ec;
        const fs::file_status previous = fs::status(target, ec);
        // The rename brings in a new file with its own mode, so the old file's permissions are
        // copied first. A failure here is ignored and does not stop the export.
        if (!ec && fs::is_regular_file(previous)) fs::permissions(temporary, previous.permissions(), ec);
        if (::rename(temporary.c_str(), target.c_str()) != 0) throw FileError(target, "rename", errno);
        syncFolder(folder);
    } catch (...) {
        std::error_code ignored;
        fs::remove(temporary, ignored);
        throw;
    }
}

}  // namespace

ExportResultCard ExportMixWriter::write(const MixdownResult& mix, const ExportParams& params, const fs::path& url,
                                        const std::optional<ExportRegion>& region,
                                        const std::vector<TempoSlot>& tempoSlots,
                                        const std::vector<TimeSignatureSlot>& timeSignatures) {
    if (params.format != ExportFormat::wavMix && params.format != ExportFormat::aac)
        throw ExportMixFormatError(params.format);
    // `part` owns the slice and has to outlive `written`, which refers to it or to the caller's
    // mix without copying either.
    std::optional<MixdownResult> part;
    if (region) part = mix.sliced(*region, tempoSlots, timeSignatures);
    const MixdownResult& written = part ? *part : mix;

    const fs::path target = withExportExtension(url, ExportFormats::fileExtension(params.format));
    ExportResultCard card;
    card.url = target;
    card.format = params.format;
    if (params.format == ExportFormat::wavMix) {
        const int bitDepth = ExportWavBitDepths::rawValue(params.wavBitDepth);
        writeWAVAtomically(written, target, bitDepth);
        card.wavBitDepth = bitDepth;
    } else {
        AudioFileFace::writeAAC(written.buffer, target);
    }
    // A size that cannot be read just leaves the figure absent; the export still counts as done.
    std::error_code ec;
    const auto size = fs::file_size(target, ec);
    if (!ec) card.byteCount = static_cast<std::int64_t>(size);
    card.durationSec = written.durationSec;
    card.sampleRate = written.buffer.sampleRate();
    card.lufs = written.lufs;
    card.truePeakDb = written.truePeakDb;
    return card;
}

}  // namespace qarn
