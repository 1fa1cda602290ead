#pragma once
// Shared by the RtAudio and RtMidi backends only.
//
// RtAudio and RtMidi (with ALSA, PulseAudio, JACK and the score of libraries beneath them) are
// opened on first use rather than with the program: only a program that reaches a sound device
// pays for loading them. Both libraries' C interfaces are used, typed from the headers they
// compile against; the library file opened is the one those headers belong to.
#include <rtaudio/rtaudio_c.h>
#include <rtmidi/rtmidi_c.h>

namespace qarn::sound_libraries {

// Every RtAudio function the backend calls, without the "rtaudio_" prefix.
#define QARN_RTAUDIO_FUNCTIONS(X) \
    X(api_name)                   \
    X(close_stream)               \
    X(compiled_api)               \
    X(create)                     \
    X(destroy)                    \
    X(device_count)               \
    X(error)                      \
    X(get_default_input_device)   \
    X(get_default_output_device)  \
    X(get_device_info)            \
    X(get_num_compiled_apis)      \
    X(get_stream_latency)         \
    X(get_stream_sample_rate)     \
    X(is_stream_open)             \
    X(is_stream_running)          \
    X(open_stream)                \
    X(show_warnings)              \
    X(start_stream)               \
    X(stop_stream)

// Every RtMidi function the backend calls, without the "rtmidi_" prefix.
#define QARN_RTMIDI_FUNCTIONS(X) \
    X(close_port)                \
    X(get_port_count)            \
    X(get_port_name)             \
    X(in_cancel_callback)        \
    X(in_create)                 \
    X(in_free)                   \
    X(in_ignore_types)           \
    X(in_set_callback)           \
    X(open_port)

struct RtAudioLibrary {
#define QARN_RTAUDIO_MEMBER(name) decltype(&::rtaudio_##name) name = nullptr;
    QARN_RTAUDIO_FUNCTIONS(QARN_RTAUDIO_MEMBER)
#undef QARN_RTAUDIO_MEMBER
};

struct RtMidiLibrary {
#define QARN_RTMIDI_MEMBER(name) decltype(&::rtmidi_##name) name = nullptr;
    QARN_RTMIDI_FUNCTIONS(QARN_RTMIDI_MEMBER)
#undef QARN_RTMIDI_MEMBER
};

// Open the library once; false when it cannot be opened (then its api function must not be
// used). Opening either also keeps libasound's own error printer quiet: without a card or a
// sequencer it writes its complaints to standard error, and we report through our log instead.
// Thread-safe; later calls only return the first answer.
bool loadRtAudio();
const RtAudioLibrary& rtaudio();

bool loadRtMidi();
const RtMidiLibrary& rtmidi();

// The file names (sonames) the two are opened by.
const char* rtaudioFileName();
const char* rtmidiFileName();

}  // namespace qarn::sound_libraries
