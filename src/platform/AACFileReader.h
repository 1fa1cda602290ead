#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace qarn {

// Audio in MP4/M4A files (AAC, or any other codec FFmpeg's libraries decode there) and in ADTS
// AAC streams, decoded to planar float frames at the file's own rate and channel count. The
// encoder delay and padding an MP4 file records are removed, so the length is that of what was
// encoded. Nothing in FFmpeg opens other files or addresses: it reads only the descriptor given.
class AACFileReader {
public:
    enum class Container { none, mp4, adts };

    // What the first bytes of the regular file `fd` hold: an ISO media file, ADTS frames (also
    // behind an ID3 tag), or neither. Reads with pread; the file position stays.
    static Container sniff(int fd);
    // Takes ownership of `fd`, which it closes in every case. Nothing when the file holds no
    // audio track, a codec that cannot be decoded, or a first packet that does not decode.
    static std::unique_ptr<AACFileReader> open(int fd, Container container);
    ~AACFileReader();
    AACFileReader(const AACFileReader&) = delete;
    AACFileReader& operator=(const AACFileReader&) = delete;

    int channels() const;
    double sampleRate() const;
    std::int64_t frames() const;

    // Moves to `frame`: seeks to the packet some frames before it and decodes forward, so the
    // frames read next equal those a read from the start gives.
    bool seek(std::int64_t frame);
    // Up to `maxFrames` frames from the current position, stopping at the end. Nothing when a
    // packet cannot be decoded.
    std::optional<std::vector<std::vector<float>>> readPlanes(std::int64_t maxFrames);

private:
    struct State;
    explicit AACFileReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// FFmpeg's own messages. Without a sink they are dropped; with one, warnings and errors go to it
// line by line (never to standard error). Any thread may log; the sink must be thread-safe.
void setMediaLibraryLogSink(std::function<void(std::string_view)> sink);

}  // namespace qarn
