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
inline constexpr tresult kResultOk = 0;
inline constexpr tresult kResultTrue = kResultOk;
inline constexpr tresult kResultFalse = 1;
inline constexpr tresult kInvalidArgument = 2;
inline constexpr tresult kNotImplemented = 3;
inline constexpr tresult kInternalError = 4;
inline constexpr tresult kNotInitialized = 5;
inline constexpr tresult kOutOfMemory = 6;

// A class or interface identifier. Outside Windows the four 32-bit words of its written form are
// stored one after the other, most significant byte first.
struct Uid {
    std::array<std::uint8_t, 16> bytes{};

    static constexpr Uid fromWords(uint32 w1, uint32 w2, uint32 w3, uint32 w4) {
        Uid uid;
        const uint32 words[4] = {w1, w2, w3, w4};
        for (int i = 0; i < 4; ++i) {
            for (int b = 0; b < 4; ++b) uid.bytes[i * 4 + b] = static_cast<std::uint8_t>(words[i] >> (24 - 8 * b));
        }
        return uid;
    }
    static Uid fromBytes(const void* sixteenBytes);
    // The 16 bytes in memory order, two upper-case hexadecimal digits each.
    std::string hex() const;
    // As the ABI passes identifiers: a pointer to the 16 bytes.
    const char8* data() const { return reinterpret_cast<const char8*>(bytes.data()); }

    bool operator==(const Uid&) const = default;
};
static_assert(sizeof(Uid) == 16);

inline constexpr Uid FUnknown_iid = Uid::fromWords(0x00000000, 0x00000000, 0xC0000000, 0x00000046);
inline constexpr Uid IPluginBase_iid = Uid::fromWords(0x22888DDB, 0x156E45AE, 0x8358B348, 0x08190625);
inline constexpr Uid IPluginFactory_iid = Uid::fromWords(0x7A4D811C, 0x52114A1F, 0xAED9D2EE, 0x0B43BF9F);
inline constexpr Uid IPluginFactory2_iid = Uid::fromWords(0x0007B650, 0xF24B4C0B, 0xA464EDB9, 0xF00B2ABB);
inline constexpr Uid IPluginFactory3_iid = Uid::fromWords(0x4555A2AB, 0xC1234E52, 0xB0F8A8B7, 0xC2DD6D0F);

// Class categories a factory lists.
inline constexpr const char* kVstAudioEffectClass = "Audio Module Class";
inline constexpr const char* kVstComponentControllerClass = "Component Controller Class";

// --- Factory records -------------------------------------------------------------------------

struct PFactoryInfo {
    static constexpr int kNameSize = 64;
    static constexpr int kURLSize = 256;
    static constexpr int kEmailSize = 128;
    char8 vendor[kNameSize];
    char8 url[kURLSize];
    char8 email[kEmailSize];
    int32 flags;
};
static_assert(sizeof(PFactoryInfo) == 452);
static_assert(offsetof(PFactoryInfo, url) == 64 && offsetof(PFactoryInfo, email) == 320 &&
              offsetof(PFactoryInfo, flags) == 448);

struct PClassInfo {
    static constexpr int kCategorySize = 32;
    static constexpr int kNameSize = 64;
    std::uint8_t cid[16];
    int32 cardinality;
    char8 category[kCategorySize];
    char8 name[kNameSize];
};
static_assert(sizeof(PClassInfo) == 116);
static_assert(offsetof(PClassInfo, cardinality) == 16 && offsetof(PClassInfo, category) == 20 &&
              offsetof(PClassInfo, name) == 52);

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
    tresult (*queryInterface)(void* self, const char8* iid, void** object);
    uint32 (*addRef)(void* self);
    uint32 (*release)(void* self);
};

struct IPluginFactoryVtbl {
    FUnknownVtbl unknown;
    tresult (*getFactoryInfo)(void* self, PFactoryInfo* info);
    int32 (*countClasses)(void* self);
    tresult (*getClassInfo)(void* self, int32 index, PClassInfo* info);
    tresult (*createInstance)(void* self, FIDString cid, FIDString iid, void** object);
};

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
static_assert(sizeof(Interface<FUnknownVtbl>) == sizeof(void*));

using FUnknown = Interface<FUnknownVtbl>;
using IPluginFactory = Interface<IPluginFactoryVtbl>;
using IPluginFactory2 = Interface<IPluginFactory2Vtbl>;
using IPluginFactory3 = Interface<IPluginFactory3Vtbl>;

// Which identifier names which interface, for queryInterface.
template <class Vtbl> struct InterfaceId;
template <> struct InterfaceId<FUnknownVtbl> { static constexpr const Uid& iid = FUnknown_iid; };
template <> struct InterfaceId<IPluginFactoryVtbl> { static constexpr const Uid& iid = IPluginFactory_iid; };
template <> struct InterfaceId<IPluginFactory2Vtbl> { static constexpr const Uid& iid = IPluginFactory2_iid; };
template <> struct InterfaceId<IPluginFactory3Vtbl> { static constexpr const Uid& iid = IPluginFactory3_iid; };

// The module's exported entry points on Linux.
using ModuleEntryFunc = bool (*)(void* sharedLibraryHandle);
using ModuleExitFunc = bool (*)();
using GetFactoryProc = void* (*)();

}  // namespace qarn::vst3
