/*
 * Chooses the hosting class for a slot by its format and looks blacklist questions up in the scan
 * service's store. install() makes it the shared factory, together with a parameter catalogue for
 * each of the two formats.
 */
#include "plugins/PluginHostFactory.h"

#include "model/mixer/ExternalEffectRef.h"
#include "plugins/AUHostUnit.h"
#include "plugins/PluginScanService.h"
#include "plugins/Vst3HostUnit.h"

namespace qarn {

std::shared_ptr<ExternalHostUnit> PluginHostFactory::makeUnit(const ExternalEffectRef& ref, double sampleRate,
                                                              std::int64_t maxFrames) {
    if (ref.format == PluginFormat::au)
        return std::make_shared<AUHostUnit>(ref, sampleRate, maxFrames, AUHostUnit::Instantiation::inProcess);
    // Each format other than au ends up here, so a new one needs its own branch above.
    return std::make_shared<Vst3HostUnit>(ref, sampleRate, maxFrames);
}

std::optional<ExternalHostUnitFactory::BlacklistEntry> PluginHostFactory::blacklistEntry(
    const std::string& fingerprint) const {
    // The store returns a copy made under its lock, so both fields below come from one state of
    // the entry.
    auto entry = PluginScanService::shared()->blacklist().entry(fingerprint);
    if (!entry) return std::nullopt;
    return BlacklistEntry{entry->name, std::string(toString(entry->reason))};
}

void PluginHostFactory::install() {
    ExternalHostUnitFactory::setShared(std::make_shared<PluginHostFactory>());
    PluginParamCatalog::setShared(PluginFormat::vst3, Vst3ParamCatalog::shared());
    PluginParamCatalog::setShared(PluginFormat::au, AUParamCatalog::shared());
}

}  // namespace qarn
