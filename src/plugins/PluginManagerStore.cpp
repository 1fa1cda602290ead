/*
 * Mirrors the scan service into observables for the settings page. Announced changes arrive
 * through a deferred refresh, while the user's actions call the service and refresh at once, since
 * the blacklist and the scan date have no subscription here. refresh() re-reads all four values,
 * so an extra run just sets them again.
 */
#include "plugins/PluginManagerStore.h"

#include <algorithm>

#include "platform/MainLoop.h"
#include "plugins/PluginScanService.h"

namespace qarn {

PluginManagerStore::PluginManagerStore(std::shared_ptr<PluginScanService> service)
    : service_(std::move(service)), self_(std::make_shared<PluginManagerStore*>(this)) {
    // The service announces a change before it takes effect: the refresh runs later, on the main
    // loop, and reads the changed values.
    const auto deferRefresh = [weak = std::weak_ptr<PluginManagerStore*>(self_)] {
        MainLoop::post([weak] {
            if (const std::shared_ptr<PluginManagerStore*> self = weak.lock()) (*self)->refresh();
        });
    };
    pluginsChanged_ = service_->plugins.subscribe([deferRefresh](const auto&) { deferRefresh(); });
    scanningChanged_ = service_->isScanning.subscribe([deferRefresh](bool) { deferRefresh(); });
    // Fills the observables before the constructor returns, without waiting for the main loop.
    refresh();
}

void PluginManagerStore::refresh() {
    std::vector<PluginDescriptor> list = service_->plugins.get();
    std::stable_sort(list.begin(), list.end(), [](const PluginDescriptor& a, const PluginDescriptor& b) {
        // Compared by text, so "au" comes first whatever the enumerators' order. Maker and name
        // compare byte by byte: "Zeta" sorts before "alpha".
        if (a.format != b.format) return toString(a.format) < toString(b.format);
        if (a.manufacturerName != b.manufacturerName) return a.manufacturerName < b.manufacturerName;
        return a.name < b.name;
    });
    std::vector<Row> rows;
    rows.reserve(list.size());
    // `list` is this method's own copy, so its descriptors can be moved out.
    for (PluginDescriptor& descriptor : list) rows.push_back(Row{std::move(descriptor)});
    available.set(std::move(rows));
    blocked.set(service_->blacklist().allEntries());
    isScanning.set(service_->isScanning.get());
    lastScanDate.set(service_->lastScanDate());
}

void PluginManagerStore::block(const Row& row) {
    service_->blockManually(row.descriptor);
    refresh();
}

void PluginManagerStore::unblock(const std::string& fingerprint) {
    service_->unblock(fingerprint);
    refresh();
}

void PluginManagerStore::rescan() {
    service_->forceRescan();
    refresh();
}

std::vector<std::string> PluginManagerStore::customVST3Roots() const { return service_->customVST3Roots(); }

std::optional<std::string> PluginManagerStore::setCustomVST3Roots(const std::vector<std::string>& roots) {
    std::optional<std::string> refusal = service_->setCustomVST3Roots(roots);
    refresh();
    return refusal;
}

}  // namespace qarn
