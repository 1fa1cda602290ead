#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "model/mixer/PluginFormat.h"
#include "platform/Error.h"

namespace qarn {

class ExternalHostUnit;
struct ExternalEffectRef;

// A hosted plug-in that could not be made into a running unit.
class PluginHostError : public Error {
public:
    enum class Case {
        // No host for the format is installed in this program.
        notHosted,
    };
    PluginHostError(Case errorCase, PluginFormat format, std::string fingerprint);
    Case errorCase() const { return case_; }
    const std::string& fingerprint() const { return fingerprint_; }
    // "notHosted(vst3, \"vst3:...\")"
    std::string describe() const override;

private:
    Case case_;
    PluginFormat format_;
    std::string fingerprint_;
};

// Makes the hosted units of effect slots and answers the blacklist for them. The factory installed
// by default hosts nothing: every hosted slot fails to load and no plug-in is blacklisted.
class ExternalHostUnitFactory {
public:
    // A blacklisted plug-in: its name and the reason's stored text ("scanCrash", "instantiateCrash",
    // "renderCrash" or "manual").
    struct BlacklistEntry {
        std::string name;
        std::string reason;
        bool operator==(const BlacklistEntry&) const = default;
    };

    virtual ~ExternalHostUnitFactory() = default;

    // A running unit prepared for blocks of up to `maxFrames`, or throws an Error describing why the
    // plug-in cannot run. Never on a real-time thread.
    virtual std::shared_ptr<ExternalHostUnit> makeUnit(const ExternalEffectRef& ref, double sampleRate,
                                                       std::int64_t maxFrames) = 0;
    // The blacklist's entry for a fingerprint, read under the blacklist's lock.
    virtual std::optional<BlacklistEntry> blacklistEntry(const std::string& fingerprint) const = 0;

    // The installed factory; any thread but the real-time ones.
    static std::shared_ptr<ExternalHostUnitFactory> shared();
    // nullptr puts back the factory that hosts nothing.
    static void setShared(std::shared_ptr<ExternalHostUnitFactory> factory);
};

}  // namespace qarn
