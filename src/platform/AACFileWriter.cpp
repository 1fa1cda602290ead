/*
 * Encodes float planes to AAC in an M4A container through FFmpeg, with all output going through a
 * temporary file that is committed at the end. Samples go block by block into the encoder, each
 * packet that comes out goes to the muxer, and the muxer's bytes reach the file through the write
 * and seek callbacks of a custom AVIO context. FFmpeg reports failures as negative codes and the
 * callbacks park their exceptions in the sink; one checking lambda turns both into C++ exceptions.
 * The order is fixed: open the encoder, write the header, send blocks, flush the encoder, write
 * the trailer, flush the AVIO buffer, commit.
 */
#include "platform/AACFileWriter.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string_view>

#include "platform/FFmpegSupport.h"
#include "platform/Files.h"

namespace qarn {

// The base class is initialised before reason_, so the message is built from the text before it is
// moved away.
AACEncodeError::AACEncodeError(std::string reason)
    : Error("The audio could not be encoded: " + reason), reason_(std::move(reason)) {}

std::string AACEncodeError::describe() const { return "encodeFailed(\"" + reason_ + "\")"; }

namespace {

constexpr int outputBufferBytes = 65536;

// The muxer's output into the temporary file; it seeks back to fill in sizes once they are known.
// Exceptions stay here and are raised again once FFmpeg has returned.
struct EncodedFileSink {
    AtomicFileWriter* file = nullptr;
    // Where the next write lands. It differs from the file's size after the muxer has seeked back.
    std::uint64_t position = 0;
    std::exception_ptr error;

    // AVIO calls this with each filled buffer. The part that lies before the file's end overwrites
    // and the rest is appended: with 100 bytes in the file and position 90, a 20-byte write
    // replaces 10 bytes, appends 10 and leaves position at 110.
    static int write(void* opaque, std::uint8_t* buffer, int size) {
        auto* sink = static_cast<EncodedFileSink*>(opaque);
        if (size <= 0) return 0;
        try {
            std::string_view bytes(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(size));
            const std::uint64_t end = sink->file->size();
            std::uint64_t at = sink->position;
            if (at < end) {
                const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), end - at));
                sink->file->writeAt(at, bytes.substr(0, n));
                bytes.remove_prefix(n);
                at += n;
            } else if (at > end) {
                // Position lies past the end, so the gap is filled with zeros first; the append
                // that follows then lands at the right offset.
                sink->file->write(std::string(static_cast<std::size_t>(at - end), '\0'));
            }
            if (!bytes.empty()) sink->file->write(bytes);
            sink->position = at + bytes.size();
            return size;
        } catch (...) {
            sink->error = std::current_exception();
            return AVERROR(EIO);
        }
    }

    static std::int64_t seek(void* opaque, std::int64_t offset, int whence) {
        auto* sink = static_cast<EncodedFileSink*>(opaque);
        const std::int64_t target = ffmpeg::seekTarget(offset, whence, static_cast<std::int64_t>(sink->position),
                                                       static_cast<std::int64_t>(sink->file->size()));
        // AVSEEK_SIZE only asks for the size, so it must not move the position; neither does a
        // negative target.
        if (target >= 0 && !(whence & AVSEEK_SIZE)) sink->position = static_cast<std::uint64_t>(target);
        return target;
    }
};

// Owns every FFmpeg object of one encoding, so that a throw at any step frees what exists by then.
// Members still null are accepted by the free functions, apart from io, which is tested before its
// buffer is reached.
struct EncoderSession {
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;

    ~EncoderSession() {
        ffmpeg::api().av_packet_free(&packet);
        ffmpeg::api().av_frame_free(&frame);
        ffmpeg::api().avcodec_free_context(&codec);
        ffmpeg::api().avformat_free_context(format);
        // The buffer is freed through the context because AVIO may have replaced the one it was
        // given. avio_context_free does not free it.
        if (io) ffmpeg::api().av_freep(&io->buffer);
        ffmpeg::api().avio_context_free(&io);
    }
};

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    ffmpeg::api().av_strerror(code, text, sizeof text);
    return text;
}

}  // namespace

void writeAACFile(const std::vector<std::vector<float>>& planes, int sampleRate, int bitRate,
                  const std::filesystem::path& path) {
    const auto channels = static_cast<int>(planes.size());
    // Also turns away an empty list, which planes.front() below relies on.
    if (channels < 1 || channels > 2) throw AACEncodeError("only mono and stereo are written");
    if (sampleRate < 1 || bitRate < 1) throw AACEncodeError("no sample rate or bit rate");
    if (!ffmpeg::load()) throw AACEncodeError("FFmpeg's libraries could not be opened");

    const AVCodec* encoder = ffmpeg::api().avcodec_find_encoder_by_name("aac");
    const AVOutputFormat* container = ffmpeg::api().av_guess_format("ipod", nullptr, nullptr);
    if (!encoder || !container) throw AACEncodeError("FFmpeg has no AAC encoder or M4A muxer");

    // Declaration order matters: the session is destroyed first, while the sink and file its AVIO
    // context points to still exist. The file goes last and drops the temporary file if nothing
    // was committed.
    AtomicFileWriter file(path);
    EncodedFileSink sink{&file, 0, nullptr};
    EncoderSession s;
    auto check = [&](int result, const char* what) {
        // Looked at before the result, since FFmpeg would only pass on a bare I/O code and may
        // even report success for a write that failed earlier.
        if (sink.error) std::rethrow_exception(sink.error);
        if (result < 0) throw AACEncodeError(std::string(what) + ": " + errorText(result));
    };

    auto* buffer = static_cast<unsigned char*>(ffmpeg::api().av_malloc(outputBufferBytes));
    if (!buffer) throw std::bad_alloc();
    // The 1 makes the context writable, and the null stands in for the read callback. Once this
    // succeeds the session owns the buffer; until then it has to be freed by hand.
    s.io = ffmpeg::api().avio_alloc_context(buffer, outputBufferBytes, 1, &sink, nullptr, EncodedFileSink::write,
                                            EncodedFileSink::seek);
    if (!s.io) {
        ffmpeg::api().av_free(buffer);
        throw std::bad_alloc();
    }
    check(ffmpeg::api().avformat_alloc_output_context2(&s.format, container, nullptr, nullptr), "container");
    s.format->pb = s.io;
    s.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    s.format->io_open = ffmpeg::refuseOpen;
    // The muxer never opens it (the output is ours), but warns when the name does not end in .m4a.
    s.format->url = ffmpeg::api().av_strdup("audio.m4a");

    s.codec = ffmpeg::api().avcodec_alloc_context3(encoder);
    if (!s.codec) throw std::bad_alloc();
    s.codec->sample_fmt = AV_SAMPLE_FMT_FLTP;
    s.codec->sample_rate = sampleRate;
    ffmpeg::api().av_channel_layout_default(&s.codec->ch_layout, channels);
    s.codec->bit_rate = bitRate;
    s.codec->profile = FF_PROFILE_AAC_LOW;
    // One tick per sample frame, so a frame's pts is simply its index in the input.
    s.codec->time_base = AVRational{1, sampleRate};
    s.codec->thread_count = 1;
    // MP4 keeps the codec configuration once in its header instead of in the packets. The flag has
    // to be set before the encoder is opened.
    if (container->flags & AVFMT_GLOBALHEADER) s.codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    check(ffmpeg::api().avcodec_open2(s.codec, encoder, nullptr), "encoder");

    AVStream* stream = ffmpeg::api().avformat_new_stream(s.format, nullptr);
    if (!stream) throw std::bad_alloc();
    // Copied only after opening, when the encoder has filled in its configuration data and frame
    // size.
    check(ffmpeg::api().avcodec_parameters_from_context(stream->codecpar, s.codec), "stream");
    stream->time_base = s.codec->time_base;
    // The edit list that trims the encoder's delay and padding counts in the movie's time scale:
    // at the sample rate it records the exact length, where the default milliseconds cut it.
    AVDictionary* options = nullptr;
    ffmpeg::api().av_dict_set_int(&options, "movie_timescale", sampleRate, 0);
    // The result is kept until the dictionary is freed, because check may throw.
    const int header = ffmpeg::api().avformat_write_header(s.format, &options);
    ffmpeg::api().av_dict_free(&options);
    check(header, "header");

    s.packet = ffmpeg::api().av_packet_alloc();
    s.frame = ffmpeg::api().av_frame_alloc();
    if (!s.packet || !s.frame) throw std::bad_alloc();
    const int blockFrames = s.codec->frame_size > 0 ? s.codec->frame_size : 1024;
    s.frame->format = s.codec->sample_fmt;
    s.frame->sample_rate = sampleRate;
    s.frame->nb_samples = blockFrames;
    check(ffmpeg::api().av_channel_layout_copy(&s.frame->ch_layout, &s.codec->ch_layout), "layout");
    // Allocated for a full block; a shorter last block only lowers nb_samples within it.
    check(ffmpeg::api().av_frame_get_buffer(s.frame, 0), "frame");

    // Moves every packet the encoder has ready into the muxer. EAGAIN means it wants more input
    // and EOF that it is fully flushed; both end the loop normally. The muxer takes over each
    // packet's data, so the same packet object can be filled again.
    auto drain = [&] {
        for (;;) {
            const int result = ffmpeg::api().avcodec_receive_packet(s.codec, s.packet);
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return;
            check(result, "encoding");
            // Writing the header may have changed the stream's time base, so the two are not
            // assumed equal.
            ffmpeg::api().av_packet_rescale_ts(s.packet, s.codec->time_base, stream->time_base);
            s.packet->stream_index = stream->index;
            check(ffmpeg::api().av_interleaved_write_frame(s.format, s.packet), "writing");
        }
    };

    const std::size_t frames = planes.front().size();
    const bool smallLastBlock = (encoder->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME) != 0;
    for (std::size_t at = 0; at < frames; at += static_cast<std::size_t>(blockFrames)) {
        // The encoder may still hold the previous block's buffer; this gives the frame its own
        // copy when it does.
        check(ffmpeg::api().av_frame_make_writable(s.frame), "frame");
        const std::size_t n = std::min(frames - at, static_cast<std::size_t>(blockFrames));
        // With 2500 frames and blocks of 1024, the third block starts at 2048 and has 452 frames.
        // It is sent as 452 if the encoder takes a short last block, otherwise as 1024 with 572
        // zeros at the end.
        s.frame->nb_samples = smallLastBlock ? static_cast<int>(n) : blockFrames;
        for (int c = 0; c < channels; ++c) {
            const auto& plane = planes[static_cast<std::size_t>(c)];
            auto* out = reinterpret_cast<float*>(s.frame->extended_data[c]);
            // The size is compared before subtracting because the unsigned difference would wrap
            // for a plane that ended earlier.
            const std::size_t have = plane.size() > at ? std::min(plane.size() - at, n) : 0;
            if (have > 0) std::memcpy(out, plane.data() + at, have * sizeof(float));
            std::fill(out + have, out + s.frame->nb_samples, 0.0f);
        }
        s.frame->pts = static_cast<std::int64_t>(at);
        check(ffmpeg::api().avcodec_send_frame(s.codec, s.frame), "encoding");
        drain();
    }
    // A null frame starts the flush: the encoder gives out the packets it was still holding back,
    // which must be written before the trailer.
    check(ffmpeg::api().avcodec_send_frame(s.codec, nullptr), "encoding");
    drain();
    check(ffmpeg::api().av_write_trailer(s.format), "trailer");
    // Bytes may still sit in the AVIO buffer. They have to reach the sink, and its errors be
    // checked, before the commit replaces the target.
    ffmpeg::api().avio_flush(s.io);
    check(s.io->error, "writing");
    file.commit();
}

}  // namespace qarn
