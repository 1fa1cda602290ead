#pragma once
// Loading a plug-in in process runs its code in the workstation itself: one that crashes while
// being instantiated would take the program down at every start. A breadcrumb file naming the
// plug-in is written before each in-process instantiation and removed after it; one found at the
// next start means that instantiation never returned, and the plug-in is blacklisted.
#include <filesystem>
#include <string>
#include <vector>

#include "model/mixer/PluginFormat.h"

namespace qarn {

class PluginBlacklistStore;

class PluginInstantiationGuard {
public:
    // Writes the breadcrumb of `fingerprint` into `directory` (an empty directory writes nothing).
    PluginInstantiationGuard(std::filesystem::path directory, const std::string& fingerprint);
    // Removes it: the instantiation returned, whatever its outcome.
    ~PluginInstantiationGuard();
    PluginInstantiationGuard(const PluginInstantiationGuard&) = delete;
    PluginInstantiationGuard& operator=(const PluginInstantiationGuard&) = delete;

    // Blacklists (reason instantiateCrash, named by the fingerprint) every plug-in whose breadcrumb
    // is in `directory`, removes the breadcrumbs and gives the fingerprints. The caller saves.
    static std::vector<std::string> sweep(const std::filesystem::path& directory, PluginBlacklistStore& blacklist);

    static constexpr const char* prefix = "instantiating-";

private:
    std::filesystem::path file_;
};

}  // namespace qarn
