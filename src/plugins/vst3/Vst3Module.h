#pragma once
// Loading a VST3 module into this process and reading its factory. Modules are third-party code:
// every text they hand back is read only within its field and made valid UTF-8.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/vst3/Vst3Interfaces.h"
#include "plugins/vst3/Vst3Ptr.h"

namespace qarn::vst3 {

// One class a factory offers, from the richest class record the factory gives.
struct ClassInfo {
    Uid cid;
    int32 cardinality = 0;
    std::string category;
    std::string name;
    std::string vendor;
    std::string version;
    std::string sdkVersion;
    uint32 classFlags = 0;
    std::vector<std::string> subCategories;

    // The sub-categories joined by "|".
    std::string subCategoriesString() const;
    bool operator==(const ClassInfo&) const = default;
};

// The factory of a loaded module.
class PluginFactory {
public:
    explicit PluginFactory(Ptr<IPluginFactoryVtbl> factory);

    // The factory's own record (zeroed when the factory does not give it).
    PFactoryInfo info() const;
    // countClasses, never below 0.
    int32 classCount() const;
    // The class at `index` through IPluginFactory3, IPluginFactory2 or IPluginFactory, the first that
    // answers; a class without a vendor gets the factory's. None when no interface gives it.
    std::optional<ClassInfo> classInfo(int32 index) const;
    // IPluginFactory3::setHostContext; kNotImplemented when the factory lacks IPluginFactory3.
    tresult setHostContext(FUnknown* context) const;

    const Ptr<IPluginFactoryVtbl>& get() const { return factory_; }

private:
    Ptr<IPluginFactoryVtbl> factory_;
    Ptr<IPluginFactory2Vtbl> factory2_;
    Ptr<IPluginFactory3Vtbl> factory3_;
    std::string factoryVendor_;
};

// A loaded module: a bundle "<name>.vst3/Contents/<arch>-linux/<name>.so" or a plain shared object,
// opened with RTLD_LOCAL. ModuleEntry runs before anything else, ModuleExit before it is closed.
class Module {
public:
    // Nothing, with `error` set, when the module cannot be loaded: no binary for this machine, a
    // refused dlopen, no ModuleEntry or GetPluginFactory, ModuleEntry failing, or no factory.
    static std::unique_ptr<Module> load(const std::filesystem::path& path, std::string* error = nullptr);

    // Drops the factory, calls ModuleExit and closes the library.
    ~Module();
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    const PluginFactory& factory() const { return *factory_; }
    // A symbol the module exports, or null.
    void* symbol(const char* name) const;

private:
    Module() = default;
    void* handle_ = nullptr;
    std::optional<PluginFactory> factory_;
};

// "x86_64-linux" on a 64-bit PC: the machine name as `uname -m` gives it, and "-linux".
std::string architectureFolderName();
// The shared object inside a bundle folder; a path that is not a folder is taken as it is.
std::filesystem::path moduleBinaryPath(const std::filesystem::path& bundle);
// ~/.vst3 (when there is a home folder), /usr/lib/vst3, /usr/local/lib/vst3.
std::vector<std::string> standardModulePaths();

// A character field read up to its first NUL or its end, with ill-formed UTF-8 replaced.
std::string fieldText(const char8* field, std::size_t size);
// The same for a UTF-16 field; unpaired surrogates are replaced.
std::string fieldText(const char16* field, std::size_t size);

}  // namespace qarn::vst3
