/*
 * Opens an audio file and reads it as one float vector per channel, through one of two decoders.
 * `open` checks the descriptor, sniffs the content and gives the descriptor to AACFileReader or to
 * libsndfile, so an opened object holds either `aac_` or `file_`. Methods that reach the decoder
 * test `aac_` first; `file_` is null when it is set. On the libsndfile path, reading and seeking
 * share the handle's position, so each read continues where the last one ended.
 */
#include "platform/SoundFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/AACFileReader.h"

namespace qarn {

namespace {

// `file_` is a void pointer so that the header does not need sndfile.h; this restores its type.
SNDFILE* handle(void* file) { return static_cast<SNDFILE*>(file); }

// Bytes per sample of uncompressed encodings; 0 for compressed ones.
int bytesPerSample(int format) {
    // The mask keeps the encoding and drops the container. Mu-law and A-law take a fixed byte per
    // sample, so file size bounds their length too, although `bitDepth` reports nothing for them.
    switch (format & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8:
        case SF_FORMAT_ULAW:
        case SF_FORMAT_ALAW: return 1;
        case SF_FORMAT_PCM_16: return 2;
        case SF_FORMAT_PCM_24: return 3;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 4;
        case SF_FORMAT_DOUBLE: return 8;
        default: return 0;
    }
}

// Samples decoded per read call, across all channels.
constexpr std::int64_t chunkSamples = 65536;
// Initial room for compressed files, whose decoded length the file size does not bound.
constexpr std::int64_t compressedReserveFrames = 1 << 20;

}  // namespace

std::unique_ptr<SoundFile> SoundFile::open(const std::filesystem::path& path) {
    // O_NONBLOCK keeps this call from waiting for a writer when the path names a FIFO; the
    // regular-file test below then turns the FIFO away.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return nullptr;
    }
    // The flag was needed only for opening, so the decoders get a descriptor with it cleared.
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);

    if (const auto container = AACFileReader::sniff(fd); container != AACFileReader::Container::none) {
        auto aac = AACFileReader::open(fd, container);
        if (!aac) return nullptr;
        // `format_` keeps its default 0 here; `bitDepth` and `fileType` answer from `aac_` before
        // they look at it.
        std::unique_ptr<SoundFile> file(new SoundFile());
        file->channels_ = aac->channels();
        file->sampleRate_ = aac->sampleRate();
        file->frames_ = aac->frames();
        file->fileSize_ = st.st_size;
        file->aac_ = std::move(aac);
        return file;
    }

    SF_INFO info{};
    SNDFILE* sf = sf_open_fd(fd, SFM_READ, &info, SF_TRUE);
    if (!sf) {
        ::close(fd);
        return nullptr;
    }
    // `reserveHint` and `readPlanesOrThrow` divide by the channel count, so zero must not get past
    // here. SF_TRUE above gave the descriptor to the handle, and sf_close closes both.
    if (info.channels < 1 || info.samplerate < 1 || info.frames < 0) {
        sf_close(sf);
        return nullptr;
    }
    std::unique_ptr<SoundFile> file(new SoundFile());
    file->file_ = sf;
    file->channels_ = info.channels;
    file->sampleRate_ = info.samplerate;
    file->frames_ = info.frames;
    file->format_ = info.format;
    file->fileSize_ = st.st_size;
    return file;
}

SoundFile::~SoundFile() {
    if (file_) sf_close(handle(file_));
}

std::optional<int> SoundFile::bitDepth() const {
    if (aac_) return std::nullopt;
    switch (format_ & SF_FORMAT_SUBMASK) {
        case SF_FORMAT_PCM_S8:
        case SF_FORMAT_PCM_U8: return 8;
        case SF_FORMAT_PCM_16: return 16;
        case SF_FORMAT_PCM_24: return 24;
        case SF_FORMAT_PCM_32:
        case SF_FORMAT_FLOAT: return 32;
        case SF_FORMAT_DOUBLE: return 64;
        default: return std::nullopt;
    }
}

// The mask drops the encoding bits: SF_FORMAT_WAV | SF_FORMAT_PCM_16 gives SF_FORMAT_WAV.
int SoundFile::fileType() const { return aac_ ? 0 : format_ & SF_FORMAT_TYPEMASK; }

std::optional<SoundFile::Loop> SoundFile::instrumentLoop() const {
    if (aac_) return std::nullopt;
    SF_INSTRUMENT instrument{};
    if (sf_command(handle(file_), SFC_GET_INSTRUMENT, &instrument, sizeof instrument) != SF_TRUE) return std::nullopt;
    if (instrument.loop_count < 1 || instrument.loops[0].mode == SF_LOOP_NONE) return std::nullopt;
    // libsndfile already reports the end one past the last looped frame.
    const Loop loop{instrument.loops[0].start, instrument.loops[0].end};
    // An empty or reversed range counts as no loop, so a returned loop has `end` greater than
    // `start`.
    if (loop.end <= loop.start) return std::nullopt;
    return loop;
}

bool SoundFile::seek(std::int64_t frame) {
    // sf_seek returns -1 on failure, so without this test a request for frame -1 would compare
    // equal to the error and pass as success.
    if (frame < 0) return false;
    if (aac_) return aac_->seek(frame);
    return sf_seek(handle(file_), frame, SEEK_SET) == frame;
}

// Caps the first allocation by what the file could hold, whatever length the header gives. For
// 16-bit stereo in 4,000,044 bytes the bound is 4,000,044 / 4 + 1 = 1,000,012 frames; header bytes
// only make it slightly generous. The result is a capacity, not a limit: planes may grow past it.
std::int64_t SoundFile::reserveHint(std::int64_t maxFrames) const {
    const int bytes = bytesPerSample(format_);
    std::int64_t bound = bytes > 0 ? fileSize_ / (static_cast<std::int64_t>(bytes) * channels_) + 1
                                   : compressedReserveFrames;
    return std::max<std::int64_t>(0, std::min(maxFrames, bound));
}

// On the libsndfile path, running out of memory is reported like a read error, as an empty
// optional.
std::optional<std::vector<std::vector<float>>> SoundFile::readPlanes(std::int64_t maxFrames) {
    if (aac_) return aac_->readPlanes(maxFrames);
    try {
        return readPlanesOrThrow(maxFrames);
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<std::vector<std::vector<float>>> SoundFile::readPlanesOrThrow(std::int64_t maxFrames) {
    const auto channelCount = static_cast<std::size_t>(channels_);
    std::vector<std::vector<float>> planes(channelCount);
    // Asking for nothing is not an error: the caller gets one empty plane per channel.
    if (maxFrames <= 0) return planes;
    const auto reserve = static_cast<std::size_t>(reserveHint(maxFrames));
    for (auto& plane : planes) plane.reserve(reserve);

    // Keeps the buffer near `chunkSamples` whatever the channel count: stereo reads 32768 frames
    // at a time. The minimum of 1 keeps the loop advancing if channels outnumber the samples.
    const std::int64_t chunkFrames = std::max<std::int64_t>(1, chunkSamples / channels_);
    std::vector<float> chunk(static_cast<std::size_t>(chunkFrames) * channelCount);
    std::int64_t remaining = maxFrames;
    while (remaining > 0) {
        const sf_count_t want = std::min(remaining, chunkFrames);
        const sf_count_t got = sf_readf_float(handle(file_), chunk.data(), want);
        // A failed read can also show up as a short count, so the handle's error state is checked
        // as well. Frames decoded earlier in this call are discarded.
        if (got < 0 || sf_error(handle(file_)) != SF_ERR_NO_ERROR) return std::nullopt;
        if (got == 0) break;
        const auto n = static_cast<std::size_t>(got);
        if (channelCount == 1) {
            planes[0].insert(planes[0].end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            for (std::size_t c = 0; c < channelCount; ++c) {
                auto& plane = planes[c];
                const std::size_t base = plane.size();
                plane.resize(base + n);
                float* dst = plane.data() + base;
                const float* src = chunk.data() + c;
                // Picks one channel out of the interleaved frames: in stereo, channel 1 starts at
                // chunk[1], and its frame 2 comes from chunk[5].
                for (std::size_t j = 0; j < n; ++j) dst[j] = src[j * channelCount];
            }
        }
        remaining -= got;
        if (got < want) break;
    }
    return planes;
}

}  // namespace qarn
