#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/Error.h"

namespace qarn {

// Streams one stereo WAV file per track into a folder: the header goes out with zero sizes when
// a track's first block arrives, samples are appended block by block, and the sizes are patched
// at close() from the bytes that actually reached the file. Not thread-safe: one feeding thread
// at a time. Hold it in a shared_ptr (a session shares it).
//
// Blocks of a track are taken as consecutive in time. A block that cannot be written (full disk,
// file not creatable yet) leaves a gap that the next successful write fills with silence first,
// so a stem never slides earlier than the others; close() pads the tail the same way and then
// reports every loss.
class StemExportWriter {
public:
    class WriterError : public Error {
    public:
        enum class Case { openFailed, directoryCreateFailed, writeFailed };
        WriterError(Case c, std::string message);
        Case errorCase() const { return case_; }
        const std::string& message() const { return message_; }
        std::string describe() const override;

    private:
        Case case_;
        std::string message_;
    };

    // Throws WriterError::openFailed for a bit depth other than 16, 24 or 32 (nothing created).
    // A folder that cannot be created is not reported here: its stems fail to open and close()
    // reports them. Reads the unnamed-track text now, so call on the main thread.
    StemExportWriter(std::filesystem::path directory, std::map<std::string, std::string> baseNames,
                     std::set<std::string> reservedNames, double sampleRate, int bitDepth);
    // Closes open files without patching their headers.
    ~StemExportWriter();
    StemExportWriter(const StemExportWriter&) = delete;
    StemExportWriter& operator=(const StemExportWriter&) = delete;

    // `left` and `right` hold at least `frames` samples each.
    void write(const std::string& trackID, const float* left, const float* right, std::size_t frames);
    // Pads, patches and closes every open stem. Throws WriterError::writeFailed, after all stems
    // are finished, when any block, padding, header patch or close failed since the last close.
    void close();
    // Closes and deletes everything written; never throws.
    void discardProducts();

    const std::vector<std::filesystem::path>& writtenURLs() const { return writtenURLs_; }
    // Identifiers of the tracks with an open file, ascending.
    std::vector<std::string> writtenTrackIDs() const;
    std::size_t productCount() const { return writtenURLs_.size(); }
    // Frames on disk per track, padding included.
    const std::map<std::string, std::int64_t>& frameCounts() const { return frameCounts_; }

    const std::filesystem::path& directory() const { return directory_; }
    double sampleRate() const { return sampleRate_; }
    int bitDepth() const { return bitDepth_; }
    int bytesPerSample() const { return bytesPerSample_; }
    int channels() const { return channels_; }

    // A stem header with both size fields 0; empty for an unsupported bit depth.
    static std::vector<std::uint8_t> headerTemplate(double sampleRate, int channels, int bitDepth);

private:
    struct Stem {
        int fd = -1;
        std::filesystem::path url;
    };

    Stem* openFileIfNeeded(const std::string& trackID);
    // Brings the stem's frame count up to `frame` with silence; false on failure.
    bool padTo(const std::string& trackID, Stem& stem, std::int64_t frame);
    bool append(const std::string& trackID, Stem& stem, const std::uint8_t* bytes, std::size_t count);
    void finalize(const std::string& trackID, Stem& stem);
    void recordFailure(const std::string& trackID, const std::string& what);
    std::size_t headerLength() const;
    std::size_t frameBytes() const {
        return static_cast<std::size_t>(channels_) * static_cast<std::size_t>(bytesPerSample_);
    }

    std::filesystem::path directory_;
    int bitDepth_;
    int bytesPerSample_;
    int channels_ = 2;
    std::map<std::string, std::string> baseNames_;
    std::set<std::string> usedNames_;
    std::map<std::string, Stem> handles_;
    std::vector<std::filesystem::path> writtenURLs_;
    std::map<std::string, std::int64_t> frameCounts_;
    double sampleRate_;

    std::string unnamedText_;
    std::map<std::string, std::int64_t> framesFed_;  // per track, since the last close
    std::map<std::string, std::string> failures_;    // first loss per track, since the last close
    std::vector<std::uint8_t> scratch_;              // one block's bytes; sized to the largest block
};

}  // namespace qarn
