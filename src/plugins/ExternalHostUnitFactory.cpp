/*
 * Keeps one process-wide factory behind a mutex and falls back to one that refuses every slot with
 * PluginHostError. setShared swaps the factory and shared() hands out a counted reference, so a
 * caller works on it outside the lock and keeps it alive through a swap.
 */
#include "plugins/ExternalHostUnitFactory.h"

#include <mutex>
#include <utility>

#include "model/mixer/ExternalEffectRef.h"
#include "plugins/ExternalHostUnit.h"

namespace qarn {

// The base class is initialised before the members, so the message is built from `fingerprint`
// before it is moved into fingerprint_.
PluginHostError::PluginHostError(Case errorCase, PluginFormat format, std::string fingerprint)
    : Error("The plug-in " + fingerprint + " cannot be loaded: " + std::string(toString(format)) +
            " plug-ins are not hosted."),
      case_(errorCase), format_(format), fingerprint_(std::move(fingerprint)) {}

std::string PluginHostError::describe() const {
    switch (case_) {
        case Case::notHosted: return "notHosted(" + std::string(toString(format_)) + ", \"" + fingerprint_ + "\")";
    }
    return what();
}

namespace {

class NoPluginHosting final : public ExternalHostUnitFactory {
public:
    std::shared_ptr<ExternalHostUnit> makeUnit(const ExternalEffectRef& ref, double, std::int64_t) override {
        throw PluginHostError(PluginHostError::Case::notHosted, ref.format, ref.fingerprint);
    }
    std::optional<BlacklistEntry> blacklistEntry(const std::string&) const override { return std::nullopt; }
};

struct InstalledFactory {
    std::mutex lock;
    std::shared_ptr<ExternalHostUnitFactory> factory = std::make_shared<NoPluginHosting>();
};

InstalledFactory& installedFactory() {
    // Built on first use; the language lets one thread build it while others wait.
    static InstalledFactory installed;
    return installed;
}

}  // namespace

std::shared_ptr<ExternalHostUnitFactory> ExternalHostUnitFactory::shared() {
    InstalledFactory& installed = installedFactory();
    std::lock_guard guard(installed.lock);
    return installed.factory;
}

void ExternalHostUnitFactory::setShared(std::shared_ptr<ExternalHostUnitFactory> factory) {
    // Keeps the stored pointer non-null, so what shared() returns can be called without a check.
    if (!factory) factory = std::make_shared<NoPluginHosting>();
    InstalledFactory& installed = installedFactory();
    std::lock_guard guard(installed.lock);
    installed.factory = std::move(factory);
}

}  // namespace qarn
