/*
 * Opens the RtAudio and RtMidi shared libraries on demand and fills a table of function pointers
 * for each. The load functions and the table accessors share one static result per library, so
 * opening is tried once and a failure is kept as well. Callers must see the load function return
 * true before using the accessor, which dereferences that result.
 */
#include "platform/SoundLibraries.h"

#include <alsa/asoundlib.h>
#include <dlfcn.h>

namespace qarn::sound_libraries {

namespace {

void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

// RtAudio and RtMidi have loaded libasound by now, so this finds that copy; without it there is
// nothing to quiet.
void quietenAlsa() {
    void* handle = ::dlopen(QARN_ALSA_SONAME, RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    if (!handle) return;
    if (auto set = reinterpret_cast<decltype(&::snd_lib_error_set_handler)>(
            ::dlsym(handle, "snd_lib_error_set_handler")))
        set(&quietAlsa);
}

RtAudioLibrary* openRtAudio() {
    void* handle = ::dlopen(QARN_RTAUDIO_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static RtAudioLibrary library;
// `#name` builds the symbol, so `create` looks up "rtaudio_create". One missing symbol rejects the
// whole library, hence a table that is handed out has no null entries.
#define QARN_RTAUDIO_BIND(name) \
    if (!(library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, "rtaudio_" #name)))) return nullptr;
    QARN_RTAUDIO_FUNCTIONS(QARN_RTAUDIO_BIND)
#undef QARN_RTAUDIO_BIND
    quietenAlsa();
    return &library;
}

RtMidiLibrary* openRtMidi() {
    void* handle = ::dlopen(QARN_RTMIDI_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    static RtMidiLibrary library;
#define QARN_RTMIDI_BIND(name) \
    if (!(library.name = reinterpret_cast<decltype(library.name)>(::dlsym(handle, "rtmidi_" #name)))) return nullptr;
    QARN_RTMIDI_FUNCTIONS(QARN_RTMIDI_BIND)
#undef QARN_RTMIDI_BIND
    quietenAlsa();
    return &library;
}

const RtAudioLibrary* loadedRtAudio() {
    // Initialization of a local static runs once, and concurrent first callers wait for it.
    static const RtAudioLibrary* const library = openRtAudio();
    return library;
}

const RtMidiLibrary* loadedRtMidi() {
    static const RtMidiLibrary* const library = openRtMidi();
    return library;
}

}  // namespace

bool loadRtAudio() { return loadedRtAudio() != nullptr; }
const RtAudioLibrary& rtaudio() { return *loadedRtAudio(); }

bool loadRtMidi() { return loadedRtMidi() != nullptr; }
const RtMidiLibrary& rtmidi() { return *loadedRtMidi(); }

const char* rtaudioFileName() { return QARN_RTAUDIO_SONAME; }
const char* rtmidiFileName() { return QARN_RTMIDI_SONAME; }

}  // namespace qarn::sound_libraries
