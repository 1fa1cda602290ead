#include "platform/AACFileReader.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/FFmpegSupport.h"

namespace qarn {

namespace {

// Frames decoded before a seek target: the decoder's state (the overlap of the previous block,
// a bit reservoir) is then what a read from the start would have.
constexpr std::int64_t seekPrerollFrames = 4096;
// A target this close ahead of the decoded position is reached by decoding on, without a seek.
constexpr std::int64_t decodeAheadFrames = 16384;
constexpr int maxChannels = 64;
constexpr int maxSampleRate = 1536000;
constexpr int ioBufferBytes = 65536;
// Frame positions beyond this (years of audio) are taken as damage; sums of them cannot overflow.
constexpr std::int64_t maxTimestampFrames = std::int64_t(1) << 52;
// Above what a byte of compressed audio decodes to in practice (AAC silence at a low rate).
constexpr std::int64_t maxFramesPerByte = 64;

bool hasBoxType(const unsigned char* head) {
    static constexpr const char* types[] = {"ftyp", "moov", "mdat", "free", "skip", "wide"};
    return std::any_of(std::begin(types), std::end(types),
                       [&](const char* type) { return std::memcmp(head + 4, type, 4) == 0; });
}

bool readAt(int fd, unsigned char* bytes, std::size_t count, off_t offset) {
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, bytes + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Twelve sync bits, then the layer bits at zero: MPEG audio of any layer has them set.
bool isADTSHeader(const unsigned char* bytes) { return bytes[0] == 0xFF && (bytes[1] & 0xF6) == 0xF0; }

struct ADTSStart {
    off_t offset = 0;
    int rate = 0;  // the core rate, before any SBR layer
};

// The first ADTS header, when the file starts with one, also behind an ID3v2 tag.
std::optional<ADTSStart> firstADTSHeader(int fd) {
    unsigned char head[10];
    if (!readAt(fd, head, sizeof head, 0)) return std::nullopt;
    off_t offset = 0;
    // "ID3", version, flags, then a 28-bit size in four 7-bit bytes.
    if (std::memcmp(head, "ID3", 3) == 0) {
        if ((head[6] | head[7] | head[8] | head[9]) & 0x80) return std::nullopt;
        const off_t size = (off_t{head[6]} << 21) | (off_t{head[7]} << 14) | (off_t{head[8]} << 7) | off_t{head[9]};
        offset = 10 + size + ((head[5] & 0x10) ? 10 : 0);
        if (!readAt(fd, head, 3, offset)) return std::nullopt;
    } else if (!readAt(fd, head, 3, 0)) {
        return std::nullopt;
    }
    if (!isADTSHeader(head)) return std::nullopt;
    static constexpr int rates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                    22050, 16000, 12000, 11025, 8000,  7350};
    const unsigned index = (head[2] >> 2) & 0x0F;
    if (index >= std::size(rates)) return std::nullopt;
    return ADTSStart{offset, rates[index]};
}

// Core-rate frames in the run of ADTS frames from `offset`: 1024 for each raw data block. Ends at
// the first place that holds no frame header, as the end of the file does. Reads in large pieces:
// a file of the smallest frames must not cost a read per frame.
std::int64_t adtsCoreFrames(int fd, off_t offset) {
    constexpr std::size_t headerBytes = 7;
    std::vector<unsigned char> buffer(1 << 16);
    off_t bufferStart = 0;
    std::size_t bufferLength = 0;
    std::int64_t total = 0;
    for (;;) {
        if (offset < bufferStart ||
            offset + static_cast<off_t>(headerBytes) > bufferStart + static_cast<off_t>(bufferLength)) {
            ssize_t n;
            do {
                n = ::pread(fd, buffer.data(), buffer.size(), offset);
            } while (n < 0 && errno == EINTR);
            if (n < static_cast<ssize_t>(headerBytes)) break;
            bufferStart = offset;
            bufferLength = static_cast<std::size_t>(n);
        }
        const unsigned char* header = buffer.data() + (offset - bufferStart);
        if (!isADTSHeader(header)) break;
        const int length = ((header[3] & 0x03) << 11) | (header[4] << 3) | (header[5] >> 5);
        if (length < static_cast<int>(headerBytes)) break;
        total += std::int64_t{1024} * ((header[6] & 0x03) + 1);
        offset += length;
    }
    return total;
}

}  // namespace

// One pass through the file: container, decoder and converter. A restart builds a new one.
struct AACFileReaderSession {
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVSampleFormat swrFormat = AV_SAMPLE_FMT_NONE;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    int streamIndex = -1;
    bool draining = false;

    ~AACFileReaderSession() {
        ffmpeg::api().av_frame_free(&frame);
        ffmpeg::api().av_packet_free(&packet);
        ffmpeg::api().swr_free(&swr);
        ffmpeg::api().avcodec_free_context(&codec);
        ffmpeg::api().avformat_close_input(&format);
        if (io) ffmpeg::api().av_freep(&io->buffer);
        ffmpeg::api().avio_context_free(&io);
    }
};

struct AACFileReader::State {
    int fd = -1;
    std::int64_t fileSize = 0;
    std::int64_t ioPosition = 0;
    Container container = Container::none;
    int adtsRate = 0;
    off_t adtsOffset = 0;
    std::unique_ptr<AACFileReaderSession> session;

    AVRational timeBase{1, 1};
    int channels = 0;
    int sampleRate = 0;
    std::int64_t frames = 0;
    // Timestamp of the first frame decoded from the start, in frames: what counts as frame 0.
    std::int64_t origin = 0;

    // The last decoded block, frames [carryStart, carryStart + carry[0].size()).
    std::vector<std::vector<float>> carry;
    std::int64_t carryStart = 0;
    std::int64_t decodedEnd = 0;
    std::int64_t position = 0;
    bool placeByTimestamp = false;  // after a seek, the next block places itself by its timestamp
    bool lostPlace = false;         // a block after a seek came without one
    bool firstBlock = true;
    bool ended = false;
    bool failed = false;

    ~State() {
        session.reset();
        if (fd >= 0) ::close(fd);
    }

    std::int64_t toFrames(std::int64_t ts) const {
        return ffmpeg::api().av_rescale_q(ts, timeBase, AVRational{1, sampleRate});
    }
    std::int64_t fromFrames(std::int64_t frame) const {
        return ffmpeg::api().av_rescale_q(frame, AVRational{1, sampleRate}, timeBase);
    }

    static int readIO(void* opaque, std::uint8_t* buffer, int size) {
        auto* state = static_cast<State*>(opaque);
        if (size <= 0) return 0;
        for (;;) {
            const ssize_t n = ::pread(state->fd, buffer, static_cast<std::size_t>(size), state->ioPosition);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return AVERROR(errno);
            if (n == 0) return AVERROR_EOF;
            state->ioPosition += n;
            return static_cast<int>(n);
        }
    }

    static std::int64_t seekIO(void* opaque, std::int64_t offset, int whence) {
        auto* state = static_cast<State*>(opaque);
        const std::int64_t target = ffmpeg::seekTarget(offset, whence, state->ioPosition, state->fileSize);
        if (target >= 0 && !(whence & AVSEEK_SIZE)) state->ioPosition = target;
        return target;
    }

    // A fresh session at the start of the file. False when the file offers no decodable audio.
    bool openSession() {
        session.reset();
        ioPosition = 0;
        auto s = std::make_unique<AACFileReaderSession>();
        auto* buffer = static_cast<unsigned char*>(ffmpeg::api().av_malloc(ioBufferBytes));
        if (!buffer) return false;
        s->io = ffmpeg::api().avio_alloc_context(buffer, ioBufferBytes, 0, this, readIO, nullptr, seekIO);
        if (!s->io) {
            ffmpeg::api().av_free(buffer);
            return false;
        }
        s->format = ffmpeg::api().avformat_alloc_context();
        if (!s->format) return false;
        s->format->pb = s->io;
        s->format->flags |= AVFMT_FLAG_CUSTOM_IO;
        s->format->io_open = ffmpeg::refuseOpen;
        const AVInputFormat* input = ffmpeg::api().av_find_input_format(container == Container::mp4 ? "mov" : "aac");
        if (!input) return false;
        if (ffmpeg::api().avformat_open_input(&s->format, nullptr, input, nullptr) < 0)
            return false;  // frees the context

        // Rate and channels are taken from the decoded audio (an implicit SBR layer doubles the
        // rate the container names), so no probing by decoding is needed here.
        const AVCodec* decoder = nullptr;
        int index = ffmpeg::api().av_find_best_stream(s->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
        // That passes over streams of unknown rate (ADTS names it in every frame, not up front).
        for (unsigned i = 0; index < 0 && i < s->format->nb_streams; ++i) {
            const AVCodecParameters* parameters = s->format->streams[i]->codecpar;
            if (parameters->codec_type != AVMEDIA_TYPE_AUDIO) continue;
            decoder = ffmpeg::api().avcodec_find_decoder(parameters->codec_id);
            if (decoder) index = static_cast<int>(i);
        }
        if (index < 0 || !decoder) return false;
        for (unsigned i = 0; i < s->format->nb_streams; ++i)
            if (static_cast<int>(i) != index) s->format->streams[i]->discard = AVDISCARD_ALL;
        AVStream* stream = s->format->streams[index];
        s->streamIndex = index;
        if (stream->time_base.num <= 0 || stream->time_base.den <= 0) return false;

        s->codec = ffmpeg::api().avcodec_alloc_context3(decoder);
        if (!s->codec || ffmpeg::api().avcodec_parameters_to_context(s->codec, stream->codecpar) < 0) return false;
        s->codec->pkt_timebase = stream->time_base;
        s->codec->thread_count = 1;
        if (ffmpeg::api().avcodec_open2(s->codec, decoder, nullptr) < 0) return false;
        s->packet = ffmpeg::api().av_packet_alloc();
        s->frame = ffmpeg::api().av_frame_alloc();
        if (!s->packet || !s->frame) return false;

        timeBase = stream->time_base;
        session = std::move(s);
        carry.assign(static_cast<std::size_t>(channels), {});
        carryStart = 0;
        decodedEnd = 0;
        placeByTimestamp = false;
        lostPlace = false;
        ended = false;
        return true;
    }

    // The length the container records. ADTS records none: its frame headers are walked instead
    // (their samples are at the core rate, which an SBR layer doubles in the decoded audio). An MP4
    // file that records none (or 0, though its first packet decoded) is measured by decoding.
    bool measure() {
        AVStream* stream = session->format->streams[session->streamIndex];
        if (container == Container::mp4) {
            if (stream->duration == AV_NOPTS_VALUE || stream->duration <= 0) return measureByDecoding();
            frames = toFrames(stream->duration);
            return frames >= 0 && frames < maxTimestampFrames;
        }
        if (adtsRate <= 0) return false;
        frames = ffmpeg::api().av_rescale(adtsCoreFrames(fd, adtsOffset), sampleRate, adtsRate);
        return frames >= 0 && frames < maxTimestampFrames;
    }

    // Decodes on from the first block to the end, then goes back to the start. The decoder drops
    // the encoder delay and padding the file records, as it does for every read.
    bool measureByDecoding() {
        while (decodeNext()) {
            if (decodedEnd >= maxTimestampFrames) return false;
        }
        if (failed) return false;
        frames = decodedEnd;
        return restart();
    }

    // Decodes the next block into `carry`. False at the end or on a failure (`failed` set).
    bool decodeNext() {
        AACFileReaderSession& s = *session;
        for (;;) {
            int result = ffmpeg::api().avcodec_receive_frame(s.codec, s.frame);
            if (result == 0) {
                const bool taken = take(*s.frame);
                ffmpeg::api().av_frame_unref(s.frame);
                if (failed) return false;
                if (taken) return true;
                continue;
            }
            if (result == AVERROR_EOF) {
                ended = true;
                return false;
            }
            if (result != AVERROR(EAGAIN) || s.draining) return fail();
            result = ffmpeg::api().av_read_frame(s.format, s.packet);
            if (result == AVERROR_EOF) {
                s.draining = true;
                if (ffmpeg::api().avcodec_send_packet(s.codec, nullptr) < 0) return fail();
                continue;
            }
            if (result < 0) return fail();
            if (s.packet->stream_index != s.streamIndex) {
                ffmpeg::api().av_packet_unref(s.packet);
                continue;
            }
            const bool corrupt = (s.packet->flags & AV_PKT_FLAG_CORRUPT) != 0;
            result = corrupt ? AVERROR_INVALIDDATA : ffmpeg::api().avcodec_send_packet(s.codec, s.packet);
            ffmpeg::api().av_packet_unref(s.packet);
            if (result < 0) return fail();
        }
    }

    bool fail() {
        failed = true;
        return false;
    }

    // Converts a decoded frame into `carry`; false for an empty one.
    bool take(const AVFrame& frame) {
        const int n = frame.nb_samples;
        if (n <= 0) return false;
        if (sampleRate == 0) {
            const int rate = frame.sample_rate;
            const int count = frame.ch_layout.nb_channels;
            if (rate < 1 || rate > maxSampleRate || count < 1 || count > maxChannels) return fail();
            sampleRate = rate;
            channels = count;
            carry.assign(static_cast<std::size_t>(channels), {});
        }
        // Every block, and every later pass, must have the first block's shape.
        if (frame.ch_layout.nb_channels != channels || frame.sample_rate != sampleRate) return fail();
        // A timestamp far outside any real file's length is no place to count from.
        const std::int64_t ts = frame.best_effort_timestamp;
        const std::int64_t at = ts == AV_NOPTS_VALUE ? 0 : toFrames(ts);
        const bool placed = ts != AV_NOPTS_VALUE && at > -maxTimestampFrames && at < maxTimestampFrames;
        if (firstBlock) {
            origin = placed ? at : 0;
            firstBlock = false;
        }
        std::int64_t start = decodedEnd;
        if (placeByTimestamp) {
            if (placed) start = at - origin;
            else lostPlace = true;
        }
        placeByTimestamp = false;
        const auto count = static_cast<std::size_t>(n);
        for (auto& plane : carry) plane.resize(count);
        const auto format = static_cast<AVSampleFormat>(frame.format);
        if (format == AV_SAMPLE_FMT_FLTP) {
            for (int c = 0; c < channels; ++c)
                std::memcpy(carry[static_cast<std::size_t>(c)].data(), frame.extended_data[c], count * sizeof(float));
        } else {
            AACFileReaderSession& s = *session;
            if (!s.swr || s.swrFormat != format) {
                ffmpeg::api().swr_free(&s.swr);
                // Older releases take the layouts without const; they are only read.
                auto* layout = const_cast<AVChannelLayout*>(&frame.ch_layout);
                if (ffmpeg::api().swr_alloc_set_opts2(&s.swr, layout, AV_SAMPLE_FMT_FLTP, sampleRate, layout, format,
                                                      sampleRate, 0, nullptr) < 0 ||
                    ffmpeg::api().swr_init(s.swr) < 0)
                    return fail();
                s.swrFormat = format;
            }
            std::vector<std::uint8_t*> out(static_cast<std::size_t>(channels));
            for (int c = 0; c < channels; ++c)
                out[static_cast<std::size_t>(c)] = reinterpret_cast<std::uint8_t*>(
                    carry[static_cast<std::size_t>(c)].data());
            const int made = ffmpeg::api().swr_convert(s.swr, out.data(), n,
                                                       const_cast<const std::uint8_t**>(frame.extended_data), n);
            if (made != n) return fail();
        }
        carryStart = start;
        decodedEnd = start + n;
        return true;
    }

    // Back to the start of the file, placing blocks by counting from frame 0.
    bool restart() { return openSession(); }
};

AACFileReader::Container AACFileReader::sniff(int fd) {
    unsigned char head[10];
    if (!readAt(fd, head, sizeof head, 0)) return Container::none;
    if (hasBoxType(head)) return Container::mp4;
    return firstADTSHeader(fd) ? Container::adts : Container::none;
}

AACFileReader::AACFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
AACFileReader::~AACFileReader() = default;

std::unique_ptr<AACFileReader> AACFileReader::open(int fd, Container container) {
    auto state = std::make_unique<State>();
    state->fd = fd;
    if (fd < 0 || container == Container::none) return nullptr;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
    state->fileSize = st.st_size;
    state->container = container;
    if (container == Container::adts) {
        const auto start = firstADTSHeader(fd);
        if (!start) return nullptr;
        state->adtsOffset = start->offset;
        state->adtsRate = start->rate;
    }
    // Without FFmpeg's libraries no AAC file can be read, as with a codec they lack.
    if (!ffmpeg::load()) return nullptr;
    // The first block proves the stream decodes and gives the rate, the channels and the
    // timestamp of frame 0.
    if (!state->openSession() || !state->decodeNext() || !state->measure()) return nullptr;
    return std::unique_ptr<AACFileReader>(new AACFileReader(std::move(state)));
}

int AACFileReader::channels() const { return state_->channels; }
double AACFileReader::sampleRate() const { return state_->sampleRate; }
std::int64_t AACFileReader::frames() const { return state_->frames; }

bool AACFileReader::seek(std::int64_t frame) {
    State& s = *state_;
    if (!s.session || frame < 0 || frame > s.frames) return false;
    s.failed = false;
    const std::int64_t decoded = std::max(s.position, s.carryStart);
    if (frame >= s.carryStart && frame - decoded <= decodeAheadFrames) {
        s.position = frame;
        return true;
    }
    s.position = frame;
    // ADTS packets carry no timestamps to seek by.
    if (frame < seekPrerollFrames || s.container == Container::adts) return s.restart();
    const std::int64_t target = s.fromFrames(frame - seekPrerollFrames + s.origin);
    if (ffmpeg::api().av_seek_frame(s.session->format, s.session->streamIndex, target, AVSEEK_FLAG_BACKWARD) < 0)
        return s.restart();
    ffmpeg::api().avcodec_flush_buffers(s.session->codec);
    s.session->draining = false;
    s.ended = false;
    for (auto& plane : s.carry) plane.clear();
    s.carryStart = 0;
    s.decodedEnd = 0;
    s.placeByTimestamp = true;
    return true;
}

std::optional<std::vector<std::vector<float>>> AACFileReader::readPlanes(std::int64_t maxFrames) {
    State& s = *state_;
    if (!s.session) return std::nullopt;
    std::vector<std::vector<float>> planes(static_cast<std::size_t>(s.channels));
    std::int64_t remaining = std::min(maxFrames, s.frames - s.position);
    try {
        // Room for the whole read at once, unless the file is too small to hold that much audio
        // (a length the container merely claims must not drive the allocation).
        const std::int64_t reserve = std::min(remaining, s.fileSize * maxFramesPerByte + 65536);
        for (auto& plane : planes) plane.reserve(static_cast<std::size_t>(std::max<std::int64_t>(reserve, 0)));
        while (remaining > 0) {
            const auto held = static_cast<std::int64_t>(s.carry.front().size());
            if (s.lostPlace || s.carryStart > s.position) {
                // The seek landed after the target, or cannot tell where: a pass from the start
                // reaches it.
                if (!s.restart()) return std::nullopt;
                continue;
            }
            if (s.carryStart + held > s.position) {
                const auto offset = static_cast<std::size_t>(s.position - s.carryStart);
                const std::int64_t n = std::min(remaining, s.carryStart + held - s.position);
                for (std::size_t c = 0; c < planes.size(); ++c) {
                    const auto begin = s.carry[c].begin() + static_cast<std::ptrdiff_t>(offset);
                    planes[c].insert(planes[c].end(), begin, begin + static_cast<std::ptrdiff_t>(n));
                }
                s.position += n;
                remaining -= n;
                continue;
            }
            if (s.ended || !s.decodeNext()) {
                if (s.failed) return std::nullopt;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
    return planes;
}

}  // namespace qarn
