/*
 * Turns audio files into planes of float samples and back, and changes the rate and channel count
 * of such buffers. A read opens the file anew, limits its request by the declared length and
 * passes the planes through one common check, so a failed or empty read gives nothing. Conversion
 * rejects unusable rates first, then mixes down, resamples and spreads out, in that order. The
 * float and AAC writers check the buffer's format before they touch the destination and throw when
 * it cannot be stored. Apart from the log routing set up at start-up, the functions here keep no
 * state between calls.
 */
#include "foundation/AudioFileFace.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "foundation/Logger.h"
#include "foundation/PCMWAVWriter.h"
#include "platform/AACFileReader.h"
#include "platform/AACFileWriter.h"
#include "platform/Files.h"
#include "platform/SoundFile.h"

namespace qarn {

// The base class is built before the members, so it copies `reason` while the text is still whole;
// only then is it moved into `reason_`.
AudioFileError::AudioFileError(Code code, std::string reason)
    : Error(code == Code::fileWriteUnknown ? "The file couldn't be saved." : reason), code_(code),
      reason_(std::move(reason)) {}

std::string AudioFileError::describe() const {
    switch (code_) {
        case Code::fileWriteUnknown: return "fileWriteUnknown(512)";
        case Code::cannotCreate: return "cannotCreate(\"" + reason_ + "\")";
        case Code::writeFailed: return "writeFailed(\"" + reason_ + "\")";
    }
    // Reached only for a value outside the enumerators, as the switch returns for the three named
    // ones.
    return reason_;
}

namespace AudioFileFace {

namespace {

// FFmpeg's messages about the files it reads or writes reach the system log at warning level
// instead of standard error, whichever reader opened the file.
[[maybe_unused]] const bool mediaLibraryLogRouted = [] {
    setMediaLibraryLogSink([](std::string_view message) { Logger::warn(message); });
    // The value itself is unused: initializing a namespace-scope constant is what makes the lambda
    // run at start-up.
    return true;
}();

// Both ends are allowed: writeAAC refuses only rates below the first or above the second.
constexpr int minAACBitRate = 16000;
constexpr int maxAACBitRate = 512000;

// Slack beyond the reported length, as the whole-file read allows.
constexpr std::int64_t readSlackFrames = 1024;

// Common end of the reads here: a failed read, no planes or an empty first plane all become
// nothing, so callers never get a buffer without frames from a read.
std::optional<PCMSampleBuffer> finish(std::optional<std::vector<std::vector<float>>> planes, double sampleRate) {
    if (!planes || planes->empty() || planes->front().empty()) return std::nullopt;
    return PCMSampleBuffer(std::move(*planes), sampleRate);
}

Metadata metadataOf(const SoundFile& file) {
    return Metadata{file.sampleRate(), file.channels(), file.frames(), file.bitDepth()};
}

// Largest output the converter may produce; platform buffers count frames in 32 bits.
constexpr double maxConvertedFrames = 4294967295.0 - 16.0;

// Returns `outCount` planes of exactly `frames` samples. A plane that is shorter counts as silent
// past its end, which also lets convertToStandard use this to even out unequal planes. `in` must
// hold at least one plane.
std::vector<std::vector<float>> mapChannels(const std::vector<std::vector<float>>& in, std::size_t frames,
                                            std::size_t outCount) {
    std::vector<std::vector<float>> out(outCount, std::vector<float>(frames, 0.0f));
    auto sample = [&](std::size_t c, std::size_t j) { return j < in[c].size() ? in[c][j] : 0.0f; };
    if (in.size() == 1) {
        for (auto& plane : out)
            for (std::size_t j = 0; j < frames; ++j) plane[j] = sample(0, j);
    } else if (outCount == 1) {
        // Scaling by the input count keeps the mix within the range of its inputs: 0.8 and 0.4
        // give 0.6, not 1.2.
        const float scale = 1.0f / static_cast<float>(in.size());
        for (std::size_t c = 0; c < in.size(); ++c)
            for (std::size_t j = 0; j < frames; ++j) out[0][j] += sample(c, j) * scale;
    } else {
        for (std::size_t c = 0; c < std::min(in.size(), outCount); ++c)
            for (std::size_t j = 0; j < frames; ++j) out[c][j] = sample(c, j);
    }
    return out;
}

// Streams the planes through libsoxr in chunks: its internal queue stays small however long the
// input is. Frames written per plane, or nothing on a converter error.
std::optional<std::size_t> resample(const std::vector<std::vector<float>>& planes, std::size_t frames, double fromRate,
                                    double toRate, std::vector<std::vector<float>>& out, std::size_t capacity) {
    constexpr std::size_t chunk = 32768;
    const std::size_t n = planes.size();
    // The _S formats mean split channels: soxr takes an array of plane pointers, not one
    // interleaved block, hence `in` and `dst` below.
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t error = nullptr;
    soxr_t soxr = soxr_create(fromRate, toRate, static_cast<unsigned>(n), &error, &io, &quality, nullptr);
    if (!soxr || error) {
        soxr_delete(soxr);
        return std::nullopt;
    }
    std::vector<const float*> in(n);
    std::vector<float*> dst(n);
    std::size_t consumed = 0, produced = 0;
    while (produced < capacity) {
        // At the end of the input this becomes 0, which turns the next call into a flush. With
        // 40000 frames the feeds are at most 32768, then the rest, then 0.
        const std::size_t feed = std::min(chunk, frames - consumed);
        for (std::size_t c = 0; c < n; ++c) {
            in[c] = planes[c].data() + consumed;
            dst[c] = out[c].data() + produced;
        }
        std::size_t used = 0, made = 0;
        // No input left: flush what the converter still holds.
        error = soxr_process(soxr, feed ? in.data() : nullptr, feed, &used, dst.data(), capacity - produced, &made);
        if (error) break;
        // The converter may take less than it was offered; advancing by `used` offers the
        // remainder again in the next round.
        consumed += used;
        produced += made;
        // Output of 0 ends the loop only once the input is used up. Earlier it just means the
        // filter is still filling, and stopping there would lose the sound.
        if (feed == 0 && made == 0) break;
    }
    soxr_delete(soxr);
    if (error) return std::nullopt;
    return produced;
}

int fileTypeFor(const std::filesystem::path& url) {
    std::string ext = url.extension().string();
    // The lambda takes unsigned char because tolower is undefined for negative values, which bytes
    // of a non-ASCII extension can be where char is signed.
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    if (ext == ".aif" || ext == ".aiff" || ext == ".aifc") return SF_FORMAT_AIFF;
    if (ext == ".caf") return SF_FORMAT_CAF;
    if (ext == ".w64") return SF_FORMAT_W64;
    if (ext == ".rf64") return SF_FORMAT_RF64;
    return SF_FORMAT_WAV;
}

void writeFloatFile(const PCMSampleBuffer& buffer, const std::filesystem::path& url) {
    const double rate = std::round(buffer.sampleRate());
    // The condition is negated so that a NaN rate, which fails every comparison, is refused too.
    // The upper limit keeps the cast to int below in range.
    if (!(rate >= 1 && rate <= 2147483647.0) || buffer.channelCount() < 1 || buffer.channelCount() > 1024)
        throw AudioFileError(AudioFileError::Code::fileWriteUnknown, "");
    SF_INFO info{};
    info.samplerate = static_cast<int>(rate);
    info.channels = static_cast<int>(buffer.channelCount());
    info.format = fileTypeFor(url) | SF_FORMAT_FLOAT;
    // Asked before the open, since O_TRUNC would already have emptied an existing file when an
    // unsupported combination is refused.
    if (!sf_format_check(&info)) throw AudioFileError(AudioFileError::Code::fileWriteUnknown, "");

    int fd = ::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw AudioFileError(AudioFileError::Code::cannotCreate, url.string() + ": " + systemErrorText(errno));
    SNDFILE* sf = sf_open_fd(fd, SFM_WRITE, &info, SF_TRUE);
    if (!sf) {
        std::string reason = sf_strerror(nullptr);
        ::close(fd);
        throw AudioFileError(AudioFileError::Code::cannotCreate, url.string() + ": " + reason);
    }
    // sf_writef_float counts in frames and expects the channels interleaved, so the planes are
    // woven together first.
    const std::vector<float> samples = buffer.interleaved();
    const auto frames = static_cast<sf_count_t>(buffer.frameCount());
    const sf_count_t written = frames > 0 ? sf_writef_float(sf, samples.data(), frames) : 0;
    // The error text belongs to the open handle and has to be fetched before sf_close releases it.
    std::string reason = written == frames ? std::string() : sf_strerror(sf);
    // Closing can fail as well, so its result counts. An earlier write error keeps its own text,
    // being the first cause.
    if (sf_close(sf) != 0 && reason.empty()) reason = "close failed";
    if (!reason.empty()) throw AudioFileError(AudioFileError::Code::writeFailed, url.string() + ": " + reason);
}

}  // namespace

std::optional<Metadata> readMetadata(const std::filesystem::path& url) {
    auto file = SoundFile::open(url);
    if (!file) return std::nullopt;
    return metadataOf(*file);
}

std::optional<PCMSampleBuffer> readWholeFile(const std::filesystem::path& url) {
    auto file = SoundFile::open(url);
    if (!file) return std::nullopt;
    // A stream of unknown length reports the largest count; the sum must not wrap.
    const std::int64_t frames = file->frames();
    const std::int64_t capacity = frames > INT64_MAX - readSlackFrames ? INT64_MAX : frames + readSlackFrames;
    return finish(file->readPlanes(capacity), file->sampleRate());
}

// Divides the limit instead of multiplying the counts, so the test itself cannot overflow: for
// stereo, more than 2^59 frames gives nothing.
std::optional<std::int64_t> decodedBytes(std::int64_t frames, std::int64_t channels) {
    constexpr std::int64_t limit = std::int64_t(1) << 62;
    if (frames < 0 || channels < 0) return std::nullopt;
    if (channels > 0 && frames > limit / 4 / channels) return std::nullopt;
    return frames * channels * 4;
}

std::optional<std::string> decodeRefusal(const Metadata& metadata, std::int64_t frames, std::int64_t budgetBytes) {
    const std::int64_t bound = std::min(budgetBytes, maxDecodeBytes);
    const auto bytes = decodedBytes(frames, metadata.channelCount);
    // A size that cannot be computed is refused like one that is too large. The bound itself is
    // allowed: with a budget of 2^28 bytes, 33554432 stereo frames fit exactly and one more is
    // refused.
    if (bytes && *bytes <= bound) return std::nullopt;
    return "decoding " + std::to_string(frames) + " frames of " + std::to_string(metadata.channelCount) +
           " channels passes the bound of " + std::to_string(bound) + " bytes";
}

std::optional<PCMSampleBuffer> readWholeFile(const std::filesystem::path& url, std::int64_t budgetBytes,
                                             std::string* refusal) {
    auto file = SoundFile::open(url);
    if (!file) return std::nullopt;
    const Metadata metadata = metadataOf(*file);
    if (auto reason = decodeRefusal(metadata, metadata.frameCount, budgetBytes)) {
        if (refusal) *refusal = std::move(*reason);
        return std::nullopt;
    }
    // The header's length was checked above; the slack a whole-file read allows stays within the bound.
    const std::int64_t bound = std::min(budgetBytes, maxDecodeBytes);
    // The bound in whole frames, rounded down: 2^28 bytes in stereo are 33554432 frames. A file
    // declaring 1000 frames may then yield up to 2024, while one declaring the full 33554432 gets
    // no slack.
    const std::int64_t boundFrames = metadata.channelCount > 0 ? bound / 4 / metadata.channelCount : 0;
    const std::int64_t capacity = std::min(metadata.frameCount + readSlackFrames, boundFrames);
    return finish(file->readPlanes(capacity), file->sampleRate());
}

std::optional<PCMSampleBuffer> readWindow(const std::filesystem::path& url, std::int64_t startFrame,
                                          std::int64_t frameCount, double /*sampleRateHint*/) {
    if (frameCount <= 0 || startFrame < 0) return std::nullopt;
    auto file = SoundFile::open(url);
    if (!file || startFrame >= file->frames()) return std::nullopt;
    if (!file->seek(startFrame)) return std::nullopt;
    // A window running past the end is shortened, not refused: in a file of 1000 frames, 200
    // frames from 900 give 100. A start at 1000 was turned away above.
    const std::int64_t n = std::min(frameCount, file->frames() - startFrame);
    return finish(file->readPlanes(n), file->sampleRate());
}

std::optional<PCMSampleBuffer> convertToStandard(const PCMSampleBuffer& buffer, double sampleRate, int channels) {
    const double sourceRate = buffer.sampleRate();
    const std::size_t sourceChannels = buffer.channelCount();
    if (!(sourceRate > 0) || !std::isfinite(sourceRate) || sourceChannels == 0) return std::nullopt;
    if (!(sampleRate > 0) || !std::isfinite(sampleRate) || channels < 1) return std::nullopt;
    const auto targetChannels = static_cast<std::size_t>(channels);
    // Nothing to convert: the buffer comes back as it is, even when it has no frames. The paths
    // below return nothing for an empty result.
    if (sourceRate == sampleRate && sourceChannels == targetChannels) return buffer;

    const std::size_t frames = buffer.frameCount();
    const double capacityReal = std::floor(sampleRate * static_cast<double>(frames) / sourceRate);
    // Written as a negated comparison so that an infinite estimate is refused before the cast to
    // an integer, which would be undefined for it.
    if (!(capacityReal < maxConvertedFrames)) return std::nullopt;
    // Room for the exact length plus 16 frames of rounding: 44100 frames going from 44100 to 48000
    // Hz get 48016. The planes are cut to the real count afterwards.
    const auto capacity = static_cast<std::size_t>(capacityReal) + 16;

    // Mix down before resampling and spread out after it, so the converter handles the fewer
    // channels. Full-length planes are resampled in place, without a copy.
    const bool planesFull = !PCMSampleBuffer::unequalPlaneLengths(buffer.channels);
    std::vector<std::vector<float>> mapped;
    if (targetChannels < sourceChannels || !planesFull)
        mapped = mapChannels(buffer.channels, frames, std::min(sourceChannels, targetChannels));
    // `mapped` stays empty only when the mapping was skipped, since a mapping yields at least one
    // plane. The reference avoids copying the source.
    const std::vector<std::vector<float>>& planes = mapped.empty() ? buffer.channels : mapped;

    std::vector<std::vector<float>> out;
    if (sourceRate == sampleRate) {
        out = planes;
    } else {
        if (frames == 0) return std::nullopt;
        const std::size_t n = planes.size();
        out.resize(n);
        for (auto& plane : out) plane.resize(capacity);
        auto produced = resample(planes, frames, sourceRate, sampleRate, out, capacity);
        if (!produced) return std::nullopt;
        for (auto& plane : out) plane.resize(*produced);
    }
    // Going from mono 44.1 kHz to stereo 48 kHz, one plane was resampled and is duplicated here.
    // From stereo to four channels, planes three and four are silent.
    if (out.size() < targetChannels) out = mapChannels(out, out.front().size(), targetChannels);
    if (out.empty() || out.front().empty()) return std::nullopt;
    return PCMSampleBuffer(std::move(out), sampleRate);
}

void writeWAV(const PCMSampleBuffer& buffer, const std::filesystem::path& url, int bitDepth) {
    // Only this path picks the file type from the extension; other depths go to PCMWAVWriter
    // unchecked.
    if (bitDepth == 32) writeFloatFile(buffer, url);
    else PCMWAVWriter::write(buffer, url, bitDepth);
}

void writeWAV(const PCMSampleBuffer& buffer, const std::filesystem::path& url) { writeWAV(buffer, url, 32); }

void writeAAC(const PCMSampleBuffer& buffer, const std::filesystem::path& url, int bitRate) {
    const double rate = buffer.sampleRate();
    const std::size_t channels = buffer.channelCount();
    // The rate is compared exactly, without rounding, so 44100.5 is refused here although
    // writeFloatFile would round such a rate.
    if ((rate != 44100 && rate != 48000) || channels < 1 || channels > 2 || buffer.frameCount() == 0 ||
        bitRate < minAACBitRate || bitRate > maxAACBitRate)
        throw AudioFileError(AudioFileError::Code::fileWriteUnknown, "");
    try {
        writeAACFile(buffer.channels, static_cast<int>(rate), bitRate, url);
    } catch (const FileError& error) {
        // Only the temporary file's creation says the destination cannot be made.
        const bool notMade = error.operation().rfind("Could not create", 0) == 0;
        throw AudioFileError(notMade ? AudioFileError::Code::cannotCreate : AudioFileError::Code::writeFailed,
                             url.string() + ": " + systemErrorText(error.code()));
    } catch (const AACEncodeError& error) {
        throw AudioFileError(AudioFileError::Code::writeFailed, url.string() + ": " + error.what());
    }
}

void writeAAC(const PCMSampleBuffer& buffer, const std::filesystem::path& url) {
    // Mono gets 128000, which lies within the limits checked by the call below.
    const int bitRate = buffer.channelCount() > 1 ? defaultAACBitRate : defaultAACBitRate / 2;
    writeAAC(buffer, url, bitRate);
}

}  // namespace AudioFileFace

}  // namespace qarn
