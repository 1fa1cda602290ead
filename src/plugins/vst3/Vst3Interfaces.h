/*
 * Gives the host and a loaded module one shared view of memory: identifiers, records filled by
 * either side, and tables of function pointers called with the object as first argument. A table
 * embeds the table it derives from as its first member, so a pointer to the larger one also serves
 * as a pointer to the base. Interface<Vtbl> types an object by its table, and InterfaceId ties
 * that table to the identifier handed to queryInterface. A module is entered through the function
 * types at the end, its factory lists and creates classes, and ProcessData then carries audio,
 * parameter changes and events into process. The order and width of the members are the contract
 * here; names do not matter to the other side.
 */
#pragma once
// The binary interface of VST3 modules on Linux, as the public ABI description lays it out: plain
// structs with natural alignment, identifiers of 16 bytes, and interfaces as an object whose first
// word points at a table of functions that take the object as their first argument (the layout a
// C++ class with only virtual functions gets under the Itanium ABI). Each layout is declared once,
// here, and pinned by static_asserts, so a slip shows when this file compiles.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace qarn::vst3 {

using int32 = std::int32_t;
using uint32 = std::uint32_t;
using tresult = std::int32_t;
using char8 = char;
using char16 = char16_t;
// A NUL-terminated identifier text; for class and interface identifiers, 16 bytes.
using FIDString = const char8*;

// Result codes of the non-COM platforms.
inline constexpr tresult kNoInterface = -1;
// Success is 0, so a result has to be compared with kResultOk; used as a condition, a tresult
// reads the wrong way round.
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = kResultOk;
// Failure is not always negative: this code and those after it are positive, so a test for a
// result below 0 would miss them.
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// A class or interface identifier. Outside Windows the four 32-bit words of its written form are
// stored one after the other, most significant byte first.
struct Uid {
    // A byte array has alignment 1 and no padding, so a Uid is exactly the 16 bytes the ABI
    // expects. A default one is all zeros.
    std::array<std::uint8_t, 16> bytes{};

    // Being constexpr, it lets the identifiers below be compile-time constants.
    static constexpr Uid fromWords(uint32 w1, uint32 w2, uint32 w3, uint32 w4) {
        Uid uid;
        const uint32 words[4] = {w1, w2, w3, w4};
        for (int i = 0; i < 4; ++i) {
            // The shift takes the top byte first: for 0x22888DDB, b = 0 shifts by 24 and stores
            // 0x22, b = 3 shifts by 0 and stores 0xDB. Word i fills bytes 4i to 4i + 3, whatever
            // the byte order of the machine.
            for (int b = 0; b < 4; ++b) uid.bytes[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
        }
        return uid;
    }
    // The source must have 16 readable bytes; no length is passed and no terminator is looked for.
    static Uid fromBytes(const void* sixteenBytes);
    // The 16 bytes in memory order, two upper-case hexadecimal digits each.
    std::string hex() const;
    // As the ABI passes identifiers: a pointer to the 16 bytes.
    const char8* data() const { return reinterpret_cast<const char8*>(bytes.data()); }

    // Compares all 16 bytes, so two identifiers built by different routes, from words or from a
    // module's record, are equal exactly when their bytes match.
    bool operator==(const Uid&) const = default;
};
static_assert(sizeof(Uid) == 16);

// The same identifier COM uses for IUnknown. Byte 8 is 0xC0 and byte 15 is 0x46; the others are
// zero, which is why identifiers must never go through string functions.
inline constexpr Uid FUnknown_iid = Uid::fromWords(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr Uid IPluginBase_iid = Uid::fromWords(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Uid IPluginFactory_iid = Uid::fromWords(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Uid IPluginFactory2_iid = Uid::fromWords(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr Uid IPluginFactory3_iid = Uid::fromWords(0x4555A2AB, 0xC1234E57, 0x9B122910, 0x36878931);

// Class categories a factory lists.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";

// --- Factory records -------------------------------------------------------------------------

struct PFactoryInfo {
    static constexpr int kNameSize = 64;
    static constexpr int kURLSize = 256;
    static constexpr int kEmailSize = 128;
    // The texts are fixed fields, and one filled to its last character may lack a NUL. Read them
    // with their size as a bound, as fieldText does.
    char8 vendor[kNameSize];
    char8 url[kURLSize];
    char8 email[kEmailSize];
    int32 flags;
};
// 64 + 256 + 128 bytes of text put flags at 448, already a multiple of 4, so the record ends at
// 452 without padding.
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(offsetof(PFactoryInfo, url) == 64 && offsetof(PFactoryInfo, email) == 320 &&
              offsetof(PFactoryInfo, flags) == 448);

struct PClassInfo {
    static constexpr int kCategorySize = 32;
    static constexpr int kNameSize = 64;
    // Raw bytes rather than a Uid; Uid::fromBytes turns them into one.
    std::uint8_t cid[16];
    int32 cardinality;
    char8 category[kCategorySize];
    char8 name[kNameSize];
};
// 16 + 4 + 32 + 64 = 116, with no padding between the members.
static_assert(sizeof(PClassInfo) == 116);
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20 &&
              offsetof(PClassInfo, name) == 52);

// The first 116 bytes match PClassInfo member for member, and the newer fields follow. A caller
// must still provide all 440 bytes, because the function that takes this record may fill every one
// of them.
struct PClassInfo2 {
    static constexpr int kCategorySize = 32;
    static constexpr int kNameSize = 64;
    static constexpr int kSubCategoriesSize = 128;
    static constexpr int kVendorSize = 64;
    static constexpr int kVersionSize = 64;
    std::uint8_t cid[16];
    int32 cardinality;
    char8 category[kCategorySize];
    char8 name[kNameSize];
    uint32 classFlags;
    char8 subCategories[kSubCategoriesSize];
    char8 vendor[kVendorSize];
    char8 version[kVersionSize];
    char8 sdkVersion[kVersionSize];
};
static_assert(sizeof(PClassInfo2) == 440);
static_assert(offsetof(PClassInfo2, classFlags) == 116 && offsetof(PClassInfo2, subCategories) == 120 &&
              offsetof(PClassInfo2, vendor) == 248 && offsetof(PClassInfo2, version) == 312 &&
              offsetof(PClassInfo2, sdkVersion) == 376);

// PClassInfo2 with the texts that may hold any script in UTF-16.
struct PClassInfoW {
    // These sizes count characters, not bytes. The 64 units of name take 128 bytes, which moves
    // classFlags from 116 in PClassInfo2 to 52 + 128 = 180 here. The category and the
    // sub-categories stay in 8-bit text.
    static constexpr int kCategorySize = 32;
    static constexpr int kNameSize = 64;
    static constexpr int kSubCategoriesSize = 128;
    static constexpr int kVendorSize = 64;
    static constexpr int kVersionSize = 64;
    std::uint8_t cid[16];
    int32 cardinality;
    char8 category[kCategorySize];
    char16 name[kNameSize];
    uint32 classFlags;
    char8 subCategories[kSubCategoriesSize];
    char16 vendor[kVendorSize];
    char16 version[kVersionSize];
    char16 sdkVersion[kVersionSize];
};
static_assert(sizeof(PClassInfoW) == 696);
static_assert(offsetof(PClassInfoW, name) == 52 && offsetof(PClassInfoW, classFlags) == 180 &&
              offsetof(PClassInfoW, subCategories) == 184 && offsetof(PClassInfoW, vendor) == 312 &&
              offsetof(PClassInfoW, version) == 440 && offsetof(PClassInfoW, sdkVersion) == 568);

// --- Interfaces ------------------------------------------------------------------------------

// Every function table starts with FUnknown's three entries; derived interfaces append theirs.
struct FUnknownVtbl {
    // iid points at 16 raw bytes, although its type looks like text. The object found comes back
    // through the last argument, and the reference that comes with it has to be given back with
    // release.
    tresult (*queryInterface)(void* self, const char8* iid, void** object);
    uint32 (*addRef)(void* self);
    uint32 (*release)(void* self);
};

// The embedded base table occupies slots 0 to 2, so the first function added here is slot 3.
// Inserting or reordering an entry would make calls land in a different function of the module.
struct IPluginFactoryVtbl {
    FUnknownVtbl unknown;
    tresult (*getFactoryInfo)(void* self, PFactoryInfo* info);
    // Returns a count, not a tresult. The type allows negative numbers, which
    // PluginFactory::classCount turns into 0.
    int32 (*countClasses)(void* self);
    tresult (*getClassInfo)(void* self, int32 index, PClassInfo* info);
    // Both identifiers are 16 raw bytes that can contain zeros: IPluginFactory2_iid starts with
    // 0x00, so strlen on it would give 0. Pass Uid::data() for each.
    tresult (*createInstance)(void* self, FIDString cid, FIDString iid, void** object);
};

// Having this table type does not mean that a factory supports it. The pointer has to come from
// queryInterface with IPluginFactory2_iid, since slot 7 lies past the end of a plain
// IPluginFactory table.
struct IPluginFactory2Vtbl {
    IPluginFactoryVtbl factory;
    tresult (*getClassInfo2)(void* self, int32 index, PClassInfo2* info);
};

struct IPluginFactory3Vtbl {
    IPluginFactory2Vtbl factory2;
    tresult (*getClassInfoUnicode)(void* self, int32 index, PClassInfoW* info);
    tresult (*setHostContext)(void* self, void* context);
};

// The position of a function in its table, counted from 0.
#define QARN_VST3_SLOT(Vtbl, member) (offsetof(Vtbl, member) / sizeof(void*))
// Dividing the byte offset by the size of a pointer gives the slot, as each entry is one pointer
// wide. With 8-byte pointers, release at byte 16 is slot 2.
static_assert(QARN_VST3_SLOT(FUnknownVtbl, queryInterface) == 0 && QARN_VST3_SLOT(FUnknownVtbl, addRef) == 1 &&
              QARN_VST3_SLOT(FUnknownVtbl, release) == 2 && sizeof(FUnknownVtbl) == 3 * sizeof(void*));
static_assert(QARN_VST3_SLOT(IPluginFactoryVtbl, getFactoryInfo) == 3 &&
              QARN_VST3_SLOT(IPluginFactoryVtbl, countClasses) == 4 &&
              QARN_VST3_SLOT(IPluginFactoryVtbl, getClassInfo) == 5 &&
              QARN_VST3_SLOT(IPluginFactoryVtbl, createInstance) == 6 &&
              sizeof(IPluginFactoryVtbl) == 7 * sizeof(void*));
static_assert(QARN_VST3_SLOT(IPluginFactory2Vtbl, getClassInfo2) == 7 &&
              sizeof(IPluginFactory2Vtbl) == 8 * sizeof(void*));
static_assert(QARN_VST3_SLOT(IPluginFactory3Vtbl, getClassInfoUnicode) == 8 &&
              QARN_VST3_SLOT(IPluginFactory3Vtbl, setHostContext) == 9 &&
              sizeof(IPluginFactory3Vtbl) == 10 * sizeof(void*));
#undef QARN_VST3_SLOT

// An object seen through one of its interfaces: its first word points at the function table.
template <class Vtbl> struct Interface { const Vtbl* vtbl; };
// The size covers the table pointer alone. Whatever the implementation keeps behind it is unknown
// here, so these objects are handled by pointer and never copied by value.
static_assert(sizeof(Interface<FUnknownVtbl>) == sizeof(void*));

using FUnknown = Interface<FUnknownVtbl>;
using IPluginFactory = Interface<IPluginFactoryVtbl>;
using IPluginFactory2 = Interface<IPluginFactory2Vtbl>;
using IPluginFactory3 = Interface<IPluginFactory3Vtbl>;

// Which identifier names which interface, for queryInterface.
template <class Vtbl> struct InterfaceId;
// The general template is declared without a body, so asking for the identifier of a table that
// has no specialization fails at compile time instead of querying for a wrong interface.
template <> struct InterfaceId<FUnknownVtbl> { static constexpr const Uid& iid = FUnknown_iid; };
template <> struct InterfaceId<IPluginFactoryVtbl> { static constexpr const Uid& iid = IPluginFactory_iid; };
template <> struct InterfaceId<IPluginFactory2Vtbl> { static constexpr const Uid& iid = IPluginFactory2_iid; };
template <> struct InterfaceId<IPluginFactory3Vtbl> { static constexpr const Uid& iid = IPluginFactory3_iid; };

// --- Processing, state, parameters and editors ------------------------------------------------

using int16 = std::int16_t;
using uint16 = std::uint16_t;
using int64 = std::int64_t;
using uint64 = std::uint64_t;
using TBool = std::uint8_t;
using ParamID = uint32;
using ParamValue = double;
using SpeakerArrangement = uint64;
using String128 = char16[128];

// These identifiers are compared byte for byte on the other side. A single wrong digit still
// compiles and only shows as an interface that is never found.
inline constexpr Uid IComponent_iid = Uid::fromWords(0xE831FF31, 0xF2D54301, 0x928EBBEE, 0x25697802);
inline constexpr Uid IAudioProcessor_iid = Uid::fromWords(0x42043F99, 0xB7DA453C, 0xA569E79D, 0x9AAEC33D);
inline constexpr Uid IEditController_iid = Uid::fromWords(0xDCD7BBE3, 0x7742448D, 0xA874AACC, 0x979C759E);
inline constexpr Uid IConnectionPoint_iid = Uid::fromWords(0x70A4156F, 0x6E6E4026, 0x989148BF, 0xAA60D8D1);
inline constexpr Uid IHostApplication_iid = Uid::fromWords(0x58E595CC, 0xDB2D4969, 0x8B6AAF8C, 0x36A664E5);
inline constexpr Uid IBStream_iid = Uid::fromWords(0xC3BF6EA2, 0x30994752, 0x9B6BF990, 0x1EE33E9B);
inline constexpr Uid IParameterChanges_iid = Uid::fromWords(0xA4779663, 0x0BB64A56, 0xB44384A8, 0x466FEB9D);
inline constexpr Uid IParamValueQueue_iid = Uid::fromWords(0x01263A18, 0xED074F6F, 0x98C9D356, 0x4686F9BA);
inline constexpr Uid IEventList_iid = Uid::fromWords(0x3A2C4214, 0x346349FE, 0xB2C4F397, 0xB9695A44);
inline constexpr Uid IPlugView_iid = Uid::fromWords(0x5BC32507, 0xD06049EA, 0xA6151B52, 0x2B755B29);
inline constexpr Uid IPlugFrame_iid = Uid::fromWords(0x367FAF01, 0xAFA94693, 0x8D4DA2A0, 0xED0882A3);

// The media types and the directions below share both their type and their values, so the compiler
// cannot catch swapped arguments. Functions that take both expect the media type first: the event
// inputs are (kEvent, kInput), that is (1, 0).
inline constexpr int32 kAudio = 0;
inline constexpr int32 kEvent = 1;
inline constexpr int32 kInput = 0;
inline constexpr int32 kOutput = 1;
// A bit of BusInfo::flags, to be tested with & because other bits may be set as well.
inline constexpr uint32 kDefaultActive = 1;
inline constexpr int32 kRealtime = 0;
inline constexpr int32 kSample32 = 0;
// An arrangement holds one bit per speaker. 3 sets bits 0 and 1, left and right, and the number of
// set bits is the number of channels.
inline constexpr SpeakerArrangement kStereo = 3;
// A bit of ParameterInfo::flags.
inline constexpr int32 kParamCanAutomate = 1;
// Bits of ProcessContext::state.
inline constexpr uint32 kPlaying = 1u << 1;
// Each of the Valid bits vouches for fields of ProcessContext. A field whose bit is clear holds
// nothing a reader may rely on.
inline constexpr uint32 kProjectTimeMusicValid = 1u << 9;
inline constexpr uint32 kTempoValid = 1u << 10;
inline constexpr uint32 kContTimeValid = 1u << 17;
inline constexpr uint16 kNoteOnEvent = 0;
inline constexpr uint16 kNoteOffEvent = 1;
// The window type an editor is embedded in under X11.
inline constexpr const char* kPlatformTypeX11EmbedWindowID = "X11EmbedWindowID";

// The name takes 128 units of 2 bytes, so busType sits at 12 + 256 = 268. No member needs more
// than 4-byte alignment, hence the odd-looking size of 276.
struct BusInfo {
    int32 mediaType;
    int32 direction;
    int32 channelCount;
    String128 name;
    int32 busType;
    uint32 flags;
};
static_assert(sizeof(BusInfo) == 276 && offsetof(BusInfo, busType) == 268 && offsetof(BusInfo, flags) == 272);

// The three integers end at byte 12, and 4 bytes of padding bring sampleRate to 16. Packing the
// struct would shift it.
struct ProcessSetup {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 maxSamplesPerBlock;
    double sampleRate;
};
static_assert(sizeof(ProcessSetup) == 24 && offsetof(ProcessSetup, sampleRate) == 16);

struct AudioBusBuffers {
    int32 numChannels;
    // One bit per channel, bit 0 for the first: 3 marks both channels of a stereo bus as silent.
    uint64 silenceFlags;
    // Points at an array of numChannels pointers, one to the samples of each channel; channels are
    // not interleaved. The element type holds for kSample32 processing.
    float** channelBuffers32;
};
static_assert(sizeof(AudioBusBuffers) == 24 && offsetof(AudioBusBuffers, channelBuffers32) == 16);

// The state bits tell which of the optional fields were filled in, so a reader checks them first:
// tempo counts only with kTempoValid, projectTimeMusic only with kProjectTimeMusicValid.
struct ProcessContext {
    uint32 state;
    double sampleRate;
    int64 projectTimeSamples;
    int64 systemTime;
    int64 continousTimeSamples;
    double projectTimeMusic;
    double barPositionMusic;
    double cycleStartMusic;
    double cycleEndMusic;
    double tempo;
    int32 timeSigNumerator;
    int32 timeSigDenominator;
    std::uint8_t chordKeyNote;
    std::uint8_t chordRootNote;
    int16 chordMask;
    int32 smpteOffsetSubframes;
    // The frame rate is a nested pair in the ABI. Two plain 32-bit members at 96 and 100 give the
    // same layout.
    uint32 frameRateFramesPerSecond;
    uint32 frameRateFlags;
    int32 samplesToNextClock;
};
// samplesToNextClock ends at 108, and the 8-byte alignment of the doubles rounds the size up to
// 112.
static_assert(sizeof(ProcessContext) == 112 && offsetof(ProcessContext, tempo) == 72 &&
              offsetof(ProcessContext, chordKeyNote) == 88 && offsetof(ProcessContext, samplesToNextClock) == 104);

// Tuning comes before velocity here, while NoteOffEvent has velocity first and tuning last. The
// two records cannot stand in for each other: the note id is at byte 16 in this one and at byte 8
// in the other.
struct NoteOnEvent {
    int16 channel;
    int16 pitch;
    float tuning;
    float velocity;
    int32 length;
    int32 noteId;
};
struct NoteOffEvent {
    int16 channel;
    int16 pitch;
    float velocity;
    int32 noteId;
    float tuning;
};
struct Event {
    int32 busIndex;
    int32 sampleOffset;
    double ppqPosition;
    uint16 flags;
    // Selects the member of the union that is meaningful: noteOn for kNoteOnEvent, noteOff for
    // kNoteOffEvent. Other values mean records not declared here, whose bytes must not be read as
    // notes.
    uint16 type;
    union {
        NoteOnEvent noteOn;
        NoteOffEvent noteOff;
        // The largest member of the union (a text event: two words, a length and a pointer).
        std::uint8_t largest[24];
        // Never read; it gives the union the alignment of a pointer. Without it the union would
        // start at byte 20, right after type, and the total would still round up to 48, so only
        // the offset check below would notice.
        void* alignment;
    };
};
static_assert(sizeof(NoteOnEvent) == 20 && sizeof(NoteOffEvent) == 16);
static_assert(sizeof(Event) == 48 && offsetof(Event, type) == 18 && offsetof(Event, noteOn) == 24);

// Three texts of 256 bytes after the 4-byte id put stepCount at 772. The double then falls on 776,
// a multiple of 8, without padding.
struct ParameterInfo {
    ParamID id;
    String128 title;
    String128 shortTitle;
    String128 units;
    // 0 means a continuous parameter; otherwise there is one more value than there are steps, so 1
    // is an on/off switch with two values.
    int32 stepCount;
    ParamValue defaultNormalizedValue;
    int32 unitId;
    int32 flags;
};
static_assert(sizeof(ParameterInfo) == 792 && offsetof(ParameterInfo, stepCount) == 772 &&
              offsetof(ParameterInfo, defaultNormalizedValue) == 776 && offsetof(ParameterInfo, flags) == 788);

// Holds edges, not a size: the width is right - left and the height bottom - top.
struct ViewRect {
    int32 left;
    int32 top;
    int32 right;
    int32 bottom;
};
static_assert(sizeof(ViewRect) == 16);

// IComponentVtbl and IEditControllerVtbl both start with this table, so their own functions begin
// at slot 5.
struct IPluginBaseVtbl {
    FUnknownVtbl unknown;
    tresult (*initialize)(void* self, FUnknown* context);
    tresult (*terminate)(void* self);
};

struct IComponentVtbl {
    IPluginBaseVtbl base;
    // The 16 in the parameter is not enforced, because an array parameter is just a pointer. The
    // caller must supply room for 16 bytes.
    tresult (*getControllerClassId)(void* self, std::uint8_t classId[16]);
    tresult (*setIoMode)(void* self, int32 mode);
    int32 (*getBusCount)(void* self, int32 type, int32 dir);
    tresult (*getBusInfo)(void* self, int32 type, int32 dir, int32 index, BusInfo* bus);
    tresult (*getRoutingInfo)(void* self, void* inInfo, void* outInfo);
    tresult (*activateBus)(void* self, int32 type, int32 dir, int32 index, TBool state);
    tresult (*setActive)(void* self, TBool state);
    // The state is an IBStream object passed as an untyped pointer, so the compiler accepts any
    // pointer here. The same goes for getState.
    tresult (*setState)(void* self, void* state);
    tresult (*getState)(void* self, void* state);
};

// The table needs nothing but a pointer to this type, so a declaration is enough here; the full
// struct comes near the end.
struct ProcessData;
struct IAudioProcessorVtbl {
    FUnknownVtbl unknown;
    tresult (*setBusArrangements)(void* self, SpeakerArrangement* inputs, int32 numIns, SpeakerArrangement* outputs,
                                  int32 numOuts);
    tresult (*getBusArrangement)(void* self, int32 dir, int32 index, SpeakerArrangement* arr);
    tresult (*canProcessSampleSize)(void* self, int32 symbolicSampleSize);
    // Returns a number of samples rather than a result code, as does getTailSamples; comparing it
    // with kResultOk would test for zero samples.
    uint32 (*getLatencySamples)(void* self);
    tresult (*setupProcessing)(void* self, ProcessSetup* setup);
    tresult (*setProcessing)(void* self, TBool state);
    tresult (*process)(void* self, ProcessData* data);
    uint32 (*getTailSamples)(void* self);
};

// setState and getState sit in slots 6 and 7 here but in 12 and 13 of IComponentVtbl. Calling one
// interface through the other's table type compiles after a cast and runs the wrong function.
struct IEditControllerVtbl {
    IPluginBaseVtbl base;
    tresult (*setComponentState)(void* self, void* state);
    tresult (*setState)(void* self, void* state);
    tresult (*getState)(void* self, void* state);
    int32 (*getParameterCount)(void* self);
    tresult (*getParameterInfo)(void* self, int32 paramIndex, ParameterInfo* info);
    // No length is passed: the ABI's parameter is a String128, so the buffer must hold 128 UTF-16
    // units.
    tresult (*getParamStringByValue)(void* self, ParamID id, ParamValue valueNormalized, char16* string);
    tresult (*getParamValueByString)(void* self, ParamID id, char16* string, ParamValue* valueNormalized);
    // Returns a double, which travels in a floating-point register. The function types must match
    // exactly, or the caller reads its result from the wrong place.
    ParamValue (*normalizedParamToPlain)(void* self, ParamID id, ParamValue valueNormalized);
    ParamValue (*plainParamToNormalized)(void* self, ParamID id, ParamValue plainValue);
    ParamValue (*getParamNormalized)(void* self, ParamID id);
    tresult (*setParamNormalized)(void* self, ParamID id, ParamValue value);
    tresult (*setComponentHandler)(void* self, void* handler);
    // Hands the view back as the return value and not through an out parameter, so null is the
    // only sign that there is none.
    void* (*createView)(void* self, FIDString name);
};

struct IConnectionPointVtbl {
    FUnknownVtbl unknown;
    tresult (*connect)(void* self, void* other);
    tresult (*disconnect)(void* self, void* other);
    tresult (*notify)(void* self, void* message);
};

// Implemented on the host's side and called by plug-ins, so the table has to be filled in this
// order by whoever provides it.
struct IHostApplicationVtbl {
    FUnknownVtbl unknown;
    tresult (*getName)(void* self, char16* name);
    // Slot 4 here, while the factory's function of the same name is slot 6.
    tresult (*createInstance)(void* self, std::uint8_t* cid, std::uint8_t* iid, void** object);
};

// The byte counts are signed 32-bit, so larger data needs several calls. The number actually moved
// comes back through the last argument and may be smaller than asked for.
struct IBStreamVtbl {
    FUnknownVtbl unknown;
    tresult (*read)(void* self, void* buffer, int32 numBytes, int32* numBytesRead);
    tresult (*write)(void* self, void* buffer, int32 numBytes, int32* numBytesWritten);
    tresult (*seek)(void* self, int64 pos, int32 mode, int64* result);
    tresult (*tell)(void* self, int64* pos);
};

// Holds the changes of one parameter within one block. Points are ordered by sampleOffset, which
// counts samples from the start of the block.
struct IParamValueQueueVtbl {
    FUnknownVtbl unknown;
    ParamID (*getParameterId)(void* self);
    int32 (*getPointCount)(void* self);
    tresult (*getPoint)(void* self, int32 index, int32* sampleOffset, ParamValue* value);
    tresult (*addPoint)(void* self, int32 sampleOffset, ParamValue value, int32* index);
};

// The untyped pointers it returns are IParamValueQueue objects, one per changed parameter. The
// count is the number of queues, not of points.
struct IParameterChangesVtbl {
    FUnknownVtbl unknown;
    int32 (*getParameterCount)(void* self);
    void* (*getParameterData)(void* self, int32 index);
    void* (*addParameterData)(void* self, const ParamID* id, int32* index);
};

struct IEventListVtbl {
    FUnknownVtbl unknown;
    int32 (*getEventCount)(void* self);
    // The C++ interface takes the event by reference, which the ABI passes as a pointer. The
    // callee fills the caller's whole 48-byte record.
    tresult (*getEvent)(void* self, int32 index, Event* e);
    tresult (*addEvent)(void* self, Event* e);
};

// isPlatformTypeSupported and attached take a window type as real NUL-terminated text, such as
// kPlatformTypeX11EmbedWindowID, unlike the FIDString arguments that carry 16 raw bytes.
struct IPlugViewVtbl {
    FUnknownVtbl unknown;
    tresult (*isPlatformTypeSupported)(void* self, FIDString type);
    tresult (*attached)(void* self, void* parent, FIDString type);
    tresult (*removed)(void* self);
    tresult (*onWheel)(void* self, float distance);
    tresult (*onKeyDown)(void* self, char16 key, int16 keyCode, int16 modifiers);
    tresult (*onKeyUp)(void* self, char16 key, int16 keyCode, int16 modifiers);
    tresult (*getSize)(void* self, ViewRect* size);
    tresult (*onSize)(void* self, ViewRect* newSize);
    tresult (*onFocus)(void* self, TBool state);
    tresult (*setFrame)(void* self, void* frame);
    tresult (*canResize)(void* self);
    tresult (*checkSizeConstraint)(void* self, ViewRect* rect);
};

// The host's counterpart of a view, handed over through setFrame. The view passes itself along
// when it asks for a new size.
struct IPlugFrameVtbl {
    FUnknownVtbl unknown;
    tresult (*resizeView)(void* self, void* view, ViewRect* newSize);
};

// Same position check as the factory tables above.
#define QARN_VST3_SLOT(Vtbl, member) (offsetof(Vtbl, member) / sizeof(void*))
// Five entries: three from FUnknown and the two added here. A change in this base would move every
// function of the tables that embed it.
static_assert(QARN_VST3_SLOT(IPluginBaseVtbl, initialize) == 3 && sizeof(IPluginBaseVtbl) == 5 * sizeof(void*));
static_assert(QARN_VST3_SLOT(IComponentVtbl, getControllerClassId) == 5 &&
              QARN_VST3_SLOT(IComponentVtbl, setActive) == 11 && QARN_VST3_SLOT(IComponentVtbl, getState) == 13 &&
              sizeof(IComponentVtbl) == 14 * sizeof(void*));
static_assert(QARN_VST3_SLOT(IAudioProcessorVtbl, setBusArrangements) == 3 &&
              QARN_VST3_SLOT(IAudioProcessorVtbl, process) == 9 && sizeof(IAudioProcessorVtbl) == 11 * sizeof(void*));
static_assert(QARN_VST3_SLOT(IEditControllerVtbl, setComponentState) == 5 &&
              QARN_VST3_SLOT(IEditControllerVtbl, getParameterInfo) == 9 &&
              QARN_VST3_SLOT(IEditControllerVtbl, createView) == 17 &&
              sizeof(IEditControllerVtbl) == 18 * sizeof(void*));
// Checking the size catches a missing or an extra entry but not two swapped ones, so the order of
// the tables checked only this way needs care when editing.
static_assert(sizeof(IConnectionPointVtbl) == 6 * sizeof(void*) && sizeof(IHostApplicationVtbl) == 5 * sizeof(void*));
static_assert(sizeof(IBStreamVtbl) == 7 * sizeof(void*) && sizeof(IParamValueQueueVtbl) == 7 * sizeof(void*));
static_assert(sizeof(IParameterChangesVtbl) == 6 * sizeof(void*) && sizeof(IEventListVtbl) == 6 * sizeof(void*));
static_assert(QARN_VST3_SLOT(IPlugViewVtbl, getSize) == 9 && QARN_VST3_SLOT(IPlugViewVtbl, setFrame) == 12 &&
              sizeof(IPlugViewVtbl) == 15 * sizeof(void*));
static_assert(sizeof(IPlugFrameVtbl) == 4 * sizeof(void*));
#undef QARN_VST3_SLOT

using IPluginBase = Interface<IPluginBaseVtbl>;
using IComponent = Interface<IComponentVtbl>;
using IAudioProcessor = Interface<IAudioProcessorVtbl>;
using IEditController = Interface<IEditControllerVtbl>;
using IConnectionPoint = Interface<IConnectionPointVtbl>;
using IPlugView = Interface<IPlugViewVtbl>;

// Of the interfaces declared from here on, those with a specialization can be queried by table
// type. For the rest, such as IBStream or IRunLoop, the identifier constant has to be used
// directly.
template <> struct InterfaceId<IPluginBaseVtbl> { static constexpr const Uid& iid = IPluginBase_iid; };
template <> struct InterfaceId<IComponentVtbl> { static constexpr const Uid& iid = IComponent_iid; };
template <> struct InterfaceId<IAudioProcessorVtbl> { static constexpr const Uid& iid = IAudioProcessor_iid; };
template <> struct InterfaceId<IEditControllerVtbl> { static constexpr const Uid& iid = IEditController_iid; };
template <> struct InterfaceId<IConnectionPointVtbl> { static constexpr const Uid& iid = IConnectionPoint_iid; };
template <> struct InterfaceId<IPlugViewVtbl> { static constexpr const Uid& iid = IPlugView_iid; };

// Linux only: the host's run loop, which plug-ins find on the host context and the plug frame
// and use for their file descriptors and timers (their editors' event handling).
inline constexpr Uid IRunLoop_iid = Uid::fromWords(0x18C35366, 0x97764F1A, 0x9C5B8385, 0x7A871389);
// The plug-in implements this interface and ITimerHandler, the host implements IRunLoop: calls go
// both ways between them.
inline constexpr Uid IEventHandler_iid = Uid::fromWords(0x561E65C9, 0x13A0496F, 0x813A2C35, 0x654D7983);
inline constexpr Uid ITimerHandler_iid = Uid::fromWords(0x10BDD94F, 0x41424774, 0x821FAD8F, 0xECA72CA9);

struct IEventHandlerVtbl {
    FUnknownVtbl unknown;
    void (*onFDIsSet)(void* self, int fd);
};
struct ITimerHandlerVtbl {
    FUnknownVtbl unknown;
    void (*onTimer)(void* self);
};
// Handlers are known by their object pointer, so unregistering takes the pointer that was
// registered. The timer interval is a 64-bit number of milliseconds.
struct IRunLoopVtbl {
    FUnknownVtbl unknown;
    tresult (*registerEventHandler)(void* self, void* handler, int fd);
    tresult (*unregisterEventHandler)(void* self, void* handler);
    tresult (*registerTimer)(void* self, void* handler, uint64 milliseconds);
    tresult (*unregisterTimer)(void* self, void* handler);
};
static_assert(sizeof(IEventHandlerVtbl) == 4 * sizeof(void*) && sizeof(ITimerHandlerVtbl) == 4 * sizeof(void*));
static_assert(sizeof(IRunLoopVtbl) == 7 * sizeof(void*));
using IEventHandler = Interface<IEventHandlerVtbl>;
using ITimerHandler = Interface<ITimerHandlerVtbl>;

// Used for a single call of process. Its arrays and objects are reached through plain pointers, so
// they must stay alive until that call returns.
struct ProcessData {
    int32 processMode;
    int32 symbolicSampleSize;
    int32 numSamples;
    // Counts buses, not channels: inputs points at numInputs AudioBusBuffers, each with its own
    // numChannels. One stereo input is numInputs = 1 with numChannels = 2.
    int32 numInputs;
    int32 numOutputs;
    AudioBusBuffers* inputs;
    AudioBusBuffers* outputs;
    // The parameter changes are IParameterChanges objects and the events IEventList objects, both
    // untyped here. Optional ones may be null, as may processContext, so test them before use.
    void* inputParameterChanges;
    void* outputParameterChanges;
    void* inputEvents;
    void* outputEvents;
    ProcessContext* processContext;
};
// The five integers end at byte 20, and 4 bytes of padding put the first pointer at 24. Seven
// pointers follow: 24 + 7 * 8 = 80.
static_assert(sizeof(ProcessData) == 80 && offsetof(ProcessData, inputs) == 24 &&
              offsetof(ProcessData, inputParameterChanges) == 40 && offsetof(ProcessData, processContext) == 72);

// The module's exported entry points on Linux.
using ModuleEntryFunc = bool (*)(void* sharedLibraryHandle);
using ModuleExitFunc = bool (*)();
using GetFactoryProc = void* (*)();

}  // namespace qarn::vst3
