/*
 * Test plug-ins for the VST3 host layer, written in C with explicit function tables. Every layout
 * here is transcribed from the public ABI description on its own, apart from the host's
 * declarations, so that a mistake in the host's layouts shows as a failed call instead of being
 * mirrored on both sides. One source, compiled once per bundle with the bundle's QARN_TEST_* macro.
 */
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#define EXPORT __attribute__((visibility("default")))

typedef int32_t tresult;
enum { RES_NO_INTERFACE = -1, RES_OK = 0, RES_FALSE = 1, RES_INVALID_ARGUMENT = 2, RES_NOT_IMPLEMENTED = 3 };

/* Identifiers: four 32-bit words, each stored most significant byte first. */
static const unsigned char IID_UNKNOWN[16] = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                              0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
static const unsigned char IID_FACTORY[16] = {0x7A, 0x4D, 0x81, 0x1C, 0x52, 0x11, 0x4A, 0x1F,
                                              0xAE, 0xD9, 0xD2, 0xEE, 0x0B, 0x43, 0xBF, 0x9F};
static const unsigned char IID_FACTORY2[16] = {0x00, 0x07, 0xB6, 0x50, 0xF2, 0x4B, 0x4C, 0x0B,
                                               0xA4, 0x64, 0xED, 0xB9, 0xF0, 0x0B, 0x2A, 0xBB};
static const unsigned char IID_FACTORY3[16] = {0x45, 0x55, 0xA2, 0xAB, 0xC1, 0x23, 0x4E, 0x57,
                                               0x9B, 0x12, 0x29, 0x10, 0x36, 0x87, 0x89, 0x31};

struct factory_info {
    char vendor[64];
    char url[256];
    char email[128];
    int32_t flags;
};

struct class_info {
    unsigned char cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
};

struct class_info2 {
    unsigned char cid[16];
    int32_t cardinality;
    char category[32];
    char name[64];
    uint32_t class_flags;
    char sub_categories[128];
    char vendor[64];
    char version[64];
    char sdk_version[64];
};

struct class_info_w {
    unsigned char cid[16];
    int32_t cardinality;
    char category[32];
    uint16_t name[64];
    uint32_t class_flags;
    char sub_categories[128];
    uint16_t vendor[64];
    uint16_t version[64];
    uint16_t sdk_version[64];
};

_Static_assert(sizeof(struct factory_info) == 452, "factory info");
_Static_assert(sizeof(struct class_info) == 116, "class info");
_Static_assert(sizeof(struct class_info2) == 440, "class info 2");
_Static_assert(sizeof(struct class_info_w) == 696, "class info w");

struct factory;
struct factory_vtbl {
    /* FUnknown */
    tresult (*query_interface)(struct factory* self, const unsigned char* iid, void** object);
    uint32_t (*add_ref)(struct factory* self);
    uint32_t (*release)(struct factory* self);
    /* IPluginFactory */
    tresult (*get_factory_info)(struct factory* self, struct factory_info* info);
    int32_t (*count_classes)(struct factory* self);
    tresult (*get_class_info)(struct factory* self, int32_t index, struct class_info* info);
    tresult (*create_instance)(struct factory* self, const char* cid, const char* iid, void** object);
    /* IPluginFactory2 */
    tresult (*get_class_info2)(struct factory* self, int32_t index, struct class_info2* info);
    /* IPluginFactory3 */
    tresult (*get_class_info_unicode)(struct factory* self, int32_t index, struct class_info_w* info);
    tresult (*set_host_context)(struct factory* self, void* context);
};

struct factory {
    const struct factory_vtbl* vtbl;
    int32_t refs;
};

/* --- The log the tests read ------------------------------------------------------------------ */

static char event_log[8192];

static void log_event(const char* event) {
    size_t used = strlen(event_log);
    size_t length = strlen(event);
    if (used + length + 2 > sizeof event_log) return;
    memcpy(event_log + used, event, length);
    event_log[used + length] = '\n';
    event_log[used + length + 1] = '\0';
}

/* Every call the host made, one per line, in order. */
EXPORT const char* qarn_test_log(void) { return event_log; }
EXPORT void qarn_test_clear_log(void) { event_log[0] = '\0'; }

/* --- The classes of each bundle -------------------------------------------------------------- */

#define AUDIO "Audio Module Class"
#define CONTROLLER "Component Controller Class"

struct test_class {
    uint32_t cid[4];
    const char* category;
    const char* name;
    const char* sub_categories;
    const char* vendor;
    const char* version;
};

#if defined(QARN_TEST_SUITE)
/* The effects and instruments the host's later tests play, behind a controller class listed first.
 * The factory answers IPluginFactory3, whose names are UTF-16. */
#define FACTORY_LEVEL 3
#define FACTORY_VENDOR "Qarn Test Works"
static const struct test_class classes[] = {
    {{0x51A7C0DE, 0x00000001, 0x00000000, 0x0000C001}, CONTROLLER, "Qarn Gain Controller", "", "", "1.0.0"},
    {{0x51A7C0DE, 0x00000001, 0x00000000, 0x00000001}, AUDIO, "Qarn Gain \xC3\xA4", "Fx|Dynamics", "", "1.2.0"},
    {{0x51A7C0DE, 0x00000002, 0x00000000, 0x00000002}, AUDIO, "Qarn Sine", "Instrument|Synth", "Qarn Synths", "0.9"},
    {{0x51A7C0DE, 0x00000003, 0x00000000, 0x00000003}, AUDIO, "Qarn Mono Out", "Fx", "", "1.0.0"},
    {{0x51A7C0DE, 0x00000004, 0x00000000, 0x00000004}, AUDIO, "Qarn Many Params", "Fx|Tools", "", "1.0.0"},
    {{0x51A7C0DE, 0x00000005, 0x00000000, 0x00000005}, AUDIO, "Qarn Two Outs", "Fx", "", "1.0.0"},
};
#elif defined(QARN_TEST_CONTROLLER_ONLY)
#define FACTORY_LEVEL 2
#define FACTORY_VENDOR "Qarn Test Works"
static const struct test_class classes[] = {
    {{0x51A7C0DE, 0x00000010, 0x00000000, 0x00000010}, CONTROLLER, "Qarn Lone Controller", "", "", "1.0.0"},
};
#elif defined(QARN_TEST_ODD_TEXT)
/* Texts as a careless plug-in gives them: a name filling its whole field without a NUL, bytes that
 * are not UTF-8, sub-categories that only resemble "Instrument", and no vendor of the class. */
#define FACTORY_LEVEL 2
#define FACTORY_VENDOR "Factory Vendor"
#define ODD_NAME \
    "Odd\xFF"    \
    "Name-0123456789012345678901234567890123456789012345678901234567"
static const struct test_class classes[] = {
    {{0xDEADBEEF, 0x0BADF00D, 0x01234567, 0x89ABCDEF}, AUDIO, ODD_NAME, "Fx|Instruments|instrument|Synth", "", "2.0"},
};
#elif defined(QARN_TEST_INSTRUMENT)
/* A first-generation class record ahead of the instrument, which only IPluginFactory2 describes. */
#define FACTORY_LEVEL 2
#define FACTORY_VENDOR "Qarn Test Works"
static const struct test_class classes[] = {
    {{0x51A7C0DE, 0x00000020, 0x00000000, 0x00000020}, "Service Class", "Qarn Service", "", "", ""},
    {{0x51A7C0DE, 0x00000021, 0x00000000, 0x00000021},
     AUDIO,
     "Qarn Keys",
     "Fx|Instrument|Piano",
     "Keys Maker",
     "3.1.4"},
};
#elif defined(QARN_TEST_FIRST_GENERATION)
/* Only IPluginFactory: no vendor, version or sub-categories per class. */
#define FACTORY_LEVEL 1
#define FACTORY_VENDOR "Old Maker"
static const struct test_class classes[] = {
    {{0x51A7C0DE, 0x00000030, 0x00000000, 0x00000030}, AUDIO, "Qarn Old", "", "", ""},
};
#else
/* The bundles that misbehave while loading, and the one without ModuleEntry: one plain effect. */
#define FACTORY_LEVEL 2
#define FACTORY_VENDOR "Qarn Test Works"
static const struct test_class classes[] = {
    {{0x51A7C0DE, 0x00000040, 0x00000000, 0x00000040}, AUDIO, "Qarn Plain", "Fx", "", "1.0.0"},
};
#endif

#define CLASS_COUNT ((int32_t)(sizeof classes / sizeof classes[0]))

/* Like strncpy, except that ODD_NAME-style texts as long as the field are written without a NUL. */
static void put_text(char* field, size_t size, const char* text) {
    memset(field, 0, size);
    size_t length = strlen(text);
    memcpy(field, text, length < size ? length : size);
}

/* UTF-8 to UTF-16 for the texts of this file (at most three bytes per character). */
static void put_text16(uint16_t* field, size_t size, const char* text) {
    memset(field, 0, size * sizeof *field);
    const unsigned char* p = (const unsigned char*)text;
    size_t i = 0;
    while (*p && i + 1 < size) {
        if (*p < 0x80) {
            field[i++] = *p++;
        } else if ((*p & 0xE0) == 0xC0) {
            field[i++] = (uint16_t)(((p[0] & 0x1F) << 6) | (p[1] & 0x3F));
            p += 2;
        } else {
            field[i++] = (uint16_t)(((p[0] & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F));
            p += 3;
        }
    }
}

static void put_cid(unsigned char* cid, const uint32_t words[4]) {
    for (int w = 0; w < 4; ++w) {
        for (int b = 0; b < 4; ++b) cid[w * 4 + b] = (unsigned char)(words[w] >> (24 - 8 * b));
    }
}

/* --- The factory ------------------------------------------------------------------------------ */

static struct factory the_factory;
static bool entered = false;

static tresult query_interface(struct factory* self, const unsigned char* iid, void** object) {
    log_event("queryInterface");
    bool known = memcmp(iid, IID_UNKNOWN, 16) == 0 || memcmp(iid, IID_FACTORY, 16) == 0;
    if (FACTORY_LEVEL >= 2 && memcmp(iid, IID_FACTORY2, 16) == 0) known = true;
    if (FACTORY_LEVEL >= 3 && memcmp(iid, IID_FACTORY3, 16) == 0) known = true;
    if (!known) {
        *object = NULL;
        return RES_NO_INTERFACE;
    }
    self->refs++;
    *object = self;
    return RES_OK;
}

static uint32_t add_ref(struct factory* self) { return (uint32_t)++self->refs; }

static uint32_t release(struct factory* self) {
    int32_t left = --self->refs;
    if (left == 0) log_event("factory released");
    if (left < 0) log_event("released too often");
    return (uint32_t)(left < 0 ? 0 : left);
}

static tresult get_factory_info(struct factory* self, struct factory_info* info) {
    (void)self;
    log_event("getFactoryInfo");
    memset(info, 0, sizeof *info);
    put_text(info->vendor, sizeof info->vendor, FACTORY_VENDOR);
    put_text(info->url, sizeof info->url, "http://localhost/");
    return RES_OK;
}

static int32_t count_classes(struct factory* self) {
    (void)self;
    log_event("countClasses");
    return CLASS_COUNT;
}

static tresult get_class_info(struct factory* self, int32_t index, struct class_info* info) {
    (void)self;
    log_event("getClassInfo");
    if (index < 0 || index >= CLASS_COUNT) return RES_INVALID_ARGUMENT;
    const struct test_class* c = &classes[index];
    put_cid(info->cid, c->cid);
    info->cardinality = 0x7FFFFFFF;
    put_text(info->category, sizeof info->category, c->category);
    put_text(info->name, sizeof info->name, c->name);
    return RES_OK;
}

static tresult create_instance(struct factory* self, const char* cid, const char* iid, void** object) {
    (void)self, (void)cid, (void)iid;
    log_event("createInstance");
    *object = NULL;
    return RES_NOT_IMPLEMENTED;
}

static tresult get_class_info2(struct factory* self, int32_t index, struct class_info2* info) {
    (void)self;
    log_event("getClassInfo2");
    if (index < 0 || index >= CLASS_COUNT) return RES_INVALID_ARGUMENT;
#if defined(QARN_TEST_INSTRUMENT)
    if (index == 0) return RES_FALSE;
#endif
    const struct test_class* c = &classes[index];
    put_cid(info->cid, c->cid);
    info->cardinality = 0x7FFFFFFF;
    put_text(info->category, sizeof info->category, c->category);
    put_text(info->name, sizeof info->name, c->name);
    info->class_flags = 0;
    put_text(info->sub_categories, sizeof info->sub_categories, c->sub_categories);
    put_text(info->vendor, sizeof info->vendor, c->vendor);
    put_text(info->version, sizeof info->version, c->version);
    put_text(info->sdk_version, sizeof info->sdk_version, "VST 3.7");
#if defined(QARN_TEST_CHATTY)
    /* Half a line, left for whatever comes next on the same stream. */
    fputs("PRO", stdout);
    fflush(stdout);
#endif
    return RES_OK;
}

static tresult get_class_info_unicode(struct factory* self, int32_t index, struct class_info_w* info) {
    (void)self;
    log_event("getClassInfoUnicode");
    if (index < 0 || index >= CLASS_COUNT) return RES_INVALID_ARGUMENT;
    const struct test_class* c = &classes[index];
    put_cid(info->cid, c->cid);
    info->cardinality = 0x7FFFFFFF;
    put_text(info->category, sizeof info->category, c->category);
    put_text16(info->name, 64, c->name);
    info->class_flags = 0;
    put_text(info->sub_categories, sizeof info->sub_categories, c->sub_categories);
    put_text16(info->vendor, 64, c->vendor);
    put_text16(info->version, 64, c->version);
    put_text16(info->sdk_version, 64, "VST 3.7");
    return RES_OK;
}

static tresult set_host_context(struct factory* self, void* context) {
    (void)self;
    log_event(context ? "setHostContext" : "setHostContext null");
    return RES_OK;
}

static const struct factory_vtbl factory_functions = {
    query_interface, add_ref,         release,         get_factory_info,       count_classes,
    get_class_info,  create_instance, get_class_info2, get_class_info_unicode, set_host_context,
};

/* --- Module entry points ---------------------------------------------------------------------- */

#if !defined(QARN_TEST_NO_ENTRY)
EXPORT bool ModuleEntry(void* handle) {
    log_event(handle ? "ModuleEntry" : "ModuleEntry without handle");
    entered = true;
#if defined(QARN_TEST_HANG)
    for (;;) pause();
#endif
#if defined(QARN_TEST_CHATTY)
    printf("DONE\nPROBE-VST3 /not/this.vst3\n");
    fflush(stdout);
    static const char raw[] = "VST3FAIL /nowhere -1\nhalf a li";
    if (write(1, raw, sizeof raw - 1) < 0) log_event("write failed");
#endif
    return true;
}
#endif

EXPORT bool ModuleExit(void) {
    log_event("ModuleExit");
    entered = false;
    return true;
}

#if defined(QARN_TEST_STACK_OVERFLOW)
/* Never equal to a depth, but the compiler cannot know: the recursion has an end it never reaches. */
static volatile int bottom = -1;

static int recurse(int depth) {
    volatile char frame[1024];
    frame[0] = (char)depth;
    if (depth == bottom) return 0;
    return recurse(depth + 1) + frame[0];
}
#endif

EXPORT struct factory* GetPluginFactory(void) {
    log_event(entered ? "GetPluginFactory" : "GetPluginFactory before ModuleEntry");
#if defined(QARN_TEST_ABORT)
    abort();
#endif
#if defined(QARN_TEST_STACK_OVERFLOW)
    if (recurse(0) == 0) log_event("reached the bottom");
#endif
    the_factory.vtbl = &factory_functions;
    the_factory.refs++;
    return &the_factory;
}
