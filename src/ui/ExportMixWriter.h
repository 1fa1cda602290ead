#pragma once
// The one call that writes a rendered mix for the export window's choices and fills the result
// card, for both mix formats.
#include <filesystem>
#include <optional>
#include <vector>

#include "audio/mix/ExportRegion.h"
#include "audio/mix/MixdownResult.h"
#include "model/document/TempoSlot.h"
#include "model/document/TimeSignatureSlot.h"
#include "platform/Error.h"
#include "ui/ExportParams.h"
#include "ui/ExportTaskPhase.h"

namespace qarn {

// A format that is not a single mix file (stems, MIDI) was handed to the mix writer.
class ExportMixFormatError : public Error {
public:
    explicit ExportMixFormatError(ExportFormat format);
    ExportFormat format() const { return format_; }
    std::string describe() const override;

private:
    ExportFormat format_;
};

namespace ExportMixWriter {

// Cuts `mix` to `region` when one is given (MixdownResult::sliced, over the song's maps), then
// writes it to `url` with the format's extension: `wavMix` as WAV at the chosen bit depth, `aac`
// as AAC in M4A; either replaces an existing file atomically. The card carries the file written,
// its size, the mix's duration, rate, loudness and true peak, and the bit depth for WAV only.
// Throws ExportMixFormatError for `stems` and `midi`, MixdownRendererError when the region holds
// no audio, and the writers' errors when the file cannot be written.
ExportResultCard write(const MixdownResult& mix, const ExportParams& params, const std::filesystem::path& url,
                       const std::optional<ExportRegion>& region, const std::vector<TempoSlot>& tempoSlots,
                       const std::vector<TimeSignatureSlot>& timeSignatures);

}  // namespace ExportMixWriter

}  // namespace qarn
