// The metadata probe and the region decode of clip processing over arbitrary bytes read as an
// audio file, the region chosen by the first two bytes (start and length in 1/64 of the declared
// length; a length byte of 0 reads to the end). Only the processor's own errors escape; a decoded
// region has the file's rate, channels as the probe reports them, planes of one length, and never
// more frames than the file declares (plus the read's slack) or the decode bound allows.
#include <cmath>
#include <cstdint>

#include "FuzzSupport.h"
#include "audio/sources/AudioFileProcessor.h"
#include "foundation/AudioFileFace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    qarn::fuzz::prepare();
    qarn::fuzz::InputCursor input(data, size);
    const std::uint8_t startByte = input.byte();
    const std::uint8_t lengthByte = input.byte();
    const auto path = qarn::fuzz::scratch() / "region" / "input.wav";
    qarn::fuzz::writeFile(path, input.rest());

    namespace AFP = qarn::AudioFileProcessor;
    const auto info = qarn::AudioFileMetadata::read(path);
    const double duration = info ? info->durationSec() : 1.0;
    const double startSec = duration * startByte / 64.0;
    const double lengthSec = duration * lengthByte / 64.0;
    try {
        const auto region = AFP::decodeRegion(path, startSec, lengthSec);
        QARN_FUZZ_REQUIRE(info);
        QARN_FUZZ_REQUIRE(region.sampleRate == info->sampleRate);
        QARN_FUZZ_REQUIRE(region.frameCount() >= 1);
        QARN_FUZZ_REQUIRE(static_cast<std::int64_t>(region.frameCount()) <= info->frameCount + 1024);
        QARN_FUZZ_REQUIRE(static_cast<std::int64_t>(region.frameCount()) *
                              std::max<std::int64_t>(info->channelCount, 1) * 4 <=
                          qarn::AudioFileFace::maxDecodeBytes);
        QARN_FUZZ_REQUIRE(region.isStereo() == (info->channelCount >= 2));
        QARN_FUZZ_REQUIRE(region.right.empty() || region.right.size() == region.left.size());
        QARN_FUZZ_REQUIRE(region.mono.size() == region.left.size());
        if (lengthByte > 0 && info->sampleRate > 0)
            QARN_FUZZ_REQUIRE(static_cast<double>(region.frameCount()) <= std::trunc(lengthSec * info->sampleRate));
    } catch (const AFP::ProcessingError& error) {
        QARN_FUZZ_REQUIRE(error.kind() != AFP::ProcessingError::Kind::writeFailed);
    }
    qarn::fuzz::empty(qarn::fuzz::scratch());
    return 0;
}
