#pragma once
// How code below the plug-in scanner reads what the scanner last found. The scanner installs its
// implementation as the shared list; until it does, no plug-in is installed.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "plugins/PluginDescriptor.h"

namespace qarn {

class InstalledPluginList {
public:
    virtual ~InstalledPluginList() = default;

    // The plug-ins currently known; no side effect. Callable from any thread.
    virtual std::vector<PluginDescriptor> plugins() const = 0;
    // The known plug-in whose `id` is the fingerprint; the first of `plugins()` unless the list
    // knows more. Callable from any thread.
    virtual std::optional<PluginDescriptor> find(const std::string& fingerprint) const;

    // The list in place (none until one is installed); `shared()` is safe from any thread.
    static std::shared_ptr<const InstalledPluginList> shared();
    static void setShared(std::shared_ptr<const InstalledPluginList> list);
    // `plugins()` of the shared list, or nothing.
    static std::vector<PluginDescriptor> currentPlugins();
    // `find` of the shared list; absent when none.
    static std::optional<PluginDescriptor> plugin(const std::string& fingerprint);
};

// A fixed list: for tests and for hosts that know their plug-ins up front.
class FixedPluginList : public InstalledPluginList {
public:
    explicit FixedPluginList(std::vector<PluginDescriptor> plugins) : plugins_(std::move(plugins)) {}
    std::vector<PluginDescriptor> plugins() const override { return plugins_; }

private:
    std::vector<PluginDescriptor> plugins_;
};

}  // namespace qarn
