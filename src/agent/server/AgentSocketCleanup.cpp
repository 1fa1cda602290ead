/*
 * Keeps one process-wide set of socket paths behind a mutex and unlinks what is left in it at
 * normal exit. Registering a path also installs the exit hook the first time, and the hook runs
 * the same sweep that can be called directly. A path unregistered before then is out of the set,
 * so the sweep leaves its file alone.
 */
#include "agent/server/AgentSocketCleanup.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <set>
#include <vector>

#include "platform/UnixSocketCalls.h"

namespace qarn {

namespace {

struct AgentSocketCleanupRegistry {
    std::mutex lock;
    std::set<std::string> paths;
    bool installed = false;
};

// Never destroyed, so the exit hook can still use it after static destructors ran.
AgentSocketCleanupRegistry& agentSocketCleanupRegistry() {
    static auto* registry = new AgentSocketCleanupRegistry;
    return *registry;
}

void agentSocketCleanupAtExit() { AgentSocketCleanup::unlinkAll(); }

}  // namespace

void AgentSocketCleanup::registerPath(const std::string& path) {
    auto& registry = agentSocketCleanupRegistry();
    bool first = false;
    {
        std::lock_guard<std::mutex> guard(registry.lock);
        registry.paths.insert(path);
        // Tested and set under one hold of the lock, so of several threads registering at once
        // exactly one installs the hook.
        first = !registry.installed;
        registry.installed = true;
    }
    if (first) std::atexit(agentSocketCleanupAtExit);
}

void AgentSocketCleanup::unregisterPath(const std::string& path) {
    auto& registry = agentSocketCleanupRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    registry.paths.erase(path);
}

bool AgentSocketCleanup::isRegistered(const std::string& path) {
    auto& registry = agentSocketCleanupRegistry();
    std::lock_guard<std::mutex> guard(registry.lock);
    return registry.paths.count(path) > 0;
}

void AgentSocketCleanup::unlinkAll() {
    auto& registry = agentSocketCleanupRegistry();
    std::vector<std::string> copy;
    {
        // Copied and emptied in one step: the file calls below run without the lock, and a second
        // sweep finds nothing.
        std::lock_guard<std::mutex> guard(registry.lock);
        copy.assign(registry.paths.begin(), registry.paths.end());
        registry.paths.clear();
    }
    for (const auto& path : copy)
        if (unixsocket::isSocketFile(path)) ::unlink(path.c_str());
}

}  // namespace qarn
