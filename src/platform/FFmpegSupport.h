#pragma once
// Shared by the AAC reader and writer only: FFmpeg's headers stay out of every other file.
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

}  // namespace qarn::ffmpeg
