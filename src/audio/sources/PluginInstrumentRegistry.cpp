/*
 * Keeps one live plug-in instrument per track and hands the same instance to each caller until the
 * track's sound changes or the track is removed. Both shared and offline instances are built by
 * make, which parses the sound identifier, creates the backend and restores its state; only
 * backend() registers the result. Dropping goes through remove, which notifies observers,
 * unregisters the entry and passes the reference to the retire queue. The recursive lock guards
 * the entries, while a separate mutex guards the installed registry pointer.
 */
#include "audio/sources/PluginInstrumentRegistry.h"

#include <exception>
#include <utility>

#include "audio/sources/ExternalInstrumentBackend.h"
#include "foundation/Logger.h"
#include "model/mixer/ExternalEffectRef.h"
#include "platform/Error.h"
#include "platform/NotificationCenter.h"
#include "platform/RetireQueue.h"
#include "plugins/ExternalHostUnitFactory.h"

namespace qarn {

namespace {

std::mutex& registryLock() {
    static std::mutex lock;
    return lock;
}

// Built on first use. Callers must hold registryLock, since the reference gives direct access to
// the pointer that install replaces.
std::shared_ptr<PluginInstrumentRegistry>& installedRegistry() {
    static std::shared_ptr<PluginInstrumentRegistry> registry = std::make_shared<PluginInstrumentRegistry>();
    return registry;
}

std::string errorText(const std::exception& error) {
    if (const auto* own = dynamic_cast<const Error*>(&error)) return own->describe();
    return error.what();
}

}  // namespace

PluginInstrumentRegistry::~PluginInstrumentRegistry() = default;

std::optional<ExternalEffectRef> PluginInstrumentRegistry::parseRef(const std::string& soundID) {
    // rfind with position 0 tests for a prefix. "ext:vst3:abc" yields format vst3 and fingerprint
    // "vst3:abc", so the format prefix stays in the fingerprint.
    if (soundID.rfind("ext:", 0) != 0) return std::nullopt;
    std::string fingerprint = soundID.substr(4);
    ExternalEffectRef ref;
    if (fingerprint.rfind("au:", 0) == 0) ref.format = PluginFormat::au;
    else if (fingerprint.rfind("vst3:", 0) == 0) ref.format = PluginFormat::vst3;
    else return std::nullopt;
    ref.fingerprint = std::move(fingerprint);
    return ref;
}

std::shared_ptr<ExternalInstrumentBackend> PluginInstrumentRegistry::make(const std::string& soundID, double sampleRate,
                                                                          const std::vector<std::uint8_t>* state) {
    const std::optional<ExternalEffectRef> ref = parseRef(soundID);
    if (!ref) return nullptr;
    auto backend = ExternalInstrumentBackend::make(*ref, sampleRate, maxFrames);
    if (!backend) {
        // The blacklist is consulted only to explain the failure in the log; the result is nullptr
        // either way.
        if (auto entry = ExternalHostUnitFactory::shared()->blacklistEntry(ref->fingerprint))
            Logger::info("[Registry] 已隔离插件加载受阻: " + entry->name + "（" + entry->reason +
                         "）——要再用它，停掉 qarn-host，从应用支持文件夹的 plugin-blacklist.json 删去它这一项，"
                         "并删掉 plugin-catalog.json（下次启动重新扫描），再启动 qarn-host");
        return nullptr;
    }
    // An empty state means there is nothing to restore. A restore that throws is logged and the
    // instance is still returned, so damaged state does not cost the track its instrument.
    if (state && !state->empty()) {
        try {
            backend->restoreInstrumentState(*state);
        } catch (const std::exception& error) {
            Logger::warn("[Registry] 插件状态恢复失败，保留默认状态: " + ref->fingerprint + " " + errorText(error));
        }
    }
    return backend;
}

std::shared_ptr<ExternalInstrumentBackend> PluginInstrumentRegistry::backend(
    const std::string& trackID, const std::string& soundID, double sampleRate,
    const std::vector<std::uint8_t>& initialState) {
    // Held through the creation as well, so two threads asking for the same track cannot each make
    // an instance.
    std::lock_guard guard(lock_);
    if (auto it = entries_.find(trackID); it != entries_.end()) {
        if (it->second.soundID == soundID) return it->second.backend;
        // Takes the lock again, which the recursive mutex allows. It erases the entry, so the
        // iterator must not be used afterwards.
        remove(trackID);
    }
    auto made = make(soundID, sampleRate, &initialState);
    // A failed creation is not stored, so the next request tries again.
    if (made) entries_[trackID] = Entry{soundID, made};
    return made;
}

std::shared_ptr<ExternalInstrumentBackend> PluginInstrumentRegistry::renderInstance(
    const std::string& trackID, const std::string& soundID, double sampleRate,
    const std::vector<std::uint8_t>& storedState) {
    std::shared_ptr<ExternalInstrumentBackend> live;
    {
        // The lock covers only the lookup; capturing state and creating the instance run without
        // it. The copied shared_ptr keeps the live instance alive if the track is removed
        // meanwhile.
        std::lock_guard guard(lock_);
        if (auto it = entries_.find(trackID); it != entries_.end() && it->second.soundID == soundID)
            live = it->second.backend;
    }
    std::optional<std::vector<std::uint8_t>> liveState;
    if (live) liveState = live->captureInstrumentState();
    // A captured state wins even when it is empty, in which case make restores nothing.
    return make(soundID, sampleRate, liveState ? &*liveState : &storedState);
}

std::shared_ptr<ExternalInstrumentBackend> PluginInstrumentRegistry::existing(const std::string& trackID) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(trackID);
    return it == entries_.end() ? nullptr : it->second.backend;
}

std::optional<std::string> PluginInstrumentRegistry::soundID(const std::string& trackID) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(trackID);
    if (it == entries_.end()) return std::nullopt;
    return it->second.soundID;
}

void PluginInstrumentRegistry::remove(const std::string& trackID) {
    std::lock_guard guard(lock_);
    // An unknown track returns before the notification, so observers hear only of tracks that hold
    // a source.
    if (!entries_.count(trackID)) return;
    NotificationCenter::defaultCenter().post(willDestroyInstrument, UserInfo{{"object", trackID}});
    // Looked up afresh because an observer may have re-entered the registry and removed the entry
    // during the post.
    auto it = entries_.find(trackID);
    if (it == entries_.end()) return;
    std::shared_ptr<ExternalInstrumentBackend> dropped = std::move(it->second.backend);
    entries_.erase(it);
    // A mix snapshot may still hand it to the render thread: its last reference goes on the
    // retire queue's loop.
    RetireQueue::shared().retire(std::move(dropped));
}

void PluginInstrumentRegistry::removeAll() {
    std::lock_guard guard(lock_);
    // trackIDs returns a copy, so remove can erase entries during the loop. Holding the lock
    // throughout stops other threads from adding tracks in between.
    for (const std::string& trackID : trackIDs()) remove(trackID);
}

void PluginInstrumentRegistry::prune(const std::set<std::string>& aliveTrackIDs) {
    std::lock_guard guard(lock_);
    for (const std::string& trackID : trackIDs())
        if (!aliveTrackIDs.count(trackID)) remove(trackID);
}

std::vector<std::string> PluginInstrumentRegistry::trackIDs() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    ids.reserve(entries_.size());
    // The map is ordered by key, so the identifiers come out sorted.
    for (const auto& [id, entry] : entries_) ids.push_back(id);
    return ids;
}

std::shared_ptr<PluginInstrumentRegistry> PluginInstrumentRegistry::shared() {
    std::lock_guard guard(registryLock());
    // Returns a counted copy, so a caller can go on using a registry that install has since
    // replaced.
    return installedRegistry();
}

void PluginInstrumentRegistry::install(std::shared_ptr<PluginInstrumentRegistry> registry) {
    std::lock_guard guard(registryLock());
    installedRegistry() = registry ? std::move(registry) : std::make_shared<PluginInstrumentRegistry>();
}

}  // namespace qarn
