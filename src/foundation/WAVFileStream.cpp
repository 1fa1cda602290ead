/*
 * Streams interleaved float samples into a WAV file on a descriptor owned by the caller, in one of
 * two ways chosen by bit depth. At 32 bits libsndfile does the writing and `sound_` holds its
 * handle; at 16 and 24 bits the samples are encoded here and written at computed offsets. A
 * non-null `sound_` is what selects the path in the later calls. The order is construct, any
 * number of `append` calls, then `finish`, without which a 16 or 24 bit file has no header.
 */
#include "foundation/WAVFileStream.h"

#include <sndfile.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <system_error>

#include "foundation/AudioFileFace.h"
#include "foundation/PCMWAVWriter.h"
#include "platform/Files.h"

namespace qarn {

struct WAVFileStream::Sound {
    SNDFILE* file = nullptr;
};

namespace {

void writeWAVAt(int fd, const std::uint8_t* data, std::size_t size, std::uint64_t offset) {
    if (!writeAllAt(fd, data, size, offset))
        throw std::system_error(errno, std::generic_category(), "write WAV stream");
}

}  // namespace

WAVFileStream::WAVFileStream(int fd, double sampleRate, int channels, int bitDepth)
    : fd_(fd), channels_(channels), bitDepth_(bitDepth) {
    if (bitDepth == 32) {
        // The whole-buffer writer's checks and format, so both make the same file.
        const double rate = std::round(sampleRate);
        // The negated range test also refuses a NaN rate, for which every comparison is false. The
        // upper bound is the largest `int`, which keeps the cast below defined.
        if (!(rate >= 1 && rate <= 2147483647.0) || channels < 1 || channels > 1024)
            throw AudioFileError(AudioFileError::Code::fileWriteUnknown, "");
        SF_INFO info{};
        info.samplerate = static_cast<int>(rate);
        info.channels = channels;
        info.format = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
        if (!sf_format_check(&info)) throw AudioFileError(AudioFileError::Code::fileWriteUnknown, "");
        // `SF_FALSE` tells libsndfile to leave the descriptor open when the handle is closed,
        // since the caller owns it.
        SNDFILE* file = sf_open_fd(fd, SFM_WRITE, &info, SF_FALSE);
        if (!file) throw AudioFileError(AudioFileError::Code::cannotCreate, sf_strerror(nullptr));
        sound_ = new Sound{file};
        return;
    }
    if (channels < 1 || !(sampleRate > 0))
        throw PCMWAVWriter::WriterError(PCMWAVWriter::WriterError::Case::emptyBuffer);
    if (bitDepth != 16 && bitDepth != 24)
        throw PCMWAVWriter::WriterError(PCMWAVWriter::WriterError::Case::unsupportedBitDepth);
    const std::uint64_t b = static_cast<std::uint64_t>(bitDepth) / 8;
    const auto c = static_cast<std::uint64_t>(channels);
    const double rounded = std::round(sampleRate);
    // The header holds bytes per frame in 16 bits and bytes per second in 32. Stereo at 24 bits
    // and 48000 Hz gives 2 * 3 = 6 and 288000, both well inside. The rate is tested first because
    // the cast is defined only below 2^32.
    if (!(rounded < 4294967296.0) || c * b > 0xFFFF || static_cast<std::uint64_t>(rounded) * c * b > 0xFFFFFFFFu)
        throw std::system_error(EINVAL, std::generic_category(), "WAV format fields out of range");
    sampleRate_ = static_cast<std::uint32_t>(rounded);
}

WAVFileStream::~WAVFileStream() {
    // Reached with a handle when `finish` was not called; the descriptor itself stays open.
    if (sound_) sf_close(sound_->file);
    delete sound_;
}

void WAVFileStream::append(const float* interleaved, std::size_t frames) {
    const std::size_t count = frames * static_cast<std::size_t>(channels_);
    if (sound_) {
        bool sawNaN = false;
        for (std::size_t i = 0; i < count; ++i) sawNaN |= std::isnan(interleaved[i]);
        const std::uint64_t bytes = (frames_ + frames) * static_cast<std::uint64_t>(channels_) * 4;
        // One NaN anywhere in the call is enough to clear the flag, and nothing sets it again. The
        // size test counts four bytes per sample, including the frames about to be written.
        if (sawNaN || bytes > 0xFFFFFFFFu - PCMWAVWriter::floatHeaderSize) matchesWholeWrite_ = false;
        const auto written = sf_writef_float(sound_->file, interleaved, static_cast<sf_count_t>(frames));
        if (written != static_cast<sf_count_t>(frames))
            throw AudioFileError(AudioFileError::Code::writeFailed, sf_strerror(sound_->file));
        frames_ += frames;
        return;
    }
    const std::size_t b = static_cast<std::size_t>(bitDepth_) / 8;
    const std::uint64_t frameBytes = static_cast<std::uint64_t>(channels_) * b;
    // The RIFF size field holds the data and the 36 bytes of header after it.
    if (frames_ + frames > (0xFFFFFFFFu - 36) / frameBytes)
        throw std::system_error(EFBIG, std::generic_category(), "WAV data too large");
    encoded_.resize(count * b);
    PCMWAVWriter::encodeSamples(interleaved, count, bitDepth_, encoded_.data());
    // Samples go after the space left for the header: with 100 stereo 16-bit frames already
    // written, the next block starts at 44 + 400 = 444. `frames_` grows only after the write
    // succeeds, so it never counts a failed block.
    writeWAVAt(fd_, encoded_.data(), encoded_.size(), PCMWAVWriter::integerHeaderSize + frames_ * frameBytes);
    frames_ += frames;
}

void WAVFileStream::finish() {
    if (sound_) {
        const int closed = sf_close(sound_->file);
        delete sound_;
        // Cleared before the throw so the destructor cannot close the handle twice. No `append`
        // may follow, since a null `sound_` selects the integer path.
        sound_ = nullptr;
        if (closed != 0) throw AudioFileError(AudioFileError::Code::writeFailed, "close failed");
        return;
    }
    if (frames_ == 0) throw PCMWAVWriter::WriterError(PCMWAVWriter::WriterError::Case::emptyBuffer);
    // The narrowing is lossless because `append` refuses any total whose data size would not fit
    // in 32 bits.
    const auto dataSize = static_cast<std::uint32_t>(frames_ * static_cast<std::uint64_t>(channels_) * (bitDepth_ / 8));
    const std::vector<std::uint8_t> head = PCMWAVWriter::header(channels_, sampleRate_, bitDepth_, dataSize);
    writeWAVAt(fd_, head.data(), head.size(), 0);
}

}  // namespace qarn
