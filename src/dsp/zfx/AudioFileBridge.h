#pragma once
// A flat C interface for learning an audio file's format facts before decoding it, over the
// libsndfile reader. Handles are opaque; every function tolerates null arguments.
#include <cstdint>

extern "C" {

typedef struct bridge_audiofile bridge_audiofile;

typedef struct bridge_audiofile_info {
    uint32_t channels;
    double sampleRate;    // frames per second
    uint64_t frameCount;  // as the header reports it
    int32_t type;         // the reader's container code (libsndfile's SF_FORMAT_* major type)
} bridge_audiofile_info;

// Null for a null path or a file that cannot be opened as audio.
bridge_audiofile* bridge_audiofile_open(const char* path);
// 1 after filling all four fields; 0, writing nothing, when either pointer is null.
int bridge_audiofile_get_info(const bridge_audiofile* handle, bridge_audiofile_info* info);
// A null handle is ignored.
void bridge_audiofile_close(bridge_audiofile* handle);
}
