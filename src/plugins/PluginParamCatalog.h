#pragma once
// Parameter definitions of hosted Audio Unit and VST3 effects, as the plug-in host has learnt
// them. The host fills its catalogue on the main thread when it loads a plug-in; readers here run
// on any thread (the offline renderer's included), so they only ever see what is already known
// and never cause a plug-in to be loaded or instantiated.
#include <memory>
#include <string>
#include <vector>

#include "model/mixer/EffectParamDef.h"
#include "model/mixer/PluginFormat.h"

namespace qarn {

class PluginParamCatalog {
public:
    virtual ~PluginParamCatalog() = default;

    // The definitions cached for this plug-in version, or an empty list when none are known (also
    // when hosting of the format is switched off or the plug-in is blacklisted). Never loads,
    // scans or instantiates a plug-in; safe from any thread.
    virtual std::vector<EffectParamDef> cachedDefs(const std::string& fingerprint,
                                                   const std::string& pluginVersion) const = 0;

    // The catalogue installed for a format, or one that knows nothing. Safe from any thread.
    static std::shared_ptr<const PluginParamCatalog> shared(PluginFormat format);
    // nullptr removes the format's catalogue.
    static void setShared(PluginFormat format, std::shared_ptr<const PluginParamCatalog> catalog);
    static void resetForTesting();
};

}  // namespace qarn
