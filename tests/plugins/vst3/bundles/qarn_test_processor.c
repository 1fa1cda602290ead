/*
 * Test plug-ins that process: a gain effect with a separate controller, a class whose first output
 * is mono, one with 300 parameters, and (each in its own bundle) one that aborts in initialize and
 * a sine instrument (one voice; its level is the first state byte over 255, 0 meaning 0.5). With
 * QARN_TEST_MONO_DEFAULT the gain and the sine start with a mono main output that becomes stereo
 * when the host arranges it so, and report its channels as arranged. The ABI layouts are
 * transcribed here on their own from the public ABI description, apart from the host's
 * declarations. Every process call is recorded for the tests to read.
 */
#include <math.h>
#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Implements a VST3 module as plain structs that begin with pointers to function tables.
   GetPluginFactory returns a static factory, whose create function builds a plugin object and lets
   query_any choose which embedded table pointer the host receives. Functions that need the object
   work back from that pointer, so component, processor and controller calls share one state and
   one reference count. A process call records its input, applies parameter changes, then renders
   by kind. Records, switches and counters are file-wide, shared by all instances and reached
   through the qarn_test_ exports. Processing setup must precede rendering, because the sine
   divides by the sample rate. */
#define EXPORT __attribute__((visibility("default")))

typedef int32_t tresult;
typedef uint16_t char16;
enum { RES_NO_INTERFACE = -1, RES_OK = 0, RES_FALSE = 1, RES_INVALID_ARGUMENT = 2, RES_NOT_IMPLEMENTED = 3 };

/* Spells four 32-bit words as 16 bytes, most significant byte first, so 0x51A7C0DE becomes 51 A7
   C0 DE. Identifiers are compared with memcmp, so this byte order has to match what the host
   passes. */
#define UID(a, b, c, d)                                                                                            \
    {                                                                                                              \
        (unsigned char)((a) >> 24), (unsigned char)((a) >> 16), (unsigned char)((a) >> 8), (unsigned char)(a),     \
            (unsigned char)((b) >> 24), (unsigned char)((b) >> 16), (unsigned char)((b) >> 8), (unsigned char)(b), \
            (unsigned char)((c) >> 24), (unsigned char)((c) >> 16), (unsigned char)((c) >> 8), (unsigned char)(c), \
            (unsigned char)((d) >> 24), (unsigned char)((d) >> 16), (unsigned char)((d) >> 8), (unsigned char)(d)  \
    }

static const unsigned char IID_UNKNOWN[16] = UID(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
static const unsigned char IID_FACTORY[16] = UID(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
static const unsigned char IID_PLUGIN_BASE[16] = UID(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
static const unsigned char IID_COMPONENT[16] = UID(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
static const unsigned char IID_PROCESSOR[16] = UID(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
static const unsigned char IID_CONTROLLER[16] = UID(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
static const unsigned char IID_CONNECTION[16] = UID(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
static const unsigned char IID_HOST_APP[16] = UID(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
static const unsigned char IID_STREAM[16] = UID(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);

static const unsigned char CID_GAIN[16] = UID(0x51A7C0DE, 0x00000001, 0x00000000, 0x00000001);
static const unsigned char CID_GAIN_CONTROLLER[16] = UID(0x51A7C0DE, 0x00000001, 0x00000000, 0x0000C001);
static const unsigned char CID_MONO[16] = UID(0x51A7C0DE, 0x00000003, 0x00000000, 0x00000003);
static const unsigned char CID_MANY[16] = UID(0x51A7C0DE, 0x00000004, 0x00000000, 0x00000004);
static const unsigned char CID_SINE[16] = UID(0x51A7C0DE, 0x00000005, 0x00000000, 0x00000005);

/* --- ABI records ------------------------------------------------------------------------------- */

struct bus_info {
    int32_t media_type, direction, channel_count;
    char16 name[128];
    int32_t bus_type;
    uint32_t flags;
};
/* Three 32-bit fields end at byte 12; alignment of the double adds four bytes of padding, so
   sample_rate sits at 16 and the total is 24. */
struct process_setup {
    int32_t mode, sample_size, max_samples;
    double sample_rate;
};
/* Padding follows channels, which puts silence at byte 8 and buffers at 16. buffers holds one
   pointer per channel, each to that channel's samples; the channels are not interleaved. */
struct audio_bus {
    int32_t channels;
    uint64_t silence;
    float** buffers;
};
struct process_context {
    uint32_t state;
    double sample_rate;
    int64_t project_samples, system_time, continuous_samples;
    double project_music, bar, cycle_start, cycle_end, tempo;
    int32_t sig_num, sig_den;
    uint8_t key, root;
    int16_t mask;
    int32_t smpte;
    uint32_t fps, fps_flags;
    int32_t to_next_clock;
};
/* The header fields end at byte 20, and the pointer in the union forces 8-byte alignment, so the
   body starts at 24. The byte array fixes the body at 24 bytes although the note records are
   shorter. In a note-on, tuning comes before velocity, in a note-off after it, so type must be
   checked before velocity is read. */
struct event {
    int32_t bus, offset;
    double ppq;
    uint16_t flags, type;
    union {
        struct {
            int16_t channel, pitch;
            float tuning, velocity;
            int32_t length, note_id;
        } on;
        struct {
            int16_t channel, pitch;
            float velocity;
            int32_t note_id;
            float tuning;
        } off;
        unsigned char bytes[24];
        void* align;
    } u;
};
/* The three texts take 768 bytes after the 4-byte id, so step_count falls at 772 and default_value
   at 776 without padding. */
struct param_info {
    uint32_t id;
    char16 title[128], short_title[128], units[128];
    int32_t step_count;
    double default_value;
    int32_t unit_id, flags;
};
/* These three functions open each of the interface tables below. That is why an interface pointer
   can be queried or released through this type without knowing the rest of its table. */
struct unknown_vtbl {
    tresult (*query)(void*, const unsigned char*, void**);
    uint32_t (*add_ref)(void*);
    uint32_t (*release)(void*);
};
/* The part common to all interface objects: the first word points to the function table. Callers
   cast vtbl to the table type that fits the interface they asked for. */
struct object {
    const void* vtbl;
};
struct stream_vtbl {
    struct unknown_vtbl u;
    tresult (*read)(void*, void*, int32_t, int32_t*);
    tresult (*write)(void*, void*, int32_t, int32_t*);
    tresult (*seek)(void*, int64_t, int32_t, int64_t*);
    tresult (*tell)(void*, int64_t*);
};
struct queue_vtbl {
    struct unknown_vtbl u;
    uint32_t (*id)(void*);
    int32_t (*count)(void*);
    tresult (*point)(void*, int32_t, int32_t*, double*);
    tresult (*add)(void*, int32_t, double, int32_t*);
};
struct changes_vtbl {
    struct unknown_vtbl u;
    int32_t (*count)(void*);
    struct object* (*data)(void*, int32_t);
    struct object* (*add)(void*, const uint32_t*, int32_t*);
};
struct events_vtbl {
    struct unknown_vtbl u;
    int32_t (*count)(void*);
    tresult (*get)(void*, int32_t, struct event*);
    tresult (*add)(void*, struct event*);
};
struct host_vtbl {
    struct unknown_vtbl u;
    tresult (*name)(void*, char16*);
    tresult (*create)(void*, unsigned char*, unsigned char*, void**);
};
struct process_data {
    int32_t mode, sample_size, samples, inputs_count, outputs_count;
    struct audio_bus* inputs;
    struct audio_bus* outputs;
    struct object* in_changes;
    struct object* out_changes;
    struct object* in_events;
    struct object* out_events;
    struct process_context* context;
};

/* The expected sizes assume 8-byte pointers and 8-byte alignment of 64-bit values. A field added,
   dropped or reordered in a way that shifts these sizes or offsets stops the build here instead of
   misreading host memory. */
_Static_assert(sizeof(struct bus_info) == 276, "bus info");
_Static_assert(sizeof(struct process_setup) == 24, "setup");
_Static_assert(sizeof(struct audio_bus) == 24, "bus buffers");
_Static_assert(sizeof(struct process_context) == 112, "context");
_Static_assert(offsetof(struct process_context, tempo) == 72, "tempo");
_Static_assert(sizeof(struct event) == 48, "event");
_Static_assert(offsetof(struct event, u) == 24, "event body");
_Static_assert(sizeof(struct param_info) == 792, "parameter info");
_Static_assert(offsetof(struct param_info, default_value) == 776, "default value");
_Static_assert(sizeof(struct process_data) == 80, "process data");

/* --- What the tests read ------------------------------------------------------------------------ */

#define MAX_CALLS 64
#define MAX_RECORDED 160
/* One process call as the host made it. The counts say how many leading entries of each array are
   filled; input beyond MAX_RECORDED entries is dropped from the record but still takes effect on
   the sound. */
struct recorded_call {
    int32_t samples;
    int64_t project_samples;
    int64_t continuous_samples;
    double tempo;
    uint32_t state;
    int32_t event_count;
    struct {
        uint16_t type;
        int32_t offset;
        int16_t pitch;
        float velocity;
    } events[MAX_RECORDED];
    int32_t point_count;
    struct {
        uint32_t id;
        int32_t offset;
        double value;
    } points[MAX_RECORDED];
};
static struct recorded_call calls[MAX_CALLS];
/* Counts every process call that gets past the failure switch, so it can exceed MAX_CALLS. Its old
   value is the slot a call records into, which gives concurrent calls different slots. */
static int32_t call_count;
static int32_t state_size = 10;
static int32_t fail_process;
static int32_t connected;
/* Holds at most 15 characters and the terminator, narrowed from the host's UTF-16 name. */
static char host_name[16];

/* Uses plain stores, so call it while no instance is processing. Old records stay in place, as
   process clears a slot when it takes it. Timer, pipe and view counters are not touched and keep
   running across resets. */
EXPORT void qarn_test_reset(void) {
    call_count = 0;
    state_size = 10;
    fail_process = 0;
    connected = 0;
    host_name[0] = 0;
}
/* Limits the count to the records that exist: after 70 calls it answers 64. A call is counted
   before its record is filled, so read the records once the processing has finished. */
EXPORT int32_t qarn_test_call_count(void) {
    const int32_t count = __atomic_load_n(&call_count, __ATOMIC_RELAXED);
    return count < MAX_CALLS ? count : MAX_CALLS;
}
/* The pointer refers to static storage, so its contents change when a later call reuses the slot
   after a reset. */
EXPORT const struct recorded_call* qarn_test_call(int32_t i) {
    return i >= 0 && i < qarn_test_call_count() ? &calls[i] : NULL;
}
/* Sets how many bytes get_state writes. Zero gives an empty state that still succeeds; a negative
   value makes get_state refuse. */
EXPORT void qarn_test_set_state_size(int32_t bytes) { state_size = bytes; }
EXPORT void qarn_test_fail_process(int32_t fail) { fail_process = fail; }
EXPORT int32_t qarn_test_connected(void) { return connected; }
EXPORT const char* qarn_test_host_name(void) { return host_name; }

/* --- The plug-in object: component, processor and (for all but the gain) its own controller ---- */

enum kind { GAIN, MONO, MANY, SINE };

/* One allocation that carries four interfaces. The host holds the address of one of the first four
   fields, not necessarily of the struct, and each field points to the table for its interface. */
struct plugin {
    const void* component;  /* IComponent */
    const void* processor;  /* IAudioProcessor */
    const void* controller; /* IEditController */
    const void* connection; /* IConnectionPoint */
    /* Shared by all four interfaces; the object is freed when the last reference through any of
       them goes. */
    int32_t refs;
    enum kind kind;
    bool is_controller_only;
    double gain;
    /* The byte accepted by set_state. It starts the pattern get_state writes and sets the level of
       the sine; zero is what a new object has. */
    unsigned char last_state_first;
    double sample_rate;
    /* Both are in cycles, not radians: phase is the position within one period and step is the
       advance per sample. They live here so that a tone continues smoothly from one block to the
       next. */
    double phase, step;
    float amplitude;
    int16_t note;
    int32_t out_channels; /* of the main output, as arranged */
};

/* Gets the object back from an interface pointer by subtracting the field's offset. With 8-byte
   pointers, processor lies at offset 8, so a processor pointer of p + 8 yields p. The member named
   must be the one whose table the function is in, or the result points to the wrong place. */
#define FROM(member, self) ((struct plugin*)((char*)(self)-offsetof(struct plugin, member)))

/* Answers interface requests for all four tables, so the result does not depend on the interface
   through which the host asks. What is on offer depends on the kind: a controller-only object has
   no component or processor, and the gain component has no controller of its own. */
static tresult query_any(struct plugin* p, const unsigned char* iid, void** object) {
    void* answer = NULL;
    bool processing = !p->is_controller_only;
    bool own_controller = p->is_controller_only || p->kind != GAIN;
    /* The base interface must give the same pointer whichever interface it is asked through, since
       COM-style hosts compare these pointers for identity. Objects that process answer with
       component, controller-only ones with controller. */
    if (memcmp(iid, IID_UNKNOWN, 16) == 0 || memcmp(iid, IID_PLUGIN_BASE, 16) == 0)
        answer = processing ? (void*)&p->component : (void*)&p->controller;
    else if (processing && memcmp(iid, IID_COMPONENT, 16) == 0) answer = &p->component;
    else if (processing && memcmp(iid, IID_PROCESSOR, 16) == 0) answer = &p->processor;
    else if (own_controller && memcmp(iid, IID_CONTROLLER, 16) == 0) answer = &p->controller;
    else if (p->kind == GAIN && memcmp(iid, IID_CONNECTION, 16) == 0) answer = &p->connection;
    if (!answer) {
        *object = NULL;
        return RES_NO_INTERFACE;
    }
    /* Only a successful query adds a reference, which the caller then has to release. */
    p->refs++;
    *object = answer;
    return RES_OK;
}
static uint32_t add_any(struct plugin* p) { return (uint32_t)++p->refs; }
static uint32_t release_any(struct plugin* p) {
    /* The new count is copied first, because p may be gone when the return value is formed. */
    int32_t left = --p->refs;
    if (left == 0) free(p);
    return (uint32_t)(left < 0 ? 0 : left);
}

/* Generates the three base functions for one interface. Each interface needs its own set, since
   the offset subtracted by FROM differs, while counting and lookup stay common in query_any,
   add_any and release_any. */
#define UNKNOWN_OF(member)                                                           \
    static tresult member##_query(void* self, const unsigned char* iid, void** o) {  \
        return query_any(FROM(member, self), iid, o);                                \
    }                                                                                \
    static uint32_t member##_add(void* self) { return add_any(FROM(member, self)); } \
    static uint32_t member##_release(void* self) { return release_any(FROM(member, self)); }
UNKNOWN_OF(component)
UNKNOWN_OF(processor)
UNKNOWN_OF(controller)
UNKNOWN_OF(connection)

static tresult initialize(void* self, struct object* context) {
    (void)self;
#if defined(QARN_TEST_ABORT_INIT)
    abort();
#endif
    /* A null context is refused here, so callers may treat RES_OK as proof that the context can be
       used. */
    if (!context) return RES_FALSE;
    struct object* host = NULL;
    const struct unknown_vtbl* u = context->vtbl;
    if (u->query(context, IID_HOST_APP, (void**)&host) == RES_OK && host) {
        char16 name[128];
        /* Fills the buffer with non-zero units, so that the copy below can end early only at a
           terminator the host itself wrote. */
        memset(name, 0xAB, sizeof name);
        if (((const struct host_vtbl*)host->vtbl)->name(host, name) == RES_OK) {
            int i = 0;
            /* Stops at 15 characters to leave room for the terminator, and keeps just the low byte
               of each unit. */
            for (; i < 15 && name[i]; ++i) host_name[i] = (char)name[i];
            host_name[i] = 0;
        }
        ((const struct unknown_vtbl*)host->vtbl)->release(host);
    }
    return RES_OK;
}
static tresult terminate(void* self) {
    (void)self;
    return RES_OK;
}

/* The host's run loop: a timer and a pipe watched while the gain component is initialised. */
static const unsigned char IID_RUN_LOOP[16] = UID(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
struct run_loop_vtbl {
    struct unknown_vtbl u;
    tresult (*register_event_handler)(void*, void*, int);
    tresult (*unregister_event_handler)(void*, void*);
    tresult (*register_timer)(void*, void*, uint64_t);
    tresult (*unregister_timer)(void*, void*);
};
struct handler {
    const void* vtbl;
};
/* The loop the handlers are registered with, or null. It is one variable for the whole module, so
   it also tells a further gain instance that the registration is already done. */
static struct object* run_loop;
static int32_t timer_ticks, fd_reads;
/* Read end first, write end second. -1 marks a closed pipe, which qarn_test_poke checks before it
   writes. */
static int pipe_fds[2] = {-1, -1};

/* Answers every identifier with the same object, which works because each handler offers one
   callback interface. The handlers are static, so references are not counted and handler_ref
   returns a constant for both adding and releasing. */
static tresult handler_query(void* self, const unsigned char* iid, void** o) {
    (void)iid;
    *o = self;
    return RES_OK;
}
static uint32_t handler_ref(void* self) {
    (void)self;
    return 1;
}
static void on_timer(void* self) {
    (void)self;
    timer_ticks++;
}
static void on_fd(void* self, int fd) {
    (void)self;
    char byte;
    /* Takes one byte per call, so fd_reads goes up by one for each byte poked into the pipe,
       provided the host calls again while data remains. */
    if (read(fd, &byte, 1) == 1) fd_reads++;
}
static const struct {
    struct unknown_vtbl u;
    void (*on_timer)(void*);
} timer_table = {{handler_query, handler_ref, handler_ref}, on_timer};
static const struct {
    struct unknown_vtbl u;
    void (*on_fd)(void*, int);
} fd_table = {{handler_query, handler_ref, handler_ref}, on_fd};
static struct handler timer_handler = {&timer_table};
static struct handler fd_handler = {&fd_table};

/* Runs the common initialisation, then lets the first gain component register a timer and the read
   end of a pipe. A host without a run loop is accepted: the result stays that of the common part. */
static tresult component_initialize(void* self, struct object* context) {
    tresult r = initialize(self, context);
    struct plugin* p = FROM(component, self);
    if (r != RES_OK || p->kind != GAIN || run_loop) return r;
    const struct unknown_vtbl* u = context->vtbl;
    if (u->query(context, IID_RUN_LOOP, (void**)&run_loop) != RES_OK || !run_loop) {
        /* Puts back null in case a failing query stored something, because a non-null value here
           means that the handlers are registered. */
        run_loop = NULL;
        return r;
    }
    const struct run_loop_vtbl* rl = run_loop->vtbl;
    rl->register_timer(run_loop, &timer_handler, 5);
    /* If no pipe can be made, the timer alone is registered and the descriptors stay at -1. */
    if (pipe(pipe_fds) == 0) rl->register_event_handler(run_loop, &fd_handler, pipe_fds[0]);
    return r;
}
static tresult component_terminate(void* self) {
    struct plugin* p = FROM(component, self);
    if (p->kind == GAIN && run_loop) {
        const struct run_loop_vtbl* rl = run_loop->vtbl;
        /* Both handlers are withdrawn before the pipe is closed, so the host is not left watching
           a descriptor number that the system may hand out again. */
        rl->unregister_timer(run_loop, &timer_handler);
        rl->unregister_event_handler(run_loop, &fd_handler);
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        pipe_fds[0] = pipe_fds[1] = -1;
        run_loop = NULL;
    }
    return RES_OK;
}
EXPORT int32_t qarn_test_timer_ticks(void) { return timer_ticks; }
EXPORT int32_t qarn_test_fd_reads(void) { return fd_reads; }
/* Writes one byte for the run loop to notice; the effect shows in qarn_test_fd_reads after the
   host has called on_fd. Answers 0 if there is no pipe. */
EXPORT int32_t qarn_test_poke(void) { return pipe_fds[1] >= 0 && write(pipe_fds[1], "x", 1) == 1; }
EXPORT int32_t qarn_test_has_run_loop(void) { return run_loop != NULL; }

/* IComponent */
static tresult get_controller_class_id(void* self, unsigned char* cid) {
    struct plugin* p = FROM(component, self);
    /* The other kinds name no controller class; their controller is found by querying the
       component itself. */
    if (p->kind != GAIN) return RES_NOT_IMPLEMENTED;
    memcpy(cid, CID_GAIN_CONTROLLER, 16);
    return RES_OK;
}
static tresult set_io_mode(void* self, int32_t mode) {
    (void)self, (void)mode;
    return RES_OK;
}
/* Media type 0 is audio and 1 is events; direction 0 is input and 1 is output. The sine has one
   audio output and one event input, MONO has two audio outputs and no input, and the remaining
   kinds have one audio bus each way. */
static int32_t bus_count(void* self, int32_t type, int32_t dir) {
    struct plugin* p = FROM(component, self);
    if (p->kind == SINE) return (type == 0 && dir == 1) || (type == 1 && dir == 0) ? 1 : 0;
    if (type != 0) return 0;
    if (p->kind == MONO) return dir == 1 ? 2 : 0;
    return 1;
}
static tresult bus_info(void* self, int32_t type, int32_t dir, int32_t index, struct bus_info* info) {
    struct plugin* p = FROM(component, self);
    /* Relies on bus_count for the range, so a media type the kind lacks has zero buses and fails
       for every index. */
    if (index < 0 || index >= bus_count(self, type, dir)) return RES_INVALID_ARGUMENT;
    memset(info, 0, sizeof *info);
    info->media_type = type;
    info->direction = dir;
    /* The order of the tests matters. An event bus has 16 channels; the first MONO bus keeps 1
       whatever was arranged; another main output reports the arranged count; the rest have 2. A
       gain arranged to mono thus reports 2 channels in and 1 out. */
    info->channel_count = type == 1                         ? 16
                          : (p->kind == MONO && index == 0) ? 1
                          : (dir == 1 && index == 0)        ? p->out_channels
                                                            : 2;
    info->flags = 1;
    return RES_OK;
}
static tresult routing_info(void* self, void* in, void* out) {
    (void)self, (void)in, (void)out;
    return RES_NOT_IMPLEMENTED;
}
static tresult activate_bus(void* self, int32_t type, int32_t dir, int32_t index, uint8_t state) {
    (void)self, (void)type, (void)dir, (void)index, (void)state;
    return RES_OK;
}
static tresult set_active(void* self, uint8_t state) {
    (void)self, (void)state;
    return RES_OK;
}
/* Reads just the first byte of the stream. An empty stream, a read error or a first byte of 0xFF
   is refused, and the value held before stays in force. */
static tresult set_state(void* self, struct object* stream) {
    struct plugin* p = FROM(component, self);
    const struct stream_vtbl* s = stream->vtbl;
    unsigned char first = 0;
    int32_t got = 0;
    if (s->read(stream, &first, 1, &got) != RES_OK || got != 1 || first == 0xFF) return RES_FALSE;
    p->last_state_first = first;
    return RES_OK;
}
/* Writes state_size bytes of a pattern that rises by 7 per byte, modulo 256, from
   last_state_first. Starting at 3 the bytes are 3, 10, 17 and so on. The first byte is the stored
   value itself, so feeding the state back through set_state restores it. */
static tresult get_state(void* self, struct object* stream) {
    struct plugin* p = FROM(component, self);
    const struct stream_vtbl* s = stream->vtbl;
    if (state_size < 0) return RES_FALSE;
    unsigned char chunk[4096];
    int32_t left = state_size;
    int32_t at = 0;
    while (left > 0) {
        /* Large states go out in pieces: 10000 bytes are written as 4096, 4096 and 1808. The
           running position at keeps the pattern unbroken across pieces. */
        int32_t n = left < (int32_t)sizeof chunk ? left : (int32_t)sizeof chunk;
        for (int32_t i = 0; i < n; ++i) chunk[i] = (unsigned char)((at + i) * 7 + p->last_state_first);
        int32_t written = 0;
        /* A short write counts as failure; the remainder is not retried. */
        if (s->write(stream, chunk, n, &written) != RES_OK || written != n) return RES_FALSE;
        left -= n;
        at += n;
    }
    return RES_OK;
}

/* IAudioProcessor */
static tresult set_bus_arrangements(void* self, uint64_t* ins, int32_t n_ins, uint64_t* outs, int32_t n_outs) {
    (void)ins, (void)n_ins;
    /* Without an output arrangement there is nothing to change, so the call succeeds and the
       channel count stays. */
    if (n_outs < 1 || !outs) return RES_OK;
    /* A speaker arrangement has one bit per speaker, so the bit count is the channel count: 0x3
       gives 2. Zero or more than two speakers are refused and leave out_channels as it was. Only
       the first output is looked at. */
    const int channels = __builtin_popcountll(outs[0]);
    if (channels < 1 || channels > 2) return RES_FALSE;
    FROM(processor, self)->out_channels = channels;
    return RES_OK;
}
static tresult get_bus_arrangement(void* self, int32_t dir, int32_t index, uint64_t* arr) {
    (void)self, (void)dir, (void)index;
    *arr = 3;
    return RES_OK;
}
/* Sample size 0 means 32-bit floats, the one format process reads and writes. */
static tresult can_process(void* self, int32_t size) {
    (void)self;
    return size == 0 ? RES_OK : RES_FALSE;
}
/* The 64 samples are merely reported; process writes the gain's output at the same index as its
   input. */
static uint32_t latency(void* self) { return FROM(processor, self)->kind == GAIN ? 64 : 0; }
/* Accepts exactly 32-bit samples with a maximum block of 512. The sample rate is stored before
   that check, so even a refused setup changes it. */
static tresult setup_processing(void* self, struct process_setup* setup) {
    FROM(processor, self)->sample_rate = setup->sample_rate;
    return setup->max_samples == 512 && setup->sample_size == 0 ? RES_OK : RES_FALSE;
}
static tresult set_processing(void* self, uint8_t state) {
    (void)self, (void)state;
    return RES_OK;
}
/* Works in three stages: record the call if a slot is free, apply parameter points, then render by
   kind. With the failure switch set it returns before counting, so refused calls leave no record. */
static tresult process(void* self, struct process_data* data) {
    struct plugin* p = FROM(processor, self);
    if (fail_process) return RES_FALSE;
    /* Instances may process on several threads at once (a live render beside an export). */
    const int32_t slot = __atomic_fetch_add(&call_count, 1, __ATOMIC_RELAXED);
    if (slot < MAX_CALLS) {
        struct recorded_call* c = &calls[slot];
        /* The slot may hold a call from before a reset, and fields such as the tempo are written
           only when a context is given. */
        memset(c, 0, sizeof *c);
        c->samples = data->samples;
        if (data->context) {
            c->project_samples = data->context->project_samples;
            c->continuous_samples = data->context->continuous_samples;
            c->tempo = data->context->tempo;
            c->state = data->context->state;
        }
        if (data->in_events) {
            const struct events_vtbl* ev = data->in_events->vtbl;
            int32_t n = ev->count(data->in_events);
            for (int32_t i = 0; i < n && c->event_count < MAX_RECORDED; ++i) {
                struct event e;
                /* An event the host fails to deliver is skipped without using up an entry, so the
                   recorded events stay contiguous. */
                if (ev->get(data->in_events, i, &e) != RES_OK) continue;
                c->events[c->event_count].type = e.type;
                c->events[c->event_count].offset = e.offset;
                c->events[c->event_count].pitch = e.type == 0 ? e.u.on.pitch : e.u.off.pitch;
                c->events[c->event_count].velocity = e.type == 0 ? e.u.on.velocity : e.u.off.velocity;
                c->event_count++;
            }
        }
    }
    /* The gain follows its parameter in every call, recorded or not. */
    struct recorded_call* rec = slot < MAX_CALLS ? &calls[slot] : NULL;
    if (data->in_changes) {
        const struct changes_vtbl* ch = data->in_changes->vtbl;
        int32_t nq = ch->count(data->in_changes);
        for (int32_t q = 0; q < nq; ++q) {
            struct object* queue = ch->data(data->in_changes, q);
            if (!queue) continue;
            const struct queue_vtbl* qv = queue->vtbl;
            int32_t np = qv->count(queue);
            for (int32_t i = 0; i < np; ++i) {
                int32_t offset = 0;
                double value = 0;
                if (qv->point(queue, i, &offset, &value) != RES_OK) continue;
                /* 100 is the identifier param_info gives the first parameter. Each point
                   overwrites the gain before any sample is rendered, so the last one read holds
                   for the whole block: 0.2 at offset 0 followed by 0.8 at offset 256 renders the
                   entire block at 0.8. Offsets are recorded but do not shape the sound. */
                if (qv->id(queue) == 100) p->gain = value;
                /* Comes after the gain update, so a full or absent record does not stop parameters
                   from taking effect. */
                if (!rec || rec->point_count >= MAX_RECORDED) continue;
                rec->points[rec->point_count].id = qv->id(queue);
                rec->points[rec->point_count].offset = offset;
                rec->points[rec->point_count].value = value;
                rec->point_count++;
            }
        }
    }
    int32_t n = data->samples;
    if (p->kind == SINE) {
        /* The tone is written to two channels, so with fewer the buffers are left untouched and
           the call still succeeds. */
        if (data->outputs_count < 1 || data->outputs[0].channels < 2) return RES_OK;
        const struct events_vtbl* ev = data->in_events ? data->in_events->vtbl : NULL;
        int32_t count = ev ? ev->count(data->in_events) : 0;
        /* A state byte of 51 gives a level of 0.2. The highest reachable is 254 / 255, since
           set_state refuses 0xFF. */
        double level = p->last_state_first ? p->last_state_first / 255.0 : 0.5;
        for (int32_t i = 0; i < n; ++i) {
            /* Scans all events again at each sample and acts on those with this offset. Notes
               therefore start and stop on the exact sample, and the host's list need not be sorted
               by offset. */
            for (int32_t k = 0; k < count; ++k) {
                struct event e;
                if (ev->get(data->in_events, k, &e) != RES_OK || e.offset != i) continue;
                if (e.type == 0) {
                    p->note = e.u.on.pitch;
                    /* Equal temperament around note 69 at 440 Hz: note 81 is 12 semitones higher
                       and gives 880 Hz. Dividing by the sample rate turns this into cycles per
                       sample, about 0.01833 at 48000. */
                    p->step = 440.0 * pow(2.0, (e.u.on.pitch - 69) / 12.0) / p->sample_rate;
                    p->amplitude = (float)(level * e.u.on.velocity);
                    /* Each note starts at the zero crossing, so its samples do not depend on what
                       was played before. */
                    p->phase = 0;
                } else if (e.type == 1 && e.u.off.pitch == p->note) {
                    /* Reached only if the released pitch is the one sounding. When a second note
                       has replaced the first, the late note-off of the first does not silence it. */
                    p->amplitude = 0;
                }
            }
            float value = p->amplitude * (float)sin(2.0 * 3.14159265358979323846 * p->phase);
            p->phase += p->step;
            /* Keeps phase below one period so that precision does not fade in long renders. One
               subtraction is enough while step is below 1, that is while the tone is lower than
               the sample rate. */
            if (p->phase >= 1.0) p->phase -= 1.0;
            data->outputs[0].buffers[0][i] = value;
            data->outputs[0].buffers[1][i] = value;
        }
        return RES_OK;
    }
    if (p->kind == MONO) {
        /* A tone of 0.25 on the mono bus, whatever comes in. */
        if (data->outputs_count >= 1 && data->outputs[0].channels >= 1)
            for (int32_t i = 0; i < n; ++i) data->outputs[0].buffers[0][i] = 0.25f;
        return RES_OK;
    }
    /* The gain and MANY kinds both get here. Without an input or an output bus there is nothing to
       scale, and the call succeeds without writing. */
    if (data->inputs_count < 1 || data->outputs_count < 1) return RES_OK;
    /* Handles the channels both sides have, at most two. With a stereo input and a mono output,
       the first input channel is scaled and the second is ignored, not mixed in. */
    for (int32_t ch = 0; ch < 2 && ch < data->outputs[0].channels && ch < data->inputs[0].channels; ++ch)
        for (int32_t i = 0; i < n; ++i)
            data->outputs[0].buffers[ch][i] = (float)(data->inputs[0].buffers[ch][i] * p->gain);
    return RES_OK;
}
static uint32_t tail(void* self) {
    (void)self;
    return 0;
}

/* IEditController */
static tresult set_component_state(void* self, struct object* s) {
    (void)self, (void)s;
    return RES_OK;
}
static tresult ctl_state(void* self, struct object* s) {
    (void)self, (void)s;
    return RES_OK;
}
/* MANY has parameters with identifiers 100 to 399; every other kind has 100 and 101. */
static int32_t param_count(void* self) {
    struct plugin* p = FROM(controller, self);
    return p->kind == MANY ? 300 : 2;
}
static void put16(char16* field, const char* text) {
    int i = 0;
    /* Copies at most 127 characters so the terminator fits in a 128-unit field. The cast keeps
       bytes above 0x7F from being sign-extended into large 16-bit values. */
    for (; i < 127 && text[i]; ++i) field[i] = (unsigned char)text[i];
    field[i] = 0;
}
/* The first two parameters look the same for all kinds. Indices from 2 up pass the range check
   only for MANY, whose titles a host must read by field length, since they have no terminator. */
static tresult param_info(void* self, int32_t index, struct param_info* info) {
    if (index < 0 || index >= param_count(self)) return RES_INVALID_ARGUMENT;
    memset(info, 0, sizeof *info);
    info->id = 100 + (uint32_t)index;
    info->default_value = index == 0 ? 0.5 : 0.25;
    info->flags = index == 0 ? 1 : 0;
    if (index == 0) {
        put16(info->title, "Gain");
        put16(info->units, "dB");
    } else if (index == 1) {
        /* Narrowed to bytes this is not UTF-8. */
        info->title[0] = 0x00FF;
        info->title[1] = 0x00FE;
        info->title[2] = 0;
    } else {
        /* A title that fills all 128 units with no terminator. */
        for (int i = 0; i < 128; ++i) info->title[i] = 'P';
    }
    return RES_OK;
}
static tresult string_by_value(void* self, uint32_t id, double v, char16* s) {
    (void)self, (void)id, (void)v;
    s[0] = 0;
    return RES_OK;
}
static tresult value_by_string(void* self, uint32_t id, char16* s, double* v) {
    (void)self, (void)id, (void)s, (void)v;
    return RES_NOT_IMPLEMENTED;
}
static double to_plain(void* self, uint32_t id, double v) {
    (void)self, (void)id;
    return v;
}
static double to_normalized(void* self, uint32_t id, double v) {
    (void)self, (void)id;
    return v;
}
static double get_normalized(void* self, uint32_t id) {
    (void)self, (void)id;
    return 0;
}
static tresult set_normalized(void* self, uint32_t id, double v) {
    (void)self, (void)id, (void)v;
    return RES_OK;
}
static tresult set_handler(void* self, void* h) {
    (void)self, (void)h;
    return RES_OK;
}
/* IPlugView: one editor at a time, embedded in whatever parent it is given. */
static const unsigned char IID_VIEW[16] = UID(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
struct view_rect {
    int32_t left, top, right, bottom;
};
struct frame_vtbl {
    struct unknown_vtbl u;
    tresult (*resize_view)(void*, void*, struct view_rect*);
};
struct view {
    const void* vtbl;
    int32_t refs;
    /* Stored without taking a reference, so the frame has to outlive its use here or be replaced
       through view_set_frame. */
    struct object* frame;
    void* parent;
    struct view_rect size;
};
/* The view created last, for the exports to act on. It holds no reference of its own; view_release
   clears it when that view is freed. */
static struct view* live_view;
static int32_t view_removed;

static tresult view_query(void* self, const unsigned char* iid, void** o) {
    struct view* v = self;
    if (memcmp(iid, IID_UNKNOWN, 16) == 0 || memcmp(iid, IID_VIEW, 16) == 0) {
        v->refs++;
        *o = v;
        return RES_OK;
    }
    *o = NULL;
    return RES_NO_INTERFACE;
}
static uint32_t view_add(void* self) { return (uint32_t)++((struct view*)self)->refs; }
static uint32_t view_release(void* self) {
    struct view* v = self;
    int32_t left = --v->refs;
    if (left == 0) {
        /* The comparison matters when an older view is freed after a newer one was made: the newer
           one then stays reachable through live_view. */
        if (live_view == v) live_view = NULL;
        free(v);
    }
    return (uint32_t)(left < 0 ? 0 : left);
}
static tresult view_supported(void* self, const char* type) {
    (void)self;
    return strcmp(type, "X11EmbedWindowID") == 0 ? RES_OK : RES_FALSE;
}
/* Accepts just the X11 embedding type and a non-null parent. It stores the parent and creates no
   window. */
static tresult view_attached(void* self, void* parent, const char* type) {
    struct view* v = self;
    if (!parent || strcmp(type, "X11EmbedWindowID") != 0) return RES_FALSE;
    v->parent = parent;
    return RES_OK;
}
static tresult view_removed_fn(void* self) {
    ((struct view*)self)->parent = NULL;
    /* Counts removals over the life of the module; qarn_test_reset leaves it alone. */
    view_removed++;
    return RES_OK;
}
static tresult view_wheel(void* self, float d) {
    (void)self, (void)d;
    return RES_FALSE;
}
static tresult view_key(void* self, char16 key, int16_t code, int16_t mods) {
    (void)self, (void)key, (void)code, (void)mods;
    return RES_FALSE;
}
static tresult view_get_size(void* self, struct view_rect* r) {
    *r = ((struct view*)self)->size;
    return RES_OK;
}
static tresult view_on_size(void* self, struct view_rect* r) {
    ((struct view*)self)->size = *r;
    return RES_OK;
}
static tresult view_focus(void* self, uint8_t state) {
    (void)self, (void)state;
    return RES_OK;
}
/* An editor finds the run loop on the frame it is given, for its window's events. */
static int32_t view_found_run_loop;
/* A null frame is accepted and clears the stored one. Otherwise the frame is asked for the run
   loop, and just whether it was found is kept: the reference obtained is released at once. */
static tresult view_set_frame(void* self, struct object* frame) {
    ((struct view*)self)->frame = frame;
    struct object* loop = NULL;
    const struct unknown_vtbl* u = frame ? frame->vtbl : NULL;
    view_found_run_loop = u && u->query(frame, IID_RUN_LOOP, (void**)&loop) == RES_OK && loop;
    if (loop) ((const struct unknown_vtbl*)loop->vtbl)->release(loop);
    return RES_OK;
}
EXPORT int32_t qarn_test_view_found_run_loop(void) { return view_found_run_loop; }
static tresult view_can_resize(void* self) {
    (void)self;
    return RES_OK;
}
static tresult view_check(void* self, struct view_rect* r) {
    (void)self, (void)r;
    return RES_OK;
}
/* The array holds functions of different types as untyped pointers, so the compiler cannot detect
   a wrong position; the order has to follow the interface. view_key appears twice because key-down
   and key-up have the same signature and the same answer. */
static const struct {
    struct unknown_vtbl u;
    void* f[12];
} view_table = {{view_query, view_add, view_release},
                {view_supported, view_attached, view_removed_fn, view_wheel, view_key, view_key, view_get_size,
                 view_on_size, view_focus, view_set_frame, view_can_resize, view_check}};

/* Makes a view for the name "editor" alone. The caller receives the single initial reference, and
   the cleared memory means no frame and no parent yet. The size starts at 400 by 300. */
static void* create_view(void* self, const char* name) {
    (void)self;
    if (strcmp(name, "editor") != 0) return NULL;
    struct view* v = calloc(1, sizeof *v);
    if (!v) return NULL;
    v->vtbl = &view_table;
    v->refs = 1;
    v->size.right = 400;
    v->size.bottom = 300;
    live_view = v;
    return v;
}

/* The editor asks its frame for a new size, as a plug-in may on any thread: the frame's answer. */
EXPORT tresult qarn_test_request_resize(int32_t width, int32_t height) {
    /* Without a live view that has a frame there is nobody to ask. Otherwise the frame's answer is
       passed on; the stored size changes only if the host then calls view_on_size. */
    if (!live_view || !live_view->frame) return RES_INVALID_ARGUMENT;
    struct view_rect r = {0, 0, width, height};
    const struct frame_vtbl* f = live_view->frame->vtbl;
    return f->resize_view(live_view->frame, live_view, &r);
}
/* Derived from the stored rectangle, so after a granted resize it shows whether the host reported
   the new size back. -1 means there is no view. */
EXPORT int32_t qarn_test_view_width(void) { return live_view ? live_view->size.right - live_view->size.left : -1; }
EXPORT int32_t qarn_test_view_removed(void) { return view_removed; }
EXPORT int32_t qarn_test_view_live(void) { return live_view != NULL; }

/* IConnectionPoint */
static tresult connect(void* self, void* other) {
    (void)self;
    /* Counts connections made with a real peer. disconnect does not lower the number, so it is a
       total and not a current state. */
    if (other) connected++;
    return RES_OK;
}
static tresult disconnect(void* self, void* other) {
    (void)self, (void)other;
    return RES_OK;
}
static tresult notify(void* self, void* message) {
    (void)self, (void)message;
    return RES_OK;
}

/* Starts with component_initialize and component_terminate, whereas the controller table uses the
   plain pair. The run loop is thus registered through the component alone. As in the view table,
   only the order ties a function to its call. */
static const struct {
    struct unknown_vtbl u;
    void* f[11];
} component_table = {{component_query, component_add, component_release},
                     {component_initialize, component_terminate, get_controller_class_id, set_io_mode, bus_count,
                      bus_info, routing_info, activate_bus, set_active, set_state, get_state}};
static const struct {
    struct unknown_vtbl u;
    void* f[8];
} processor_table = {
    {processor_query, processor_add, processor_release},
    {set_bus_arrangements, get_bus_arrangement, can_process, latency, setup_processing, set_processing, process, tail}};
/* ctl_state fills two neighbouring slots, for setting and getting the controller's state, and does
   nothing in either. */
static const struct {
    struct unknown_vtbl u;
    void* f[15];
} controller_table = {
    {controller_query, controller_add, controller_release},
    {initialize, terminate, set_component_state, ctl_state, ctl_state, param_count, param_info, string_by_value,
     value_by_string, to_plain, to_normalized, get_normalized, set_normalized, set_handler, create_view}};
static const struct {
    struct unknown_vtbl u;
    void* f[3];
} connection_table = {{connection_query, connection_add, connection_release}, {connect, disconnect, notify}};

/* --- The factory ------------------------------------------------------------------------------- */

struct factory_vtbl {
    struct unknown_vtbl u;
    tresult (*info)(void*, void*);
    int32_t (*count)(void*);
    tresult (*class_info)(void*, int32_t, void*);
    tresult (*create)(void*, const unsigned char*, const unsigned char*, void**);
};
static struct object the_factory;

/* Hands out the static factory without counting, which is why factory_ref may return a constant
   and releasing it frees nothing. */
static tresult factory_query(void* self, const unsigned char* iid, void** o) {
    if (memcmp(iid, IID_UNKNOWN, 16) == 0 || memcmp(iid, IID_FACTORY, 16) == 0) {
        *o = self;
        return RES_OK;
    }
    *o = NULL;
    return RES_NO_INTERFACE;
}
static uint32_t factory_ref(void* self) {
    (void)self;
    return 1;
}
static tresult factory_info(void* self, void* info) {
    (void)self;
    /* 452 bytes is the size of the factory record: texts of 64, 256 and 128 bytes and a 32-bit
       flags word. All of them are reported empty. */
    memset(info, 0, 452);
    return RES_OK;
}
#if defined(QARN_TEST_SINE)
#define CLASS_COUNT 1
static const unsigned char* cids[CLASS_COUNT] = {CID_SINE};
static const char* names[CLASS_COUNT] = {"Qarn Sine"};
#elif defined(QARN_TEST_MONO_DEFAULT)
#define CLASS_COUNT 3
static const unsigned char* cids[CLASS_COUNT] = {CID_GAIN, CID_GAIN_CONTROLLER, CID_SINE};
static const char* names[CLASS_COUNT] = {"Qarn Gain", "Qarn Gain Controller", "Qarn Sine"};
#else
#define CLASS_COUNT 4
/* This list and the names run in parallel, so an entry's position must be the same in both.
   factory_create also consults the list, which makes it decide what the bundle can create. */
static const unsigned char* cids[CLASS_COUNT] = {CID_GAIN, CID_GAIN_CONTROLLER, CID_MONO, CID_MANY};
static const char* names[CLASS_COUNT] = {"Qarn Gain", "Qarn Gain Controller", "Qarn Mono Out", "Qarn Many Params"};
#endif
static int32_t factory_count(void* self) {
    (void)self;
    return CLASS_COUNT;
}
static tresult factory_class_info(void* self, int32_t index, void* info) {
    (void)self;
    if (index < 0 || index >= CLASS_COUNT) return RES_INVALID_ARGUMENT;
    unsigned char* out = info;
    /* The record is 116 bytes: the identifier at 0, a 32-bit cardinality at 16, the category at 20
       and the name at 52. Clearing it first leaves the cardinality at zero. */
    memset(out, 0, 116);
    memcpy(out, cids[index], 16);
    /* Comparing addresses is enough, since the list holds pointers to the identifier arrays
       themselves. Both categories fit their 32 bytes with the terminator. */
    strcpy((char*)out + 20, cids[index] == CID_GAIN_CONTROLLER ? "Component Controller Class" : "Audio Module Class");
    strcpy((char*)out + 52, names[index]);
    return RES_OK;
}
static tresult factory_create(void* self, const unsigned char* cid, const unsigned char* iid, void** object) {
    (void)self;
    *object = NULL;
    bool listed = false;
    /* Checked before anything is allocated: a class this bundle does not list is refused even
       though the code below could build it. In the sine bundle, for example, a request for the
       gain fails here. */
    for (int i = 0; i < CLASS_COUNT; ++i) listed = listed || memcmp(cid, cids[i], 16) == 0;
    if (!listed) return RES_INVALID_ARGUMENT;
    /* Cleared memory gives silence, phase zero and a zero state byte; the lines below set what
       must differ from zero. */
    struct plugin* p = calloc(1, sizeof *p);
    if (!p) return RES_FALSE;
    p->component = &component_table;
    p->processor = &processor_table;
    p->controller = &controller_table;
    p->connection = &connection_table;
    p->gain = 0.5;
#if defined(QARN_TEST_MONO_DEFAULT)
    p->out_channels = 1;
#else
    p->out_channels = 2;
#endif
    if (memcmp(cid, CID_SINE, 16) == 0) p->kind = SINE;
    else if (memcmp(cid, CID_GAIN, 16) == 0) p->kind = GAIN;
    else if (memcmp(cid, CID_GAIN_CONTROLLER, 16) == 0) p->kind = GAIN, p->is_controller_only = true;
    else if (memcmp(cid, CID_MONO, 16) == 0) p->kind = MONO;
    else if (memcmp(cid, CID_MANY, 16) == 0) p->kind = MANY;
    else {
        free(p);
        return RES_INVALID_ARGUMENT;
    }
    /* Starts at zero because query_any adds the reference the caller will own, leaving the count
       at one on success. */
    p->refs = 0;
    tresult r = query_any(p, iid, object);
    /* A failed query adds no reference, so no later release would free the object and it is freed
       here. This happens, for instance, when the gain is asked for its controller interface. */
    if (r != RES_OK) free(p);
    return r;
}
static const struct factory_vtbl factory_table = {
    {factory_query, factory_ref, factory_ref}, factory_info, factory_count, factory_class_info, factory_create};

EXPORT bool ModuleEntry(void* handle) {
    (void)handle;
    return true;
}
EXPORT bool ModuleExit(void) { return true; }
EXPORT struct object* GetPluginFactory(void) {
    /* Stores the same table pointer on each call, so the host may ask for the factory repeatedly
       and gets the same object. */
    the_factory.vtbl = &factory_table;
    return &the_factory;
}
