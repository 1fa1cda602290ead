#pragma once
#include "plugins/ExternalHostUnitFactory.h"

namespace qarn {

// The factory that hosts plug-ins in process: VST3 effects as Vst3HostUnit, Audio Units as
// AUHostUnit (which finds none on Linux), both refusing what the shared scan service's blacklist
// holds.
class PluginHostFactory final : public ExternalHostUnitFactory {
public:
    std::shared_ptr<ExternalHostUnit> makeUnit(const ExternalEffectRef& ref, double sampleRate,
                                               std::int64_t maxFrames) override;
    std::optional<BlacklistEntry> blacklistEntry(const std::string& fingerprint) const override;

    // Installs this factory and the VST3 and Audio Unit parameter catalogues as the shared ones.
    static void install();
};

}  // namespace qarn
