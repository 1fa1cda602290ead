#pragma once
// One hosted VST3 plug-in instance behind a flat interface: created, fed and destroyed on the
// control thread, rendered on the render thread, fed parameter changes and MIDI by one producer
// thread each. Every function accepts a null unit and then does nothing.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct Vst3UnitC Vst3UnitC;
typedef void (*Vst3ResizeCallback)(void* context, int32_t width, int32_t height);

// Null when the arguments are unusable or the plug-in cannot be loaded, created, set up or
// activated. Four set-up failures write a one-line diagnostic to `diagnosticFd` when it is 0 or more.
Vst3UnitC* vst3_unit_create(const char* bundlePath, const char* classId, int32_t diagnosticFd, int32_t maxFrames,
                            double sampleRate);
// Does nothing at all while the leak-on-exit flag is set. Never while the unit renders.
void vst3_unit_destroy(Vst3UnitC* unit);
void vst3_set_leak_on_exit(int32_t flag);
int32_t vst3_leak_on_exit(void);

// Render thread. 0; -1 null unit or buffer or count below 1; -2 count above the maximum; -3 the
// plug-in's processing failed (that chunk keeps its input).
int32_t vst3_unit_render(Vst3UnitC* unit, float* left, float* right, int32_t count);
void vst3_unit_set_param(Vst3UnitC* unit, uint32_t id, float value);
void vst3_unit_set_mix(Vst3UnitC* unit, float mix);
void vst3_unit_set_bypass(Vst3UnitC* unit, int32_t flag);
int32_t vst3_unit_latency(Vst3UnitC* unit);

// Bytes written; -1 bad argument; -2 the plug-in failed to write its state; -3 the state is larger
// than `capacity` (nothing copied).
int32_t vst3_unit_get_state(Vst3UnitC* unit, uint8_t* buffer, int32_t capacity);
// 0; -1 bad argument; -2 the plug-in refused the state.
int32_t vst3_unit_set_state(Vst3UnitC* unit, const uint8_t* bytes, int32_t length);

int32_t vst3_unit_param_count(Vst3UnitC* unit);
// 0; -1 bad argument or no controller; -2 no such parameter. Texts are cut to their buffers and
// NUL-terminated.
int32_t vst3_unit_param_info(Vst3UnitC* unit, int32_t index, char* name, int32_t nameSize, char* unitLabel,
                             int32_t unitLabelSize, double* defaultValue, int32_t* automatable);
uint32_t vst3_unit_param_id_at(Vst3UnitC* unit, int32_t index);
// A MIDI message at `offset` frames into the next render call.
void vst3_unit_midi(Vst3UnitC* unit, uint8_t status, uint8_t data1, uint8_t data2, int32_t offset);

void* vst3_editor_create(Vst3UnitC* unit, void* parent);
void vst3_editor_destroy(Vst3UnitC* unit, void* view);
int32_t vst3_editor_size(Vst3UnitC* unit, void* view, int32_t* width, int32_t* height);
void vst3_editor_set_resize_cb(Vst3UnitC* unit, Vst3ResizeCallback callback, void* context);
int32_t vst3_editor_resize(Vst3UnitC* unit, void* view, int32_t width, int32_t height);

#ifdef __cplusplus
}
#endif
