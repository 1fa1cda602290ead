/*
 * Moves a finished vocal WAV into lasting storage, finds the bar of a track's first note and
 * builds a clip from an audio file. The three functions share no state; the caller carries the
 * values from one to the next.
 */
#include "audio/sources/VocalSynthClipFactory.h"

#include <algorithm>

#include "audio/sources/VocalSynthPaths.h"
#include "audio/sources/WaveformExtractor.h"
#include "foundation/AudioFileFace.h"
#include "model/document/AppConstants.h"
#include "platform/UUID.h"
#include "storage/AssetRepository.h"

namespace qarn {

std::optional<ClipAssetRef> VocalSynthClipFactory::persist(const std::filesystem::path& wavURL,
                                                           const std::optional<std::filesystem::path>& projectRoot) {
    namespace fs = std::filesystem;
    if (projectRoot) {
        std::string assetID;
        try {
            assetID = AssetRepository::collect(wavURL, AssetRepository::Kind::vocalRender, std::nullopt, *projectRoot);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        // The source may go only now that the asset is collected. If removing it fails, a spare
        // file stays behind and the reference still holds.
        std::error_code ignored;
        fs::remove(wavURL, ignored);
        return ClipAssetRef::project(assetID);
    }
    const fs::path destination = VocalSynthPaths::baseDirectory() / ("vocal_" + UUID::random().string() + ".wav");
    std::error_code error;
    fs::rename(wavURL, destination, error);
    if (error) {
        // Across file systems a move is a copy and a removal.
        if (error != std::errc::cross_device_link) return std::nullopt;
        error.clear();
        fs::copy_file(wavURL, destination, error);
        if (error) {
            // A broken copy may have left part of the file, so the destination is cleared while
            // the source stays untouched.
            std::error_code ignored;
            fs::remove(destination, ignored);
            return std::nullopt;
        }
        // The copy is complete by now, so a failed removal does not fail the call.
        fs::remove(wavURL, error);
    }
    return ClipAssetRef::external(fs::absolute(destination).string());
}

double VocalSynthClipFactory::firstNoteStartBar(const Track& track,
                                                const std::vector<TimeSignatureSlot>& timeSignatures, double tpq) {
    std::optional<double> earliest;
    for (const Block& block : track.blocks) {
        for (const MIDINote& note : block.notes) {
            // Note ticks count from their block's start: a note at 480 in a block at 1920 sounds
            // at 2400. Blocks and notes may come in any order, since all are compared.
            const double tick = block.startTick + static_cast<double>(note.startTick);
            earliest = earliest ? std::min(*earliest, tick) : tick;
        }
    }
    if (!earliest) return 0;
    return AppConstants::tickToBar(*earliest, timeSignatures, tpq);
}

std::optional<AudioClip> VocalSynthClipFactory::makeClip(const std::filesystem::path& url, double startBar,
                                                         const std::string& /*name*/,
                                                         const std::vector<TimeSignatureSlot>& timeSignatures) {
    const auto metadata = AudioFileFace::readMetadata(url);
    // Written as a negated comparison so that a rate that is not a number is refused as well,
    // before it becomes the divisor below.
    if (!metadata || !(metadata->sampleRate > 0)) return std::nullopt;
    AudioClip clip(ClipAssetRef::external(url.string()), AppConstants::barToTick(startBar, timeSignatures, 480),
                   static_cast<double>(metadata->frameCount) / metadata->sampleRate);
    // Failing to read the samples costs only the overview waveform; the clip is still returned, as
    // its length came from the metadata.
    if (const auto buffer = AudioFileFace::readWholeFile(url)) {
        WaveformExtractor::apply(WaveformExtractor::peaks(*buffer, WaveformExtractor::defaultBuckets, false), clip);
    }
    return clip;
}

}  // namespace qarn
