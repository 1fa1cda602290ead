/*
 * Wraps the C++ sound file reader in a heap handle that C code can hold: open creates it, get_info
 * copies facts out, and close frees handle and reader together.
 */
#include "dsp/zfx/AudioFileBridge.h"

#include <memory>
#include <new>

#include "platform/SoundFile.h"

struct bridge_audiofile {
    std::unique_ptr<qarn::SoundFile> file;
};

extern "C" {

bridge_audiofile* bridge_audiofile_open(const char* path) {
    if (!path) return nullptr;
    auto file = qarn::SoundFile::open(path);
    if (!file) return nullptr;
    // If the allocation fails the result is null and the local pointer still closes the reader.
    return new (std::nothrow) bridge_audiofile{std::move(file)};
}

int bridge_audiofile_get_info(const bridge_audiofile* handle, bridge_audiofile_info* info) {
    if (!handle || !info) return 0;
    const qarn::SoundFile& file = *handle->file;
    info->channels = static_cast<uint32_t>(file.channels());
    info->sampleRate = file.sampleRate();
    info->frameCount = static_cast<uint64_t>(file.frames());
    info->type = static_cast<int32_t>(file.fileType());
    return 1;
}

void bridge_audiofile_close(bridge_audiofile* handle) { delete handle; }
}
