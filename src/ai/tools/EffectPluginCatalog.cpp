/*
 * Holds the process-wide plug-in catalogue behind a mutex. shared returns a counted pointer, so a
 * reader keeps its catalogue alive even if install replaces it meanwhile.
 */
#include "ai/tools/EffectPluginCatalog.h"

#include <mutex>

namespace qarn {

namespace {

// Stands in when nothing is installed, so callers of shared need no null check.
class NoEffectPlugins final : public EffectPluginCatalog {
public:
    std::vector<PluginDescriptor> plugins() const override { return {}; }
    std::vector<EffectParamDef> parameters(const PluginDescriptor&) const override { return {}; }
};

std::mutex& catalogMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to the shared pointer itself; hold catalogMutex while using it.
std::shared_ptr<const EffectPluginCatalog>& installedCatalog() {
    static std::shared_ptr<const EffectPluginCatalog> catalog = std::make_shared<NoEffectPlugins>();
    return catalog;
}

}  // namespace

std::shared_ptr<const EffectPluginCatalog> EffectPluginCatalog::shared() {
    std::lock_guard lock(catalogMutex());
    return installedCatalog();
}

void EffectPluginCatalog::install(std::shared_ptr<const EffectPluginCatalog> catalog) {
    std::lock_guard lock(catalogMutex());
    installedCatalog() = catalog ? std::move(catalog) : std::make_shared<NoEffectPlugins>();
}

}  // namespace qarn
