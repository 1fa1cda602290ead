#pragma once
// The installed effect plug-ins and their parameters as the last scan cached them, for the
// assistant's effect table. The plug-in scan service installs its own catalogue; until then the
// list is empty. Implementations only read caches and never load a plug-in.
#include <memory>
#include <vector>

#include "model/mixer/EffectParamDef.h"
#include "plugins/PluginDescriptor.h"

namespace qarn {

class EffectPluginCatalog {
public:
    virtual ~EffectPluginCatalog() = default;

    // Every scanned plug-in, instruments included, in the scan service's order.
    virtual std::vector<PluginDescriptor> plugins() const = 0;
    // The parameters of one plug-in (keys are parameter identifiers in decimal); empty when none
    // are known. Audio Units have none on Linux.
    virtual std::vector<EffectParamDef> parameters(const PluginDescriptor& plugin) const = 0;

    // The installed catalogue, or an empty one.
    static std::shared_ptr<const EffectPluginCatalog> shared();
    // nullptr puts the empty catalogue back.
    static void install(std::shared_ptr<const EffectPluginCatalog> catalog);
};

}  // namespace qarn
