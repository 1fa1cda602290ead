/*
 * Brings a module's shared object into the process and turns the fixed-size records of its factory
 * into ordinary C++ values. Module::load finds the binary, opens it, runs ModuleEntry and wraps
 * the factory in a PluginFactory, undoing the earlier steps when a later one fails. The factory's
 * code lives in the opened library, so it must be dropped before ModuleExit and dlclose. Texts go
 * through fieldText, which stops at the field's end even without a NUL.
 */
#include "plugins/vst3/Vst3Module.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <sys/utsname.h>

#include <cstring>
#include <sstream>

#include "platform/Unicode.h"
#include "platform/UserFolders.h"

namespace qarn::vst3 {

Uid Uid::fromBytes(const void* sixteenBytes) {
    Uid uid;
    std::memcpy(uid.bytes.data(), sixteenBytes, uid.bytes.size());
    return uid;
}

std::string Uid::hex() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(32);
    for (const std::uint8_t byte : bytes) {
        // High half first: 0x4B gives '4', then 'B'.
        text += digits[byte >> 4];
        text += digits[byte & 0xF];
    }
    return text;
}

std::string fieldText(const char8* field, std::size_t size) {
    const std::size_t length = strnlen(field, size);
    return unicode::wellFormedUTF8(std::string_view(field, length));
}

std::string fieldText(const char16* field, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size && field[i] != 0; ++i) {
        const char32_t unit = field[i];
        // A high surrogate counts only with a low one after it inside the field. 0xD83D 0xDE00
        // becomes 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < size && field[i + 1] >= 0xDC00 && field[i + 1] <= 0xDFFF) {
            unicode::appendUTF8(text, 0x10000 + ((unit - 0xD800) << 10) + (char32_t(field[i + 1]) - 0xDC00));
            // The low half is already used up; without this step it would be appended again as a
            // lone surrogate.
            ++i;
        } else {
            // A lone surrogate appends U+FFFD.
            unicode::appendUTF8(text, unit);
        }
    }
    return text;
}

namespace {

// Split at "|" as a stream read with getline does: empty pieces stay, except one at the very end.
std::vector<std::string> splitSubCategories(const std::string& text) {
    // "a||b|" gives "a", "" and "b", and an empty text gives no pieces. Joining them again yields
    // "a||b", without the final bar.
    std::vector<std::string> pieces;
    std::istringstream stream(text);
    std::string piece;
    while (std::getline(stream, piece, '|')) pieces.push_back(piece);
    return pieces;
}

// Deduces the bound from the array type, so it cannot differ from the field's real size. It counts
// units, as fieldText expects.
template <std::size_t N> std::string textOf(const char8 (&field)[N]) { return fieldText(field, N); }
template <std::size_t N> std::string textOf(const char16 (&field)[N]) { return fieldText(field, N); }

// PClassInfo2 and PClassInfoW differ only in the encoding of some texts.
template <class Record> ClassInfo fromSecondGeneration(const Record& record) {
    ClassInfo info;
    info.cid = Uid::fromBytes(record.cid);
    info.cardinality = record.cardinality;
    info.category = textOf(record.category);
    info.name = textOf(record.name);
    info.vendor = textOf(record.vendor);
    info.version = textOf(record.version);
    info.sdkVersion = textOf(record.sdkVersion);
    info.classFlags = record.classFlags;
    info.subCategories = splitSubCategories(textOf(record.subCategories));
    return info;
}

}  // namespace

std::string ClassInfo::subCategoriesString() const {
    std::string text;
    for (std::size_t i = 0; i < subCategories.size(); ++i) {
        if (i > 0) text += '|';
        text += subCategories[i];
    }
    return text;
}

// The queries use factory_, so it has to be declared before the other two in the class: members
// are initialized in declaration order.
PluginFactory::PluginFactory(Ptr<IPluginFactoryVtbl> factory)
    : factory_(std::move(factory)), factory2_(factory_.query<IPluginFactory2Vtbl>()),
      factory3_(factory_.query<IPluginFactory3Vtbl>()) {
    // Kept for classInfo, which would otherwise ask the module again for each class without a
    // vendor.
    factoryVendor_ = textOf(info().vendor);
}

PFactoryInfo PluginFactory::info() const {
    PFactoryInfo info{};
    // A failing call may have written part of the record, so it is cleared again.
    if (factory_.vtbl().getFactoryInfo(factory_.get(), &info) != kResultOk) info = PFactoryInfo{};
    return info;
}

int32 PluginFactory::classCount() const {
    const int32 count = factory_.vtbl().countClasses(factory_.get());
    return count < 0 ? 0 : count;
}

std::optional<ClassInfo> PluginFactory::classInfo(int32 index) const {
    std::optional<ClassInfo> found;
    if (factory3_) {
        // Zeroed first, so fields the module leaves untouched read as empty texts.
        PClassInfoW record{};
        if (factory3_.vtbl().getClassInfoUnicode(factory3_.get(), index, &record) == kResultOk) {
            found = fromSecondGeneration(record);
        }
    }
    // Also reached when the factory has the newer interface but refuses this index.
    if (!found && factory2_) {
        PClassInfo2 record{};
        if (factory2_.vtbl().getClassInfo2(factory2_.get(), index, &record) == kResultOk) {
            found = fromSecondGeneration(record);
        }
    }
    // This oldest record has no version, flags or sub-categories; those keep their defaults.
    if (!found) {
        PClassInfo record{};
        if (factory_.vtbl().getClassInfo(factory_.get(), index, &record) == kResultOk) {
            found.emplace();
            found->cid = Uid::fromBytes(record.cid);
            found->cardinality = record.cardinality;
            found->category = textOf(record.category);
            found->name = textOf(record.name);
        }
    }
    if (found && found->vendor.empty()) found->vendor = factoryVendor_;
    return found;
}

tresult PluginFactory::setHostContext(FUnknown* context) const {
    if (!factory3_) return kNotImplemented;
    return factory3_.vtbl().setHostContext(factory3_.get(), context);
}

std::string architectureFolderName() {
    struct utsname name {};
    if (uname(&name) != 0) return {};
    return std::string(name.machine) + "-linux";
}

std::filesystem::path moduleBinaryPath(const std::filesystem::path& bundle) {
    struct stat info {};
    // A path that does not exist also comes back unchanged, and load then reports it as missing.
    if (stat(bundle.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return bundle;
    // "Name.vst3/" names the same bundle as "Name.vst3".
    std::filesystem::path folder = bundle;
    // With a trailing slash the last component is empty, and stem() would be too. "/x/Foo.vst3/"
    // becomes "/x/Foo.vst3", giving "Contents/x86_64-linux/Foo.so" inside it on a 64-bit PC.
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder / "Contents" / architectureFolderName() / (folder.stem().string() + ".so");
}

std::vector<std::string> standardModulePaths() {
    std::vector<std::string> paths;
    if (const auto home = userfolders::home()) paths.push_back((*home / ".vst3").string());
    paths.emplace_back("/usr/lib/vst3");
    paths.emplace_back("/usr/local/lib/vst3");
    return paths;
}

std::unique_ptr<Module> Module::load(const std::filesystem::path& path, std::string* error) {
    const auto fail = [&](std::string text) -> std::unique_ptr<Module> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    const std::filesystem::path binary = moduleBinaryPath(path);
    struct stat info {};
    if (stat(binary.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
        return fail("no module binary at " + binary.string());
    }
    void* handle = dlopen(binary.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) {
        // Read at once, because another dl call could replace the message.
        const char* text = dlerror();
        return fail(text ? text : "dlopen failed");
    }
    const auto entry = reinterpret_cast<ModuleEntryFunc>(dlsym(handle, "ModuleEntry"));
    if (!entry) {
        dlclose(handle);
        return fail("the module exports no ModuleEntry");
    }
    // A module whose entry fails is closed without ModuleExit, which pairs only with a successful
    // ModuleEntry.
    if (!entry(handle)) {
        dlclose(handle);
        return fail("ModuleEntry failed");
    }
    // Undoes the two steps done so far. A missing ModuleExit is tolerated.
    const auto exitModule = [handle] {
        if (const auto exit = reinterpret_cast<ModuleExitFunc>(dlsym(handle, "ModuleExit"))) exit();
        dlclose(handle);
    };
    const auto getFactory = reinterpret_cast<GetFactoryProc>(dlsym(handle, "GetPluginFactory"));
    if (!getFactory) {
        exitModule();
        return fail("the module exports no GetPluginFactory");
    }
    auto factory = Ptr<IPluginFactoryVtbl>::adopt(getFactory());
    if (!factory) {
        exitModule();
        return fail("GetPluginFactory gave no factory");
    }
    // The constructor is private, so std::make_unique cannot reach it. Once handle_ is set, the
    // destructor takes over the cleanup that exitModule did.
    std::unique_ptr<Module> module(new Module());
    module->handle_ = handle;
    module->factory_.emplace(std::move(factory));
    return module;
}

Module::~Module() {
    // Must come first: left to the automatic destruction of members, the factory would be released
    // after dlclose, calling code that may be unmapped. Other objects obtained from the module
    // have to be gone before this point as well.
    factory_.reset();
    if (const auto exit = reinterpret_cast<ModuleExitFunc>(dlsym(handle_, "ModuleExit"))) exit();
    dlclose(handle_);
}

void* Module::symbol(const char* name) const { return dlsym(handle_, name); }

}  // namespace qarn::vst3
