#pragma once
// Where renders borrow live plug-in instrument instances. Until plug-in hosting installs its
// registry, the shared one lends nothing and every "ext:" track takes the SFZ fallback.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace qarn {

class ExternalInstrumentBackend;

class PluginInstrumentRegistry {
public:
    virtual ~PluginInstrumentRegistry() = default;

    // The instance already held for the track when its sound matches, else a new one restored
    // from `initialState`; nothing when none can be made.
    virtual std::shared_ptr<ExternalInstrumentBackend> backend(const std::string& trackID, const std::string& soundID,
                                                               double sampleRate,
                                                               const std::vector<std::uint8_t>& initialState);

    static std::shared_ptr<PluginInstrumentRegistry> shared();
    // Replaces the shared registry (nullptr: the one that lends nothing).
    static void install(std::shared_ptr<PluginInstrumentRegistry> registry);
};

}  // namespace qarn
