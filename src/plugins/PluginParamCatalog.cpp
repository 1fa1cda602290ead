/*
 * Holds one catalogue pointer per plug-in format in a record shared by the whole process, with one
 * mutex over both. Readers get shared ownership, so a catalogue in use outlives its replacement by
 * another thread, and a format without one yields an empty catalogue instead of null.
 */
#include "plugins/PluginParamCatalog.h"

#include <mutex>

namespace qarn {

namespace {

class EmptyCatalog final : public PluginParamCatalog {
public:
    std::vector<EffectParamDef> cachedDefs(const std::string&, const std::string&) const override { return {}; }
};

struct Installed {
    std::mutex mutex;
    std::shared_ptr<const PluginParamCatalog> au;
    std::shared_ptr<const PluginParamCatalog> vst3;

    std::shared_ptr<const PluginParamCatalog>& slot(PluginFormat format) {
        // Anything other than au lands in the vst3 slot. The reference is good only while the
        // caller holds the mutex.
        return format == PluginFormat::au ? au : vst3;
    }
};

Installed& installed() {
    static Installed catalogs;
    return catalogs;
}

}  // namespace

std::shared_ptr<const PluginParamCatalog> PluginParamCatalog::shared(PluginFormat format) {
    static const auto empty = std::make_shared<const EmptyCatalog>();
    Installed& all = installed();
    std::lock_guard guard(all.mutex);
    const auto& catalog = all.slot(format);
    return catalog ? catalog : empty;
}

void PluginParamCatalog::setShared(PluginFormat format, std::shared_ptr<const PluginParamCatalog> catalog) {
    Installed& all = installed();
    std::lock_guard guard(all.mutex);
    all.slot(format) = std::move(catalog);
}

void PluginParamCatalog::resetForTesting() {
    setShared(PluginFormat::au, nullptr);
    setShared(PluginFormat::vst3, nullptr);
}

}  // namespace qarn
