#pragma once
// The Audio Unit host. There are no Audio Units on Linux: a unit is refused as the platform host
// would refuse a component that is not installed (after the same fingerprint and blacklist
// checks), and the parameter catalogue lists nothing.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model/mixer/EffectParamDef.h"
#include "platform/Error.h"
#include "plugins/ExternalHostUnit.h"
#include "plugins/Vst3HostUnit.h"

namespace qarn {

struct ExternalEffectRef;

struct AUComponentDescription {
    std::uint32_t type = 0;
    std::uint32_t subtype = 0;
    std::uint32_t manufacturer = 0;
    std::uint32_t flags = 0;
    std::uint32_t flagsMask = 0;
    bool operator==(const AUComponentDescription&) const = default;
};

class AUHostUnit final : public ExternalHostUnit {
public:
    enum class Instantiation { inProcess, outOfProcess };

    class LoadError : public Error {
    public:
        enum class Case {
            badFingerprint,
            componentNotFound,
            instantiationFailed,
            initializeFailed,
            stateRestoreFailed,
            blocked,
            streamFormatFailed,
            callbackFailed
        };
        static LoadError badFingerprint(const std::string& fingerprint);
        static LoadError componentNotFound(const std::string& fingerprint);
        static LoadError blocked(const std::string& name, const std::string& reason);
        Case errorCase() const { return case_; }
        std::string describe() const override { return describe_; }

    private:
        LoadError(Case c, std::string message, std::string describe);
        Case case_;
        std::string describe_;
    };

    // Throws LoadError: blocked for a blacklisted fingerprint, badFingerprint for one that does
    // not parse, and componentNotFound for every other (none is installed here).
    AUHostUnit(const ExternalEffectRef& ref, double sampleRate, std::int64_t maxFrames, Instantiation instantiation,
               const PluginHostContext& context = PluginHostContext::standard());

    void render(float*, float*, std::int64_t) override {}
    void setMix(float) override {}
    void setBypassed(bool) override {}
    void setParameter(std::uint32_t, float) override {}
    std::int64_t latencySamples() const override { return 0; }
    std::optional<std::vector<std::uint8_t>> captureState() override { return std::nullopt; }
    void restoreState(const std::vector<std::uint8_t>&) override {}

    // "au:" and three unsigned 32-bit hexadecimal codes joined by "-" (empty pieces skipped).
    static std::optional<AUComponentDescription> description(const std::string& fingerprint);
};

enum class AUParameterUnit { generic, percent, seconds, phase, rate, hertz, decibels, milliseconds };

class AUParamCatalog final : public PluginParamCatalog {
public:
    static std::shared_ptr<AUParamCatalog> shared();

    // Cached by fingerprint and version, empty lists included.
    std::vector<EffectParamDef> defs(const std::string& fingerprint, const std::string& pluginVersion);
    std::vector<EffectParamDef> cachedDefs(const std::string& fingerprint,
                                           const std::string& pluginVersion) const override;
    void invalidateCache();
    // Empty: no component can be instantiated here.
    static std::vector<EffectParamDef> query(const std::string& fingerprint);
    static std::string unitString(AUParameterUnit unit);

private:
    mutable std::mutex lock_;
    std::map<std::string, std::vector<EffectParamDef>> cache_;
};

}  // namespace qarn
