/*
 * Keeps the shared plug-in list in one mutex-guarded slot and offers lookups that treat an empty
 * slot as a list without plug-ins. The lock covers just the pointer copy or swap; the list's own
 * virtual methods run after it is released.
 */
#include "plugins/InstalledPluginList.h"

#include <mutex>

namespace qarn {

namespace {

struct InstalledPluginSlot {
    std::mutex lock;
    std::shared_ptr<const InstalledPluginList> list;
};

InstalledPluginSlot& installedPluginSlot() {
    static InstalledPluginSlot slot;
    return slot;
}

}  // namespace

std::shared_ptr<const InstalledPluginList> InstalledPluginList::shared() {
    InstalledPluginSlot& slot = installedPluginSlot();
    std::lock_guard guard(slot.lock);
    return slot.list;
}

void InstalledPluginList::setShared(std::shared_ptr<const InstalledPluginList> list) {
    InstalledPluginSlot& slot = installedPluginSlot();
    std::lock_guard guard(slot.lock);
    slot.list = std::move(list);
}

std::vector<PluginDescriptor> InstalledPluginList::currentPlugins() {
    // The local reference keeps this list alive if setShared replaces it during the call.
    const std::shared_ptr<const InstalledPluginList> list = shared();
    return list ? list->plugins() : std::vector<PluginDescriptor>{};
}

std::optional<PluginDescriptor> InstalledPluginList::find(const std::string& fingerprint) const {
    for (auto& descriptor : plugins()) {
        // plugins() returns by value, so this moves out of a private copy and leaves the list
        // intact.
        if (descriptor.id == fingerprint) return std::move(descriptor);
    }
    return std::nullopt;
}

std::optional<PluginDescriptor> InstalledPluginList::plugin(const std::string& fingerprint) {
    const std::shared_ptr<const InstalledPluginList> list = shared();
    return list ? list->find(fingerprint) : std::nullopt;
}

}  // namespace qarn
