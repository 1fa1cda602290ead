#pragma once
// The effect-chain engine's flat interface: plain functions over an opaque chain handle. A null
// handle, a null pointer or a negative index makes a call do nothing; nothing throws.
//
// Threads: one control thread calls everything but zfx_chain_process; one audio thread calls
// zfx_chain_process. A thread that has processed a chain is an audio thread for the rest of its
// life, and the control calls refuse to run on it (reported, then ignored or -1).
#include <cstdint>

extern "C" {

typedef struct zfx_chain zfx_chain;

// A chain prepared for the sample rate, the most frames one call carries and the most channels.
// Null only when memory runs out. A chain with fewer than 2 channels, a largest block below 1 or a
// sample rate that is not a positive number passes audio through.
zfx_chain* zfx_chain_create(double sampleRate, int32_t maxBlockSize, int32_t numChannels);
// Must not overlap a zfx_chain_process call on the same chain.
void zfx_chain_destroy(zfx_chain* chain);
// The new slot's index (0 for the first module), or -1 for a null chain or a type name that is not
// one of the module names (compared exactly).
int32_t zfx_chain_add_module(zfx_chain* chain, const char* typeName);
void zfx_chain_set_bypass(zfx_chain* chain, int32_t slot, int32_t bypassed);
// Clamped to 0 ... 1; a value that is not finite is ignored.
void zfx_chain_set_mix(zfx_chain* chain, int32_t slot, float mix);
int32_t zfx_chain_latency(zfx_chain* chain);
// Queues a change of the parameter with this key (exact bytes) for the next processed block. Dropped
// for an unknown slot or key, a value that is not finite, and when 1023 changes are already waiting.
void zfx_chain_push_param(zfx_chain* chain, int32_t slot, const char* key, float value);
// Processes a stereo block in place. Nothing happens for a null chain or pointer or fewer than 1 frame.
void zfx_chain_process(zfx_chain* chain, float* left, float* right, int32_t frames);
}
