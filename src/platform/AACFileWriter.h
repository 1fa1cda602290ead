#pragma once
#include <filesystem>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace qarn {

// The encoder or the container refused the audio (a rate or layout it cannot take, samples it
// cannot encode).
class AACEncodeError : public Error {
public:
    explicit AACEncodeError(std::string reason);
    std::string describe() const override;

private:
    std::string reason_;
};

// Encodes planar float frames as AAC-LC through FFmpeg's native encoder into an M4A file, whose
// edit list records the encoder delay and padding. Atomic: a temporary file beside `path` replaces
// it only once everything is written, so a failure leaves no partial file. `planes` holds one to
// two channels; frames past the end of a shorter plane are silent. Throws FileError when the file
// cannot be made or written, AACEncodeError when encoding fails.
void writeAACFile(const std::vector<std::vector<float>>& planes, int sampleRate, int bitRate,
                  const std::filesystem::path& path);

}  // namespace qarn
