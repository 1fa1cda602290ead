/*
 * Opens FFmpeg's shared libraries at run time, fills one table of function pointers from them and
 * passes their log lines to a sink the program sets. load() and api() both go through loaded(),
 * whose static result is computed once, so a failed opening is remembered just as a successful one
 * is. The sink lives apart from the table behind its own mutex and can be set before or after the
 * libraries are opened.
 */
#include "platform/FFmpegSupport.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstdarg>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "platform/AACFileReader.h"

namespace qarn {

namespace {

using LogSink = std::function<void(std::string_view)>;

std::mutex& logSinkMutex() {
    static std::mutex mutex;
    return mutex;
}

// Read and replaced only under logSinkMutex. The shared pointer lets a thread inside forwardLog
// finish its call to a sink that another thread has just replaced.
std::shared_ptr<const LogSink>& logSinkSlot() {
    static std::shared_ptr<const LogSink> sink;
    return sink;
}

// The lock ends with this copy, so the sink itself runs unlocked and may call
// setMediaLibraryLogSink without a deadlock.
std::shared_ptr<const LogSink> currentLogSink() {
    std::lock_guard lock(logSinkMutex());
    return logSinkSlot();
}

// FFmpeg writes a line in pieces; each thread collects its own until the line ends.
void forwardLog(void* object, int level, const char* format, va_list args) {
    // In FFmpeg a higher level is less severe, so info and debug messages stop here before they
    // touch the pending line.
    if (level > AV_LOG_WARNING) return;
    const auto sink = currentLogSink();
    if (!sink) return;
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[1024];
    va_list copy;
    va_copy(copy, args);
    ffmpeg::api().av_log_format_line2(object, level, format, copy, piece, sizeof piece, &printPrefix);
    va_end(copy);
    pending += piece;
    // A runaway message without a line end is cut rather than kept growing.
    if (!pending.empty() && (pending.back() == '\n' || pending.size() > 4096)) {
        while (!pending.empty() && (pending.back() == '\n' || pending.back() == '\r')) pending.pop_back();
        if (!pending.empty()) (*sink)(pending);
        pending.clear();
    }
}

}  // namespace

// Setting a sink does not open FFmpeg: load() routes its log once it is opened.
void setMediaLibraryLogSink(std::function<void(std::string_view)> sink) {
    std::lock_guard lock(logSinkMutex());
    logSinkSlot() = sink ? std::make_shared<const LogSink>(std::move(sink)) : nullptr;
}

namespace ffmpeg {

namespace {

#define QARN_FFMPEG_TEXT(x) #x
// The second macro is needed so that the version macro is expanded before it becomes text: a major
// version of 59 gives "libavutil.so.59", not the macro's name.
#define QARN_FFMPEG_SONAME(base, major) "lib" base ".so." QARN_FFMPEG_TEXT(major)

Library* openLibraries() {
    // Lowest first, as they depend on each other; each stays open for the rest of the process.
    const char* const names[] = {
        QARN_FFMPEG_SONAME("avutil", LIBAVUTIL_VERSION_MAJOR),
        QARN_FFMPEG_SONAME("swresample", LIBSWRESAMPLE_VERSION_MAJOR),
        QARN_FFMPEG_SONAME("avcodec", LIBAVCODEC_VERSION_MAJOR),
        QARN_FFMPEG_SONAME("avformat", LIBAVFORMAT_VERSION_MAJOR),
    };
    void* handles[std::extent_v<decltype(names)>] = {};
    for (std::size_t i = 0; i < std::size(names); ++i)
        if (!(handles[i] = ::dlopen(names[i], RTLD_NOW | RTLD_LOCAL))) return nullptr;
    auto find = [&](const char* name) -> void* {
        for (void* handle : handles)
            if (void* symbol = ::dlsym(handle, name)) return symbol;
        return nullptr;
    };
    static Library library;
// One missing function fails the whole opening, so a table that is handed out has no null pointer
// in it.
#define QARN_FFMPEG_BIND(name) \
    if (!(library.name = reinterpret_cast<decltype(library.name)>(find(#name)))) return nullptr;
    QARN_FFMPEG_FUNCTIONS(QARN_FFMPEG_BIND)
#undef QARN_FFMPEG_BIND
    library.av_log_set_callback(forwardLog);
    return &library;
}

const Library* loaded() {
    static const Library* const library = openLibraries();
    return library;
}

}  // namespace

bool load() { return loaded() != nullptr; }

const Library& api() { return *loaded(); }

int refuseOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

std::int64_t seekTarget(std::int64_t offset, int whence, std::int64_t position, std::int64_t size) {
    if (whence & AVSEEK_SIZE) return size;
    std::int64_t base = 0;
    // AVSEEK_FORCE is only a hint that may be combined with the other values, so it is masked out
    // before they are compared.
    switch (whence & ~AVSEEK_FORCE) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = position; break;
        case SEEK_END: base = size; break;
        default: return AVERROR(EINVAL);
    }
    // The overflow test comes first, so the sum is formed only when it fits. From position 100,
    // SEEK_CUR with -20 gives 80, while -120 would land before the start and gives EINVAL.
    if ((offset > 0 && base > INT64_MAX - offset) || base + offset < 0) return AVERROR(EINVAL);
    return base + offset;
}

}  // namespace ffmpeg

}  // namespace qarn
