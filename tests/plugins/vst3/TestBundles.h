#pragma once
// Where the build put the test plug-ins, and a way to read a plug-in's log while the host under
// test loads and unloads it.
#include <dlfcn.h>

#include <filesystem>
#include <string>

#include "plugins/vst3/Vst3Module.h"

namespace qarn::testing {

inline std::filesystem::path testBundle(const std::string& name) {
    return std::filesystem::path(QARN_TEST_VST3_DIR) / (name + ".vst3");
}

inline std::filesystem::path testBundleBinary(const std::string& name) {
    return testBundle(name) / "Contents" / vst3::architectureFolderName() / (name + ".so");
}

// Keeps a test plug-in loaded for the test's life, so its log outlives the host's own handle.
class PluginLog {
public:
    explicit PluginLog(const std::string& bundleName)
        : handle_(dlopen(testBundleBinary(bundleName).c_str(), RTLD_NOW | RTLD_LOCAL)) {
        if (handle_) clear_ = reinterpret_cast<void (*)()>(dlsym(handle_, "qarn_test_clear_log"));
        if (handle_) read_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "qarn_test_log"));
        if (clear_) clear_();
    }
    ~PluginLog() {
        if (handle_) dlclose(handle_);
    }
    PluginLog(const PluginLog&) = delete;
    PluginLog& operator=(const PluginLog&) = delete;

    bool loaded() const { return read_ != nullptr; }
    std::string text() const { return read_ ? read_() : std::string(); }

private:
    void* handle_;
    void (*clear_)() = nullptr;
    const char* (*read_)() = nullptr;
};

}  // namespace qarn::testing
