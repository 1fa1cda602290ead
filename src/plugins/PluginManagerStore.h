#pragma once
// The model behind the plug-in page of the settings: the available plug-ins in a stable order, the
// blocked ones, the scanning flag, the date of the last scan and the extra VST3 folders. It keeps
// nothing of its own: it mirrors the scan service and hands the user's actions to it. Main thread.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Date.h"
#include "platform/Observable.h"
#include "platform/Subscription.h"
#include "plugins/PluginBlacklist.h"
#include "plugins/PluginDescriptor.h"

namespace qarn {

class PluginScanService;

class PluginManagerStore {
public:
    struct Row {
        PluginDescriptor descriptor;
        const std::string& id() const { return descriptor.id; }
        bool operator==(const Row&) const = default;
    };

    // Subscribes to the service's changes, then refreshes.
    explicit PluginManagerStore(std::shared_ptr<PluginScanService> service);
    PluginManagerStore(const PluginManagerStore&) = delete;
    PluginManagerStore& operator=(const PluginManagerStore&) = delete;

    // By format ("au" before "vst3"), then maker, then name; ties keep the service's order.
    Observable<std::vector<Row>> available;
    // Ascending by fingerprint.
    Observable<std::vector<PluginBlacklistEntry>> blocked;
    Observable<bool> isScanning{false};
    Observable<std::optional<Date>> lastScanDate;

    void refresh();
    void block(const Row& row);
    void unblock(const std::string& fingerprint);
    void rescan();
    std::vector<std::string> customVST3Roots() const;
    // The service's refusal of the folders, if any; refreshes either way.
    std::optional<std::string> setCustomVST3Roots(const std::vector<std::string>& roots);

private:
    std::shared_ptr<PluginScanService> service_;
    // Held by the deferred refreshes, so that one arriving after the store is gone does nothing.
    std::shared_ptr<PluginManagerStore*> self_;
    Subscription pluginsChanged_;
    Subscription scanningChanged_;
};

}  // namespace qarn
