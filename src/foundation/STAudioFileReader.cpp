/*
 * Opens a file through the C bridge, copies its figures once and ties the handle to a shared
 * reader, whose last release closes it.
 */
#include "foundation/STAudioFileReader.h"

#include "dsp/zfx/AudioFileBridge.h"

namespace qarn {

std::shared_ptr<STAudioFileReader> STAudioFileReader::open(const std::filesystem::path& url) {
    const std::string path = url.string();
    if (path.empty()) return nullptr;
    bridge_audiofile* handle = bridge_audiofile_open(path.c_str());
    if (!handle) return nullptr;
    bridge_audiofile_info info{};
    if (!bridge_audiofile_get_info(handle, &info) || info.channels == 0 || !(info.sampleRate > 0)) {
        // No reader owns the handle yet, so a rejected file has to be closed here.
        bridge_audiofile_close(handle);
        return nullptr;
    }
    // The constructor is private, which `std::make_shared` could not reach.
    return std::shared_ptr<STAudioFileReader>(
        new STAudioFileReader(handle, info.channels, info.sampleRate, static_cast<int64_t>(info.frameCount)));
}

STAudioFileReader::~STAudioFileReader() { bridge_audiofile_close(handle_); }

}  // namespace qarn
