#pragma once
// The flat interface through which the scanner program probes VST3 bundles. Nothing here throws or
// writes to any stream; a module that crashes or hangs while loading is not caught.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// What a probe found: NUL-terminated texts, each cut to fit its field.
typedef struct Vst3ProbeInfo {
    char uid[64];  // the class identifier: 32 upper-case hexadecimal digits, bytes in memory order
    char name[256];
    char vendor[256];
    char version[64];
    char subCategories[256];  // joined by "|"
    int32_t isInstrument;     // 1 when a sub-category is exactly "Instrument"
} Vst3ProbeInfo;

// The number of standard VST3 folders.
int32_t vst3_host_standard_path_count(void);
// Writes standard folder `index` into `buffer` (cut to `size` - 1 bytes, NUL-terminated) and
// returns 0; -1, writing nothing, for a null buffer, a size below 1 or an index out of range.
int32_t vst3_standard_path_at(int32_t index, char* buffer, int32_t size);
// Loads the bundle (a ".vst3" folder, or a shared object) at `path` and copies its first class of
// the category "Audio Module Class" into `info`: 0. The module cannot be loaded: -1; it offers no
// such class: -2; a null argument: -3. `info` is left untouched unless the result is 0.
int32_t vst3_probe_bundle(const char* path, Vst3ProbeInfo* info);

#ifdef __cplusplus
}
#endif
