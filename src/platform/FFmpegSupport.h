#pragma once
// Shared by the AAC reader and writer only: FFmpeg's headers stay out of every other file.
#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}

namespace qarn::ffmpeg {

// Points FFmpeg's log at the sink of setMediaLibraryLogSink (dropping everything without one).
// Idempotent; call before any other FFmpeg function.
void installLog();

// Refuses every file or address FFmpeg would open on its own (references inside a container).
int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**);

// The position a custom I/O seek asks for (SEEK_SET, SEEK_CUR or SEEK_END from `position` in a
// file of `size` bytes; AVSEEK_SIZE asks for the size), or a negative FFmpeg error.
std::int64_t seekTarget(std::int64_t offset, int whence, std::int64_t position, std::int64_t size);

}  // namespace qarn::ffmpeg
