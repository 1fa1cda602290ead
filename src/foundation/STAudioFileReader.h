#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>

struct bridge_audiofile;

namespace qarn {

// A file's channel count, sample rate and length, read through the effect engine's audio-file
// bridge without decoding any audio. Holds the file open until released.
class STAudioFileReader {
public:
    // Nothing for an empty path, a file the bridge cannot open, or one reporting no channel or
    // no positive sample rate.
    static std::shared_ptr<STAudioFileReader> open(const std::filesystem::path& url);
    ~STAudioFileReader();
    STAudioFileReader(const STAudioFileReader&) = delete;
    STAudioFileReader& operator=(const STAudioFileReader&) = delete;

    int64_t channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    int64_t frameCount() const { return frameCount_; }

private:
    STAudioFileReader(bridge_audiofile* handle, int64_t channels, double sampleRate, int64_t frameCount)
        : handle_(handle), channels_(channels), sampleRate_(sampleRate), frameCount_(frameCount) {}

    bridge_audiofile* handle_;
    int64_t channels_;
    double sampleRate_;
    int64_t frameCount_;
};

}  // namespace qarn
