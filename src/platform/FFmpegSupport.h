#pragma once
// Shared by the AAC reader and writer only: FFmpeg's headers stay out of every other file.
//
// FFmpeg's libraries (and the hundred-odd libraries they load in turn) are opened on first use
// rather than with the program: most runs never read or write an AAC file, and every program
// start would otherwise pay for loading and relocating them.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace qarn::ffmpeg {

// Every FFmpeg function the reader and writer call, typed from the headers they compile against.
#define QARN_FFMPEG_FUNCTIONS(X)       \
    X(av_channel_layout_copy)          \
    X(av_channel_layout_default)       \
    X(av_dict_free)                    \
    X(av_dict_set_int)                 \
    X(av_find_best_stream)             \
    X(av_find_input_format)            \
    X(av_frame_alloc)                  \
    X(av_frame_free)                   \
    X(av_frame_get_buffer)             \
    X(av_frame_make_writable)          \
    X(av_frame_unref)                  \
    X(av_free)                         \
    X(av_freep)                        \
    X(av_guess_format)                 \
    X(av_interleaved_write_frame)      \
    X(av_log_format_line2)             \
    X(av_log_set_callback)             \
    X(av_malloc)                       \
    X(av_packet_alloc)                 \
    X(av_packet_free)                  \
    X(av_packet_rescale_ts)            \
    X(av_packet_unref)                 \
    X(av_read_frame)                   \
    X(av_rescale)                      \
    X(av_rescale_q)                    \
    X(av_seek_frame)                   \
    X(av_strdup)                       \
    X(av_strerror)                     \
    X(av_write_trailer)                \
    X(avcodec_alloc_context3)          \
    X(avcodec_find_decoder)            \
    X(avcodec_find_encoder_by_name)    \
    X(avcodec_flush_buffers)           \
    X(avcodec_free_context)            \
    X(avcodec_open2)                   \
    X(avcodec_parameters_from_context) \
    X(avcodec_parameters_to_context)   \
    X(avcodec_receive_frame)           \
    X(avcodec_receive_packet)          \
    X(avcodec_send_frame)              \
    X(avcodec_send_packet)             \
    X(avformat_alloc_context)          \
    X(avformat_alloc_output_context2)  \
    X(avformat_close_input)            \
    X(avformat_free_context)           \
    X(avformat_new_stream)             \
    X(avformat_open_input)             \
    X(avformat_write_header)           \
    X(avio_alloc_context)              \
    X(avio_context_free)               \
    X(avio_flush)                      \
    X(swr_alloc_set_opts2)             \
    X(swr_convert)                     \
    X(swr_free)                        \
    X(swr_init)

struct Library {
#define QARN_FFMPEG_MEMBER(name) decltype(&::name) name = nullptr;
    QARN_FFMPEG_FUNCTIONS(QARN_FFMPEG_MEMBER)
#undef QARN_FFMPEG_MEMBER
};

// Opens FFmpeg's libraries once (of the major versions the headers name) and points FFmpeg's log
// at the sink of setMediaLibraryLogSink. False when they cannot be opened; then api() must not be
// used. Thread-safe; later calls only return the first answer.
bool load();
// The functions of a successful load().
const Library& api();

// Refuses every file or address FFmpeg would open on its own (references inside a container).
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// The position a custom I/O seek asks for (SEEK_SET, SEEK_CUR or SEEK_END from `position` in a
// file of `size` bytes; AVSEEK_SIZE asks for the size), or a negative FFmpeg error.
std::int64_t seekTarget(std::int64_t offset, int whence, std::int64_t position, std::int64_t size);

}  // namespace qarn::ffmpeg
