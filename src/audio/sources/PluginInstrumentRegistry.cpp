#include "audio/sources/PluginInstrumentRegistry.h"

#include <mutex>

#include "audio/sources/ExternalInstrumentBackend.h"

namespace qarn {

namespace {

std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

std::shared_ptr<PluginInstrumentRegistry>& installedRegistry() {
    static std::shared_ptr<PluginInstrumentRegistry> registry = std::make_shared<PluginInstrumentRegistry>();
    return registry;
}

}  // namespace

std::shared_ptr<ExternalInstrumentBackend> PluginInstrumentRegistry::backend(const std::string&, const std::string&,
                                                                             double, const std::vector<std::uint8_t>&) {
    return nullptr;
}

std::shared_ptr<PluginInstrumentRegistry> PluginInstrumentRegistry::shared() {
    std::lock_guard guard(registryLock());
    return installedRegistry();
}

void PluginInstrumentRegistry::install(std::shared_ptr<PluginInstrumentRegistry> registry) {
    std::lock_guard guard(registryLock());
    installedRegistry() = registry ? std::move(registry) : std::make_shared<PluginInstrumentRegistry>();
}

}  // namespace qarn
