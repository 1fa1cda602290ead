// The AAC/M4A reader behind the audio-file face on arbitrary bytes, as an MP4 file and as an ADTS
// stream: a refusal is the only failure; at most 64 channels from the AAC reader; what is read
// matches the facts the metadata gives and never exceeds the length it reports; a window of the
// file has the length the whole read allows.
// Bytes that are not MP4 or ADTS go to libsndfile, which may read them as PCM with a bit depth.
#include <cmath>
#include <cstdint>

#include "FuzzSupport.h"
#include "foundation/AudioFileFace.h"
#include "platform/SoundFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    namespace Face = qarn::AudioFileFace;
    const auto folder = qarn::fuzz::scratch() / "aac";
    const auto path = folder / "input.m4a";
    qarn::fuzz::writeFile(path, qarn::fuzz::text(data, size));

    const auto meta = Face::readMetadata(path);
    const auto whole = Face::readWholeFile(path);
    if (meta) {
        QARN_FUZZ_REQUIRE(std::isfinite(meta->sampleRate) && meta->sampleRate >= 1);
        QARN_FUZZ_REQUIRE(meta->frameCount >= 0);
        const auto sound = qarn::SoundFile::open(path);
        QARN_FUZZ_REQUIRE(sound);
        // The AAC reader takes at most 64 channels; libsndfile has its own limit of 1024.
        const bool aac = sound->fileType() == 0;
        QARN_FUZZ_REQUIRE(meta->channelCount >= 1 && meta->channelCount <= (aac ? 64 : 1024));
        if (aac) QARN_FUZZ_REQUIRE(!meta->bitDepth);
    }
    if (whole) {
        QARN_FUZZ_REQUIRE(meta);
        QARN_FUZZ_REQUIRE(static_cast<std::int64_t>(whole->channelCount()) == meta->channelCount);
        QARN_FUZZ_REQUIRE(whole->sampleRate() == meta->sampleRate);
        QARN_FUZZ_REQUIRE(static_cast<std::int64_t>(whole->frameCount()) <= meta->frameCount);
        QARN_FUZZ_REQUIRE(!qarn::PCMSampleBuffer::unequalPlaneLengths(whole->channels));

        const auto frames = static_cast<std::int64_t>(whole->frameCount());
        const std::int64_t start = frames / 2;
        if (const auto window = Face::readWindow(path, start, frames, 0)) {
            QARN_FUZZ_REQUIRE(window->channelCount() == whole->channelCount());
            QARN_FUZZ_REQUIRE(static_cast<std::int64_t>(window->frameCount()) <= meta->frameCount - start);
        }
    }
    qarn::fuzz::empty(qarn::fuzz::scratch());
    return 0;
}
